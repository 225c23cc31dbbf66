// Process-wide run control shared by every program of a run: the end routine
// a process leaves through, and signal work deferred to safe points.
//
// Signal handlers only set a flag; the work they stand for (reaping a child,
// a reminder, a status report) runs at the next safe point, which every
// interrupted-call retry loop of the run's IPC passes through.
#pragma once

#include <cerrno>
#include <csignal>

// Set while the process is already on its way out (its end routine runs).
extern volatile int wearedying;

namespace qor {

// The exit status of a backup or restore run that completed with errors
// (entries skipped, damaged or not re-created): no error number, and apart
// from the statuses of a failed (255) or stopped (252) run.
inline constexpr int kExitCompletedWithErrors = 200;
// A run stopped by a signal or an operator's quit.
inline constexpr int kExitStopped = 252;
// A run that could not go on.
inline constexpr int kExitFailed = 255;

using EndRoutine = void (*)(int code);

// Installs the routine through which the process ends (engine: its end_it,
// workers: their own).  Without one, end_run just exits.
void set_end_routine(EndRoutine r) noexcept;

// Ends the process through its end routine; exits with `code` when the
// routine returns or none is set.
[[noreturn]] void end_run(int code);

// Installs a handler for `sig` that only records the signal (SA_RESTART off,
// so blocking calls return with EINTR and their loop reaches a safe point);
// `action` runs at the next safe point with the signal number.
void defer_signal(int sig, void (*action)(int sig));

// Runs the actions of signals recorded since the last safe point, then the
// stop check.  The run's blocking IPC calls pass one before they block and
// after every interruption.
void safe_point();

// A check every safe point makes after the signal actions: a program whose
// stopping signals only raise a flag ends its run here.
void set_stop_check(void (*check)()) noexcept;

// Work a process owes others before it waits for them (wake-ups it held back
// to hand on in a batch): each hook added runs before every blocking wait on
// the run's queue or semaphores, and wherever before_blocking() is called
// (before a read that may wait, say).  Adding a hook twice adds it once;
// waits the hooks themselves make do not run them again.
void add_before_blocking(void (*hook)()) noexcept;
void before_blocking();

// A wait made of calls that give up by themselves (a semaphore's timed
// wait) sleeps at most this long in one call before its loop passes a safe
// point again.
inline constexpr int kWaitSliceMs = 100;

// Kept for the length of a blocking wait on the run's queue or semaphores.
// Those calls cannot unblock signals atomically, so a signal recorded just
// after the last safe point and before the call blocks would leave its work
// (a dead child, a stop) undone until some unrelated wake-up, for ever if none
// comes.  While one of these lives, a ticker interrupts the wait a few times a
// second so that its retry loop passes a safe point.  Nesting is allowed;
// other calls interrupted by a tick are restarted.  A wait whose calls end
// within kWaitSliceMs by themselves (`Ends::within_slice`) passes its safe
// points without the ticker: it only runs the hooks before it blocks.
class BlockingWait {
public:
    enum class Ends { when_woken, within_slice };
    explicit BlockingWait(Ends ends = Ends::when_woken) noexcept;
    ~BlockingWait();
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;

private:
    bool ticks_;
};

// For the retry loop of an interrupted system call: false unless the call
// was interrupted; otherwise the signal's work is done first (a pending stop
// ends the process there) and the call is made again.
[[nodiscard]] inline bool retry_interrupted() {
    if (errno != EINTR) return false;
    safe_point();
    return true;
}

}  // namespace qor

namespace qor {

// Which build of the shared routines this process is: the dump side (dump
// engine and its workers) or the restore side.  Chosen once at start-up; the
// routines that differ between the two ask here.
enum class RunSide { dump, restore };
void set_run_side(RunSide s) noexcept;
RunSide run_side() noexcept;

}  // namespace qor
