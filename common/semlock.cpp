#include "common/semlock.h"

#include "common/kvlout.h"
#include "common/runctl.h"
#include "common/runobjects.h"

#include <cerrno>
#include <chrono>
#include <sched.h>
#include <string>
#include <sys/sem.h>
#include <time.h>

namespace {

// A semaphore call that has to wait.  When every operation may wait, it
// sleeps a slice at a time, passing a safe point between slices and after
// every interruption, without a ticker; otherwise the ticker interrupts it.
int semop_waiting(sembuf* ops, std::size_t n) {
    bool each_waits = true;
    for (std::size_t i = 0; i < n; ++i) each_waits = each_waits && !(ops[i].sem_flg & IPC_NOWAIT);
    int r;
    if (!each_waits) {
        qor::BlockingWait wait;
        while ((r = semop(this_process->sem_id, ops, n)) < 0 && errno == EINTR) qor::safe_point();
        return r;
    }
    qor::BlockingWait wait(qor::BlockingWait::Ends::within_slice);
    const timespec slice{0, qor::kWaitSliceMs * 1'000'000L};
    while ((r = semtimedop(this_process->sem_id, ops, n, &slice)) < 0 && (errno == EINTR || errno == EAGAIN))
        qor::safe_point();
    return r;
}

// The locks of the buffer queues are held for a few microseconds: trying
// again for a moment before sleeping spares the holder a wake-up and the
// caller a sleep.  The operations carry IPC_NOWAIT here.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(30);
int semop_for_a_moment(sembuf* ops, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    int r;
    do {
        sched_yield();
        r = semop(this_process->sem_id, ops, n);
    } while (r < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < until);
    return r;
}

// A semaphore call repeated while a signal interrupts it.
int semop_retry(sembuf* ops, std::size_t n) {
    qor::safe_point();
    // A call that would not block needs no ticker: try it without waiting first.
    short original[4] = {};
    bool waits = false;
    for (std::size_t i = 0; i < n && i < 4; ++i) {
        original[i] = ops[i].sem_flg;
        waits = waits || !(ops[i].sem_flg & IPC_NOWAIT);
        ops[i].sem_flg = static_cast<short>(ops[i].sem_flg | IPC_NOWAIT);
    }
    int r = semop(this_process->sem_id, ops, n);
    if (waits && r < 0 && errno == EAGAIN) r = semop_for_a_moment(ops, n);
    for (std::size_t i = 0; i < n && i < 4; ++i) ops[i].sem_flg = original[i];
    if (!waits || r == 0 || errno != EAGAIN) {
        if (r < 0 && errno == EINTR) return semop_retry(ops, n);
        return r;
    }
    return semop_waiting(ops, n);
}

void report_failure(int n) {
    int e = errno;
    qor::kvl_msg(dest::notice, 101, 1, 39, {std::to_string(n)});
    errno = e;
    qor::kvl_syserr(dest::notice, 102, 1, "why?");
}

}  // namespace

int lockit(int n) {
    sembuf ops[2] = {{static_cast<unsigned short>(n), 0, 0}, {static_cast<unsigned short>(n), 1, 0}};
    int r = semop_retry(ops, 2);
    if (r < 0) {
        report_failure(n);
        return -1;
    }
    return r;
}

int lockit_within(int n, int milliseconds) {
    sembuf ops[2] = {{static_cast<unsigned short>(n), 0, 0}, {static_cast<unsigned short>(n), 1, 0}};
    timespec limit{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    qor::safe_point();
    int r;
    while ((r = semtimedop(this_process->sem_id, ops, 2, &limit)) < 0 && errno == EINTR) qor::safe_point();
    if (r == 0) return 0;
    if (errno == EAGAIN) return 1;
    report_failure(n);
    return -1;
}

void unlockit(int n) {
    errno = 0;
    sembuf op{static_cast<unsigned short>(n), -1, 0};
    if (semop_retry(&op, 1) < 0) report_failure(n);
}

int unlck_lcked(int n) {
    errno = 0;
    sembuf test{static_cast<unsigned short>(n), 0, IPC_NOWAIT};
    int r = semop_retry(&test, 1);
    if (r == 0) return r;
    errno = 0;
    sembuf op{static_cast<unsigned short>(n), -1, 0};
    return semop_retry(&op, 1);
}

int take_token_within(int n, int milliseconds) {
    sembuf op{static_cast<unsigned short>(n), -1, 0};
    // Free most of the time, or soon: taken without a wait, timer or safe
    // point.
    sembuf now{static_cast<unsigned short>(n), -1, IPC_NOWAIT};
    if (semop(this_process->sem_id, &now, 1) == 0 || (errno == EAGAIN && semop_for_a_moment(&now, 1) == 0)) return 0;
    if (errno != EAGAIN && errno != EINTR) {
        report_failure(n);
        return -1;
    }
    timespec limit{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    qor::safe_point();
    int r;
    while ((r = semtimedop(this_process->sem_id, &op, 1, &limit)) < 0 && errno == EINTR) qor::safe_point();
    if (r == 0) return 0;
    if (errno == EAGAIN) return 1;
    report_failure(n);
    return -1;
}

void give_token(int n) {
    sembuf op{static_cast<unsigned short>(n), 1, 0};
    int r;
    while ((r = semop(this_process->sem_id, &op, 1)) < 0 && errno == EINTR) {}
    if (r < 0) report_failure(n);
}

int free_token(int n) noexcept { return qor::ipc::set_semaphore(this_process->sem_id, n, 1) ? 0 : -1; }
