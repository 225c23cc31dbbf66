#include "mtload/reader_seg.h"

#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/runctl.h"
#include "common/runobjects.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qor::sm2 {

namespace {

I32 at(int i, I32 f) { return descriptors.field(static_cast<std::size_t>(i), f); }


// The fewest units the segment is shrunk to, and the creations that may
// fail before the key search gives up.
constexpr std::size_t min_units = 3;
constexpr int kKeyFailures = 1000;

}  // namespace

namespace {

// The engine's byte stream whose held-back wake-up a wait hands on, and
// whether the free queue's semaphore is held (a wait then hands nothing on:
// that would take the semaphore again).
Source* handing_on = nullptr;
bool holding_free = false;

void hand_on_before_waiting() {
    if (handing_on && !holding_free) handing_on->hand_on_held_back();
}

int queued(const std::uint8_t* seg, std::size_t head) { return I32{head + bufseg::qhdr::count.off}.get(seg); }

}  // namespace

// With the queue's semaphore held: takes the first element, sleeping for
// the wake-up while the queue is empty (the wake-up count drops after each
// wake-up, and the queue is always looked at again), then those queued
// behind it, up to out.size() and up to one that ends the input or the
// volume (a length of 0 or less) when `to_end` says so; gives the lock
// back.  `owed`: what the engine holds back for the reader, handed on
// before it sleeps.  The number taken.
static std::size_t take_waiting(std::uint8_t* seg, Sync& sync, int sem, std::size_t head, long wake, I32 pending,
                                I32 waits, std::span<int> out, bool* owed = nullptr, bool to_end = false) {
    while (queue_take(seg, head, out[0]) != 0) {
        sync.unlock(sem);
        if (owed) hand_on_free(seg, sync, *owed);
        if (queue_fills_soon(seg, head)) {
            sync.lock(sem);
            continue;
        }
        sync.sleep(wake);
        sync.lock(sem);
        drop_pending(seg, pending);
        add_count(seg, waits, 1);
    }
    std::size_t n = 1;
    auto ends = [&](int i) { return to_end && at(i, desc::length).get(seg) <= 0; };
    while (n < out.size() && !ends(out[n - 1]) && queue_take(seg, head, out[n]) == 0) ++n;
    sync.unlock(sem);
    return n;
}

int queue_put(std::uint8_t* seg, std::size_t head, int idx) { return link_enqueue(seg, head, descriptors, idx); }

int queue_take(std::uint8_t* seg, std::size_t head, int& idx) { return link_dequeue(seg, head, descriptors, idx); }

void init(std::uint8_t* seg, std::int32_t run, int units, std::int32_t size, std::int32_t wanted_offset,
          bool restarted) {
    std::memcpy(seg + magic_off, "KVLLSM", 6);
    seg[6] = seg[7] = 0;
    run_id.set(seg, run);
    const int n = size > 0 ? static_cast<int>(static_cast<std::int64_t>(units) * unit / size) : 0;
    buffer_size.set(seg, size);
    nbuffers.set(seg, std::min(n, static_cast<int>(descriptors.count)));
    look_ahead.set(seg, 0);
    clear_queue(seg, free_queue);
    clear_queue(seg, full_queue);
    for (I32 f : {pending_free, pending_full, read_offset, reader_waits, reader_takes, engine_takes, engine_waits,
                  start_offset, delivered, stamp_volume, stamp_file, stamp_block})
        f.set(seg, 0);
    for (int i = 0; i < nbuffers.get(seg); ++i) {
        at(i, desc::data_offset).set(seg, i * size);
        at(i, desc::self).set(seg, i);
        for (I32 f : {desc::length, desc::volume, desc::tape_file, desc::block}) at(i, f).set(seg, 0);
        (void)queue_put(seg, free_queue, i);
    }
    first_take.set(seg, 1);
    first_buffer.set(seg, 1);
    if (restarted) start_offset.set(seg, std::max(wanted_offset - 1, 0));
}

std::span<std::uint8_t> data(std::uint8_t* seg, int index) {
    std::size_t off = header_size + static_cast<std::size_t>(at(index, desc::data_offset).get(seg));
    return {seg + off, static_cast<std::size_t>(buffer_size.get(seg))};
}

std::size_t get_buffers(std::uint8_t* seg, Sync& sync, std::span<int> out, bool* owed) {
    if (out.empty()) return 0;
    if (first_take.get(seg) == 1) {
        first_take.set(seg, 0);
        sync.sleep(wake_engine_full);
        sync.lock(sem_full);
        drop_pending(seg, pending_full);
        add_count(seg, engine_waits, 1);
    } else {
        add_count(seg, engine_takes, 1);
        sync.lock(sem_full);
    }
    return take_waiting(seg, sync, sem_full, full_queue, wake_engine_full, pending_full, engine_waits, out, owed, true);
}

Stamp stamp_of(const std::uint8_t* seg, int index) {
    return Stamp{at(index, desc::volume).get(seg), at(index, desc::tape_file).get(seg), at(index, desc::block).get(seg),
                 at(index, desc::length).get(seg)};
}

Stamp get_buffer(std::uint8_t* seg, Sync& sync, int& index, bool* owed) {
    (void)get_buffers(seg, sync, std::span(&index, 1), owed);
    return stamp_of(seg, index);
}

// With the free queue's semaphore held: wakes the reader unless two
// wake-ups are pending already.
static void wake_reader(std::uint8_t* seg, Sync& sync) {
    if (pending_free.get(seg) < 2) {
        sync.wake(wake_reader_free);
        add_count(seg, pending_free, 1);
    }
}

void put_buffer(std::uint8_t* seg, Sync& sync, int index, bool* owed) {
    sync.lock(sem_free);
    holding_free = true;
    const bool was_empty = queue_put(seg, free_queue, index) == -1;
    bool wake = was_empty;
    if (owed) {
        *owed = *owed || was_empty;
        wake = *owed && queued(seg, free_queue) >= std::max(1, nbuffers.get(seg) / 2);
        if (wake) *owed = false;
    }
    if (wake) wake_reader(seg, sync);
    holding_free = false;
    sync.unlock(sem_free);
}

void hand_on_free(std::uint8_t* seg, Sync& sync, bool& owed) {
    if (!owed) return;
    sync.lock(sem_free);
    holding_free = true;
    owed = false;
    wake_reader(seg, sync);
    holding_free = false;
    sync.unlock(sem_free);
}

void get_gsbuf(std::uint8_t* seg, Sync& sync, int& index) {
    sync.lock(sem_free);
    add_count(seg, reader_takes, 1);
    (void)take_waiting(seg, sync, sem_free, free_queue, wake_reader_free, pending_free, reader_waits,
                       std::span(&index, 1));
    reader_current.set(seg, index);
}

void put_gsbuf(std::uint8_t* seg, Sync& sync, int index, const Stamp& s) {
    at(index, desc::length).set(seg, s.length);
    at(index, desc::volume).set(seg, s.volume);
    at(index, desc::tape_file).set(seg, s.tape_file);
    at(index, desc::block).set(seg, s.block);
    sync.lock(sem_full);
    if (queue_put(seg, full_queue, index) == -1 && pending_full.get(seg) < 2) {
        sync.wake(wake_engine_full);
        add_count(seg, pending_full, 1);
    }
    sync.unlock(sem_full);
    delivered.set(seg, 1);
}

int create(int key, Created& out) {
    std::size_t units = max_units;
    ipc::Found f = ipc::create_unit_segment(key, header_size, unit, units, min_units, kKeyFailures);
    if (f.too_small) return -1;
    if (f.id < 0) return f.err ? f.err : EAGAIN;
    out = Created{static_cast<int>(f.key), f.id, static_cast<int>(units), header_size + units * unit};
    return 0;
}

restore::ListPosition Source::position() const {
    restore::ListPosition p;
    const std::int32_t off = read_at.get(seg_) + 1;
    const std::int32_t bs = block_size_ > 0 ? block_size_ : 1;
    p.volume = static_cast<std::int16_t>(read_volume.get(seg_));
    p.tape_file = tape_ ? static_cast<std::int16_t>(read_file.get(seg_)) : -1;
    if (tape_) {
        p.block = read_block.get(seg_) + off / bs;
        p.offset = off % bs;
        return p;
    }
    // A disk file's place is its byte, listed as 512-byte blocks and the
    // rest whatever block size the volume was read in.
    const std::int64_t byte = static_cast<std::int64_t>(read_block.get(seg_)) * bs + off;
    p.block = static_cast<std::int32_t>(byte / 512);
    p.offset = static_cast<std::int32_t>(byte % 512);
    return p;
}

void Source::record(bool fresh) {
    savedata_ = true;
    if (fresh) {
        firsttime_ = true;
        pushed_ = startread_ = startpb_ = endpb_ = 0;
    }
}

void Source::rewind() {
    startread_ = startpb_;
    savedata_ = false;
    if (pushed_ > 0) firsttime_ = false;
}

void Source::put_circ(const std::uint8_t* p, std::size_t n) {
    if (!savedata_ || n == 0) return;
    if (pushed_ + n >= ring_size) n = ring_size - 1 - std::min(pushed_, ring_size - 1);  // refuse beyond the ring
    std::size_t first = std::min(n, ring_size - endpb_);
    std::memcpy(ring_.data() + endpb_, p, first);
    std::memcpy(ring_.data(), p + first, n - first);
    pushed_ += n;
    endpb_ = (endpb_ + n) % ring_size;
    startread_ = endpb_;
}

void Source::get_circ(std::uint8_t* dst, std::size_t& done, std::size_t& remaining) {
    if (firsttime_ || pushed_ == 0) return;
    std::size_t replayed = (startread_ + ring_size - startpb_) % ring_size;
    std::size_t k = std::min(remaining, pushed_ - replayed);
    for (std::size_t i = 0; i < k; ++i) dst[done + i] = ring_[(startread_ + i) % ring_size];
    startread_ = (startread_ + k) % ring_size;
    done += k;
    remaining -= k;
    if (!savedata_) {
        startpb_ = startread_;
        pushed_ -= k;
        if (pushed_ == 0) firsttime_ = true;
    }
}

Source::Source(std::uint8_t* seg, Sync& sync, std::int32_t block_size, bool tape) noexcept
    : seg_(seg), sync_(sync), block_size_(block_size), tape_(tape) {
    handing_on = this;
    add_before_blocking(hand_on_before_waiting);
}

Source::~Source() {
    if (handing_on == this) handing_on = nullptr;
    hand_on_held_back();
}

// Takes the next buffer with data; false when the reader stopped the input.
bool Source::next_buffer() {
    for (;;) {
        if (taken_next_ == taken_n_) {
            taken_.resize(static_cast<std::size_t>(std::clamp(nbuffers.get(seg_), 1, static_cast<int>(descriptors.count))));
            taken_n_ = get_buffers(seg_, sync_, taken_, &owed_free_);
            taken_next_ = 0;
        }
        const int idx = taken_[taken_next_++];
        Stamp s = stamp_of(seg_, idx);
        engine_current.set(seg_, idx);
        stamp_volume.set(seg_, s.volume);
        stamp_file.set(seg_, s.tape_file);
        stamp_block.set(seg_, s.block);
        current_length.set(seg_, s.length);
        if (s.length == end_of_volume) {
            // Kept by the reader, which refills it for the next volume.
            sync_.wake(wake_reader_go_on);
            continue;
        }
        if (s.length <= 0) {
            put_buffer(seg_, sync_, idx, &owed_free_);
            hand_on_held_back();  // the input ends here: nothing is held back past it
            return false;
        }
        if (first_buffer.get(seg_) == 1) {
            read_volume.set(seg_, s.volume);
            read_file.set(seg_, s.tape_file);
            read_block.set(seg_, s.block);
            read_at.set(seg_, read_offset.get(seg_));
            first_buffer.set(seg_, 0);
        } else {
            read_offset.set(seg_, 0);
        }
        return true;
    }
}

bool Source::getsome(std::span<std::uint8_t> out) {
    if (!fill(out)) return false;
    given_ += static_cast<std::int64_t>(out.size());
    return true;
}

restore::Lookahead Source::ahead() {
    restore::Lookahead a;
    // Before the first buffer, and while the recovery's ring is given
    // again, the next bytes are not the segment's.
    if (first_buffer.get(seg_) == 1 || (!firsttime_ && pushed_ > 0)) return a;
    const std::int32_t len = current_length.get(seg_);
    const std::int32_t off = read_offset.get(seg_);
    if (len <= 0 || off < 0 || off > len) return a;
    a.at = given_;
    a.parts.push_back(data(seg_, engine_current.get(seg_)).subspan(static_cast<std::size_t>(off),
                                                                   static_cast<std::size_t>(len - off)));
    // Then the full buffers taken and not yet begun, and those still
    // queued, up to one that ends the input or the volume.
    auto add = [&](int idx) {
        const std::int32_t n = at(idx, desc::length).get(seg_);
        if (n <= 0 || n > buffer_size.get(seg_)) return false;
        a.parts.push_back(data(seg_, idx).first(static_cast<std::size_t>(n)));
        return true;
    };
    for (std::size_t k = taken_next_; k < taken_n_; ++k)
        if (!add(taken_[k])) return a;
    // The full buffers are the engine's until it gives them back; the
    // queue's links are the reader's too, so they are read under its lock.
    sync_.lock(sem_full);
    const int n_full = queued(seg_, full_queue);
    int idx = I32{full_queue + bufseg::qhdr::first.off}.get(seg_);
    for (int i = 0; i < n_full && idx >= 0 && idx < nbuffers.get(seg_) && add(idx); ++i)
        idx = at(idx, desc::next).get(seg_);
    sync_.unlock(sem_full);
    return a;
}

// Only from the middle of a buffer with the bytes in it, with no recovery
// recording or replaying: then taking them is what fill does, less the copy.
std::span<const std::uint8_t> Source::take_in_place(std::size_t n) {
    if (n == 0 || savedata_ || (!firsttime_ && pushed_ > 0) || first_buffer.get(seg_) == 1) return {};
    const std::int32_t len = current_length.get(seg_);
    const std::int32_t off = read_offset.get(seg_);
    if (len <= 0 || off < 0 || off >= len || static_cast<std::size_t>(len - off) < n) return {};
    read_volume.set(seg_, stamp_volume.get(seg_));
    read_file.set(seg_, stamp_file.get(seg_));
    read_block.set(seg_, stamp_block.get(seg_));
    read_at.set(seg_, off);
    read_offset.set(seg_, off + static_cast<std::int32_t>(n));
    given_ += static_cast<std::int64_t>(n);
    return data(seg_, engine_current.get(seg_)).subspan(static_cast<std::size_t>(off), n);
}

bool Source::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0, remaining = out.size();
    if (remaining == 0) return true;
    bool take = false;
    if (first_buffer.get(seg_) == 1) {
        read_offset.set(seg_, start_offset.get(seg_));
        take = true;
    } else if (!firsttime_ && pushed_ > 0) {
        get_circ(out.data(), done, remaining);
        if (remaining == 0) return true;
    } else {
        read_volume.set(seg_, stamp_volume.get(seg_));
        read_file.set(seg_, stamp_file.get(seg_));
        read_block.set(seg_, stamp_block.get(seg_));
        read_at.set(seg_, read_offset.get(seg_));
    }
    for (;;) {
        if (take) {
            if (!next_buffer()) return false;
            take = false;
        }
        const std::int32_t len = current_length.get(seg_);
        const std::int32_t off = read_offset.get(seg_);
        const int idx = engine_current.get(seg_);
        if (len > 0 && off >= 0 && off < len) {
            std::size_t avail = static_cast<std::size_t>(len - off);
            std::size_t k = std::min(avail, remaining);
            const std::uint8_t* src = data(seg_, idx).data() + off;
            std::memcpy(out.data() + done, src, k);
            put_circ(src, k);
            read_offset.set(seg_, off + static_cast<std::int32_t>(k));
            done += k;
            remaining -= k;
            if (remaining == 0) return true;
        }
        if (first_buffer.get(seg_) != 1) put_buffer(seg_, sync_, idx, &owed_free_);
        take = true;
    }
}

}  // namespace qor::sm2
