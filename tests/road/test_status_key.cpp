// qor-test-class: slow
// The quit and suspend keys of a running backup's terminal show its status
// text on standard output, and the backup goes on.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/fixture/console.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;

// The backup's output goes to a file, and each signal is sent to the engine, the qorddisk child of
// the front end, rather than to the front end itself. The test then waits for status text that is
// new in that file, checks that the engine is still there, and at the end stops the run with
// SIGTERM.
TEST(StatusKey, TheQuitAndSuspendKeysShowTheStatusAndTheBackupGoesOn) {
    qortest::InstallDir inst;
    qortest::TempDir work{"qorstkey"};
    qortest::Console con;
    const std::string src = work / "src", vol = work / "volume", out = work / "stdout";
    fs::create_directories(src);
    for (int i = 0; i < 10; ++i) qortest::write_file(src + "/f" + std::to_string(i), std::string(30000, 'a' + i));
    qortest::make_fifo(vol);  // nobody reads it: the run stands still
    const std::string program = inst.program("qorbackup"), dev = con.arg();
    qortest::Children kids;
    // This block runs in the child process. execv returns only when it fails, so 127 is reached
    // only if the program could not be started.
    const pid_t fe = kids.spawn([&] {
        const int null = open("/dev/null", O_RDWR);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(null, 2);
        std::vector<std::string> args = {"qorbackup", "-omessagedev", dev, "-compress", "none", "-p", src, vol};
        std::vector<char*> av;
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        execv(program.c_str(), av.data());
        return 127;
    });
    const qortest::RunSweep sweep{fe};
    pid_t engine = -1;
    ASSERT_TRUE(qortest::soon([&] {
        auto v = qortest::children_named(fe, "qorddisk");
        if (!v.empty()) engine = v.front();
        return engine > 0;
    }));
    for (int sig : {SIGQUIT, SIGTSTP}) {
        // Text before this offset belongs to earlier signals. Without it, the status shown for
        // SIGQUIT would also satisfy the wait for SIGTSTP.
        const std::size_t before = qortest::read_file(out).size();
        ASSERT_TRUE(qortest::soon([&] {
            // The signal goes out again on every poll, so the file may gain more than one status
            // text per round.
            kill(engine, sig);
            const std::string text = qortest::read_file(out).substr(before);
            return text.find("Backup status at") != std::string::npos && text.find("Bytes read:") != std::string::npos;
        })) << qortest::read_file(out);
        // Signal 0 delivers nothing; kill only reports whether the process id still exists.
        EXPECT_EQ(kill(engine, 0), 0) << "the backup goes on";
    }
    kill(fe, SIGTERM);
    const int status = qortest::wait_child(fe, std::chrono::seconds(20));
    EXPECT_TRUE(status == 252 || status == 254) << status << con.text();
}
