// The dictionary: the database's description of its own records, and what
// follows from it (record lengths, index keys from fields, field offsets for
// conditions, translation between versions of a record type, record ids).
//
// Definitions are dictionary records (types 0, 1 and 4, version 0) found
// through indexes 2, 3 and 5.  Lookups go through four caches kept in the
// area shared by the server processes; entries are filled on first use and
// evicted oldest first.  Fills and reads of the caches are serialised among
// the processes by a lock on a byte range past the file's largest size.
// Callers get copies of what they need, never references into the caches.
#pragma once

#include "db/btree.h"
#include "db/dbfile.h"
#include "db/reclocks.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qor::db {

// Dictionary record types and their indexes.
inline constexpr int kFieldDictType = 0;   // field definitions, 40 bytes
inline constexpr int kIndexDictType = 1;   // index definitions (key parts), 38 bytes
inline constexpr int kRectypeDictType = 4; // record types, 2 bytes
inline constexpr int kFieldDictIndex = 2;  // {type, version, field number}
inline constexpr int kIndexDictIndex = 3;  // {type, version, index (2), part}
inline constexpr int kRectypeDictIndex = 5;  // {type}

// Field kinds and types.
enum FieldKind { kPlain = 0, kVariable = 1, kRepeatCount = 2, kFixedRepeat = 3 };
enum FieldType { kInt32 = 1, kInt16 = 2, kInt8 = 3, kText = 4, kRecordId = 5 };

namespace fd {  // field_dict_rec
inline constexpr layout::Field<std::uint8_t> rectype{0}, version{1}, number{2}, kind{3};
inline constexpr BeField<std::uint16_t> type{4}, length{6};
inline constexpr layout::Text name{8, 30};
inline constexpr BeField<std::uint16_t> position{38};
inline constexpr std::size_t kSize = 40;
}  // namespace fd
namespace xd {  // index_dict_rec
inline constexpr layout::Field<std::uint8_t> rectype{0}, version{1}, field{2}, part{3};
inline constexpr BeField<std::uint16_t> index{4};
inline constexpr layout::Text name{6, 30};
inline constexpr BeField<std::uint16_t> spare{36};
inline constexpr std::size_t kSize = 38;
}  // namespace xd
namespace td {  // rectype_dict_rec
inline constexpr layout::Field<std::uint8_t> rectype{0}, latest{1};
inline constexpr std::size_t kSize = 2;
}  // namespace td

// Fixed limits of the caches and of one record type version.
inline constexpr int kMaxRtEntries = 50, kMaxFieldEntries = 1000, kMaxIndexEntries = 250, kMaxPartEntries = 750;
inline constexpr int kMaxFields = 500, kMaxKeyParts = 20, kMaxIndexDefs = 100, kMaxIndexes = 10;

struct FieldDef {
    int number = 0, kind = 0, type = 0, length = 0, position = 0;
};
struct RecordTypeInfo {
    int latest = 0;
    std::vector<FieldDef> fields;  // in field-number order
};
// A field of one record as conditions see it.
struct FieldInfo {
    std::int32_t number, offset, length, type;
};

class Dictionary {
public:
    Dictionary(DbFile& db, BTree& bt) noexcept : db_(db), bt_(bt) {}
    // How the dictionary reads one of its own records (record type, record
    // number) in the current version: through the record store, which itself
    // reads record definitions here.
    using Fetch = std::function<bool(int type, RecNum rn, std::vector<std::uint8_t>& out)>;
    void attach(Fetch fetch) noexcept { fetch_ = std::move(fetch); }

    // Cache entry numbers, or -1 when the dictionary lacks the definitions.
    int kvlsrvgetrtcache(int rt, int ver);
    int kvlsrvgetindexcache(int rt, int ver, int index);

    int kvlsrvgetrecordlen(int rt, int ver);
    int kvlsrvgetindexlen(int rt, int ver, int index);
    int kvlsrvgetrtlatest(int rt, int ver);
    // The version's index numbers, or -1.
    int kvlsrvgetindexes(int rt, int ver, std::vector<int>& out);

    // Copies of the definitions.
    std::optional<RecordTypeInfo> record_type(int rt, int ver);
    // The fields that make up the key, in key part order.
    std::optional<std::vector<FieldDef>> index_fields(int rt, int ver, int index);

    // Fields of one record with their offsets; variable items' length
    // prefixes are read in the client's order.  Empty when the version is
    // unknown.  Offsets and lengths may reach past a short record: bound
    // every read by the record.
    std::vector<FieldInfo> kvlsrvgetfieldinfo(int rt, int ver, CBytes rec, bool client_little);
    // The bytes of occurrence `occ` of field `field`: 0, or -1.
    int kvlgetfldvalue(int rt, int ver, CBytes rec, int field, int occ, CBytes& value);
    int kvlbldindexkey(int rt, int ver, int index, CBytes rec, std::vector<std::uint8_t>& key);

    // Translates a record between versions; with `assign_id`, a record id
    // field of the target gets a new id.  `id_off` is the id field's offset
    // in the source (the caller's version), -1 when none; `new_id` the id, 0
    // when none was issued.  0, or -1 when a version is unknown.
    int kvlsrvtranslate(int rt, int from, int to, CBytes src, std::vector<std::uint8_t>& dst, bool assign_id,
                        int& id_off, std::uint32_t& new_id);
    int kvlsrvtranstolatest(int rt, int ver, CBytes src, std::vector<std::uint8_t>& dst, int& latest,
                            bool assign_id, int& id_off, std::uint32_t& new_id);

    // Raises the last issued record id to the ids a stored-form record
    // already carries (a record taken over as it is, not given a new id), so
    // that ids issued later never repeat them.
    void keep_ids_above(int rt, int ver, CBytes stored);
    // Record length of a field list (the rule the record store also uses).
    static int record_length(const std::vector<FieldDef>& fields) noexcept;

    // The mutex that orders dictionary cache use among server processes
    // (none for a database no other process reaches), taken by the first
    // hold and dropped by its matching release; the calls above made
    // meanwhile take it no more.
    void share(SharedMutex m) noexcept { mutex_ = m; }
    void hold();
    void release();

private:
    class Guard;
    void check_counters();
    void clear_caches();
    int rt_entry(int rt, int ver);
    int index_entry(int rt, int ver, int index);
    RecordTypeInfo copy_rt(int entry) const;
    std::uint32_t issue_id(Bytes field);
    // The same version: issues the new id into the record where it stands.
    void assign_id_in_place(const std::vector<FieldDef>& fields, std::vector<std::uint8_t>& rec, int& id_off,
                            std::uint32_t& new_id);
    // Another version: field by field from `sf` to `tf`; -1 when the repeat
    // counts of the record would build too much.
    int translate_fields(const std::vector<FieldDef>& sf, const std::vector<FieldDef>& tf, CBytes src,
                         std::vector<std::uint8_t>& out, bool assign_id, int& id_off, std::uint32_t& new_id);
    bool fetch(int type, RecNum rn, std::vector<std::uint8_t>& out);
    void evict_rt();
    void evict_index();

    DbFile& db_;
    BTree& bt_;
    Fetch fetch_;
    int lock_depth_ = 0;
    SharedMutex mutex_;
};

}  // namespace qor::db
