/*
 * Tells whether a block read from a volume is data or marks where that data ends. classify_block
 * handles the own format and tests markers according to the medium, while
 * foreign_data_before_disk_end finds where a foreign archive's data stops in a short read. Both
 * rely on is_disk_end and keep no state.
 */
#include "mtload/reader_blocks.h"

#include <cstring>

#include "common/layout.h"
#include "common/stream.h"
#include "mtload/format_detect.h"

namespace qor::restore {

bool is_disk_end(std::span<const std::uint8_t> b) noexcept {
    return b.size() >= stream::disk_end_size && layout::get_i32(b.data()) == stream::disk_end_word0 &&
           layout::get_i32(b.data() + 4) == stream::disk_end_word1;
}

std::size_t foreign_data_before_disk_end(std::span<const std::uint8_t> b, std::size_t record) noexcept {
    if (b.size() < stream::disk_end_size || record == 0) return b.size();
    const std::size_t data = b.size() - stream::disk_end_size;
    // With 512-byte records, 1024 bytes and the marker give 1024; 1000 bytes and the marker give
    // the whole length.
    if (data % record != 0 || !is_disk_end(b.subspan(data))) return b.size();
    return data;
}

BlockMeaning classify_block(std::span<const std::uint8_t> b, const BlockContext& c) noexcept {
    BlockMeaning m;
    if (c.format != fmt_native || b.size() < 8) return m;
    const std::int32_t type = layout::get_bei32(b.data()), length = layout::get_bei32(b.data() + 4);
    static constexpr char filler[] = "KVL BAD BLOCK KVL BAD BLOCK KVL BAD B";
    constexpr std::size_t filler_len = sizeof filler - 1;
    if (c.floppy && type == 11 && length == 0 && b.size() >= 8 + filler_len &&
        std::memcmp(b.data() + 8, filler, filler_len) == 0) {
        m.end = true;
        return m;
    }
    if (!c.tape && is_disk_end(b)) {
        m.end = true;
        return m;
    }
    // Length 8 only ends the volume; length 16 also names stream and volume, where a volume word
    // of 1 becomes index 0.
    if (c.tape && (c.at_file_start || c.remote) && (type == 15 || type == 14) && (length == 8 || length == 16)) {
        m.end = true;
        if (length == 16 && b.size() >= 16) {
            m.stream_words = true;
            m.stream = layout::get_bei32(b.data() + 8);
            m.volume_index = layout::get_bei32(b.data() + 12) - 1;
        }
    }
    return m;
}

}  // namespace qor::restore
