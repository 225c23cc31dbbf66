// The file list: what the walk hands to the file readers.
//
// Each entry is a 24-byte header in the writing host's byte order followed
// by the NUL-terminated name.  Serial runs pass the list through a named
// pipe while the walk goes on; parallel runs write a plain file that is then
// cut into one contiguous share per drive.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout.h"
#include "engine/listentry.h"

namespace qor::dump {

namespace fle {
using namespace qor::layout;
inline constexpr std::size_t header_size = 24;
inline constexpr Field<std::uint32_t> type{0};
inline constexpr Field<std::uint32_t> level{4};
inline constexpr Field<std::uint32_t> name_len{8};  // with the NUL; 0 = no name
inline constexpr Field<std::int32_t> size{12};
inline constexpr Field<double> total{16};
static_assert(total.end() == header_size);
}  // namespace fle


inline constexpr std::int32_t raw_entry_size = 2048000000;

struct ListEntry {
    std::int32_t type = 0;
    std::uint32_t level = 0;
    std::int32_t size = 0;
    double total = 0;
    std::string name;  // without the NUL; empty for nameless entries
    std::uint64_t offset = 0;  // where the entry starts in the list
    std::uint64_t end = 0;     // just past it
};

// Encodes one entry (header and name) for the list.
[[nodiscard]] std::string encode_entry(std::int32_t type, std::uint32_t level, std::int32_t size, double total,
                                       std::string_view name);

// Decodes every entry of a list image.  Stops at a truncated entry.
[[nodiscard]] std::vector<ListEntry> decode_list(std::string_view image);

// Writes entries to the list, collected in a buffer that is written out
// when full and after the end entry: 16384 bytes for the serial list's pipe
// (a quarter of what a pipe holds, so that the reader goes on while the walk
// does, woken once per batch rather than per entry), 32768 for the parallel
// list file.  flush() hands on what is collected, as the walk does before it
// reports anything (a report may wait, and the reader should not).
class ListWriter {
public:
    ListWriter(int fd, bool parallel) : fd_(fd), parallel_(parallel) {}
    // Returns 0, or the errno of a failed write (its line is printed).
    [[nodiscard]] int put(std::int32_t type, std::uint32_t level, std::int64_t file_size, std::string_view name);
    [[nodiscard]] int flush();
    double total() const noexcept { return total_; }
    std::uint64_t written() const noexcept { return diroffset_; }

    static constexpr std::size_t serial_batch = 16384;
    static constexpr std::size_t parallel_batch = 32768;

private:
    int write_all(std::string_view data);
    int fd_;
    bool parallel_;
    double total_ = 0;
    std::string buf_;
    std::uint64_t diroffset_ = 0;
};

// Mode 0: removes what is left at the path, makes the named pipe (serial);
// returns 0 or -1 after printing "Cannot create %s\n".
// Mode 1: opens it for writing; the parallel list file is created
// exclusively.  Returns the descriptor or -1 (the path is then removed).
[[nodiscard]] int createdirfile(const std::string& path, int mode, bool parallel);

// One share of a parallel list.
struct SplitPoint {
    std::uint32_t offset = 0;
    std::uint32_t level = 0;
    double total = 0;
};

// Cuts a completed parallel list into `drives` shares balanced by file
// sizes.  Returns the start of every drive's share (entry 0 is {0,0,0}), or
// nothing after printing "Could not open temporary directory file %s\n".
[[nodiscard]] std::optional<std::vector<SplitPoint>> splitdirfile(const std::string& path, int drives);

}  // namespace qor::dump
