// Starting another program of the system as a child process, and signalling
// the processes of a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <sys/types.h>

// Starts `program` with `argv` (null-terminated; the environment is
// inherited).  0 with the child's pid stored, or the error number when the
// program is not executable or no child can be made.  A child whose exec
// fails appends "execv failed on <program>, errno = <n>" to log/proc.log of
// the install directory and exits with the error number as its status.
[[nodiscard]] std::int32_t kvlproc(const char* program, char* const* argv, pid_t& pid) noexcept;
// The same with `input` as the child's standard input and its standard
// output and error on /dev/null.
[[nodiscard]] std::int32_t kvlproc_with_input(const char* program, char* const* argv, int input, pid_t& pid) noexcept;
// As kvlproc (input below 0) or kvlproc_with_input, the child closing every
// descriptor above 2 before the exec: a program started for a user
// interface or a background runner keeps none of its database connections,
// terminal or sockets (exec failures are logged all the same).
[[nodiscard]] std::int32_t kvlproc_alone(const char* program, char* const* argv, int input, pid_t& pid) noexcept;

namespace qor {

// Whether `pid` is a live process whose program is one of the install
// directory's (the file behind /proc/<pid>/exe is an entry of the install
// directory, compared by device and inode).
[[nodiscard]] bool runs_install_program(pid_t pid) noexcept;

// Signals a process named by the run's shared memory or files (the run id
// word, a worker pid) only when it is a process of this system: never pid 1
// or less, never this process, never a process of another program, so a
// made-up or stale pid cannot reach an unrelated process.  0, or -1 with
// errno (ESRCH: no such process; EPERM: not a process of this system).
// With `only_program`, the process must run that program of the install
// directory (the scheduler daemon's wake-up reaches "skedd" alone).
int signal_run_process(pid_t pid, int sig, const char* only_program = nullptr) noexcept;

// Waits at most `limit` for the child `pid` to end, and reaps it: true once
// it is reaped, or when it is no child of this process (any more).  The
// wait wakes as the child ends, not at the next look; signals do not cut
// it short.  Its wait status is discarded.
[[nodiscard]] bool reap_child_within(pid_t pid, std::chrono::milliseconds limit) noexcept;

// A worker's signal to its run (a failed worker asks the run to end): to
// the run id when it is a process of this run (the engine that started the
// worker, or the front end that started that engine), else to the engine
// itself, so a run id made up on an engine's command line never reaches
// another process, and the run still ends.
int signal_run_id(pid_t run_id, int sig) noexcept;

}  // namespace qor
