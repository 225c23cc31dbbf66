/*
 * Runs the script-status and run-cleanup tools against a live database and real System V IPC
 * objects, then checks what they left behind. ScriptDb stores one patterned record and keeps a
 * copy, so a status change can be compared byte for byte. DeadDumpRun creates the segments,
 * semaphores, queue and two files of a dead run, and counts the survivors after kvlipcrm has run.
 * Both set up in their constructors without reporting a failure, so a test must check the fixture
 * before relying on it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "char/defs/reclayouts.h"
#include "char/tools/tools.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/runobjects.h"
#include "db/client.h"
#include "db/records_search.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"

namespace {

namespace sr = qor::defs::scriptrec;
using Rec = std::vector<std::uint8_t>;

// A database in service holding one script record whose every byte but the
// id is a pattern.
struct ScriptDb {
    dbtest::InServiceDb env;
    int sock = -1;
    // Stays -1 when any step of the set-up fails, which is why the tests first assert that it is
    // above 0.
    std::int32_t script = -1;
    Rec written;
    ScriptDb() {
        get_path(kvlDir);
        if (!env.ok || kvldb_open_database((env.inst / "db").c_str(), &sock) != 0) return;
        Rec r(sr::kSize);
        // The pattern repeats every 26 bytes and has no zeros: bytes 8-11 start as "ijkl", so a
        // stray write elsewhere shows up in the comparison.
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>('a' + i % 26);
        // The id goes in as -1, and the write puts the assigned one into the same buffer. It is
        // read back from there, and the copy is taken afterwards so that it holds the real id too.
        sr::id.set(r.data(), -1);
        if (kvldb_write_record(sock, sr::kType, sr::kVersion, r.data(), static_cast<int>(r.size())) != 0) return;
        (void)kvldb_unlock_all(sock);  // a written record stays locked by its writer
        script = sr::id.get(r.data());
        written = r;
    }
    // The body runs before env is destroyed, so the connection is closed and the servers are
    // reaped while the install directory still exists.
    ~ScriptDb() {
        if (sock >= 0) (void)kvldb_close(sock);
        dbtest::reap_servers();
    }
    Rec read() const {
        Rec r(sr::kSize);
        Rec key = dbtest::host32(script);
        EXPECT_EQ(qor::db::first_record(sock, sr::kType, sr::kVersion, sr::kIndex, key, false, r), 0);
        return r;
    }
    std::string log() const { return qortest::read_file(env.inst / "log/schedule.log"); }
};

}  // namespace

TEST(SetStatus, WritesOnlyTheStatusAndRefusesWhatIsNotTwoNumbers) {
    ScriptDb db;
    ASSERT_GT(db.script, 0);
    const std::string prog = db.env.inst.program("kvlsetstatus"), id = std::to_string(db.script);
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"12"}, qor::tools::kStatusUsage},
        {{id, "bad"}, qor::tools::kStatusUsage},
        {{id, "7", "8"}, qor::tools::kStatusUsage},
        {{id, "-3"}, qor::tools::kStatusDone},
    };
    // The accepted call comes last, so one comparison afterwards covers what the four runs
    // together did to the bytes outside the status.
    for (const auto& c : cases) {
        auto r = qortest::run(prog, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    }
    Rec want = db.written;
    sr::status.set(want.data(), -3);
    EXPECT_EQ(db.read(), want) << "only bytes 8-11 change";
    const std::string log = db.log();
    EXPECT_NE(log.find("Invalid arguments to " + prog + ", Syntax is:"), std::string::npos) << log;
    EXPECT_NE(log.find(prog + " <scriptnum> <status>"), std::string::npos) << log;
    EXPECT_NE(log.find("string gotten was:  12\n"), std::string::npos) << log;
}

TEST(SetStatus, WaitsOutALockAndGivesUpOnAMissingRecord) {
    ScriptDb db;
    ASSERT_GT(db.script, 0);
    // Another client holds the record locked for a while.
    int other = -1;
    ASSERT_EQ(kvldb_open_database((db.env.inst / "db").c_str(), &other), 0);
    Rec scratch(sr::kSize), key = dbtest::host32(db.script);
    // The true argument keeps the lock on this second connection; ScriptDb::read passes false. The
    // record's contents are not needed here.
    ASSERT_EQ(qor::db::first_record(other, sr::kType, sr::kVersion, sr::kIndex, key, true, scratch), 0);
    std::thread release([&] {
        usleep(300000);
        (void)kvldb_unlock_all(other);
    });
    // Its tries span six seconds, far past the hold however late the
    // releasing thread runs.
    EXPECT_EQ(qor::tools::set_script_status({"kvlsetstatus", std::to_string(db.script), "5"}, 200),
              qor::tools::kStatusDone);
    // The thread uses `other`, so it must end before that connection is closed. The check above is
    // an EXPECT so that a failure still reaches this join; destroying a joinable thread would
    // terminate the program.
    release.join();
    (void)kvldb_close(other);
    EXPECT_EQ(sr::status.get(db.read().data()), 5);

    // The database holds a single record, so an id 100 higher matches nothing.
    EXPECT_EQ(qor::tools::set_script_status({"kvlsetstatus", std::to_string(db.script + 100), "0"}, 5),
              qor::tools::kStatusNoRecord);
    EXPECT_NE(db.log().find("Unable to get script record with id " + std::to_string(db.script + 100)),
              std::string::npos);
}

namespace {

// A dump run of two streams as its engine leaves it when it dies: six
// segments carrying the run's mark and id (or not, for a planted registry),
// a set of 13 semaphores, a queue, the registry and the contact file.
struct DeadDumpRun {
    qortest::RunId id{3};
    std::vector<int> segments;
    int sems = -1, queue = -1;
    // An owner of 0 leaves the queue and semaphores with the user who created them.
    explicit DeadDumpRun(bool marked = true, uid_t owner = 0) {
        std::vector<std::int32_t> w(qor::kDumpRegistryWords, -1);
        // Keys are tried upwards from the run id. After each creation the search resumes one past
        // the key obtained, so the objects get different keys.
        key_t next = id.id;
        auto segment = [&](int key_word, int size_word) {
            auto f = qor::ipc::create_segment(next, [] { return std::size_t{4096}; }, 5);
            next = f.key + 1;
            // A failed segment leaves its registry words at -1 and the list short, which the
            // test's count of 6 catches.
            if (f.id < 0) return;
            segments.push_back(f.id);
            if (marked) {
                auto* p = static_cast<std::uint8_t*>(shmat(f.id, nullptr, 0));
                std::memcpy(p, "KVLDSM", 6);
                qor::layout::put_i32(p + 8, id.id);
                // Detaching leaves the segment with no process attached, as after the engine's
                // death.
                shmdt(p);
            }
            w[static_cast<std::size_t>(key_word)] = f.key;
            w[static_cast<std::size_t>(size_word)] = 4096;
        };
        namespace r = qor::regw;
        segment(r::sm1_key, r::sm1_size);
        segment(r::sm3_key, r::sm3_size);
        // Two shared segments plus two for each of the two streams: 2 + 2 * 2 = 6.
        for (int s = 0; s < 2; ++s) {
            segment(r::sm2_key(s), r::sm2_data_size(s));
            segment(r::sm4_key(s), r::sm4_size(s));
        }
        auto sf = qor::ipc::create_semaphores(next, 13, 5);
        next = sf.key + 1;
        sems = sf.id;
        w[r::sem_key] = sf.key;
        auto qf = qor::ipc::create_queue(next, 5);
        queue = qf.id;
        w[r::queue_key] = qf.key;
        if (owner != 0) give_to(owner);
        std::string bytes(w.size() * 4, '\0');
        for (std::size_t i = 0; i < w.size(); ++i) qor::layout::put_i32(bytes.data() + 4 * i, w[i]);
        qortest::write_file(qor::registry_path(id.id), bytes);
        qortest::write_file(qor::contact_path(id.id), std::string(44, '\0'));
    }
    // Another user's queue and semaphore set.
    void give_to(uid_t owner) {
        // IPC_SET also takes the group and mode from the structure, so the current values are
        // fetched first and just the owner is changed. The creator's uid stays as it was, so the
        // kernel would still let that user remove the object; sparing it is up to the program.
        msqid_ds q{};
        msgctl(queue, IPC_STAT, &q);
        q.msg_perm.uid = owner;
        msgctl(queue, IPC_SET, &q);
        semid_ds s{};
        // On Linux the caller has to define this union for semctl itself.
        union {
            int val;
            semid_ds* buf;
        } arg{};
        arg.buf = &s;
        semctl(sems, 0, IPC_STAT, arg);
        s.sem_perm.uid = owner;
        semctl(sems, 0, IPC_SET, arg);
    }
    // An untouched run counts 8: six segments, the queue and the semaphore set.
    int objects_left() const {
        int n = 0;
        shmid_ds sd{};
        for (int s : segments) n += shmctl(s, IPC_STAT, &sd) == 0;
        msqid_ds qd{};
        n += msgctl(queue, IPC_STAT, &qd) == 0;
        n += semget(qor::layout::get_i32(qortest::read_file(qor::registry_path(id.id)).data() + 12), 0, 0) >= 0 ||
             semctl(sems, 0, GETVAL) >= 0;
        return n;
    }
    // True while either file remains, so a false result proves that both are gone.
    bool files_left() const {
        return access(qor::registry_path(id.id).c_str(), F_OK) == 0 || access(qor::contact_path(id.id).c_str(), F_OK) == 0;
    }
};

}  // namespace

TEST(IpcClean, RemovesADeadRunsObjectsAndNothingThatIsNotItsOwn) {
    qortest::InstallDir inst;
    const std::string prog = inst.program("kvlipcrm");
    {
        DeadDumpRun run;
        // Without these checks, objects that were never created would pass for removed ones.
        ASSERT_EQ(run.segments.size(), 6u);
        ASSERT_GE(run.sems, 0);
        ASSERT_GE(run.queue, 0);
        auto r = qortest::run(prog, {"-quiet", std::to_string(run.id.id)});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "") << "quiet asks nothing";
        EXPECT_EQ(run.objects_left(), 0);
        EXPECT_FALSE(run.files_left());
    }
    {
        SCOPED_TRACE("answered n");
        DeadDumpRun run;
        qortest::RunOptions o;
        o.input = "n\n";
        auto r = qortest::run(prog, {std::to_string(run.id.id)}, o);
        EXPECT_NE(r.out.find("Releasing system resource used by QORBACKUP(pid " + std::to_string(run.id.id) + ")."),
                  std::string::npos)
            << r.out;
        // The input is not a terminal, so no echoed answer or newline comes between the question
        // and "Skipped".
        EXPECT_NE(r.out.find("Do you wish to continue(y/n)?Skipped\n"), std::string::npos) << r.out;
        EXPECT_EQ(run.objects_left(), 8);
        EXPECT_TRUE(run.files_left());
    }
    {
        SCOPED_TRACE("a planted registry naming another user's objects");
        // The segments lack the mark and the queue and semaphores have another owner, so the
        // registry's keys alone must not be enough to remove them.
        DeadDumpRun run(false, 65534);
        auto r = qortest::run(prog, {"-quiet", std::to_string(run.id.id)});
        EXPECT_EQ(run.objects_left(), 8) << r.out;
    }
    {
        SCOPED_TRACE("a word that is no run id");
        auto r = qortest::run(prog, {"-quiet", "abc"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.out.find("abc is not a run id."), std::string::npos) << r.out;
    }
    {
        SCOPED_TRACE("not a registry's size");
        qortest::RunId id(4);
        // 100 bytes make 25 words. The refused file has to stay in place, as the last check
        // confirms.
        qortest::write_file(qor::registry_path(id.id), std::string(100, '\0'));
        auto r = qortest::run(prog, {"-quiet", std::to_string(id.id)});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find("file " + qor::registry_path(id.id) + " is invalid size"), std::string::npos) << r.out;
        EXPECT_TRUE(access(qor::registry_path(id.id).c_str(), F_OK) == 0);
    }
}
