#include "common/runctl.h"

#include <cstdlib>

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

}  // namespace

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
