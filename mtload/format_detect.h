// Telling what kind of volume the first block of a restore input belongs to.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qor::restore {

// Input format codes, as kept in the run's main segment.
enum Format : std::int32_t {
    fmt_label = -2,  // a tape label block, skipped; also "not known yet"
    fmt_tar = 1,
    fmt_cpio = 2,          // binary cpio, big-endian headers
    fmt_aosvs = 3,
    fmt_native = 4,        // the system's own stream records
    fmt_cpio_ascii = 5,    // "070707" headers
    fmt_cpio_swapped = 6,  // binary cpio, little-endian headers
    fmt_fbackup = 7,
};

// What the run knows when the block is examined.
struct DetectInput {
    std::span<const std::uint8_t> block;  // the block as read
    bool restarted = false;               // restarted at a wanted position
    std::int32_t wanted_block = -1;
    std::int32_t wanted_offset = 0;       // 1-based byte offset in the block
    std::int32_t tape_block = 0;          // the run's tape block size
    std::int32_t cpio_order = 0;          // 1: binary cpio read in the other byte order
};

struct Detection {
    bool recognised = false;   // false: "UNKNOWN", the run's format stays as it was
    std::int32_t code = 0;     // detected format code when recognised
    bool skip_label = false;   // a label block the reader must step over
    bool label_seen = false;   // an ANSI "VOL1" label
    bool index_file = false;   // the input is an index file (list only)
    int message = 0;           // catalogue message naming the format, 0 = literal text
    std::string_view text;     // literal text when message is 0
};

// Examines at most the first 1,024 bytes from the start of the data (the
// wanted offset after a restart) and decides by the first test that matches.
[[nodiscard]] Detection detect_format(const DetectInput& in) noexcept;

// Catalogue messages shown for the own format.
inline constexpr int msg_native_volume = 261;
inline constexpr int msg_native_index = 262;

}  // namespace qor::restore
