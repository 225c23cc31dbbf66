// The guard every test program runs under: processes a test started end
// with it, however it ends, and a test that hangs is stopped at its own
// time-out without anything left holding its output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "tests/fixture/fixture.h"
#include "tests/fixture/procs.h"

namespace {

// Whether the process is still there, running: a pid taken since by
// another program does not count.
bool still_running(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = qortest::read_file(proc + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;
    return qortest::read_file(proc + "/cmdline") == std::string("sleep\0" "86413\0", 12);
}

bool gone_soon(pid_t pid) {
    return qortest::soon([&] { return !still_running(pid); });
}

}  // namespace

TEST(TestGuard, EveryProcessATestStartedEndsWithIt) {
    struct Case {
        const char* mode;
        int status;
        const char* says;  // on standard output or error
    } cases[] = {
        {"leave", 0, "left running at the end of the test, killed: "},
        // Its processes are stopped, its wait ends, and the program fails.
        {"hang", 1, "Guarded.StartsProcessesThatOutliveIt ran past its time-out of 1 s: the program fails"},
        // The test itself does not end either: the program is stopped.
        {"stuck", 128 + SIGKILL, "Guarded.StartsProcessesThatOutliveIt: the test program did not end"},
        {"die", 128 + SIGKILL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        qortest::TempDir dir("qorguard");
        qortest::RunOptions o;
        o.env = {"QOR_GUARD_DIR=" + dir.path(), std::string("QOR_GUARD_MODE=") + c.mode, "QOR_TEST_TIMEOUT=1"};
        o.timeout = std::chrono::seconds(20);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = qortest::run(QOR_GUARDED, {}, o);
        const auto took = std::chrono::steady_clock::now() - t0;
        // The output reached its end: nothing the test started holds it.
        EXPECT_FALSE(r.timed_out);
        EXPECT_LT(took, std::chrono::seconds(15));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        std::istringstream pids(qortest::read_file(dir / "pids"));
        int n = 0;
        pid_t child = -1;
        for (pid_t p; pids >> p; ++n) {
            EXPECT_TRUE(gone_soon(p)) << p;
            if (n == 0) child = p;
        }
        EXPECT_EQ(n, 2);
        // What was made under the killed child's pid went with it.
        EXPECT_TRUE(qortest::soon([&] {
            return access(("/tmp/qordb" + std::to_string(child) + ".0").c_str(), F_OK) != 0 &&
                   shmget(child, 0, 0) < 0 && semget(child, 0, 0) < 0;
        }));
    }
}
