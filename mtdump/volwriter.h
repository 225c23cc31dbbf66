// The volume writer of one drive: writes the drive's full buffers as blocks
// onto its volumes, ends tape files at the partition size and at save marks,
// marks the end of each volume and stream, changes volumes, and runs the
// operator dialogue on hard write errors.
#pragma once

#include "common/layout.h"
#include "common/stream.h"

#include <cstdint>
#include <span>
#include <sys/uio.h>
#include <sys/types.h>
#include <vector>

namespace qor::writer {

// End-of-stream block of a drive's part of a parallel stream (16 bytes).
inline constexpr std::int32_t kEosType = 15;
// Capacity records of the block after the last file mark.
inline constexpr std::int32_t kCapacityBytes = 72787;
inline constexpr std::int32_t kCapacityKilobytes = 71799;
// Disk end marker, host order.
inline constexpr std::int32_t kDiskEndWord0 = stream::disk_end_word0;
inline constexpr std::int32_t kDiskEndWord1 = stream::disk_end_word1;
inline constexpr std::size_t kDiskEndSize = stream::disk_end_size;
// The bad-block filler of a floppy.
inline constexpr std::int32_t kFillerType = 11;

[[nodiscard]] std::vector<std::uint8_t> eos_block(int drive);
// `remaining` is the capacity left on the volume in bytes.
[[nodiscard]] std::vector<std::uint8_t> capacity_block(int buffer_size, int tape_block, double remaining);
[[nodiscard]] std::vector<std::uint8_t> filler_block(int buffer_size);

// Index entry types the writer sends.
inline constexpr int kIndexWrite = 20;
inline constexpr int kIndexHardError = 21;
inline constexpr int kIndexEndOfVolume = 37;

// Catalogue messages of the writer.
namespace wmsg {
inline constexpr int bad_block = 34;
inline constexpr int hard_error_question = 82;
inline constexpr int filler_failed = 85;
inline constexpr int answer_quit = 94;
inline constexpr int answer_retry = 100;
inline constexpr int answer_new_volume = 101;
inline constexpr int first_block_failed = 201;
inline constexpr int disk_cut = 264;
inline constexpr int location = 300;
inline constexpr int no_permission = 311;
}  // namespace wmsg

// The program: argv[1] run id, argv[2] drive.
int writer_main(int argc, char** argv);

}  // namespace qor::writer

// Seeks to `offset` and writes the disk end marker there, the file ending
// right after it.  0, or -1 when the seek or the write failed.
[[nodiscard]] int dms_truncate(int fd, std::int64_t offset);
// Writes whole buffers, lying in `pieces` in their order, at `before`, the
// current offset of a disk volume, with the end marker behind the last in
// the same call; the next buffer overwrites the marker, so that a volume
// that fills up always has room for it.  The bytes of the buffers written
// (the offset then behind them), or -1 with errno.  When they went on
// whole but the marker did not fit, they are taken off the volume again,
// the marker put in their place, and `room` is false: they go on the next
// volume.  When several went on whole with the marker, each buffer's own
// marker would have fit as well, as long as every buffer but the first is
// at least as long as a marker.
[[nodiscard]] ssize_t write_with_disk_end(int fd, std::int64_t before, std::span<const iovec> pieces, bool& room);
// Cuts a disk volume back to how it was before a write at `before` (the
// marker there, the offset at it), so that the buffers of a write that did
// not go on whole can go on one by one.
void cut_back(int fd, std::int64_t before);
// Takes the marker reserved behind the last buffer off a volume whose
// stream ends on it.
void drop_disk_end(int fd);
// Whether the descriptor is a regular file (a disk volume that can be cut).
[[nodiscard]] bool regular_file(int fd);
// Spaces a tape forward over `count` blocks.
[[nodiscard]] int forward(int fd, int count);
