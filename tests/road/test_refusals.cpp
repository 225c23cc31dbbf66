// What is not built yet is refused at the start, and errors that end a run
// reach the user: through the front ends, as a user meets them.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture/console.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;

namespace {

using V = std::vector<std::string>;

// A small tree with two empty files, backed up once to a native volume.
struct Bench {
    qortest::InstallDir inst;
    qortest::TempDir work{"qorref"};
    std::string src = work / "src", target = work / "target", vol = work / "volume.vol";
    Bench() {
        qortest::make_dirs(src + "/sub");
        qortest::write_file(src + "/a", "some data\n");
        qortest::write_file(src + "/empty", "");
        qortest::write_file(src + "/sub/empty", "");
        fs::create_directory(target);
    }
    void make_volume() {
        auto r = qortest::run(inst.program("qorbackup"), {"-omessagedev", "null", "-compress", "none", "-p", src, vol});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    std::string log(const std::string& name) { return qortest::read_file(inst / ("log/" + name)); }
};

qortest::RunOptions limited() {
    qortest::RunOptions o;
    o.timeout = std::chrono::seconds(30);
    return o;
}

std::string refusal(const std::string& what) { return what + " is not available yet; the run does not start."; }

struct Case {
    std::string name;  // what a log line would show
    std::string program;
    V args;            // before the device; "@list" names a list file
    V after;           // after the device (templates)
    std::string what;  // the refusal names this
};

// Replaces the list file marker.
V expand(const V& words, const std::string& list) {
    V out;
    for (auto& w : words) out.push_back(w == "@list" ? list : w);
    return out;
}

}  // namespace

TEST(Unbuilt, BackupSwitchesStopAtTheStart) {
    Bench s;
    const Case cases[] = {
        {"olmrobot", "qorbackup", {"-olmrobot", "lib"}, {}, "-olmrobot"},
        {"with a list file", "qorbackup", {"-listfile", "@list", "-olmrobot", "lib"}, {}, "-olmrobot"},
        {"with a pipe name file", "qorbackup", {"-pipename", "@list", "-olmrobot", "lib"}, {}, "-olmrobot"},
        {"library drives alone", "qorbackup", {"-olmdrives", "1,2"}, {}, "-olmdrives"},
    };
    const std::string list = s.work / "list";
    for (const auto& c : cases) {
        V args = {"-omessagedev", "null", "-compress", "none", "-p", s.src};
        for (auto& w : expand(c.args, list)) args.push_back(w);
        args.push_back(s.vol);
        auto r = qortest::run(s.inst.program(c.program), args, limited());
        EXPECT_NE(r.status, 0) << c.name;
        // No one watches a run whose output goes nowhere: standard error
        // carries the reason and the end.
        EXPECT_NE(r.err.find(refusal(c.what)), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("The backup did not complete."), std::string::npos) << c.name << "\n" << r.err;
        // The refusal is said first and alone: nothing about what the
        // unbuilt switch would need, nor that it is not valid.
        for (const char* other : {"needs", "not valid here", "A template"})
            EXPECT_EQ(r.err.find(other), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_NE(s.log("backup.log").find(refusal(c.what)), std::string::npos) << c.name;
        EXPECT_FALSE(fs::exists(s.vol)) << c.name;
        EXPECT_FALSE(fs::exists(list)) << c.name;
    }
}

TEST(Unbuilt, RestoreSwitchesStopAtTheStart) {
    Bench s;
    s.make_volume();
    const std::string list = s.work / "list";
    const Case cases[] = {
        {"index listing's message queue", "qorlistindex", {"-index", s.vol, "-uilimsgid", "5"}, {}, "-uilimsgid"},
        {"no logical end of tape", "qorrestore", {"-noleot"}, {}, "-noleot"},
        {"library", "qorrestore", {"-volid", "Mount:VOL1", "-olmrobot", "lib"}, {}, "-olmrobot"},
        {"uilishmid with an index", "qorrestore", {"-uilishmid", "5", "-index", s.vol}, {"a"}, "-uilishmid with -index"},
        {"with a list file", "qorrestore", {"-listfile", "@list", "-volid", "Mount:VOL1", "-olmrobot", "lib"}, {},
         "-olmrobot"},
    };
    for (const auto& c : cases) {
        V args = {"-omessagedev", "null", "-p", s.target};
        for (auto& w : expand(c.args, list)) args.push_back(w);
        args.push_back(s.vol);
        for (auto& w : c.after) args.push_back(w);
        auto r = qortest::run(s.inst.program(c.program), args, limited());
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_NE(r.err.find(refusal(c.what)), std::string::npos) << c.name << "\n" << r.err;
        for (const char* other : {"needs", "not valid here", "A template"})
            EXPECT_EQ(r.err.find(other), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_NE(s.log("restore.log").find(refusal(c.what)), std::string::npos) << c.name;
        EXPECT_TRUE(fs::is_empty(s.target)) << c.name;
        EXPECT_FALSE(fs::exists(list)) << c.name;
    }
}

// Command-line errors of a backup say what is wrong, on the operator's
// device and on standard error.
TEST(RunErrors, BackupCommandLineErrorsReachTheUser) {
    Bench s;
    struct Error {
        std::string name;
        V args;
        std::string text;
    } errors[] = {
        {"unknown switch", {"-bogus", "x"}, "Switch -bogus is not valid here."},
        {"misspelt compression", {"-compress", "nonee"}, "Switch -compress is not valid here."},
        {"no device", {"-compress", "none", "-p", s.src}, ""},
        {"fbackup", {"-tapeformat", "fbackup", "-p", s.src, s.vol}, "The fbackup format can only be read, not written."},
    };
    for (const auto& e : errors) {
        V quiet = {"-omessagedev", "null"};
        quiet.insert(quiet.end(), e.args.begin(), e.args.end());
        auto r = qortest::run(s.inst.program("qorbackup"), quiet, limited());
        EXPECT_EQ(r.status, 255) << e.name;
        EXPECT_NE(r.err.find("The backup did not complete."), std::string::npos) << e.name << "\n" << r.err;
        if (!e.text.empty()) {
            EXPECT_NE(r.err.find(e.text), std::string::npos) << e.name << "\n" << r.err;
        }
        // Besides the end line there is a reason.
        EXPECT_GE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << e.name << "\n" << r.err;

        qortest::Console con;
        V watched = {"-omessagedev", con.arg()};
        watched.insert(watched.end(), e.args.begin(), e.args.end());
        auto w = qortest::run(s.inst.program("qorbackup"), watched, limited());
        EXPECT_EQ(w.status, 255) << e.name;
        const std::string shown = con.text();
        if (!e.text.empty()) {
            EXPECT_NE(shown.find(e.text), std::string::npos) << e.name << "\n" << shown;
        }
        EXPECT_NE(shown.find("The backup did not complete."), std::string::npos) << e.name << "\n" << shown;
        // Without a terminal standard error has them as well.
        EXPECT_NE(w.err.find("The backup did not complete."), std::string::npos) << e.name << "\n" << w.err;
    }
}

// A wrong call of any front end names what is wrong once, reads nothing
// after it, and ends with one usage line on standard error.
TEST(RunErrors, AWrongCallEndsWithOneUsageLine) {
    Bench s;
    s.make_volume();
    struct Call {
        std::string program;
        V args;
        std::string said;  // empty: only the usage line is checked
    } calls[] = {
        {"qorbackup", {}, "No device was given."},
        {"qorbackup", {"-bogus", "-q", s.vol}, "Switch -bogus is not valid here."},
        {"qorbackup", {"-p", s.src, s.vol, "-compress", "none"}, "Switch -compress comes after the device list"},
        {"qorrestore", {"-p", s.target}, "No device was given."},
        {"qorrestore", {"-bogus", s.vol}, "Switch -bogus is not valid here."},
        {"qorrestore", {"-p", s.target, s.vol, "-quiet"}, "Switch -quiet comes after the device list"},
        {"qorverify", {"-p", s.src, s.vol, "-quiet"}, "Switch -quiet comes after the device list"},
        {"qorlistindex", {"-bogus", s.vol}, "Switch -bogus is not valid here."},
    };
    for (const auto& c : calls) {
        V args = {"-omessagedev", "null"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = qortest::run(s.inst.program(c.program), args, limited());
        const std::string what = c.program + " " + (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
        const std::string usage = "usage: " + c.program + " [switches] DEVICES [templates]\n";
        ASSERT_GE(r.err.size(), usage.size()) << what;
        EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage) << what << "\n" << r.err;
        EXPECT_EQ(r.err.find(usage), r.err.rfind(usage)) << what;
        const auto at = r.err.find(c.said);
        EXPECT_NE(at, std::string::npos) << what << "\n" << r.err;
        EXPECT_EQ(at, r.err.rfind(c.said)) << what << ": named once\n" << r.err;
        EXPECT_EQ(r.err.find("A template"), std::string::npos) << what << "\n" << r.err;
        EXPECT_EQ(r.out, "") << what;
    }
}

// A restore that cannot start says why on standard error when no one
// watches it.
TEST(RunErrors, RestoreErrorsReachStandardError) {
    Bench s;
    const std::string missing = s.work / "missing.vol", junk = s.work / "junk.vol";
    qortest::write_file(junk, std::string(20000, 'Z'));
    struct Error {
        std::string name;
        V args;
        std::string text;
    } errors[] = {
        {"unknown switch", {"-bogus", missing}, "Switch -bogus is not valid here."},
        {"missing volume", {"-p", s.target, missing}, missing + ": "},
        {"missing target", {"-p", s.work / "nowhere", missing}, s.work / "nowhere"},
        {"a volume of no known format", {"-p", s.target, junk}, "is not recognised"},
    };
    for (const auto& e : errors) {
        V args = {"-omessagedev", "null"};
        args.insert(args.end(), e.args.begin(), e.args.end());
        auto r = qortest::run(s.inst.program("qorrestore"), args, limited());
        EXPECT_NE(r.status, 0) << e.name;
        EXPECT_NE(r.err.find(e.text), std::string::npos) << e.name << "\n" << r.err;
        EXPECT_NE(r.err.find("The restore did not complete."), std::string::npos) << e.name << "\n" << r.err;
        EXPECT_NE(s.log("restore.log").find(e.text), std::string::npos) << e.name;
    }
}

// The end report of short runs and the statistics of a tree with two empty
// files.
TEST(RunReports, ShortRunsAndEmptyFilesAreReportedRight) {
    Bench s;
    qortest::Console con;
    auto b = qortest::run(s.inst.program("qorbackup"), {"-omessagedev", con.arg(), "-compress", "none", "-report",
                                                        "statistics", "-p", s.src, s.vol});
    ASSERT_EQ(b.status, 0) << con.text() << b.err;
    std::string shown = con.text();
    EXPECT_NE(shown.find("Empty files: 2"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(": None"), std::string::npos) << shown;

    qortest::Console rcon;
    auto r = qortest::run(s.inst.program("qorrestore"), {"-omessagedev", rcon.arg(), "-p", s.target, s.vol});
    ASSERT_EQ(r.status, 0) << rcon.text() << r.err;
    shown = rcon.text();
    EXPECT_EQ(shown.find(": None"), std::string::npos) << shown;
    // One blank line between the format line and the end lines.
    const auto at = shown.find("Volume format:");
    ASSERT_NE(at, std::string::npos) << shown;
    const auto next = shown.find("Elapsed time:", at);
    ASSERT_NE(next, std::string::npos) << shown;
    std::string between = shown.substr(at, next - at);
    std::erase(between, '\r');
    EXPECT_EQ(std::count(between.begin(), between.end(), '\n'), 2) << between;
}

// A stopped backup says so on a line of its own, and its exit says it too.
TEST(RunReports, AStoppedBackupSaysSoOnALineOfItsOwn) {
    Bench s;
    qortest::Console con;
    // The volume cannot be made: the writer asks for another until the stop.
    const std::string vol = s.work / "no/such/dir/vol";
    const std::string program = s.inst.program("qorbackup"), dev = con.arg();
    qortest::Children kids;
    pid_t fe = kids.spawn([&] {
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        V args = {"qorbackup", "-omessagedev", dev, "-compress", "none", "-p", s.src, vol};
        std::vector<char*> av;
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        execv(program.c_str(), av.data());
        return 127;
    });
    ASSERT_TRUE(qortest::soon([&] {
        auto engine = qortest::children_named(fe, "qorddisk");
        return engine.size() == 1 && !qortest::children_named(engine[0], "qorwriter").empty();
    }));
    usleep(300000);  // the engine waits for its writer
    ASSERT_EQ(kill(fe, SIGTERM), 0);
    const int st = kids.wait(fe, std::chrono::seconds(30));
    ASSERT_NE(st, -1) << "the run did not end on the stop";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
    std::string shown = con.text();
    std::erase(shown, '\r');
    EXPECT_NE(shown.find("The run was stopped.\n"), std::string::npos) << shown;
}
