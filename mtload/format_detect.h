// Telling what kind of volume the first block of a restore input belongs to.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/tapefmt.h"

namespace qor::restore {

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
