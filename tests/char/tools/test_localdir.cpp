// qorlocaldir: a fixture tree listed into a segment made as the screens
// make it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/dirseg.h"
#include "common/paths.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/uiseg.h"
#include "tests/fixture/xinetd.h"

namespace {

namespace fs = std::filesystem;
namespace ds = qor::dirseg;

// The parts of a segment row that the tests compare: the name, the depth below the listed
// directory, which is level 0, and whether the row is the last among its siblings.
struct Row {
    std::string name;
    int level, last;
    bool operator==(const Row&) const = default;
};

// Reads back as many rows as the segment says are used, and checks on the way that each row
// carries its own index and a zero name pointer.
std::vector<Row> rows(std::span<const std::uint8_t> seg) {
    std::vector<Row> out;
    for (int n = 0; n < ds::used.get(seg); ++n) {
        const auto r = ds::read_row(seg, n);
        EXPECT_EQ(r.name_pointer, 0);
        EXPECT_EQ(r.number, n);
        // The listed directory has no siblings, so its stored mark is not compared; it is set to
        // 1, as the expected rows have it.
        out.push_back({std::string(ds::row_name(seg, n)), r.level, n == 0 ? 1 : r.last});
    }
    return out;
}

// The tests pass this name to have the directory read locally, whereas "localhost" takes the way
// through the agent. The buffer is zeroed and larger than the 35 passed as the limit.
std::string this_host() {
    char host[64] = {};
    (void)kvlGetHostNm(host, 35);
    return host;
}

struct Lister {
    qortest::InstallDir inst;
    qortest::UiDirSegment seg;
    // A shm of 0 stands for the lister's own segment; another value lets a test name a key that
    // has no segment.
    qortest::RunResult run(const std::string& host, const std::string& dir, key_t shm = 0) {
        qortest::RunOptions o;
        o.timeout = std::chrono::seconds(20);
        return qortest::run(inst.program("qorlocaldir"),
                            {host, dir, std::to_string(shm ? shm : seg.shm_key()), std::to_string(seg.sem_key()), "nodebug"},
                            o);
    }
    std::string log() const { return qortest::read_file(inst / "log/localdir.log"); }
};

}  // namespace

TEST(LocalDir, ListsSubdirectoriesDepthFirstInByteOrder) {
    qortest::TempDir work{"qorld"};
    const std::string top = work / "top";
    for (const char* d : {"/b/y", "/b/x/deep", "/a", "/B", "/c/only"}) fs::create_directories(top + d);
    // The file and the symbolic link must not appear as rows. Were the link followed, the subtree
    // of b would be listed a second time.
    qortest::write_file(top + "/file", "not a directory\n");
    fs::create_directory_symlink(top + "/b", top + "/link");
    fs::create_directory(work / "empty");
    // Byte order puts "B" (0x42) before "a" (0x61). The last number is 1 for the final child of
    // its parent: "y" ends the children of b, "c" those of the top, and "deep" is an only child,
    // while "x" has "y" after it and gets 0.
    const std::vector<Row> tree = {{"", 0, 1},    {"B", 1, 0},  {"a", 1, 0},    {"b", 1, 0}, {"x", 2, 0},
                                   {"deep", 3, 1}, {"y", 2, 1}, {"c", 1, 1},    {"only", 2, 1}};
    struct Case {
        std::string dir;
        std::vector<Row> want;
    } cases[] = {
        {top, tree},
        {top + "/", tree},  // no second "/" in the paths built from it
        {work / "empty", {{"", 0, 1}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // The first row bears the path just as it was passed, including a trailing slash.
        c.want[0].name = c.dir;
        Lister l;
        auto r = l.run(this_host(), c.dir);
        ASSERT_EQ(r.status, 0) << r.err << l.log();
        EXPECT_EQ(rows(l.seg.bytes()), c.want);
        // At the end both publish counters have caught up with the number of rows, 9 for the tree
        // and 1 for the empty directory, and the semaphore is back at 0.
        EXPECT_EQ(ds::published.get(l.seg.bytes()), static_cast<int>(c.want.size()));
        EXPECT_EQ(ds::publish_mark.get(l.seg.bytes()), static_cast<int>(c.want.size()));
        EXPECT_EQ(l.seg.semaphore(), 0);
    }
}

TEST(LocalDir, FailuresEndWithTheirStatusAndALogLine) {
    Lister l;
    const std::string host = this_host();
    struct Case {
        const char* name;
        std::string host;
        key_t shm;
        int status;
        std::string logged;
    } cases[] = {
        {"no segment", host, l.seg.shm_key() + 6, 4, "qorlocaldir: bad shmget, errno= 2"},
        {"no agent on the host", "localhost", 0, 50, "qorlocaldir: cannot start rqorio, host= localhost"},
    };
    // In the first case the key names no segment, hence errno 2 (ENOENT). In the second the
    // segment exists but no agent answers on localhost. Neither run leaves a row behind, as the
    // count after the loop shows.
    for (const auto& c : cases) {
        auto r = l.run(c.host, "/", c.shm);
        EXPECT_EQ(r.status, c.status) << c.name << r.err;
        EXPECT_NE(l.log().find(c.logged), std::string::npos) << c.name << l.log();
    }
    EXPECT_EQ(ds::used.get(l.seg.bytes()), 0);
    // A key with a letter after its digits is refused as a whole, not read as 12.
    auto r = qortest::run(l.inst.program("qorlocaldir"), {host, "/", "12x", "5", "nodebug"});
    EXPECT_EQ(r.status, 1);
}

TEST(LocalDir, SigtermEndsTheDebugWaitWithStatusZero) {
    Lister l;
    qortest::Children kids;
    // Here the program's own name is passed as the first argument, which run() does not ask for.
    // The final "debug" makes the program wait before it lists anything, so there is time to send
    // the signal.
    const pid_t pid = kids.exec_quiet(l.inst.program("qorlocaldir"),
                                      {"qorlocaldir", this_host(), "/", std::to_string(l.seg.shm_key()),
                                       std::to_string(l.seg.sem_key()), "debug"});
    // Stopped once it takes the stop itself: one sent while it is still
    // starting would end it by the default action.
    ASSERT_TRUE(qortest::soon([&] { return qortest::takes_signal(pid, "qorlocaldir", SIGTERM); }));
    kill(pid, SIGTERM);
    const int st = kids.wait(pid, std::chrono::seconds(10));
    // WIFEXITED tells an orderly exit after the signal was handled from a death by the signal
    // itself.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(ds::used.get(l.seg.bytes()), 0);
}

TEST(LocalDir, ThroughTheAgentTheRowsAreTheLocalOnes) {
    qortest::TempDir work{"qorldr"};
    const std::string top = work / "top";
    for (const char* d : {"/b/y", "/b/x/deep", "/a", "/c/only"}) fs::create_directories(top + d);
    fs::create_directory_symlink(top + "/b", top + "/link");
    Lister l;
    auto r = l.run(this_host(), top);
    ASSERT_EQ(r.status, 0) << r.err << l.log();
    const auto local = rows(l.seg.bytes());
    // The top and its seven subdirectories; the link adds none.
    ASSERT_EQ(local.size(), 8u);
    // The agent's service starts only after the local listing. The second run uses the same
    // segment and must refill it from the start: 8 rows again, not 16.
    qortest::Xinetd xinetd(l.inst, {{"rqorio", "", {}, {}}});
    r = l.run("localhost", top);
    ASSERT_EQ(r.status, 0) << r.err << l.log();
    EXPECT_EQ(rows(l.seg.bytes()), local);
    EXPECT_EQ(l.seg.semaphore(), 0);
}

// Answers of a planted agent: names that are no entry names are dropped,
// and a response longer than any the agent sends ends the run.
TEST(LocalDir, TheAgentsAnswersAreChecked) {
    // The doubled backslashes keep the escapes as text in the script, where printf turns them into
    // bytes. Zero bytes could not stand in a shell script directly.
    const std::string empty = "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x01\\x00\\x00\\x00\\x00";
    struct Case {
        const char* name;
        std::string first;  // the first response, as printf writes it
        int status;
        std::vector<std::string> kept;
        std::string logged;
    } cases[] = {
        {"bad names", "\\x00\\x00\\x00\\x11\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x01\\x00\\x00\\x00\\x06"
                      "good\\x00..\\x00a/b\\x00\\x00ok2\\x00",
         0, {"good", "ok2"}, "dirwalk: remote, 4 invalid names ignored in /top/"},
        {"overrun", "\\x00\\x00\\x23\\x28\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x01\\x00\\x00\\x00\\x00", 43, {},
         "dirwalk: array overrun #1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lister l;
        // Bash is named because printf in a plain sh need not know \x escapes. The first answer is
        // followed by six empty ones, so requests for the kept names are answered too. The final
        // cat goes on reading requests, which keeps the connection open until the lister closes
        // it.
        std::string script = "#!/bin/bash\nprintf '" + c.first + "'\nfor i in 1 2 3 4 5 6; do printf '" + empty +
                             "'; done\nexec cat >/dev/null\n";
        const std::string fake = l.inst / "fakeagent";
        qortest::write_file(fake, script);
        // The script must be executable before the service is set up to start it.
        fs::permissions(fake, fs::perms::owner_all);
        qortest::Xinetd xinetd(l.inst, {{"rqorio", fake, {}, {}}});
        auto r = l.run("localhost", "/top");
        EXPECT_EQ(r.status, c.status) << r.err << l.log();
        EXPECT_NE(l.log().find(c.logged), std::string::npos) << l.log();
        std::vector<std::string> kept;
        for (const auto& row : rows(l.seg.bytes())) kept.push_back(row.name);
        if (c.status == 0) {
            // The first row is the listed directory itself, not a name from the agent. Of the
            // names sent, "good" and "ok2" remain, while "..", "a/b" and the empty one are
            // dropped.
            kept.erase(kept.begin());
            EXPECT_EQ(kept, c.kept);
        }
    }
}
