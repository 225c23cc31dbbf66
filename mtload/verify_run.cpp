#include "mtload/verify_run.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <sys/wait.h>

#include "common/kvlout.h"
#include "common/layout.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "mtload/restore_run.h"
#include "mtload/ld_engine.h"
#include "engine/load_sm1.h"

namespace qor::restore {

namespace {

// "The verify's ~0 ended before the verify did: the run cannot go on."
constexpr int msg_worker_ended = 3460;

// A blocked wait is interrupted this often to look at the workers.
constexpr long watch_interval_ns = 100'000'000;

void on_watch(int) {}

}  // namespace

bool child_gone(pid_t pid) noexcept {
    if (pid <= 0) return true;
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

namespace {

sigset_t watch_signal() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGRTMIN);
    return s;
}

// The channel whose filled buffers are handed on before the engine waits.
VerifyChannel* waiting_channel = nullptr;
void hand_on_records() {
    if (waiting_channel) waiting_channel->flush();
}

}  // namespace

// One periodic timer for the whole verify, its signal blocked except while
// a wait sleeps on the run's queue: a sleeping wait is interrupted at the
// latest after an interval (to pass a safe point and look at the workers)
// without a timer set for every wait, and nothing else the engine does is
// interrupted by it.
WatchedSync::WatchedSync(std::function<const char*()> gone) : gone_(std::move(gone)) {
    struct sigaction sa {};
    sa.sa_handler = on_watch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGRTMIN, &sa, nullptr);
    const sigset_t s = watch_signal();
    sigprocmask(SIG_BLOCK, &s, nullptr);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGRTMIN;
    timer_t t;
    if (timer_create(CLOCK_MONOTONIC, &ev, &t) == 0) {
        timer_ = t;
        have_timer_ = true;
        itimerspec it{};
        it.it_value.tv_nsec = watch_interval_ns;
        it.it_interval.tv_nsec = watch_interval_ns;
        timer_settime(t, 0, &it, nullptr);
    }
}

WatchedSync::~WatchedSync() {
    if (have_timer_) timer_delete(static_cast<timer_t>(timer_));
    const sigset_t s = watch_signal();
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
}

// A semaphore wait gives up after an interval to look at the workers.
void WatchedSync::lock(int sem) {
    while (take_run_lock_within(sem, static_cast<int>(watch_interval_ns / 1'000'000)) == 1) (void)watch(-1);
}

void WatchedSync::unlock(int sem) { give_run_lock(sem); }
void WatchedSync::wake(long type) { wakeup(type); }

// A worker that has ended ends the run; true when the wake-up `type` (not
// -1) came meanwhile: one sent just before the end still counts.
bool WatchedSync::watch(long type) {
    const char* who = gone_();
    if (!who) return false;
    if (type != -1 && poll_wakeup(type) == WakePoll::taken) return true;
    kvl_msg(dest::operator_error | kEndsRun, 320, 1, msg_worker_ended, {who});
    end_run(ld::kEndFailed);
}

void WatchedSync::sleep(long type) {
    const sigset_t s = watch_signal();
    for (;;) {
        safe_point();
        WakePoll p = poll_wakeup(type);
        if (p == WakePoll::none) {
            if (watch(type)) return;
            if (have_timer_) {
                sigprocmask(SIG_UNBLOCK, &s, nullptr);
                p = wait_wakeup_once(type);
                sigprocmask(SIG_BLOCK, &s, nullptr);
            } else {
                timespec ts{0, 5'000'000};
                nanosleep(&ts, nullptr);
            }
        }
        if (p == WakePoll::taken) return;
        if (p == WakePoll::queue_gone) {
            sleepy(type);  // reports the failure the common way
            return;
        }
    }
}

VerifyChannel::VerifyChannel(std::uint8_t* cmp, vseg::Sync& sync) : cmp_(cmp), sync_(sync), out_(cmp, sync) {
    waiting_channel = this;
    add_before_blocking(hand_on_records);
}

VerifyChannel::~VerifyChannel() {
    if (waiting_channel == this) waiting_channel = nullptr;
}

void VerifyChannel::entry(const stream::FileStatus& st, std::string_view path) {
    std::uint8_t image[vseg::cmp::status_size] = {};
    const std::int32_t words[10] = {static_cast<std::int32_t>(stream::rec_status),
                                    static_cast<std::int32_t>(vseg::cmp::status_size - 8),
                                    static_cast<std::int32_t>(st.mode),
                                    st.type,
                                    static_cast<std::int32_t>(st.uid),
                                    static_cast<std::int32_t>(st.gid),
                                    st.size,
                                    static_cast<std::int32_t>(st.atime),
                                    static_cast<std::int32_t>(st.mtime),
                                    static_cast<std::int32_t>(st.ctime)};
    for (std::size_t i = 0; i < 10; ++i) layout::put_i32(image + 4 * i, words[i]);
    std::string text(path);
    text.push_back('\0');
    out_.post(vseg::cmp::kind_entry,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0, image);
}

void VerifyChannel::link(std::string_view text) {
    std::string t(text);
    t.push_back('\0');
    out_.post(vseg::cmp::kind_link,
                      std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
}

void VerifyChannel::data(std::int64_t offset, std::span<const std::uint8_t> piece) {
    while (!piece.empty()) {
        const std::size_t k = std::min(piece.size(), vseg::cmp::piece_max);
        out_.post(vseg::cmp::kind_data, piece.first(k), static_cast<std::int32_t>(offset));
        piece = piece.subspan(k);
        offset += static_cast<std::int64_t>(k);
    }
}

void VerifyChannel::problem() { out_.post(vseg::cmp::kind_problem, {}); }

void VerifyChannel::flush() { out_.flush(); }

std::int64_t VerifyChannel::finish() {
    out_.post(vseg::cmp::kind_end, {});
    out_.flush();
    sync_.sleep(vseg::cmp::wake_done);
    return vseg::cmp::complaints.get(cmp_);
}

}  // namespace qor::restore
