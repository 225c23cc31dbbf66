// Queued jobs the scheduler hands on: taken once, and marked failed when
// their run cannot start, so that no record is left waiting for ever.
#pragma once

#include <cstdint>
#include <string>

#include "char/launch/jobs.h"

namespace qor::sched {

// Pending marks.
inline constexpr std::int32_t kPendingQueued = launch::kPending, kPendingTaken = launch::kNotPending;

// Takes a queued job: its pending mark -2 becomes -1 under the record's
// lock.  0 with the record, 1 when it is no longer queued (someone took it),
// else the database status.
[[nodiscard]] int take_job(int connection, std::int32_t job_id, launch::JobRecord& rec);

// Marks a job failed (state 126, not pending) unless it has ended already;
// the line goes to `log`.  Nothing for a job id below 1.
void mark_job_failed(int connection, std::int32_t job_id, const std::string& why, const std::string& log);

}  // namespace qor::sched
