/*
 * Clears up after a restore run whose shared objects are still there. The run id and the
 * registry's shared ids lead to the segments, queue and semaphores, and a LoadRun carries what was
 * found from the lookup to the teardown. The teardown works through the main segment's address, so
 * everything that reads or writes the run's fields comes before the segments are removed.
 */
#include "mtload/frontend_load.h"
#include "mtload/ld_status.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/catalog.h"
#include "common/dates.h"
#include "common/fileio.h"
#include "common/frontend.h"
#include "common/runobjects.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/runqueue.h"
#include "mtload/ld_engine.h"
#include "engine/load_sm1.h"

namespace qor::ld {
namespace {

namespace L = qor::load_sm1;
using fe::RunSegment;

// The run's segments: main, reader, compare, and the disk reader's two,
// each by its {key, size} registry words.
struct SegmentWords {
    int key, size;
};
// The main segment has to stay first: the lookup fails on entry 0 alone, and the teardown takes
// its address as the run's fields.
constexpr SegmentWords kSegments[] = {
    {rw::sm1_key, rw::sm1_size}, {rw::sm2_key, rw::sm2_size}, {rw::cmp_key, rw::cmp_size},
    {rw::opn_key, rw::opn_size}, {rw::dd_key, rw::dd_size},
};
constexpr std::size_t kSegmentCount = std::size(kSegments);

struct LoadRun {
    RunSegment seg[kSegmentCount];
    int queue = -1, sems = -1;
};

bool findallshared(std::int32_t run_id, LoadRun& r) {
    const std::string_view magic(L::magic.data(), L::magic_width);
    r.seg[0] = fe::find_run_segment(this_process->sharedids[kSegments[0].key],
                                    this_process->sharedids[kSegments[0].size], magic, run_id);
    if (!r.seg[0].found()) return false;
    // From here on nothing makes the lookup fail, so a run that has already lost a worker's
    // segment or its queue is still cleared up.
    for (std::size_t i = 1; i < kSegmentCount; ++i)
        r.seg[i] = fe::find_run_segment(this_process->sharedids[kSegments[i].key],
                                        this_process->sharedids[kSegments[i].size], magic, run_id);
    r.queue = fe::find_run_queue(this_process->sharedids[rw::queue_key]);
    r.sems = fe::find_run_sems(this_process->sharedids[rw::sem_key], kRestoreSemaphores);
    return true;
}

// One line in the restore log about the queue going (the restore front end
// writes through the restore side's output flavour).
void log_queue_removal(int queue) {
    kvl_log_line("kvlload: msgctl: IPC_RMID: " + std::to_string(static_cast<unsigned>(queue)), 1);
}

}  // namespace

bool restore_after_end(std::int32_t run_id) {
    LoadRun r;
    if (!findallshared(run_id, r)) return false;
    std::uint8_t* m = r.seg[0].addr;

    // The reader resets this field to 0 only while it is not 2, so a reader still alive leaves
    // this value standing.
    L::screen_hold.set(m, 2);
    kvl_set_segment(m);
    this_process->msgid = r.queue;
    if (this_process->msgid >= 0) reply_msg(kLockTokenType, kLockTokenText);
    kvlout(1, dest::operator_report | dest::log, 302, 1, 221, msgargs);
    // The run's status as a failed run's; the job record follows it.
    ld::ldchgstat(m, 126);

    if (L::pipename_flag.get(m) != 0) (void)fe::remove_run_file(L::pipename.str(m));
    fe::remove_run_tmp_files(run_id);
    for (int w : {rw::status_pid, rw::reader_pid, rw::diskreader_pid, rw::compare_pid})
        if (this_process->sharedids[w] != -1) fe::kill_worker(this_process->sharedids[w]);

    // The output side must let go of the main segment before the loop below removes it; the
    // queue's log line is written without it.
    kvl_set_segment(nullptr);
    this_process->msgid = -1;
    if (r.queue >= 0) {
        log_queue_removal(r.queue);
        (void)ipc::remove_queue(r.queue);
    }
    for (auto& s : r.seg) fe::remove_run_segment(s);
    (void)ipc::remove_semaphores(r.sems);
    return true;
}

}  // namespace qor::ld
