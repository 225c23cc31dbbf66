// The dump run's main segment sm1: 46,088 bytes, host byte order, attached
// by the engine and every worker of the run.  Switch fields that other code
// owns are declared beside their users; the ones here are those the run's
// plumbing (segments, queues, registry, message output) reads and writes.
#pragma once

#include "common/devname.h"
#include "common/layout.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::sm1f {

using layout::Field;
using layout::Table;
using layout::Text;
using I32 = Field<std::int32_t>;
using F64 = Field<double>;

inline constexpr std::size_t kSize = 46088;

// Identity.
inline constexpr Text magic{0, 6};
inline constexpr I32 run_id{8};
inline constexpr I32 origin_run_id{12};
inline constexpr Text host_name{16, 64};

// Switch values the plumbing reads.
inline constexpr I32 parallel{80};
inline constexpr I32 buffer_size{104};
inline constexpr I32 list_too{2336};
inline constexpr I32 list_fd{3364};
inline constexpr Text list_host{3368, 64};
inline constexpr I32 errorfile{5068};
inline constexpr I32 error_fd{6096};
inline constexpr Text error_host{6100, 64};
inline constexpr I32 list_only{6164};
inline constexpr I32 drives{6168};
inline constexpr Table unit_table{6172, 44, 32};
// Whole device names of the unit table.  The table keeps its 32-byte name
// field; the whole name, up to what a drive's own device-name field holds,
// lives in an area after the main segment's layout that only this run's own
// processes read.  The segment is made kRunSize bytes long.
using qor::kDeviceNameMax;
inline constexpr Table unit_whole_names{kSize, kDeviceNameMax + 1, 32};
// An AES run's key record (rounds, salt and key check, as the start-of-dump
// record stores them) follows, for the run's own processes too.
inline constexpr std::size_t key_record = unit_whole_names.end();
inline constexpr std::size_t kKeyRecordSize = 52;
// The system error a worker of the run ended on (0 none).  A worker ends
// the run by stopping the engine, which learns the number only here.
inline constexpr I32 worker_error{key_record + kKeyRecordSize};
inline constexpr std::size_t kRunSize = worker_error.end();
// Unit i's device name: the whole one, else what the table's field holds.
inline std::string unit_device(const std::uint8_t* sm1, std::size_t i) {
    std::string whole(Text{unit_whole_names.at(i), unit_whole_names.stride}.get(sm1));
    return whole.empty() ? std::string(Text{unit_table.at(i), 32}.get(sm1)) : whole;
}
// Stores unit i's name in the table's field (cut to its width) and whole in
// the area after the layout; names are checked against kDeviceNameMax first.
inline void set_unit_device(std::uint8_t* sm1, std::size_t i, std::string_view name) {
    Text{unit_table.at(i), 32}.set(sm1, name);
    Text{unit_whole_names.at(i), unit_whole_names.stride}.set(sm1, name);
}
inline constexpr I32 quiet{8616};
// Message destinations: {i32 count, 32 x {name 32 bytes, i32 host index}}.
inline constexpr std::size_t kDestListSize = 4 + 32 * 36;
inline constexpr std::size_t operator_devices = 12108;
inline constexpr std::size_t user_devices = 13264;
inline constexpr std::size_t operator_users = 14420;
inline constexpr std::size_t user_users = 15576;
static_assert(operator_devices + kDestListSize == user_devices);
static_assert(user_devices + kDestListSize == operator_users);
static_assert(operator_users + kDestListSize == user_users);
inline constexpr I32 mail_detail_fd{19064};
inline constexpr I32 mail_summary_fd{19068};
inline constexpr Text directory{19296, 1024};

// Shared screen buffer.
inline constexpr I32 screen_size{20324};
inline constexpr std::size_t screen_text = 20328;
inline constexpr std::size_t kScreenMax = 2048;
inline constexpr I32 screen_fill{22376};
static_assert(screen_text + kScreenMax == screen_fill.off);

inline constexpr I32 tape_format{22380};
inline constexpr I32 compress{22400};
inline constexpr I32 interactive{22496};
inline constexpr I32 writer_low_water{22536};

inline constexpr I32 next_key{42328};
inline constexpr I32 remote_host_count{42332};
inline constexpr Table remote_hosts{42336, 36, 32};

// Worker process ids by drive.
inline constexpr Table writer_pids{44856, 4, 32};
inline constexpr Table reader_pids{44984, 4, 32};
inline constexpr Table compressor_pids{45112, 4, 32};
inline constexpr I32 indexer_pid{45240};
static_assert(writer_pids.end() == reader_pids.off && reader_pids.end() == compressor_pids.off);
static_assert(compressor_pids.end() == indexer_pid.off);

// Run bookkeeping.
inline constexpr I32 console_hold{45252};
inline constexpr I32 run_id_copy{45256};
inline constexpr Text this_host{45260, 36};
inline constexpr I32 console_waiters{45296};
inline constexpr I32 remote_half{45340};
inline constexpr I32 run_state{45384};
inline constexpr Text request_text{45388, 512};
inline constexpr I32 index_wakeups{45904};
inline constexpr I32 tape_copy{45908};
inline constexpr std::size_t mounted_volume_header = 45928;
inline constexpr std::size_t kMountedHeaderSize = 156;
static_assert(request_text.end() == 45900);
static_assert(this_host.end() <= console_waiters.off);
static_assert(mounted_volume_header + kMountedHeaderSize <= kSize);

}  // namespace qor::sm1f
