// The records the definition store reads and writes, as the client sends
// them (integers in this host's order, texts ending with a zero byte inside
// their field).  The database dictionary (db/records.cpp) holds the same
// layouts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"
#include "db/records_fields.h"

namespace qor::defs {

using I32 = layout::Field<std::int32_t>;
using layout::Text;

namespace bdefrec {  // backup_def_rec, version 0
inline constexpr int kType = 8, kVersion = 0, kShortVersion = 2;
inline constexpr int kNameIndex = 9, kDeviceIndex = 19, kNumberIndex = 20, kPoolIndex = 55;
inline constexpr std::size_t kSize = 1194;
inline constexpr I32 perm_owner{0}, perm_group{4}, perm_other{8}, device_id{12}, device_sub{16}, number{20},
    pool_id{24}, kind{28}, base{32}, own_runs{36};
inline constexpr Text name{40, 32}, owner{72, 32}, group{104, 32}, device_name{136, 1024}, device_host{1160, 34};
static_assert(device_host.end() == kSize);
// Version 2, the short form of the privilege checks.
namespace v2 {
inline constexpr std::size_t kSize = 116;
inline constexpr I32 perm_owner{0}, perm_group{4}, perm_other{8}, number{12}, kind{16};
inline constexpr Text name{20, 32}, owner{52, 32}, group{84, 32};
static_assert(group.end() == kSize);
}  // namespace v2
}  // namespace bdefrec

// Include and exclude chunks of backup definitions (10, 12) and of restore
// definitions (37, 39): 79 characters of the text each.
namespace chunkrec {
inline constexpr std::size_t kSize = 88, kChars = 79;
inline constexpr I32 offset{0}, owner{4};
inline constexpr Text text{8, 80};
static_assert(text.end() == kSize);
}  // namespace chunkrec

// Switch records of backup definitions (14) and of restore jobs (41).
namespace switchrec {
inline constexpr std::size_t kSize = 268, kChars = 255;
inline constexpr I32 index{0}, code{4}, owner{8};
inline constexpr Text value{12, 256};
static_assert(value.end() == kSize);
}  // namespace switchrec

namespace jobrec {  // job_rec, version 1: the one layout of db/records_fields.h
using namespace db::rec::job;
inline constexpr int kShortVersion = 2, kDefinitionIndex = 32, kPendingIndex = 66;
// Word 13: the background runner's order group.
inline constexpr I32 order_group{52};
// The store's names for fields the dump names by their use there.
inline constexpr I32 source_word = first_tape_file, definition = launcher_word, word7 = origin_run_id;
inline constexpr Text name = launcher_text, owner = user, device_path = device_name, device_host = host;
// Of the run counters: the bytes written to volumes, in millions and the
// rest (0 for a run that wrote nothing, such as a preview).
inline constexpr I32 written_millions{76}, written_rest{80};
namespace v2 {
inline constexpr std::size_t kSize = 1206;
inline constexpr I32 perm_owner{4}, perm_group{8}, perm_other{12}, device_id{16}, definition{24};
inline constexpr Text owner{84, 32}, group{116, 32}, device_name{148, 1024}, host{1172, 34};
static_assert(host.end() == kSize);
}  // namespace v2
}  // namespace jobrec

namespace devrec {  // device_rec: the one layout of db/records_fields.h
using namespace db::rec::device;
}  // namespace devrec

namespace schedrec {  // schedule_rec, version 1
inline constexpr int kType = 21, kVersion = 1, kNameIndex = 22, kIdIndex = 23;
inline constexpr std::size_t kSize = 73;
inline constexpr I32 cycle{0}, weekend{4}, holiday{8}, length{12}, year{16}, overflow{20}, id{24}, hold{28};
inline constexpr Text start_date{32, 9}, name{41, 32};
static_assert(name.end() == kSize);
}  // namespace schedrec

namespace holrec {  // holiday_rec: {year, month 0-11, day of the month - 1}
inline constexpr int kType = 28, kVersion = 0, kIndex = 29;
inline constexpr std::size_t kSize = 12;
inline constexpr I32 year{0}, month{4}, day{8};
}  // namespace holrec

namespace scriptrec {  // script_rec, version 1
inline constexpr int kType = 67, kVersion = 1, kIndex = 68;
inline constexpr std::size_t kSize = 1036;
inline constexpr I32 id{0}, last_run{4}, status{8};
inline constexpr Text command{12, 1024};
// The status of a run that has not set it (0 is success).
inline constexpr std::int32_t kNotReported = -1;
static_assert(command.end() == kSize);
}  // namespace scriptrec

namespace timerec {  // schedule_time_rec, version 1
inline constexpr int kType = 24, kVersion = 1, kIndex = 25;
inline constexpr std::size_t kSize = 34;
inline constexpr I32 schedule{0}, period{4}, day{8}, order{12}, reference{16}, extra{20}, dependency{24};
inline constexpr Text time{28, 6};
static_assert(time.end() == kSize);
}  // namespace timerec

namespace lastrunrec {  // lastrun_rec, version 0: when the scheduler last collected due work
inline constexpr int kType = 26, kVersion = 0, kIndex = 27;
inline constexpr std::size_t kSize = 8;
inline constexpr std::int32_t kKey = 0;
inline constexpr I32 key{0};
// Unsigned, so that times past 2038 keep counting up (to 2106) in the same
// four bytes.
inline constexpr layout::Field<std::uint32_t> time{4};
}  // namespace lastrunrec

namespace poolrec {  // pool_rec
using namespace db::rec::pool;
}  // namespace poolrec

inline constexpr int kBackupIncludeType = 10, kBackupIncludeIndex = 11;
inline constexpr int kBackupExcludeType = 12, kBackupExcludeIndex = 13;
inline constexpr int kBackupSwitchType = 14, kBackupSwitchIndex = 15;
inline constexpr int kJobIncludeType = 37, kJobIncludeIndex = 38;
inline constexpr int kJobExcludeType = 39, kJobExcludeIndex = 40;
inline constexpr int kJobSwitchType = 41, kJobSwitchIndex = 42;

}  // namespace qor::defs
