/*
 * Serves page reads and writes from memory, going to the file on a miss, when a changed page must
 * give up its slot, or on a flush. Each call raises one counter, whose value stamps the slot it
 * touches, so the smallest stamp marks the least recently used page. Slots do not record their
 * file, so calls between two empties must all pass the same one.
 */
#include "db/pagecache.h"

#include <atomic>
#include <cstring>

namespace qor::db {

// Unused slots go first. When a write-back fails, the old page keeps its slot and stays marked
// changed, so its bytes are not lost.
int PageCache::choose_slot(int fd) {
    int chosen;
    if (in_use_ < kSlots) {
        chosen = in_use_++;
    } else {
        chosen = 0;
        std::int32_t best = 2000000000;
        for (int i = 0; i < kSlots; ++i)
            if (slots_[static_cast<std::size_t>(i)].stamp < best) {
                best = slots_[static_cast<std::size_t>(i)].stamp;
                chosen = i;
            }
        Slot& s = slots_[static_cast<std::size_t>(chosen)];
        if (s.changed) {
            if (!write_at(fd, buffer(chosen), static_cast<std::size_t>(s.len), s.off)) return -1;
            s.changed = false;
            ++flushes_;
        }
    }
    return chosen;
}

bool PageCache::still_current() const noexcept {
    // The use stamps count calls: far from their limit, the cache is emptied.
    constexpr std::int32_t kStampsLeft = 1000000000;
    if (!changes_ || dont_empty_or_flush_ || calls_ > kStampsLeft) return false;
    if (std::atomic_ref<const std::uint64_t>(*changes_).load(std::memory_order_acquire) != seen_) return false;
    for (int i = 0; i < in_use_; ++i)
        if (slots_[static_cast<std::size_t>(i)].changed) return false;
    return true;
}

int PageCache::bufIo(int op, int fd, void* buf, off_t off, int len) {
    ++calls_;
    switch (op) {
    case kEmpty:
        if (dont_empty_or_flush_) return 0;
        // Changed pages are dropped here without being written, so a flush must come first if they
        // are to reach the file.
        slots_.fill(Slot{});
        calls_ = in_use_ = flushes_ = 0;
        if (changes_) seen_ = std::atomic_ref<const std::uint64_t>(*changes_).load(std::memory_order_acquire);
        return 0;
    case kFlush: {
        if (dont_empty_or_flush_) return 0;
        int rc = 0;
        for (int i = 0; i < in_use_; ++i) {
            Slot& s = slots_[static_cast<std::size_t>(i)];
            if (!s.changed) continue;
            s.stamp = calls_;
            // One failed write does not stop the rest; its page stays marked for a later flush.
            if (write_at(fd, buffer(i), static_cast<std::size_t>(s.len), s.off))
                s.changed = false;
            else
                rc = -4;
        }
        return rc;
    }
    case kRead:
    case kWrite:
        break;
    default:
        return op;
    }
    if (len <= 0 || len > static_cast<int>(kPageSize) || off < 0) return -1;
    auto* ubuf = static_cast<std::uint8_t*>(buf);
    for (int i = 0; i < in_use_; ++i) {
        Slot& s = slots_[static_cast<std::size_t>(i)];
        // A 2048-byte page cached at 4096 matches offsets 4096 to 6143.
        if (s.off < 0 || off < s.off || off >= s.off + s.len) continue;
        std::size_t pos = static_cast<std::size_t>(off - s.off);
        // Only whole aligned pages are ever requested; a request that would
        // run past the cached bytes is refused rather than over-read.
        if (pos + static_cast<std::size_t>(len) > static_cast<std::size_t>(s.len)) return -1;
        s.stamp = calls_;
        if (op == kRead) {
            std::memcpy(ubuf, buffer(i) + pos, static_cast<std::size_t>(len));
        } else {
            std::memcpy(buffer(i) + pos, ubuf, static_cast<std::size_t>(len));
            s.changed = true;
        }
        return len;
    }
    int i = choose_slot(fd);
    if (i < 0) return -1;
    Slot& s = slots_[static_cast<std::size_t>(i)];
    s.stamp = calls_;
    s.off = off;
    s.len = len;
    if (op == kRead) {
        if (!read_at(fd, buffer(i), static_cast<std::size_t>(len), off)) {
            // The slot is already claimed and the failed read may have overwritten part of its
            // buffer; offset -1 keeps later lookups from matching it.
            s.off = -1;
            s.len = 0;
            return -1;
        }
        std::memcpy(ubuf, buffer(i), static_cast<std::size_t>(len));
    } else {
        // A write that misses does not read the file first: the given bytes become the whole
        // cached extent.
        std::memcpy(buffer(i), ubuf, static_cast<std::size_t>(len));
        s.changed = true;
    }
    return len;
}

}  // namespace qor::db
