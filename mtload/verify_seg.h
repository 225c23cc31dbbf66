// The three segments of a verify run and the exchanges over them:
//   cmp  engine -> compare process: the entries, link texts and data pieces
//        the engine reads from the volumes;
//   opn  compare process -> disk reader: the files to read;
//   dd   disk reader -> compare process: the disk files' bytes in packets.
// Each queue has one putter and one taker, its own semaphore and a wake-up
// type the taker waits for after finding the queue empty; the putter wakes
// it only when it appends to an empty queue.  Host byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bufq.h"
#include "common/layout.h"
#include "mtload/reader_seg.h"

namespace qor::vseg {

using I32 = layout::Field<std::int32_t>;
using layout::Table;
using Sync = sm2::Sync;

inline constexpr std::string_view magic = "KVLLSM";
inline constexpr I32 run_id{8};

// Descriptor words common to the three tables.
namespace desc {
inline constexpr I32 prev{0};
inline constexpr I32 next{4};
inline constexpr I32 data_offset{8};
inline constexpr I32 self{12};
inline constexpr I32 length{16};
inline constexpr I32 kind{20};      // cmp: the record's kind
inline constexpr I32 error{20};     // dd: the read's errno, 0 none
inline constexpr I32 position{24};  // dd: file position of the first byte
}  // namespace desc

// One queue as its two sides use it.
struct Queue {
    std::size_t header;
    int sem;
    long wake;    // the taker's wake-up type
    I32 pending;  // wake-ups sent and not yet waited for
    I32 takes, waits;
};

// ---- cmp ----
namespace cmp {
inline constexpr int max_buffers = 64, min_buffers = 2;
inline constexpr std::size_t buffer_size = 2052;
inline constexpr std::size_t data_base = 1628;
constexpr std::size_t size(int n) noexcept { return data_base + static_cast<std::size_t>(n) * buffer_size; }
static_assert(size(max_buffers) == 132956 && size(32) == 67292 && size(2) == 5732);
inline constexpr Table descriptors{12, 24, max_buffers};
inline constexpr std::size_t free_queue = 1548, full_queue = 1560;
// Words the layout leaves unused, each with one writer, read by the engine
// once the compare has finished: the bytes the disk reader has read (kept
// here rather than in the main segment's bytes-read word, which the volume
// reader raises at the same time) and the differences reported.
inline constexpr layout::Field<double> disk_bytes{1572};
inline constexpr I32 complaints{1580};
inline constexpr I32 full_takes{1596}, full_waits{1600}, free_takes{1604}, free_waits{1608};
inline constexpr I32 made{1612};
// Wake-ups sent and not yet waited for: to the compare process (a full
// buffer), and in the word after it to the engine (a free buffer).
inline constexpr I32 pending{1616}, pending_free{1620};
inline constexpr I32 nbuffers{1624};
static_assert(descriptors.end() == free_queue && nbuffers.end() == data_base);

// Record kinds.
inline constexpr std::int32_t kind_entry = 1, kind_link = 2, kind_data = 3, kind_end = 4, kind_problem = 5;
// An entry record's status image: ten words {record type, length, mode,
// entry type, uid, gid, size, access, modification and change time}.
inline constexpr std::size_t status_size = 40;
inline constexpr std::size_t status_word_type = 3, status_word_size = 6;
inline constexpr std::size_t piece_max = 2048;

inline constexpr int sem_free = 10, sem_full = 11;
inline constexpr long wake_full = 12, wake_free = 13, wake_done = 14;
inline constexpr Queue free_q{free_queue, sem_free, wake_free, pending_free, free_takes, free_waits};
inline constexpr Queue full_q{full_queue, sem_full, wake_full, pending, full_takes, full_waits};
}  // namespace cmp

// ---- opn ----
namespace opn {
inline constexpr std::size_t size = 4248;
inline constexpr int slots = 4;
inline constexpr Table descriptors{12, 20, slots};
inline constexpr std::size_t free_queue = 92, request_queue = 104;
inline constexpr std::size_t slot_base = 120, slot_size = 1024;
inline constexpr std::size_t path_max = slot_size - 4 - 1;  // 1,019 characters
inline constexpr I32 requests_made{4220}, request_waits{4224}, requests_taken{4228}, taken_waits{4232};
inline constexpr I32 made{4236};
inline constexpr I32 pending_free{4240}, pending_request{4244};
static_assert(descriptors.end() == free_queue && slot_base + slots * slot_size + 4 == requests_made.off);
static_assert(pending_request.end() == size);

inline constexpr int sem_free = 19, sem_request = 20;
inline constexpr long wake_request = 21, wake_free = 22;
inline constexpr Queue free_q{free_queue, sem_free, wake_free, pending_free, requests_made, request_waits};
inline constexpr Queue request_q{request_queue, sem_request, wake_request, pending_request, requests_taken,
                                 taken_waits};
}  // namespace opn

// ---- dd ----
namespace dd {
inline constexpr std::size_t size = 66500;
inline constexpr int packets = 32;
inline constexpr std::size_t packet_size = 2048;
inline constexpr Table descriptors{12, 28, packets};
inline constexpr std::size_t free_queue = 908, data_queue = 920;
inline constexpr std::size_t data_base = 936;
inline constexpr I32 data_takes{66472}, data_waits{66476}, puts{66480}, put_waits{66484};
inline constexpr I32 made{66488};
inline constexpr I32 pending_free{66492}, pending_data{66496};
static_assert(descriptors.end() == free_queue && data_base + packets * packet_size == data_takes.off);
static_assert(pending_data.end() == size);

inline constexpr int sem_free = 15, sem_data = 16;
inline constexpr long wake_data = 17, wake_free = 18, wake_restarted = 23;
inline constexpr Queue free_q{free_queue, sem_free, wake_free, pending_free, puts, put_waits};
inline constexpr Queue data_q{data_queue, sem_data, wake_data, pending_data, data_takes, data_waits};
}  // namespace dd

// Fresh segments: header, every descriptor on the free queue, counters 0.
void init_cmp(std::uint8_t* seg, std::int32_t run, int buffers);
void init_opn(std::uint8_t* seg, std::int32_t run);
void init_dd(std::uint8_t* seg, std::int32_t run);
// The disk reader's restart: both queues of the ring emptied, every packet
// free again, counters 0.  Plain stores only (it runs in a signal handler).
void reset_ring(std::uint8_t* seg) noexcept;

// Taking waits until the queue has an element; putting wakes the taker
// when the queue was empty.  `table` and the segment say which descriptors.
int take(std::uint8_t* seg, const Table& table, const Queue& q, Sync& sync);
void put(std::uint8_t* seg, const Table& table, const Queue& q, Sync& sync, int index);
// The same for a batch, under one hold of the lock: takes up to out.size()
// elements (at least one, waiting for it, unless `wait` is false); puts
// them all and wakes the taker at most once.
std::size_t take_some(std::uint8_t* seg, const Table& table, const Queue& q, Sync& sync, std::span<int> out,
                      bool wait);
void put_some(std::uint8_t* seg, const Table& table, const Queue& q, Sync& sync, std::span<const int> indices);

// ---- engine side of cmp ----
// Posts one record: for an entry the 40-byte status image and the path,
// for data the file offset and at most 2,048 bytes, else the bytes alone.
void cmp_request(std::uint8_t* seg, Sync& sync, std::int32_t kind, std::span<const std::uint8_t> data,
                 std::int32_t offset = 0, std::span<const std::uint8_t> status = {});
// Fills buffer `index` with one record as cmp_request does.
void write_record(std::uint8_t* seg, int index, std::int32_t kind, std::span<const std::uint8_t> data,
                  std::int32_t offset, std::span<const std::uint8_t> status);

// The engine's records in batches: free buffers are taken all at once, and
// filled ones handed on half the buffers at a time (one wake-up at
// most per batch).  flush() hands on what is filled: before the engine
// waits for anything, and at the end.
class CmpWriter {
public:
    CmpWriter(std::uint8_t* seg, Sync& sync);
    void post(std::int32_t kind, std::span<const std::uint8_t> data, std::int32_t offset = 0,
              std::span<const std::uint8_t> status = {});
    void flush();

private:
    std::uint8_t* seg_;
    Sync& sync_;
    std::vector<int> free_, filled_;
    std::size_t have_free_ = 0, next_free_ = 0, post_every_ = 1;
};

// ---- compare process side ----
struct Record {
    std::int32_t kind = 0;
    std::span<const std::uint8_t> status;  // entry: the 40-byte image
    std::int32_t offset = 0;               // data: file offset of the first byte
    std::span<const std::uint8_t> bytes;   // entry: path with its NUL; link text; data
};
// The full buffer's record (valid until the buffer is given back).
int get_cmpbuf(std::uint8_t* seg, Sync& sync);
Record record_of(const std::uint8_t* seg, int index);
// The record of a buffer's kind, length word and contents.
Record record_in(std::int32_t kind, std::int32_t length, std::span<const std::uint8_t> buffer);
void put_cmpbuf(std::uint8_t* seg, Sync& sync, int index);

void dsk_request(std::uint8_t* seg, Sync& sync, std::string_view path, std::int32_t size);
struct DiskRequest {
    std::string path;
    std::int32_t size = 0;
};
// Posts the first of `requests` for which request slots are free now, in
// order, without waiting; how many were posted.
[[nodiscard]] std::size_t try_dsk_requests(std::uint8_t* seg, Sync& sync, std::span<const DiskRequest> requests);

struct Packet {
    int index = -1;
    std::int32_t length = 0, error = 0, position = 0;
    std::span<const std::uint8_t> bytes;
    // Neither data nor an error: the file ended before the size asked for.
    bool end() const noexcept { return length == 0 && error == 0; }
};
Packet get_data(std::uint8_t* seg, Sync& sync);
// The packet in descriptor `index` (valid until it is given back).
Packet packet_of(const std::uint8_t* seg, int index);
void getdatadone(std::uint8_t* seg, Sync& sync, int index);

// ---- disk reader side ----
void get_drreq(std::uint8_t* seg, Sync& sync, std::string& path, std::int32_t& size);
// Every request posted (at least one, waiting for it), their slots given
// back at once.
void get_drreqs(std::uint8_t* seg, Sync& sync, std::vector<DiskRequest>& out);
// Packet `index`'s data room, and its descriptor's words.
std::span<std::uint8_t> packet_data(std::uint8_t* seg, int index);
void set_packet(std::uint8_t* seg, int index, std::int32_t length, std::int32_t position, std::int32_t error);
// Fills packet `index` as put_data does.
void write_packet(std::uint8_t* seg, int index, std::span<const std::uint8_t> bytes, std::int32_t position,
                  std::int32_t error);
void put_data(std::uint8_t* seg, Sync& sync, std::span<const std::uint8_t> bytes, std::int32_t position,
              std::int32_t error);

}  // namespace qor::vseg
