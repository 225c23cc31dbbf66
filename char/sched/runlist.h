// The run list: the one hand-over from the scheduler daemon to the
// background runner it starts, a file of a count and 32-byte items in this
// host's byte order (both programs run on one host).
//
// The daemon makes the file afresh for each collection, owner-only and
// never through a link; the runner takes only a regular file of its own
// user whose size is exactly what its count says, checks every item and
// removes the file once read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::sched {

// Item kinds: from a queued job its own kind (1 backup, 2 backup preview,
// 3 restore, 4 foreign restore); from a schedule entry 1, or 5 for a script.
inline constexpr std::int32_t kItemBackup = 1, kItemPreview = 2, kItemRestore = 3, kItemForeign = 4, kItemScript = 5;
// Item states.
inline constexpr std::int32_t kItemSkipped = 0, kItemPending = 2, kItemStarted = 3;
// Order groups the runner starts; others never run.
inline constexpr std::int32_t kLastOrderGroup = 9999;

struct RunItem {
    std::int32_t order = 0;       // order group
    std::int32_t object = 0;      // backup definition, source backup job of a restore, or script id
    std::int32_t run_time = -1;   // index of the run time in its schedule; -1 for a queued job
    std::int32_t schedule = -1;   // index of the schedule in the table; -1 for a queued job
    std::int32_t dependency = 0;  // 1: runs only when the item of order - 1 at the same run time succeeded
    std::int32_t job_id = -1;     // the queued job; -1 makes a new job
    std::int32_t kind = kItemBackup;
    std::int32_t state = kItemPending;
};

inline constexpr std::size_t kItemSize = 32;
// More items than any collection makes: a count above it is refused.
inline constexpr std::int32_t kMaxItems = 1 << 20;

// /tmp/skeddexec, or the path in QOR_SKEDDEXEC (for tests).
[[nodiscard]] std::string runlist_path();

// Writes the list as a new file (an old one of that name is removed first):
// 0 or the error number.
[[nodiscard]] int write_runlist(const std::string& path, const std::vector<RunItem>& items);

// What reading the list met.
enum class ReadFault { none, open, count, items, not_regular, not_owner, size };

struct ReadResult {
    ReadFault fault = ReadFault::none;
    int error = 0;                     // errno of the failed call
    std::vector<RunItem> items;        // the items that passed their check
    std::vector<std::string> refused;  // why each other item was dropped
};

// Reads the list and removes the file (when it was opened and is one the
// runner takes).  `uid` is the user the file must belong to.
[[nodiscard]] ReadResult read_runlist(const std::string& path, unsigned uid);

// The text of a fault for the runner's log ("Open on skeddexec failed,
// err=2").
[[nodiscard]] std::string fault_text(const ReadResult& r);

}  // namespace qor::sched
