// The scheduler daemon skedd: puts the database in service, records itself
// in the scheduler record, and sleeps until the next queued job or schedule
// entry is due; due work goes to the background runner through the run
// list file.  SIGHUP reloads the schedules, SIGTERM ends it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::sched {

// Exit statuses.
inline constexpr int kExitStopped = 0, kExitRefused = 1, kExitNoDatabase = 2, kExitNoRecord = 3,
                     kExitNoCollection = 4;

// The longest sleep between two looks at the pending jobs and schedules.
inline constexpr int kMaxSleep = 3600;
// The pause after handing a run list over.
inline constexpr int kHandOverPause = 10;

// skedd's main: `args` without the program name.
int skedd_main(const std::vector<std::string>& args);

}  // namespace qor::sched
