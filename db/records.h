// The application's record layouts: every record type of the system with its
// versions, fields and indexes, as the dictionary of a new database holds
// them.  `initialize_db` writes this table into the dictionary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::db {

struct FieldLayout {
    const char* name;
    std::uint16_t type;    // 1 i32, 2 i16, 3 i8, 4 text, 5 record id
    std::uint16_t length;  // bytes
    std::uint16_t position;  // the same value marks the same field in every version
    std::uint8_t kind = 0;
};

struct IndexLayout {
    int number;
    const char* name;
    std::vector<int> fields;  // field numbers of the key parts, in key order
};

struct RecordLayout {
    int rectype;
    int version;
    const char* name;
    std::vector<FieldLayout> fields;  // in field-number order
    std::vector<IndexLayout> indexes;
    int length() const;
    // Byte offset of a field (fields of kind 0 only).
    int offset(int field) const;
};

// Every layout, several versions of one type included.
const std::vector<RecordLayout>& application_records();
// The latest version of each record type.
int latest_version(int rectype);
// The layout of a type and version, or null.
const RecordLayout* find_layout(int rectype, int version);

// The dictionary records that describe the table: field definitions (40
// bytes), index definitions (38 bytes, one per key part) and record-type
// definitions (2 bytes), in the file's byte order.
struct DictionaryRecords {
    std::vector<std::vector<std::uint8_t>> fields, index_parts, rectypes;
};
DictionaryRecords dictionary_records();

// Record types of the administration record.
inline constexpr int kAdminRecType = 56;
inline constexpr int kAdminIndex = 54;
inline constexpr int kAdminSize = 416;
// The administration record of a new database: date order 1 and every
// privilege class owned by root and group root (mode 0770), big-endian.
std::vector<std::uint8_t> initial_admin_record();

}  // namespace qor::db
