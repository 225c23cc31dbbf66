// How backup and restore runs end when not everything went right, seen
// through the front ends: a run that met errors or was quit never exits 0,
// and its last words say what happened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/fixture/answer.h"
#include "tests/fixture/console.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"
#include "tests/fixture/terminal_run.h"

namespace fs = std::filesystem;

namespace {

using V = std::vector<std::string>;

// Exit status for a run that reached its end but damaged, cut or left out something. The tests
// keep it apart from 0, from the 252 of a run that was quit and from the 255 of an input that is
// not recognised.
constexpr int kCompletedWithErrors = 200;

// Plain substring search, so punctuation counts: "The restore completed." with its full stop does
// not match "The restore completed with errors.", which lets the tests tell the two endings apart.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

using qortest::soon;

// One install directory, a work directory and an operator console per run.
struct Road {
    qortest::InstallDir inst;
    qortest::TempDir work{"qorout"};
    qortest::Console con;
    // Both paths are built from `work`, and members are initialised in the order they are
    // declared, so `work` has to stay above this line.
    std::string src = work / "src", vol = work / "volume";

    // File number i holds `size` copies of the letter 'a' + i, so f1 is all 'b' and f2 all 'c'.
    // Tests rely on this to check restored contents without keeping a copy.
    void tree(int files, std::size_t size) {
        fs::create_directories(src);
        for (int i = 0; i < files; ++i)
            qortest::write_file(src + "/f" + std::to_string(i), std::string(size, static_cast<char>('a' + i)));
    }
    // The extra switches go between the fixed ones and the device, which stays the last argument.
    // Messages of repeated calls collect in the same console `con`.
    qortest::RunResult backup(V switches, const std::string& device) {
        V args = {"-omessagedev", con.arg(), "-compress", "none", "-p", src};
        args.insert(args.end(), switches.begin(), switches.end());
        args.push_back(device);
        return qortest::run(inst.program("qorbackup"), args);
    }
    // The console is a parameter so that a restore's messages can be read apart from those of the
    // backup that made the volume.
    qortest::RunResult restore(const qortest::Console& c, const std::string& target, const std::string& volume,
                               V switches = {}) {
        fs::create_directories(target);
        V args = {"-omessagedev", c.arg(), "-p", target};
        args.insert(args.end(), switches.begin(), switches.end());
        args.push_back(volume);
        return qortest::run(inst.program("qorrestore"), args);
    }
    // Starts a front end with its standard files on /dev/null; its pid is the run id.
    pid_t start(qortest::Children& kids, const std::string& name, V args) {
        // The argument list given to `exec_quiet` includes the program's own name as its first
        // element, whereas `qortest::run` is given the arguments alone.
        args.insert(args.begin(), name);
        return kids.exec_quiet(inst.program(name), args);
    }
};

}  // namespace

// One good volume is made once, and each case derives its own altered copy from it, so the cases
// differ in nothing but the alteration.
TEST(RunOutcome, DamagedCutOrForeignVolumesNeverEndAsARestoreThatCompleted) {
    Road road;
    road.tree(10, 30000);
    auto b = road.backup({}, road.vol);
    ASSERT_EQ(b.status, 0) << road.con.text();
    const std::string whole = qortest::read_file(road.vol);
    // Ten files of 30000 bytes stored without compression are 300000 bytes of data, so a smaller
    // volume would mean that the alterations below are not applied to a full backup.
    ASSERT_GT(whole.size(), 300000u);

    struct Case {
        const char* name;
        std::function<std::string(std::string)> make;
        int status;
        const char* says;
        // True when all ten files must be in the target afterwards, false when at least one must
        // be missing.
        bool all_files;
    };
    const Case cases[] = {
        {"intact", [](std::string v) { return v; }, 0, "The restore completed.", true},
        {"a damaged record in the middle",
         [](std::string v) {
             // Overwrites 200 bytes from the midpoint on and keeps the length, so this case tests
             // damaged content alone, while the next one tests a missing end.
             for (std::size_t i = v.size() / 2; i < v.size() / 2 + 200; ++i) v[i] = '\xab';
             return v;
         },
         kCompletedWithErrors, "The restore completed with errors.", false},
        {"cut short", [](std::string v) { return v.substr(0, v.size() * 2 / 3); }, kCompletedWithErrors,
         "it was cut short", false},
        {"not a volume of any format", [](std::string v) { return std::string(v.size(), '\x5a'); }, 255,
         "is not recognised", false},
    };
    // Numbers the volume and the target of each case, so files restored by one case are never
    // counted in another.
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::Console con;
        const std::string vol = road.work / ("case" + std::to_string(k)), target = road.work / ("t" + std::to_string(k));
        ++k;
        qortest::write_file(vol, c.make(whole));
        // Damage ends the run at once instead of asking the operator.
        auto r = road.restore(con, target, vol, {"-on", "tapeerror", "quit"});
        const std::string out = con.text();
        EXPECT_EQ(r.status, c.status) << out;
        EXPECT_TRUE(has(out, c.says)) << out;
        // A volume that ends early must be reported as such, not taken for the first of several
        // with a request for the next one.
        EXPECT_FALSE(has(out, "Mount volume")) << out;
        if (c.status != 0) {
            EXPECT_FALSE(has(out, "The restore completed.")) << out;
        }
        // Counts directory entries without descending, which equals the number of files because
        // the tree is flat. A file restored only in part counts too.
        const auto restored = std::distance(fs::directory_iterator(target), fs::directory_iterator());
        if (c.all_files) {
            EXPECT_EQ(restored, 10);
        } else {
            EXPECT_LT(restored, 10);
        }
    }
}

// The entry a cut volume ends inside is named incomplete on standard error
// and in the log, and is left at the length of the data that came, without
// its recorded time: never a whole-sized file ending in a hole.
TEST(RunOutcome, TheFileAVolumeIsCutInsideIsNamedAndLeftShort) {
    // The fixed seed gives the same data on every run. Sixteen equally likely letters carry four
    // bits per byte, so even good compression leaves about 100000 of the 200000 bytes, and half of
    // the volume still holds a sizeable part of the file.
    std::mt19937 gen(7);
    std::string data(200000, '\0');
    for (char& c : data) c = static_cast<char>('a' + gen() % 16);
    for (const char* compress : {"none", "high"}) {
        SCOPED_TRACE(compress);
        Road road;
        fs::create_directories(road.src);
        const std::string file = road.src + "/r";
        qortest::write_file(file, data);
        // A time far in the past (2001), so that a recorded time put back on the restored file
        // cannot be confused with the time at which it was written.
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
        auto b = qortest::run(road.inst.program("qorbackup"),
                              {"-omessagedev", "null", "-compress", compress, "-p", road.src, road.vol});
        ASSERT_EQ(b.status, 0) << b.err;
        const std::string whole = qortest::read_file(road.vol), cut = road.work / "cut.vol";
        qortest::write_file(cut, whole.substr(0, whole.size() / 2));
        const std::string target = road.work / "t";
        fs::create_directories(target);
        auto r = qortest::run(road.inst.program("qorrestore"), {"-omessagedev", "null", "-p", target, cut});
        EXPECT_EQ(r.status, kCompletedWithErrors) << r.err;
        EXPECT_TRUE(has(r.err, "it was cut short")) << r.err;
        const std::string named = "The input ends inside the data of " + target + "/r";
        EXPECT_TRUE(has(r.err, named)) << r.err;
        EXPECT_TRUE(has(qortest::read_file(road.inst / "log/restore.log"), named));
        const std::string got = qortest::read_file(target + "/r");
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), data.size());
        // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both long
        // strings on failure.
        EXPECT_TRUE(got == data.substr(0, got.size())) << "the restored part differs";
        struct stat st {};
        ASSERT_EQ(::stat((target + "/r").c_str(), &st), 0);
        EXPECT_NE(st.st_mtim.tv_sec, old[1].tv_sec);
    }
}

TEST(RunOutcome, AnExistingOutputFileIsNeverReplacedNorReportedDone) {
    Road road;
    road.tree(3, 1000);
    qortest::write_file(road.vol, "keep me");
    // The refusal and the end of the run race each other: tried often.
    for (int i = 0; i < 12; ++i) {
        auto r = road.backup({}, road.vol);
        ASSERT_NE(r.status, 0) << i;
    }
    // The console has gathered the messages of all twelve attempts, so one search covers them all.
    // It is read before the -overwrite run below, whose success message would break the second
    // check.
    const std::string out = road.con.text();
    EXPECT_TRUE(has(out, "give -overwrite to replace it")) << out;
    EXPECT_FALSE(has(out, "The backup completed.")) << out;
    EXPECT_EQ(qortest::read_file(road.vol), "keep me");
    EXPECT_EQ(road.backup({"-overwrite"}, road.vol).status, 0) << road.con.text();
}

TEST(RunOutcome, AVolumeChangeAnsweredQuitEndsTheBackupCancelled) {
    Road road;
    road.tree(10, 30000);
    // The tree's 300000 bytes do not fit in a capacity of 131072, so the backup has to ask for
    // another volume before it can finish.
    qortest::write_file(road.inst / "simtape", "/dev/nst0 a.img capacity=131072\n");
    qortest::Children kids;
    // Started without waiting for its end, because the test must answer the question while the
    // backup is still running.
    pid_t fe = road.start(kids, "qorbackup",
                          {"-omessagedev", road.con.arg(), "-compress", "none", "-p", road.src, "/dev/nst0"});
    const qortest::RunSweep sweep{fe};
    ASSERT_TRUE(soon([&] { return has(road.con.text(), "Mount"); })) << road.con.text();
    ASSERT_TRUE(soon([&] { return qortest::send_answer(fe, "QUIT"); }));
    int st = kids.wait(fe, std::chrono::seconds(30));
    const std::string out = road.con.text();
    // The exit status below has a meaning only if the process ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(st)) << out;
    EXPECT_EQ(WEXITSTATUS(st), 252) << out;
    EXPECT_TRUE(has(out, "The backup did not complete.")) << out;
    EXPECT_FALSE(has(out, "The backup completed.")) << out;
}

TEST(RunOutcome, ABackupThatLeftSomethingOutCompletesWithErrors) {
    struct Case {
        // Also the name of the entry made in the source directory: the checks look for it on the
        // console and, as a full path, in the log.
        const char* name;
        std::function<void(const std::string& src)> make;
        bool without_read_rights;  // the backup runs without root's right to read any directory
    };
    const Case cases[] = {
        // Larger than a status record can describe: left out, and said so.
        {"huge",
         [](const std::string& src) {
             int fd = open((src + "/huge").c_str(), O_WRONLY | O_CREAT, 0644);
             // A fatal assertion leaves only this lambda, not the test, and needs a function that
             // returns void.
             ASSERT_GE(fd, 0);
             // 3 << 30 is 3221225472, which overflows a 32-bit int, hence the LL. Extending the
             // file this way leaves a hole, so no such amount of data is written.
             ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);
             close(fd);
         },
         false},
        {"closed",
         [](const std::string& src) {
             fs::create_directories(src + "/closed");
             qortest::write_file(src + "/closed/inside", "x");
             ASSERT_EQ(chmod((src + "/closed").c_str(), 0), 0);
         },
         true},
        // A file that cannot be opened for reading is left out as well.
        {"unreadable",
         [](const std::string& src) {
             qortest::write_file(src + "/unreadable", "x");
             ASSERT_EQ(chmod((src + "/unreadable").c_str(), 0), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        road.tree(2, 1000);
        c.make(road.src);
        qortest::RunResult b;
        if (c.without_read_rights) {
            // Root passes over permission bits through these two capabilities. A program executed
            // by root regains whatever is in the bounding or the inheritable set, so they are
            // dropped from both; the backup then runs as uid 0 but is stopped by mode 0.
            const std::string drop = "-dac_override,-dac_read_search";
            b = qortest::run("/usr/bin/setpriv",
                             {"--bounding-set=" + drop, "--inh-caps=" + drop, road.inst.program("qorbackup"),
                              "-omessagedev", road.con.arg(), "-compress", "none", "-p", road.src, road.vol});
        } else {
            b = road.backup({}, road.vol);
        }
        std::string out = road.con.text();
        EXPECT_EQ(b.status, kCompletedWithErrors) << out;
        EXPECT_TRUE(has(out, "The backup completed with errors.")) << out;
        EXPECT_TRUE(has(out, c.name)) << out;
        // An unattended run's log says what was left out, not only that it was.
        const std::string log = qortest::read_file(road.inst / "log/backup.log");
        EXPECT_TRUE(has(log, road.src + "/" + c.name)) << log;
        qortest::Console con;
        auto r = road.restore(con, road.work / "target", road.vol);
        // What was left out is an error of the backup alone: the volume itself is whole, so its
        // restore must end with 0.
        EXPECT_EQ(r.status, 0) << con.text();
        EXPECT_EQ(qortest::read_file(road.work / "target/f1"), std::string(1000, 'b'));
    }
}

TEST(RunOutcome, AListingCountsOnlyTheBlocksItRead) {
    Road road;
    road.tree(3, 40000);
    ASSERT_EQ(road.backup({}, road.vol).status, 0) << road.con.text();
    qortest::Console con;
    auto r = qortest::run(road.inst.program("qorrestore"),
                          {"-omessagedev", con.arg(), "-pretend", "-report", "names", road.vol});
    const std::string out = con.text();
    ASSERT_EQ(r.status, 0) << out;
    const std::string label = "Blocks of 512 bytes: ";
    const std::size_t at = out.find(label);
    ASSERT_NE(at, std::string::npos) << out;
    // `stol` stops at the first character after the digits, so the rest of the report does no
    // harm.
    const long blocks = std::stol(out.substr(at + label.size()));
    // The three files alone hold 120000 bytes, which is more than 234 blocks, so the count cannot
    // match by being zero or nearly so.
    EXPECT_EQ(blocks, static_cast<long>(fs::file_size(road.vol) / 512)) << out;
}

TEST(RunOutcome, ARunWithNoOneToAnswerEndsInsteadOfAsking) {
    // No terminal (standard input is a pipe, as under cron) and /dev/null
    // as the only operator device: a question would wait for ever.
    struct Case {
        const char* name;
        std::string device;
    };
    const Case cases[] = {
        {"a volume in a missing directory", "/nonexistent-qor/x.vol"},
        {"a full tape", "/dev/nst0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        road.tree(10, 30000);
        qortest::write_file(road.inst / "simtape", "/dev/nst0 a.img capacity=131072\n");
        qortest::RunOptions opt;
        // Turns a run that waits for an answer into a failed check on `timed_out` instead of a
        // test that hangs.
        opt.timeout = std::chrono::seconds(30);
        auto b = qortest::run(road.inst.program("qorbackup"),
                              {"-omessagedev", "null", "-compress", "none", "-p", road.src, c.device}, opt);
        EXPECT_FALSE(b.timed_out) << b.err;
        EXPECT_FALSE(b.signaled) << b.err;
        EXPECT_NE(b.status, 0) << b.err;
        EXPECT_TRUE(has(b.err, "No one can answer")) << b.err;
        EXPECT_TRUE(has(b.err, "The backup did not complete.")) << b.err;
    }
}

TEST(RunOutcome, AFileThatGrewWhileItWasReadIsNamed) {
    Road road;
    road.tree(1, 10);
    const std::string growing = road.src + "/growing";
    // 16 MiB, so that reading takes long enough for some of the one-byte appends to fall within
    // it.
    qortest::write_file(growing, std::string(16 << 20, 'g'));
    std::atomic<bool> stop{false};
    std::thread appender([&] {
        int fd = open(growing.c_str(), O_WRONLY | O_APPEND);
        // If the file could not be opened the loop is not entered, and the thread ends at once.
        while (fd >= 0 && !stop) {
            (void)!write(fd, "x", 1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (fd >= 0) close(fd);
    });
    auto b = road.backup({}, road.vol);
    stop = true;
    // Joined before any check: leaving the test with the thread still joinable would terminate the
    // whole program.
    appender.join();
    const std::string out = road.con.text();
    // Growth may count as an error or not, so only 255 is ruled out here; the message is what the
    // test requires.
    EXPECT_NE(b.status, 255) << out;
    EXPECT_TRUE(has(out, "The file " + growing + " grew while it was read")) << out;
}

TEST(RunOutcome, LongVolumeNamesAreUsedWholeOrRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::size_t length;
        bool taken;
    };
    // 255 and 256 sit on either side of the limit, and the other two lengths lie well inside and
    // well beyond it.
    for (const Case& c : {Case{40, true}, Case{255, true}, Case{256, false}, Case{300, false}}) {
        SCOPED_TRACE(c.length);
        Road road;
        road.tree(3, 5000);
        // A name of exactly `length` bytes: directories of 100 bytes, then the file.
        std::string dir = road.work / "out";
        fs::create_directory(dir);
        // Each round adds 101 bytes while more than 20 would remain for the file name. With a
        // `dir` of 20 bytes and a length of 255 it grows to 121, then 222, leaving a name of 32.
        // No single component nears the file system's own limit of 255, so a refusal concerns the
        // whole path.
        while (c.length > dir.size() + 1 + 100 + 1 + 20) {
            dir += "/" + std::string(100, 'd');
            fs::create_directory(dir);
        }
        const std::string vol = dir + "/" + std::string(c.length - dir.size() - 1, 'v');
        ASSERT_EQ(vol.size(), c.length);
        auto b = road.backup({}, vol);
        std::string out = road.con.text();
        if (!c.taken) {
            EXPECT_NE(b.status, 0) << out;
            EXPECT_TRUE(has(out + b.err, "is longer than 255 bytes")) << out << b.err;
            EXPECT_FALSE(has(out, "The backup completed")) << out;
            EXPECT_FALSE(fs::exists(vol));
            // The check above looks only for the full name; this one also catches a file made
            // under a shortened name.
            EXPECT_TRUE(fs::is_empty(dir));
            qortest::Console con;
            auto r = road.restore(con, road.work / "target", vol);
            EXPECT_NE(r.status, 0) << con.text();
            EXPECT_TRUE(has(con.text(), "is longer than 255 bytes")) << con.text();
            continue;
        }
        EXPECT_EQ(b.status, 0) << out;
        EXPECT_TRUE(fs::exists(vol));
        // Exactly one entry: the volume under its full name, with no second file beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
        qortest::Console con;
        auto r = road.restore(con, road.work / "target", vol);
        EXPECT_EQ(r.status, 0) << con.text();
        EXPECT_EQ(qortest::read_file(road.work / "target/f2"), std::string(5000, 'c'));
    }
}

TEST(RunOutcome, AnInteractiveRunWhoseOperatorDeviceIsNullAsksOnItsTerminal) {
    for (bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "answered at the terminal" : "answered through the run queue");
        Road road;
        road.tree(10, 30000);
        // The first device fills up before the tree's 300000 bytes are written; the second has no
        // capacity given and takes the rest.
        qortest::write_file(road.inst / "simtape", "/dev/nst0 a.img capacity=131072\n/dev/nst1 b.img\n");
        qortest::TerminalRun t(road.inst.program("qorbackup"),
                               {"qorbackup", "-omessagedev", "null", "-compress", "none", "-p", road.src, "/dev/nst0"});
        ASSERT_GT(t.pid, 0);
        ASSERT_TRUE(soon([&] { return has(t.text(), "Mount"); })) << t.text();
        if (typed)
            t.type("GO /dev/nst1\n");
        else
            ASSERT_TRUE(qortest::send_answer(t.pid, "GO /dev/nst1"));
        EXPECT_EQ(t.wait(), 0) << t.text();
        EXPECT_TRUE(has(t.text(), "The backup completed.")) << t.text();
        // Shows that the answer was acted on: data reached the image of the device named in it.
        EXPECT_GT(fs::file_size(road.inst / "b.img"), 0u);
    }
}
