// Field offsets of the records the engines, the front ends and the
// definition store read and write, in the form the client library sends
// them (integers in this host's order, texts ending with a zero byte inside
// their field).  The dictionary's table (db/records.cpp) describes the same
// layouts; a test holds the two together.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace qor::db::rec {

using I32 = layout::Field<std::int32_t>;
using layout::Text;

// Job record (job_rec), version 1.
namespace job {
inline constexpr int kType = 30, kVersion = 1, kIdIndex = 31;
inline constexpr std::size_t kSize = 1826;
inline constexpr I32 job_id{0}, perm_owner{4}, perm_group{8}, perm_other{12}, device_id{16}, first_tape_file{20},
    launcher_word{24}, origin_run_id{28}, start_time{32}, state{36}, pool_id{108}, kind{112}, pending{116},
    expiry{120}, base_run{124};
// 17 run counters from byte 40 to byte 107.
inline constexpr std::size_t kCounters = 40, kCounterWords = 17;
inline constexpr I32 volume_wait{100};
inline constexpr Text launcher_text{128, 32}, user{160, 32}, group{192, 32}, device_name{224, 1024},
    host{1248, 34}, request_text{1282, 512};
static_assert(request_text.end() + 32 == kSize);
// Job kinds and final states.
inline constexpr std::int32_t kBackup = 1;
inline constexpr std::int32_t kStarted = 1, kCancelled = 124, kWithErrors = 125, kFailed = 126, kCompleted = 127;
// Device id words: a disk file, no matching device record.
inline constexpr std::int32_t kDiskFile = -2, kNoDevice = -1;
}  // namespace job

// Job switch record (job_switch_rec).
namespace jobswitch {
inline constexpr int kType = 41, kVersion = 0, kIndex = 42;
inline constexpr std::size_t kSize = 268;
inline constexpr I32 value_index{0}, code{4}, job_id{8};
inline constexpr Text value{12, 256};
static_assert(value.end() == kSize);
}  // namespace jobswitch

// Pool record (pool_rec).
namespace pool {
inline constexpr int kType = 44, kVersion = 0, kIdIndex = 45, kNameIndex = 46;
inline constexpr std::size_t kSize = 116;
inline constexpr I32 pool_id{0}, used_allowed{4}, media_type{8}, max_uses{12};
inline constexpr Text name{24, 21}, text{45, 16}, prefix{109, 7};
static_assert(prefix.end() == kSize);
}  // namespace pool

// Volume record (volume_rec), version 1.
namespace vol {
inline constexpr int kType = 47, kVersion = 1, kIdIndex = 48, kPoolIndex = 49, kNameIndex = 50;
inline constexpr std::size_t kSize = 106;
inline constexpr I32 volume_id{0}, pool_id{4}, device_type{8}, capacity_rest{12}, capacity_millions{16},
    use_count{20}, max_uses{24}, remaining_rest{28}, remaining_millions{32}, next_file{36}, expiry{40}, slot{44},
    job_mark{48};
inline constexpr std::size_t kNameWidth = 15;
inline constexpr Text name{52, kNameWidth}, pool_text{67, 15};
static_assert(pool_text.end() + 24 == kSize);
// The key of index 50: the name padded with zeros to 15 bytes, then the
// pool id.
inline constexpr std::size_t kNameKeySize = 19;
}  // namespace vol

// Volume use record (volume_use_rec), version 1: which volumes hold a job.
namespace voluse {
inline constexpr int kType = 53, kVersion = 1, kVolumeIndex = 51, kJobIndex = 69;
inline constexpr std::size_t kSize = 12;
inline constexpr I32 job_id{0}, volume_id{4}, sequence{8};
}  // namespace voluse

// Job volume (57) and job premount (59) records: {word, job id, value}.
namespace jobvol {
inline constexpr int kType = 57, kVersion = 0, kIndex = 58;
inline constexpr int kPremountType = 59, kPremountIndex = 60;
inline constexpr std::size_t kSize = 12;
inline constexpr I32 word0{0}, job_id{4}, value{8};
}  // namespace jobvol

// Device record (device_rec), version 2: the short form lists read.
namespace device {
inline constexpr int kType = 6, kShortVersion = 2, kNameIndex = 7;
inline constexpr std::size_t kShortSize = 110;
inline constexpr I32 device_id{4};
inline constexpr Text name{12, 32}, path{44, 32};
}  // namespace device

// Job include (37) and exclude (39) records.
inline constexpr int kJobIncludeType = 37, kJobIncludeIndex = 38;
inline constexpr int kJobExcludeType = 39, kJobExcludeIndex = 40;

}  // namespace qor::db::rec
