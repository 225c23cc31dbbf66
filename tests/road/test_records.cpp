// The records a backup keeps in the database, through the backup command: its
// job record and job switch records, the volumes it takes from its pool,
// their marks and their volume use records.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "db/client.h"
#include "db/protocol.h"
#include "db/records_fields.h"
#include "mtdump/dumpdb.h"
#include "engine/jobdel.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"
#include "common/registry.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;
namespace R = qor::db::rec;

namespace {

using Rec = std::vector<std::uint8_t>;

// A database in service with the pool "Mount" (prefix VOL) and its volumes.
struct PoolBench {
    // Members are destroyed in reverse order after the destructor body has run, so the database
    // outlives both the connection closed there and the work directory.
    dbtest::InServiceDb db;
    qortest::TempDir work{"qorrec"};
    std::string src = work / "src";
    // Stays -1 when the constructor gives up early. A constructor cannot use ASSERT, so tests that
    // need the pool check pool_id > 0 before anything else.
    std::int32_t pool_id = -1;
    int sock = -1;

    // The source tree holds 5000 bytes in `a` and 2 in `sub/b`; tests that check the bytes read
    // expect exactly 5002, so a change to these files must change that number too.
    explicit PoolBench(const std::vector<std::string>& volumes, std::int32_t used_allowed = 0) {
        qortest::make_dirs(src + "/sub");
        qortest::write_file(src + "/a", std::string(5000, 'a'));
        qortest::write_file(src + "/sub/b", "b\n");
        if (!db.ok || kvldb_open_database((db.inst / "db").c_str(), &sock) != 0) return;
        Rec p(R::pool::kSize, 0);
        // An id of -1 asks for a new record. The write puts the id it gave into the same buffer,
        // which is why pool_id is read back from `p` afterwards.
        R::pool::pool_id.set(p.data(), -1);
        R::pool::used_allowed.set(p.data(), used_allowed);
        R::pool::media_type.set(p.data(), 2);
        R::pool::max_uses.set(p.data(), 5);
        R::pool::name.set(p.data(), "Mount");
        R::pool::text.set(p.data(), "weekly set");
        R::pool::prefix.set(p.data(), "VOL");
        if (kvldb_write_record(sock, R::pool::kType, R::pool::kVersion, p.data(), static_cast<int>(p.size())) != 0)
            return;
        pool_id = R::pool::pool_id.get(p.data());
        for (const auto& name : volumes) {
            Rec v(R::vol::kSize, 0);
            R::vol::volume_id.set(v.data(), -1);
            R::vol::pool_id.set(v.data(), pool_id);
            // Capacity and remaining space start equal, which marks the volume as unused. Tests
            // tell a partly written volume by a remaining value below 100, and a released one by
            // its return to 100.
            R::vol::capacity_millions.set(v.data(), 100);
            R::vol::remaining_millions.set(v.data(), 100);
            R::vol::max_uses.set(v.data(), 5);
            R::vol::name.set(v.data(), name);
            (void)kvldb_write_record(sock, R::vol::kType, R::vol::kVersion, v.data(), static_cast<int>(v.size()));
        }
        // What this connection wrote stays locked until it lets go.
        (void)kvldb_unlock_all(sock);
    }
    // The connection has to be closed here, in the body, while the database member still exists. A
    // socket of -1 means the open never succeeded.
    ~PoolBench() {
        if (sock >= 0) (void)kvldb_close(sock);
        dbtest::reap_servers();
    }

    // Runs a backup of the source tree with the pool "Mount" named before the colon of -volid.
    // Extra switches go in ahead of the volume, which must be the last argument. The 5 given to
    // -expire is what makes the job's and the volume's expiry non-zero.
    qortest::RunResult backup(const std::string& volume, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"-omessagedev", "null", "-compress", "none", "-expire", "5", "-volid", "Mount:", "-p", src};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(volume);
        qortest::RunOptions o;
        o.timeout = std::chrono::seconds(60);
        return qortest::run(db.inst.program("qorbackup"), args, o);
    }

    // Collects the records that match `key` on the given index. The fetch's result is dropped, so
    // a failed fetch looks like missing records; callers notice it through their checks on the
    // size or on empty().
    std::vector<Rec> all(int type, int version, int index, const Rec& key, std::size_t size) {
        std::vector<Rec> out;
        (void)dbtest::fetch_all(sock, type, version, qor::db::index_condition(static_cast<std::uint16_t>(index), key),
                                size, out);
        return out;
    }
    // An empty key selects every job record. Tests rely on the order of this index: after two
    // backups jobs[0] is the first run and jobs[1] the second.
    std::vector<Rec> jobs() { return all(R::job::kType, R::job::kVersion, 43, {}, R::job::kSize); }
    // The name index is searched with the terminating zero included, so "VOL001" gives a key of 7
    // bytes. A name that is not registered gives an empty record, which has no fields to read:
    // check empty() wherever the volume may be absent.
    Rec volume(const std::string& name) {
        Rec key(name.begin(), name.end());
        key.push_back(0);
        auto v = all(R::vol::kType, R::vol::kVersion, R::vol::kNameIndex, key, R::vol::kSize);
        return v.empty() ? Rec{} : v[0];
    }
    std::vector<Rec> uses(std::int32_t job) {
        return all(R::voluse::kType, R::voluse::kVersion, R::voluse::kJobIndex, dbtest::host32(job), R::voluse::kSize);
    }
    // Maps switch code to value for one job; of two records with the same code the later one
    // fetched stays. Looking up an absent code with [] adds an empty entry, so test presence with
    // count() first.
    std::map<int, std::string> switches(std::int32_t job) {
        std::map<int, std::string> m;
        for (const auto& r : all(R::jobswitch::kType, R::jobswitch::kVersion, R::jobswitch::kIndex, dbtest::host32(job),
                                 R::jobswitch::kSize))
            m[R::jobswitch::code.get(r.data())] = R::jobswitch::value.str(r.data());
        return m;
    }
};

std::int32_t get(const Rec& r, qor::layout::Field<std::int32_t> f) { return f.get(r.data()); }

}  // namespace

TEST(DumpRecords, ABackupRecordsItsJobAndTakesItsPoolsVolumes) {
    // The second backup finds the first volume partly written: a pool that
    // allows used volumes hands it out again, another gives the next one.
    for (auto [used_allowed, second] : {std::pair{0, "VOL002"}, {1, "VOL001"}}) {
        SCOPED_TRACE(used_allowed);
        // Two volumes are enough to tell the pools apart: with used_allowed 0 the second backup
        // must move on to VOL002, with 1 it must come back to VOL001.
        PoolBench b({"VOL001", "VOL002"}, used_allowed);
        ASSERT_GT(b.pool_id, 0);
        const std::string vol1 = b.work / "one.vol", vol2 = b.work / "two.vol";
        auto r = b.backup(vol1);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto jobs = b.jobs();
        ASSERT_EQ(jobs.size(), 1u);
        // This refers into `jobs`, which is filled anew after the second backup. Use `j` only
        // before that point; the job id is copied out because it is needed later.
        const Rec& j = jobs[0];
        const std::int32_t id = get(j, R::job::job_id);
        EXPECT_EQ(get(j, R::job::kind), R::job::kBackup);
        EXPECT_EQ(get(j, R::job::state), R::job::kCompleted);
        EXPECT_EQ(get(j, R::job::device_id), R::job::kDiskFile);
        EXPECT_EQ(R::job::device_name.str(j.data()), vol1);
        EXPECT_EQ(get(j, R::job::pool_id), b.pool_id);
        EXPECT_GT(get(j, R::job::expiry), get(j, R::job::start_time));
        EXPECT_FALSE(R::job::user.str(j.data()).empty());
        // Entries looked at and bytes read, from the run's status block.
        EXPECT_GE(dbtest::word(j, 64), 3);
        // 5000 bytes of `a` plus the 2 bytes of `sub/b`.
        EXPECT_EQ(dbtest::word(j, 72), 5002);
        auto sw = b.switches(id);
        EXPECT_EQ(sw[90], b.src);
        // Presence is checked before sw[78] is read, since [] would itself create the entry.
        for (int code : {78, 77, 34}) EXPECT_TRUE(sw.count(code)) << code;
        EXPECT_EQ(sw[78], "32768");

        Rec v = b.volume("VOL001");
        ASSERT_FALSE(v.empty());
        // The mark holds the id of the job that has the volume. It must be 0 again once the run
        // ends, or the next backup could not be given this volume.
        EXPECT_EQ(get(v, R::vol::job_mark), 0) << "given back at the end";
        EXPECT_EQ(get(v, R::vol::use_count), 1);
        // The remaining space is kept as whole millions and a rest. Joining the two lets a backup
        // of a few kilobytes show against the starting 100,000,000.
        EXPECT_LT(get(v, R::vol::remaining_millions) * 1000000.0 + get(v, R::vol::remaining_rest), 100e6);
        EXPECT_EQ(get(v, R::vol::expiry), get(j, R::job::expiry));
        auto uses = b.uses(id);
        ASSERT_EQ(uses.size(), 1u) << qortest::read_file(b.db.inst / "log/backup.log");
        EXPECT_EQ(get(uses[0], R::voluse::volume_id), get(v, R::vol::volume_id));
        // Sequence numbers within a job start at 0, so a job's first volume has 0.
        EXPECT_EQ(get(uses[0], R::voluse::sequence), 0);

        // A second file is needed because a backup refuses a volume file that exists already
        // unless -overwrite is given.
        r = b.backup(vol2);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        jobs = b.jobs();
        ASSERT_EQ(jobs.size(), 2u);
        const std::int32_t id2 = get(jobs[1], R::job::job_id);
        EXPECT_NE(id2, id);
        uses = b.uses(id2);
        ASSERT_EQ(uses.size(), 1u);
        EXPECT_EQ(get(uses[0], R::voluse::volume_id), get(b.volume(second), R::vol::volume_id));
    }
}

TEST(DumpRecords, AMissingPoolEndsTheRun) {
    // The pool "Mount" and its volume exist, so the run fails over the name it was given and not
    // for want of a pool.
    PoolBench b({"VOL001"});
    ASSERT_GT(b.pool_id, 0);
    const std::string vol = b.work / "one.vol";
    // The arguments are spelled out because backup() always names the pool "Mount".
    std::vector<std::string> args = {"-omessagedev", "null", "-compress", "none", "-volid", "Nosuch:", "-p", b.src, vol};
    qortest::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    auto r = qortest::run(b.db.inst.program("qorbackup"), args, o);
    EXPECT_NE(r.status, 0);
    const std::string log = qortest::read_file(b.db.inst / "log/backup.log");
    EXPECT_NE(log.find("Volume pool Nosuch could not be read"), std::string::npos) << log;
    // A run that fails on its pool must not leave a volume of another pool marked as held.
    EXPECT_EQ(get(b.volume("VOL001"), R::vol::job_mark), 0);
}

// Deletion is tested in two steps: kvlldVolDel drops a job's volume use records and resets a
// volume that no job uses any more, then kvllddel removes the job record and its switch records.
TEST(DumpRecords, DeletingAJobReleasesItsVolumesAndRecords) {
    PoolBench b({"VOL001"});
    ASSERT_GT(b.pool_id, 0);
    ASSERT_EQ(b.backup(b.work / "one.vol").status, 0);
    ASSERT_EQ(b.backup(b.work / "two.vol").status, 0);
    auto jobs = b.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    // Both backups are on VOL001 when the pool gives nothing else: the
    // second took no volume, so add its use by hand.
    const std::int32_t first = get(jobs[0], R::job::job_id), second = get(jobs[1], R::job::job_id);
    const std::int32_t vid = get(b.volume("VOL001"), R::vol::volume_id);
    // Fields not set here stay 0, so the added use has sequence 0, like a job's first volume.
    Rec u(R::voluse::kSize, 0);
    R::voluse::job_id.set(u.data(), second);
    R::voluse::volume_id.set(u.data(), vid);
    ASSERT_EQ(kvldb_write_record(b.sock, R::voluse::kType, R::voluse::kVersion, u.data(), static_cast<int>(u.size())), 0);
    (void)kvldb_unlock_all(b.sock);

    // The use added by hand still ties the second job to VOL001. Deleting the first job's use must
    // therefore leave the space as it is; a reset here would offer the second job's data for
    // overwriting.
    ASSERT_EQ(qor::dump::kvlldVolDel(b.sock, first), 0);
    Rec v = b.volume("VOL001");
    EXPECT_LT(get(v, R::vol::remaining_millions), 100) << "the second job still holds it";
    EXPECT_TRUE(b.uses(first).empty());
    ASSERT_EQ(qor::dump::kvlldVolDel(b.sock, second), 0);
    v = b.volume("VOL001");
    // With the last use gone the volume is as good as new: remaining space back to its capacity of
    // 100, next file 0 and no expiry, although the backups had given it one.
    EXPECT_EQ(get(v, R::vol::remaining_millions), 100);
    EXPECT_EQ(get(v, R::vol::next_file), 0);
    EXPECT_EQ(get(v, R::vol::expiry), 0);

    ASSERT_EQ(qor::dump::kvllddel(2, b.sock, first), 0);
    EXPECT_TRUE(b.switches(first).empty());
    // The record left is the second job's, whose volume use was dropped above but whose job record
    // was not.
    EXPECT_EQ(b.jobs().size(), 1u);
    // Deleting the same job again reports that it was not found instead of succeeding silently.
    EXPECT_EQ(qor::dump::kvllddel(2, b.sock, first), qor::db::ICC_NOTFOUND);
}

TEST(DumpRecords, OnlyAnIndexFileIsDeletedWithItsJob) {
    PoolBench b({});
    // This test uses no pool or volume, so an open connection is all it has to check.
    ASSERT_GE(b.sock, 0);
    const std::string dir = b.work / "idx";
    qortest::make_dirs(dir);
    // Eight bytes with 62 in the fourth are enough to pass as an index: `again.idx` is written
    // with nothing more and is expected to be deleted. The text file has a blank in that place.
    std::string header(8, '\0');
    header[3] = 62;
    qortest::write_file(dir + "/job.idx", header + "rest");
    qortest::write_file(dir + "/plain.txt", "not an index\n");
    fs::create_symlink(dir + "/job.idx", dir + "/link.idx");
    // `removed` and `kept` are paths to look for after the deletion, empty when there is nothing
    // to check; `ok` says whether the deletion should return 0.
    struct Case {
        const char* name;
        std::string index;  // the job's index switch
        std::string removed, kept;
        bool ok;
    };
    const Case cases[] = {
        {"index file", dir + "/job.idx", dir + "/job.idx", "", true},
        {"relative to the job's directory", "again.idx", dir + "/again.idx", "", true},
        {"a file that is no index", dir + "/plain.txt", "", dir + "/plain.txt", false},
        {"a link to an index", dir + "/link.idx", "", dir + "/link.idx", false},
        {"on another host", "otherhost:/idx/job1", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written just before its own case runs, so the relative name has a file to resolve to.
        if (c.index == "again.idx") qortest::write_file(dir + "/again.idx", header);
        Rec j(R::job::kSize, 0);
        R::job::job_id.set(j.data(), -1);
        ASSERT_EQ(kvldb_write_record(b.sock, R::job::kType, R::job::kVersion, j.data(), static_cast<int>(j.size())), 0);
        const std::int32_t id = get(j, R::job::job_id);
        // Switch 87 carries the index name and 90 the job's directory. For "again.idx" the two
        // together lead to the file inside `idx`; the absolute names do not need the directory.
        for (auto [code, value] : {std::pair{87, c.index}, {90, dir}}) {
            Rec s(R::jobswitch::kSize, 0);
            R::jobswitch::code.set(s.data(), code);
            R::jobswitch::job_id.set(s.data(), id);
            R::jobswitch::value.set(s.data(), value);
            ASSERT_EQ(kvldb_write_record(b.sock, R::jobswitch::kType, R::jobswitch::kVersion, s.data(),
                                         static_cast<int>(s.size())),
                      0);
        }
        // Flag 0 returns 0 even for the cases that flag 1 refuses. It comes first so that the real
        // deletion afterwards still has its file to work on.
        EXPECT_EQ(qor::dump::kvlldFileDel(b.sock, id, 0), 0) << "flag 0 deletes nothing";
        const int result = qor::dump::kvlldFileDel(b.sock, id, 1);
        EXPECT_EQ(result == 0, c.ok) << result;
        if (!c.removed.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(c.removed)));
        }
        if (!c.kept.empty()) {
            // symlink_status looks at the link itself. A plain exists() would follow `link.idx` to
            // `job.idx`, which the first case has deleted, and report the kept link as missing.
            EXPECT_TRUE(fs::exists(fs::symlink_status(c.kept)));
        }
        if (!c.ok) {
            EXPECT_NE(qortest::read_file(b.db.inst / "log/monitor.log").find("Could not delete index"), std::string::npos);
        }
    }
}

TEST(DumpRecords, AnEngineKilledMidRunLeavesItsJobFailedAndItsVolumesFree) {
    PoolBench b({"VOL001"});
    ASSERT_GT(b.pool_id, 0);
    // Nobody opens the pipe: the writer waits in its open with its job
    // record made and the pool's volume held.
    const std::string vol = b.work / "pipe";
    qortest::make_fifo(vol);
    qortest::Children kids;
    // exec_quiet takes the whole argument vector, so the program's name is its first word, unlike
    // the arguments given to run().
    const pid_t fe = kids.exec_quiet(b.db.inst.program("qorbackup"),
                                     {"qorbackup", "-omessagedev", "null", "-compress", "none", "-volid", "Mount:", "-p",
                                      b.src, vol});
    const qortest::RunSweep sweep{fe};
    // A running job marks its volume with its own positive id. The test is > 0 and not merely
    // non-zero because -1 stands for a job that has ended.
    auto held = [&] {
        Rec v = b.volume("VOL001");
        return !v.empty() && get(v, R::vol::job_mark) > 0;
    };
    bool waiting = false;
    // Polls up to 500 times with 20 ms between, at least 10 seconds in all. Both conditions are
    // needed: the mark shows that the volume is held, the child that there is an engine to kill.
    for (int i = 0; i < 500 && !(waiting = held() && !qortest::children_named(fe, "qorddisk").empty()); ++i)
        usleep(20000);
    ASSERT_TRUE(waiting);
    const auto engines = qortest::children_named(fe, "qorddisk");
    ASSERT_EQ(engines.size(), 1u);
    // The mark can appear before the writer has reached the open of the pipe; this pause gives it
    // time to block there.
    usleep(200000);
    // SIGKILL leaves the engine no chance to clean up, so the failed state and the freed volume
    // checked below have to come from the processes that survive it.
    ASSERT_EQ(kill(engines[0], SIGKILL), 0);
    const int st = kids.wait(fe, std::chrono::seconds(40));
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 255);

    auto jobs = b.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(get(jobs[0], R::job::state), R::job::kFailed);
    EXPECT_EQ(get(b.volume("VOL001"), R::vol::job_mark), 0);
    // These paths are built from the front end's process id and must be gone by the time it has
    // been waited for.
    EXPECT_FALSE(fs::exists(qor::registry_path(fe)));
    EXPECT_FALSE(fs::exists(qor::contact_path(fe)));
    EXPECT_FALSE(fs::exists("/tmp/qordir." + std::to_string(fe)));
}

TEST(DumpRecords, ABlankTapeIsRegisteredUnderThePoolsNextName) {
    // OTHER9 belongs to the pool but lacks the prefix VOL, so it must not affect the numbering:
    // after VOL001 and VOL002 comes VOL003.
    PoolBench b({"VOL001", "VOL002", "OTHER9"});
    ASSERT_GT(b.pool_id, 0);
    std::string name;
    int icc = 0;
    EXPECT_EQ(qor::dump::get_next_pool_vol_name(b.sock, b.pool_id, name, icc), 0);
    EXPECT_EQ(name, "VOL003");
    // The bench makes a single pool, so its id plus 100 names none; that gives 2 and not a made-up
    // name.
    EXPECT_EQ(qor::dump::get_next_pool_vol_name(b.sock, b.pool_id + 100, name, icc), 2);

    // No image is written for this simulated drive beforehand, so the backup finds a blank tape
    // and has to register it.
    qortest::write_file(b.db.inst / "simtape", "/dev/nst0 a.img\n");
    auto r = b.backup("/dev/nst0", {"-tapeblock", "1024"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << qortest::read_file(b.db.inst / "log/backup.log");
    Rec v = b.volume("VOL003");
    ASSERT_FALSE(v.empty()) << qortest::read_file(b.db.inst / "log/backup.log");
    EXPECT_EQ(get(v, R::vol::job_mark), -1) << "made by a job that has ended";
    EXPECT_EQ(get(v, R::vol::pool_id), b.pool_id);
    EXPECT_EQ(get(v, R::vol::capacity_millions), 40000);
    // The text comes from the pool record, where the constructor put it; the volumes the bench
    // writes itself do not set this field.
    EXPECT_EQ(R::vol::pool_text.str(v.data()), "weekly set");
    // One backup has been written, so the next goes to file 1; a volume that has been reset has 0.
    EXPECT_EQ(get(v, R::vol::next_file), 1);
    auto jobs = b.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    auto uses = b.uses(get(jobs[0], R::job::job_id));
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(get(uses[0], R::voluse::volume_id), get(v, R::vol::volume_id));
    // The pool volume the run took at its start and did not use is free again.
    EXPECT_EQ(get(b.volume("VOL001"), R::vol::job_mark), 0);
}

TEST(DumpRecords, ARunStartedForAJobRecordKeepsItsOwn) {
    PoolBench b({"VOL001"});
    ASSERT_GT(b.pool_id, 0);
    // The launcher's record, as the user interface writes it.
    Rec j(R::job::kSize, 0);
    R::job::job_id.set(j.data(), -1);
    R::job::kind.set(j.data(), R::job::kBackup);
    // A state other than kCompleted, so the check after the run proves that the run updated this
    // record.
    R::job::state.set(j.data(), 12);
    R::job::launcher_text.set(j.data(), "nightly");
    ASSERT_EQ(kvldb_write_record(b.sock, R::job::kType, R::job::kVersion, j.data(), static_cast<int>(j.size())), 0);
    (void)kvldb_unlock_all(b.sock);
    // The id given by the write is what -menuresponse passes on, so that the backup takes over
    // this record and does not make a second one.
    const std::int32_t id = get(j, R::job::job_id);
    auto r = b.backup(b.work / "one.vol", {"-menuresponse", std::to_string(id)});
    ASSERT_EQ(r.status, 0) << r.out << r.err << qortest::read_file(b.db.inst / "log/backup.log");
    auto jobs = b.jobs();
    ASSERT_EQ(jobs.size(), 1u) << "no record of its own";
    EXPECT_EQ(get(jobs[0], R::job::state), R::job::kCompleted);
    EXPECT_GT(get(jobs[0], R::job::start_time), 0);
    // The run fills in its state, start time and byte count, but must write back the launcher's
    // own fields unchanged.
    EXPECT_EQ(R::job::launcher_text.str(jobs[0].data()), "nightly");
    EXPECT_EQ(dbtest::word(jobs[0], 72), 5002);
    auto uses = b.uses(id);
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(get(uses[0], R::voluse::volume_id), get(b.volume("VOL001"), R::vol::volume_id));
}

TEST(DumpRecords, UsableVolumesOfAPool) {
    for (int used_allowed : {0, 1}) {
        SCOPED_TRACE(used_allowed);
        PoolBench b({"VOL001", "VOL002", "VOL003", "VOL004"}, used_allowed);
        ASSERT_GT(b.pool_id, 0);
        // Reads the whole record, changes one field and writes it back, so the other fields
        // survive. The first four bytes of the record double as the key for the id index. A failed
        // ASSERT leaves just this lambda, and the test goes on.
        auto change = [&](const std::string& name, qor::layout::Field<std::int32_t> f, std::int32_t value) {
            Rec v = b.volume(name);
            f.set(v.data(), value);
            ASSERT_EQ(kvldb_modify_record(b.sock, R::vol::kType, R::vol::kVersion, R::vol::kIdIndex, v.data(), 4,
                                          v.data(), static_cast<int>(v.size())),
                      0);
            (void)kvldb_unlock_all(b.sock);
        };
        change("VOL002", R::vol::job_mark, 7);            // held by another job
        change("VOL003", R::vol::remaining_millions, 60);  // partly written
        // Puts the returned count and the volume names into one string, such as "2: VOL001
        // VOL004", so that one comparison checks number, choice and order. Locks are released
        // after each call so that none carries over into the next.
        auto names = [&](int flag, int n, std::vector<std::int32_t> excluded) {
            std::vector<std::array<std::uint8_t, R::vol::kSize>> out;
            const int count = qor::dump::kvlgetpoolvolumes(b.sock, flag, b.pool_id, n, excluded, out);
            (void)kvldb_unlock_all(b.sock);
            std::string s = std::to_string(count) + ":";
            for (const auto& r : out) s += " " + R::vol::name.str(r.data());
            return s;
        };
        // Flag 1 asks for unused volumes alone: VOL003, with 60 of 100 left, is passed over even
        // when the pool allows used volumes. VOL002 is held and is absent whatever the flag.
        EXPECT_EQ(names(1, 5, {}), "2: VOL001 VOL004");
        // Flag 0 leaves the choice to the pool: VOL003 joins the list when used_allowed is 1.
        EXPECT_EQ(names(0, 5, {}), used_allowed ? "3: VOL001 VOL003 VOL004" : "2: VOL001 VOL004");
        EXPECT_EQ(names(1, 5, {get(b.volume("VOL001"), R::vol::volume_id)}), "1: VOL004");
        EXPECT_EQ(names(1, 1, {}), "1: VOL001");
        // Asking for no volumes gives a count of 0, which callers can tell from the -1 for a pool
        // that does not exist.
        EXPECT_EQ(names(1, 0, {}), "0:");
        std::vector<std::array<std::uint8_t, R::vol::kSize>> none;
        EXPECT_EQ(qor::dump::kvlgetpoolvolumes(b.sock, 1, b.pool_id + 100, 5, {}, none), -1);
    }
}

TEST(DumpRecords, CleaningAVolumeWhoseJobsAreGone) {
    for (int scratch : {0, 1}) {
        SCOPED_TRACE(scratch);
        PoolBench b({"VOL001"});
        ASSERT_GT(b.pool_id, 0);
        Rec v = b.volume("VOL001");
        const std::int32_t vid = get(v, R::vol::volume_id);
        // Makes the volume look used, with 10 of 100 left, next file 4 and an expiry, so that a
        // reset can be told from a volume that was never touched.
        R::vol::remaining_millions.set(v.data(), 10);
        R::vol::next_file.set(v.data(), 4);
        R::vol::expiry.set(v.data(), 5);
        ASSERT_EQ(kvldb_modify_record(b.sock, R::vol::kType, R::vol::kVersion, R::vol::kIdIndex, v.data(), 4, v.data(),
                                      static_cast<int>(v.size())),
                  0);
        Rec u(R::voluse::kSize, 0);
        // No job record is written in this test, so this use points to a job that does not exist,
        // the state the cleaning has to cope with.
        R::voluse::job_id.set(u.data(), 999);
        R::voluse::volume_id.set(u.data(), vid);
        ASSERT_EQ(kvldb_write_record(b.sock, R::voluse::kType, R::voluse::kVersion, u.data(), static_cast<int>(u.size())),
                  0);
        (void)kvldb_unlock_all(b.sock);

        // The use record goes either way. With scratch 0 the volume stays registered and is reset;
        // with 1 its own record is deleted as well.
        EXPECT_EQ(qor::dump::kvlClnVolInDb(vid, b.sock, scratch), 0);
        EXPECT_TRUE(b.uses(999).empty());
        v = b.volume("VOL001");
        if (scratch) {
            EXPECT_TRUE(v.empty()) << "no longer registered";
        } else {
            ASSERT_FALSE(v.empty());
            EXPECT_EQ(get(v, R::vol::remaining_millions), 100);
            EXPECT_EQ(get(v, R::vol::next_file), 0);
            EXPECT_EQ(get(v, R::vol::expiry), 0);
        }
    }
}
