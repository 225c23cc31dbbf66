// The main segment fields of the volume writer, the volume checks and the
// volume change, beside the switch fields of sm1_switches.h (host byte
// order, offsets binding for every dump-side program).
#pragma once

#include "mtdump/sm1_switches.h"

namespace qor::sm1f {

inline constexpr I32 stacker_flag{8620};
inline constexpr I32 stacker_answered{38940};
inline constexpr I32 stacker_element{39972};
// Per volume list entry: 0 not used yet, n > 0 the n-th volume of the run,
// -1 refused.
inline constexpr Table volume_seq_words{42120, 4, 32};
inline constexpr I32 current_volume{42248};
inline constexpr I32 volume_use_number{42252};
inline constexpr I32 current_unit{43500};
inline constexpr I32 volume_wait_total{45248};
inline constexpr I32 answer_awaited{45344};
inline constexpr I32 changes_pending{45924};
inline constexpr I32 mounted_result{46084};

static_assert(volume_ids.end() == volume_id_count.off);
static_assert(volume_seq_words.end() == current_volume.off);
static_assert(mounted_result.end() == kSize);
static_assert(mounted_volume_header + kMountedHeaderSize == mounted_result.off);

// Unit table entry (44 bytes): device name, the unit's number (-1 none),
// volume, state (1 in use, 2 finished, 3 waiting).
namespace unit {
inline constexpr Text name{0, 32};
inline constexpr I32 drive{32};
inline constexpr I32 volume{36};
inline constexpr I32 state{40};
inline constexpr int kInUse = 1;
inline constexpr int kFinished = 2;
}  // namespace unit

}  // namespace qor::sm1f
