// The index file of a backup: native stream records, every word big-endian.
//
//     62  header: the scrambled header text (command line, directory), length even
//     63  start-of-dump copy of each stream, streams in order 0, 1, ...
//     60  position of the next file's first record on the volumes, then
//      2  the file's status record copy and
//      3  its name record copy
//     4/6 start and end of a directory, 8 link, 7 end of a stream's dump
//     61  a hard write error of the volume writer (readers pass over it)
//
// This file is the one encoder and decoder of those records; the index
// builder, the dump engine's index creation, the restore's index pass, the
// remote agent's index parse and the screens' index reader all use it.
#pragma once

#include "common/layout.h"
#include "common/stream.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::indexfile {

inline constexpr std::uint32_t rec_position = stream::rec_position;        // 60
inline constexpr std::uint32_t rec_hard_error = 61;
inline constexpr std::uint32_t rec_header = stream::rec_index_header;      // 62
inline constexpr std::uint32_t rec_start_of_dump = stream::rec_index_start_of_dump;  // 63

inline constexpr std::size_t position_payload = 12;
inline constexpr std::size_t position_record_size = stream::record_header_size + position_payload;
inline constexpr std::uint16_t no_tape_file = 0xFFFF;
inline constexpr std::size_t max_header_text = 32767;
// The largest payload a reader takes: the header text, padded.
inline constexpr std::size_t max_payload = max_header_text + 1;
// What a reader reads of an index to accept it (check_index).
inline constexpr std::size_t check_window = 8192;
inline constexpr std::size_t start_of_dump_size = 156;
// The record's length word: 148, or 200 for version 6 (an AES backup's,
// with its key record after the 156 bytes).
constexpr bool is_start_of_dump_length(std::uint64_t w) noexcept { return w == 148 || w == 200; }
inline constexpr layout::BeField<std::int32_t> sod_date{20};

// Where a file's first record lies: stream and volume sequence number, tape
// file (no_tape_file when the output is no tape), block within that tape
// file and the byte within that block, counted from 1.
struct Position {
    int stream = 0;
    int volume = 0;
    std::uint16_t tape_file = no_tape_file;
    std::uint32_t block = 0;
    std::uint32_t offset = 1;
    // The volume word: stream << 8 | volume sequence (low 8 bits).
    std::uint16_t volume_word() const noexcept {
        return static_cast<std::uint16_t>(((stream & 0xFF) << 8) | (volume & 0xFF));
    }
    bool on_tape() const noexcept { return tape_file != no_tape_file; }
    bool operator==(const Position&) const = default;
};

// The whole 20-byte position record; decode takes its 12-byte payload.
[[nodiscard]] std::string encode_position(const Position& p);
void write_position(layout::Bytes at20, const Position& p) noexcept;
[[nodiscard]] std::optional<Position> decode_position(layout::CBytes payload) noexcept;

// Header text before scrambling: `first_line` (the catalogue's version and
// time line), then each word followed by a blank while the text stays within
// max_header_text, then the directory line when it fits, then one NUL when
// the length is odd.  Words are shown as given: callers mask keys first.
[[nodiscard]] std::string header_text(std::string_view first_line, const std::vector<std::string>& words,
                                      std::string_view directory);
// The header record of a text (scrambled; the text's length is kept).
[[nodiscard]] std::string encode_header(std::string_view text);
// The text of a header payload, unscrambled, without its NUL padding (a
// 'Z' of the text is kept, though it scrambles to a NUL).
[[nodiscard]] std::string decode_header(layout::CBytes payload);

// The hard-error mark of a write: volume sequence, tape file, block count
// and the error number.
[[nodiscard]] std::string encode_hard_error(int volume, int tape_file, std::int32_t blocks, std::int32_t err);

// Reads the records of an index file one at a time from a descriptor.  A
// length above max_payload, or a record cut short by the end of the file,
// stops the reader as damaged.  Hard-error marks are passed over.
class Reader {
public:
    // Reads up to `n` bytes into `into`: the count (less only at the end of
    // the file), or -1.
    using ReadFn = std::function<long(std::uint8_t* into, std::size_t n)>;
    explicit Reader(int fd);
    explicit Reader(ReadFn read) : read_(std::move(read)) {}
    enum class Next { record, end, damaged };
    // The next record; `payload` holds its bytes.
    [[nodiscard]] Next next(std::uint32_t& type, std::vector<std::uint8_t>& payload);
    // Bytes consumed so far.
    std::uint64_t offset() const noexcept { return offset_; }

private:
    bool fill(std::size_t n);
    ReadFn read_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::uint64_t offset_ = 0;
    bool eof_ = false;
};

// The index builder's temporary file of one stream of a run, and the most
// streams a builder keeps (the files that may need removing after a run
// that ended without its own shutdown).
[[nodiscard]] std::string builder_temp_name(int run, int stream);
inline constexpr int max_builder_streams = 32;

// A restore's private copy of the index it read from the volume.
[[nodiscard]] std::string volume_copy_name(int run);

// Accepts an index file: 0 and the dump date of its first start-of-dump
// copy, -1 not an index, -2 cannot be opened.
[[nodiscard]] int check_index(const std::string& path, std::int32_t& dump_date);

}  // namespace qor::indexfile
