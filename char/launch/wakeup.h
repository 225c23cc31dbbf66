// Waking the scheduler daemon after something it must act on was saved (a
// queued backup, a stored restore job, a schedule, the holidays): it reloads
// its schedules and looks at the pending jobs again.  The daemon records
// where it runs in the scheduler record; it is signalled directly on this
// host, else through the remote agent of its host.
#pragma once

#include <cstdint>

namespace qor::launch {

// Results besides 0 and the database's statuses.
inline constexpr int kAgentUnreachable = -1;

// 0 when the daemon was woken or no daemon runs (pid below 2); the database
// status when the scheduler record cannot be read (1000000 when there is
// none); -1 when the remote agent cannot be reached; else the status of the
// agent's answer (-1 when it refused or failed to signal).  Nothing is shown
// or logged: callers show their own message on a non-zero result.
//
// A local signal goes only to a process that runs the install directory's
// scheduler daemon program; a pid that cannot be checked or fails the
// check (another program, a stale pid, another user's process) is handed
// to this host's agent, which makes the same check before it signals.
[[nodiscard]] int kvlsigback(int connection);

// The daemon's side: records {pid, host} in the scheduler record (a pid of
// -1 when it ends), writing the record when there is none yet.  0 or the
// database status.
[[nodiscard]] int write_scheduler_record(int connection, std::int32_t pid, const char* host);

}  // namespace qor::launch
