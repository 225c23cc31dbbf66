// A test program for the test guard's own test.  Its one test starts two
// processes that ignore SIGTERM and keep the program's output open: a child
// and a grandchild in a session of its own whose parent has gone.  Their
// pids go to $QOR_GUARD_DIR/pids.  What a program would make under the
// child's pid (a file in /tmp, a segment and a semaphore keyed by it) is
// made for it, to be removed once the child is killed.  $QOR_GUARD_MODE then says how the test
// ends: "leave" returns at once, "hang" waits for its child (which never
// ends by itself), "stuck" never returns, "die" kills its own program with
// SIGKILL.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/fixture/fixture.h"

namespace {

[[noreturn]] void sleep_ignoring_term() {
    signal(SIGTERM, SIG_IGN);
    execl("/bin/sleep", "sleep", "86413", static_cast<char*>(nullptr));
    _exit(127);
}

}  // namespace

TEST(Guarded, StartsProcessesThatOutliveIt) {
    const std::string dir = std::getenv("QOR_GUARD_DIR");
    const std::string mode = std::getenv("QOR_GUARD_MODE");
    int link[2];
    ASSERT_EQ(pipe(link), 0);
    pid_t child = fork();
    if (child == 0) sleep_ignoring_term();
    qortest::write_file("/tmp/qordb" + std::to_string(child) + ".0", "");
    ASSERT_GE(shmget(child, 16, IPC_CREAT | IPC_EXCL | 0600), 0);
    ASSERT_GE(semget(child, 1, IPC_CREAT | IPC_EXCL | 0600), 0);
    pid_t middle = fork();
    if (middle == 0) {
        setsid();
        pid_t grandchild = fork();
        if (grandchild == 0) sleep_ignoring_term();
        (void)!write(link[1], &grandchild, sizeof grandchild);
        _exit(0);
    }
    pid_t grandchild = -1;
    ASSERT_EQ(read(link[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ASSERT_EQ(waitpid(middle, nullptr, 0), middle);
    qortest::write_file(dir + "/pids", std::to_string(child) + "\n" + std::to_string(grandchild) + "\n");
    if (mode == "die") kill(getpid(), SIGKILL);
    if (mode == "hang") waitpid(child, nullptr, 0);
    while (mode == "stuck") pause();
}
