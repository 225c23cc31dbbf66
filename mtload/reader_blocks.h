// What a block read by the volume reader means: data, or one of the end
// markers a volume writer leaves where a volume's data ends.
#pragma once

#include <cstdint>
#include <span>

namespace qor::restore {

struct BlockContext {
    std::int32_t format = 0;     // the run's input format (4: own)
    bool tape = false;
    bool floppy = false;
    bool remote = false;
    bool at_file_start = false;  // first block of a tape file
};

struct BlockMeaning {
    bool end = false;           // the end of the data on this volume
    bool stream_words = false;  // an end-of-stream block that names stream and volume
    std::int32_t stream = 0;    // its word 2
    std::int32_t volume_index = 0;  // its word 3 - 1
};

[[nodiscard]] BlockMeaning classify_block(std::span<const std::uint8_t> block, const BlockContext& c) noexcept;

// Whether `block` begins with the disk end marker.
[[nodiscard]] bool is_disk_end(std::span<const std::uint8_t> block) noexcept;
// A short read of a tar or cpio volume on a disk file that ends with the
// disk end marker behind whole records of `record` bytes: the length of the
// data before the marker (the volume a full disk ended); otherwise the
// read's whole length.  Archive data always fills whole records, so the
// marker cannot be taken from inside it.
[[nodiscard]] std::size_t foreign_data_before_disk_end(std::span<const std::uint8_t> block,
                                                      std::size_t record) noexcept;

}  // namespace qor::restore
