/*
 * Checks the layer between the programs and the operating system: finding the install directory,
 * building paths and temporary names, reading and writing files, and starting, signalling and
 * reaping processes. Much of it works through process-wide state, namely the environment, kvlDir,
 * errno and signal handlers, so tests either put this back through guards or run the call in a
 * child whose output they compare. get_path(kvlDir) has to come before anything that builds a path
 * in the install directory or logs there. The process tests use real programs and then reap what
 * they started, so that no child is left for a later test.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <cctype>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/catalog.h"
#include "common/filetimes.h"
#include "common/fileio.h"
#include "common/paths.h"
#include "common/proc.h"
#include "tests/fixture/child.h"
#include "tests/fixture/fixture.h"

using qortest::in_child;
using qortest::TempDir;

namespace {

// Sets an environment variable for one scope.
class EnvGuard {
public:
    // A null value unsets the variable for the scope. The old value is copied into a string
    // because the pointer from getenv() may no longer be good after setenv().
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        if (had_)
            setenv(name_, saved_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the tests pass literals.
    const char* name_;
    std::string saved_;
    // Tells a variable that was set to an empty string from one that was not set at all.
    bool had_ = false;
};

// Closes its descriptor at the end of the scope; -1 means that it holds none. A test that closes
// the descriptor itself must set -1 afterwards, or the destructor closes a number that may by then
// belong to another file. A copy would close it twice.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// The buffer is filled with 'x' first, so an empty result can only come from get_path() having
// written one.
std::string found_path() {
    char buf[kvl_path_size];
    std::memset(buf, 'x', sizeof buf);
    get_path(buf);
    return buf;
}

}  // namespace

TEST(InstallDir, FromQorvaneElseFallback) {
    TempDir dir;
    struct stat st {};
    // The expected fallback depends on the machine: /pelko where it exists, otherwise an empty
    // path.
    const std::string fallback = stat("/pelko", &st) == 0 ? "/pelko" : "";
    // An existing path of 1,024 bytes or more does not fit and is refused.
    std::string too_long = dir.path();
    while (too_long.size() < kvl_path_size) too_long += "/.";
    // Each added "/." still names the same directory, so the path exists and its length alone must
    // be the reason for refusing it.
    ASSERT_EQ(stat(too_long.c_str(), &st), 0);
    struct Case {
        const char* what;
        const char* value;
        std::string expect;
    } cases[] = {
        {"existing", dir.path().c_str(), dir.path()},
        {"missing path", "/nonexistent/qorvane", fallback},
        {"unset", nullptr, fallback},
        {"too long", too_long.c_str(), fallback},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvGuard env("Qorvane", c.value);
        EXPECT_EQ(found_path(), c.expect);
    }
    EnvGuard env("Qorvane", dir.path().c_str());
    // Fills the global that kvlDirPath() and kvlLinePath() put in front of their argument.
    get_path(kvlDir);
    EXPECT_EQ(kvlDirPath("log/x.log"), dir.path() + "/log/x.log");
    ASSERT_TRUE(kvlLinePath("log/proc.log"));
    EXPECT_EQ(std::string(kvlline), dir.path() + "/log/proc.log");
    // A name this long cannot fit behind the directory. The shared buffer is emptied as well, so a
    // caller that ignores the result does not go on with the path of an earlier call.
    EXPECT_FALSE(kvlLinePath(std::string(kvl_path_size, 'a')));
    EXPECT_EQ(kvlline[0], '\0');
}

TEST(Paths, HostNameAndTerminal) {
    char name[256];
    ASSERT_EQ(kvlGetHostNm(name, sizeof name), 0);
    EXPECT_GT(std::strlen(name), 0u);
    char tiny[1];
    EXPECT_EQ(kvlGetHostNm(tiny, 0), -1);
    // Runs in a child because it replaces standard input, which the test program itself should
    // keep. The child's printed text comes back in r.out.
    auto r = in_child([] {
        int fd = open("/dev/null", O_RDONLY);
        dup2(fd, 0);
        std::printf("%d", interactive());
    });
    EXPECT_EQ(r.out, "0");
}

// The split is at the first colon, so "alpha:/a:b" keeps its second colon in the path. The result
// says whether there was a colon, not whether a host was named: ":/x" gives 1 with an empty host.
TEST(Paths, CrackPath) {
    struct Case {
        const char* text;
        int result;
        const char* host;
        const char* path;
    } cases[] = {
        {"alpha:/usr/data", 1, "alpha", "/usr/data"},
        {"/usr/data", 0, "", "/usr/data"},
        {"alpha:/a:b", 1, "alpha", "/a:b"},
        {":/x", 1, "", "/x"},
        {"alpha:", 1, "alpha", ""},
        {"", 0, "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Old contents show that both strings are overwritten even when there is no host to
        // report.
        std::string host = "old", path = "old";
        EXPECT_EQ(crackPath(c.text, host, path), c.result);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(path, c.path);
    }
}

// A name is the prefix, the pid, an underscore, a count and the suffix. The count belongs to the
// process and not to the prefix: after two names under /tmp/x the next one with an empty prefix
// ends in _3. A forked child starts again at 1, and its own pid keeps its names apart.
TEST(Paths, MaketempCountsPerProcess) {
    auto r = in_child([] {
        auto first = maketemp("/tmp/x", "ml");
        auto second = maketemp("/tmp/x", "ml");
        std::string pid = std::to_string(getpid());
        std::printf("%d%d", first == "/tmp/x" + pid + "_1ml", second == "/tmp/x" + pid + "_2ml");
        // A forked child names its own files.
        std::fflush(stdout);
        pid_t c = fork();
        if (c == 0) {
            std::printf("%d", maketemp("/tmp/x", "ml") == "/tmp/x" + std::to_string(getpid()) + "_1ml");
            // exit() and not _exit(), because the digit just printed still sits in the output
            // buffer. The parent flushed before the fork, so nothing of its output is written
            // twice.
            std::exit(0);
        }
        int st;
        // Waiting here keeps the child's digit ahead of the parent's last one.
        waitpid(c, &st, 0);
        std::printf("%d", maketemp("", "") == pid + "_3");
    });
    EXPECT_EQ(r.out, "1111");
}

TEST(FileIo, ReadnStopsAtEndOfInputAndWritenMovesAll) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Fd a{sv[0]}, b{sv[1]};
    ASSERT_EQ(writen(b.fd, "abc", 3), 3);
    close(b.fd);
    b.fd = -1;
    char buf[8] = {};
    // Eight bytes are asked for, but the other end is closed after three. A short count means end
    // of input and not an error, for which the result is negative.
    EXPECT_EQ(readn(a.fd, buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(readn(a.fd, buf, 0), 0);
    EXPECT_EQ(readn(a.fd, buf, -4), 0);
    // A length of zero gives 0 even though the other end is already closed.
    EXPECT_EQ(writen(a.fd, buf, 0), 0);
    EXPECT_LT(readn(-1, buf, 8), 0);
    EXPECT_LT(writen(-1, buf, 8), 0);
}

TEST(FileIo, PositionalTransfersMoveAllOrSayWhyNot) {
    TempDir d;
    Fd f{::open((d / "f").c_str(), O_RDWR | O_CREAT, 0600)};
    ASSERT_GE(f.fd, 0);
    ASSERT_EQ(pwrite_full(f.fd, "0123456789", 10, 0), 10);
    ASSERT_EQ(pwrite_full(f.fd, "ab", 2, 4), 2);
    char buf[16] = {};
    EXPECT_EQ(pread_full(f.fd, buf, 10, 0), 10);
    EXPECT_EQ(std::string(buf, 10), "0123ab6789");
    // The end of the file gives what is there and errno 0.
    errno = EBADF;
    // The file has 10 bytes, so from offset 6 only 4 are left. errno was set to EBADF just before;
    // finding 0 shows that the call cleared it, and that is how a caller tells the end of the file
    // from a failure.
    EXPECT_EQ(pread_full(f.fd, buf, 8, 6), 4);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // Failures leave their reason.
    Fd ro{::open((d / "f").c_str(), O_RDONLY)};
    // Unlike writen(), a failure gives the number of bytes moved, here 0, and not a negative
    // result, so the reason has to be taken from errno.
    EXPECT_EQ(pwrite_full(ro.fd, "x", 1, 0), 0);
    EXPECT_EQ(errno, EBADF);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Fd r{p[0]}, w{p[1]};
    // A pipe has no positions to read from.
    EXPECT_EQ(pread_full(r.fd, buf, 1, 0), 0);
    EXPECT_EQ(errno, ESPIPE);
}

TEST(FileIo, InterruptedReadIsRepeated) {
    // An alarm without SA_RESTART interrupts the read before any data.
    struct sigaction sa {}, old {};
    // An empty handler is needed: an ignored signal would not interrupt the read.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Fd r{p[0]}, w{p[1]};
    pid_t writer = fork();
    if (writer == 0) {
        // The data comes at about 300 ms and the alarm at 50 ms, so the reader is normally already
        // blocked, with nothing received, when the signal arrives.
        usleep(300000);
        (void)!write(p[1], "hello", 5);
        _exit(0);
    }
    close(w.fd);
    w.fd = -1;
    itimerval t{};
    t.it_value.tv_usec = 50000;
    setitimer(ITIMER_REAL, &t, nullptr);
    char buf[16];
    // A single call gives the 5 bytes, so the interruption stayed inside kvlread().
    EXPECT_EQ(kvlread(r.fd, buf, sizeof buf), 5);
    int st;
    waitpid(writer, &st, 0);
    sigaction(SIGALRM, &old, nullptr);
}

TEST(FileIo, WrappersOnFilesLinksAndDirectories) {
    TempDir dir;
    const std::string file = dir / "f", link = dir / "l";
    int fd = kvlopen(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kvlwrite(fd, "12345", 5), 5);
    // Moving by 0 from the current place reports the offset, which is 5 after the write.
    EXPECT_EQ(kvllseek(fd, 0, SEEK_CUR), 5);
    close(fd);
    ASSERT_EQ(symlink("f", link.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(kvlstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link itself
    EXPECT_EQ(havesymlink, 1);
    char text[8];
    // The result is the length of the target, and no zero byte is added, so only the first
    // character is looked at.
    EXPECT_EQ(kvlreadlink(link.c_str(), text, sizeof text), 1);
    EXPECT_EQ(text[0], 'f');
    // A regular file has no link target to read.
    EXPECT_EQ(kvlreadlink(file.c_str(), text, sizeof text), -1);
    std::set<std::string> names;
    DIR* d = kvlopendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    while (auto* e = kvlreaddir(d)) names.insert(e->d_name);
    closedir(d);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "f", "l"}));
    EXPECT_EQ(kvlopendir((dir / "none").c_str()), nullptr);
    EXPECT_EQ(kvlremove(link.c_str()), 0);
    EXPECT_EQ(kvlremove(link.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileIo, FixTlaPutsTimesBack) {
    TempDir dir;
    const std::string file = dir / "f";
    qortest::write_file(file, "x");
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    // Times long past, so they cannot be mistaken for those of the file just written. The 500
    // nanoseconds check that the modification time is not rounded to a whole second.
    before.st_atim = {1000000000, 0};
    before.st_mtim = {1100000000, 500};
    fix_tla(file.c_str(), before);
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(after.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(after.st_mtim.tv_nsec, 500);
    // A failure is reported with the path (to the log, as no run segment
    // is attached), and the caller goes on.
    qortest::InstallDir inst;
    get_path(kvlDir);
    const std::string gone = dir / "gone";
    // The message catalogue is loaded into a global, so this is done in a child and the test
    // program keeps its own. The printed word shows that fix_tla() came back after the failure.
    auto r = in_child([&] {
        msg = msggetmessages(1, kvlDirPath("cmd_switch").c_str());
        fix_tla(gone.c_str(), before);
        std::printf("after");
    });
    EXPECT_EQ(r.out, "after");
    std::string log = qortest::read_file(inst / "log/backup.log");
    EXPECT_NE(log.find(gone + ": " + std::strerror(ENOENT)), std::string::npos) << log;
}

TEST(Proc, StartsProgramsAndLogsThoseThatCannotRun) {
    qortest::InstallDir inst;
    get_path(kvlDir);
    // exec takes its arguments as char* without const, hence the casts. The list must end with a
    // null pointer.
    char* args[] = {const_cast<char*>("true"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(kvlproc("/bin/true", args, pid), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    // Not executable: the error number at once, and no child.
    const std::string plain = inst / "plain";
    qortest::write_file(plain, "data");
    pid = 0;
    EXPECT_EQ(kvlproc(plain.c_str(), args, pid), EACCES);
    EXPECT_EQ(kvlproc((inst / "missing").c_str(), args, pid), ENOENT);
    EXPECT_EQ(pid, 0);
    // With no child at all waitpid() fails; a 0 would mean that one had been started after all.
    EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1);

    // Executable but not a program: the child logs and exits with errno.
    const std::string bad = inst / "bad";
    qortest::write_file(bad, "not a program");
    // The execute bit gets the file past the check made before the fork. Only the exec in the
    // child fails, so the call itself returns 0 and the error shows in the exit status and the
    // log.
    chmod(bad.c_str(), 0755);
    ASSERT_EQ(kvlproc(bad.c_str(), args, pid), 0);
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), ENOEXEC);
    std::string log = qortest::read_file(inst / "log/proc.log");
    // "mm/dd/yy  hh:mm:ss: execv failed on <path>, errno = <n>" and an empty line.
    const std::string shape = "nn/nn/nn  nn:nn:nn";
    const std::string rest = ": execv failed on " + bad + ", errno = " + std::to_string(ENOEXEC) + "\n\n";
    // Checked first because the loop below indexes the log by the positions of the pattern.
    ASSERT_EQ(log.size(), shape.size() + rest.size()) << log;
    for (std::size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'n' ? std::isdigit(static_cast<unsigned char>(log[i])) != 0 : log[i] == shape[i]) << log;
    EXPECT_EQ(log.substr(shape.size()), rest);
}

// A program started for a screen or the background runner keeps none of the
// caller's descriptors, whether or not they were opened close-on-exec.
TEST(Proc, ProgramsStartedAloneKeepOnlyTheirStandardDescriptors) {
    qortest::InstallDir inst;
    get_path(kvlDir);
    const int kept = open("/dev/null", O_RDONLY);  // no close-on-exec
    // 0, 1 and 2 are kept by both ways of starting, so the descriptor has to lie above them.
    ASSERT_GE(kept, 3);
    const std::string out = inst / "fds";
    // The started shell looks itself up under /proc and writes down whether it holds a descriptor
    // with that number.
    const std::string script = "if [ -e /proc/$$/fd/" + std::to_string(kept) + " ]; then echo open; else echo closed; fi > " + out;
    char* args[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    // The plain start is the counter-check: it must report "open", or "closed" from the other
    // would prove nothing.
    for (bool alone : {false, true}) {
        pid_t pid = 0;
        ASSERT_EQ(alone ? kvlproc_alone("/bin/sh", args, -1, pid) : kvlproc("/bin/sh", args, pid), 0);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_EQ(qortest::read_file(out), alone ? "closed\n" : "open\n");
    }
    close(kept);
}

TEST(Proc, OnlyProcessesOfTheInstallDirectoryAreSignalled) {
    qortest::InstallDir inst;
    get_path(kvlDir);
    const std::string sleeper = inst / "sleeper";
    // A copy: the file of /bin/sleep itself is not the install directory's.
    std::filesystem::copy_file("/bin/sleep", sleeper);
    chmod(sleeper.c_str(), 0755);
    auto start = [](const std::string& program) {
        char* args[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(kvlproc(program.c_str(), args, pid), 0);
        return pid;
    };
    pid_t ours = start(sleeper), other = start("/bin/sleep"), zombie = start("/bin/true");
    // Each child runs its own program (past its exec), the last one has ended.
    for (int i = 0; i < 500 && !qor::runs_install_program(ours); ++i) usleep(10000);
    // Gives the other two time to get through their exec, and the last one to end and become a
    // zombie.
    usleep(100000);
    struct Case {
        const char* name;
        pid_t pid;
        int result, error;
    } cases[] = {
        {"a program of the install directory", ours, 0, 0},
        {"a program from elsewhere", other, -1, EPERM},
        {"an ended child not yet reaped", zombie, -1, ESRCH},
        {"pid 1", 1, -1, ESRCH},
        {"this process", getpid(), -1, ESRCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that a value left by an earlier case cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(qor::signal_run_process(c.pid, SIGTERM), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        }
    }
    int st = 0;
    ASSERT_EQ(waitpid(ours, &st, 0), ours);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    // 0 from WNOHANG means that the child is still running: the refused call sent no signal.
    EXPECT_EQ(waitpid(other, &st, WNOHANG), 0);  // untouched
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    waitpid(zombie, nullptr, 0);
    EXPECT_NE(qortest::read_file(inst / "log/backup.log").find("process " + std::to_string(other) + " is not a program"),
              std::string::npos);
}

// The bounded reap: an ended child is reaped, a live one is left as it is
// once the bound has passed, and a pid that is no child ends the wait.
TEST(Proc, ReapingWithinABoundReapsEndedChildrenAndLeavesLiveOnes) {
    using std::chrono::milliseconds;
    auto start = [](const char* seconds) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sleep", "sleep", seconds, static_cast<char*>(nullptr));
            // Reached only when the exec fails; without it the child would go on running the test
            // program.
            _exit(127);
        }
        return pid;
    };
    const pid_t quick = start("0.05");
    // The 30 seconds are only an upper limit, since the child ends after 50 ms. A generous bound
    // keeps a slow machine from failing the test.
    EXPECT_TRUE(qor::reap_child_within(quick, milliseconds(30'000)));
    EXPECT_EQ(waitpid(quick, nullptr, WNOHANG), -1);  // already reaped
    EXPECT_EQ(errno, ECHILD);

    const pid_t slow = start("30");
    EXPECT_FALSE(qor::reap_child_within(slow, milliseconds(20)));
    // Signal 0 sends nothing and only asks whether the process exists.
    EXPECT_EQ(kill(slow, 0), 0);  // still there, untouched
    kill(slow, SIGKILL);
    EXPECT_TRUE(qor::reap_child_within(slow, milliseconds(30'000)));

    // The result is true when there is nothing left to wait for, not only after a reap. A pid that
    // is no child must end the wait whatever the bound.
    EXPECT_TRUE(qor::reap_child_within(getppid(), milliseconds(30'000)));  // no child of ours
    EXPECT_TRUE(qor::reap_child_within(0, milliseconds(0)));
}
