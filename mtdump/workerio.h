// Message output and operator questions of the dump workers: the record
// builders' reports through kvlout, and the answers through getit.
#pragma once

#include "common/layout.h"
#include "mtdump/builders.h"

namespace qor::dump {

// Chooses the dump side's answer fields of the main segment for getit.
void use_dump_answers();

// Whether a question can reach anyone: an interactive run, operator
// devices or users, a job record, or the front end of a remote half.
[[nodiscard]] bool operator_reachable();

// A worker that fails ends the run as failed: the run state becomes 126
// and the engine is told.  A system error number as `code` is kept for the
// run's exit status.
void fail_the_run(int code = -1);

// The start of a file reader or compressor: the dump side's output and
// answers, the install directory and catalogue, the run's registry, the
// end routine (SIGUSR2 from the engine stops the worker through it) and the
// attach to the drive's run objects (see findshared; drive -1 attaches
// none of a drive's).
void worker_attach(int run, int drive, void (*end)(int code), bool quiet_queue);

// With a worker's debug switch on: shows `format` with the process id and
// waits for a line on standard input.
void debug_pause(bool on, const char* format);

// The signals of a file reader or compressor: the terminal's, the stop
// signals and the timers are ignored (the engine stops a worker with
// SIGUSR2), the fault signals take their default action.
void worker_signals();

// What a file reader or compressor does on its way out: stops taking
// signals, gives the console back, marks its process field (`pids`, its
// drive's entry) so the engine tells an end from a death, and fails the run
// when `code` is not 0.  Nothing of the run is removed (the engine owns it).
void worker_leaves(const layout::Table& pids, int drive, int code);

// The worker's run-state hook: stores the state unless the run state is 2.
void worker_chgstat(int state);

class KvlReporter : public BuildReporter {
public:
    void syserr(int site, int err, std::string_view text) override;
    void syserr_args(int site, int err, std::string_view text, const std::vector<std::string>& args) override;
    void message(int site, int number, const std::vector<std::string>& args) override;
    void message_lines(int site, int number, const std::vector<std::string>& args, int newlines) override;
    // Shows the question and reads the answer; nothing when the run has no
    // way to reach an operator (not interactive, no operator destinations,
    // no job record), so that an unattended run never waits for ever.
    std::optional<std::string> ask(int site, int number, int max) override;
    // Adds the wait to the run's operator-wait time.
    void waited(double seconds) override;
};

}  // namespace qor::dump
