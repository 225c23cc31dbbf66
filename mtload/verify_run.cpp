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

WatchedSync::WatchedSync(std::function<const char*()> gone) : gone_(std::move(gone)) {
    struct sigaction sa {};
    sa.sa_handler = on_watch;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGRTMIN, &sa, nullptr);
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGRTMIN;
    timer_t t;
    if (timer_create(CLOCK_MONOTONIC, &ev, &t) == 0) {
        timer_ = t;
        have_timer_ = true;
    }
}

WatchedSync::~WatchedSync() {
    if (have_timer_) timer_delete(static_cast<timer_t>(timer_));
}

void WatchedSync::lock(int sem) { (void)lockit(sem); }
void WatchedSync::unlock(int sem) { unlockit(sem); }
void WatchedSync::wake(long type) { wakeup(type); }

void WatchedSync::sleep(long type) {
    auto arm = [this](long ns) {
        if (!have_timer_) return;
        itimerspec it{};
        it.it_value.tv_nsec = ns;
        it.it_interval.tv_nsec = ns;
        timer_settime(static_cast<timer_t>(timer_), 0, &it, nullptr);
    };
    bool armed = false;
    for (;;) {
        safe_point();
        WakePoll p = poll_wakeup(type);
        if (p == WakePoll::none) {
            // The workers are looked at only once a wait was interrupted:
            // the timer interrupts it at the latest after an interval.
            if (armed) {
                if (const char* who = gone_()) {
                    // A wake-up sent just before the end still counts.
                    if (poll_wakeup(type) == WakePoll::taken) break;
                    arm(0);
                    kvl_msg(dest::operator_error | kEndsRun, 320, 1, msg_worker_ended, {who});
                    end_run(ld::kEndFailed);
                }
            }
            if (!armed) arm(watch_interval_ns);
            armed = true;
            if (have_timer_) {
                p = wait_wakeup_once(type);
            } else {
                timespec ts{0, 5'000'000};
                nanosleep(&ts, nullptr);
            }
        }
        if (p == WakePoll::taken) break;
        if (p == WakePoll::queue_gone) {
            if (armed) arm(0);
            sleepy(type);  // reports the failure the common way
            return;
        }
    }
    if (armed) arm(0);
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
    vseg::cmp_request(cmp_, sync_, vseg::cmp::kind_entry,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0, image);
}

void VerifyChannel::link(std::string_view text) {
    std::string t(text);
    t.push_back('\0');
    vseg::cmp_request(cmp_, sync_, vseg::cmp::kind_link,
                      std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
}

void VerifyChannel::data(std::int64_t offset, std::span<const std::uint8_t> piece) {
    while (!piece.empty()) {
        const std::size_t k = std::min(piece.size(), vseg::cmp::piece_max);
        vseg::cmp_request(cmp_, sync_, vseg::cmp::kind_data, piece.first(k), static_cast<std::int32_t>(offset));
        piece = piece.subspan(k);
        offset += static_cast<std::int64_t>(k);
    }
}

void VerifyChannel::problem() { vseg::cmp_request(cmp_, sync_, vseg::cmp::kind_problem, {}); }

std::int64_t VerifyChannel::finish() {
    vseg::cmp_request(cmp_, sync_, vseg::cmp::kind_end, {});
    sync_.sleep(vseg::cmp::wake_done);
    return vseg::cmp::complaints.get(cmp_);
}

}  // namespace qor::restore
