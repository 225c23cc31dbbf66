#include "common/bufq.h"

#include <atomic>
#include <chrono>
#include <sched.h>

#include "common/bufseg.h"
#include "common/runqueue.h"
#include "common/semlock.h"

#include "common/runctl.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace qor {
namespace {

namespace bs = bufseg;
namespace is = idxseg;
using I32 = layout::Field<std::int32_t>;

BufqMain main_seg;

// Link words shared by buffer descriptors and index entries.
constexpr I32 link_prev{0}, link_next{4}, link_self{8};

I32 at(const layout::Table& t, int i, I32 f) { return t.field(static_cast<std::size_t>(i), f); }

bool valid(const layout::Table& t, int i) { return i >= 0 && static_cast<std::size_t>(i) < t.count; }

int q_enqueue(std::uint8_t* seg, std::size_t header, const layout::Table& t, int idx) {
    if (!valid(t, idx)) return 0;
    I32 first{header + bufseg::qhdr::first.off}, last{header + bufseg::qhdr::last.off},
        count{header + bufseg::qhdr::count.off};
    int n = count.get(seg);
    if (n <= 0 || !valid(t, last.get(seg))) {
        first.set(seg, idx);
        last.set(seg, idx);
        count.set(seg, 1);
        at(t, idx, link_prev).set(seg, -1);
        at(t, idx, link_next).set(seg, -1);
        return -1;
    }
    int old = last.get(seg);
    at(t, old, link_next).set(seg, idx);
    at(t, idx, link_prev).set(seg, old);
    at(t, idx, link_next).set(seg, -1);
    last.set(seg, idx);
    count.set(seg, n + 1);
    return 0;
}

int q_dequeue(std::uint8_t* seg, std::size_t header, const layout::Table& t, int& idx, I32 self = link_self) {
    I32 first{header + bufseg::qhdr::first.off}, last{header + bufseg::qhdr::last.off},
        count{header + bufseg::qhdr::count.off};
    int n = count.get(seg);
    int f = first.get(seg);
    if (n > 0 && !valid(t, f)) {
        count.set(seg, 0);
        first.set(seg, -1);
        last.set(seg, -1);
    }
    if (n <= 0 || !valid(t, f)) return -1;
    idx = at(t, f, self).get(seg);
    if (n == 1) {
        count.set(seg, 0);
        first.set(seg, -1);
        last.set(seg, -1);
    } else {
        at(t, f, link_prev).set(seg, -1);
        first.set(seg, at(t, f, link_next).get(seg));
        count.set(seg, n - 1);
    }
    return 0;
}



// Set while this process takes or holds a queue's semaphore.  A wait then
// wakes nobody: a wait for the semaphore is one for a short section of the
// other side, which waits for nothing while in it, and a wait while holding
// it (a failure report, say) would take the semaphore again.
int holding_queue = 0;

class QueueLock {
public:
    explicit QueueLock(int sem) : sem_(sem) { lock(); }
    ~QueueLock() {
        if (held_) unlock();
    }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
    void lock() {
        ++holding_queue;
        (void)lockit(sem_);
        held_ = true;
    }
    void unlock() {
        --holding_queue;
        held_ = false;
        unlockit(sem_);
    }

private:
    int sem_;
    bool held_ = false;
};

int queued(const std::uint8_t* seg, std::size_t queue) {
    return I32{queue + bs::qhdr::count.off}.get(seg);
}

// Half of the segment's buffers, at least one.
int batch(const std::uint8_t* seg) { return std::max(1, bs::nbuffers.get(seg) / 2); }

// Wake-ups go over in batches.  A side that waits for buffers (its waiting
// word set) is woken once half of the segment's buffers are there for it,
// with a flagged buffer (an end, a save mark), or when the other side is
// about to wait itself for anything: a wake-up per buffer would cost both
// processes a switch per buffer.  Only the segment decides, so it holds
// whichever process put the buffers there.
struct Waiter {
    std::uint8_t* seg;
    std::size_t queue;  // the queue it waits on
    I32 waiting;
    int sem;
    long wake;
    std::uint8_t* drive_seg;  // keeps the pending counts of both segments
    I32 pending;
};
// Wake-ups pending at most before another one is sent.
constexpr int kMostPending = 2;

// With the queue's semaphore held: wakes the waiter when it waits, and with
// `any` for whatever its queue holds, else once half the buffers are there.
void wake_locked(const Waiter& w, bool any) {
    const int n = queued(w.seg, w.queue);
    if (w.waiting.get(w.seg) != 1 || n == 0 || (!any && n < batch(w.seg))) return;
    if (w.pending.get(w.drive_seg) < kMostPending) {
        wakeup(w.wake);
        add_count(w.drive_seg, w.pending, 1);
    }
}

// Wakes the waiter for whatever its queue holds; looked at first without
// the semaphore (the waiter sets its word under it before it sleeps).
void wake_if_waiting(const Waiter& w) {
    if (w.waiting.get(w.seg) != 1 || queued(w.seg, w.queue) == 0) return;
    QueueLock l(w.sem);
    wake_locked(w, true);
}

// The producer's side of one segment.
struct ProducerSide {
    std::uint8_t* seg;
    int free_sem, full_sem;
    long free_wake, full_wake;  // who waits: the producer on free, the consumer on full
    I32 free_pending, full_pending;
};

ProducerSide producer_side(const Producer& p) {
    int s = bs::drive.get(p.buffers);
    if (p.target == Target::compressor)
        return {p.compressor, dsem::sm4_free(s), dsem::sm4_full(s), dwake::reader_free4(s), dwake::compressor_full(s),
                bs::pending_free4, bs::pending_full4};
    return {p.buffers, dsem::sm2_free(s), dsem::sm2_full(s), dwake::producer_free(s), dwake::writer_full(s),
            bs::pending_free2, bs::pending_full2};
}

// Who may wait for the buffers a producer fills, and for the ones the
// consumer of a producer's segment gives back.
Waiter consumer_of(const Producer& pr) {
    const ProducerSide p = producer_side(pr);
    return {p.seg, bs::full_queue, bs::consumer_waiting, p.full_sem, p.full_wake, pr.buffers, p.full_pending};
}
Waiter producer_of(const Producer& pr) {
    const ProducerSide p = producer_side(pr);
    return {p.seg, bs::free_queue, bs::producer_waiting, p.free_sem, p.free_wake, pr.buffers, p.free_pending};
}

// What this process has been: a producer filling its segment, a consumer
// giving back buffers of the drive's buffer or compressor segment.
bool producing = false;
std::optional<Target> consuming;

// Before this process waits for anything: whoever waits for what it has put
// or given back is woken for it.
void wake_waiting_sides() {
    if (holding_queue > 0 || !this_process->sm2) return;
    if (producing) wake_if_waiting(consumer_of(this_producer()));
    if (consuming && (*consuming == Target::buffers || this_process->sm4))
        wake_if_waiting(producer_of({this_process->sm2, this_process->sm4, *consuming}));
}

void note_producing() {
    producing = true;
    add_before_blocking(wake_waiting_sides);
}

void note_consuming(Target t) {
    consuming = t;
    add_before_blocking(wake_waiting_sides);
}

}  // namespace

void set_bufq_main(const BufqMain& m) noexcept { main_seg = m; }

Producer this_producer() noexcept {
    const RunProcess& p = *this_process;
    return {p.sm2, p.sm4, p.pwhereto == 2 ? Target::compressor : Target::buffers};
}

int link_enqueue(std::uint8_t* seg, std::size_t header, const layout::Table& elems, int index) {
    return q_enqueue(seg, header, elems, index);
}
int link_dequeue(std::uint8_t* seg, std::size_t header, const layout::Table& elems, int& index,
                 std::size_t self_off) {
    return q_dequeue(seg, header, elems, index, I32{self_off});
}

int enqueue(std::uint8_t* seg, std::size_t header, int index) {
    return q_enqueue(seg, header, bs::descriptors, index);
}
int dequeue(std::uint8_t* seg, std::size_t header, int& index) {
    return q_dequeue(seg, header, bs::descriptors, index);
}
int enqueuei(std::uint8_t* seg, std::size_t header, int index) {
    return q_enqueue(seg, header, is::entries, index);
}
int dequeuei(std::uint8_t* seg, std::size_t header, int& index) {
    return q_dequeue(seg, header, is::entries, index);
}

void clear_queue(std::uint8_t* seg, std::size_t header) {
    I32{header}.set(seg, -1);
    I32{header + 4}.set(seg, -1);
    I32{header + 8}.set(seg, 0);
}

void add_count(std::uint8_t* seg, I32 f, int d) { f.set(seg, f.get(seg) + d); }

void drop_pending(std::uint8_t* seg, I32 f) {
    int v = f.get(seg);
    f.set(seg, v > 0 ? v - 1 : 0);
}

namespace {

// A word of a segment that another process changes, read without the lock
// that guards it: a hint only, to be checked again under the lock.
std::int32_t word_without_lock(const std::uint8_t* seg, std::size_t offset) noexcept {
    const auto& word = *reinterpret_cast<const std::int32_t*>(seg + offset);
    return std::atomic_ref<const std::int32_t>(word).load(std::memory_order_acquire);
}

}  // namespace

std::int32_t queued_hint(const std::uint8_t* seg, std::size_t header) noexcept { return word_without_lock(seg, header + 8); }

bool queue_fills_soon(const std::uint8_t* seg, std::size_t header) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    do {
        if (queued_hint(seg, header) > 0) return true;
        sched_yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void init_buffer_queues(std::uint8_t* seg, int n, int size) {
    for (std::size_t q : {bs::free_queue, bs::full_queue}) clear_queue(seg, q);
    bs::nbuffers.set(seg, n);
    bs::buffer_size.set(seg, size);
    for (int i = 0; i < n; ++i) {
        auto d = [&](I32 f) { return at(bs::descriptors, i, f); };
        d(bs::desc::data_offset).set(seg, i * size);
        d(bs::desc::self).set(seg, i);
        d(bs::desc::count).set(seg, 0);
        d(bs::desc::flag).set(seg, 0);
        bs::descriptors.field(static_cast<std::size_t>(i), bs::desc::total).set(seg, 0.0);
        (void)enqueue(seg, bs::free_queue, i);
    }
}

void init_index_queues(std::uint8_t* seg) {
    for (std::size_t q : {is::free_queue, is::full_queue}) clear_queue(seg, q);
    is::producers_waiting.set(seg, 0);
    is::builder_waiting.set(seg, 0);
    for (int i = 0; i < static_cast<int>(is::kEntries); ++i) {
        auto e = [&](I32 f) { return at(is::entries, i, f); };
        e(is::entry::self).set(seg, i);
        e(is::entry::data_offset).set(seg, i * static_cast<int>(is::kSlot));
        e(is::entry::length).set(seg, 0);
        e(is::entry::type).set(seg, 0);
        e(is::entry::stream).set(seg, 0);
        is::entries.field(static_cast<std::size_t>(i), is::entry::position).set(seg, 0.0);
        (void)enqueuei(seg, is::free_queue, i);
    }
}

std::span<std::uint8_t> buffer_data(std::uint8_t* seg, int index) {
    int size = bs::buffer_size.get(seg);
    int off = at(bs::descriptors, index, bs::desc::data_offset).get(seg);
    return {seg + bs::kHeaderSize + off, static_cast<std::size_t>(size)};
}

namespace {

// A filled buffer on its way to the full queue.
struct Filled {
    int index, count, flag;
    double total;
};

// Before a side sleeps on its empty queue, once per wait: while the other
// side is not waiting itself, and so is busy with buffers it will hand on,
// the queue is looked at for a moment without its lock.  True when it was
// (take again under the lock, which is held again).
bool looked_while_other_works(QueueLock& l, const std::uint8_t* seg, std::size_t queue, const Waiter& other,
                              bool& looked) {
    if (looked) return false;
    looked = true;
    if (word_without_lock(other.seg, other.waiting.off) != 0) return false;
    l.unlock();
    (void)queue_fills_soon(seg, queue);
    l.lock();
    return true;
}

// Takes free buffers for the producer, at most out.size(), in their order:
// the number taken.  With `wait` it sleeps until there is one; without, it
// may take none.
int take_free_for(const Producer& pr, std::span<int> out, bool wait) {
    auto p = producer_side(pr);
    QueueLock l(p.free_sem);
    bool looked = false;
    while (dequeue(p.seg, bs::free_queue, out[0]) < 0) {
        if (!wait) return 0;
        if (looked_while_other_works(l, p.seg, bs::free_queue, consumer_of(pr), looked)) continue;
        bs::producer_waiting.set(p.seg, 1);
        l.unlock();
        wake_if_waiting(consumer_of(pr));  // the consumer may wait for what is already full
        sleepy(p.free_wake);
        l.lock();
        drop_pending(pr.buffers, p.free_pending);
        bs::producer_waiting.set(p.seg, 0);
        add_count(p.seg, bs::producer_waits, 1);
    }
    std::size_t n = 1;
    while (n < out.size() && dequeue(p.seg, bs::free_queue, out[n]) == 0) ++n;
    add_count(p.seg, bs::producer_takes, static_cast<int>(n));
    bs::producer_current.set(p.seg, out[n - 1]);
    return static_cast<int>(n);
}

// Puts filled buffers on the full queue in their order under one hold of
// its lock, waking the consumer as a put of the last of them alone would.
void put_full_for(const Producer& pr, std::span<const Filled> full) {
    if (full.empty()) return;
    auto p = producer_side(pr);
    bool flagged = false;
    for (const Filled& f : full) {
        auto d = [&](auto field) { return bs::descriptors.field(static_cast<std::size_t>(f.index), field); };
        d(bs::desc::count).set(p.seg, f.count);
        d(bs::desc::flag).set(p.seg, f.flag);
        d(bs::desc::total).set(p.seg, f.total);
        flagged = flagged || f.flag < 0;
    }
    note_producing();
    QueueLock l(p.full_sem);
    for (const Filled& f : full) (void)enqueue(p.seg, bs::full_queue, f.index);
    wake_locked(consumer_of(pr), flagged);
}

// Buffers one append handles at most between two holds of a queue's lock.
constexpr std::size_t kAppendBatch = 32;

// The buffers an append fills and the ones it fills them from: the full
// ones go on in batches, the free ones are taken in batches, never more
// than the append still needs.  A producer that finds none free puts what
// it has filled first, so that the consumer can give some back.
class AppendBatch {
public:
    AppendBatch(const Producer& pr, int buffers_needed) : pr_(pr), needed_(buffers_needed) {}
    ~AppendBatch() { flush(); }
    AppendBatch(const AppendBatch&) = delete;
    AppendBatch& operator=(const AppendBatch&) = delete;

    void filled(const Filled& f) {
        full_[nfull_++] = f;
        if (nfull_ == full_.size()) flush();
    }
    int next_free() {
        if (next_ == nfree_) refill();
        --needed_;
        return free_[next_++];
    }

private:
    void flush() {
        put_full_for(pr_, std::span<const Filled>(full_).first(nfull_));
        nfull_ = 0;
    }
    void refill() {
        const auto want = std::span<int>(free_).first(std::min<std::size_t>(free_.size(), static_cast<std::size_t>(needed_)));
        next_ = 0;
        nfree_ = static_cast<std::size_t>(take_free_for(pr_, want, false));
        if (nfree_ > 0) return;
        flush();
        nfree_ = static_cast<std::size_t>(take_free_for(pr_, want, true));
    }

    Producer pr_;
    int needed_;
    std::array<Filled, kAppendBatch> full_{};
    std::array<int, kAppendBatch> free_{};
    std::size_t nfull_ = 0, nfree_ = 0, next_ = 0;
};

}  // namespace

void get_buffer_for(const Producer& pr, int& current) { (void)take_free_for(pr, std::span<int>(&current, 1), true); }

void put_buffer_for(const Producer& pr, int& current, int count, int flag, double total) {
    const Filled f{current, count, flag, total};
    put_full_for(pr, std::span<const Filled>(&f, 1));
}

void put_some_for(const Producer& pr, const void* data, int& length) {
    std::uint8_t* sm2 = pr.buffers;
    if (length == 0 || length < -2) return;
    std::uint8_t* seg = pr.seg();
    int current = bs::producer_current.get(seg);
    if (length < 0) {
        put_buffer_for(pr, current, bs::producer_fill.get(seg), length, bs::bytes_put.get(sm2));
        bs::producer_fill.set(seg, 0);
        return;
    }
    bool to_comptotal = pr.target == Target::buffers && main_seg.base && main_seg.compress.get(main_seg.base) >= 1;
    auto count = [&](int n) {
        if (to_comptotal)
            this_process->comptotalseen += n;
        else
            bs::bytes_put.set(sm2, bs::bytes_put.get(sm2) + n);
        bs::bytes_put32.set(seg, bs::bytes_put32.get(seg) + static_cast<std::uint32_t>(n));
    };
    auto src = static_cast<const std::uint8_t*>(data);
    const int size = bs::buffer_size.get(seg);
    int fill = bs::producer_fill.get(seg);
    int rem = length;
    if (fill + rem > size) {
        // A buffer is handed on once the next byte is there for the one
        // after it: the first takes what fits, each further one a whole
        // buffer, and the last keeps the rest.
        const int handed_on = 1 + (rem - (size - fill) - 1) / size;
        AppendBatch batch(pr, handed_on);
        for (int k = 0; k < handed_on; ++k) {
            const int n = size - fill;
            if (n > 0) {
                std::memcpy(buffer_data(seg, current).data() + fill, src, static_cast<std::size_t>(n));
                count(n);
                src += n;
                rem -= n;
            }
            // The flag tells how much of the append that filled this buffer is
            // still to come; a buffer filled by an earlier append gets 0.
            batch.filled({current, size, n > 0 ? rem : 0, bs::bytes_put.get(sm2)});
            current = batch.next_free();
            fill = 0;
        }
    }
    if (rem > 0) {
        std::memcpy(buffer_data(seg, current).data() + fill, src, static_cast<std::size_t>(rem));
        fill += rem;
        count(rem);
    }
    bs::producer_fill.set(seg, fill);
}

void put_savemark_for(const Producer& pr, int x) {
    std::uint8_t* seg = pr.seg();
    int current = bs::producer_current.get(seg);
    put_buffer_for(pr, current, bs::producer_fill.get(seg), x == -1 ? bs::kFlagSaveMark : bs::kFlagSaveMarkEos,
                bs::bytes_put.get(seg));
    get_buffer_for(pr, current);
    bs::producer_fill.set(seg, 0);
}

}  // namespace qor

void get_buffer1(int& current) { qor::get_buffer_for(qor::this_producer(), current); }
void put_buffer1(int& current, int count, int flag, double total) {
    qor::put_buffer_for(qor::this_producer(), current, count, flag, total);
}
void put_some(const void* data, int& length) { qor::put_some_for(qor::this_producer(), data, length); }
void put_savemark(int x) { qor::put_savemark_for(qor::this_producer(), x); }

using namespace qor;
namespace bs = qor::bufseg;
namespace is = qor::idxseg;

namespace {

// The writer's and the compressor's side of a drive's segments.
Producer consumed(Target t) { return {this_process->sm2, this_process->sm4, t}; }

}  // namespace

int get_pswbufs(std::span<int> out) {
    if (out.empty()) return 0;
    std::uint8_t* const sm2 = this_process->sm2;
    int s = bs::drive.get(sm2);
    add_count(sm2, bs::consumer_takes, 1);
    QueueLock l(dsem::sm2_full(s));
    bool looked = false;
    while (dequeue(sm2, bs::full_queue, out[0]) < 0) {
        if (looked_while_other_works(l, sm2, bs::full_queue, producer_of(consumed(Target::buffers)), looked)) continue;
        add_count(sm2, bs::consumer_waits, 1);
        bs::consumer_waiting.set(sm2, 1);
        l.unlock();
        wake_if_waiting(producer_of(consumed(Target::buffers)));  // the producer may wait for what is free
        sleepy(dwake::writer_full(s));
        l.lock();
        drop_pending(sm2, bs::pending_full2);
        bs::consumer_waiting.set(sm2, 0);
    }
    std::size_t n = 1;
    while (n < out.size() && dequeue(sm2, bs::full_queue, out[n]) == 0) ++n;
    add_count(sm2, bs::consumer_takes, static_cast<int>(n) - 1);
    bs::consumer_current.set(sm2, out[0]);
    return static_cast<int>(n);
}

void get_pswbuf(int& current) { (void)get_pswbufs(std::span<int>(&current, 1)); }

void put_pswbufs(std::span<const int> done) {
    if (done.empty()) return;
    std::uint8_t* const sm2 = this_process->sm2;
    note_consuming(Target::buffers);
    QueueLock l(dsem::sm2_free(bs::drive.get(sm2)));
    for (int b : done) (void)enqueue(sm2, bs::free_queue, b);
    wake_locked(producer_of(consumed(Target::buffers)), false);
}

void put_pswbuf(int& current) { put_pswbufs(std::span<const int>(&current, 1)); }

void get_compbuf(int& current) {
    std::uint8_t* const sm2 = this_process->sm2;
    std::uint8_t* const sm4 = this_process->sm4;
    int s = bs::drive.get(sm2);
    add_count(sm4, bs::consumer_takes, 1);
    if (current >= 0) {
        note_consuming(Target::compressor);
        QueueLock l(dsem::sm4_free(s));
        (void)enqueue(sm4, bs::free_queue, current);
        wake_locked(producer_of(consumed(Target::compressor)), false);
        current = -1;
    }
    QueueLock l(dsem::sm4_full(s));
    while (dequeue(sm4, bs::full_queue, current) < 0) {
        add_count(sm4, bs::consumer_waits, 1);
        bs::consumer_waiting.set(sm4, 1);
        l.unlock();
        wake_waiting_sides();  // the reader may wait for a free buffer, the writer for a full one
        sleepy(dwake::compressor_full(s));
        l.lock();
        drop_pending(sm2, bs::pending_full4);
        bs::consumer_waiting.set(sm4, 0);
    }
    bs::consumer_current.set(sm4, current);
}

bool addindex(int type, const void* data, int length, double position) {
    std::uint8_t* const sm2 = this_process->sm2;
    std::uint8_t* const sm3 = this_process->sm3;
    if (length < 0 || static_cast<std::size_t>(length) > is::kSlot) return false;
    (void)lockit(dsem::index_free);
    add_count(sm3, is::producer_puts, 1);
    int idx = -1;
    while (dequeuei(sm3, is::free_queue, idx) < 0) {
        (void)lockit(dsem::index_waiters);
        add_count(sm3, is::producers_waiting, 1);
        unlockit(dsem::index_waiters);
        unlockit(dsem::index_free);
        sleepy(dwake::index_producer);
        (void)lockit(dsem::index_waiters);
        drop_pending(sm3, is::producers_waiting);
        unlockit(dsem::index_waiters);
        (void)lockit(dsem::index_free);
        add_count(sm3, is::producer_waits, 1);
    }
    unlockit(dsem::index_free);
    auto e = [&](auto f) { return is::entries.field(static_cast<std::size_t>(idx), f); };
    if (length > 0) std::memcpy(sm3 + is::slots.at(static_cast<std::size_t>(idx)), data, static_cast<std::size_t>(length));
    e(is::entry::type).set(sm3, type);
    e(is::entry::length).set(sm3, length);
    e(is::entry::position).set(sm3, position);
    e(is::entry::stream).set(sm3, sm2 ? bs::drive.get(sm2) : 0);
    (void)lockit(dsem::index_full);
    if (enqueuei(sm3, is::full_queue, idx) < 0 && main_seg.base &&
        main_seg.index_wakeups.get(main_seg.base) < 4) {
        wakeup(dwake::index_builder);
        add_count(main_seg.base, main_seg.index_wakeups, 1);
    }
    unlockit(dsem::index_full);
    return true;
}

void get_libuf(int& index) {
    add_count(this_process->sm3, is::builder_takes, 1);
    (void)lockit(dsem::index_full);
    while (dequeuei(this_process->sm3, is::full_queue, index) < 0) {
        is::builder_waiting.set(this_process->sm3, 1);
        unlockit(dsem::index_full);
        sleepy(dwake::index_builder);
        (void)lockit(dsem::index_full);
        if (main_seg.base) drop_pending(main_seg.base, main_seg.index_wakeups);
        is::builder_waiting.set(this_process->sm3, 0);
        add_count(this_process->sm3, is::builder_waits, 1);
    }
    unlockit(dsem::index_full);
}

void put_libuf(int& index) {
    (void)lockit(dsem::index_free);
    if (enqueuei(this_process->sm3, is::free_queue, index) < 0) {
        (void)lockit(dsem::index_waiters);
        int n = is::producers_waiting.get(this_process->sm3);
        for (int i = 0; i < n; ++i) wakeup(dwake::index_producer);
        unlockit(dsem::index_waiters);
    }
    unlockit(dsem::index_free);
}
