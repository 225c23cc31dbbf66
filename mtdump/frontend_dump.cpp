/*
 * Cleans up after a backup run whose processes did not do so themselves, starting from the run id
 * and the ids in this_process->sharedids. backup_after_end has findallshared fill a DumpRun with
 * the run's shared memory, queue and semaphores, and the later steps work from that. The main
 * segment supplies worker pids, the job number and the volume names, and the drive buffers supply
 * the final statistics, so the segments are removed only after the workers are killed and the
 * database is updated. Trouble with the database does not stop the teardown, because
 * record_failure reports nothing back.
 */
#include "mtdump/frontend_dump.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "common/catalog.h"
#include "common/frontend.h"
#include "common/runobjects.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "db/client.h"
#include "db/records_search.h"
#include "mtdump/dumpdb.h"
#include "mtdump/filelist.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"
#include "mtdump/sm1_switches.h"
#include "mtdump/statusblock.h"

namespace qor::dump {
namespace {

namespace f1 = qor::sm1f;
namespace jobrec = qor::db::rec::job;
namespace volrec = qor::db::rec::vol;
using fe::RunSegment;

constexpr std::string_view kMagic = "KVLDSM";
constexpr int kMaxDrives = 32;

// What findallshared found of the ended run.
struct DumpRun {
    RunSegment main, index;
    RunSegment buffer[kMaxDrives], compressor[kMaxDrives];
    int drives = 1;
    // Until findallshared fills them in, -1 stands for no object; backup_after_end posts only to a
    // queue id of 0 or more.
    int queue = -1, sems = -1;
};

// Drives whose workers and segments belong to the run: only drive 0 in a
// serial run.
int run_drives(const std::uint8_t* sm1) {
    if (f1::parallel.get(sm1) == 0) return 1;
    // The count comes out of shared memory and bounds loops over arrays of kMaxDrives slots: 40
    // becomes 32, and a negative count becomes 0, which turns the per-drive loops into no-ops.
    return std::clamp(f1::drives.get(sm1), 0, kMaxDrives);
}

// Only the main segment is required; without it the result is false. It has to be found first
// because the drive count for the other lookups is read from it. The remaining lookups are not
// checked here, so r may hold objects that were not found.
bool findallshared(std::int32_t run_id, DumpRun& r) {
    r.main = fe::find_run_segment(this_process->sharedids[regw::sm1_key], this_process->sharedids[regw::sm1_size],
                                  kMagic, run_id);
    if (!r.main.found()) return false;
    const std::uint8_t* m = r.main.addr;
    r.drives = run_drives(m);
    for (int s = 0; s < r.drives; ++s) {
        r.buffer[s] = fe::find_run_segment(this_process->sharedids[regw::sm2_key(s)],
                                           this_process->sharedids[regw::sm2_data_size(s)], kMagic, run_id);
        r.compressor[s] = fe::find_run_segment(this_process->sharedids[regw::sm4_key(s)],
                                               this_process->sharedids[regw::sm4_size(s)], kMagic, run_id);
    }
    r.index = fe::find_run_segment(this_process->sharedids[regw::sm3_key], this_process->sharedids[regw::sm3_size],
                                   kMagic, run_id);
    r.queue = fe::find_run_queue(this_process->sharedids[regw::queue_key]);
    // The set size depends on the parallel flag and the drive count, so both must be known by now.
    r.sems =
        fe::find_run_sems(this_process->sharedids[regw::sem_key], dsem::set_size(f1::parallel.get(m) == 1, r.drives));
    return true;
}

// Needs the main segment still attached: the writer, reader and compressor pids are read from it,
// while the status and indexer pids come from this_process->sharedids.
void kill_workers(const DumpRun& r) {
    const std::uint8_t* m = r.main.addr;
    fe::kill_worker(this_process->sharedids[regw::status_pid]);
    const bool compressing = f1::compress.get(m) != 0;
    for (int s = 0; s < r.drives; ++s) {
        const auto i = static_cast<std::size_t>(s);
        fe::kill_worker(f1::writer_pids.field(i, f1::I32{0}).get(m));
        fe::kill_worker(f1::reader_pids.field(i, f1::I32{0}).get(m));
        if (compressing) fe::kill_worker(f1::compressor_pids.field(i, f1::I32{0}).get(m));
    }
    fe::kill_worker(this_process->sharedids[regw::indexer_pid]);
}

// A volume without a matching record is skipped and a failed update is ignored, so one bad volume
// does not keep the rest from being handled.
void release_volumes(int sock, const std::uint8_t* m) {
    // Bounded by the slots of the table, since a larger count would read past the last name.
    const int n = std::clamp(f1::volume_id_count.get(m), 0, static_cast<int>(f1::volume_ids.count));
    std::uint8_t rec[volrec::kSize];
    for (int v = 0; v < n; ++v) {
        const auto name = layout::Text{f1::volume_ids.at(static_cast<std::size_t>(v)), f1::volume_ids.stride}.str(m);
        // The key is the name with its zero byte; a name longer than the
        // record's field matches no volume.
        if (name.empty() || name.size() + 1 > volrec::kNameWidth) continue;
        std::vector<std::uint8_t> key(name.begin(), name.end());
        key.push_back(0);
        if (qor::db::first_record(sock, volrec::kType, volrec::kVersion, volrec::kNameIndex, key, true, rec) != qor::db::ICC_OK)
            continue;
        // A mark of 57 becomes 0 and one of -57 becomes -1. The update then finds the record by
        // the first four bytes of rec, so those must stay as they were read.
        volrec::job_mark.set(rec, volrec::job_mark.get(rec) < 0 ? -1 : 0);
        (void)kvldb_modify_record(sock, volrec::kType, volrec::kVersion, volrec::kIdIndex, rec, 4, rec,
                                  static_cast<int>(volrec::kSize));
    }
}

void record_failure(const DumpRun& r) {
    const std::uint8_t* m = r.main.addr;
    // A run without a job record number made its own (the first writer
    // does): that one, when it is this run's.
    const bool own = f1::job_record.get(m) <= 0;
    const std::int32_t job = own ? f1::own_job_id.get(m) : f1::job_record.get(m);
    if (job <= 0 || f1::labelling.get(m) != 0) return;
    if (own && !database_may_exist()) return;
    int sock = -1;
    const std::string host = f1::host_name.str(m);
    if (kvldb_open_host(kvlDirPath("db").c_str(), &sock, host.c_str()) != 0 || sock < 0) return;

    std::uint8_t key[4];
    layout::put_i32(key, job);
    std::uint8_t rec[jobrec::kSize] = {};
    int icc = qor::db::ICC_NOTFOUND;
    // A locked record (or a passing failure) is tried again once a second,
    // but not for ever: the run's objects must still go.
    for (int tries = 0; tries < kJobSearchTries; ++tries) {
        // Only a found or a missing record ends the loop early. After the last try icc still holds
        // the error, and the record is left alone.
        icc = qor::db::first_record(sock, jobrec::kType, jobrec::kVersion, jobrec::kIdIndex, key, true, rec);
        if (icc == qor::db::ICC_OK || icc == qor::db::ICC_NOTFOUND) break;
        sleep(1);
    }
    // For a job the run created itself the number is not proof enough: origin run id, start time
    // and kind must agree too. A mismatch counts as not found, so a record of another run is not
    // marked and no volumes are released.
    if (icc == qor::db::ICC_OK && own &&
        (jobrec::origin_run_id.get(rec) != f1::origin_run_id.get(m) || jobrec::start_time.get(rec) != f1::start_time.get(m) ||
         jobrec::kind.get(rec) != jobrec::kBackup))
        icc = qor::db::ICC_NOTFOUND;
    if (icc == qor::db::ICC_OK) {
        std::array<std::uint8_t, bstat::kSize> block{};
        const std::uint8_t* drives[kMaxDrives] = {};
        // The status block is built from the buffer segments, so this must happen before
        // backup_after_end removes them.
        for (int s = 0; s < r.drives; ++s) drives[s] = r.buffer[s].addr;
        make_status_block(m, std::span(drives, static_cast<std::size_t>(r.drives)), std::time(nullptr), block);
        mark_job_failed(rec, m, block.data());
        (void)kvldb_modify_record(sock, jobrec::kType, jobrec::kVersion, jobrec::kIdIndex, rec, 4, rec,
                                  static_cast<int>(jobrec::kSize));
        release_volumes(sock, m);
    }
    (void)kvldb_unlock_all(sock);
    (void)kvldb_close(sock);
}

}  // namespace

void mark_job_failed(std::span<std::uint8_t, db::rec::job::kSize> rec, const std::uint8_t* sm1, const std::uint8_t* block) {
    jobrec::state.set(rec.data(), 126);
    // Without a status block the record keeps the counters it already has.
    if (block) copy_run_counters(rec, block);
    jobrec::request_text.set(rec.data(), f1::request_text.get(sm1));
}

// False means the main segment was not found and nothing was removed. True means the teardown was
// gone through, whatever its single steps returned.
bool backup_after_end(std::int32_t run_id) {
    DumpRun r;
    if (!findallshared(run_id, r)) return false;
    std::uint8_t* m = r.main.addr;

    f1::console_hold.set(m, 2);
    // The process-wide segment and queue are pointed at the ended run's objects for the report,
    // and reset below before those objects go.
    kvl_set_segment(m);
    this_process->msgid = r.queue;
    // The engine may have died holding the console token: a fresh one lets
    // the report through at once.
    if (this_process->msgid >= 0) reply_msg(kLockTokenType, kLockTokenText);
    kvlout(1, dest::operator_report | dest::log, 356, 1, 221, msgargs);

    if (f1::pipe_flag.get(m) != 0) (void)fe::remove_run_file(f1::pipe_name.str(m));
    fe::remove_run_tmp_files(run_id);

    kill_workers(r);
    record_failure(r);

    // Reset before the removals so that this process does not keep pointing at a segment and queue
    // that are gone; r.queue still has the id.
    kvl_set_segment(nullptr);
    this_process->msgid = -1;
    (void)ipc::remove_queue(r.queue);
    // From here on m must not be used. The loops below still work because r.drives is a copy.
    fe::remove_run_segment(r.main);
    for (int s = 0; s < r.drives; ++s) fe::remove_run_segment(r.buffer[s]);
    fe::remove_run_segment(r.index);
    for (int s = 0; s < r.drives; ++s) fe::remove_run_segment(r.compressor[s]);
    (void)ipc::remove_semaphores(r.sems);
    return true;
}

}  // namespace qor::dump
