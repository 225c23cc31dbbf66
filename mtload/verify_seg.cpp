/*
 * Passes records, file requests and file data between processes as descriptor indices on linked
 * queues in shared segments. One side takes an index off a free queue, fills the buffer it stands
 * for and puts it on the full queue; the other side takes it there, reads the buffer and puts the
 * index back on the free queue. take_some and put_some do the locking, sleeping and waking.
 * Buffers are written and read outside the lock, which works because an index on neither queue
 * belongs to whoever took it. An init function must run first.
 */
#include "mtload/verify_seg.h"

#include <algorithm>
#include <cstring>

#include "common/bufq.h"

namespace qor::vseg {

namespace {

I32 at(const Table& t, int i, I32 f) { return t.field(static_cast<std::size_t>(i), f); }

void header(std::uint8_t* seg, std::int32_t run) {
    std::memset(seg, 0, 12);
    std::memcpy(seg, magic.data(), magic.size());
    run_id.set(seg, run);
}

// Every descriptor's fixed words, all of them on the free queue.
void fill_free(std::uint8_t* seg, const Table& t, int n, std::size_t free_queue, std::size_t data_stride,
               std::size_t full_queue) {
    clear_queue(seg, free_queue);
    clear_queue(seg, full_queue);
    for (int i = 0; i < n; ++i) {
        for (std::size_t w = 0; w < t.stride; w += 4) I32{t.at(static_cast<std::size_t>(i)) + w}.set(seg, 0);
        // Counted from the segment's data area, not from its start: with 2,052-byte buffers,
        // descriptor 3 gets 6156.
        at(t, i, desc::data_offset).set(seg, static_cast<std::int32_t>(static_cast<std::size_t>(i) * data_stride));
        at(t, i, desc::self).set(seg, i);
        (void)link_enqueue(seg, free_queue, t, i);
    }
}

void zero(std::uint8_t* seg, std::initializer_list<I32> words) {
    for (I32 w : words) w.set(seg, 0);
}

}  // namespace

void init_cmp(std::uint8_t* seg, std::int32_t run, int buffers) {
    std::memset(seg, 0, cmp::data_base);
    header(seg, run);
    // Descriptors from `buffers` up to 63 stay zero and off both queues, so they are not handed
    // out. `buffers` must not exceed 64, and the segment needs size(buffers) bytes.
    fill_free(seg, cmp::descriptors, buffers, cmp::free_queue, cmp::buffer_size, cmp::full_queue);
    cmp::made.set(seg, 1);
    cmp::nbuffers.set(seg, buffers);
}

void init_opn(std::uint8_t* seg, std::int32_t run) {
    std::memset(seg, 0, opn::size);
    header(seg, run);
    fill_free(seg, opn::descriptors, opn::slots, opn::free_queue, opn::slot_size, opn::request_queue);
    opn::made.set(seg, 1);
}

void init_dd(std::uint8_t* seg, std::int32_t run) {
    std::memset(seg, 0, dd::data_base);
    header(seg, run);
    reset_ring(seg);
}

// Leaves the header and the packet bytes alone, so init_dd can share it. No lock is taken, so no
// one else may be using the queues meanwhile. With the pending words at 0, the next put on an
// empty queue sends a wake-up again.
void reset_ring(std::uint8_t* seg) noexcept {
    fill_free(seg, dd::descriptors, dd::packets, dd::free_queue, dd::packet_size, dd::data_queue);
    zero(seg, {dd::data_takes, dd::data_waits, dd::puts, dd::put_waits, dd::pending_free, dd::pending_data});
    dd::made.set(seg, 1);
}

std::size_t take_some(std::uint8_t* seg, const Table& table, const Queue& q, Sync& sync, std::span<int> out,
                      bool wait) {
    if (out.empty() || (!wait && queued_hint(seg, q.header) == 0)) return 0;
    // An empty queue is looked at without its lock until it fills; the
    // wake-up that ends a sleep is counted off under the lock.
    bool slept = false;
    if (wait && queued_hint(seg, q.header) == 0 && !queue_fills_soon(seg, q.header)) {
        sync.sleep(q.wake);
        slept = true;
    }
    sync.lock(q.sem);
    std::size_t n = 0;
    for (;;) {
        // Each sleep used up one wake-up, so one is counted off here. If it was left over from
        // elements taken without sleeping, the queue may be empty now; the loop then just sleeps
        // again, and with pending back at 0 the next put sends a new one.
        if (slept) {
            drop_pending(seg, q.pending);
            add_count(seg, q.waits, 1);
            slept = false;
        }
        int index = -1;
        while (n < out.size() && link_dequeue(seg, q.header, table, index, desc::self.off) == 0) out[n++] = index;
        // Takes what is there rather than waiting for `out` to fill: with 3 queued and room for
        // 32, it returns 3.
        if (n > 0 || !wait) break;
        // The putter needs this lock to append, so it is given up before any waiting.
        sync.unlock(q.sem);
        if (!queue_fills_soon(seg, q.header)) {
            sync.sleep(q.wake);
            slept = true;
        }
        sync.lock(q.sem);
    }
    add_count(seg, q.takes, static_cast<int>(n));
    sync.unlock(q.sem);
    return n;
}

void put_some(std::uint8_t* seg, const Table& table, const Queue& q, Sync& sync, std::span<const int> indices) {
    if (indices.empty()) return;
    sync.lock(q.sem);
    bool was_empty = false;
    // link_enqueue stands left of the || so that it runs for each index; the other way round, the
    // first -1 would stop the rest from being queued.
    for (int index : indices) was_empty = link_enqueue(seg, q.header, table, index) == -1 || was_empty;
    // A wake-up still outstanding is enough: the taker looks at the queue
    // again, under the lock, after it has taken one.
    const bool wake = was_empty && q.pending.get(seg) <= 0;
    if (wake) add_count(seg, q.pending, 1);
    sync.unlock(q.sem);
    // Sent once the lock is free again, so that the woken taker does not
    // find it held: counted under the lock, the wake-up cannot be lost.
    if (wake) sync.wake(q.wake);
}

int take(std::uint8_t* seg, const Table& table, const Queue& q, Sync& sync) {
    int index = -1;
    (void)take_some(seg, table, q, sync, std::span(&index, 1), true);
    return index;
}

void put(std::uint8_t* seg, const Table& table, const Queue& q, Sync& sync, int index) {
    put_some(seg, table, q, sync, std::span<const int>(&index, 1));
}

// The caller must hold `index`, off both queues. The length word counts only the bytes after the
// head: a 10-byte path is stored with length 10, though it follows 40 status bytes.
void write_record(std::uint8_t* seg, int index, std::int32_t kind, std::span<const std::uint8_t> data,
                  std::int32_t offset, std::span<const std::uint8_t> status) {
    std::uint8_t* buf = seg + cmp::data_base + at(cmp::descriptors, index, desc::data_offset).get(seg);
    std::size_t room = cmp::buffer_size;
    if (kind == cmp::kind_entry) {
        std::memset(buf, 0, cmp::status_size);
        std::memcpy(buf, status.data(), std::min(status.size(), cmp::status_size));
        buf += cmp::status_size;
        room -= cmp::status_size;
    } else if (kind == cmp::kind_data) {
        layout::put_i32(buf, offset);
        buf += 4;
        room -= 4;
    }
    // What does not fit is cut: room is 2,012 bytes for a path, 2,048 for data and 2,052 for other
    // kinds.
    const std::size_t n = std::min(data.size(), room);
    if (n > 0) std::memcpy(buf, data.data(), n);
    at(cmp::descriptors, index, desc::length).set(seg, static_cast<std::int32_t>(n));
    at(cmp::descriptors, index, desc::kind).set(seg, kind);
}

void cmp_request(std::uint8_t* seg, Sync& sync, std::int32_t kind, std::span<const std::uint8_t> data,
                 std::int32_t offset, std::span<const std::uint8_t> status) {
    const int i = take(seg, cmp::descriptors, cmp::free_q, sync);
    write_record(seg, i, kind, data, offset, status);
    put(seg, cmp::descriptors, cmp::full_q, sync, i);
}

CmpWriter::CmpWriter(std::uint8_t* seg, Sync& sync) : seg_(seg), sync_(sync) {
    // init_cmp must have set nbuffers. Half of it, but at least 1, makes a batch: 32 buffers give
    // 16, 3 give 1.
    const int n = std::clamp(cmp::nbuffers.get(seg), 1, cmp::max_buffers);
    free_.resize(static_cast<std::size_t>(n));
    filled_.reserve(static_cast<std::size_t>(n));
    // Half the buffers at a time: the compare works on one batch
    // while the engine fills the next.
    post_every_ = std::max<std::size_t>(1, static_cast<std::size_t>(n) / 2);
}

void CmpWriter::post(std::int32_t kind, std::span<const std::uint8_t> data, std::int32_t offset,
                     std::span<const std::uint8_t> status) {
    if (next_free_ == have_free_) {
        // Filled buffers go out before the wait, since the compare can only free what it has been
        // given. With 8 buffers of which 5 were free, four go out as a batch and the fifth here.
        flush();
        have_free_ = take_some(seg_, cmp::descriptors, cmp::free_q, sync_, free_, true);
        next_free_ = 0;
    }
    const int i = free_[next_free_++];
    write_record(seg_, i, kind, data, offset, status);
    filled_.push_back(i);
    if (filled_.size() >= post_every_) flush();
}

void CmpWriter::flush() {
    if (filled_.empty()) return;
    put_some(seg_, cmp::descriptors, cmp::full_q, sync_, filled_);
    filled_.clear();
}

int get_cmpbuf(std::uint8_t* seg, Sync& sync) { return take(seg, cmp::descriptors, cmp::full_q, sync); }

Record record_of(const std::uint8_t* seg, int index) {
    const std::uint8_t* buf = seg + cmp::data_base + at(cmp::descriptors, index, desc::data_offset).get(seg);
    return record_in(at(cmp::descriptors, index, desc::kind).get(seg), at(cmp::descriptors, index, desc::length).get(seg),
                     std::span(buf, cmp::buffer_size));
}

Record record_in(std::int32_t kind, std::int32_t length, std::span<const std::uint8_t> buffer) {
    Record r;
    r.kind = kind;
    // A length outside the buffer is brought back into it, and then cut to what follows the head:
    // 2,052 on an entry gives 2,012 bytes, and a negative one gives none.
    const auto len = static_cast<std::size_t>(std::clamp<std::int32_t>(length, 0, cmp::buffer_size));
    std::size_t head = 0;
    if (r.kind == cmp::kind_entry) {
        r.status = buffer.first(cmp::status_size);
        head = cmp::status_size;
    } else if (r.kind == cmp::kind_data) {
        r.offset = layout::get_i32(buffer.data());
        head = 4;
    }
    r.bytes = buffer.subspan(head, std::min(len, buffer.size() - head));
    return r;
}

void put_cmpbuf(std::uint8_t* seg, Sync& sync, int index) { put(seg, cmp::descriptors, cmp::free_q, sync, index); }

namespace {

void write_request(std::uint8_t* seg, int index, std::string_view path, std::int32_t size) {
    std::uint8_t* slot = seg + opn::slot_base + at(opn::descriptors, index, desc::data_offset).get(seg);
    layout::put_i32(slot, size);
    // At the limit of 1,019 characters the NUL lands at 4 + 1019 = 1023, the slot's last byte; a
    // longer path is cut.
    const std::size_t n = std::min(path.size(), opn::path_max);
    std::memcpy(slot + 4, path.data(), n);
    slot[4 + n] = 0;
}

}  // namespace

void dsk_request(std::uint8_t* seg, Sync& sync, std::string_view path, std::int32_t size) {
    const int i = take(seg, opn::descriptors, opn::free_q, sync);
    write_request(seg, i, path, size);
    put(seg, opn::descriptors, opn::request_q, sync, i);
}

std::size_t try_dsk_requests(std::uint8_t* seg, Sync& sync, std::span<const DiskRequest> requests) {
    int slots[opn::slots];
    const std::size_t want = std::min(requests.size(), std::size(slots));
    if (want == 0 || queued_hint(seg, opn::free_queue) == 0) return 0;
    // May get fewer slots than wanted, even none. With 6 requests and 2 free slots, the first 2
    // are posted and the caller keeps the other 4.
    const std::size_t n = take_some(seg, opn::descriptors, opn::free_q, sync, std::span(slots, want), false);
    for (std::size_t k = 0; k < n; ++k) write_request(seg, slots[k], requests[k].path, requests[k].size);
    put_some(seg, opn::descriptors, opn::request_q, sync, std::span<const int>(slots, n));
    return n;
}

Packet packet_of(const std::uint8_t* seg, int index) {
    Packet p;
    p.index = index;
    p.length = std::clamp<std::int32_t>(at(dd::descriptors, index, desc::length).get(seg), 0, dd::packet_size);
    p.error = at(dd::descriptors, index, desc::error).get(seg);
    p.position = at(dd::descriptors, index, desc::position).get(seg);
    p.bytes = std::span<const std::uint8_t>(seg + dd::data_base + at(dd::descriptors, index, desc::data_offset).get(seg),
                                            static_cast<std::size_t>(p.length));
    return p;
}

// The bytes stay in the segment, so the packet must be given back with getdatadone, or the ring
// runs out of free packets.
Packet get_data(std::uint8_t* seg, Sync& sync) { return packet_of(seg, take(seg, dd::descriptors, dd::data_q, sync)); }

void getdatadone(std::uint8_t* seg, Sync& sync, int index) { put(seg, dd::descriptors, dd::free_q, sync, index); }

namespace {

DiskRequest read_request(const std::uint8_t* seg, int index) {
    const std::uint8_t* slot = seg + opn::slot_base + at(opn::descriptors, index, desc::data_offset).get(seg);
    const char* text = reinterpret_cast<const char*>(slot + 4);
    // Copied out, so the slot can be given back at once; strnlen stops at 1,019 even if no NUL is
    // found.
    return {std::string(text, strnlen(text, opn::path_max)), layout::get_i32(slot)};
}

}  // namespace

void get_drreq(std::uint8_t* seg, Sync& sync, std::string& path, std::int32_t& size) {
    const int i = take(seg, opn::descriptors, opn::request_q, sync);
    DiskRequest r = read_request(seg, i);
    path = std::move(r.path);
    size = r.size;
    put(seg, opn::descriptors, opn::free_q, sync, i);
}

void get_drreqs(std::uint8_t* seg, Sync& sync, std::vector<DiskRequest>& out) {
    int slots[opn::slots];
    const std::size_t n = take_some(seg, opn::descriptors, opn::request_q, sync, slots, true);
    for (std::size_t k = 0; k < n; ++k) out.push_back(read_request(seg, slots[k]));
    put_some(seg, opn::descriptors, opn::free_q, sync, std::span<const int>(slots, n));
}

// Gives the full 2,048 bytes whatever the length word says, so that a reader can fill the packet
// in place and then call set_packet.
std::span<std::uint8_t> packet_data(std::uint8_t* seg, int index) {
    return {seg + dd::data_base + at(dd::descriptors, index, desc::data_offset).get(seg), dd::packet_size};
}

void set_packet(std::uint8_t* seg, int index, std::int32_t length, std::int32_t position, std::int32_t error) {
    at(dd::descriptors, index, desc::length).set(seg, length);
    at(dd::descriptors, index, desc::error).set(seg, error);
    at(dd::descriptors, index, desc::position).set(seg, position);
}

void write_packet(std::uint8_t* seg, int index, std::span<const std::uint8_t> bytes, std::int32_t position,
                  std::int32_t error) {
    // An error carries no bytes. No error and no bytes makes the packet that Packet::end()
    // recognises as the file's end.
    const std::size_t n = error == 0 ? std::min(bytes.size(), dd::packet_size) : 0;
    if (n > 0) std::memcpy(packet_data(seg, index).data(), bytes.data(), n);
    set_packet(seg, index, static_cast<std::int32_t>(n), position, error);
}

void put_data(std::uint8_t* seg, Sync& sync, std::span<const std::uint8_t> bytes, std::int32_t position,
              std::int32_t error) {
    const int i = take(seg, dd::descriptors, dd::free_q, sync);
    write_packet(seg, i, bytes, position, error);
    put(seg, dd::descriptors, dd::data_q, sync, i);
}

}  // namespace qor::vseg
