#include "common/runctl.h"

#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

volatile int wearedying = 0;

namespace qor {
namespace {

EndRoutine end_routine = nullptr;
void (*stop_check)() = nullptr;

constexpr int kMaxSig = 65;
volatile std::sig_atomic_t pending[kMaxSig];
void (*actions[kMaxSig])(int);

void note_signal(int sig) {
    if (sig > 0 && sig < kMaxSig) pending[sig] = 1;
}

// The ticker of blocking waits: a monotonic timer of this process (timers
// are not inherited across fork, so a child makes its own) that sends
// kTickSignal every kTickNs while at least one BlockingWait lives.
constexpr long kTickNs = kWaitSliceMs * 1'000'000L;
const int kTickSignal = SIGRTMIN + 2;
timer_t ticker{};
// Whether this process made the ticker: a forked child has none until it
// makes its own (asking for the process id at every wait costs a call).
bool ticker_mine = false;
bool fork_hook_set = false;
int wait_depth = 0, ticking_depth = 0;

void (*before_blocking_hooks[4])() = {};
bool in_before_blocking = false;

void on_tick(int) {}

void forget_ticker() { ticker_mine = false; }

bool ticker_ready() {
    if (ticker_mine) return true;
    if (!fork_hook_set && pthread_atfork(nullptr, nullptr, forget_ticker) == 0) fork_hook_set = true;
    if (!fork_hook_set) return false;
    struct sigaction sa {};
    sa.sa_handler = on_tick;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // only the run's queue and semaphore calls see it
    if (sigaction(kTickSignal, &sa, nullptr) != 0) return false;
    struct sigevent ev {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = kTickSignal;
    if (timer_create(CLOCK_MONOTONIC, &ev, &ticker) != 0) return false;
    ticker_mine = true;
    return true;
}

void set_ticker(long ns) {
    itimerspec t{};
    t.it_value.tv_nsec = ns;
    t.it_interval.tv_nsec = ns;
    (void)timer_settime(ticker, 0, &t, nullptr);
}

}  // namespace

void add_before_blocking(void (*hook)()) noexcept {
    for (auto& h : before_blocking_hooks) {
        if (h == hook) return;
        if (!h) {
            h = hook;
            return;
        }
    }
}

void before_blocking() {
    if (in_before_blocking || !before_blocking_hooks[0]) return;
    const int saved = errno;
    in_before_blocking = true;
    for (auto h : before_blocking_hooks)
        if (h) h();
    in_before_blocking = false;
    errno = saved;
}

BlockingWait::BlockingWait(Ends ends) noexcept : ticks_(ends == Ends::when_woken) {
    if (wait_depth++ == 0) before_blocking();
    const int saved = errno;
    if (ticks_ && ticking_depth++ == 0 && ticker_ready()) set_ticker(kTickNs);
    errno = saved;
}

BlockingWait::~BlockingWait() {
    const int saved = errno;
    --wait_depth;
    if (ticks_ && --ticking_depth == 0 && ticker_mine) set_ticker(0);
    errno = saved;
}

void set_end_routine(EndRoutine r) noexcept { end_routine = r; }

void end_run(int code) {
    if (end_routine) end_routine(code);
    std::exit(code);
}

void defer_signal(int sig, void (*action)(int)) {
    if (sig <= 0 || sig >= kMaxSig) return;
    actions[sig] = action;
    struct sigaction sa {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

void safe_point() {
    for (int s = 1; s < kMaxSig; ++s) {
        if (!pending[s]) continue;
        pending[s] = 0;
        if (actions[s]) actions[s](s);
    }
    if (stop_check) stop_check();
}

void set_stop_check(void (*check)()) noexcept { stop_check = check; }

}  // namespace qor

namespace qor {
namespace {
RunSide side = RunSide::dump;
}
void set_run_side(RunSide s) noexcept { side = s; }
RunSide run_side() noexcept { return side; }
}  // namespace qor
