/*
 * Holds the record numbers found by a search and hands them out forwards or backwards, and keeps
 * the open searches in a table under ids. A search has one window of numbers in memory; put, next
 * and prev move it over the list, and a changed window goes to a temporary file before it is
 * replaced. Ids carry a slot number and a generation, so an id kept after its search was closed
 * does not reach the slot's next user.
 */
#include "db/loops.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/fileio.h"
#include "common/safefile.h"
#include "common/paths.h"

namespace qor::db {

SearchLoop::~SearchLoop() {
    if (fd_ >= 0) close(fd_);
}

// The file is created on the first spill, so a list that fits in one window never touches the
// disk. Number n lies at byte 4 * n.
bool SearchLoop::flush() {
    if (!dirty_) return true;
    if (fd_ < 0) {
        name_ = maketemp("/tmp/dblps", "");
        fd_ = excl_create(name_.c_str(), O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) return false;
        // Only this descriptor uses it from now on.
        (void)unlink(name_.c_str());
    }
    const std::size_t len = static_cast<std::size_t>(wcount_) * 4;
    if (::pwrite_full(fd_, window_.data(), len, static_cast<off_t>(wstart_) * 4) != static_cast<ssize_t>(len)) return false;
    dirty_ = false;
    return true;
}

// Flushes first, since reading overwrites the window. Without a file nothing was ever spilled, so
// there is nothing to load. A failed read gives -1 / 4 = 0 numbers and is reported as false.
bool SearchLoop::load(int position) {
    if (!flush() || fd_ < 0) return false;
    const ssize_t got = ::pread_full(fd_, window_.data(), sizeof window_, static_cast<off_t>(position) * 4);
    wstart_ = position;
    wcount_ = static_cast<int>(got / 4);
    return wcount_ > 0;
}

bool SearchLoop::put(std::uint32_t recnum) {
    // Appending works only in a window that ends at the end of the list and has room. After
    // reading elsewhere, or when full, an empty window is started at count_.
    if (wstart_ + wcount_ != count_ || wcount_ >= kWindow) {
        if (!flush()) return false;
        wstart_ = count_;
        wcount_ = 0;
    }
    window_[static_cast<std::size_t>(wcount_++)] = recnum;
    ++count_;
    dirty_ = true;
    return true;
}

std::optional<std::uint32_t> SearchLoop::next() {
    if (position_ >= count_) return std::nullopt;
    if (position_ < wstart_ || position_ >= wstart_ + wcount_) {
        if (!load(position_) || position_ >= wstart_ + wcount_) return std::nullopt;
    }
    from_end_ = false;
    return window_[static_cast<std::size_t>(position_++ - wstart_)];
}

// position_ stands between two numbers: after next() has returned number 4 it is 5, and prev()
// returns number 4 again. While from_end_ is set, the walk starts behind the last number.
std::optional<std::uint32_t> SearchLoop::prev() {
    if (from_end_) position_ = count_;
    if (position_ < 1) return std::nullopt;
    --position_;
    if (position_ < wstart_ || position_ >= wstart_ + wcount_) {
        if (!load(position_)) return std::nullopt;
    }
    from_end_ = false;
    return window_[static_cast<std::size_t>(position_ - wstart_)];
}

LoopId LoopTable::add(std::unique_ptr<SearchLoop> loop) {
    std::size_t i = 0;
    while (i < slots_.size() && slots_[i].loop) ++i;
    if (i == slots_.size()) slots_.emplace_back();
    Slot& s = slots_[i];
    s.generation = static_cast<std::uint16_t>(s.generation + 1);
    s.loop = std::move(loop);
    ++open_;
    LoopId id;
    // The slot is counted from 1, so the low half is not 0 for the first slot: slot 0 in
    // generation 3 gives 0x00030001.
    std::uint32_t word = (static_cast<std::uint32_t>(s.generation) << 16) | static_cast<std::uint32_t>(i + 1);
    std::memcpy(id.data(), &word, 4);
    return id;
}

SearchLoop* LoopTable::find(const LoopId& id) {
    std::uint32_t word;
    std::memcpy(&word, id.data(), 4);
    std::uint32_t i = word & 0xFFFF;
    if (i == 0 || i > slots_.size()) return nullptr;
    Slot& s = slots_[i - 1];
    if (!s.loop || s.generation != (word >> 16)) return nullptr;
    return s.loop.get();
}

void LoopTable::close(const LoopId& id) {
    // An unknown or already closed id changes nothing, so open_ drops once per search.
    if (!find(id)) return;
    std::uint32_t word;
    std::memcpy(&word, id.data(), 4);
    slots_[(word & 0xFFFF) - 1].loop.reset();
    --open_;
}

void LoopTable::clear() {
    // The slots stay, with their generations, so that ids given out earlier remain invalid when
    // the slots are used again.
    for (auto& s : slots_) s.loop.reset();
    open_ = 0;
}

}  // namespace qor::db
