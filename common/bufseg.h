// Layouts of a run's buffer segments (one per drive; the compressor segment
// of a drive has the same layout) and of its index segment.  Host byte order.
#pragma once

#include "common/layout.h"

#include <cstdint>

namespace qor::bufseg {

using layout::Field;
using layout::Table;
using layout::Text;
using I32 = Field<std::int32_t>;
using F64 = Field<double>;

// The header and the data area together make the full size: 31484 + 960 * 512 = 523004. The
// assertion below stops the build if one of the four is changed alone.
inline constexpr std::size_t kFullSize = 523004;
inline constexpr std::size_t kHeaderSize = 31484;
inline constexpr std::size_t kUnit = 512;
inline constexpr std::size_t kFullUnits = 960;
// One descriptor per 512-byte unit, so a full data area cut into buffers of one unit or more
// cannot need more descriptors than the table has.
inline constexpr std::size_t kMaxBuffers = 960;
static_assert(kHeaderSize + kFullUnits * kUnit == kFullSize);

inline constexpr Text magic{0, 6};
inline constexpr I32 run_id{8};
inline constexpr I32 remote_socket{12};
inline constexpr Text device_name{16, 256};
inline constexpr Text file_list_path{272, 256};
inline constexpr I32 no_write_descriptors{528};
inline constexpr F64 capacity{536};
inline constexpr I32 drive{544};
inline constexpr I32 volume_index{548};
inline constexpr I32 device_fd{552};
inline constexpr I32 tape_file{556};
inline constexpr I32 volume_seq{560};
inline constexpr I32 block_number{564};
// This double and the next three start 4 bytes past a multiple of 8, so a plain double pointer
// into an 8-aligned segment would be misaligned here.
inline constexpr F64 bytes_saved{596};  // by the compressor
inline constexpr F64 stream_position{604};
inline constexpr F64 bytes_put{612};
inline constexpr F64 bytes_written{620};
inline constexpr I32 framing_bytes{636};
// Pending wake-ups of a drive; kept in the buffer segment for both segments.
inline constexpr I32 pending_free2{640};
inline constexpr I32 pending_full2{644};
inline constexpr I32 pending_free4{648};
inline constexpr I32 pending_full4{652};
inline constexpr I32 word656{656};
// 676 + 960 * 32 = 31396, which is where nbuffers starts; another descriptor size or count moves
// every field after the table.
inline constexpr Table descriptors{676, 32, kMaxBuffers};
inline constexpr I32 nbuffers{31396};
// Queue headers are three 32-bit words, so this one covers 31400 to 31411 and the full queue
// follows at once at 31412.
inline constexpr std::size_t free_queue = 31400;
inline constexpr std::size_t full_queue = 31412;
inline constexpr I32 producer_current{31424};
inline constexpr I32 consumer_current{31428};
inline constexpr I32 producer_waiting{31432};
inline constexpr I32 consumer_waiting{31436};
inline constexpr I32 producer_fill{31440};
inline constexpr I32 buffer_size{31448};
inline constexpr I32 producer_waits{31464};
inline constexpr I32 producer_takes{31468};
inline constexpr I32 consumer_takes{31472};
inline constexpr I32 consumer_waits{31476};
inline constexpr Field<std::uint32_t> bytes_put32{31480};
static_assert(descriptors.end() == nbuffers.off);
static_assert(bytes_put32.end() == kHeaderSize);

// Buffer descriptor (32 bytes).
namespace desc {
// The link primitives take the first two words of an element as previous and next, so these two
// must stay in front.
inline constexpr I32 prev{0};
inline constexpr I32 next{4};
// Matches the default self_off of link_dequeue, through which an element taken off a queue yields
// its own index.
inline constexpr I32 self{8};
inline constexpr I32 data_offset{12};
inline constexpr I32 count{16};
inline constexpr I32 flag{20};
inline constexpr F64 total{24};
static_assert(total.end() == 32);
}  // namespace desc

// Flags of a handed-on buffer.
inline constexpr int kFlagEnd = -1;
inline constexpr int kFlagDriveEnd = -2;
inline constexpr int kFlagEmpty = -1000;
inline constexpr int kFlagSaveMark = -2000;
inline constexpr int kFlagSaveMarkEos = -3000;

// Queue header {first, last, count}.
namespace qhdr {
// Offsets count from the start of the queue header, not of the segment: the free queue's count
// lies at 31400 + 8 = 31408.
inline constexpr I32 first{0};
inline constexpr I32 last{4};
inline constexpr I32 count{8};
}  // namespace qhdr

}  // namespace qor::bufseg

namespace qor::idxseg {

using bufseg::F64;
using bufseg::I32;
using layout::Table;
using layout::Text;

// 4656 + 128 * 600 = 81456 ends the slots, and five 32-bit counters bring the segment to 81476.
inline constexpr std::size_t kSize = 81476;
inline constexpr std::size_t kEntries = 128;
inline constexpr std::size_t kSlot = 600;

inline constexpr Text magic{0, 6};
inline constexpr I32 run_id{8};
// 12 + 128 * 36 = 4620, so the free queue header follows the last entry directly.
inline constexpr Table entries{12, 36, kEntries};
inline constexpr std::size_t free_queue = 4620;
inline constexpr std::size_t full_queue = 4632;
inline constexpr I32 producers_waiting{4648};
inline constexpr I32 builder_waiting{4652};
inline constexpr Table slots{4656, kSlot, kEntries};
inline constexpr I32 builder_takes{81456};
inline constexpr I32 builder_waits{81460};
inline constexpr I32 producer_puts{81464};
inline constexpr I32 producer_waits{81468};
inline constexpr I32 made{81472};
static_assert(entries.end() == free_queue);
static_assert(slots.end() == builder_takes.off);
static_assert(made.end() == kSize);

// Index queue entry (36 bytes).
namespace entry {
inline constexpr I32 prev{0};
inline constexpr I32 next{4};
inline constexpr I32 self{8};
inline constexpr I32 data_offset{12};
inline constexpr I32 length{16};
inline constexpr I32 type{20};
// Entries are 36 bytes apart, so this double is 8-aligned only in every second entry: offset 36 in
// entry 0, 72 in entry 1.
inline constexpr F64 position{24};
inline constexpr I32 stream{32};
static_assert(stream.end() == 36);
}  // namespace entry

}  // namespace qor::idxseg
