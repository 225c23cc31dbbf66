/*
 * Drives kvl_text from child processes and then checks in the parent which of standard output,
 * list, error, mail and log files received the text. Each test sets up an install directory and
 * the catalogue first, then allocates the segment behind sm1 with `switches` as callback, before
 * the first message is written. The first test allocates before spawning, so that its workers
 * share one buffer; the other two allocate inside each child, so that no state passes between
 * runs. Children redirect descriptor 1, which keeps the test runner's own output out of the
 * compared files.
 */
#include "common/kvlout.h"
#include "common/runqueue.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"
#include "tests/common/runtest.h"
#include "tests/fixture/ipcguard.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace f1 = qor::sm1f;

namespace {

// These are starting values: a test may replace them through sm1 after allocation, as the
// destinations test does with screen_size and interactive.
void switches(std::uint8_t* s) {
    f1::buffer_size.set(s, 32768);
    f1::screen_size.set(s, 20);
    f1::interactive.set(s, 1);
}

// A final newline adds no empty entry, and an empty file gives an empty vector, so the vector's
// size is the number of lines.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

void to_stdout(const std::string& path) {
    // Each worker opens the file for itself and has its own offset. O_APPEND sends each write to
    // the current end; without it the workers would overwrite one another.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    close(fd);
}

}  // namespace

TEST(SharedConsole, FourWorkersWriteEveryMessageOnceAndWhole) {
    qortest::InstallDir inst;
    qortest::TempDir dir;
    qortest::load_catalogue();
    qor::dump::RunObjectsGuard guard;
    kvlgetallocsm(getpid(), switches);
    kvlinitmq(getpid());
    initshared();
    // Opened before the spawns: the segment holds only the descriptor number, which means the same
    // file in a child only because the child inherits it.
    int list = open((dir / "list").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    f1::list_too.set(sm1, 1);
    f1::list_fd.set(sm1, list);
    const std::string out = dir / "out";

    constexpr int kWorkers = 4, kMessages = 500;
    std::vector<std::string> want;
    qortest::Children kids;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWorkers; ++w) {
        for (int i = 0; i < kMessages; ++i)
            want.push_back("worker " + std::to_string(w) + " says message " + std::to_string(i) + " of the run");
        // The worker number is captured by value, so the child's texts match those the parent has
        // just put into `want`.
        pids.push_back(kids.spawn([&, w] {
            to_stdout(out);
            for (int i = 0; i < kMessages; ++i)
                qor::kvl_text(dest::notice | dest::log, 1, 1,
                              "worker " + std::to_string(w) + " says message " + std::to_string(i) + " of the run");
            return 0;
        }));
    }
    // All workers must have ended before the flush below, or a late message could stay in the
    // buffer and be missing from the files.
    for (pid_t p : pids) EXPECT_EQ(WEXITSTATUS(kids.wait(p)), 0);
    // The run's end writes out what is left in the buffer.
    pid_t last = kids.spawn([&] {
        to_stdout(out);
        qor::kvl_text(dest::flush, 1, 0, "");
        return 0;
    });
    EXPECT_EQ(WEXITSTATUS(kids.wait(last)), 0);
    close(list);

    // The order between workers is not fixed, so both sides are sorted. Equality of the 2000 lines
    // still exposes a lost, doubled or torn message.
    std::sort(want.begin(), want.end());
    for (const std::string& file : {out, dir / "list"}) {
        auto got = lines_of(qortest::read_file(file));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << file;
    }
    auto log = lines_of(qortest::read_file(inst / "log/backup.log"));
    // The count is needed beside the pattern check, because all_of is also true for an empty log.
    EXPECT_EQ(log.size(), want.size());
    std::regex line(R"(\d\d/\d\d/\d\d  \d\d:\d\d:\d\d: worker \d says message \d+ of the run)");
    EXPECT_TRUE(std::all_of(log.begin(), log.end(), [&](auto& l) { return std::regex_match(l, line); }));
}

TEST(SharedConsole, StandardOutputOnlyAlsoLogsBeforeSetUp) {
    qortest::InstallDir inst;
    qortest::TempDir dir;
    qortest::load_catalogue();
    qortest::Children kids;
    pid_t p = kids.spawn([&] {
        qor::dump::RunObjectsGuard guard;
        kvlgetallocsm(getpid(), switches);
        to_stdout(dir / "out");
        // While rptnotinit is 1, a stdout_only message goes to the log too; after it returns to 0,
        // the same flag reaches standard output alone. Hence two lines in `out` but one in the
        // log.
        rptnotinit = 1;
        qor::kvl_text(dest::stdout_only, 1, 1, "early");
        rptnotinit = 0;
        qor::kvl_text(dest::stdout_only, 1, 1, "later");
        return 0;
    });
    EXPECT_EQ(WEXITSTATUS(kids.wait(p)), 0);
    EXPECT_EQ(qortest::read_file(dir / "out"), "early\nlater\n");
    auto log = lines_of(qortest::read_file(inst / "log/backup.log"));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(": early"), std::string::npos);
}

TEST(SharedConsole, DestinationsOfTheFlagWord) {
    qortest::InstallDir inst;
    qortest::TempDir dir;
    qortest::load_catalogue();
    // The strings after `interactive` are the exact contents expected in the five files, empty
    // meaning that nothing was written. Note the interactive console case: its flags do not name
    // the list or detail file, yet both receive the message.
    struct Case {
        const char* name;
        int flags;
        bool interactive;
        std::string list, error, detail, summary, out;
    } cases[] = {
        {"direct goes to the list at once", dest::list | dest::direct, false, "m\n", "", "", "", ""},
        {"buffered list waits for a flush", dest::list, false, "", "", "", "", ""},
        {"flush writes list and detail", dest::flush | dest::mail_detail | dest::list, false, "m\n", "", "m\n", "", ""},
        {"error file and summary at once", dest::mail_summary | dest::error_file, false, "", "m\n", "", "m\n", ""},
        {"interactive console only when interactive", dest::flush | dest::interactive_console, false, "", "", "", "", ""},
        {"interactive console", dest::flush | dest::interactive_console, true, "m\n", "", "m\n", "", "m\n"},
        {"operator destinations fall back to the terminal", dest::operators, true, "", "", "", "", "m\n"},
        {"standard output only", dest::stdout_only, true, "", "", "", "", "m\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::Children kids;
        pid_t p = kids.spawn([&] {
            qor::dump::RunObjectsGuard guard;
            kvlgetallocsm(getpid(), switches);
            f1::screen_size.set(sm1, 2048);
            f1::interactive.set(sm1, c.interactive ? 1 : 0);
            kvlinitmq(getpid());
            auto file = [&](const char* n) {
                // The file names are reused by each case, so O_TRUNC removes what the case before
                // left.
                return open((dir / n).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
            };
            f1::list_too.set(sm1, 1);
            f1::list_fd.set(sm1, file("list"));
            f1::errorfile.set(sm1, 1);
            f1::error_fd.set(sm1, file("error"));
            f1::mail_detail_fd.set(sm1, file("detail"));
            f1::mail_summary_fd.set(sm1, file("summary"));
            // open takes the lowest free descriptor, so the next file becomes standard output.
            // This must follow the other opens, or one of them would take number 1.
            close(1);
            (void)file("out");
            qor::kvl_text(c.flags, 1, 1, "m");
            return 0;
        });
        EXPECT_EQ(WEXITSTATUS(kids.wait(p)), 0);
        EXPECT_EQ(qortest::read_file(dir / "list"), c.list);
        EXPECT_EQ(qortest::read_file(dir / "error"), c.error);
        EXPECT_EQ(qortest::read_file(dir / "detail"), c.detail);
        EXPECT_EQ(qortest::read_file(dir / "summary"), c.summary);
        EXPECT_EQ(qortest::read_file(dir / "out"), c.out);
    }
}
