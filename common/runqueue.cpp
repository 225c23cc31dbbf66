/*
 * Sends and receives typed messages on the run's queue and on queues named by the caller. Each
 * message is a long holding the type, followed by the body, and the lengths given to the system
 * count the body alone. Functions for the run's own queue take its id from this_process->msgid,
 * which must be set before they are called. Those that take a queue argument report nothing
 * themselves and leave errno for the caller to judge.
 */
#include "common/runqueue.h"

#include "common/dest.h"
#include "common/report_seam.h"
#include "common/runctl.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int itslocked = 0;

namespace {

// EIDRM comes when the queue is removed during a wait, EINVAL when the id no longer names a queue
// at the time of the call.
bool queue_gone(int e) { return e == EIDRM || e == EINVAL; }

int send_retry(long type, const void* body, std::size_t len) {
    std::vector<char> buf(sizeof(long) + len);
    std::memcpy(buf.data(), &type, sizeof type);
    if (len) std::memcpy(buf.data() + sizeof(long), body, len);
    qor::safe_point();
    int r;
    // Flags 0 make msgsnd wait while the queue is full, so a sender can block here until some
    // process reads.
    while ((r = msgsnd(this_process->msgid, buf.data(), len, 0)) < 0 && qor::retry_interrupted()) {}
    return r;
}

// Receives one message of exactly `type` into `body` (at most cap bytes, a
// longer one cut).  Returns the body length or -1.
ssize_t recv_retry(long type, char* body, std::size_t cap) {
    std::vector<char> buf(sizeof(long) + cap);
    qor::safe_point();
    // The first try does not wait, so a BlockingWait is set up only when no message is there yet.
    // An error other than ENOMSG goes straight back to the caller.
    ssize_t r = msgrcv(this_process->msgid, buf.data(), cap, type, MSG_NOERROR | IPC_NOWAIT);
    if (r < 0 && errno == ENOMSG) {
        qor::BlockingWait wait;
        while ((r = msgrcv(this_process->msgid, buf.data(), cap, type, MSG_NOERROR)) < 0 && qor::retry_interrupted()) {}
    }
    if (r > 0) std::memcpy(body, buf.data() + sizeof(long), static_cast<std::size_t>(r));
    return r;
}

int text_flags() { return qor::run_side() == qor::RunSide::dump ? dest::fatal : dest::notice; }

}  // namespace

void sleepy(long type) {
    char body[4];
    // The body is not looked at; the arrival of the type is the whole signal. Number 4, for
    // example, travels as type 4194308.
    if (recv_retry(qor::wake_wire_type(type), body, sizeof body) >= 0) return;
    int e = errno;
    if (queue_gone(e)) {
        // On the restore side the run that owned the queue is already gone:
        // the waiter leaves at once with a line in the log, without its end
        // routine (there is nothing of the run left for it to release).
        if (qor::run_side() == qor::RunSide::restore) {
            report_log_line("sleepy: errno= " + std::to_string(e) +
                                  " on msgrcv (msgid= " + std::to_string(this_process->msgid) + ")",
                              1);
            std::exit(e);
        }
        qor::end_run(e);
    }
    report_system_error(dest::notice, 110, "sleepy");
}

void wakeup(long type) {
    char body[4] = {0, 0, 0, 0};
    if (qor::run_side() == qor::RunSide::restore) body[0] = 1;
    if (send_retry(qor::wake_wire_type(type), body, sizeof body) < 0) report_system_error(dest::notice, 111, "wakeup");
}

std::string wait_msg(long type) {
    char body[qor::kMaxTextMsg];
    ssize_t r = recv_retry(type, body, sizeof body);
    // The text ends at its first NUL or at the received length, since a message cut to the buffer
    // size may have no NUL left.
    if (r >= 0) return std::string(body, strnlen(body, static_cast<std::size_t>(r)));
    int e = errno;
    if (queue_gone(e)) {
        report_log_line(
            "wait_msg: errno= " + std::to_string(e) + " on msgrcv (msgid= " + std::to_string(this_process->msgid) + ")",
            1);
        std::exit(e);
    }
    report_system_error(text_flags(), 112, "wait_msg");
    return {};
}

std::optional<std::string> take_msg(long type) {
    std::vector<char> buf(sizeof(long) + qor::kMaxTextMsg);
    ssize_t r;
    while ((r = msgrcv(this_process->msgid, buf.data(), qor::kMaxTextMsg, type, MSG_NOERROR | IPC_NOWAIT)) < 0 &&
           qor::retry_interrupted()) {}
    // A vanished queue gives the same empty result as a queue without such a message, and the
    // process goes on, unlike in wait_msg.
    if (r < 0) return std::nullopt;
    const char* body = buf.data() + sizeof(long);
    return std::string(body, strnlen(body, static_cast<std::size_t>(r)));
}

void reply_msg(long type, std::string_view text) {
    std::string body(text);
    // The NUL is counted in the length sent, so "ok" travels as 3 bytes and a text of up to 2047
    // characters reaches wait_msg whole.
    body.push_back('\0');
    if (send_retry(type, body.data(), body.size()) < 0) report_system_error(text_flags(), 113, "reply1_msg");
}

namespace qor {

namespace {

WakePoll receive_wakeup(long type, int flags) {
    struct {
        long type;
        char body[4];
    } m{};
    // The 4 bytes match what wakeup sends. MSG_NOERROR is not given, so a longer message of this
    // type would stay on the queue and be answered as `none`.
    if (::msgrcv(this_process->msgid, &m, sizeof m.body, wake_wire_type(type), flags) >= 0) return WakePoll::taken;
    return errno == EIDRM || errno == EINVAL ? WakePoll::queue_gone : WakePoll::none;
}

}  // namespace

WakePoll poll_wakeup(long type) { return receive_wakeup(type, IPC_NOWAIT); }

WakePoll wait_wakeup_once(long type) { return receive_wakeup(type, 0); }

void pause_between_looks(std::chrono::steady_clock::time_point began, std::chrono::microseconds shortest,
                         std::chrono::microseconds longest) {
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    // With limits of 1 ms and 50 ms, a wait of 200 ms so far gives a pause of 20 ms, and one of 2
    // s gives 50 ms instead of 200. `shortest` must not be greater than `longest`, as std::clamp
    // requires.
    const auto pause = std::clamp(waited / 10, shortest, longest);
    ::usleep(static_cast<useconds_t>(pause.count()));
}

bool send_reply(long type, std::string_view text) {
    if (!reply_type_ok(type)) return false;
    reply_msg(type, text);
    return true;
}

bool send_reply_bytes(long type, std::string_view bytes) {
    // A reply typed 4194308 would be taken by whoever sleeps on wake-up number 4, so such types
    // are turned away before anything is sent.
    if (!reply_type_ok(type)) return false;
    if (send_retry(type, bytes.data(), bytes.size()) < 0) {
        report_system_error(text_flags(), 113, "reply1_msg");
        return false;
    }
    return true;
}

NoWaitSend send_reply_nowait(long type, std::string_view bytes) {
    if (!reply_type_ok(type)) return NoWaitSend::refused;
    return send_nowait(type, bytes);
}

NoWaitSend send_nowait(long type, std::string_view bytes) { return send_nowait_to(this_process->msgid, type, bytes); }

namespace {

// Sends one message; an interrupted call is made again.
int send_on(int queue, long type, std::string_view bytes, int flags) {
    std::vector<char> buf(sizeof(long) + bytes.size());
    std::memcpy(buf.data(), &type, sizeof type);
    if (!bytes.empty()) std::memcpy(buf.data() + sizeof(long), bytes.data(), bytes.size());
    int r;
    // Goes on after EINTR alone, without the safe point and retry_interrupted that send_retry
    // uses.
    while ((r = msgsnd(queue, buf.data(), bytes.size(), flags)) < 0 && errno == EINTR) {
    }
    return r;
}

}  // namespace

NoWaitSend send_nowait_to(int queue, long type, std::string_view bytes) {
    if (send_on(queue, type, bytes, IPC_NOWAIT) == 0) return NoWaitSend::sent;
    // EAGAIN is msgsnd's answer when IPC_NOWAIT is set and the queue has no room.
    return errno == EAGAIN ? NoWaitSend::queue_full : NoWaitSend::failed;
}

bool send_to(int queue, long type, std::string_view bytes) { return send_on(queue, type, bytes, 0) == 0; }

std::optional<std::string> take_from(int queue, long type, std::size_t max) {
    std::vector<char> buf(sizeof(long) + max);
    const ssize_t r = msgrcv(queue, buf.data(), max, type, IPC_NOWAIT | MSG_NOERROR);
    if (r < 0) return std::nullopt;
    // Returns the body in full, NULs included, so binary answers survive; take_msg stops at the
    // first NUL.
    return std::string(buf.data() + sizeof(long), static_cast<std::size_t>(r));
}

std::optional<std::string> await_reply(int queue, long type, std::size_t max, std::chrono::milliseconds timeout) {
    constexpr auto kPoll = std::chrono::milliseconds(10);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // msgrcv has no time limit of its own, hence the polling. Looking before checking the
        // deadline gives even a zero timeout one look, and catches an answer that came during the
        // last sleep. A timeout of 25 ms looks at about 0, 10, 20 and 30 ms.
        if (auto body = take_from(queue, type, max)) return body;
        if (errno != ENOMSG && errno != EINTR) return std::nullopt;  // the queue is gone
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace qor
