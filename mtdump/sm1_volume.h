// The main segment fields the volume writer, the volume checks and the volume
// change read and write (host byte order, offsets binding for every dump-side
// program).  The plumbing's own fields are in sm1.h.
#pragma once

#include "mtdump/sm1.h"

namespace qor::sm1v {

using sm1f::F64;
using sm1f::I32;
using layout::Table;
using layout::Text;

inline constexpr I32 nowrite{96};
inline constexpr I32 append{1148};
inline constexpr Text identifier{1152, 32};
inline constexpr I32 prompt_delay{3432};
inline constexpr I32 index_flag{3972};
inline constexpr I32 device_type{8612};
inline constexpr I32 stacker_flag{8620};
inline constexpr I32 stacker_slots{8628};
inline constexpr I32 partition_size{8632};
inline constexpr I32 tape_block{8640};
inline constexpr F64 capacity{8644};
inline constexpr I32 pipe_flag{9168};
inline constexpr Text pipe_name{9172, 1024};
inline constexpr I32 report_position{10196};
inline constexpr I32 overwrite{10220};
inline constexpr I32 message_sites{10240};
inline constexpr Text date_format{16736, 16};
inline constexpr I32 remote_device{19156};
inline constexpr Text remote_device_host{19160, 64};
inline constexpr I32 delete_disk_file{20320};
inline constexpr I32 retention_days{22384};
inline constexpr I32 scratch{22388};
inline constexpr I32 encryption{22408};
inline constexpr Text encryption_key{22412, 32};
inline constexpr I32 debug_writer{22456};
inline constexpr I32 labelling{22508};
inline constexpr I32 tape_error_action{22520};
inline constexpr I32 tape_error_copy{22524};
inline constexpr I32 stacker_answered{38940};
inline constexpr I32 stacker_element{39972};
inline constexpr I32 job_record{40016};
inline constexpr I32 tape_copy_word{41052};
inline constexpr Text volume_pool{41056, 32};
inline constexpr I32 volume_list_flag{41088};
inline constexpr Table volume_ids{41092, 32, 32};
inline constexpr I32 volume_id_count{42116};
inline constexpr Table volume_seq_words{42120, 4, 32};
inline constexpr I32 current_volume{42248};
inline constexpr I32 volume_use_number{42252};
inline constexpr Text library_name{42256, 64};
inline constexpr I32 current_unit{43500};
inline constexpr I32 start_time{43504};
inline constexpr I32 tape_device{44844};
inline constexpr I32 volume_wait_start{45244};
inline constexpr I32 volume_wait_total{45248};
inline constexpr I32 answer_awaited{45344};
inline constexpr I32 changes_pending{45924};
inline constexpr I32 mounted_result{46084};

static_assert(volume_ids.end() == volume_id_count.off);
static_assert(volume_seq_words.end() == current_volume.off);
static_assert(mounted_result.end() == sm1f::kSize);
static_assert(sm1f::mounted_volume_header + sm1f::kMountedHeaderSize == mounted_result.off);

// Unit table entry (44 bytes): device name, the drive it serves (-1 none),
// volume, state (1 in use, 2 finished, 3 waiting).
namespace unit {
inline constexpr Text name{0, 32};
inline constexpr I32 drive{32};
inline constexpr I32 volume{36};
inline constexpr I32 state{40};
inline constexpr int kInUse = 1;
inline constexpr int kFinished = 2;
}  // namespace unit

}  // namespace qor::sm1v
