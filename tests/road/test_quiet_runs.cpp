// Runs as cron starts them: a session of their own, standard input from
// /dev/null, standard output and error to files.  Each says on standard
// output what it lists, on standard error (and the log) why it ended as it
// did, ends with the status the README's table gives, and waits for no one.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/wait.h>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixture/answer.h"
#include "tests/fixture/console.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"
#include "tests/fixture/terminal_run.h"
#include "tests/fixture/tree.h"
#include "tests/road/road_tape.h"

namespace fs = std::filesystem;

namespace {

using V = std::vector<std::string>;

struct Bench {
    qortest::InstallDir inst;
    qortest::TempDir work{"qorquiet"};
    std::string src = work / "src", target = work / "target", vol = work / "v.vol", idx = work / "v.idx";
    Bench() {
        qortest::make_dirs(src + "/sub");
        qortest::write_file(src + "/first", "some data\n");
        qortest::write_file(src + "/sub/second", "more data\n");
        fs::create_directory(target);
        auto r = qortest::run(inst.program("qorbackup"), {"-omessagedev", "null", "-index", idx, "-p", src, vol});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    std::string log(const std::string& name) { return qortest::read_file(inst / ("log/" + name)); }
};

// The program in a session of its own with standard input from /dev/null;
// a run that waited 10 seconds is killed and counts as waiting.
qortest::RunResult unattended(const Bench& b, const std::string& program, const V& args) {
    V line = {"-w", "/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null", b.inst.program(program)};
    line.insert(line.end(), args.begin(), args.end());
    qortest::RunOptions o;
    o.timeout = std::chrono::seconds(10);
    return qortest::run("/usr/bin/setsid", line, o);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(QuietRuns, EachRowSaysWhyOnStandardErrorAndEndsWithItsStatus) {
    Bench b;
    qortest::write_file(b.src + "/first", "changed, and longer\n");
    const std::string zero = b.work / "zero.vol", gone = b.work / "nowhere/x.vol";
    qortest::write_file(zero, std::string(10240, '\0'));
    struct Row {
        std::string name, program;
        V args;
        int status;
        V out, err;      // each shows up in that stream
        std::string log;  // and this in the run's log ("" none)
    } rows[] = {
        {"a listing", "qorrestore", {"-pretend", "-report", "names", b.vol}, 0,
         {"first", "sub/second"}, {"The restore completed."}, ""},
        {"an index listing", "qorlistindex", {"-index", b.idx, b.vol}, 0,
         {"Qorvane index", "sub/second"}, {"The restore completed."}, ""},
        {"a verify of a changed tree", "qorverify", {"-p", b.src, b.vol}, 200,
         {}, {"first: the size on disk differs", "The verify completed with errors."}, "first: the size on disk differs"},
        {"a volume there already", "qorbackup", {"-p", b.src, b.vol}, 255,
         {}, {"exists already; give -overwrite"}, "exists already"},
        // The system error that ended the run is its exit status.
        {"a volume directory that is missing", "qorbackup", {"-p", b.src, gone}, 2,
         {}, {"No one can answer this question", "The run stopped on an error: No such file or directory"},
         "The run stopped on an error: No such file or directory"},
        {"a volume that is missing", "qorrestore", {"-p", b.target, gone}, 2,
         {}, {"The run stopped on an error: No such file or directory"},
         "The run stopped on an error: No such file or directory"},
        {"a question for operators who are not logged in", "qorbackup",
         {"-delete", "confirm", "-p", b.src, b.work / "d.vol"}, 255,
         {}, {"YES", "No one can answer this question"}, "No one can answer"},
        {"a volume of zero bytes", "qorrestore", {"-p", b.target, zero}, 255,
         {}, {"is not recognised"}, "is not recognised"},
        {"an impossible date", "qorbackup", {"-lastmodify", "gt", "13/45/26", "-p", b.src, b.work / "e.vol"}, 255,
         {}, {"The date 13/45/26 cannot be read."}, "13/45/26"},
        {"a template that matches nothing", "qorrestore", {"-pretend", b.vol, "nomatch"}, 0,
         {}, {"The template nomatch matched nothing."}, "The template nomatch matched nothing."},
        {"an unknown switch", "qorrestore", {"-bogus", b.vol}, 255,
         {}, {"Switch -bogus is not valid here.", "usage: qorrestore"}, "-bogus"},
        {"kvlc without words", "kvlc", {}, 2, {}, {"usage: kvlc"}, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(b.inst / "log/backup.log");
        fs::remove(b.inst / "log/restore.log");
        auto got = unattended(b, r.program, r.args);
        EXPECT_FALSE(got.timed_out) << "it waited";
        EXPECT_EQ(got.status, r.status) << got.err;
        for (const auto& o : r.out) EXPECT_TRUE(has(got.out, o)) << o << "\n" << got.out;
        for (const auto& e : r.err) EXPECT_TRUE(has(got.err, e)) << e << "\n" << got.err;
        // Listing lines stay off standard error.
        for (const auto& o : r.out) {
            if (o != "Qorvane index") {
                EXPECT_FALSE(has(got.err, "  " + o)) << o;
            }
        }
        if (!r.log.empty()) {
            EXPECT_TRUE(has(b.log("backup.log") + b.log("restore.log"), r.log)) << r.log;
        }
    }
    // A stopped run is not one that failed: it says so and ends 252 (the
    // stop tests stop runs in every wait); nor does the question ask twice.
}

// On a terminal the same runs show what they show there: the listing and
// the complaint on the terminal itself.
TEST(QuietRuns, OnATerminalTheSameRowsShowThere) {
    Bench b;
    qortest::write_file(b.src + "/first", "changed, and longer\n");
    {
        qortest::TerminalRun t(b.inst.program("qorrestore"), {"qorrestore", "-omessagedev", "null", "-pretend",
                                                              "-report", "names", b.vol});
        EXPECT_EQ(t.wait(), 0);
        EXPECT_TRUE(has(t.text(), "sub/second")) << t.text();
        EXPECT_TRUE(has(t.text(), "The restore completed.")) << t.text();
    }
    {
        qortest::TerminalRun t(b.inst.program("qorverify"), {"qorverify", "-omessagedev", "null", "-p", b.src, b.vol});
        EXPECT_EQ(t.wait(), 200);
        EXPECT_TRUE(has(t.text(), "first: the size on disk differs")) << t.text();
    }
}

// An operator's QUIT at a mount question stops the run (252): typed at the
// run's terminal, answered on the run's queue (as the monitors' Respond
// does), or sent with kvlc.
TEST(QuietRuns, AQuitAtAMountQuestionStopsTheRun) {
    Bench b;
    for (int i = 0; i < 10; ++i) qortest::write_file(b.src + "/f" + std::to_string(i), std::string(30000, 'a' + i));
    const std::string whole = b.work / "whole.vol";
    ASSERT_EQ(qortest::run(b.inst.program("qorbackup"), {"-omessagedev", "null", "-compress", "none", "-p", b.src, whole})
                  .status,
              0);
    const std::string data = qortest::read_file(whole);
    enum class How { typed, answered, kvlc };
    const V restore = {"qorrestore", "-tapeblock", "1024", "-p", b.target, "/dev/nst0"};
    const V backup = {"qorbackup", "-compress", "none", "-p", b.src, "/dev/nst1"};
    const struct Row {
        std::string name;
        V argv;
        How how;
    } rows[] = {
        {"a restore, typed", restore, How::typed},   {"a restore, answered", restore, How::answered},
        {"a restore, kvlc", restore, How::kvlc},     {"a backup, typed", backup, How::typed},
        {"a backup, answered", backup, How::answered}, {"a backup, kvlc", backup, How::kvlc},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        qortest::write_file(b.inst / "simtape", "/dev/nst0 a.img\n/dev/nst1 b.img capacity=131072\n");
        fs::remove(b.inst / "b.img");
        qortest::write_tape("/dev/nst0", data.substr(0, data.size() * 2 / 3), 1024);
        if (r.how == How::typed) {
            qortest::TerminalRun t(b.inst.program(r.argv[0]), r.argv);
            const qortest::RunSweep sweep{t.pid};
            ASSERT_TRUE(qortest::soon([&] { return has(t.text(), "Mount"); })) << t.text();
            t.type("quit\n");
            EXPECT_EQ(t.wait(), 252) << t.text();
            EXPECT_TRUE(has(t.text(), "not complete")) << t.text();
            continue;
        }
        // The question goes to an operator's terminal; the run has none.
        qortest::Console con;
        V argv = r.argv;
        argv.insert(argv.begin() + 1, {"-omessagedev", con.arg()});
        qortest::Children kids;
        const pid_t fe = kids.exec_quiet(b.inst.program(argv[0]), argv);
        const qortest::RunSweep sweep{fe};
        ASSERT_TRUE(qortest::soon([&] { return has(con.text(), "Mount"); })) << con.text();
        if (r.how == How::answered) {
            ASSERT_TRUE(qortest::soon([&] { return qortest::send_answer(fe, "QUIT"); }));
        } else {
            auto q = qortest::run(b.inst.program("kvlc"), {std::to_string(fe), "quit"});
            EXPECT_EQ(q.status, 0) << q.out << q.err;
        }
        const int st = kids.wait(fe, std::chrono::seconds(30));
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 252) << con.text();
        EXPECT_TRUE(has(con.text(), "not complete")) << con.text();
    }
}
