/*
 * Carries one backup job from definition to queue or to a running command. The entry function
 * opens its own connection, lends it to the definition, and obtains a job record, either freshly
 * written or read under lock by id. That one in-memory record then passes to the queueing or the
 * starting path, which changes its fields and stores it again. The record must have its id before
 * either path runs, since switch records, mount choices and the command line are all tied to it.
 */
#include "char/launch/dumprun.h"

#include <ctime>
#include <optional>

#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/restoredef.h"
#include "char/launch/cmdline.h"
#include "char/launch/jobs.h"
#include "char/launch/wakeup.h"
#include "common/dates.h"
#include "db/protocol.h"

namespace qor::launch {

namespace bdef = defs::bdefrec;
namespace jv = db::rec::jobvol;

namespace {

// The definition reads its records through the launcher's connection while
// it runs and gets its own back afterwards.
struct UseConnection {
    defs::BackupDefinition& def;
    int saved;
    UseConnection(defs::BackupDefinition& d, int fd) : def(d), saved(d.connection) { def.connection = fd; }
    ~UseConnection() { def.connection = saved; }
};

std::string run_host_of(const defs::BackupDefinition& def) {
    // The switch can be on without a value; that case falls through to this host as well.
    if (defs::getswitch(def.switches, defs::code::run_host))
        if (const std::string* h = defs::getswitchval(def.switches, defs::code::run_host, 0)) return *h;
    return defs::this_host();
}

// Only the last byte of the name decides, so the test also holds in a later process that has just
// read the definition from the database. The empty check must come first, because back() on an
// empty string is undefined.
bool is_temporary(const defs::BackupDefinition& def) {
    const std::string name = bdef::name.str(def.record.data());
    return !name.empty() && name.back() == kTemporaryMark;
}

std::string temporary_name() {
    const std::time_t now = now32();
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[64] = {};
    std::strftime(text, sizeof text, defs::dateorder.c_str(), &tm);
    return std::string("temp.") + text + kTemporaryMark;
}

// Shows the refusal of a definition without device record or path.
bool new_job(Widget* parent, int mode, const defs::BackupDefinition& def, JobRecord& rec) {
    // Passing false for the name means a job made from a changed definition starts with an empty
    // name field.
    if (new_job_record(mode, def, false, rec)) return true;
    show_error(parent, kMsgNoDevice);
    return false;
}

// Queues the job: the definition's unsaved changes stored as a temporary
// definition, the job marked pending, the daemon woken.
int queue_job(Widget* parent, Connection& db, defs::BackupDefinition& def, JobRecord& rec, bool made_job,
              const std::string& run_host) {
    const std::int32_t job_id = job::job_id.get(rec.data());
    // This copy is taken before any field changes, so that undo can put an existing job back
    // exactly as it was read.
    JobRecord before = rec;
    (void)write_job_switch(db.fd(), job_id, kRunHostSwitch, run_host);
    // Holds a value only when a temporary definition was needed, so it serves both as the backup
    // copy and as the flag that there is something to give back or delete.
    std::optional<defs::BackupDefinition> kept;
    const auto give_back = [&] {
        if (!kept) return;
        def.record = kept->record;
        def.saved_name = kept->saved_name;
    };
    if (def.changed) {
        kept = def;
        // From here until give_back the caller's definition poses as the temporary one. Its old
        // number is dropped before the write, and the number it has after the write is the one the
        // job record gets.
        bdef::name.set(def.record.data(), temporary_name());
        for (const auto& p : {bdef::perm_owner, bdef::perm_group, bdef::perm_other}) p.set(def.record.data(), 1);
        def.saved_name.clear();
        def.set_number(-1);
        if (const int icc = defs::kvlwrtdump(db.fd(), def); icc != db::ICC_OK) {
            show_error(parent, kMsgTempDefinition, {bdef::name.str(def.record.data()), std::to_string(icc)});
            give_back();
            return -1;
        }
    }
    // A failure from here on takes back what this call stored.
    const auto undo = [&] {
        // The deletion has to precede give_back: def.number() still names the temporary definition
        // here, and after the record is restored it would name the caller's own.
        if (kept) (void)defs::kvldmpdel(2, db.fd(), def.number());
        if (made_job) (void)defs::kvllddel(2, db.fd(), job_id);
        else (void)modify_job(db.fd(), before);
        give_back();
    };
    // With a temporary definition in use this is its number, otherwise that of the saved
    // definition.
    defs::jobrec::definition.set(rec.data(), def.number());
    job::start_time.set(rec.data(), 0);
    job::pending.set(rec.data(), kPending);
    job::state.set(rec.data(), kQueued);
    if (const int icc = modify_job(db.fd(), rec); icc != db::ICC_OK) {
        show_error(parent, kMsgJobRecord, {std::to_string(icc)});
        undo();
        return -1;
    }
    const int woken = kvlsigback(db.fd());
    if (woken != 0) {
        show_error(parent, kMsgNoWakeup);
        // Without unsaved changes the job stays queued for the daemon's next
        // look; a temporary definition is not left behind.
        if (kept) undo();
        return -1;
    }
    // On success the temporary definition stays in the database for the run to read; only the
    // caller's copy in memory returns to its former contents.
    give_back();
    return 0;
}

// Starts the backup command for the job.
int start_job(Widget* parent, int mode, Connection& db, defs::BackupDefinition& def, JobRecord& rec,
              const std::string& run_host) {
    const std::int32_t job_id = job::job_id.get(rec.data());
    // Must run before the arguments are built, because it changes the switches and device from
    // which the command line is made.
    take_mount_choices(db.fd(), def, job_id);
    ArgVector argv;
    std::string index;
    std::int32_t base = 0;
    kvldumpMakeArgs(def, argv, job_id, index, run_host, &base, parent);
    // The arguments are complete by now, so the stored temporary definition is no longer needed.
    // The job's reference becomes -1 so that it does not point to a deleted record.
    if (is_temporary(def)) {
        (void)defs::kvldmpdel(2, db.fd(), def.number());
        defs::jobrec::definition.set(rec.data(), -1);
    }
    job::base_run.set(rec.data(), base);
    job::start_time.set(rec.data(), now32());
    job::pending.set(rec.data(), kNotPending);
    // Stored before the command starts, so a failed write returns without launching anything.
    if (const int icc = modify_job(db.fd(), rec); icc != db::ICC_OK) {
        show_error(parent, kMsgJobRecord, {std::to_string(icc)});
        return -1;
    }
    if (mode == kRunNow) (void)kvldumpDefaultLoadSwitches(db.fd(), def, index, run_host, job_id);
    pid_t pid = -1;
    if (start_command("qorbackup", argv.argv(), true, pid) != 0) {
        // Nothing will ever update the job: it failed.
        job::state.set(rec.data(), job::kFailed);
        (void)modify_job(db.fd(), rec);
        return -1;
    }
    return static_cast<int>(pid);
}

}  // namespace

bool new_job_record(int mode, const defs::BackupDefinition& def, bool with_name, JobRecord& rec) {
    const auto* d = def.record.data();
    auto* r = rec.data();
    // Checked before the record is cleared, so a refused call leaves the caller's record
    // untouched. An empty path matters only for a disk file; other device ids pass with an empty
    // name.
    if (bdef::device_id.get(d) == job::kDiskFile && bdef::device_name.get(d).empty()) return false;
    rec.fill(0);
    job::perm_owner.set(r, bdef::perm_owner.get(d));
    job::perm_group.set(r, bdef::perm_group.get(d));
    job::perm_other.set(r, bdef::perm_other.get(d));
    job::device_id.set(r, bdef::device_id.get(d));
    defs::jobrec::source_word.set(r, bdef::device_sub.get(d));
    defs::jobrec::definition.set(r, bdef::number.get(d));
    defs::jobrec::word7.set(r, -1);
    // A placeholder: queueing replaces it with 0, and an immediate start with the current time.
    job::start_time.set(r, kNewJobStart);
    job::state.set(r, kQueued);
    // Only a preview gets kind 2; a queued job and a background run both get kind 1.
    job::kind.set(r, mode == kPreviewNow ? kBackupPreview : kBackupRun);
    job::pending.set(r, kNotPending);
    if (with_name || !def.changed) defs::jobrec::name.set(r, bdef::name.get(d));
    defs::jobrec::owner.set(r, bdef::owner.get(d));
    job::group.set(r, bdef::group.get(d));
    // For any other device these two fields keep the zeros from the fill above.
    if (bdef::device_id.get(d) == job::kDiskFile) {
        defs::jobrec::device_path.set(r, bdef::device_name.get(d));
        defs::jobrec::device_host.set(r, bdef::device_host.get(d));
    }
    return true;
}

// The volumes and premounted devices the volume-mount dialog set aside for
// the job become the definition's switches 130 and 75 (the first premount
// its device), and their records go.
void take_mount_choices(int connection, defs::BackupDefinition& def, std::int32_t job_id) {
    constexpr int kVolumes = 130, kPremount = 75;
    struct Kind {
        int type, index;
    };
    // Both kinds go through the same loop. Volumes 7 and 9 give switch 130 the values 7 and 9;
    // premounts 4, 5 and 6 make 4 the device and give switch 75 the values 5 and 6.
    for (const Kind k : {Kind{jv::kType, jv::kIndex}, Kind{jv::kPremountType, jv::kPremountIndex}}) {
        defs::Search s(connection, k.type, jv::kVersion, k.index, defs::key_of({job_id}), true);
        std::array<std::uint8_t, jv::kSize> r{};
        bool first = true;
        while (s.status() == db::ICC_OK && s.next(r) == db::ICC_OK) {
            const std::int32_t value = jv::value.get(r.data());
            if (k.type == jv::kType) {
                // The old list is switched off only once a record has been found, so a job with no
                // volume records keeps the volumes of its definition.
                if (first) defs::offswitch(def.switches, kVolumes);
                defs::changeswitchval(def.switches, kVolumes, std::to_string(value), -1);
            } else if (first) {
                // A lone premount record therefore sets the device and leaves switch 75 off.
                defs::offswitch(def.switches, kPremount);
                bdef::device_id.set(def.record.data(), value);
            } else {
                defs::changeswitchval(def.switches, kPremount, std::to_string(value), -1);
            }
            first = false;
            // The search used the job id alone, but the deletion adds the value, so that it
            // addresses the record just taken over and not the job's remaining ones.
            const auto key = defs::key_of({job_id, value});
            (void)kvldb_delete_record(connection, k.type, jv::kVersion, k.index, key.data(),
                                      static_cast<int>(key.size()));
        }
    }
}

int kvldumprun(Widget* parent, int mode, defs::BackupDefinition& def, std::int32_t& job_id) {
    Connection db;
    if (const int icc = db.open(); icc != db::ICC_OK) {
        show_error(parent, kMsgNoDatabase, {std::to_string(icc)});
        return -1;
    }
    // Declared after the connection, so it is destroyed first: the definition has its own
    // descriptor back before this one is closed, on every return path.
    UseConnection using_it(def, db.fd());
    std::string run_host = run_host_of(def);
    JobRecord rec{};
    // Remembered now because job_id is overwritten once the record is written; undo needs it to
    // choose between deleting the job and restoring it.
    const bool made_job = job_id < 0;
    if (made_job) {
        if (!new_job(parent, mode, def, rec)) return -1;
        if (const int icc = write_job(db.fd(), rec); icc != db::ICC_OK) {
            show_error(parent, kMsgJobRecord, {std::to_string(icc)});
            return -1;
        }
        job_id = job::job_id.get(rec.data());
    } else {
        if (const int icc = read_job(db.fd(), job_id, true, rec); icc != db::ICC_OK) {
            show_error(parent, kMsgJobRecord, {std::to_string(icc)});
            return -1;
        }
        std::string host;
        // The host stored when the job was queued takes precedence over the definition's switch,
        // so a later start uses the host chosen then. Without such a record the earlier choice
        // stands.
        if (read_job_switch(db.fd(), job_id, kRunHostSwitch, host)) run_host = host;
    }
    if (mode == kQueueJob) return queue_job(parent, db, def, rec, made_job, run_host);
    return start_job(parent, mode, db, def, rec, run_host);
}

}  // namespace qor::launch
