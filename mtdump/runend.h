// Starting and supervising a dump run's workers, and the one routine every
// dump run ends through.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// The status server's process id (0 none).
extern pid_t statid;
// The run's file list, removed at the end of the run.
extern std::string dirfilename;
// Set when this run created the file at the index path.
extern bool index_made_here;

namespace qor::dump {

// End codes of a run.
inline constexpr int end_ok = 0;
inline constexpr int end_failed = -1;
inline constexpr int end_stopped = -2;    // die_now
inline constexpr int end_handover = -3;   // the run goes on on another host
inline constexpr int end_cancelled = -4;  // abort_now, operator quit

// Final run states.
inline constexpr int state_cancelled = 124;
inline constexpr int state_skipped = 125;
inline constexpr int state_failed = 126;
inline constexpr int state_done = 127;

// Mails the run's reports and removes their files (a run that ends before
// its workers start mails them too).
void mail_reports();

// Prepares drive s and starts its workers: qorwriter, qorfreader and, when
// compressing, qordcomp.  Returns 0; failures end the run.
int start_read_write(int drive, const std::string& list_path, long start, long end, int argc, char** argv);

// Returns when every volume writer has announced its end.  A writer or file
// reader that dies without its end routine ends the run with code -1; a stop
// asked for through `stop` (a signal's flag) ends it with code -2.
void wait_alldone(const volatile std::sig_atomic_t* stop = nullptr);

// Starts the index builder and records its pid; 0, or the error number
// (reported) when it cannot be started.
[[nodiscard]] int start_index_builder();

// Returns 0 once the index builder has ended through its end routine (its
// index file is then complete), -2 on a stop asked for through `stop`, and
// end_failed when the builder or another worker died without its end routine.
[[nodiscard]] int wait_index_builder(const volatile std::sig_atomic_t* stop);

// Returns 0 once every file reader has ended through its end routine (the
// readers remove dumped files after their stream is written, asking first
// with -delete confirm), end_cancelled on a stop asked for through `stop`,
// and end_failed when a worker died without its end routine.
[[nodiscard]] int wait_file_readers(const volatile std::sig_atomic_t* stop);

// Whether a worker of the run (the index builder among them) has died
// without its end routine.
[[nodiscard]] bool worker_died();

// The -encrypt key of the run, kept in the engine's own memory only (the
// main segment holds its verifier); the compressors get it through a
// private pipe.
void set_run_key(std::string key);

// Starts one worker: install directory + "/" + name, argument 0 the name.
// Its pid, or -1 with errno set.
pid_t start_worker(const char* name, const std::vector<std::string>& args);

// The walk's counts for the statistics report: directories and files per
// depth (64 depths) and regular files of size 0.
void set_walk_counts(const std::vector<std::uint64_t>& dirs_per_level,
                     const std::vector<std::uint64_t>& files_per_level, std::uint64_t zero_files);

// The run met a fault the walk's counts do not show: it completes with
// errors at best.
void note_run_error() noexcept;

// A worker that fails with `code` keeps it for the run's exit status when
// it is a system error number (the first one kept stays).
void note_worker_error(int code) noexcept;

// Called with the final run state just before the run's objects go (the
// job record's end phase).
using JobEndHook = void (*)(int code, int state);
void set_job_end_hook(JobEndHook h) noexcept;

}  // namespace qor::dump

// The start banner of a run; it starts the clock of the run's statistics.
void hello();
// The run-state hook: the state into the main segment, and through the
// recorder a process sets (the volume writer's) into the job record.
void kvlchgstat(int state);
void set_state_recorder(void (*recorder)(int state)) noexcept;
// The end of the run; returns only for code -3.
void end_it(int code);
// Signal work: die_now ends the run as stopped (-2), abort_now as cancelled (-4).
void die_now(int sig = 0);
void abort_now(int sig = 0);
