/*
 * Keeps the database's view of a dump in step with the run: its job record, the settings a restore
 * needs, and the volumes it claims, fills and releases. kvldmpinitdb opens the connection and
 * reads or creates the records, and the record_ functions and kvlmenusetup update them as volumes
 * start, fill up and end. They share one connection and one copy each of the job, pool and volume
 * record, where a first word of -1 means not read. Updates are skipped without a connection or a
 * record, so a dump that does not depend on the database runs on without it. Reads that lock are
 * followed by an unlock, since other drives need the same records.
 */
#include "mtdump/dumpdb.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <set>
#include <vector>

#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/kvlout.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/runctl.h"
#include "common/tapefmt.h"
#include "common/users.h"
#include "db/protocol.h"
#include "db/records_search.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_volume.h"
#include "mtdump/statusblock.h"
#include "engine/tapefile.h"
#include "engine/volrules.h"
#include "mtdump/volstart.h"
#include "common/cipher.h"

namespace qor::dump {

// The process's one database connection, -1 while closed. database_open tests just this.
int kvldbfd = -1;
// Working copies of the current records. Their first word is the record id, which the modify calls
// also use as the key.
std::array<std::uint8_t, rec::job::kSize> kvlloadrec{};
std::array<std::uint8_t, rec::pool::kSize> kvlpoolrec{};
std::array<std::uint8_t, rec::vol::kSize> kvlvolrec{};
bool needtolabelvolume = false;

namespace {

namespace v = qor::sm1f;
namespace bs = qor::bufseg;
namespace job = rec::job;
namespace vol = rec::vol;
namespace pool = rec::pool;
using db::first_record;
using db::key_of;
using db::Search;

constexpr int kJobReadTries = 62;
constexpr int kNameSearches = 30;
constexpr int kWriteTries = 30;
constexpr std::int32_t kDay = 86400;

// Switch codes of the job switch records a restore of this job reads.
enum SwitchCode : int {
    // These numbers are stored with each job, so records already written depend on their values.
    sw_tar = 9,
    sw_cpio = 10,
    sw_aosvs = 12,
    sw_cpioc = 13,
    sw_density = 32,
    sw_tapeblock = 33,
    sw_capacity = 34,
    sw_anyuser = 59,
    sw_host = 77,
    sw_buffer = 78,
    sw_index = 87,
    sw_directory = 90,
    sw_listing = 106,
    sw_cpiob = 109,
    sw_encrypt = 200,
};

bool read_ok(const std::uint8_t* record) { return layout::get_i32(record) != -1; }
void mark_unread(std::uint8_t* record) { layout::put_i32(record, -1); }

bool volume_list() { return v::volume_list_flag.get(sm1) == 1; }
bool labelling() { return v::labelling.get(sm1) != 0; }
// A process without a buffer segment counts as drive 0.
int drive() { return this_process->sm2 ? bs::drive.get(this_process->sm2) : 0; }

std::string icc_text(int icc) { return std::to_string(icc); }

// The destinations of a message after which the run ends: it always
// reaches the log and, when nobody else sees it, standard error.
constexpr int kFatal = dest::operator_error | kEndsRun;

// Ends the run with the database status, unless it is ending already.
void fail_run(int icc) {
    // This can return, so callers still have to leave by themselves after calling it.
    if (wearedying) return;
    end_run(icc);
}

std::vector<std::uint8_t> id_key(std::int32_t id) { return key_of({id}); }

// Reads into kvlloadrec and so replaces what was there. With lock set the record stays locked
// until modify_job or another unlock lets it go.
int read_job(std::int32_t id, bool lock) {
    auto key = id_key(id);
    return first_record(kvldbfd, job::kType, job::kVersion, job::kIdIndex, key, lock, kvlloadrec);
}

// The key is the first four bytes of kvlloadrec, so that record must have been read first. The
// unlock happens whether or not the change succeeded.
int modify_job() {
    int icc = kvldb_modify_record(kvldbfd, job::kType, job::kVersion, job::kIdIndex, kvlloadrec.data(), 4,
                                  kvlloadrec.data(), static_cast<int>(job::kSize));
    (void)kvldb_unlock_all(kvldbfd);
    return icc;
}

int modify_volume(int db, std::span<std::uint8_t, vol::kSize> r) {
    int icc = kvldb_modify_record(db, vol::kType, vol::kVersion, vol::kIdIndex, r.data(), 4, r.data(),
                                  static_cast<int>(vol::kSize));
    (void)kvldb_unlock_all(db);
    return icc;
}

// A job mark given back: -1 for a volume a job made, else free.
std::int32_t released_mark(std::int32_t mark) { return mark < 0 ? -1 : 0; }
// The mark of a volume this job holds: negative for one a job made.
std::int32_t held_mark(std::int32_t mark, std::int32_t job_id) { return mark < 0 ? -job_id : job_id; }

std::string volume_name(int entry) {
    return std::string(layout::Text{v::volume_ids.at(static_cast<std::size_t>(entry)), v::volume_ids.stride}.get(sm1));
}

void append_volume(std::string_view name) {
    const int n = v::volume_id_count.get(sm1);
    // A full table drops the name without a message.
    if (n < 0 || n >= static_cast<int>(v::volume_ids.count)) return;
    layout::Text{v::volume_ids.at(static_cast<std::size_t>(n)), v::volume_ids.stride}.set(sm1, name);
    v::volume_seq_words.field(static_cast<std::size_t>(n), v::I32{0}).set(sm1, 0);
    // The count goes up last, once the name and the sequence word of the new entry are in place.
    v::volume_id_count.set(sm1, n + 1);
}

v::I32 sequence_word(int entry) { return v::volume_seq_words.field(static_cast<std::size_t>(entry), v::I32{0}); }

std::string decimal(std::int32_t n) { return std::to_string(n); }

// A failed write is passed over: the dump goes on, and the setting is absent from the database.
void write_switch(std::int32_t job_id, int code, std::string_view value) {
    std::array<std::uint8_t, rec::jobswitch::kSize> r{};
    rec::jobswitch::code.set(r.data(), code);
    rec::jobswitch::job_id.set(r.data(), job_id);
    rec::jobswitch::value.set(r.data(), value);
    (void)kvldb_write_record(kvldbfd, rec::jobswitch::kType, rec::jobswitch::kVersion, r.data(),
                             static_cast<int>(r.size()));
}

// The settings a later restore of this job needs.
void write_job_switches(std::int32_t job_id) {
    const std::uint8_t* m = sm1;
    if (v::any_user.get(m) != 0) write_switch(job_id, sw_anyuser, "");
    write_switch(job_id, sw_buffer, decimal(v::buffer_size.get(m)));
    switch (v::tape_format.get(m)) {
    case fmt_cpio: write_switch(job_id, sw_cpio, ""); break;
    case fmt_cpio_swapped: write_switch(job_id, sw_cpiob, ""); break;
    case fmt_cpio_ascii: write_switch(job_id, sw_cpioc, ""); break;
    case fmt_tar: write_switch(job_id, sw_tar, ""); break;
    case fmt_aosvs: write_switch(job_id, sw_aosvs, ""); break;
    default: break;
    }
    if (v::density.get(m) != 0) write_switch(job_id, sw_density, decimal(v::density.get(m)));
    if (v::tape_block.get(m) != 0) write_switch(job_id, sw_tapeblock, decimal(v::tape_block.get(m)));
    if (v::file_listing.get(m) != 0) write_switch(job_id, sw_listing, "");
    write_switch(job_id, sw_directory, v::directory.get(m));
    write_switch(job_id, sw_host, v::host_name.get(m));
    char cap[64];
    // Rounding down comes first because the format alone rounds to nearest: 1234.9 is stored as
    // 1234, not 1235.
    std::snprintf(cap, sizeof cap, "%.0f", std::floor(v::capacity.get(m)));
    write_switch(job_id, sw_capacity, cap);
    if (v::index_flag.get(m) != 0) {
        const std::string host = v::index_host.str(m), path = v::index_path.str(m);
        // With an index host the value reads host:path, otherwise it is the path alone.
        write_switch(job_id, sw_index, host.empty() ? path : host + ":" + path);
    }
    // The segment holds the key's salted verifier or an AES run's key
    // record, never the key: the record keeps the same.
    if (auto r = volstart::run_key_record(m)) write_switch(job_id, sw_encrypt, "    " + cipher::key_record_text(*r));
    else if (v::encryption.get(m) != 0) write_switch(job_id, sw_encrypt, "    " + v::encryption_key.str(m));
}

// The id of the first device record whose path begins the drive's device.
std::int32_t device_id_of(std::string_view device) {
    Search s(kvldbfd, rec::device::kType, rec::device::kShortVersion, rec::device::kNameIndex, {}, false);
    std::array<std::uint8_t, rec::device::list::kSize> d{};
    // The first match in name order wins: a drive /dev/rmt/0n matches a record for /dev/rmt/0.
    // Empty paths are skipped, as they would match any device.
    while (s.status() == db::ICC_OK && s.next(d) == db::ICC_OK) {
        const std::string_view path = rec::device::list::path.get(d.data());
        if (!path.empty() && device.substr(0, path.size()) == path) return rec::device::list::device_id.get(d.data());
    }
    return job::kNoDevice;
}

std::int32_t expiry_of_run() {
    // Retention counts from the start of the run in whole days: 30 days add 2592000 seconds.
    return v::start_time.get(sm1) + v::retention_days.get(sm1) * kDay;
}

void start_fields(std::uint8_t* r) {
    // Without a start time in the segment, the one already in the record is kept.
    if (v::start_time.get(sm1) > 0) job::start_time.set(r, v::start_time.get(sm1));
    job::expiry.set(r, expiry_of_run());
    job::origin_run_id.set(r, v::origin_run_id.get(sm1));
    job::state.set(r, job::kStarted);
    job::volume_wait.set(r, v::volume_wait_total.get(sm1));
}

// Step 5: the run's own job record and its switch records.
bool create_job(int phase) {
    auto& r = kvlloadrec;
    r.fill(0);
    // The id goes in as -1 and is read back from the record after the write, which is where the
    // new number comes from.
    job::job_id.set(r.data(), -1);
    for (auto f : {job::perm_owner, job::perm_group, job::perm_other}) f.set(r.data(), 7);
    // Phase 3 with a buffer segment knows the tape file being written; in other cases the first
    // file is 0.
    job::first_tape_file.set(r.data(), phase == 3 && this_process->sm2 ? bs::tape_file.get(this_process->sm2) : 0);
    job::launcher_word.set(r.data(), -1);
    start_fields(r.data());
    job::pool_id.set(r.data(), read_ok(kvlpoolrec.data()) ? pool::pool_id.get(kvlpoolrec.data()) : 0);
    job::kind.set(r.data(), job::kBackup);
    std::string user, group;
    std::int32_t uid = 0, gid = 0;
    getusergrp(7, user, uid, group, gid);
    job::user.set(r.data(), user);
    job::group.set(r.data(), group);
    const std::string device =
        this_process->sm2 ? std::string(bs::device_name.get(this_process->sm2)) : v::unit_device(sm1, 0);
    // A tape is tied to a device record through its id. A disk file has none, so its name and host
    // go into the job record itself.
    if (v::tape_device.get(sm1) == 1) {
        job::device_id.set(r.data(), device_id_of(device));
    } else {
        job::device_id.set(r.data(), job::kDiskFile);
        job::device_name.set(r.data(), v::unit_device(sm1, 0));
        job::host.set(r.data(), v::host_name.get(sm1));
    }
    int icc = kvldb_write_record(kvldbfd, job::kType, job::kVersion, r.data(), static_cast<int>(job::kSize));
    if (icc != db::ICC_OK) {
        // The connection is given up here, so later updates find it closed and do nothing. Only a
        // run that takes its volumes from a pool ends over this.
        close_dump_db();
        mark_unread(r.data());
        if (volume_list()) {
            kvl_msg(kFatal, 408, 1, 281, {icc_text(icc)});
            fail_run(icc);
        }
        return false;
    }
    // The switch records carry this id, so they can be written only after the job record.
    const std::int32_t id = job::job_id.get(r.data());
    write_job_switches(id);
    // What a connection writes stays locked until it lets go: the other
    // drives read the record with a lock of their own.
    (void)kvldb_unlock_all(kvldbfd);
    v::own_job_id.set(sm1, id);
    return true;
}

// Step 6: the launcher's job record, read (and in phase 1 started).
void take_job(int phase) {
    const std::int32_t id = v::job_record.get(sm1);
    int icc = db::ICC_NOTFOUND;
    // Any failure is tried again, not just a missing record. There are 62 reads with a one-second
    // pause between them, so it takes at least 61 seconds to give up.
    for (int t = 0; t < kJobReadTries; ++t) {
        icc = read_job(id, true);
        if (icc == db::ICC_OK) break;
        if (t + 1 < kJobReadTries) ::sleep(1);
    }
    if (icc != db::ICC_OK) {
        mark_unread(kvlloadrec.data());
        kvl_msg(kFatal, 409, 1, 282, {decimal(id), icc_text(icc)});
        fail_run(icc);
        return;
    }
    // Later phases need just the contents, so the lock taken by the read is let go without a
    // change.
    if (phase != 1) {
        (void)kvldb_unlock_all(kvldbfd);
        return;
    }
    auto* r = kvlloadrec.data();
    start_fields(r);
    job::first_tape_file.set(r, 0);
    // These words lie in the ranges copy_run_counters fills later. Zeroing them keeps the figures
    // of an earlier start out of this one.
    for (std::size_t off : {40, 44, 48}) layout::put_i32(r + off, 0);
    for (std::size_t off = 56; off <= 96; off += 4) layout::put_i32(r + off, 0);
    layout::put_i32(r + 104, 0);
    job::request_text.set(r, "");
    if (icc = modify_job(); icc != db::ICC_OK) {
        kvl_msg(kFatal, 409, 1, 282, {decimal(id), icc_text(icc)});
        fail_run(icc);
    }
}

// Step 8: the listed volumes claimed for this job, or volumes of the pool.
void claim_volumes() {
    v::current_volume.set(sm1, -1);
    const std::int32_t job_id = run_job_id();
    const std::int32_t pool_id = pool::pool_id.get(kvlpoolrec.data());
    // The count comes from shared memory, so it is held to the size of the table.
    const int n = std::clamp(v::volume_id_count.get(sm1), 0, static_cast<int>(v::volume_ids.count));
    for (int e = 0; e < n; ++e) {
        const std::string name = volume_name(e);
        std::array<std::uint8_t, vol::kSize> r{};
        int icc = read_pool_volume(kvldbfd, name, pool_id, true, r);
        if (icc != db::ICC_OK) {
            kvl_msg(dest::operator_error, 408, 1, 285, {name, icc_text(icc)});
            // With -1 here, kvlmenusetup passes over the entry when it releases volumes, because
            // this job does not hold it.
            sequence_word(e).set(sm1, -1);
            continue;
        }
        // A labelling run just reads the volume and leaves its mark alone.
        if (!labelling()) {
            vol::job_mark.set(r.data(), job_id);
            if (icc = modify_volume(kvldbfd, r); icc != db::ICC_OK) {
                kvl_msg(dest::notice, 408, 1, 285, {name, icc_text(icc)});
                sequence_word(e).set(sm1, -1);
                continue;
            }
        }
        (void)kvldb_unlock_all(kvldbfd);
        // The first listed volume that could be claimed becomes the current one.
        if (v::current_volume.get(sm1) < 0) v::current_volume.set(sm1, e);
    }
    if (v::current_volume.get(sm1) < 0) {
        // Volumes of the pool, one per drive in a parallel run: drive 0
        // writes the first taken.
        const int wanted = v::parallel.get(sm1) != 0 ? std::max(v::drives.get(sm1), 1) : 1;
        int first_taken = -1;
        for (int k = 0; k < wanted; ++k) {
            if (kvlgetnewvol() == db::ICC_OK) {
                // kvlgetnewvol has just added its volume to the end of the list, so its entry is
                // the count less one.
                if (first_taken < 0) first_taken = v::volume_id_count.get(sm1) - 1;
            } else if (labelling()) {
                // A pool with no volume to give is no obstacle to labelling: a new volume is
                // registered instead.
                kvlmupvolid();
                first_taken = 0;
            } else {
                // Getting fewer volumes than drives is accepted here; with none at all the current
                // volume becomes -1.
                break;
            }
        }
        v::current_volume.set(sm1, first_taken);
    }
    const int current = v::current_volume.get(sm1);
    if (current >= 0 && current < v::volume_id_count.get(sm1)) {
        // After several volumes were taken, kvlvolrec holds the last one. Reading again brings in
        // the record of the current volume, and a slot above 0 there replaces the stacker element.
        if (read_run_volume(volume_name(current)) == db::ICC_OK) {
            (void)kvldb_unlock_all(kvldbfd);
            v::stacker_element.set(sm1, vol::slot.get(kvlvolrec.data()) > 0 ? vol::slot.get(kvlvolrec.data())
                                                                               : v::stacker_element.get(sm1));
        }
    }
}

// A run that needs no records looks for a database only where one can be.
bool database_expected() {
    return v::job_record.get(sm1) > 0 || volume_list() || database_may_exist();
}

bool open_db() {
    // An earlier connection is closed first, so each phase starts with one of its own.
    close_dump_db();
    if (!database_expected()) return false;
    int sock = -1;
    int icc = kvldb_open_database(kvlDirPath("db").c_str(), &sock);
    if (icc != db::ICC_OK || sock < 0) {
        // Only a run with a launcher's job or a volume pool ends when the database cannot be
        // reached; others get false and carry on.
        if (v::job_record.get(sm1) > 0 || volume_list()) {
            // The open can report success and still give no usable socket. That case is shown as a
            // connection failure, since a status of 0 would read as success.
            kvl_msg(kFatal, 408, 1, 281, {icc_text(icc != 0 ? icc : db::ICC_CONNFAIL)});
            fail_run(icc != 0 ? icc : db::ICC_CONNFAIL);
        }
        return false;
    }
    kvldbfd = sock;
    return true;
}

// Whether the job record the drive 0 writer made is this run's: the id
// word alone cannot tell (its default is a real id).
bool own_record_made() {
    const std::int32_t id = v::own_job_id.get(sm1);
    // The read replaces kvlloadrec even when the comparison below then says no.
    if (id <= 0 || read_job(id, false) != db::ICC_OK) return false;
    return job::origin_run_id.get(kvlloadrec.data()) == v::origin_run_id.get(sm1) &&
           job::start_time.get(kvlloadrec.data()) == v::start_time.get(sm1) &&
           job::kind.get(kvlloadrec.data()) == job::kBackup;
}

}  // namespace

bool database_open() noexcept { return kvldbfd >= 0; }

bool database_may_exist() {
    // Either entry will do: a database directory here, or the qordbhost file.
    return ::access(kvlDirPath("db").c_str(), F_OK) == 0 || ::access(kvlDirPath("qordbhost").c_str(), F_OK) == 0;
}

void close_dump_db() {
    // Calling this with nothing open does no harm, which open_db relies on.
    if (kvldbfd < 0) return;
    (void)kvldb_unlock_all(kvldbfd);
    (void)kvldb_close(kvldbfd);
    kvldbfd = -1;
}

std::int32_t run_job_id() {
    // The launcher's record comes before one the run made itself. Without a segment, or with
    // neither record, the result is 0 or whatever the own id word holds.
    const std::int32_t j = sm1 ? v::job_record.get(sm1) : 0;
    return j > 0 ? j : (sm1 ? v::own_job_id.get(sm1) : 0);
}

// Phase 1 starts the launcher's job but creates none, phase 3 also claims volumes, and phase 4
// reconnects and keeps the records already read. Each phase opens the connection anew, and without
// one nothing more happens.
void kvldmpinitdb(int phase) {
    if (!sm1) return;
    if (phase != 4) {
        mark_unread(kvlloadrec.data());
        mark_unread(kvlpoolrec.data());
        mark_unread(kvlvolrec.data());
    }
    if (!open_db()) return;
    if (phase == 4) {
        // Copying the id to job_record lets kvlmenusetup update a job the run made itself, since
        // it looks at that word alone.
        if (v::job_record.get(sm1) <= 0 && own_record_made()) v::job_record.set(sm1, v::own_job_id.get(sm1));
        return;
    }
    // Claiming volumes needs the pool's id, so the pool is read before that. Failure ends the run,
    // as it has no other source of volumes.
    if (volume_list() && phase != 1) {
        int icc = kvlGetPoolRec(kvldbfd, v::volume_pool.get(sm1), false, kvlpoolrec);
        if (icc != db::ICC_OK) {
            mark_unread(kvlpoolrec.data());
            kvl_msg(kFatal, 409, 1, 283, {v::volume_pool.str(sm1), icc_text(icc)});
            fail_run(icc);
            return;
        }
    }
    // Drive 0 creates or takes the job and claims the volumes. The other drives just read the job,
    // and a missing record is no error for them.
    if (phase == 3 && drive() != 0) {
        if (read_job(run_job_id(), true) != db::ICC_OK) mark_unread(kvlloadrec.data());
        (void)kvldb_unlock_all(kvldbfd);
        return;
    }
    if (!labelling()) {
        if (v::job_record.get(sm1) <= 0) {
            // In phase 1 a run without a launcher's record stops here. In later phases a failed
            // create_job stops it too, so no volumes are claimed without a job.
            if (phase == 1 || !create_job(phase)) return;
        } else {
            take_job(phase);
        }
    }
    if (phase == 3 && volume_list() && v::remote_host.get(sm1) == 0 && database_open()) claim_volumes();
}

void copy_run_counters(std::span<std::uint8_t, job::kSize> r, const std::uint8_t* block) {
    // {job record offset, status block offset, length}
    struct Copy {
        std::size_t to, from, n;
    };
    constexpr Copy copies[] = {{40, 8, 16}, {56, 284, 4}, {60, 280, 4}, {64, 288, 20}, {84, 324, 8}, {92, 308, 16}};
    // The first entry, for example, moves 16 bytes from offset 8 of the status block to offset 40
    // of the job record. The six entries together copy 68 bytes.
    for (const auto& c : copies) std::memcpy(r.data() + c.to, block + c.from, c.n);
}

// Mode 2 settles the volume this drive has written. Mode 1 stores the run's final figures in the
// job record and then gives back listed volumes that were not used. It needs an open database, and
// mode 2 a buffer segment as well.
void kvlmenusetup(int mode, double volume_bytes) {
    if (!database_open() || !sm1 || (mode == 2 && !this_process->sm2)) return;
    if (mode == 1 && !labelling() && v::job_record.get(sm1) > 0) {
        const std::int32_t id = v::job_record.get(sm1);
        int icc = read_job(id, true);
        if (icc != db::ICC_OK) {
            kvl_msg(dest::operator_error, 409, 1, 282, {decimal(id), icc_text(icc)});
        } else {
            std::array<std::uint8_t, bstat::kSize> block{};
            int length = 0;
            getbstatbuf(block, length);
            job::state.set(kvlloadrec.data(), v::run_state.get(sm1));
            copy_run_counters(kvlloadrec, block.data());
            job::request_text.set(kvlloadrec.data(), v::request_text.get(sm1));
            if (icc = modify_job(); icc != db::ICC_OK)
                kvl_msg(dest::operator_report, 407, 1, 278, {icc_text(icc), "kvlmenusetup:ld rec modify"});
        }
    }
    if (!volume_list()) return;
    if (mode == 2) {
        // A run that writes nothing leaves the volume record as it is, as does one whose record
        // was not read or was already settled by record_volume_full.
        if (v::nowrite.get(sm1) != 0 || !read_ok(kvlvolrec.data())) return;
        auto* r = kvlvolrec.data();
        const double left = hl_to_fp(vol::remaining_millions.get(r), vol::remaining_rest.get(r)) - volume_bytes;
        std::int32_t hi = 0, lo = 0;
        // More may fit on a volume than its nominal size says. Writing 500 bytes with 300 left
        // gives 0 instead of -200.
        fp_to_hl(std::max(left, 0.0), hi, lo);
        vol::remaining_millions.set(r, hi);
        vol::remaining_rest.set(r, lo);
        // The next dump goes behind the file just written: after file 3 the record says 4. With
        // nothing written the old number stays.
        if (!labelling() && volume_bytes > 0) vol::next_file.set(r, bs::tape_file.get(this_process->sm2) + 1);
        vol::job_mark.set(r, released_mark(vol::job_mark.get(r)));
        if (int icc = modify_volume(kvldbfd, kvlvolrec); icc != db::ICC_OK)
            kvl_msg(dest::operator_report, 407, 1, 278, {icc_text(icc), "kvlmenusetup:vol rec modify"});
        return;
    }
    const int n = std::clamp(v::volume_id_count.get(sm1), 0, static_cast<int>(v::volume_ids.count));
    for (int e = 0; e < n; ++e) {
        // Entries at 0 are still as append_volume made them; a failed claim has -1 here.
        if (sequence_word(e).get(sm1) != 0) continue;
        const std::string name = volume_name(e);
        // The key is the name with its closing zero byte, so the name must leave room for that
        // byte in the field.
        if (name.empty() || name.size() >= vol::kNameWidth) continue;
        std::vector<std::uint8_t> key(name.begin(), name.end());
        key.push_back(0);
        std::array<std::uint8_t, vol::kSize> r{};
        if (first_record(kvldbfd, vol::kType, vol::kVersion, vol::kNameIndex, key, true, r) != db::ICC_OK) continue;
        // The lock from the read lasts until modify_volume, so no other drive changes the record
        // between the two.
        vol::job_mark.set(r.data(), released_mark(vol::job_mark.get(r.data())));
        (void)modify_volume(kvldbfd, r);
    }
}

// On success the record stays locked, so the caller must unlock or modify it. On failure the old
// contents of kvlvolrec are marked unread.
int read_run_volume(std::string_view name) {
    int icc = read_pool_volume(kvldbfd, name, pool::pool_id.get(kvlpoolrec.data()), true, kvlvolrec);
    if (icc != db::ICC_OK) mark_unread(kvlvolrec.data());
    return icc;
}

int kvlgetnewvol() {
    if (!volume_list() || !database_open()) return db::ICC_NOTFOUND;
    int icc = kvlgetpoolvol(kvldbfd, pool::pool_id.get(kvlpoolrec.data()), 0, kvlvolrec);
    if (icc != db::ICC_OK) {
        mark_unread(kvlvolrec.data());
        return icc;
    }
    auto* r = kvlvolrec.data();
    // The sign records who made the volume. For job 12 a mark of 0 becomes 12 and -1 becomes -12;
    // released_mark later turns these back into 0 and -1.
    vol::job_mark.set(r, held_mark(vol::job_mark.get(r), run_job_id()));
    const std::string name(vol::name.get(r));
    if (icc = modify_volume(kvldbfd, kvlvolrec); icc != db::ICC_OK) {
        kvl_msg(kFatal, 408, 1, 285, {name, icc_text(icc)});
        fail_run(icc);
        return icc;
    }
    // The volume joins the list only once the database has accepted the mark.
    append_volume(name);
    return db::ICC_OK;
}

namespace {

// Nominal size of a device type, in millions of bytes; a volume a dump
// registers on a dlt pool gets none.
std::int32_t nominal_millions(std::int32_t type) {
    return type == 5 ? 0 : static_cast<std::int32_t>(medium_size(type));
}

// The number after the pool's highest "<prefix><digits>" name; 0 when the
// pool has volumes and none of them is named so; -1 on a search failure.
long long next_volume_number(std::string_view prefix) {
    std::string highest;
    std::set<std::string, std::less<>> names;
    if (find_highest_pool_vol(kvldbfd, pool::pool_id.get(kvlpoolrec.data()), prefix, highest, &names) != db::ICC_OK)
        return -1;
    // A pool without volumes starts at 1.
    if (names.empty()) return 1;
    // With prefix ABC and highest name ABC007 this leaves 007, then 7 without the zeros, and the
    // result is 8. The min keeps substr in range when the name is shorter than the prefix.
    std::string_view digits = std::string_view(highest).substr(std::min(prefix.size(), highest.size()));
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    // Ten digits fit a long long with ease; a longer number is turned down with 0.
    if (highest.empty() || digits.size() > 10) return 0;
    long long value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value + 1;
}

}  // namespace

// Registers a new volume in the pool under the next free number and adds it to the run's list. The
// name is built from the pool's prefix, so a blank prefix ends the run.
void kvlmupvolid() {
    const std::string prefix(pool::prefix.get(kvlpoolrec.data()));
    if (prefix.find_first_not_of(' ') == std::string::npos) {
        kvl_msg(dest::question | kEndsRun, 411, 1, 279, {v::volume_pool.str(sm1)});
        fail_run(db::ICC_NOTFOUND);
        return;
    }
    int icc = db::ICC_OK;
    // A failed write starts over with a new search, because another run may have taken the number
    // in the meantime.
    for (int attempt = 0; attempt < kWriteTries; ++attempt) {
        long long number = 0;
        // Both 0 and -1 are tried again, one second apart. After 30 searches without a number the
        // run ends.
        for (int search = 0; search < kNameSearches && number <= 0; ++search) {
            if (search > 0) ::sleep(1);
            number = next_volume_number(prefix);
        }
        if (number <= 0) {
            kvl_msg(dest::question | kEndsRun, 411, 1, 279, {v::volume_pool.str(sm1)});
            fail_run(db::ICC_NOTFOUND);
            return;
        }
        auto* r = kvlvolrec.data();
        const auto* p = kvlpoolrec.data();
        kvlvolrec.fill(0);
        vol::volume_id.set(r, -1);
        vol::pool_id.set(r, pool::pool_id.get(p));
        vol::device_type.set(r, pool::media_type.get(p));
        const std::int32_t millions = nominal_millions(pool::media_type.get(p));
        // Capacity and remaining space start out equal, in millions; the rest of the remaining
        // space is 0 from the fill above.
        vol::capacity_millions.set(r, millions);
        vol::remaining_millions.set(r, millions);
        vol::max_uses.set(r, pool::max_uses.get(p));
        const bool stacker = v::stacker_flag.get(sm1) == 1;
        // A stacker volume gets a slot of at least 1, since 0 stands for no slot.
        vol::slot.set(r, stacker ? std::max(v::stacker_element.get(sm1), 1) : 0);
        // The negative mark shows that a job made this volume, and it becomes -1 on release.
        vol::job_mark.set(r, -run_job_id());
        char name[64];
        // Numbers have at least three digits: 7 gives 007, while 1000 keeps its four.
        std::snprintf(name, sizeof name, "%s%03lld", prefix.c_str(), number);
        vol::name.set(r, name);
        vol::pool_text.set(r, pool::text.get(p));
        icc = kvldb_write_record(kvldbfd, vol::kType, vol::kVersion, r, static_cast<int>(vol::kSize));
        if (icc == db::ICC_OK) {
            (void)kvldb_unlock_all(kvldbfd);
            append_volume(name);
            return;
        }
    }
    mark_unread(kvlvolrec.data());
    kvl_msg(kFatal, 458, 1, 376, {icc_text(icc)});
    fail_run(icc);
}

// Notes that this job has begun on the volume and adds a record tying the two together. use_number
// goes up only when there is a pool, a connection and a volume record, so numbering does not
// advance for unrecorded volumes.
void record_volume_start(int& use_number) {
    if (!volume_list() || !database_open() || !read_ok(kvlvolrec.data())) return;
    auto* r = kvlvolrec.data();
    const std::int32_t job_id = run_job_id();
    vol::job_mark.set(r, held_mark(vol::job_mark.get(r), job_id));
    vol::use_count.set(r, std::max(v::volume_use_number.get(sm1), 0));
    const std::int32_t job_expiry = read_ok(kvlloadrec.data()) ? job::expiry.get(kvlloadrec.data()) : expiry_of_run();
    // The expiry is only ever moved later, so a job with short retention does not cut short the
    // protection of older data on the same volume.
    if (job_expiry > vol::expiry.get(r)) vol::expiry.set(r, job_expiry);
    (void)modify_volume(kvldbfd, kvlvolrec);
    std::array<std::uint8_t, rec::voluse::kSize> u{};
    rec::voluse::job_id.set(u.data(), job_id);
    rec::voluse::volume_id.set(u.data(), vol::volume_id.get(r));
    rec::voluse::sequence.set(u.data(), use_number);
    (void)kvldb_write_record(kvldbfd, rec::voluse::kType, rec::voluse::kVersion, u.data(), static_cast<int>(u.size()));
    (void)kvldb_unlock_all(kvldbfd);
    ++use_number;
}

void record_volume_full() {
    if (!volume_list() || !database_open() || !read_ok(kvlvolrec.data())) return;
    auto* r = kvlvolrec.data();
    // A full volume has no room left, whatever the byte count would say.
    vol::remaining_millions.set(r, 0);
    vol::remaining_rest.set(r, 0);
    vol::next_file.set(r, bs::tape_file.get(this_process->sm2) + 1);
    vol::job_mark.set(r, released_mark(vol::job_mark.get(r)));
    (void)modify_volume(kvldbfd, kvlvolrec);
    // Marking the record unread keeps a later kvlmenusetup in mode 2 from settling the same volume
    // twice.
    mark_unread(r);
}

// Stores the state it is given, with the current counters, in the job record read earlier. A
// failed update is reported but does not end the run.
void record_run_state(int state) {
    if (!database_open() || !read_ok(kvlloadrec.data()) || !sm1) return;
    std::array<std::uint8_t, bstat::kSize> block{};
    int length = 0;
    getbstatbuf(block, length);
    job::state.set(kvlloadrec.data(), state);
    copy_run_counters(kvlloadrec, block.data());
    if (int icc = modify_job(); icc != db::ICC_OK)
        kvl_msg(dest::operator_report, 407, 2, 278, {icc_text(icc), "kvlchgstat:ld rec modify"});
}

// Returns -1 when the database cannot tell, 0 when the pool or the volume is not registered, and
// the expiry otherwise, so a caller can tell a failure from an unknown volume. It reads into local
// records, leaving the run's own copies untouched.
std::int32_t volume_expiry(std::string_view pool_name, std::string_view volume) {
    if (!database_open()) return -1;
    std::array<std::uint8_t, pool::kSize> p{};
    int icc = kvlGetPoolRec(kvldbfd, pool_name, false, p);
    if (icc == db::ICC_NOTFOUND) return 0;
    if (icc != db::ICC_OK) return -1;
    std::array<std::uint8_t, vol::kSize> r{};
    icc = read_pool_volume(kvldbfd, volume, pool::pool_id.get(p.data()), false, r);
    if (icc == db::ICC_NOTFOUND) return 0;
    if (icc != db::ICC_OK) return -1;
    return vol::expiry.get(r.data());
}

}  // namespace qor::dump
