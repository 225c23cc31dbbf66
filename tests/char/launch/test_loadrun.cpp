// The restore launcher: restore jobs and their exact restore and verify
// command lines; a job stored for the scheduler daemon; a backup made by the
// backup launcher restored and verified through a job started at once; the
// job builder's pending jobs from chosen runs and template groups.
// qor-test-class: slow
#include "char/launch/loadrun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/restoredef.h"
#include "char/defs/texts.h"
#include "char/launch/dumprun.h"
#include "char/launch/ldjobs.h"
#include "char/launch/wakeup.h"
#include "db/records_fields.h"
#include "tests/char/defs/defstest.h"
#include "tests/char/launch/standin.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;
namespace R = qor::db::rec;
using namespace qor::defs;
using namespace qor::launch;

namespace {

using Words = std::vector<std::string>;
using Rec = std::vector<std::uint8_t>;

// Each test makes a Bench, which holds a connected database, a small source tree and some device
// records, then adds the runs it needs and calls the launcher. The restore being defined lives in
// global state (loadswitches, loadinclude, loadexclude, kvldumpfile) that all cases share. For
// that reason reset() or kvlinitload has to come first in a case, and the changes the case is
// about come after it. What the launcher did is then read from the argument vector, from the job
// records through jobs() and job(), or from a child's exit status and the files it restored.
struct Bench {
    defstest::Connected db;
    qortest::TempDir work{"qorloadrun"};
    // Members are initialised in the order they are declared, so work has to stand before these
    // paths, which are built from it.
    std::string tree = work / "tree", volume = work / "out.vol";
    std::int32_t tape = -1, far_tape = -1, changer = -1;

    Bench() {
        initmessages();
        // Order 1 is month, day, year. The expected "-dateformat mdy" and the date "12/31/99" in
        // the command lines depend on it.
        set_date_order(1);
        for (const char* f : {"a", "sub/b", "sub/c"}) qortest::make_file(tree + "/" + f, 2000);
        tape = device("TAPE", R::device::kDds, "/dev/nst0", this_host());
        // This device is on another host so that -remotedevice is needed. The one after it has a
        // changer model and two drives, which brings in the -drive word.
        far_tape = device("FAR", R::device::kFloppy, "/dev/fd0", "hostc");
        changer = device("JUKE", R::device::k8mm, "/dev/nst2", this_host(), 2, 2);
    }
    std::int32_t device(const std::string& name, std::int32_t type, const std::string& path, const std::string& host,
                        std::int32_t model = 0, std::int32_t drives = 1) {
        Rec d(R::device::kSize, 0);
        R::device::type.set(d.data(), type);
        R::device::changer_model.set(d.data(), model);
        R::device::drives.set(d.data(), drives);
        R::device::name.set(d.data(), name);
        R::device::path.set(d.data(), path);
        R::device::host.set(d.data(), host);
        // The write puts the new id into the buffer, so the id can be read only afterwards. EXPECT
        // is used because ASSERT returns without a value and cannot stand in a function that
        // returns one.
        EXPECT_EQ(kvldb_write_record(db.c, R::device::kType, R::device::kVersion, d.data(), static_cast<int>(d.size())), 0);
        return R::device::device_id.get(d.data());
    }
    // A finished backup run as the engine leaves it, on a disk file.
    std::int32_t backup_run(const std::string& device, std::int32_t tape_file) {
        Rec j(R::job::kSize, 0);
        // The same 6 goes to owner, group and other. The launcher test looks for it in the new
        // job, together with the user "ann", to show that both were taken over from the source
        // run.
        for (const auto& p : {R::job::perm_owner, R::job::perm_group, R::job::perm_other}) p.set(j.data(), 6);
        // The run counts as written to a disk file whatever its name is, so the device parameter
        // ends up only in the device name.
        R::job::device_id.set(j.data(), R::job::kDiskFile);
        R::job::first_tape_file.set(j.data(), tape_file);
        R::job::state.set(j.data(), R::job::kCompleted);
        R::job::user.set(j.data(), "ann");
        R::job::group.set(j.data(), "staff");
        R::job::device_name.set(j.data(), device);
        EXPECT_EQ(kvldb_write_record(db.c, R::job::kType, R::job::kVersion, j.data(), static_cast<int>(j.size())), 0);
        return R::job::job_id.get(j.data());
    }
    void volumes_of(std::int32_t job, const std::string& pool_name) {
        // An empty pool name leaves -1 here and writes no pool record, which is the case of
        // volumes without a pool.
        std::int32_t pool = -1;
        if (!pool_name.empty()) {
            Rec p(R::pool::kSize, 0);
            R::pool::name.set(p.data(), pool_name);
            ASSERT_EQ(kvldb_write_record(db.c, R::pool::kType, R::pool::kVersion, p.data(), static_cast<int>(p.size())), 0);
            pool = R::pool::pool_id.get(p.data());
        }
        // V2 is written before V1 although its sequence is higher. The expected "V1 V2" can then
        // come only from the sequence numbers, not from the order of writing.
        for (auto [name, sequence] : {std::pair{"V2", 2}, std::pair{"V1", 1}}) {
            Rec v(R::vol::kSize, 0);
            R::vol::pool_id.set(v.data(), pool);
            R::vol::name.set(v.data(), name);
            ASSERT_EQ(kvldb_write_record(db.c, R::vol::kType, R::vol::kVersion, v.data(), static_cast<int>(v.size())), 0);
            Rec u(R::voluse::kSize, 0);
            R::voluse::job_id.set(u.data(), job);
            // The use record ties job and volume together by id, so the volume has to be written
            // first to have one.
            R::voluse::volume_id.set(u.data(), R::vol::volume_id.get(v.data()));
            R::voluse::sequence.set(u.data(), sequence);
            ASSERT_EQ(kvldb_write_record(db.c, R::voluse::kType, R::voluse::kVersion, u.data(), static_cast<int>(u.size())), 0);
        }
    }
    std::vector<Rec> jobs() {
        std::vector<Rec> out;
        (void)dbtest::fetch_all(db.c, R::job::kType, R::job::kVersion, qor::db::index_condition(43, {}), R::job::kSize,
                                out);
        return out;
    }
    // Reads all jobs afresh on each call, so changes made by a child process are seen. An unknown
    // id gives an empty buffer; the command line test counts on that for source 999, a run that
    // was never written.
    Rec job(std::int32_t id) {
        for (auto& r : jobs())
            if (R::job::job_id.get(r.data()) == id) return r;
        return {};
    }
    // The restore being defined, reset as the restore entry does.
    void reset(std::int32_t device, const std::string& path) {
        // The id -1 asks for a fresh restore, where a job's id would load the one stored with it.
        // Device and path are set after the call, so whatever it leaves in them is replaced.
        // ASSERT ends only this function; the calling test goes on after a failure.
        ASSERT_EQ(kvlinitload(0, db.c, -1), 0);
        kvldumpfile.device = device;
        kvldumpfile.path = path;
    }
};

std::int32_t word(const Rec& r, qor::layout::Field<std::int32_t> f) { return f.get(r.data()); }

}  // namespace

TEST(RestoreCommandLine, RestoreJobsGiveTheirExactVectors) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    // The time filter is printed as a local date, so the zone has to be fixed for an exact
    // comparison. tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string H = this_host();
    // The tape file 2 should appear after a tape device, as in "/dev/nst0/2", but not after the
    // name of a disk file.
    const std::int32_t plain_run = b.backup_run("/vol/run.vol", 2);
    const std::int32_t pooled_run = b.backup_run("/vol/pooled.vol", 0);
    b.volumes_of(pooled_run, "weekly");
    const std::int32_t loose_run = b.backup_run("/vol/loose.vol", 0);
    b.volumes_of(loose_run, "");
    struct Case {
        const char* what;
        int mode;
        std::int32_t source;
        // Called in the loop just before the vector is built, not while the table is filled,
        // because every case works on the same global restore state.
        std::function<void()> setup;
        Words want;  // after the program word, the -dateformat word and its value; @ is the job id
    };
    const std::string F = b.work / "file.vol";
    // These words come from the default switches. Cases in which another word falls between them,
    // such as -index or -remotehost, write out their whole vector instead.
    const Words tail = {"-directory", "/", "-quiet", "-omessagedev", "/dev/null", "-background"};
    // Joins up to three word lists. Nested calls put words on both sides of the tail: with(start,
    // {"-devtype", "dds"}, with(tail, {}, {"/dev/nst0/2"})) gives the device type before the tail
    // and the device name at the very end.
    const auto with = [&](Words head, Words more = {}, Words after = {}) {
        Words w = std::move(head);
        w.insert(w.end(), more.begin(), more.end());
        w.insert(w.end(), after.begin(), after.end());
        return w;
    };
    const Words start = {"-menuresponse", "@", "-nonest"};
    const Case cases[] = {
        {"a disk file no run recorded", 0, 999, [&] { b.reset(-2, F); }, with(start, tail, {F})},
        {"the source run's device with its tape file", 0, plain_run, [&] { b.reset(-2, F); },
         with(start, tail, {"/vol/run.vol"})},
        {"a verify run never passes the index", kVerifyNow, plain_run,
         [&] {
             b.reset(-2, F);
             changeswitchval(loadswitches, 87, "/idx/run", 0);
         },
         with(start, tail, {"/vol/run.vol"})},
        {"the index, and no tape file after a device with one", 0, plain_run,
         [&] {
             b.reset(b.tape, "");
             // Words 267 and 268 come out as -progbuffer and -tapeblock, right behind the device
             // type.
             kvldumpfile.word(267) = 65536;
             kvldumpfile.word(268) = 512;
             // With an index named, the device stays "/dev/nst0" although the source run has tape
             // file 2. The next case names no index and ends in "/dev/nst0/2".
             changeswitchval(loadswitches, 87, "/idx/run", 0);
         },
         with(start, {"-devtype", "dds", "-progbuffer", "65536", "-tapeblock", "512", "-directory", "/", "-index",
                      "/idx/run", "-quiet", "-omessagedev", "/dev/null", "-background", "/dev/nst0"})},
        {"a device with a tape file", 0, plain_run, [&] { b.reset(b.tape, ""); },
         with(start, {"-devtype", "dds"}, with(tail, {}, {"/dev/nst0/2"}))},
        {"a floppy on another host", 0, 999, [&] { b.reset(b.far_tape, ""); },
         with(start, {"-devtype", "floppy", "-remotedevice", "hostc"}, with(tail, {}, {"/dev/fd0"}))},
        {"a disk file on another host", 0, 999,
         [&] {
             b.reset(-2, F);
             // A disk file has no device record to give its host, so the host is taken from here;
             // for the floppy above it came from the record.
             kvldumpfile.host = "hostd";
         },
         with(start, {"-remotedevice", "hostd"}, with(tail, {}, {F}))},
        {"another run host: the disk file and the list file are this host's", 0, 999,
         [&] {
             b.reset(-2, F);
             // The restore now runs on hostb. Seen from there, the disk file and the list file of
             // this host are remote, so the first needs -remotedevice and the second gets this
             // host's name and a colon in front.
             changeswitchval(loadswitches, 77, "hostb", 0);
             changeswitchval(loadswitches, 89, "/l", 0);
         },
         with(start, {"-remotedevice", H, "-listfile", H + ":/l", "-directory", "/", "-remotehost", "hostb", "-quiet", "-omessagedev",
                      "/dev/null", "-background", F})},
        {"a list file on this host, a time filter", 0, 999,
         [&] {
             b.reset(-2, F);
             changeswitchval(loadswitches, 89, "/l", 0);
             // The stored filter holds seconds; the command line gets "gt" and a date with the
             // time joined by a colon, so that it stays one word. 946684799 is the last second of
             // 1999 in UTC.
             changeswitchval(loadswitches, 1, "-TLA 946684799", 0);
         },
         with(start, {"-listfile", "/l", "-lastaccess", "gt", "12/31/99:23:59:59"}, with(tail, {}, {F}))},
        {"a byte range in the words the engine reads", 0, 999,
         [&] {
             b.reset(-2, F);
             // Each end of the range is a switch of its own and gives its own -byterange, the
             // start before the end.
             changeswitchval(loadswitches, 86, "100", 0);
             changeswitchval(loadswitches, 82, "200", 0);
         },
         with(start, tail, {"-byterange", "startbyte", "100", "-byterange", "endbyte", "200", F})},
        {"a key, collisions skipped, flat", 0, 999,
         [&] {
             b.reset(-2, F);
             // The stored value has the method in front of the key, and only "abc" goes behind
             // -encrypt.
             changeswitchval(loadswitches, 200, "DES abc", 0);
             onswitch(loadswitches, 204);
             onswitch(loadswitches, 38);
         },
         with(start, tail, {"-flat", "-collision", "skip", "-encrypt", "abc", F})},
        {"templates are one argument each", 0, 999,
         [&] {
             b.reset(-2, F);
             loadinclude = "a  sub/*";
             loadexclude = "sub/c";
             changeswitchval(loadswitches, 112, "tfile", 0);
         },
         with(start, tail, {F, "a", "sub/*", "\\sub/c", "!tfile"})},
        {"the run's volumes in their order, with their pool", 0, pooled_run, [&] { b.reset(-2, F); },
         with(start, {"-volid", "weekly:V1 V2"}, with(tail, {}, {"/vol/pooled.vol"}))},
        {"volumes without a pool", 0, loose_run, [&] { b.reset(-2, F); },
         with(start, {"-volid", ":V1 V2"}, with(tail, {}, {"/vol/loose.vol"}))},
        {"an identifier keeps the operator's message devices", 0, 999,
         [&] {
             b.reset(-2, F);
             // With these two switches off and an identifier set, the words -quiet, -omessagedev
             // and -background, which the defaults give elsewhere, are absent.
             offswitch(loadswitches, 25);
             offswitch(loadswitches, 100);
             changeswitchval(loadswitches, 202, "ident", 0);
         },
         with(start, {"-directory", "/", "-identifier", "ident", F})},
        {"further devices and volumes after the device", 0, 999,
         [&] {
             b.reset(-2, F);
             // The index -1 adds a value to the switch where 0 would set the first one, so both
             // values are kept. The device id is turned into its path, the star is taken off the
             // volume name, and both share one argument with the main device.
             changeswitchval(loadswitches, 91, std::to_string(b.tape), -1);
             changeswitchval(loadswitches, 91, "*VOL9", -1);
         },
         with(start, tail, {F + " /dev/nst0 VOL9"})},
        {"a changer's free drive after all the switches", 0, 999, [&] { b.reset(b.changer, ""); },
         with(start, {"-devtype", "8mm"}, with(tail, {"-drive", "1"}, {"/dev/nst2"}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        JobRecord job{};
        // The job is never stored; it only carries the fields the vector is built from. For a
        // known source run the tape file and the device name are copied into it, and for source
        // 999 they stay zero and empty.
        R::job::job_id.set(job.data(), 4242);
        const Rec src = b.job(c.source);
        if (!src.empty()) R::job::first_tape_file.set(job.data(), word(src, R::job::first_tape_file));
        if (!src.empty()) R::job::device_name.set(job.data(), R::job::device_name.get(src.data()));
        ArgVector v;
        kvlloadMakeArgs(b.db.c, c.mode, job, c.source, v);
        // A verify runs another program and has -compare in front of the date format. The rest of
        // the vector is built up in the same way for both.
        Words want = {c.mode == kVerifyNow ? "qorverify" : "qorrestore"};
        if (c.mode == kVerifyNow) want.push_back("-compare");
        want.insert(want.end(), {"-dateformat", "mdy"});
        for (auto w : c.want) want.push_back(w == "@" ? "4242" : w);
        EXPECT_EQ(v.words(), want);
        EXPECT_TRUE(v.ended());
    }
    // Without TZ the C library goes back to the machine's own zone, so the tests that follow do
    // not run in UTC.
    unsetenv("TZ");
    tzset();
}

TEST(RestoreLauncher, ANewJobTakesItsSourceRunOrDefaultsAndAStoredJobWakesTheDaemon) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    launchtest::StandIn daemon(b.db.env.inst / "skedd", b.work / "hangups");
    ASSERT_EQ(write_scheduler_record(b.db.c, daemon.pid, this_host().c_str()), 0);
    const std::int32_t run = b.backup_run("/vol/run.vol", 2);
    struct Case {
        std::int32_t source, start, state;
        int perm;
        const char* owner;
        std::int32_t device, tape_file;
        const char* device_name;
    };
    int stored = 0;
    // Source run 1 exists, so owner, permissions, device name and tape file 2 come from it,
    // although another device and tape file 5 are set below. Source 999 does not exist, so root,
    // 7, the chosen device and tape file 5 are used. A start of 0 queues the job as due, and
    // 1900000000, in the year 2030, queues it for later.
    for (const Case c : {Case{run, 0, kQueued, 6, "ann", R::job::kDiskFile, 2, "/vol/run.vol"},
                         Case{999, 1900000000, kQueuedLater, 7, "root", b.tape, 5, ""}}) {
        SCOPED_TRACE(c.source);
        b.reset(b.tape, "");
        kvldumpfile.word(266) = 5;
        loadinclude = "sub/*";
        changeswitchval(loadswitches, 90, b.work / "out", 0);
        std::int32_t job = -1;
        // A stored job has no child whose pid could be returned, so -1 comes back here on success
        // too. That the job was stored is seen from the id put into job.
        EXPECT_EQ(kvlloadrun(nullptr, kFirstPendingMode, c.start, -1, job, c.source), -1);
        ASSERT_GT(job, 0);
        // Each store wakes the daemon once (hang-ups close together may
        // reach it as one).
        ++stored;
        EXPECT_TRUE(qortest::soon([&] { return daemon.hangups() == stored; }));
        // The restore is stored under the id of its job, which is how it is found again when the
        // job runs.
        EXPECT_EQ(kvlldloadrecid, job);
        const Rec r = b.job(job);
        EXPECT_EQ(word(r, R::job::state), c.state);
        EXPECT_EQ(word(r, R::job::kind), kRestoreJob);
        EXPECT_EQ(word(r, R::job::pending), kPending);
        EXPECT_EQ(word(r, R::job::start_time), c.start);
        // The source id is kept even when no such run exists, as with 999.
        EXPECT_EQ(word(r, jobrec::definition), c.source);
        EXPECT_EQ(word(r, jobrec::word7), -1);
        EXPECT_EQ(word(r, R::job::perm_other), c.perm);
        EXPECT_EQ(R::job::user.str(r.data()), c.owner);
        EXPECT_EQ(word(r, R::job::device_id), c.device);
        EXPECT_EQ(word(r, R::job::first_tape_file), c.tape_file);
        EXPECT_EQ(R::job::device_name.str(r.data()), c.device_name);
        // Its restore is stored with it.
        ASSERT_EQ(kvlinitload(0, b.db.c, job), 0);
        EXPECT_EQ(loadinclude, "sub/*");
        EXPECT_EQ(*getswitchval(loadswitches, 90, 0), b.work / "out");
        (void)kvldb_unlock_all(b.db.c);
    }

    // No device at all: refused before anything is written.
    const auto before = b.jobs().size();
    // Here -1 stands for no device, unlike the -2 that goes with the path of a disk file.
    b.reset(-1, "");
    std::int32_t job = -1;
    EXPECT_EQ(kvlloadrun(nullptr, 0, 0, -1, job, 999), -1);
    // The return value alone would prove nothing, since the stored jobs above give -1 as well; an
    // unchanged number of jobs shows the refusal.
    EXPECT_EQ(b.jobs().size(), before);
}

TEST(RestoreLauncher, ABackupOfTheLauncherIsRestoredAndVerifiedByJobsStartedAtOnce) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    BackupDefinition def;
    def.connection = b.db.c;
    def.set_number(-1);
    // The order matters: the definition gets its defaults, then the values of this test, and is
    // stored before it is run.
    ASSERT_EQ(kvlinitdump(0, def), 0);
    bdefrec::device_id.set(def.record.data(), R::job::kDiskFile);
    bdefrec::device_name.set(def.record.data(), b.volume);
    changeswitchval(def.switches, code::start_directory, b.tree, 0);
    offswitch(def.switches, code::index_file);
    changeswitchval(def.switches, 65, "/dev/null", 0);
    ASSERT_EQ(kvlwrtdump(b.db.c, def), 0);
    (void)kvldb_unlock_all(b.db.c);
    std::int32_t backup = -1;
    int pid = kvldumprun(nullptr, kRunNow, def, backup);
    ASSERT_GT(pid, 0);
    // The restore reads the volume this child writes, so the backup has to be finished, and with
    // status 0, before the test goes on.
    ASSERT_EQ(qortest::wait_child(pid, std::chrono::seconds(60)), 0);

    // The restore list starts from the run's restore defaults.
    const std::string out = b.work / "out";
    fs::create_directory(out);
    struct Case {
        int mode;
        std::string directory;
    };
    // The first pass restores into an empty directory. The second compares the volume with the
    // tree it was made from, so its directory is the source tree itself.
    for (const Case& c : {Case{0, out}, Case{kVerifyNow, b.tree}}) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(kvlinitload(0, b.db.c, backup), 0);
        EXPECT_EQ(*getswitchval(loadswitches, 90, 0), b.tree);
        // The run's defaults name the backed-up tree, as just checked. Without this change the
        // first pass would restore over its own source, and the comparison at the end would show
        // nothing.
        changeswitchval(loadswitches, 90, c.directory, 0);
        kvldumpfile.device = R::job::kDiskFile;
        (void)kvldb_unlock_all(b.db.c);
        std::int32_t job = -1;
        pid = kvlloadrun(nullptr, c.mode, 0, -1, job, backup);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(qortest::wait_child(pid, std::chrono::seconds(60)), 0);
        // The job's state is written by the child, so the record is read only after the wait.
        const Rec r = b.job(job);
        EXPECT_EQ(word(r, R::job::state), R::job::kCompleted);
        EXPECT_EQ(word(r, R::job::kind), kRestoreJob);
    }
    EXPECT_TRUE(qortest::tree_differences(b.tree, out, false).empty());
}

namespace {

// Each call writes a new run, so entries with equal arguments still have different job ids. The
// base "/" makes templates apply from the top of the file system.
ChosenBackup chosen_run(Bench& b, std::int32_t start, const std::string& encryption = "", bool verified = false) {
    ChosenBackup c;
    c.job_id = b.backup_run("/vol/run.vol", 0);
    c.start = start;
    c.base = "/";
    c.encryption = encryption;
    c.key_verified = verified;
    return c;
}

// Loads the restore stored with the job and returns no value when the switch is off, which keeps
// "off" apart from "on with an empty value". The load replaces the global restore state, so a case
// may call this only once its own settings have been used.
std::optional<std::string> stored_switch(Bench& b, std::int32_t job, int code) {
    EXPECT_EQ(kvlinitload(0, b.db.c, job), 0);
    (void)kvldb_unlock_all(b.db.c);
    if (!getswitch(loadswitches, code)) return std::nullopt;
    return *getswitchval(loadswitches, code, 0);
}

}  // namespace

TEST(RestoreBuilder, ChosenRunsBecomePendingJobsInTheirGroupsOrder) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    launchtest::StandIn daemon(b.db.env.inst / "skedd", b.work / "hangups");
    ASSERT_EQ(write_scheduler_record(b.db.c, daemon.pid, this_host().c_str()), 0);
    const std::vector<ChosenBackup> plain{chosen_run(b, 1000), chosen_run(b, 2000), chosen_run(b, 3000)};
    // The copies keep the job ids, so both lists name the same three runs. Entry 0 has no key,
    // entry 1 a verified one and entry 2 an unverified one; entry 2 must drop out, which leaves
    // {1, 0} with the newest first.
    std::vector<ChosenBackup> keyed = plain;
    keyed[1].encryption = "DES verified";
    keyed[1].key_verified = true;
    keyed[2].encryption = "DES skipped";
    struct Case {
        const char* what;
        const std::vector<ChosenBackup>& chosen;
        std::vector<RestoreTemplate> rows;
        std::vector<std::size_t> sources;  // chosen entries in job order
        std::vector<std::optional<std::string>> keys, indexes;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"no templates: every run, the newest first", plain, {}, {2, 1, 0}, {none, none, none}, {none, none, none}},
        {"an unverified key makes no job, a verified one reaches the run as DES", keyed, {}, {1, 0},
         {std::string("DES verified"), none}, {none, none}},
        {"the oldest first", plain, {{"<O", "/#", true, ""}}, {0, 1, 2}, {none, none, none}, {none, none, none}},
        {"an index key no run has: the first run", plain, {{"/idx/gone", "/a/#", true, "/"}}, {0}, {none},
         {std::string("/idx/gone")}},
    };
    int executions = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for every case, because stored_switch has loaded the jobs of the case before into
        // the same global state.
        b.reset(-2, b.work / "file.vol");
        changeswitchval(loadswitches, 90, b.work / "out", 0);
        const BuiltJobs built = kvlldbldrun(nullptr, 0, c.chosen, c.rows);
        ++executions;
        EXPECT_EQ(built.status, 0);
        // The loop below uses the position of a job as index into sources, keys and indexes, so a
        // wrong count has to end the test here.
        ASSERT_EQ(built.jobs.size(), c.sources.size());
        for (std::size_t i = 0; i < built.jobs.size(); ++i) {
            const Rec r = b.job(built.jobs[i]);
            EXPECT_EQ(word(r, jobrec::definition), c.chosen[c.sources[i]].job_id);
            // The group number is the position in the order, counted from 0: with the sources {2,
            // 1, 0} the run that started at 3000 gets group 0.
            EXPECT_EQ(word(r, jobrec::order_group), static_cast<std::int32_t>(i));
            EXPECT_EQ(word(r, R::job::pending), kPending);
            EXPECT_EQ(word(r, R::job::state), kQueued);
            EXPECT_EQ(stored_switch(b, built.jobs[i], 200), c.keys[i]);
            EXPECT_EQ(stored_switch(b, built.jobs[i], 87), c.indexes[i]);
        }
        // The daemon is woken once the whole order is marked.
        EXPECT_TRUE(qortest::soon([&] { return daemon.hangups() >= executions; }));
    }
}
