// The job record words the launchers write: job states, kinds and the
// pending mark, shared with the engines, the monitors and the scheduler.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "db/records_fields.h"

namespace qor::launch {

namespace job = db::rec::job;

inline constexpr std::int32_t kQueued = 12, kQueuedLater = 13;
inline constexpr std::int32_t kBackupRun = 1, kBackupPreview = 2, kRestoreJob = 3;
inline constexpr std::int32_t kPending = -2, kNotPending = -1;
inline constexpr std::int32_t kRunHostSwitch = 77;  // job switch record of the host a job runs on
inline constexpr std::int32_t kNewJobStart = -2;

// Catalogue messages of the launchers.
inline constexpr int kMsgNoDatabase = 497, kMsgJobRecord = 499, kMsgNoDevice = 740, kMsgTempDefinition = 21,
                     kMsgNoWakeup = 1111, kMsgDeviceRecord = 614;

using JobRecord = std::array<std::uint8_t, job::kSize>;

// The job record by its id (version 1, locked when asked): 0, or the status
// (1000000 when there is none).
[[nodiscard]] int read_job(int connection, std::int32_t job_id, bool lock, JobRecord& rec);
[[nodiscard]] int modify_job(int connection, JobRecord& rec);
// Writes a new job record; its id comes back in the record.
[[nodiscard]] int write_job(int connection, JobRecord& rec);
// One job switch record {0, code, job, text}: the write's status.
int write_job_switch(int connection, std::int32_t job_id, std::int32_t code, const std::string& text);
// The text of a job's first switch record of `code`, when it has one.
[[nodiscard]] bool read_job_switch(int connection, std::int32_t job_id, std::int32_t code, std::string& text);

// An own connection to the database, closed when it goes.
class Connection {
public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // 0, or the status of opening the program's database.
    [[nodiscard]] int open();
    void close();
    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// Starts `program` of the install directory with `argv`; the child closes
// every descriptor of the caller, with standard input, output and error on
// /dev/null when `detached`.  0 with the pid, or the error number.
[[nodiscard]] int start_command(const std::string& program, std::vector<char*> argv, bool detached, pid_t& pid);

// From now on the commands start_command starts are reaped as they end
// (on SIGCHLD, when nothing else handles it), so that a long session of the
// screens gathers no zombies.  Other children are left to whoever waits for
// them.  A program that waits for its commands itself (the background
// runner) does not call this.
void reap_commands_as_they_end();

}  // namespace qor::launch
