// qor-test-class: slow
// The backup and restore front ends with a stand-in engine: the engine call
// under every name and trailing word, status pass-through, refusals, and the
// clean-up of a run whose engine died without its own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/catalog.h"
#include "common/registry.h"
#include "db/client.h"
#include "db/records.h"
#include "mtdump/frontend_dump.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"

namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// The install directory's engines replaced by the stand-in.
void install_stub(const qortest::InstallDir& inst) {
    // The old entry must go first, since create_symlink fails on a path that already exists. Both
    // engine names lead to the same stub program.
    for (const char* engine : {"qorddisk", "qorltape"}) {
        fs::remove(inst / engine);
        fs::create_symlink(QOR_STUB_ENGINE, inst / engine);
    }
}

// A final newline adds no empty last element, and empty text gives an empty vector; an empty line
// in the middle is kept as an empty string.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Waits for the run's worker to go (a killed one may linger as a zombie
// until its new parent reaps it).
bool gone_soon(pid_t pid, int run_id) {
    return qortest::soon([&] { return !qortest::process_of_run(pid, run_id); });
}

// One front end run with the stand-in; whatever the run leaves (objects,
// /tmp files, workers) is removed when the test's scope ends.
struct StubRun {
    // Only a reference is kept, so the InstallDir has to outlive the StubRun.
    const qortest::InstallDir& inst;
    // The directory the stub is told to use through QOR_STUB_DIR. As a member it is destroyed
    // after the destructor's body, so the lists of workers and objects can still be read there.
    qortest::TempDir dir{"qorstub"};
    qortest::RunResult result;
    // The front end's process id, which is also the id of its run. It is 0 until go() has read it
    // from the stub's "ppid" file.
    int run_id = 0;

    explicit StubRun(const qortest::InstallDir& i) : inst(i) {}
    ~StubRun() {
        // Workers are ended before the IPC objects are removed: a shared memory segment marked for
        // removal disappears only when its last process has detached.
        for (auto& w : lines_of(qortest::read_file(dir / "workers")))
            qortest::kill_run_process(std::atoi(w.c_str()), run_id);
        // The two /tmp paths below are built from the run id, so without one there is nothing to
        // name.
        if (run_id <= 0) return;
        unlink(qor::contact_path(run_id).c_str());
        unlink(qor::registry_path(run_id).c_str());
        for (auto& l : lines_of(qortest::read_file(dir / "objects"))) {
            // A line holds the kind of object in its first character and the id from the third on,
            // so "m 42" gives 42. A shorter line gives -1, an id that the removal calls refuse.
            const int id = l.size() > 2 ? std::atoi(l.c_str() + 2) : -1;
            if (l[0] == 'm') shmctl(id, IPC_RMID, nullptr);
            if (l[0] == 'q') msgctl(id, IPC_RMID, nullptr);
            if (l[0] == 's') semctl(id, 0, IPC_RMID);
        }
    }
    // Runs one front end to its end and keeps its result. Another call on the same StubRun uses
    // the same directory and replaces both `result` and `run_id`, so a reference returned earlier
    // then shows the newer run; check each run before starting the next. A non-empty `argv0`
    // changes only the name the program sees, not the file that is run.
    const qortest::RunResult& go(const std::string& name, const V& args, const std::string& mode,
                                 const V& env = {}, const std::string& argv0 = "") {
        qortest::RunOptions o;
        o.env = {"QOR_STUB_DIR=" + dir.path(), "QOR_STUB_MODE=" + mode};
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.argv0 = argv0;
        o.timeout = std::chrono::seconds(60);
        result = qortest::run(inst.program(name), args, o);
        // The stub is the front end's child, so its parent's id is the run id. This can be read
        // only after the run, when the stub has written it.
        run_id = std::atoi(qortest::read_file(dir / "ppid").c_str());
        return result;
    }
    // Whether any IPC object the stand-in made is still there.
    bool objects_left() const {
        for (auto& l : lines_of(qortest::read_file(dir / "objects")))
            if (l.size() > 2 && qortest::ipcs_lists(l[0], std::atoi(l.c_str() + 2))) return true;
        // Also the answer when the stub recorded no object at all.
        return false;
    }
    // One argument per line, argument 0 first and the run id word last; an argument containing a
    // newline would come out as two.
    V engine_argv() const { return lines_of(qortest::read_file(dir / "argv")); }
    // Keeps the order of the file, which the backup clean-up test relies on when it picks workers
    // by index.
    std::vector<pid_t> workers() const {
        std::vector<pid_t> out;
        for (auto& w : lines_of(qortest::read_file(dir / "workers"))) out.push_back(std::atoi(w.c_str()));
        return out;
    }
};

// Looks message `n` up in the install's own catalogue, so the tests compare against the installed
// wording and not a copy of it. The parameter array is filled up to five entries with empty
// strings, and its pointers borrow from `args`, which must live through the call.
std::string text_of(const qortest::InstallDir& inst, int n, const V& args = {}) {
    auto cat = msggetmessages(1, (inst / "cmd_switch").c_str());
    std::vector<const char*> a;
    for (auto& s : args) a.push_back(s.c_str());
    while (a.size() < 5) a.push_back("");
    return msgretrievemessage(cat.get(), n, nullptr, a.data());
}

// After the front end's clean-up: no IPC object, no /tmp file, no list file
// of the run, and its end reported on the console.
void expect_run_gone(const StubRun& run) {
    EXPECT_FALSE(run.objects_left());
    EXPECT_FALSE(fs::exists(qor::registry_path(run.run_id)));
    EXPECT_FALSE(fs::exists(qor::contact_path(run.run_id)));
    EXPECT_FALSE(fs::exists(run.dir / "list"));
    // Message 221 reports the run's end; the database test below expects the same text in the job
    // record.
    EXPECT_NE(run.result.out.find(text_of(run.inst, 221)), std::string::npos) << run.result.out;
}

// One row of the call table. The last field is only the front of the run id word: for run 1234,
// "K4TPID" becomes "K4TPID1234".
struct CallCase {
    std::string name;  // installed name, or a path given as argument 0
    V args;
    V engine;          // expected vector without the run id word
    std::string run_word;
};

TEST(FrontEnd, EngineCallFromNameAndTrailingWords) {
    qortest::InstallDir inst;
    install_stub(inst);
    // The rows fix these rules. A debug word counts only as the last argument: it is then dropped
    // and the run word becomes K4TDEB, while anywhere else it is passed on as it stands.
    // qorscratch and qorverify add their own word unless it already ends the list, and qorverify
    // puts -VERIFY in place of a trailing -LISTINDEX. For example, qorverify with "a -VERIFY
    // -DEBUGKVLLTAPE" first loses the debug word, then finds -VERIFY last and adds no second one.
    const CallCase cases[] = {
        {"qorbackup", {"a", "b"}, {"qorddisk", "a", "b"}, "K4TPID"},
        {"qorbackup", {}, {"qorddisk"}, "K4TPID"},
        {"qorbackup", {"-DEBUGDDISK"}, {"qorddisk"}, "K4TDEB"},
        {"rqorbackup", {"a"}, {"rqorddisk", "a"}, "K4TPID"},
        {"qorcopy", {"a"}, {"qordcopy", "a"}, "K4TPID"},
        {"rqorcopy", {"a"}, {"rqordcopy", "a"}, "K4TPID"},
        {"rqordcopy", {"a"}, {"rqordcopy", "a"}, "K4TPID"},
        {"qorscratch", {"a"}, {"qorddisk", "a", "-SCRATCH"}, "K4TPID"},
        {"qorscratch", {"a", "-SCRATCH"}, {"qorddisk", "a", "-SCRATCH"}, "K4TPID"},
        {"qorbackup", {"a", "b", "-SCRATCH", "-DEBUGDDISK"}, {"qorddisk", "a", "b", "-SCRATCH"}, "K4TDEB"},
        {"qorbackup", {"a", "-DEBUGDDISK", "-SCRATCH"}, {"qorddisk", "a", "-DEBUGDDISK", "-SCRATCH"}, "K4TPID"},
        {"qorbackup", {"-SCRATCH", "a"}, {"qorddisk", "-SCRATCH", "a"}, "K4TPID"},
        {"/some/where/backup-tool", {"a"}, {"qorddisk", "a"}, "K4TPID"},
        {"qorrestore", {"a"}, {"qorltape", "a"}, "K4TPID"},
        {"qorrestore", {"a", "-DEBUGKVLLTAPE"}, {"qorltape", "a"}, "K4TDEB"},
        {"rqorrestore", {"a", "-VERIFY"}, {"rqorltape", "a", "-VERIFY"}, "K4TPID"},
        {"rqorrestore", {"a", "-LISTINDEX"}, {"rqorltape", "a", "-LISTINDEX"}, "K4TPID"},
        {"qorverify", {"a"}, {"qorltape", "a", "-VERIFY"}, "K4TPID"},
        {"qorverify", {"a", "-LISTINDEX"}, {"qorltape", "a", "-VERIFY"}, "K4TPID"},
        {"qorverify", {"a", "-VERIFY", "-DEBUGKVLLTAPE"}, {"qorltape", "a", "-VERIFY"}, "K4TDEB"},
        {"qorlistindex", {"a"}, {"qorltape", "a", "-LISTINDEX"}, "K4TPID"},
        {"qorrestore", {"a", "-VERIFY", "-LISTINDEX"}, {"qorltape", "a", "-VERIFY", "-LISTINDEX"}, "K4TPID"},
        {"/some/where/restorer", {"a"}, {"qorltape", "a"}, "K4TPID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " with " + std::to_string(c.args.size()) + " arguments");
        StubRun run(inst);
        const bool by_path = c.name[0] == '/';
        const bool restore = c.engine[0].find("ltape") != std::string::npos;
        // A path in the table is only a made-up argument 0, so a real front end has to be chosen
        // to run under it; the engine expected in the row tells which.
        const std::string program = by_path ? (restore ? "qorrestore" : "qorbackup") : c.name;
        auto& r = run.go(program, c.args, "exit:0", {}, by_path ? c.name : "");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        V want = c.engine;
        // The run id is known only once the run is over, so the last word is completed here.
        want.push_back(c.run_word + std::to_string(run.run_id));
        EXPECT_EQ(run.engine_argv(), want);
    }
}

TEST(FrontEnd, StatusPassesThroughAndRefusalsAreClear) {
    qortest::InstallDir inst;
    install_stub(inst);
    {
        StubRun run(inst);
        EXPECT_EQ(run.go("qorbackup", {"x"}, "exit:7").status, 7);
        EXPECT_EQ(run.go("qorverify", {"x"}, "exit:3").status, 3);
        // `run_id` now belongs to the second run, the qorverify one.
        EXPECT_FALSE(fs::exists(qor::registry_path(run.run_id)));
        // An engine ended by a signal: 128 + the signal's number.
        EXPECT_EQ(run.go("qorbackup", {"x"}, "kill:" + std::to_string(SIGUSR2)).status, 128 + SIGUSR2);
        // SIGHUP is 1, so the expected status is 129.
        EXPECT_EQ(run.go("qorrestore", {"x"}, "kill:" + std::to_string(SIGHUP)).status, 128 + SIGHUP);
    }
    {
        // The vector's room: 509 arguments fit with argument 0, the run id
        // word and the null; one more does not, and nothing is started.
        StubRun run(inst);
        V args(509, "w");
        EXPECT_EQ(run.go("qorbackup", args, "exit:0").status, 0);
        // Argument 0, the 509 words and the run id word make 511; the closing null is not
        // recorded.
        EXPECT_EQ(run.engine_argv().size(), 511u);
        // The accepted run left this file behind. Unless it is removed, its absence could not show
        // that the refused run started no engine.
        fs::remove(run.dir / "argv");
        args.push_back("w");
        auto& r = run.go("qorbackup", args, "exit:0");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(text_of(inst, 3300, {"511"})), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(run.dir / "argv"));
    }
    {
        // Takes away the link, not the stub itself. `inst` has no restore engine from here on, so
        // this block has to stay last.
        fs::remove(inst / "qorltape");
        StubRun run(inst);
        auto& r = run.go("qorrestore", {"x"}, "exit:0");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(text_of(inst, 3302, {inst / "qorltape", std::strerror(ENOENT)})), std::string::npos)
            << r.out;
    }
}

using qortest::signal_mask;
constexpr auto bit = qortest::signal_bit;

TEST(FrontEnd, SignalsAreForwardedOrIgnoredAsEachFrontEndWants) {
    qortest::InstallDir inst;
    install_stub(inst);
    for (const char* name : {"qorbackup", "qorrestore"}) {
        SCOPED_TRACE(name);
        const bool backup = std::string(name) == "qorbackup";
        // StubRun does not fit here: its go() returns only when the front end has ended, and this
        // test must look at the front end while it runs.
        qortest::TempDir dir{"qorstub"};
        qortest::Children kids;
        const std::string program = inst.program(name), stubdir = dir.path();
        pid_t fe = kids.spawn([&] {
            setenv("QOR_STUB_DIR", stubdir.c_str(), 1);
            setenv("QOR_STUB_MODE", "wait", 1);
            // Returns only on failure, so 127 means that the front end was never started.
            execl(program.c_str(), program.c_str(), "x", static_cast<char*>(nullptr));
            return 127;
        });
        // Waits at most 1000 times 10 ms, about ten seconds. Once the file exists the engine is
        // running, so the front end's signal settings are read after it has started its engine,
        // not during its own start.
        for (int i = 0; i < 1000 && !fs::exists(dir / "waiting"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(dir / "waiting"));
        const std::uint64_t ignored = signal_mask(fe, "SigIgn"), caught = signal_mask(fe, "SigCgt");
        // An interrupt stops the run as a termination does.
        std::uint64_t want_ignored = bit(SIGQUIT) | bit(SIGTSTP) | bit(SIGALRM);
        // The two user signals are added below to one set or the other: the backup front end
        // catches them, the restore front end ignores them.
        std::uint64_t want_caught = bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP) | bit(SIGPIPE) | bit(SIGSEGV) | bit(SIGXCPU);
        (backup ? want_caught : want_ignored) |= bit(SIGUSR1) | bit(SIGUSR2);
        // Only the wanted bits are compared, so further ignored or caught signals do not fail the
        // test.
        EXPECT_EQ(ignored & want_ignored, want_ignored);
        EXPECT_EQ(caught & want_caught, want_caught);
        // What the front end ignores stays ignored in the engine.
        const pid_t engine = std::atoi(qortest::read_file(dir / "pid").c_str());
        // Never left waiting, whatever the outcome.
        struct StopEngine {
            pid_t pid;
            // The front end's process id, as in StubRun.
            int run_id;
            ~StopEngine() {
                // Runs on every way out of the loop body, including the early return of a failed
                // ASSERT.
                qortest::kill_run_process(pid, run_id);
            }
        } stop{engine, fe};
        // An ignored signal stays ignored across exec, whereas a caught one goes back to its
        // default; that is why only the ignored set is looked for in the engine.
        EXPECT_EQ(signal_mask(engine, "SigIgn") & want_ignored, want_ignored);
        // A stop for the front end goes to the engine; the front end waits
        // for it and passes its status on.
        ASSERT_EQ(kill(fe, SIGTERM), 0);
        int st = kids.wait(fe);
        // Written by the stub, which shows that the signal reached the engine and did not just end
        // the front end.
        EXPECT_TRUE(fs::exists(dir / "term"));
        ASSERT_TRUE(WIFEXITED(st));
        // The stub's own exit status. An engine ended by SIGTERM itself would have given 128 + 15
        // = 143 instead.
        EXPECT_EQ(WEXITSTATUS(st), 5);
    }
}

TEST(FrontEnd, RestoreFrontEndThatLeadsItsSessionAlreadyLeadsItsGroup) {
    qortest::InstallDir inst;
    install_stub(inst);
    qortest::TempDir dir{"qorstub"};
    qortest::Children kids;
    const std::string program = inst.program("qorrestore"), stubdir = dir.path();
    // A session leader cannot start a new group, but it leads its own.
    pid_t fe = kids.spawn([&] {
        // Makes the child leader of a new session and group before the exec, and the front end
        // inherits that. setpgid is refused for a session leader, and the front end must carry on
        // regardless.
        setsid();
        setenv("QOR_STUB_DIR", stubdir.c_str(), 1);
        setenv("QOR_STUB_MODE", "exit:4", 1);
        execl(program.c_str(), program.c_str(), "x", static_cast<char*>(nullptr));
        return 127;
    });
    int st = kids.wait(fe);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 4);
    // Together with status 4 this shows that the engine was really started.
    EXPECT_TRUE(fs::exists(dir / "argv"));
}

TEST(FrontEnd, BackupCleanUpAfterAnAbnormalEnd) {
    qortest::InstallDir inst;
    install_stub(inst);
    StubRun run(inst);
    auto& r = run.go("qorbackup", {"x"}, "leave");
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    auto w = run.workers();
    // An ASSERT, because the lines below index all three workers.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_TRUE(gone_soon(w[0], run.run_id));
    EXPECT_TRUE(gone_soon(w[1], run.run_id));
    // A serial run's second drive is not the run's: its pid is left alone.
    EXPECT_TRUE(qortest::process_of_run(w[2], run.run_id));
    expect_run_gone(run);
}

TEST(FrontEnd, RestoreCleanUpAfterAnAbnormalEnd) {
    qortest::InstallDir inst;
    install_stub(inst);
    StubRun run(inst);
    auto& r = run.go("qorverify", {"x"}, "leave");
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    // Unlike in the backup test, no worker is spared here.
    for (pid_t p : run.workers()) EXPECT_TRUE(gone_soon(p, run.run_id));
    expect_run_gone(run);
    std::string log = qortest::read_file(inst / "log/restore.log");
    // A failed removal of the message queue is logged, and the clean-up still finishes:
    // expect_run_gone has just found nothing left. The reason after the last colon is not
    // compared.
    EXPECT_NE(log.find("kvlload: msgctl: IPC_RMID: "), std::string::npos) << log;
}

TEST(FrontEnd, ASegmentOfAnotherRunIsNeitherUsedNorRemoved) {
    qortest::InstallDir inst;
    install_stub(inst);
    for (const char* name : {"qorbackup", "qorrestore"}) {
        SCOPED_TRACE(name);
        StubRun run(inst);
        auto& r = run.go(name, {"x"}, "foreign");
        // 128 + 9 = 137, the engine's own end passed on, where the clean-up tests above get 255.
        EXPECT_EQ(r.status, 128 + SIGKILL);
        // Objects, workers and the list file must all survive the front end here; what the stub
        // recorded is removed later by StubRun's destructor.
        EXPECT_TRUE(run.objects_left());
        for (pid_t p : run.workers()) EXPECT_TRUE(qortest::process_of_run(p, run.run_id));
        EXPECT_TRUE(fs::exists(run.dir / "list"));
    }
}

TEST(FrontEnd, FailedBackupMarksItsJobAndReleasesItsVolumes) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    // The stub goes into the database's own install directory, so the front end run from there
    // works with the records written below.
    install_stub(db.inst);
    namespace J = qor::db::rec::job;
    int sock = -1;
    ASSERT_EQ(kvldb_open_database((db.inst / "db").c_str(), &sock), 0);
    std::vector<std::uint8_t> job(J::kSize, 0);
    // -1 asks for a new id. The write puts the assigned one back into this buffer, from which it
    // is read below.
    J::job_id.set(job.data(), -1);
    J::state.set(job.data(), 1);
    ASSERT_EQ(kvldb_write_record(sock, J::kType, J::kVersion, job.data(), static_cast<int>(J::kSize)), 0);
    const std::int32_t job_id = J::job_id.get(job.data());
    ASSERT_GT(job_id, 0);
    // The last argument is the mark the volume starts with, checked again at the end: 5 must
    // become 0 and -4 must become -1, while VOL003, which the run does not name, keeps its 9.
    auto v1 = dbtest::volume(3, "VOL001", 5), v2 = dbtest::volume(3, "VOL002", -4), v3 = dbtest::volume(3, "VOL003", 9);
    for (auto* v : {&v1, &v2, &v3}) ASSERT_EQ(kvldb_write_record(sock, 47, 1, v->data(), dbtest::kVolSize), 0);
    (void)kvldb_close(sock);

    StubRun run(db.inst);
    // NOSUCH has no record, so the clean-up has to get past a volume it cannot find. It stands
    // last, after the two that must be released.
    auto& r = run.go("qorbackup", {"x"}, "leave",
                     {"QOR_STUB_JOB=" + std::to_string(job_id), "QOR_STUB_VOLUMES=VOL001,VOL002,NOSUCH"});
    EXPECT_EQ(r.status, 255) << r.out << r.err;

    // Opened anew after the run, so the records are read as the front end left them.
    ASSERT_EQ(kvldb_open_database((db.inst / "db").c_str(), &sock), 0);
    std::vector<std::vector<std::uint8_t>> jobs, vols;
    ASSERT_EQ(dbtest::fetch_all(sock, J::kType, J::kVersion,
                                qor::db::index_condition(J::kIdIndex, dbtest::host32(job_id)), J::kSize, jobs),
              0);
    ASSERT_EQ(jobs.size(), 1u);
    // The job was written with state 1; 126 is the state the front end gives it after the abnormal
    // end.
    EXPECT_EQ(J::state.get(jobs[0].data()), 126);
    // Slices of the run's status block: directories, bytes read split in
    // millions and the rest.
    for (auto [off, value] : {std::pair{56, 7}, {68, 3}, {72, 5}}) EXPECT_EQ(dbtest::word(jobs[0], off), value) << off;
    // The run's last operator message, and the report of its end after it.
    EXPECT_EQ(J::request_text.str(jobs[0].data()), "Mount the next volume" + text_of(db.inst, 221) + "\n");
    for (auto [name, mark] : {std::pair{"VOL001", 0}, {"VOL002", -1}, {"VOL003", 9}}) {
        // Emptied for each name, so the count of one below is for this volume alone.
        vols.clear();
        // The key includes the closing zero byte, so "VOL001" makes seven bytes.
        std::vector<std::uint8_t> key(name, name + std::strlen(name) + 1);
        ASSERT_EQ(dbtest::fetch_all(sock, 47, 1, qor::db::index_condition(50, key), dbtest::kVolSize, vols), 0);
        ASSERT_EQ(vols.size(), 1u) << name;
        EXPECT_EQ(dbtest::word(vols[0], 48), mark) << name;
    }
    (void)kvldb_close(sock);
    EXPECT_FALSE(run.objects_left());
}

}  // namespace
