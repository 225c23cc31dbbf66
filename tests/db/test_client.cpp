// qor-test-class: slow
// The client library's own rules: reaching a private server safely, naming
// its sockets, and the volume lookup by name and pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/runctl.h"
#include "db/protocol.h"
#include "tests/db/dbfixture.h"

using namespace dbtest;
using Vec = std::vector<std::uint8_t>;

namespace {

// Restores the library's accept time limit.
struct AcceptLimit {
    int saved = kvldb_accept_timeout_ms;
    explicit AcceptLimit(int ms) { kvldb_accept_timeout_ms = ms; }
    ~AcceptLimit() { kvldb_accept_timeout_ms = saved; }
};

// A child of the test that connects to the path as soon as it appears, then
// waits to be killed.
struct Intruder {
    pid_t pid = -1;
    explicit Intruder(const std::string& path) {
        pid = fork();
        if (pid == 0) {
            for (int i = 0; i < 2000; ++i) {
                int s = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
                if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    pause();
                    _exit(0);
                }
                close(s);
                usleep(1000);
            }
            _exit(1);
        }
    }
    ~Intruder() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Replaces the install directory's server by one that never connects back
// and ends after `seconds`.
bool server_that_never_connects(const qortest::InstallDir& inst, int seconds) {
    std::filesystem::remove(inst / "qordbserver");
    qortest::write_file(inst / "qordbserver", "#!/bin/sh\nexec sleep " + std::to_string(seconds) + "\n");
    return chmod((inst / "qordbserver").c_str(), 0755) == 0;
}

}  // namespace

TEST(Client, PrivateServerMustConnectInTimeAndBeTheOneStarted) {
    qortest::InstallDir inst;
    ASSERT_TRUE(server_that_never_connects(inst, 5));
    // Long enough for the intruder to connect within it on a loaded machine:
    // the run waits all of it for the server that never comes.
    AcceptLimit limit(2000);
    std::string path = "/tmp/qordb" + std::to_string(getpid()) + "." + std::to_string(pipe_count);
    Intruder intruder(path);
    int sock = -1, pid = 0;
    EXPECT_EQ(kvldb_start_server(2, &sock, &pid, nullptr), ETIMEDOUT);
    EXPECT_EQ(sock, -1);
    EXPECT_NE(qortest::read_file(inst / "log/db.log").find("refused a database connection from pid " + std::to_string(intruder.pid)),
              std::string::npos);
    EXPECT_TRUE(qortest::tmp_entries("qordb" + std::to_string(getpid()) + ".").empty());
    // The server that never connected was ended and reaped.
    EXPECT_TRUE(qortest::children_named(getpid(), "sleep").empty());
    EXPECT_TRUE(qortest::zombies_named(getpid(), "sleep").empty());
    // A program that is not there at all.
    std::filesystem::remove(inst / "qordbserver");
    EXPECT_EQ(kvldb_start_server(2, &sock, &pid, nullptr), ENOENT);
}

// A program stopped while it waits for its private server to connect ends
// at the safe point of the interrupted wait: the name it listened on goes
// with it.
TEST(Client, AStopWhileAwaitingThePrivateServerLeavesNoSocket) {
    qortest::InstallDir inst;
    ASSERT_TRUE(server_that_never_connects(inst, 30));
    AcceptLimit limit(30000);
    const pid_t child = fork();
    if (child == 0) {
        qor::defer_signal(SIGTERM, [](int) { qor::end_run(qor::kExitStopped); });
        int sock = -1, pid = 0;
        (void)kvldb_start_server(2, &sock, &pid, nullptr);
        _exit(1);
    }
    ASSERT_GT(child, 0);
    const std::string name = "qordb" + std::to_string(child) + ".";
    const bool waiting = qortest::soon([&] {
        return !qortest::tmp_entries(name).empty() && !qortest::children_named(child, "sleep").empty();
    });
    const std::vector<pid_t> server = qortest::children_named(child, "sleep");
    kill(child, SIGTERM);
    EXPECT_EQ(qortest::wait_child(child), qor::kExitStopped);
    for (pid_t p : server) kill(p, SIGKILL);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(qortest::tmp_entries(name), std::vector<std::string>{});
}

// A program that opens and closes the database all its life (the screens,
// the scheduler) reaps every private server it started, also the one whose
// open failed.
TEST(Client, ClosedConnectionsLeaveNoZombieServers) {
    InServiceDb env;
    ASSERT_TRUE(env.ok);
    for (int i = 0; i < 1100; ++i) {
        int c = -1;
        ASSERT_EQ(kvldb_open_database("db", &c), 0) << i;
        EXPECT_EQ(kvldb_close(c), 0);
    }
    int c = -1;
    EXPECT_EQ(kvldb_open_database("nosuchdb", &c), ENOENT);
    EXPECT_EQ(qortest::zombies_named(getpid(), "qordbserver").size(), 0u);
    EXPECT_EQ(qortest::children_named(getpid(), "qordbserver").size(), 0u);
}

TEST(Client, SocketNumbersWrapAfter999) {
    qortest::InstallDir inst;
    std::filesystem::remove(inst / "qordbserver");
    int saved = pipe_count;
    pipe_count = 999;
    int sock = -1, pid = 0;
    EXPECT_EQ(kvldb_start_server(2, &sock, &pid, nullptr), ENOENT);
    EXPECT_EQ(pipe_count, 0);
    pipe_count = saved;
}

TEST(Client, VolumeByNameAndPool) {
    InServiceDb env;
    ASSERT_TRUE(env.ok);
    int c = -1;
    ASSERT_EQ(kvldb_open_database("db", &c), 0);
    const std::string full = "ABCDEFGHIJKLMNO";  // 15 characters fill the key's name part
    Vec v = volume(3, full.substr(0, 14));
    std::memcpy(&v[52], full.data(), 15);
    ASSERT_EQ(kvldb_write_record(c, kVolType, kVolVersion, v.data(), kVolSize), 0);
    Vec w = volume(4, "SHORT");
    ASSERT_EQ(kvldb_write_record(c, kVolType, kVolVersion, w.data(), kVolSize), 0);
    Vec got(kVolSize);
    EXPECT_EQ(kvldb_GetVolRecByVolnmPoolid(c, full.c_str(), 3, 0, got.data()), 0);
    EXPECT_EQ(word(got, 0), word(v, 0));
    EXPECT_EQ(kvldb_GetVolRecByVolnmPoolid(c, "SHORT", 4, 0, got.data()), 0);
    EXPECT_EQ(word(got, 0), word(w, 0));
    EXPECT_EQ(kvldb_GetVolRecByVolnmPoolid(c, "SHORT", 3, 0, got.data()), qor::db::ICC_NOTFOUND);
    EXPECT_EQ(kvldefloop, nullptr);
    KvlLoop* none = nullptr;
    EXPECT_EQ(kvldb_close_loop(none), 0);
    EXPECT_EQ(kvldb_close(c), 0);
    reap_servers();
}

namespace {

void on_tick(int) {}

// A signal every `us` microseconds, its handler asking for interrupted calls
// to be restarted, as the daemons' handlers do.
struct Ticker {
    struct sigaction saved {};
    explicit Ticker(long us) {
        struct sigaction sa {};
        sa.sa_handler = on_tick;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &saved);
        itimerval t{{0, us}, {0, us}};
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~Ticker() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &saved, nullptr);
    }
};

}  // namespace

// A signal that lands while the client waits for an answer is no failure of
// the request, and never leaves the answer behind for the next request to
// take as its own.
TEST(Client, SignalsDuringRequestsLeaveEveryAnswerWithItsRequest) {
    InServiceDb env;
    ASSERT_TRUE(env.ok);
    int c = -1;
    ASSERT_EQ(kvldb_open_database("db", &c), 0);
    constexpr int kVolumes = 20;
    std::vector<std::int32_t> ids;
    for (int i = 0; i < kVolumes; ++i) {
        Vec v = volume(1, "V" + std::to_string(i));
        ASSERT_EQ(kvldb_write_record(c, kVolType, kVolVersion, v.data(), kVolSize), 0);
        Vec got(kVolSize);
        ASSERT_EQ(kvldb_GetVolRecByVolnmPoolid(c, ("V" + std::to_string(i)).c_str(), 1, 0, got.data()), 0);
        ids.push_back(word(got, 0));
    }
    int wrong = 0, failed = 0;
    {
        Ticker tick(150);
        for (int n = 0; n < 3000; ++n) {
            const int i = n % kVolumes;
            Vec got(kVolSize);
            if (kvldb_GetVolRecByVolnmPoolid(c, ("V" + std::to_string(i)).c_str(), 1, 0, got.data()) != 0) ++failed;
            else if (word(got, 0) != ids[static_cast<std::size_t>(i)]) ++wrong;
        }
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(kvldb_close(c), 0);
    reap_servers();
}
