// Worker start and the end of a dump run, with stand-in workers that record
// their argument vectors: the exact command lines for serial and parallel
// runs, the wait for every writer, a writer killed mid-run, an engine
// stopped by SIGTERM, and nothing of the run left behind.
#include "common/kvlout.h"
#include "common/registry.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "mtdump/sm1_switches.h"
#include "mtdump/runend.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"
#include "tests/common/runtest.h"
#include "tests/fixture/ipcguard.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace f1 = qor::sm1f;
using namespace std::chrono_literals;

namespace {

// The RunCheck constructor sets these in the test process before the engine child is started, and
// the child inherits them. They are globals because the switch callback gets just the segment
// pointer and the job end hook is a lambda without captures, so neither can be handed a RunCheck.
bool g_parallel = false;
int g_drives = 1;
std::string g_dir;
int g_hook_fd = -1;

// Fills the run's switches in the fresh main segment. The low-water mark of -1 is a request for a
// computed value: test_segments.cpp shows setup turning it into 5 for a drive with 15 buffers.
void engine_switches(std::uint8_t* s) {
    f1::buffer_size.set(s, 32768);
    f1::screen_size.set(s, 2048);
    f1::writer_low_water.set(s, -1);
    f1::tape_format.set(s, 4);
    f1::compress.set(s, 0);
    f1::run_id_copy.set(s, 0);
    f1::parallel.set(s, g_parallel ? 1 : 0);
    f1::drives.set(s, g_drives);
    f1::start_byte.set(s, -1);
    f1::end_byte.set(s, -1);
    // Each drive gets a path of its own in the test directory, such as vol0 and vol1, written into
    // a text field 32 wide in the unit table.
    for (int d = 0; d < g_drives; ++d)
        qor::layout::Text{f1::unit_table.at(static_cast<std::size_t>(d)), 32}.set(s, g_dir + "/vol" + std::to_string(d));
}

// With announce_end the engine child itself sends the wakeups that writers would send. With
// never_end nobody does, so the wait can end only through a worker's death or a signal.
enum class Writers { announce_end, never_end };

// Both vectors are indexed by drive and need an entry for each drive whose workers are started; a
// serial run reads entry 0 alone.
struct Shares {
    std::vector<long> start, end;
};

// The engine's part, in a child process: set up the run, start the drives'
// workers, wait for the writers and end the run.
int engine(int run, const std::string& list, const Shares& sh, Writers w) {
    // Standard output goes to /dev/null so that the engine's messages do not mix with the test's
    // own report.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    qortest::load_catalogue();
    qor::set_run_side(qor::RunSide::dump);
    qor::set_output_flavour(qor::dump::dump_output_flavour());
    // The main segment comes first because the parallel and drives switches written into it decide
    // how many semaphores initshared creates.
    kvlgetallocsm(run, engine_switches);
    kvlinitmq(run);
    initshared();
    for (int d = 0; d < g_drives; ++d) ps_init(1, d);
    dirfilename = list;
    // Sends the final code and state to the test through the pipe, as a line like "0 127", which
    // expect_end compares whole.
    qor::dump::set_job_end_hook([](int code, int state) { dprintf(g_hook_fd, "%d %d\n", code, state); });
    // Set before the first worker starts, so a SIGTERM that arrives once the workers have recorded
    // themselves already finds abort_now in place.
    qor::defer_signal(SIGTERM, abort_now);
    // Every drive has its buffer segment by now, but a serial run starts workers for drive 0 only.
    const int used = g_parallel ? g_drives : 1;
    for (int d = 0; d < used; ++d) qor::dump::start_read_write(d, list, sh.start[d], sh.end[d], 0, nullptr);
    if (w == Writers::announce_end) {
        // Once the stand-ins have recorded themselves, each "writer" announces its end.
        for (int d = 0; d < used; ++d) {
            for (const char* prog : {"qorwriter", "qorfreader"}) {
                std::string rec = g_dir + "/argv." + prog + "." + std::to_string(d);
                for (int i = 0; i < 400 && ::access(rec.c_str(), F_OK) != 0; ++i) ::usleep(25000);
            }
        }
        // The test has looked at the running run.
        std::string go = g_dir + "/go";
        // The run's objects vanish at its end, so the engine holds back until the test has noted
        // their ids and created the go file. This wait is bounded by 10 seconds too.
        for (int i = 0; i < 400 && ::access(go.c_str(), F_OK) != 0; ++i) ::usleep(25000);
        // One wakeup for each writer: a parallel run on three drives sends three, a serial run
        // one.
        for (int d = 0; d < used; ++d) wakeup(qor::dwake::engine);
    }
    qor::dump::wait_alldone();
    end_it(0);
    // Reached only if end_it returns. No test expects status 99, so that would show up as a wrong
    // exit status.
    return 99;
}

// Holds one engine run as the test sees it. Call start first, then record and objects while the
// run is alive, go if the writers are to announce their end, and expect_end last.
struct RunCheck {
    qortest::InstallDir inst;
    qortest::TempDir dir{"qorrunend"};
    int pipefd[2] = {-1, -1};
    qortest::Children kids;
    pid_t eng = -1;
    int run = 0;
    std::string list;

    RunCheck(int run_id, bool parallel, int drives) : run(run_id) {
        for (const char* w : {"qorwriter", "qorfreader", "qordcomp"}) {
            std::filesystem::remove(inst / w);
            std::filesystem::create_symlink(QOR_STUB_WORKER, inst / w);
        }
        setenv("QOR_STUB_DIR", dir.path().c_str(), 1);
        g_parallel = parallel;
        g_drives = drives;
        g_dir = dir.path();
        list = dir / "list";
        // The list exists from the beginning so that its absence in expect_end proves the run
        // removed it.
        qortest::write_file(list, "");
        EXPECT_EQ(::pipe(pipefd), 0);
        g_hook_fd = pipefd[1];
    }
    // After expect_end the write end is already closed and holds -1, so the second close merely
    // fails with EBADF.
    ~RunCheck() {
        unsetenv("QOR_STUB_DIR");
        ::close(pipefd[0]);
        ::close(pipefd[1]);
    }
    void start(const Shares& sh, Writers w) {
        eng = kids.spawn([this, sh, w] { return engine(run, list, sh, w); });
    }
    std::string argv_of(const std::string& prog, int d) { return dir / ("argv." + prog + "." + std::to_string(d)); }
    // Waits for a stand-in's record; its lines.
    std::vector<std::string> record(const std::string& prog, int d) {
        std::string p = argv_of(prog, d);
        // Gives up after 200 times 25 ms, 5 seconds, and reads anyway; the callers check the
        // number of lines before using them.
        for (int i = 0; i < 200 && ::access(p.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(25ms);
        std::vector<std::string> lines;
        std::string all = qortest::read_file(p), cur;
        // Only text ended by a newline becomes a line; an unfinished tail is dropped.
        for (char c : all) {
            if (c == '\n') {
                lines.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        return lines;
    }
    // The run's objects by their published keys, while the run goes on.
    std::vector<std::pair<char, int>> objects() {
        std::vector<std::pair<char, int>> ids;
        std::string reg = qortest::read_file(qor::registry_path(run));
        auto word = [&](int w) { return qor::layout::get_i32(reg.data() + 4 * w); };
        // The lambda above must not be called on a shorter file: 232 words of four bytes are the
        // 928 bytes of a whole registry. The caller then gets an empty list.
        if (reg.size() < 4 * 232) return ids;
        // With size and flags of 0 these calls look up an existing object and create nothing. A
        // failed lookup stays in the list as -1 and is caught in expect_end.
        ids.emplace_back('m', shmget(word(qor::regw::sm1_key), 0, 0));
        ids.emplace_back('q', msgget(word(qor::regw::queue_key), 0));
        ids.emplace_back('s', semget(word(qor::regw::sem_key), 0, 0));
        for (int d = 0; d < g_drives; ++d) ids.emplace_back('m', shmget(word(qor::regw::sm2_key(d)), 0, 0));
        return ids;
    }
    // Lets a run whose writers announce their end go on to its end.
    void go() { qortest::write_file(dir / "go", ""); }
    // The end: exit status, the final state the job record got, nothing left.
    void expect_end(int exit_code, const std::string& final_line, const std::vector<std::pair<char, int>>& ids) {
        int st = kids.wait(eng, std::chrono::seconds(20));
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), exit_code);
        char buf[64] = {};
        ::close(pipefd[1]);
        // The test's own write end has to be closed before the read, which could otherwise block
        // forever when the run ended without writing its final state. The -1 tells the destructor
        // so.
        pipefd[1] = -1;
        ssize_t n = ::read(pipefd[0], buf, sizeof buf - 1);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), final_line);
        EXPECT_NE(::access(qor::registry_path(run).c_str(), F_OK), 0);
        EXPECT_NE(::access(qor::contact_path(run).c_str(), F_OK), 0);
        EXPECT_NE(::access(list.c_str(), F_OK), 0);
        for (auto [kind, id] : ids) {
            // An id of -1 would make the next check pass without meaning, so the object must have
            // been found while the run was alive.
            EXPECT_GE(id, 0);
            EXPECT_FALSE(qortest::ipcs_lists(kind, id)) << kind << " " << id;
        }
    }
};

TEST(WorkerStart, SerialRunCommandLines) {
    RunCheck rc(getpid() * 10 + 1, false, 3);  // a serial run serves drive 0 only
    rc.start({{0, 0, 0}, {-1, -1, -1}}, Writers::announce_end);
    auto w = rc.record("qorwriter", 0), r = rc.record("qorfreader", 0);
    auto ids = rc.objects();
    const std::string run = std::to_string(rc.run);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(w.begin(), w.end() - 1), (std::vector<std::string>{"qorwriter", run, "0"}));
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.end() - 1),
              (std::vector<std::string>{"qorfreader", run, "0", rc.list, "0", "-1"}));
    rc.go();
    rc.expect_end(0, "0 127\n", ids);
    // Drive 1 was configured, but no writer may have been started for it.
    EXPECT_NE(::access(rc.argv_of("qorwriter", 1).c_str(), F_OK), 0);
}

// The shares join up: each drive ends where the next one starts, and the last has -2 as its end.
// The arguments must reach the readers unchanged and in drive order.
TEST(WorkerStart, ParallelRunWaitsForEveryWriter) {
    RunCheck rc(getpid() * 10 + 2, true, 3);
    rc.start({{0, 4800, 9600}, {4800, 9600, -2}}, Writers::announce_end);
    const std::string run = std::to_string(rc.run);
    const char* ends[] = {"4800", "9600", "-2"};
    const char* starts[] = {"0", "4800", "9600"};
    std::vector<std::pair<char, int>> ids;
    for (int d = 0; d < 3; ++d) {
        auto w = rc.record("qorwriter", d), r = rc.record("qorfreader", d);
        ASSERT_GE(w.size(), 3u);
        EXPECT_EQ(w[2], std::to_string(d));
        ASSERT_EQ(r.size(), 7u);
        EXPECT_EQ(std::vector<std::string>(r.begin(), r.end() - 1),
                  (std::vector<std::string>{"qorfreader", run, std::to_string(d), rc.list, starts[d], ends[d]}));
        if (d == 2) ids = rc.objects();
    }
    // Main segment, queue and semaphore set, plus one buffer segment for each of the three drives.
    EXPECT_EQ(ids.size(), 6u);
    rc.go();
    rc.expect_end(0, "0 127\n", ids);
}

// No wakeup ever comes in this run, so the engine must notice the death of its child by itself.
// The code -1 appears as exit status 255, its low eight bits.
TEST(RunEnd, AWriterKilledMidRunFailsTheRun) {
    RunCheck rc(getpid() * 10 + 3, false, 1);
    rc.start({{0}, {-1}}, Writers::never_end);
    auto w = rc.record("qorwriter", 0);
    (void)rc.record("qorfreader", 0);
    auto ids = rc.objects();
    ASSERT_FALSE(w.empty());
    // The last line of a record has the process id after a prefix of four characters.
    pid_t writer = std::stoi(w.back().substr(4));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    rc.expect_end(255, "-1 126\n", ids);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// The signal goes to the engine alone, which must take its workers down with it. The code -4
// appears as exit status 252.
TEST(RunEnd, SigtermOfTheEngineCancelsTheRun) {
    RunCheck rc(getpid() * 10 + 4, false, 1);
    rc.start({{0}, {-1}}, Writers::never_end);
    auto w = rc.record("qorwriter", 0), r = rc.record("qorfreader", 0);
    auto ids = rc.objects();
    ASSERT_FALSE(w.empty());
    ASSERT_FALSE(r.empty());
    ASSERT_EQ(::kill(rc.eng, SIGTERM), 0);
    rc.expect_end(252, "-4 124\n", ids);
    // The stand-ins were stopped with the run.
    for (const auto& rec : {w, r}) {
        pid_t p = std::stoi(rec.back().substr(4));
        bool alive = ::kill(p, 0) == 0;
        // kill with signal 0 also succeeds for a process that has ended but has not been reaped.
        // The state letter follows the closing bracket of the name in the stat file, so ") Z"
        // counts as stopped.
        if (alive) {
            std::string st = qortest::read_file("/proc/" + std::to_string(p) + "/stat");
            alive = st.find(") Z") == std::string::npos;
        }
        EXPECT_FALSE(alive) << p;
    }
}

}  // namespace
