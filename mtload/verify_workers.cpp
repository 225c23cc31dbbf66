/*
 * Sets up a verify worker process and gives it the locks and waits it runs on. findcshared
 * attaches the four segments and stores the semaphore and queue ids in this_process; the
 * WorkerSync calls keep trying until they have the lock or the wake-up, or the queue is gone.
 */
#include "mtload/verify_workers.h"

#include <cerrno>
#include <csignal>
#include <string>

#include "common/catalog.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/runctl.h"
#include "common/runobjects.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "mtload/restore_run.h"
#include "mtload/ld_engine.h"

namespace qor::restore {

void WorkerSync::lock(int sem) {
    // A result of 1 means another try; anything else ends the loop.
    while (take_run_lock_within(sem, 1000) == 1) {}
}

void WorkerSync::unlock(int sem) { give_run_lock(sem); }
void WorkerSync::wake(long type) { wakeup(type); }

void WorkerSync::sleep(long type) {
    for (;;) {
        // Results other than taken and queue_gone just poll again.
        const WakePoll p = wait_wakeup_once(type);
        if (p == WakePoll::taken) return;
        if (p == WakePoll::queue_gone) {
            sleepy(type);  // reports it and ends the worker
            return;
        }
    }
}

void start_verify_worker(std::int32_t run_id) {
    // Ignored before anything else is set up, so that an interrupt typed at the terminal, which
    // reaches the whole foreground group, does not end the worker early.
    for (int s : {SIGTERM, SIGINT, SIGALRM, SIGHUP, SIGILL, SIGABRT, SIGPIPE, SIGTRAP, SIGUSR2, SIGPROF, SIGVTALRM,
                  SIGXCPU, SIGXFSZ, SIGQUIT, SIGTSTP})
        signal(s, SIG_IGN);
    set_run_side(RunSide::restore);
    set_output_flavour(restore_output_flavour());
    set_registry_run(run_id, false);
    get_path(kvlDir);
    msg = msggetmessages(1, (std::string(kvlDir) + "/cmd_switch").c_str());
}

// When it returns false, `out` may be partly filled and the segments already attached stay
// attached.
bool findcshared(VerifySegments& out) {
    namespace rw = ld::rw;
    (void)rdshared(0);
    auto fail = [](const char* what, int location) {
        kvl_syserr(dest::notice, location, 1, what);
        return false;
    };
    auto segment = [&](int key, int size, const char* get_text, int get_at, const char* at_text, int at_at,
                       std::uint8_t*& to) {
        ipc::Attached a =
            ipc::attach_key(this_process->sharedids[key], static_cast<std::size_t>(this_process->sharedids[size]));
        // An id with no address means the segment was found but not attached, so the two cases get
        // their own text and location.
        if (a.id < 0) return fail(get_text, get_at);
        if (!a.addr) return fail(at_text, at_at);
        to = a.addr;
        return true;
    };
    if (!segment(rw::sm1_key, rw::sm1_size, "shmget findcshared", 69, "shmat", 70, out.sm1)) return false;
    kvl_set_segment(out.sm1);
    const int sid = ipc::find_semaphores(this_process->sharedids[rw::sem_key], ld::kRestoreSemaphores);
    if (sid < 0) return fail("find semaphore findcshared", 71);
    this_process->sem_id = sid;
    if (!segment(rw::cmp_key, rw::cmp_size, "2nd shmget findcshared", 72, "2nd shmat findcshared", 73, out.cmp) ||
        !segment(rw::opn_key, rw::opn_size, "3rd shmget findcshared", 74, "3rd shmat findcshared", 75, out.opn) ||
        !segment(rw::dd_key, rw::dd_size, "4th shmget findcshared", 76, "4th shmat findcshared", 77, out.dd))
        return false;
    const int q = ipc::find_queue(this_process->sharedids[rw::queue_key]);
    if (q < 0) return fail("msgget", 78);
    this_process->msgid = q;
    return true;
}

}  // namespace qor::restore
