// The native stream: typed records laid end to end, every integer big-endian.
//
//     u32 type, u32 payload length, payload
//
// The raw data that follows a data header record is not counted in that
// record's length.  This file is the one encoder and decoder of the record
// layouts; the dump side writes through it and the restore side, the index
// builder and the index parser read through it.
#pragma once

#include "common/layout.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::stream {

enum RecordType : std::uint32_t {
    rec_start_of_dump = 1,
    rec_status = 2,
    rec_name = 3,
    rec_start_of_block = 4,
    rec_data_header = 5,
    rec_end_of_block = 6,
    rec_end_of_dump = 7,
    rec_link = 8,
    rec_special = 9,
    rec_start_of_tape = 10,
    rec_filler = 11,
    rec_text = 13,
    rec_old_end = 14,  // never written; read as an end of the data like 15
    rec_end_of_stream = 15,
    rec_position = 60,
    rec_index_header = 62,
    rec_index_start_of_dump = 63,
};

// Entry types of the file status record.
enum EntryType : std::int32_t {
    ent_symlink = 0,
    ent_hardlink = 1,
    ent_raw_device = 4,
    ent_pipe_input = 5,
    ent_directory = 12,
    ent_regular = 64,
    ent_other = -1,
};

// Data header flags.
enum DataFlag : std::uint32_t { data_plain = 0, data_compressed = 1, data_compressed_last = 2 };

inline constexpr std::size_t record_header_size = 8;
inline constexpr std::size_t status_fixed_size = 32;
inline constexpr std::size_t data_header_payload = 12;
inline constexpr std::size_t special_payload = 16;
inline constexpr std::int32_t raw_end_marker = -123;  // data header offset ending a raw device copy
inline constexpr std::int32_t stream_size_marker = 2000000000;  // size of raw device copies and pipe inputs

// The marker a volume writer leaves behind the last whole block of a disk
// file (in every format): two words in host order.  A volume that a full
// disk ended keeps it, and the dump goes on on the next volume; at the end
// of the dump it is cut off.
inline constexpr std::int32_t disk_end_word0 = 0x31020001;
inline constexpr std::int32_t disk_end_word1 = -255;
inline constexpr std::size_t disk_end_size = 8;
inline constexpr std::size_t max_piece = 16384;       // plain data bytes behind one data header

// File status payload: fixed part.
namespace status_layout {
inline constexpr layout::BeField<std::uint32_t> mode{0};
inline constexpr layout::BeField<std::int32_t> type{4};
inline constexpr layout::BeField<std::uint32_t> uid{8};
inline constexpr layout::BeField<std::uint32_t> gid{12};
inline constexpr layout::BeField<std::int32_t> size{16};
// Seconds from 1970, signed: a time before 1970 keeps its sign.
inline constexpr layout::BeField<std::int32_t> atime{20};
inline constexpr layout::BeField<std::int32_t> mtime{24};
inline constexpr layout::BeField<std::int32_t> ctime{28};
static_assert(ctime.end() == status_fixed_size);
}  // namespace status_layout

namespace data_header_layout {
inline constexpr layout::BeField<std::int32_t> offset{0};
inline constexpr layout::BeField<std::int32_t> length{4};
inline constexpr layout::BeField<std::uint32_t> flag{8};
static_assert(flag.end() == data_header_payload);
}  // namespace data_header_layout

struct FileStatus {
    std::uint32_t mode = 0;
    std::int32_t type = ent_other;
    std::uint32_t uid = 0, gid = 0;
    std::int32_t size = 0;
    std::int32_t atime = 0, mtime = 0, ctime = 0;
    // "user\group"; absent when the run records the dumping user instead.
    std::optional<std::string> owner;
    bool operator==(const FileStatus&) const = default;
};

struct DataHeader {
    std::int32_t offset = 0;
    std::int32_t length = 0;
    std::uint32_t flag = data_plain;
    bool operator==(const DataHeader&) const = default;
};

struct Link {
    std::int32_t kind = 0;  // 0 symbolic, 1 hard
    std::string target;
    bool operator==(const Link&) const = default;
};

// Encoders: each returns the whole record, header included.
[[nodiscard]] std::string encode_record(std::uint32_t type, std::string_view payload);
[[nodiscard]] std::string encode_status(const FileStatus& st);
[[nodiscard]] std::string encode_name(std::string_view name);
[[nodiscard]] std::string encode_empty(std::uint32_t type);  // 4, 6, 7
[[nodiscard]] std::string encode_data_header(const DataHeader& dh);
[[nodiscard]] std::string encode_link(const Link& l);
[[nodiscard]] std::string encode_special(std::uint32_t rdev);

// The owner text as stored: the text ("user\group"), NUL, and one more NUL
// when that makes the length odd.
[[nodiscard]] std::string stored_owner(std::string_view owner);

// Decoders of payloads; nullopt when the payload is malformed.
[[nodiscard]] std::optional<FileStatus> decode_status(layout::CBytes payload);
[[nodiscard]] std::optional<std::string> decode_name(layout::CBytes payload);
[[nodiscard]] std::optional<DataHeader> decode_data_header(layout::CBytes payload);
[[nodiscard]] std::optional<Link> decode_link(layout::CBytes payload);
[[nodiscard]] std::optional<std::uint32_t> decode_special(layout::CBytes payload);

// One record of a parsed stream; `data` holds the raw bytes that follow a
// data header record.
struct Record {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> data;
};

// Splits a complete stream into records.  Stops at the first record that does
// not fit in the bytes given; `complete` tells whether everything was used.
struct Parsed {
    std::vector<Record> records;
    bool complete = false;
};
[[nodiscard]] Parsed parse(layout::CBytes stream);

}  // namespace qor::stream
