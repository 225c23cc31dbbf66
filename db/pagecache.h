// Write-back cache of whole 2048-byte pages for the B-tree indexes.
//
// Each server process owns one.  It lives for one index operation: emptied at
// its start (unless nothing changed the file since), flushed at its end,
// while the request's page-0 lock keeps other processes from changing the
// file in between.  The storage is fixed (32
// slots); a full cache gives up its least recently used slot.
#pragma once

#include "db/dbfile.h"

#include <array>
#include <cstdint>

namespace qor::db {

class PageCache {
public:
    enum Op { kEmpty = 1, kRead = 2, kWrite = 3, kFlush = 4 };
    static constexpr int kSlots = 32;

    // One call of the cache (operation, file, caller's buffer, offset, length):
    // empty -> 0; read / write -> length or -1; flush -> 0 or -4; any other
    // operation -> the operation value.  A request lies within one page.
    int bufIo(int op, int fd, void* buf, off_t off, int len);

    // While held (`bufIodontIorF`), empty and flush do nothing, so every page
    // stays cached: database creation holds the cache while it seeds.
    void hold(bool on) noexcept { dont_empty_or_flush_ = on; }
    bool held() const noexcept { return dont_empty_or_flush_; }

    // Follows a counter that every change of the file raises first (the one
    // the server processes share).  While it has not moved since the last
    // empty, and no page waits to be written, the cache still holds the
    // file's bytes and an index operation may start without emptying it.
    void follow(const std::uint64_t* changes) noexcept { changes_ = changes; }
    bool still_current() const noexcept;

    int slots_in_use() const noexcept { return in_use_; }
    int flushes() const noexcept { return flushes_; }

private:
    struct Slot {
        std::int32_t stamp = 0;
        off_t off = -1;
        std::int32_t len = 0;
        bool changed = false;
    };
    int choose_slot(int fd);  // -1 when a write-back failed
    std::uint8_t* buffer(int i) noexcept { return storage_.data() + static_cast<std::size_t>(i) * kPageSize; }

    std::array<std::uint8_t, kSlots * kPageSize> storage_{};
    std::array<Slot, kSlots> slots_{};
    std::int32_t calls_ = 0;
    int in_use_ = 0;
    int flushes_ = 0;
    bool dont_empty_or_flush_ = false;
    const std::uint64_t* changes_ = nullptr;
    std::uint64_t seen_ = 0;
};

}  // namespace qor::db
