// The scheduler daemon skedd: puts the database in service, records itself
// in the scheduler record, and sleeps until the next queued job or schedule
// entry is due; due work goes to the background runner through the run
// list file.  SIGHUP reloads the schedules, SIGTERM ends it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "char/sched/runlist.h"
#include "char/sched/table.h"

namespace qor::sched {

// Exit statuses.
inline constexpr int kExitStopped = 0, kExitRefused = 1, kExitNoDatabase = 2, kExitNoRecord = 3,
                     kExitNoCollection = 4;

// The longest sleep between two looks at the pending jobs and schedules.
inline constexpr int kMaxSleep = 3600;
// The pause after handing a run list over.
inline constexpr int kHandOverPause = 10;

// The schedule side of the daemon's loop, with the present as an argument.

// The earliest moment after the last collection at which an entry of the
// table runs, or kNoRun.
[[nodiscard]] std::int64_t next_entry_due(ScheduleTable& table, std::int64_t now);

// The run list items of every entry due at `now` (run after the last
// collection, not after now), in table order.
[[nodiscard]] std::vector<RunItem> due_schedule_entries(ScheduleTable& table, std::int64_t now);

// Rebuilds the table for a wake-up at `now`.  The daemon had looked at
// every entry of its old table up to `looked_until` (the end of the sleep
// the wake-up cut short, less a second; the last collection otherwise): so
// the moments up to the earlier of the two count as handled, and an entry
// saved for a time already past does not run at once.  The advanced
// last-run time is written back.
void reload_schedules(ScheduleTable& table, int connection, std::int64_t now, std::int64_t looked_until);

// skedd's main: `args` without the program name.
int skedd_main(const std::vector<std::string>& args);

}  // namespace qor::sched
