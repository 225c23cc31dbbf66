// qor-test-class: slow
// The restore engine as a real process: start-up failures, its workers'
// argument vectors and registry words, and the ways a run ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "common/catalog.h"
#include "common/layout.h"
#include "engine/load_sm1.h"
#include "tests/fixture/console.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"

namespace L = qor::load_sm1;

namespace {

using namespace std::chrono_literals;

// A run id of our own, from the test run ids' range: the IPC keys of a run
// are searched upward from its id, so an id next to other live runs' ids
// (a pid is) could find its queue key taken by one of them.
const int kRun = qortest::RunId(19).id;

std::string registry_file() { return "/tmp/qors" + std::to_string(kRun); }
std::string contact_file() { return "/tmp/qorc" + std::to_string(kRun); }

bool exists(const std::string& p) {
    struct stat sb;
    return lstat(p.c_str(), &sb) == 0;
}

// The main segment of our run, found by its header (keys near the run id
// may belong to other runs of other tests).
int our_segment() {
    for (int k = kRun; k < kRun + 4; ++k) {
        int id = shmget(k, 0, 0);
        if (id < 0) continue;
        void* p = shmat(id, nullptr, SHM_RDONLY);
        if (p == reinterpret_cast<void*>(-1)) continue;
        bool ours = std::memcmp(p, "KVLLSM", 6) == 0 && L::pid.get(p) == kRun;
        shmdt(p);
        if (ours) return id;
    }
    return -1;
}

// Removes what a failed run could leave behind, and only that.
struct RunLeftovers {
    ~RunLeftovers() {
        std::string reg = qortest::read_file(registry_file());
        if (reg.size() >= 8) {
            int q = msgget(qor::layout::get_i32(reg.data() + 4), 0);
            if (q >= 0) msgctl(q, IPC_RMID, nullptr);
        }
        int id = our_segment();
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        unlink(registry_file().c_str());
        unlink(contact_file().c_str());
    }
};

bool ipc_left() { return our_segment() >= 0 || msgget(kRun + 1, 0) >= 0; }

void script(const qortest::InstallDir& inst, const std::string& name, const std::string& body) {
    std::string p = inst / name;
    unlink(p.c_str());
    qortest::write_file(p, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
}

using qortest::Console;

std::string message_text(const std::string& inst, int n, std::vector<std::string> args = {}) {
    auto cat = msggetmessages(1, (inst + "/cmd_switch").c_str());
    for (int i = 0; i < 5; ++i) msgsetarg(i, i < static_cast<int>(args.size()) ? args[i] : std::string());
    return msgretrievemessage(cat, n, nullptr, msgargs);
}

// An engine started in the background, its output in files.
struct Engine {
    pid_t pid = -1;
    qortest::TempDir io{"qorlt"};
    Engine(const std::string& prog, std::vector<std::string> args) {
        pid = fork();
        if (pid == 0) {
            int o = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int n = open("/dev/null", O_RDONLY);
            dup2(n, 0);
            dup2(o, 1);
            dup2(o, 2);
            std::vector<char*> av;
            av.push_back(const_cast<char*>("qorltape"));
            for (auto& a : args) av.push_back(a.data());
            av.push_back(nullptr);
            execv(prog.c_str(), av.data());
            _exit(127);
        }
    }
    ~Engine() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Exit status, or -1 after the timeout.
    int wait(std::chrono::milliseconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    std::string out() const { return qortest::read_file(io / "out"); }
};

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

std::vector<std::int32_t> registry_words() {
    std::string s = qortest::read_file(registry_file());
    std::vector<std::int32_t> w;
    for (std::size_t i = 0; i + 4 <= s.size(); i += 4) w.push_back(qor::layout::get_i32(s.data() + i));
    return w;
}

}  // namespace

// Every run of these tests has its own install directory, work directory
// and operator console, and leaves nothing behind.
class RestoreEngine : public ::testing::Test {
protected:
    RunLeftovers clean;
    qortest::InstallDir inst;
    qortest::TempDir work;
    Console con;
};

TEST_F(RestoreEngine, MissingCatalogueEndsWithStatusOne) {
    unlink((inst / "cmd_switch").c_str());
    auto r = qortest::run(inst.program("qorltape"), {"/dev/null", "K4TPID" + std::to_string(kRun)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find("cmd_switch"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(exists(registry_file()));
    EXPECT_FALSE(ipc_left());
}

TEST_F(RestoreEngine, MissingTargetDirectoryStopsBeforeAnyWorker) {
    script(inst, "qorreader", "touch " + work / "reader-ran");
    auto r = qortest::run(inst.program("qorltape"), {"-omessagedev", con.arg(), "-p", "/nonexistent", "/dev/null",
                                                     "K4TPID" + std::to_string(kRun)});
    EXPECT_EQ(r.status, 255);
    std::string out = con.text();
    auto missing = out.find(message_text(inst.path(), 341, {"/nonexistent"}));
    EXPECT_NE(missing, std::string::npos) << out;
    // The banner and the command line come before the errors.
    EXPECT_LT(out.find(message_text(inst.path(), 36)), out.find(message_text(inst.path(), 48)));
    EXPECT_LT(out.find(message_text(inst.path(), 48)), missing);
    EXPECT_FALSE(exists(work / "reader-ran"));
    EXPECT_FALSE(exists(registry_file()));
    EXPECT_FALSE(exists(contact_file()));
    EXPECT_FALSE(ipc_left());
}

TEST_F(RestoreEngine, KeyNeverReachesConsoleOrLog) {
    auto r = qortest::run(inst.program("qorltape"), {"-omessagedev", con.arg(), "-p", "/nonexistent", "-encrypt",
                                                     "DES", "Sesame12", "/dev/null", "K4TPID" + std::to_string(kRun)});
    EXPECT_EQ(r.status, 255);
    std::string log = qortest::read_file(inst / "log/restore.log");
    EXPECT_NE(log.find("-encrypt DES ********"), std::string::npos) << log;
    EXPECT_NE(con.text().find("-encrypt DES ********"), std::string::npos) << con.text();
    EXPECT_EQ((r.out + r.err + log + con.text()).find("Sesame12"), std::string::npos);
}

TEST_F(RestoreEngine, SigintCancelsTheRunAndRemovesEverything) {
    std::string input = work / "volume";
    qortest::write_file(input, std::string(1024, 'x'));
    // The workers go on as a program of the install directory: the engine
    // signals no process of another program.
    std::filesystem::create_symlink("/bin/sleep", inst / "stub-sleep");
    script(inst, "qorreader", "echo \"$@\" > " + work / "reader-args" + "; exec " + inst / "stub-sleep" + " 60");
    script(inst, "qorlstatus", "echo \"$@\" > " + work / "status-args" + "; exec " + inst / "stub-sleep" + " 60");

    Engine e(inst.program("qorltape"), {"-omessagedev", con.arg(), "-p", work.path(), input, "K4TPID" + std::to_string(kRun)});
    ASSERT_TRUE(wait_for([&] { return exists(work / "reader-args") && exists(work / "status-args"); })) << e.out();
    EXPECT_EQ(qortest::read_file(work / "reader-args"), std::to_string(kRun) + "\n");
    EXPECT_EQ(qortest::read_file(work / "status-args"), std::to_string(kRun) + "\n");

    // The registry names the segment, the queue and both workers.
    ASSERT_TRUE(wait_for([&] {
        auto w = registry_words();
        return w.size() == 16 && w[8] > 0 && w[10] > 0;
    }));
    auto w = registry_words();
    EXPECT_EQ(w[7], static_cast<std::int32_t>(L::run_size));
    EXPECT_GT(w[1], w[0]);
    // The reader segment and the semaphore set exist before the reader starts.
    EXPECT_GT(w[2], w[1]);
    EXPECT_GT(w[9], 30864);
    EXPECT_GE(semget(w[3], 0, 0), 0);
    EXPECT_GE(shmget(w[2], 0, 0), 0);
    pid_t reader = w[10], status = w[8];

    // Keep the segment mapped to read the final status after the engine removed it.
    int shmid = shmget(w[0], 0, 0);
    ASSERT_GE(shmid, 0);
    auto* seg = static_cast<std::uint8_t*>(shmat(shmid, nullptr, SHM_RDONLY));
    ASSERT_NE(seg, reinterpret_cast<std::uint8_t*>(-1));
    EXPECT_EQ(std::memcmp(seg, "KVLLSM\0\0", 8), 0);
    EXPECT_EQ(L::pid.get(seg), kRun);
    EXPECT_TRUE(exists(contact_file()));

    ASSERT_GT(e.pid, 0);
    kill(e.pid, SIGINT);
    EXPECT_EQ(e.wait(), 252);
    EXPECT_EQ(L::run_status.get(seg), 124);
    shmdt(seg);
    EXPECT_NE(con.text().find(message_text(inst.path(), 21)), std::string::npos) << con.text() << e.out();
    EXPECT_FALSE(exists(registry_file()));
    EXPECT_FALSE(exists(contact_file()));
    EXPECT_LT(shmget(w[0], 0, 0), 0);
    EXPECT_LT(msgget(w[1], 0), 0);
    EXPECT_LT(shmget(w[2], 0, 0), 0);
    EXPECT_LT(semget(w[3], 0, 0), 0);
    EXPECT_TRUE(wait_for([&] { return kill(reader, 0) != 0 && kill(status, 0) != 0; }));
}

TEST_F(RestoreEngine, WorkerKilledBySignalEndsTheRun) {
    std::string input = work / "volume";
    qortest::write_file(input, "data");
    script(inst, "qorreader", "kill -9 $$");
    Engine e(inst.program("qorltape"), {"-omessagedev", con.arg(), "-p", work.path(), input, "K4TPID" + std::to_string(kRun)});
    EXPECT_EQ(e.wait(), 255) << e.out();  // it could not go on
    EXPECT_FALSE(exists(registry_file()));
    EXPECT_FALSE(ipc_left());
}

TEST_F(RestoreEngine, RemoteHalfTakesItsArgumentsFromTheConnection) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        close(sv[0]);
        std::string prog = inst.program("rqorltape");
        char* av[] = {const_cast<char*>("rqorltape"), nullptr};
        execv(prog.c_str(), av);
        _exit(127);
    }
    close(sv[1]);
    struct Reap {
        pid_t p;
        std::string files;
        ~Reap() {
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
            unlink(("/tmp/qors" + files).c_str());
            unlink(("/tmp/qorc" + files).c_str());
        }
    } reap{pid, std::to_string(pid)};

    // A verify run named by the block's first word, stopped by its target.
    std::string block = "qorverify^-omessagedev^" + con.arg() + "^-p^/nonexistent^/dev/null";
    std::uint8_t hdr[48] = {};
    qor::layout::put_bei32(hdr, static_cast<std::int32_t>(block.size()));
    qor::layout::put_bei32(hdr + 4, 0);
    qor::layout::put_bei32(hdr + 8, 4711);
    std::memcpy(hdr + 12, "front", 5);
    ASSERT_EQ(write(sv[0], hdr, sizeof hdr), 48);
    ASSERT_EQ(write(sv[0], block.data(), block.size()), static_cast<ssize_t>(block.size()));

    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    close(sv[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    reap.p = -1;
    EXPECT_EQ(WEXITSTATUS(st), 255);
    // The reply with the engine's run id, then the end word 3 and the
    // run's exit status.
    ASSERT_EQ(got.size(), 48u);
    EXPECT_EQ(qor::layout::get_bei32(got.data() + 36), pid);
    EXPECT_EQ(qor::layout::get_bei32(got.data() + 40), 3);
    EXPECT_EQ(qor::layout::get_bei32(got.data() + 44), 255);
    std::string out = con.text();
    EXPECT_NE(out.find(message_text(inst.path(), 341, {"/nonexistent"})), std::string::npos) << out;
    EXPECT_NE(out.find(message_text(inst.path(), 348)), std::string::npos) << out;
    EXPECT_FALSE(exists("/tmp/qors" + std::to_string(pid)));
}

TEST_F(RestoreEngine, RemoteHostHandsTheRunToTheLocalAgent) {
    // A stand-in agent: it records the words it was started with.
    script(inst, "rqorio", "echo \"$@\" > " + work / "agent-args");
    auto r = qortest::run(inst.program("qorltape"), {"-omessagedev", con.arg(), "-remotehost", "LocalHost", "-p",
                                                     work.path(), "/dev/st0", "a*", "K4TPID" + std::to_string(kRun)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(qortest::read_file(work / "agent-args"),
              "rqorrestore localhost " + std::to_string(kRun) + " ok qorrestore -p " + work.path() +
                  " -omessagedev " + con.arg() + " /dev/st0 a*\n");
    // The run's IPC objects are gone; no contact file was written for it.
    EXPECT_FALSE(ipc_left());
    EXPECT_FALSE(exists(contact_file()));
}
