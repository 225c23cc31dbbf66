/*
 * Attaches a worker to its run's shared memory, semaphores and queue. The main segment comes first
 * because its words decide which other attaches are needed. Each attach is polled through wait_for
 * while the engine may still be publishing, and a missing piece that the worker needs ends the
 * process in fail().
 */
#include "mtdump/findshared.h"

#include "common/bufq.h"
#include "common/kvlout.h"
#include "common/registry.h"
#include "common/runobjects.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_switches.h"
#include "mtdump/sm1.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace qor::dump {

namespace {

// How long a worker waits for the engine to publish a word it needs.
constexpr int publish_wait_tries = 600;  // of 50 ms

// Polls up to 600 times with 50 ms between tries, so about 30 seconds in all.
template <class F>
bool wait_for(F attach) {
    for (int i = 0; i < publish_wait_tries; ++i) {
        if (attach()) return true;
        // A run that ends while its worker still waits stops the worker here.
        safe_point();
        ::usleep(50000);
    }
    return false;
}

[[noreturn]] void fail(int location, const char* what) {
    // A wait that ran out may leave errno at 0, which would report no error at all.
    if (errno == 0) errno = ENOENT;
    kvl_syserr(dest::notice, location, 1, what);
    std::exit(1);
}

}  // namespace

int findshared(int drive, bool quiet_queue) {
    if (!wait_for([] { return attach_main(); })) fail(ipc::attach_at::main_segment, "shmget");
    const bool parallel = sm1f::parallel.get(sm1) != 0;
    const bool compress = sm1f::compress.get(sm1) > 0;
    const int drives = parallel ? sm1f::drives.get(sm1) : 1;
    if (!wait_for([] { return attach_queue_and_sems(); })) {
        // Only missing semaphores are fatal here; a missing queue is left to the last check, where
        // quiet_queue can excuse it.
        if (this_process->sem_id < 0) fail(ipc::attach_at::semaphores, "find semaphore");
    }
    if (drive == -2) {
        // Counts down so that drive 0 is attached last and stays the current one.
        for (int s = drives - 1; s >= 0; --s)
            if (!wait_for([s] { return attach_drive(s, false); })) fail(ipc::attach_at::buffers, "2nd shmget");
    } else if (drive >= 0) {
        for (int s = 0; s < drives; ++s)
            if (s != drive && !wait_for([s] { return attach_drive(s, false); })) fail(ipc::attach_at::buffers, "2nd shmget");
        // The worker's own drive follows the others, so that it ends as the current one.
        if (!wait_for([drive] { return attach_drive(drive, false); })) fail(ipc::attach_at::buffers, "2nd shmget");
        this_process->pwhereto = 1;
        if (compress) {
            if (!wait_for([drive] { return attach_drive(drive, true); })) fail(ipc::attach_at::buffers, "2nd shmget");
            this_process->pwhereto = 2;
        }
    }
    if (sm1f::index_flag.get(sm1) != 0 || sm1f::report_position.get(sm1) != 0) {
        if (!wait_for([] { return attach_index(); })) fail(ipc::attach_at::index_segment, "3rd shmget");
    }
    if (this_process->msgid < 0 && !quiet_queue) fail(ipc::attach_at::queue, "msgget");
    return this_process->msgid;
}

}  // namespace qor::dump
