/*
 * Collects the pieces of one file in a buffer and writes them out in blocks, skipping large gaps.
 * Calls to write must come with rising offsets and end with finish, which also leaves the stage
 * ready for the next file. Between calls end_ equals start_ + used_, and used_ stays below
 * stage_size. write_piece and clip_to_range work without the stage and share no state with it.
 */
#include "mtload/stage_writer.h"

#include "common/fileio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::restore {

namespace {

int write_all(int fd, std::int64_t offset, const std::uint8_t* p, std::int64_t n) noexcept {
    return ::pwrite_full(fd, p, static_cast<std::size_t>(n), offset) == n ? 0 : errno;
}

}  // namespace

void StageWriter::reset() noexcept { used_ = end_ = start_ = written_ = 0; }

// Leaves start_ and used_ alone on success; the caller moves the stage on. A failure drops
// everything staged.
int StageWriter::flush(int fd, std::int64_t count) noexcept {
    int e = count > 0 ? write_all(fd, start_, buf_.data(), count) : 0;
    if (e != 0) reset();
    else if (count > 0) written_ = std::max(written_, start_ + count);
    return e;
}

int StageWriter::write(int fd, std::int64_t offset, std::span<const std::uint8_t> data) noexcept {
    if (offset < end_) {
        if (data.empty() && offset >= start_) return 0;
        return EINVAL;
    }
    if (offset > end_) {
        const std::int64_t gap = offset - end_;
        if (gap <= stage_size - used_) {
            std::memset(buf_.data() + used_, 0, static_cast<std::size_t>(gap));
            used_ += gap;
        } else {
            // Too far for the stage: write it out padded to a boundary and
            // start again at the boundary below the piece.
            if (used_ > 0) {
                // The padding cannot overlap the new stage, because the gap is larger than the
                // room left. With 1000 bytes staged from 0 and a piece at 100000, 1024 bytes are
                // written, start_ becomes 99840 and used_ 160.
                std::int64_t padded = (used_ + boundary - 1) / boundary * boundary;
                std::memset(buf_.data() + used_, 0, static_cast<std::size_t>(padded - used_));
                if (int e = flush(fd, padded)) return e;
            }
            start_ = offset / boundary * boundary;
            used_ = offset - start_;
            std::memset(buf_.data(), 0, static_cast<std::size_t>(used_));
        }
        end_ = offset;
    }
    const std::uint8_t* p = data.data();
    std::int64_t n = static_cast<std::int64_t>(data.size());
    // A stage filled exactly is written at once, so some room is left after each successful call.
    while (used_ + n >= stage_size) {
        std::int64_t room = stage_size - used_;
        std::memcpy(buf_.data() + used_, p, static_cast<std::size_t>(room));
        if (int e = flush(fd, stage_size)) return e;
        p += room;
        n -= room;
        start_ += stage_size;
        used_ = 0;
        end_ = start_;
    }
    if (n > 0) {
        std::memcpy(buf_.data() + used_, p, static_cast<std::size_t>(n));
        used_ += n;
        end_ += n;
    }
    return 0;
}

int StageWriter::finish(int fd, std::int64_t size) noexcept {
    int e = flush(fd, used_);
    // Saved first, because reset clears it.
    const std::int64_t reached = written_;
    reset();
    if (e != 0) return e;
    // The file reaches at least as far as the bytes written: only a size
    // beyond them (a hole at the end) needs a look at the file.
    if (size <= reached) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    // Only grows a regular file, never shortens it.
    if (S_ISREG(st.st_mode) && size > st.st_size && ftruncate(fd, size) != 0) return errno;
    return 0;
}

int write_piece(int fd, std::int64_t offset, std::span<const std::uint8_t> data) noexcept {
    return write_all(fd, offset, data.data(), static_cast<std::int64_t>(data.size()));
}

Clip clip_to_range(std::int64_t s, std::int64_t e, std::int64_t o, std::int64_t n) noexcept {
    Clip c{true, 0, o, n};
    if (n <= 0) return c;
    if (s >= 0) {
        // A piece that merely touches the start passes here and is dropped below, when its length
        // comes out as 0.
        if ((e < 0 && s > o + n) || (e >= 0 && (o > e || o + n < s))) return Clip{false, 0, o, 0};
        if (o < s) {
            c.skip = s - o;
            c.offset = s;
            c.length = n - c.skip;
        }
        // With a start given, the end byte is included: range 100 to 199 and a piece of 100 bytes
        // at 150 leave 50 bytes.
        if (e >= 0 && c.offset + c.length - 1 > e) c.length = e - c.offset + 1;
    } else if (e >= 0) {
        if (o > e) return Clip{false, 0, o, 0};
        if (o + n > e) c.length = e - o;
    }
    if (c.length <= 0) return Clip{false, c.skip, c.offset, 0};
    return c;
}

}  // namespace qor::restore
