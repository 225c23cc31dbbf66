// Writing restored file data so that gaps in it stay holes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qor::restore {

// Pieces of one file arrive in file order; they are joined in a 32 KiB
// stage and written in large writes that start at 512-byte boundaries.  A
// gap that fits the stage is filled with zero bytes; a larger one is never
// written and becomes a hole.
class StageWriter {
public:
    static constexpr std::int64_t stage_size = 32768;
    static constexpr std::int64_t boundary = 512;

    // Sets the stage to a fresh, empty file.
    void reset() noexcept;

    // Writes one piece at `offset`.  Returns 0, the errno of a failed
    // write (the stage is reset), or EINVAL for a piece lying before data
    // already staged (only damaged input produces one).
    [[nodiscard]] int write(int fd, std::int64_t offset, std::span<const std::uint8_t> data) noexcept;

    // Writes what is staged exactly as staged and resets the stage; then,
    // when `size` is beyond the file's end, extends the file to it.
    // Returns 0 or errno.
    [[nodiscard]] int finish(int fd, std::int64_t size) noexcept;

    // For tests and the status display: where the staged bytes begin and end.
    std::int64_t stage_start() const noexcept { return start_; }
    std::int64_t staged_end() const noexcept { return end_; }

private:
    [[nodiscard]] int flush(int fd, std::int64_t count) noexcept;

    std::array<std::uint8_t, stage_size> buf_{};
    std::int64_t used_ = 0;   // bytes staged
    std::int64_t end_ = 0;    // file offset just past the staged bytes
    std::int64_t start_ = 0;  // file offset of the stage's first byte
    std::int64_t written_ = 0;  // file offset just past the last byte written out
};

// Writes a piece with its own seek and write (used while a byte range is
// active).  Returns 0 or errno.
[[nodiscard]] int write_piece(int fd, std::int64_t offset, std::span<const std::uint8_t> data) noexcept;

// Clipping a piece to the byte range [start, end] of a partial restore
// (-1 = not given).  With only an end byte the range stops before it.
struct Clip {
    bool keep = true;
    std::int64_t skip = 0;     // bytes dropped from the piece's front
    std::int64_t offset = 0;   // new offset of the piece
    std::int64_t length = 0;   // new length
};
[[nodiscard]] Clip clip_to_range(std::int64_t start, std::int64_t end, std::int64_t offset,
                                 std::int64_t length) noexcept;

}  // namespace qor::restore
