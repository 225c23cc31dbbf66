// Buffer queues inside a run's shared segments and the hand-over of buffers
// between producer and consumer processes, plus the index entry queue.
#pragma once

#include "common/layout.h"
#include "common/runproc.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qor {

// What the queue operations need of the run's main segment: the pending
// index wake-ups counter and whether the run compresses.  Set when the main
// segment is attached.
struct BufqMain {
    std::uint8_t* base = nullptr;
    layout::Field<std::int32_t> index_wakeups{0};
    layout::Field<std::int32_t> compress{0};
};
void set_bufq_main(const BufqMain& m) noexcept;

// Linked queues (callers hold the queue's semaphore).  enqueue: -1 when the
// queue was empty before, else 0.  dequeue: -1 when empty, else 0 with the
// element's own index.  `seg` is a buffer or compressor segment; the `i`
// forms work on the index segment.
int enqueue(std::uint8_t* seg, std::size_t header, int index);
int dequeue(std::uint8_t* seg, std::size_t header, int& index);
int enqueuei(std::uint8_t* seg, std::size_t header, int index);
int dequeuei(std::uint8_t* seg, std::size_t header, int& index);

// The same primitives over any table of queue elements whose first two
// words are {previous, next} and which keep their own index at `self_off`
// (other segments' descriptor tables).  A header that claims elements but
// names no valid first one is reset to empty.
int link_enqueue(std::uint8_t* seg, std::size_t header, const layout::Table& elems, int index);
int link_dequeue(std::uint8_t* seg, std::size_t header, const layout::Table& elems, int& index,
                 std::size_t self_off = 8);

// Empties a queue header {first, last, count}.
void clear_queue(std::uint8_t* seg, std::size_t header);
// Counter words of a segment: adds `d`; takes one wake-up off a pending
// count (never below 0).
void add_count(std::uint8_t* seg, layout::Field<std::int32_t> f, int d);
void drop_pending(std::uint8_t* seg, layout::Field<std::int32_t> f);

// The number of elements on a queue {first, last, count}, read without its
// lock: a hint for deciding when to hand on, never a reason to take.
[[nodiscard]] std::int32_t queued_hint(const std::uint8_t* seg, std::size_t header) noexcept;
// Before a taker sleeps on an empty queue it looks at the queue's count for
// a moment, giving the processor away between looks: the other side
// usually hands on within that time, and a sleeping taker makes every
// hand-over pay for a wake-up.  True when the queue got an element (look
// again under the lock).
[[nodiscard]] bool queue_fills_soon(const std::uint8_t* seg, std::size_t header);

// Sets up the queues of a fresh buffer/compressor segment: `n` buffers of
// `size` bytes all on the free queue.
void init_buffer_queues(std::uint8_t* seg, int n, int size);
// Sets up the 128 entries of a fresh index segment on its free queue.
void init_index_queues(std::uint8_t* seg);

// Data of buffer i of a buffer/compressor segment.
std::span<std::uint8_t> buffer_data(std::uint8_t* seg, int index);

// A producer's queues: the drive's buffer segment (which also keeps the
// drive number, the wake-up counts and the byte totals) and the segment the
// producer fills: the buffer segment itself, or the compressor segment when
// the file reader writes for a compressor.
enum class Target : int { buffers = 1, compressor = 2 };
struct Producer {
    std::uint8_t* buffers = nullptr;
    std::uint8_t* compressor = nullptr;
    Target target = Target::buffers;
    [[nodiscard]] std::uint8_t* seg() const noexcept { return target == Target::compressor ? compressor : buffers; }
};
// The producer of this process (sm2, sm4 and pwhereto).
Producer this_producer() noexcept;

void get_buffer_for(const Producer& p, int& current);
void put_buffer_for(const Producer& p, int& current, int count, int flag, double total);
void put_some_for(const Producer& p, const void* data, int& length);
void put_savemark_for(const Producer& p, int x);

}  // namespace qor

// The same operations for this process's producer.
void get_buffer1(int& current);
void put_buffer1(int& current, int count, int flag, double total);
void put_some(const void* data, int& length);
void put_savemark(int x);

// Consumer operations of the volume writer on sm2.
void get_pswbuf(int& current);
void put_pswbuf(int& current);
// The same for several buffers under one hold of the queue's lock:
// get_pswbufs waits for a full buffer as get_pswbuf does and takes it with
// the full ones queued behind it, at most out.size(), in their order (the
// number taken); put_pswbufs gives every buffer of `done` back in order.
[[nodiscard]] int get_pswbufs(std::span<int> out);
void put_pswbufs(std::span<const int> done);

// Consumer operation of the compressor on sm4: gives the buffer held in
// `current` (-1 none) back to the free queue and takes the next full one.
void get_compbuf(int& current);

// Index entries.  addindex refuses (false) data over one 600-byte slot.
[[nodiscard]] bool addindex(int type, const void* data, int length, double position);
void get_libuf(int& index);
void put_libuf(int& index);
