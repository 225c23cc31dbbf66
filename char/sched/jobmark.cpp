/*
 * Changes the marks on job records by one sequence: a locked read, a test of what was read, a
 * write, and an unlock that also runs after a failed read or test. Testing under the lock lets
 * just one of two concurrent takers find the job queued.
 */
#include "char/sched/jobmark.h"

#include "common/kvlout.h"
#include "db/client.h"
#include "db/protocol.h"

namespace qor::sched {

namespace job = db::rec::job;

int take_job(int connection, std::int32_t job_id, launch::JobRecord& rec) {
    int icc = launch::read_job(connection, job_id, true, rec);
    if (icc == db::ICC_OK && job::pending.get(rec.data()) != kPendingQueued) icc = 1;
    if (icc == db::ICC_OK) {
        job::pending.set(rec.data(), kPendingTaken);
        icc = launch::modify_job(connection, rec);
    }
    (void)kvldb_unlock_all(connection);
    return icc;
}

void mark_job_failed(int connection, std::int32_t job_id, const std::string& why, const std::string& log) {
    if (job_id < 1) return;
    launch::JobRecord rec{};
    int icc = launch::read_job(connection, job_id, true, rec);
    // An ended job also leaves icc at ICC_OK, so this separate flag keeps its record from being
    // overwritten and stops the log from reporting a failure mark.
    const bool ended = icc == db::ICC_OK && job::state.get(rec.data()) >= job::kCancelled;
    if (icc == db::ICC_OK && !ended) {
        job::state.set(rec.data(), job::kFailed);
        job::pending.set(rec.data(), kPendingTaken);
        icc = launch::modify_job(connection, rec);
    }
    (void)kvldb_unlock_all(connection);
    if (ended) return;  // its run said how it ended
    if (icc == db::ICC_OK)
        kvl_log_line_to(log, "job " + std::to_string(job_id) + " marked failed: " + why, 1);
    else
        kvl_log_line_to(log, "Unable to mark job " + std::to_string(job_id) + " failed, icc=" + std::to_string(icc), 1);
}

}  // namespace qor::sched
