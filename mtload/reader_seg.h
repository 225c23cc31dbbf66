// The reader segment of a restore run: the volume reader fills its buffers
// from the input device and the engine consumes them in order.  Host byte
// order; the layout is shared by the two processes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/layout.h"
#include "mtload/recreate.h"

namespace qor::sm2 {

using layout::Field;
using layout::Table;
using I32 = Field<std::int32_t>;

inline constexpr std::size_t header_size = 30864;
inline constexpr std::size_t unit = 512;
inline constexpr int max_units = 960;
inline constexpr std::size_t max_size = header_size + max_units * unit;
static_assert(max_size == 522384);

inline constexpr std::size_t magic_off = 0;
inline constexpr I32 run_id{8};
inline constexpr Table descriptors{12, 32, 960};
inline constexpr std::size_t free_queue = 30732;
inline constexpr std::size_t full_queue = 30744;
inline constexpr I32 engine_current{30756};
inline constexpr I32 reader_current{30760};
inline constexpr I32 pending_free{30764};   // type-3 wake-ups sent to the reader, not yet taken
inline constexpr I32 pending_full{30768};   // type-2 wake-ups sent to the engine, not yet taken
inline constexpr I32 read_offset{30772};
inline constexpr I32 buffer_size{30776};
inline constexpr I32 reader_waits{30784};
inline constexpr I32 reader_takes{30788};
inline constexpr I32 engine_takes{30792};
inline constexpr I32 engine_waits{30796};
inline constexpr I32 first_take{30800};
inline constexpr I32 first_buffer{30804};
inline constexpr I32 stamp_volume{30808};
inline constexpr I32 stamp_file{30812};
inline constexpr I32 stamp_block{30816};
inline constexpr I32 read_volume{30820};
inline constexpr I32 read_file{30824};
inline constexpr I32 read_block{30828};
inline constexpr I32 read_at{30832};
inline constexpr I32 start_offset{30836};
inline constexpr I32 current_length{30840};
inline constexpr I32 delivered{30852};
inline constexpr I32 look_ahead{30856};
inline constexpr I32 nbuffers{30860};
static_assert(descriptors.end() == free_queue);
static_assert(nbuffers.end() == header_size);

namespace desc {
inline constexpr I32 prev{0};
inline constexpr I32 next{4};
inline constexpr I32 self{8};
inline constexpr I32 data_offset{12};
inline constexpr I32 length{16};
inline constexpr I32 volume{20};
inline constexpr I32 tape_file{24};
inline constexpr I32 block{28};
static_assert(block.end() == 32);
}  // namespace desc

// Lengths handed over in place of a byte count.
inline constexpr std::int32_t end_of_volume = -27;
inline constexpr std::int32_t stop = -2;

// Semaphores and wake-up types of the exchange.
inline constexpr int sem_free = 1;
inline constexpr int sem_full = 4;
inline constexpr long wake_engine_full = 2;
inline constexpr long wake_reader_free = 3;
inline constexpr long wake_reader_go_on = 6;
inline constexpr long wake_engine_format = 7;
inline constexpr long wake_reader_restart = 24;

// Locks and wake-ups between the two processes (the run's semaphores and
// message queue; tests give their own).
class Sync {
public:
    virtual ~Sync() = default;
    virtual void lock(int sem) = 0;
    virtual void unlock(int sem) = 0;
    virtual void sleep(long type) = 0;
    virtual void wake(long type) = 0;
};

// Queues of descriptors by index inside the segment.  put: -1 when the queue
// was empty before, else 0.  take: -1 when empty, else 0 with the index.
int queue_put(std::uint8_t* seg, std::size_t head, int index);
int queue_take(std::uint8_t* seg, std::size_t head, int& index);

// Sets up a fresh segment of `units` 512-byte data units for buffers of
// `size` bytes: every buffer on the free queue, counters cleared.
void init(std::uint8_t* seg, std::int32_t run, int units, std::int32_t size, std::int32_t wanted_offset,
          bool restarted);

// Data of buffer i.
std::span<std::uint8_t> data(std::uint8_t* seg, int index);

struct Stamp {
    std::int32_t volume = 0, tape_file = 0, block = 0, length = 0;
};

// Engine side: take the next full buffer (waits), give one back.  Given
// `owed`, a reader waiting for a free buffer is woken once half the buffers
// are free again, or when hand_on_free sends what `owed` says is held back
// (get_buffer does before it waits).  Without it, every buffer given back
// into an empty free queue wakes the reader.
Stamp get_buffer(std::uint8_t* seg, Sync& sync, int& index, bool* owed = nullptr);
// The same for the full buffers queued behind the first, taken under one
// hold of the lock in their order: up to out.size(), and up to one that ends
// the input or the volume (length 0 or less).  The number taken.
[[nodiscard]] std::size_t get_buffers(std::uint8_t* seg, Sync& sync, std::span<int> out, bool* owed = nullptr);
// What the reader stamped on buffer `index`.
Stamp stamp_of(const std::uint8_t* seg, int index);
void put_buffer(std::uint8_t* seg, Sync& sync, int index, bool* owed = nullptr);
void hand_on_free(std::uint8_t* seg, Sync& sync, bool& owed);

// Reader side: take a free buffer (waits), hand a filled one over.
void get_gsbuf(std::uint8_t* seg, Sync& sync, int& index);
void put_gsbuf(std::uint8_t* seg, Sync& sync, int index, const Stamp& s);

// Creates the segment under the first free key from `key` on: a size the
// system refuses is halved (960, 480, ... 3 units).  Returns 0 with key, id
// and units, -1 when even 3 units are refused, or an errno after 1000 other
// failures.
struct Created {
    int key = -1, id = -1, units = 0;
    std::size_t size = 0;
};
[[nodiscard]] int create(int key, Created& out);

// The engine's byte stream over the segment: exactly the bytes asked for,
// joined across buffers; -27 buffers are stepped over (the reader is told
// to go on), a -2 buffer abandons the read.  Holds the push-back ring of the
// bad-block recovery.
class Source : public restore::ByteSource {
public:
    // The reader's wake-ups for free buffers go over in batches; what is held
    // back is handed on before the engine waits for anything, and at the end.
    Source(std::uint8_t* seg, Sync& sync, std::int32_t block_size, bool tape) noexcept;
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    void hand_on_held_back() { hand_on_free(seg_, sync_, owed_free_); }
    bool getsome(std::span<std::uint8_t> out) override;
    restore::ListPosition position() const override;
    // The rest of the current buffer and the full buffers queued behind it
    // (up to a buffer that ends the input or the volume), not taken.
    restore::Lookahead ahead() override;
    std::span<const std::uint8_t> take_in_place(std::size_t n) override;

    // Record mode: every byte taken from the segment is also kept in the ring.
    void record(bool fresh);
    // Ends a look-ahead: what was recorded is delivered again first.
    void rewind();

    static constexpr std::size_t ring_size = 64000;

private:
    bool fill(std::span<std::uint8_t> out);
    void put_circ(const std::uint8_t* p, std::size_t n);
    void get_circ(std::uint8_t* dst, std::size_t& done, std::size_t& remaining);
    bool next_buffer();

    std::uint8_t* seg_;
    Sync& sync_;
    std::int32_t block_size_;
    bool tape_;
    std::array<std::uint8_t, ring_size> ring_{};
    std::size_t pushed_ = 0, startpb_ = 0, endpb_ = 0, startread_ = 0;
    bool firsttime_ = true, savedata_ = false;
    bool owed_free_ = false;  // a wake-up for the reader held back
    // Full buffers taken from the queue at once; the engine works through
    // them in order ([taken_next_, taken_n_) not begun yet).
    std::vector<int> taken_;
    std::size_t taken_n_ = 0, taken_next_ = 0;
    std::int64_t given_ = 0;  // bytes handed out by getsome
};

}  // namespace qor::sm2
