// qor-test-class: slow
// A stop at any wait of a run: SIGTERM, SIGINT or SIGHUP to a front end, or
// to an engine started directly, ends the run at once, with a status that
// is not success, and leaves none of the run's processes, IPC objects or
// files in /tmp behind.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/mtio.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/device.h"
#include "common/layout.h"
#include "common/registry.h"
#include "common/stream.h"
#include "tests/fixture/console.h"
#include "tests/road/road_stream.h"
#include "tests/road/road_tape.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;
namespace stream = qor::stream;

namespace {

using V = std::vector<std::string>;
using qortest::soon;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The wait decides three things in the test: how the volume is set up, which arguments the run
// gets, and which sign shows that the run stands still. A new value needs a branch for each.
enum class Wait { volume_change, full_pipe, pipe_without_reader, restore_volume_change, pipe_input_entry };
// With engine, qorddisk or qorltape is started directly and is itself the root that gets the
// signal, so no front end takes part.
enum class Target { front_end, engine };

struct Case {
    const char* name;
    Wait wait;
    Target target;
    int sig;
};

// The processes of the run below `root`: engines and workers.
void collect(pid_t root, std::vector<pid_t>& out) {
    // Each process found is searched in turn, so workers below an engine are listed too. The root
    // itself is not in the result.
    for (const char* n : {"qorddisk", "qorltape", "qorwriter", "qorfreader", "qorreader"})
        for (pid_t p : qortest::children_named(root, n)) {
            out.push_back(p);
            collect(p, out);
        }
}

// The run's IPC objects, by the keys its registry names.
struct RunObjects {
    // An id of -1 means the object was not found. The test insists on shm and queue, but skips the
    // check of sems or buffer when they are -1.
    int shm = -1, queue = -1, sems = -1, buffer = -1;
};

RunObjects objects_of(int run, bool restore) {
    RunObjects o;
    const std::string reg = qortest::read_file(qor::registry_path(run));
    if (reg.size() < 64) return o;
    // The registry is read as 4-byte integers, so word 3 starts at byte 12 and word 8 at byte 32.
    // The 64-byte minimum above covers 16 words.
    auto key = [&](int word) { return qor::layout::get_i32(reg.data() + 4 * word); };
    // Size 0 and no flags look up an existing object by its key and create none.
    o.shm = shmget(key(0), 0, 0);
    o.queue = msgget(key(1), 0);
    o.sems = semget(key(3), 0, 0);
    // The key of the buffer sits in word 2 for a restore and in word 8 for a backup.
    o.buffer = shmget(key(restore ? 2 : 8), 0, 0);
    return o;
}

// Stream of a restore volume whose one entry is a pipe input: restoring it
// waits for a reader of the named pipe.
std::string pipe_input_volume() {
    // Octal 010644 is the file type of a named pipe with permissions 0644.
    return qortest::one_entry_volume(stream::ent_pipe_input, 010644, 5, "pipe", {0, 5, 0}, "hello");
}


}  // namespace

// Each case brings a run to its wait, notes its processes and IPC ids, signals only the root
// process, and then checks that everything noted is gone. The notes must be taken before the
// signal, because the registry file that names the keys is expected to vanish with the run.
TEST(Stop, EveryWaitEndsOnAStopAndLeavesNothingBehind) {
    const Case cases[] = {
        {"backup at a volume change, front end, TERM", Wait::volume_change, Target::front_end, SIGTERM},
        {"backup at a volume change, front end, INT", Wait::volume_change, Target::front_end, SIGINT},
        {"backup at a volume change, front end, HUP", Wait::volume_change, Target::front_end, SIGHUP},
        {"backup at a volume change, engine, TERM", Wait::volume_change, Target::engine, SIGTERM},
        {"backup into a full pipe, front end, TERM", Wait::full_pipe, Target::front_end, SIGTERM},
        {"backup into a full pipe, engine, INT", Wait::full_pipe, Target::engine, SIGINT},
        {"backup into a pipe nobody opened, front end, HUP", Wait::pipe_without_reader, Target::front_end, SIGHUP},
        {"backup into a pipe nobody opened, engine, TERM", Wait::pipe_without_reader, Target::engine, SIGTERM},
        {"restore at a volume change, front end, TERM", Wait::restore_volume_change, Target::front_end, SIGTERM},
        {"restore at a volume change, front end, INT", Wait::restore_volume_change, Target::front_end, SIGINT},
        {"restore at a volume change, engine, HUP", Wait::restore_volume_change, Target::engine, SIGHUP},
        {"restore of a pipe input, front end, TERM", Wait::pipe_input_entry, Target::front_end, SIGTERM},
        {"restore of a pipe input, engine, TERM", Wait::pipe_input_entry, Target::engine, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::InstallDir inst;
        qortest::TempDir work{"qorstop"};
        qortest::Console con;
        const std::string src = work / "src", target = work / "target", vol = work / "volume";
        fs::create_directories(src);
        fs::create_directories(target);
        // Ten files of 30000 bytes make 300000 bytes, more than the 131072 of the limited tape and
        // more than the 65536 awaited in the pipe, so an uncompressed backup cannot finish in
        // either.
        for (int i = 0; i < 10; ++i) qortest::write_file(src + "/f" + std::to_string(i), std::string(30000, 'a' + i));
        const bool restore = c.wait == Wait::restore_volume_change || c.wait == Wait::pipe_input_entry;
        qortest::write_file(inst / "simtape",
                            c.wait == Wait::volume_change ? "/dev/nst0 a.img capacity=131072\n" : "/dev/nst0 a.img\n");

        int reader = -1;
        V args;
        if (!restore) {
            if (c.wait != Wait::volume_change) qortest::make_fifo(vol);
            // A nonblocking open for reading succeeds with no writer yet. It lets the run open the
            // pipe and write, but nothing is ever read here, so the pipe fills up.
            if (c.wait == Wait::full_pipe) reader = open(vol.c_str(), O_RDONLY | O_NONBLOCK);
            args = {"-omessagedev", con.arg(), "-compress", "none", "-p", src,
                    c.wait == Wait::volume_change ? "/dev/nst0" : vol};
        } else if (c.wait == Wait::pipe_input_entry) {
            qortest::write_file(vol, pipe_input_volume());
            args = {"-omessagedev", con.arg(), "-p", target, vol};
        } else {
            // The first two thirds of a dump on a tape that then ends.
            auto b = qortest::run(inst.program("qorbackup"),
                                  {"-omessagedev", con.arg(), "-compress", "none", "-p", src, vol});
            ASSERT_EQ(b.status, 0) << con.text();
            const std::string whole = qortest::read_file(vol);
            // The tape is written in blocks of 1024, the same size the restore is given with
            // -tapeblock below.
            qortest::write_tape("/dev/nst0", whole.substr(0, whole.size() * 2 / 3), 1024);
            args = {"-omessagedev", con.arg(), "-tapeblock", "1024", "-p", target, "/dev/nst0"};
        }
        const std::string name =
            c.target == Target::front_end ? (restore ? "qorrestore" : "qorbackup") : (restore ? "qorltape" : "qorddisk");
        args.insert(args.begin(), name);
        qortest::Children kids;
        pid_t root = kids.exec_quiet(inst.program(name), args);
        // The id of the started process serves as the run number, whether it is a front end or an
        // engine. The registry, contact and /tmp names checked later derive from it.
        const int run = root;
        const qortest::RunSweep sweep{run};

        // The run stands still at its wait.
        bool waiting = false;
        switch (c.wait) {
        case Wait::volume_change:
        case Wait::restore_volume_change: waiting = soon([&] { return has(con.text(), "Mount"); }); break;
        case Wait::full_pipe:
            // FIONREAD gives the bytes lying unread in the pipe. 65536 is the usual capacity of a
            // Linux pipe, so at that point the writer is held up.
            waiting = soon([&] {
                int queued = 0;
                return ioctl(reader, FIONREAD, &queued) == 0 && queued >= 65536;
            });
            break;
        case Wait::pipe_without_reader:
            waiting = soon([&] {
                std::vector<pid_t> p;
                collect(root, p);
                // A front end has its engine below it as well as the workers, hence one process
                // more than when the engine is the root.
                return p.size() >= (c.target == Target::front_end ? 3u : 2u);
            });
            // The process count does not show that the pipe's open has been reached, so a short
            // pause follows.
            usleep(300000);
            break;
        case Wait::pipe_input_entry: waiting = soon([&] { return has(con.text(), "Waiting for a reader"); }); break;
        }
        ASSERT_TRUE(waiting) << con.text();
        std::vector<pid_t> procs;
        collect(root, procs);
        const RunObjects objs = objects_of(run, restore);
        // An id of -1 would let the later checks for leftover objects pass without testing
        // anything.
        ASSERT_GE(objs.shm, 0);
        ASSERT_GE(objs.queue, 0);

        ASSERT_EQ(kill(root, c.sig), 0);
        int st = kids.wait(root, std::chrono::seconds(20));
        const std::string out = con.text();
        ASSERT_NE(st, -1) << "the run did not end\n" << out;
        // The root must exit by itself; being killed by the signal counts as a failure, even
        // though the run would be over.
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_NE(WEXITSTATUS(st), 0) << out;
        // The reader stays open until the run has ended. Closing it earlier would break the pipe
        // and end the wait by a write error instead of by the signal.
        if (reader >= 0) close(reader);
        // Workers may outlast the root for a moment, so each process is polled for.
        for (pid_t p : procs) EXPECT_TRUE(soon([&] { return !qortest::process_of_run(p, run); })) << p;
        EXPECT_FALSE(qortest::ipcs_lists('m', objs.shm));
        EXPECT_FALSE(qortest::ipcs_lists('q', objs.queue));
        EXPECT_FALSE(objs.sems >= 0 && qortest::ipcs_lists('s', objs.sems));
        EXPECT_FALSE(objs.buffer >= 0 && qortest::ipcs_lists('m', objs.buffer));
        for (const std::string& f : {qor::registry_path(run), qor::contact_path(run), "/tmp/qordir." + std::to_string(run)})
            EXPECT_FALSE(fs::exists(f)) << f;
    }
}

// As a subreaper, this process inherits descendants whose parent has exited. An engine that exits
// without reaping its workers therefore shows up as ended children here, which orphans() collects
// by name.
TEST(Stop, TheEnginesReapTheirWorkersBeforeTheyExit) {
    // Workers their engine left behind come to this process when it exits.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // A failed ASSERT returns from the test at once, so the destructor is what switches the
    // subreaper setting off on every way out.
    struct Reset {
        ~Reset() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } reset;
    auto orphans = [] {
        std::string names;
        siginfo_t info{};
        // WNOWAIT leaves the ended child as a zombie, so its name can still be read from /proc;
        // the waitpid below then reaps it. With WNOHANG, si_pid stays 0 when no child has ended,
        // which stops the loop.
        while (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid > 0) {
            std::string comm = qortest::read_file("/proc/" + std::to_string(info.si_pid) + "/comm");
            // A process without a readable name still adds a character, so the result is empty
            // only if there were no orphans.
            names += comm.empty() ? "?" : comm;
            waitpid(info.si_pid, nullptr, 0);
            // Cleared so that an old si_pid cannot be taken for another ended child.
            info = {};
        }
        return names;
    };
    qortest::InstallDir inst;
    qortest::TempDir work{"qorstop"};
    qortest::Console con;
    const std::string src = work / "src", vol = work / "volume";
    fs::create_directories(src);
    for (int i = 0; i < 10; ++i) qortest::write_file(src + "/f" + std::to_string(i), std::string(30000, 'a' + i));
    qortest::write_file(inst / "simtape", "/dev/nst0 a.img capacity=131072\n");
    struct Case {
        const char* name;
        V args;
        bool stopped;
    };
    // The order matters: the first case writes the volume that the third restores.
    const Case cases[] = {
        {"a backup that completed", {"qorbackup", "-omessagedev", con.arg(), "-compress", "none", "-p", src, vol}, false},
        {"a backup stopped at a volume change",
         {"qorbackup", "-omessagedev", con.arg(), "-compress", "none", "-p", src, "/dev/nst0"}, true},
        {"a restore that completed", {"qorrestore", "-omessagedev", con.arg(), "-p", work.path(), vol}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::Children kids;
        pid_t fe = kids.exec_quiet(inst.program(c.args[0]), c.args);
        const qortest::RunSweep sweep{fe};
        if (c.stopped) {
            ASSERT_TRUE(soon([&] { return has(con.text(), "Mount"); })) << con.text();
            ASSERT_EQ(kill(fe, SIGTERM), 0);
        }
        // This wait must come before orphans(), which takes any ended child and would otherwise
        // collect the front end too.
        int st = kids.wait(fe, std::chrono::seconds(30));
        ASSERT_TRUE(WIFEXITED(st)) << con.text();
        EXPECT_EQ(WEXITSTATUS(st) == 0, !c.stopped) << con.text();
        // orphans() sees only children that have already ended, so workers left behind get half a
        // second to finish.
        usleep(500000);
        EXPECT_EQ(orphans(), "");
    }
}
