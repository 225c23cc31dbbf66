// qor-test-class: slow
// The front ends with the real engines: a backup and its restore through
// qorbackup and qorrestore, and an engine killed in the middle of a backup.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/layout.h"
#include "common/registry.h"
#include "tests/fixture/console.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;

namespace {

using V = std::vector<std::string>;

// The restore road's tree on disk: a set-uid file, a file with a hole at its
// end, a symbolic and a hard link, a FIFO, in a read-only directory.
void make_tree(const std::string& root) {
    const std::string t = root + "/tree";
    qortest::make_dirs(t);
    qortest::write_file(t + "/a", std::string(100000, 'a'));
    chmod((t + "/a").c_str(), 04755);
    qortest::write_file(t + "/short", "abc");
    fs::resize_file(t + "/short", 70000);
    qortest::make_symlink("a", t + "/l");
    // The link's own owner and times, apart from those of its target.
    lchown((t + "/l").c_str(), 1234, 4321);
    timespec lt[2] = {{1400000000, 0}, {1400000000, 0}};
    utimensat(AT_FDCWD, (t + "/l").c_str(), lt, AT_SYMLINK_NOFOLLOW);
    qortest::make_hardlink(t + "/a", t + "/h");
    qortest::make_fifo(t + "/fifo");
    chmod((t + "/fifo").c_str(), 0640);
    chmod(t.c_str(), 0555);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

using qortest::soon;

// An install directory, a work directory and an operator console.
struct Road {
    qortest::InstallDir inst;
    qortest::TempDir work{"qorfe"};
    qortest::Console con;
    const std::string src = work / "src";
};

// Whatever a run that went wrong leaves: its processes and objects.
struct RunLeftovers {
    std::vector<pid_t> pids;
    int shm = -1, queue = -1, sems = -1;
    pid_t run = 0;
    ~RunLeftovers() {
        for (pid_t p : pids) qortest::kill_run_process(p, run);
        if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
        if (queue >= 0) msgctl(queue, IPC_RMID, nullptr);
        if (sems >= 0) semctl(sems, 0, IPC_RMID);
        if (run > 0)
            for (const std::string& f : {qor::registry_path(run), qor::contact_path(run), qor::dirfile_path(run)})
                unlink(f.c_str());
    }
};

}  // namespace

TEST(FrontEndRoad, BackupThenRestoreGiveTheSameTree) {
    qortest::InstallDir inst;
    qortest::TempDir work{"qorfe"};
    qortest::Console con;
    const std::string src = work / "src", target = work / "target", vol = work / "volume";
    make_tree(src);
    fs::create_directory(target);

    auto b = qortest::run(inst.program("qorbackup"), {"-omessagedev", con.arg(), "-compress", "none", "-p", src, vol});
    ASSERT_EQ(b.status, 0) << con.text() << b.out << b.err;
    auto r = qortest::run(inst.program("qorrestore"), {"-omessagedev", con.arg(), "-p", target, vol});
    ASSERT_EQ(r.status, 0) << con.text() << r.out << r.err;

    auto d = qortest::run("/usr/bin/diff", {"-r", "--no-dereference", "-x", "fifo", src, target});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    struct stat a {}, h {}, f {}, t {}, l {};
    ASSERT_EQ(lstat((target + "/tree/a").c_str(), &a), 0);
    ASSERT_EQ(lstat((target + "/tree/l").c_str(), &l), 0);
    ASSERT_EQ(lstat((target + "/tree/h").c_str(), &h), 0);
    ASSERT_EQ(lstat((target + "/tree/fifo").c_str(), &f), 0);
    ASSERT_EQ(lstat((target + "/tree").c_str(), &t), 0);
    EXPECT_EQ(a.st_ino, h.st_ino);
    EXPECT_EQ(a.st_mode & 07777, 04755u);
    EXPECT_TRUE(S_ISFIFO(f.st_mode));
    EXPECT_EQ(f.st_mode & 07777, 0640u);
    EXPECT_EQ(t.st_mode & 07777, 0555u);
    EXPECT_EQ(l.st_uid, 1234u);
    EXPECT_EQ(l.st_gid, 4321u);
    EXPECT_EQ(l.st_mtime, 1400000000);
}

// The names a backup lists come from its file reader as well as from the
// engine: every one reaches the list file, as a whole line.
TEST(FrontEndRoad, ListFileHoldsEveryEntryAsWholeLines) {
    Road road;
    const std::string& src = road.src;
    const std::string list = road.work / "list";
    constexpr int files = 2000;
    for (int i = 0; i < files; ++i) qortest::make_file(src + "/file_" + std::to_string(i), 100 + i % 7);

    auto b = qortest::run(road.inst.program("qorbackup"), {"-omessagedev", road.con.arg(), "-compress", "none", "-report",
                                                           "names", "-listfile", list, "-p", src, road.work / "volume"});
    ASSERT_EQ(b.status, 0) << road.con.text() << b.out << b.err;
    std::set<std::string> names;
    std::size_t name_lines = 0;
    for (const std::string& line : lines_of(qortest::read_file(list))) {
        if (line.find("file_") == std::string::npos) continue;
        ++name_lines;
        EXPECT_EQ(line.rfind("   " + src + "/file_", 0), 0u) << line;
        names.insert(line.substr(line.rfind('/') + 1));
    }
    EXPECT_EQ(name_lines, static_cast<std::size_t>(files));
    EXPECT_EQ(names.size(), static_cast<std::size_t>(files));
}

// Relative names on the command line are the caller's, also with -p: the
// engines change into the -p directory before they open anything.
TEST(FrontEndRoad, RelativeVolumeAndListFilesAreTakenFromTheCallersDirectory) {
    Road road;
    const std::string &src = road.src, target = road.work / "target";
    make_tree(src);
    fs::create_directory(target);
    qortest::RunOptions here;
    here.cwd = road.work.path();

    const std::string con = road.con.arg(), program = road.inst.program("qorbackup");
    auto b = qortest::run(program, {"-omessagedev", con, "-compress", "none", "-report", "names", "-listfile",
                                    "backup.list", "-p", src, "rel.vol"}, here);
    ASSERT_EQ(b.status, 0) << road.con.text() << b.out << b.err;
    auto r = qortest::run(road.inst.program("qorrestore"),
                          {"-omessagedev", con, "-listfile", "restore.list", "-p", target, "rel.vol"}, here);
    ASSERT_EQ(r.status, 0) << road.con.text() << r.out << r.err;

    for (const char* made : {"rel.vol", "backup.list", "restore.list"}) {
        EXPECT_TRUE(fs::exists(road.work / made)) << made;
        EXPECT_FALSE(fs::exists(src + "/" + made)) << made;
        EXPECT_FALSE(fs::exists(target + "/" + made)) << made;
    }
    EXPECT_NE(qortest::read_file(road.work / "backup.list").find(src + "/tree/a"), std::string::npos);
    EXPECT_EQ(qortest::read_file(target + "/tree/a"), qortest::read_file(src + "/tree/a"));
}

// A volume set on two drives named together: the backup goes on with the
// second drive when the first is full, and the restore reads the second
// volume from the second drive without asking anyone.
TEST(FrontEndRoad, PremountedSecondDriveIsUsedByBackupAndRestore) {
    Road road;
    const std::string& src = road.src;
    const std::string target = road.work / "target";
    make_tree(src);
    qortest::make_file(src + "/big", 3 << 20);
    fs::create_directory(target);
    qortest::write_file(road.inst / "simtape", "/dev/nst0 a.img capacity=1048576\n/dev/nst1 b.img\n");
    qortest::RunOptions o;
    o.timeout = std::chrono::seconds(40);

    const std::string con = road.con.arg(), drives = "/dev/nst0 /dev/nst1";
    auto b = qortest::run(road.inst.program("qorbackup"), {"-omessagedev", con, "-compress", "none", "-p", src, drives}, o);
    ASSERT_EQ(b.status, 0) << road.con.text();
    auto r = qortest::run(road.inst.program("qorrestore"), {"-omessagedev", con, "-p", target, drives}, o);
    ASSERT_EQ(r.status, 0) << road.con.text();
    const std::string out = road.con.text();
    const auto restore_at = out.find("Command line: qorrestore");
    ASSERT_NE(restore_at, std::string::npos) << out;
    EXPECT_NE(out.find("Going on with the premounted device /dev/nst1.", restore_at), std::string::npos) << out;
    EXPECT_EQ(qortest::read_file(target + "/big"), qortest::read_file(src + "/big"));
    auto d = qortest::run("/usr/bin/diff", {"-r", "--no-dereference", "-x", "fifo", src, target});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
}

namespace {

// A serial backup standing still: nobody reads its volume, so its writer
// waits for it.  The front end, the engine, its writer and reader, and the
// run's IPC objects from its registry (removed at the end, whatever the
// test left).
struct StalledRun {
    qortest::InstallDir inst;
    qortest::TempDir work{"qorfe"};
    qortest::Console con;
    std::string src = work / "src", vol = work / "volume";
    RunLeftovers left;
    qortest::Children kids;
    pid_t fe = -1, engine = -1, writer = -1, reader = -1;
    bool started = false;

    StalledRun() {
        make_tree(src);
        qortest::make_fifo(vol);
        fe = kids.exec_quiet(inst.program("qorbackup"),
                             {"qorbackup", "-omessagedev", con.arg(), "-compress", "none", "-p", src, vol});
        left.run = fe;
        if (!soon([&] {
                const auto e = qortest::children_named(fe, "qorddisk");
                if (e.size() != 1) return false;
                const auto w = qortest::children_named(e[0], "qorwriter"), r = qortest::children_named(e[0], "qorfreader");
                if (w.size() != 1 || r.size() != 1) return false;
                engine = e[0];
                writer = w[0];
                reader = r[0];
                return true;
            }))
            return;
        left.pids = {engine, writer, reader};
        const std::string reg = qortest::read_file(qor::registry_path(fe));
        if (reg.size() < 16) return;
        left.shm = shmget(qor::layout::get_i32(reg.data()), 0, 0);
        left.queue = msgget(qor::layout::get_i32(reg.data() + 4), 0);
        left.sems = semget(qor::layout::get_i32(reg.data() + 12), 0, 0);
        started = left.shm >= 0 && left.queue >= 0 && left.sems >= 0;
    }
    // Neither the run's objects nor its /tmp files are left.  A removed
    // segment is listed until the last process that had it attached is
    // through its exit, which goes on a while after /proc stops showing
    // the process as one of the run's (its memory is let go of last).
    void expect_nothing_left() const {
        EXPECT_TRUE(soon([&] { return !qortest::ipcs_lists('m', left.shm); }));
        EXPECT_FALSE(qortest::ipcs_lists('m', left.shm));
        EXPECT_FALSE(qortest::ipcs_lists('q', left.queue));
        EXPECT_FALSE(qortest::ipcs_lists('s', left.sems));
        for (const std::string& f : {qor::registry_path(fe), qor::contact_path(fe), qor::dirfile_path(fe)})
            EXPECT_FALSE(fs::exists(f)) << f;
    }
};

}  // namespace

TEST(FrontEndRoad, EngineKilledMidBackupLeavesNothingBehind) {
    StalledRun run;
    ASSERT_TRUE(run.started);
    ASSERT_EQ(kill(run.engine, SIGKILL), 0);
    int st = run.kids.wait(run.fe);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 255);
    for (pid_t p : {run.writer, run.reader}) EXPECT_TRUE(soon([&] { return !qortest::process_of_run(p, run.fe); })) << p;
    run.expect_nothing_left();
}

// Every process of a serial run killed at once (kill -9 of the whole group):
// nothing of the run cleans up, and kvlipcrm -quiet removes it all, the file
// list's FIFO among the rest.
TEST(FrontEndRoad, WholeRunKilledIsClearedByIpcClean) {
    StalledRun run;
    ASSERT_TRUE(run.started);
    std::vector<pid_t> all = {run.fe, run.engine, run.writer, run.reader};
    for (pid_t p : qortest::children_named(run.engine, "qordstatus")) all.push_back(p);
    run.left.pids = all;
    struct stat st{};
    ASSERT_EQ(lstat(qor::dirfile_path(run.fe).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    for (pid_t p : all) (void)kill(p, SIGKILL);
    (void)run.kids.wait(run.fe);
    for (pid_t p : all) EXPECT_TRUE(soon([&] { return !qortest::process_of_run(p, run.fe); })) << p;

    auto r = qortest::run(run.inst.program("kvlipcrm"), {"-quiet", std::to_string(run.fe)});
    EXPECT_EQ(r.status, 0) << r.out;
    run.expect_nothing_left();
}

// A backup ends onto the data sink, which takes no tape commands, and a
// backup that selects nothing ends there as on a disk file, compressed or not.
TEST(FrontEndRoad, BackupOntoTheDataSinkOrOfNothingEnds) {
    struct Case {
        const char* name;
        bool to_null;
        bool compress;
        bool empty_dir;  // else a tree, matched by no template when `no_match`
        bool no_match = true;
    };
    for (const Case& c : {Case{"empty directory onto /dev/null", true, false, true},
                          Case{"empty directory onto /dev/null, compressed", true, true, true},
                          Case{"no match onto /dev/null", true, false, false},
                          Case{"a tree onto /dev/null", true, false, false, false},
                          Case{"empty directory onto a disk file, compressed", false, true, true},
                          Case{"no match onto a disk file", false, false, false}}) {
        SCOPED_TRACE(c.name);
        Road road;
        if (c.empty_dir) fs::create_directories(road.src);
        else make_tree(road.src);
        const std::string vol = c.to_null ? std::string("/dev/null") : road.work / "volume";
        V args = {"-omessagedev", road.con.arg()};
        if (!c.compress) args.insert(args.end(), {"-compress", "none"});
        args.insert(args.end(), {"-p", road.src});
        args.push_back(vol);
        if (!c.empty_dir && c.no_match) args.push_back("nothing_is_called_this");
        qortest::RunOptions o;
        o.timeout = std::chrono::seconds(15);
        auto b = qortest::run(road.inst.program("qorbackup"), args, o);
        ASSERT_FALSE(b.timed_out) << road.con.text();
        // Templates that select nothing make a run that completed with errors.
        const bool selects_nothing = !c.empty_dir && c.no_match;
        EXPECT_EQ(b.status, selects_nothing ? 200 : 0) << road.con.text() << b.out << b.err;
    }
}
