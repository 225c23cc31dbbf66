// qor-test-class: slow
// Runs as cron starts them: a session of their own, standard input from
// /dev/null, standard output and error to files.  Each says on standard
// output what it lists, on standard error (and the log) why it ended as it
// did, ends with the status the README's table gives, and waits for no one.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/registry.h"
#include "common/stream.h"
#include "tests/fixture/answer.h"
#include "tests/fixture/console.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"
#include "tests/fixture/terminal_run.h"
#include "tests/fixture/tree.h"
#include "tests/fixture/xinetd.h"
#include "tests/road/road_stream.h"
#include "tests/road/road_tape.h"

namespace fs = std::filesystem;
namespace stream = qor::stream;

namespace {

using V = std::vector<std::string>;

struct Bench {
    qortest::InstallDir inst;
    qortest::TempDir work{"qorquiet"};
    std::string src = work / "src", target = work / "target", vol = work / "v.vol", idx = work / "v.idx";
    Bench() {
        qortest::make_dirs(src + "/sub");
        qortest::write_file(src + "/first", "some data\n");
        qortest::write_file(src + "/sub/second", "more data\n");
        fs::create_directory(target);
        auto r = qortest::run(inst.program("qorbackup"), {"-omessagedev", "null", "-index", idx, "-p", src, vol});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    std::string log(const std::string& name) { return qortest::read_file(inst / ("log/" + name)); }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether this test may mount a small file system in a mount namespace of
// its own.
bool can_mount_privately() {
    return ::geteuid() == 0 && qortest::run("/usr/bin/unshare", {"-m", "/bin/true"}).status == 0;
}

// The program as cron starts it: a session of its own, standard input from
// /dev/null, standard output and error into the files `out` and `err`, and
// the bench's install directory.  With `small_fs`, that directory is a file
// system of 16 KiB in a mount namespace of the program's own.
pid_t start_unattended(const Bench& b, const std::string& program, const V& args, const std::string& small_fs = "") {
    V line;
    if (!small_fs.empty())
        line = {"/usr/bin/unshare", "-m",     "/bin/sh", "-c", "mount -t tmpfs -o size=16k tmpfs \"$1\" && shift && exec \"$@\"",
                "sh",               small_fs};
    line.push_back(b.inst.program(program));
    line.insert(line.end(), args.begin(), args.end());
    const std::string out = b.work / "out", err = b.work / "err", inst = b.inst.path();
    std::vector<char*> av;
    for (auto& w : line) av.push_back(w.data());
    av.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int in = open("/dev/null", O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                  e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        setenv("Qorvane", inst.c_str(), 1);
        execv(av[0], av.data());
        _exit(127);
    }
    return pid;
}

// A stream of the system's own format by hand: one file whose compressed
// data cannot be expanded.
std::string damaged_compressed_volume() {
    const std::string junk(600, '\xff');
    return qortest::one_entry_volume(stream::ent_regular, 0100644, 4000, "squashed",
                                     {0, static_cast<std::int32_t>(junk.size()), stream::data_compressed_last}, junk);
}

// What a row does to its run once the run waits on a named pipe whose other
// end nobody opens: a stop signal to the front end, SIGKILL to the engine or
// to the front end itself; or, for a run handed over to another host, two
// stops a few seconds apart while the engine there is held.
enum class Act { none, stop, kill_engine, kill_front_end, stop_twice };

struct Acted {
    pid_t engine = 0;   // 0: the run never came to wait
    int remote_run = 0;  // the run id on the other host
};

// The engine of run `run` once its volume worker has started and had time
// to block; 0 when that does not come.
pid_t waiting_engine(pid_t run, const std::string& engine_name, const std::string& worker) {
    pid_t engine = 0;
    const bool waits = qortest::soon(
        [&] {
            auto e = qortest::children_named(run, engine_name);
            engine = e.empty() ? 0 : e.front();
            return engine > 0 && !qortest::children_named(engine, worker).empty();
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(waits) << "the run never came to wait";
    if (!waits) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return engine;
}

// Whether the child `pid` has ended (it is left to be reaped).
bool has_ended(pid_t pid) {
    siginfo_t si{};
    return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

// The first stop reaches the held engine there and cannot end it; a later
// one, after the time the proxy takes for the same stop, stops waiting (it
// is sent again while the front end lives: a busy machine may have the
// proxy see the first one late).
Acted stop_twice(pid_t fe, bool backup) {
    Acted a;
    std::optional<qor::ContactRecord> c;
    EXPECT_TRUE(qortest::soon([&] { return (c = qor::read_contact(fe, getuid())).has_value(); }));
    if (!c) return a;
    a.remote_run = c->run_id;
    a.engine = waiting_engine(c->run_id, backup ? "qorddisk" : "qorltape", backup ? "qorwriter" : "qorreader");
    if (a.engine == 0) return a;
    kill(a.engine, SIGSTOP);
    kill(fe, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    for (int i = 0; i < 5 && !has_ended(fe); ++i) {
        kill(fe, SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return a;
}

Acted act_on(pid_t fe, const std::string& program, Act act) {
    const bool backup = program == "qorbackup";
    if (act == Act::stop_twice) return stop_twice(fe, backup);
    Acted a;
    a.engine = waiting_engine(fe, backup ? "qorddisk" : "qorltape", backup ? "qorwriter" : "qorreader");
    if (a.engine == 0) return a;
    if (act == Act::stop) kill(fe, SIGTERM);
    if (act == Act::kill_engine) kill(a.engine, SIGKILL);
    if (act == Act::kill_front_end) kill(fe, SIGKILL);
    return a;
}

// What a row's act left running ends: the engine of a killed front end, and
// the held engine on the other host, are stopped and tear their runs down.
void let_go(const Acted& a, pid_t fe, Act act) {
    if (a.engine == 0) return;
    if (act == Act::kill_front_end) {
        kill(a.engine, SIGTERM);
        EXPECT_TRUE(qortest::soon([&] { return !qortest::process_of_run(a.engine, fe); }));
    }
    if (act == Act::stop_twice) {
        kill(a.engine, SIGCONT);
        EXPECT_TRUE(qortest::soon([&] { return !qortest::process_of_run(a.engine, a.remote_run); }));
    }
}

// The inputs of the rows besides the bench's own volume: a volume of zero
// bytes, one of damaged compressed data, one holding a file larger than a
// small file system, its first half and a tape of it with a bad record,
// named pipes nobody opens the other end of, and the
// other host a run is handed over to (its own install directory served by
// its internet daemon, found through the same ports).
struct Inputs {
    std::string zero, gone, damaged, big, cut, full, in_pipe, out_pipe;
    std::unique_ptr<qortest::InstallDir> there;  // made last: while it lives, Qorvane names it
    std::unique_ptr<qortest::Xinetd> xinetd;
    explicit Inputs(const Bench& b)
        : zero(b.work / "zero.vol"), gone(b.work / "nowhere/x.vol"), damaged(b.work / "damaged.vol"),
          big(b.work / "big.vol"), cut(b.work / "cut.vol"), full(b.work / "full"), in_pipe(b.work / "in.pipe"), out_pipe(b.work / "out.pipe") {
        qortest::write_file(zero, std::string(10240, '\0'));
        qortest::write_file(damaged, damaged_compressed_volume());
        qortest::make_fifo(in_pipe);
        qortest::make_fifo(out_pipe);
        fs::create_directory(full);
        const std::string one = b.work / "one";
        qortest::make_file(one + "/large", 100000);
        auto r = qortest::run(b.inst.program("qorbackup"), {"-omessagedev", "null", "-p", one, big});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string whole = qortest::read_file(big);
        qortest::write_file(cut, whole.substr(0, whole.size() / 2));
        // A tape whose third record cannot be read.
        qortest::write_file(b.inst / "simtape", "/dev/nst2 e.img\n");
        qortest::write_tape("/dev/nst2", whole, 1024);
        qortest::write_file(b.inst / "simtape", "/dev/nst2 e.img eio=0:2\n");
        there = std::make_unique<qortest::InstallDir>();
        xinetd = std::make_unique<qortest::Xinetd>(
            *there, std::vector<qortest::XinetdService>{
                        {"rqorio", "", {}, {}}, {"rqorbackup", "", {}, {}}, {"rqorrestore", "", {}, {}}});
        qortest::write_file(b.inst / "services", qortest::read_file(*there / "services"));
    }
};

struct Row {
    std::string name, program;
    V args;
    int status;
    V out, err;      // each shows up in that stream
    std::string log;  // and this in the run's log ("" none)
    Act act = Act::none;
    std::string small_fs = "";  // this directory is a file system of 16 KiB for the run
};

// Runs one row unattended, acts on it, and checks what it said and how it
// ended.
void check_row(Bench& b, const Row& r) {
    fs::remove(b.inst / "log/backup.log");
    fs::remove(b.inst / "log/restore.log");
    const pid_t fe = start_unattended(b, r.program, r.args, r.small_fs);
    ASSERT_GT(fe, 0);
    const qortest::RunSweep sweep{fe};
    const Acted acted = r.act == Act::none ? Acted{} : act_on(fe, r.program, r.act);
    std::optional<qortest::RunSweep> remote_sweep;
    if (acted.remote_run > 0) remote_sweep.emplace(acted.remote_run);
    const int status = qortest::wait_child(fe, std::chrono::seconds(10));
    EXPECT_NE(status, -1) << "it waited";
    if (status == -1) {
        kill(fe, SIGKILL);
        (void)qortest::wait_child(fe);
    }
    let_go(acted, fe, r.act);
    const std::string out = qortest::read_file(b.work / "out"), err = qortest::read_file(b.work / "err");
    EXPECT_EQ(status, r.status) << err;
    for (const auto& o : r.out) EXPECT_TRUE(has(out, o)) << o << "\n" << out;
    for (const auto& e : r.err) EXPECT_TRUE(has(err, e)) << e << "\n" << err;
    // Listing lines stay off standard error.
    for (const auto& o : r.out) {
        if (o != "Qorvane index") {
            EXPECT_FALSE(has(err, "  " + o)) << o;
        }
    }
    if (!r.log.empty()) {
        EXPECT_TRUE(has(b.log("backup.log") + b.log("restore.log"), r.log)) << r.log;
    }
}

}  // namespace

// Every row of the README's exit status table, from both front ends.
TEST(QuietRuns, EachRowSaysWhyOnStandardErrorAndEndsWithItsStatus) {
    Bench b;
    qortest::write_file(b.src + "/first", "changed, and longer\n");
    const Inputs in(b);
    const Row rows[] = {
        // 0: the run completed.
        {"a listing", "qorrestore", {"-pretend", "-report", "names", b.vol}, 0,
         {"first", "sub/second"}, {"The restore completed."}, ""},
        {"an index listing", "qorlistindex", {"-index", b.idx, b.vol}, 0,
         {"Qorvane index", "sub/second"}, {"The restore completed."}, ""},
        {"a backup", "qorbackup", {"-p", b.src, b.work / "n.vol"}, 0, {}, {"The backup completed."}, ""},
        {"a template that matches nothing", "qorrestore", {"-pretend", b.vol, "nomatch"}, 0,
         {}, {"The template nomatch matched nothing."}, "The template nomatch matched nothing."},
        // 200: completed with errors, each reported.
        {"a verify of a changed tree", "qorverify", {"-p", b.src, b.vol}, 200,
         {}, {"first: the size on disk differs", "The verify completed with errors."}, "first: the size on disk differs"},
        {"a backup whose templates select nothing", "qorbackup", {"-p", b.src, b.work / "t.vol", "nomatch"}, 200,
         {}, {"The templates select nothing", "The backup completed with errors."}, "The templates select nothing"},
        {"a restore into a full disk", "qorrestore", {"-p", in.full, in.big}, 200,
         {}, {"No space left on device", "The restore completed with errors."}, "No space left on device",
         Act::none, in.full},
        {"damaged compressed data", "qorrestore", {"-p", b.target, in.damaged}, 200,
         {}, {"target/squashed cannot be expanded", "The restore completed with errors."},
         "target/squashed cannot be expanded"},
        {"a volume cut short", "qorrestore", {"-p", b.target, in.cut}, 200,
         {}, {"it was cut short", "The restore completed with errors."}, "it was cut short"},
        // 255: failed, or could not go on.
        {"a volume there already", "qorbackup", {"-p", b.src, b.vol}, 255,
         {}, {"exists already; give -overwrite"}, "exists already"},
        {"a question for operators who are not logged in", "qorbackup",
         {"-delete", "confirm", "-p", b.src, b.work / "d.vol"}, 255,
         {}, {"YES", "No one can answer this question"}, "No one can answer"},
        // A volume reader that fails ends the restore as failed, not stopped.
        {"a directory for a volume", "qorrestore", {"-p", b.target, b.src}, 255,
         {}, {"is a directory and cannot be read as a volume."}, "is a directory and cannot be read as a volume."},
        {"a volume of zero bytes", "qorrestore", {"-p", b.target, in.zero}, 255,
         {}, {"is not recognised"}, "is not recognised"},
        {"an impossible date", "qorbackup", {"-lastmodify", "gt", "13/45/26", "-p", b.src, b.work / "e.vol"}, 255,
         {}, {"The date 13/45/26 cannot be read."}, "13/45/26"},
        {"an index listing without an index", "qorlistindex", {b.vol}, 255,
         {}, {"qorlistindex lists an index: give it -index FILE"}, "qorlistindex lists an index"},
        {"a key too long", "qorbackup", {"-encrypt", "ninechars", "-p", b.src, b.work / "k.vol"}, 255,
         {}, {"An -encrypt key has at most 8 characters."}, "An -encrypt key has at most 8 characters."},
        {"an unknown switch", "qorrestore", {"-bogus", b.vol}, 255,
         {}, {"Switch -bogus is not valid here.", "usage: qorrestore"}, "-bogus"},
        // The switch's answer is said, and so is the mount question that
        // follows it and that nobody can answer.
        {"a read error that -on tapeerror skip passes", "qorrestore",
         {"-on", "tapeerror", "skip", "-tapeblock", "1024", "-p", b.target, "/dev/nst2"}, 255,
         {}, {"-on tapeerror skip: going on with the next volume.", "Mount volume", "No one can answer this question"},
         "Mount volume"},
        {"a backup whose engine is killed", "qorbackup", {"-p", b.src, in.out_pipe}, 255,
         {}, {"A process of the run ended on a signal"}, "A process of the run ended on a signal", Act::kill_engine},
        {"a restore whose engine is killed", "qorrestore", {"-p", b.target, in.in_pipe}, 255,
         {}, {"A process of the run ended on a signal"}, "A process of the run ended on a signal", Act::kill_engine},
        // 252: stopped.
        {"a backup stopped", "qorbackup", {"-p", b.src, in.out_pipe}, 252,
         {}, {"The run was stopped.", "The backup did not complete."}, "The run was stopped.", Act::stop},
        {"a restore stopped", "qorrestore", {"-p", b.target, in.in_pipe}, 252,
         {}, {"The run was stopped.", "The restore did not complete."}, "The run was stopped.", Act::stop},
        // 254: a run handed over to another host, stopped, that stopped
        // waiting for that host.
        {"a handed-over backup stopped twice", "qorbackup", {"-r", "localhost", "-p", b.src, in.out_pipe}, 254,
         {}, {"Stopped waiting for the run on host localhost."}, "Stopped waiting", Act::stop_twice},
        {"a handed-over restore stopped twice", "qorrestore", {"-r", "localhost", "-p", b.target, in.in_pipe}, 254,
         {}, {"Stopped waiting for the run on host localhost."}, "Stopped waiting", Act::stop_twice},
        // 128 + N: the front end itself killed by signal N.
        {"a backup whose front end is killed", "qorbackup", {"-p", b.src, in.out_pipe}, 128 + SIGKILL,
         {}, {}, "", Act::kill_front_end},
        {"a restore whose front end is killed", "qorrestore", {"-p", b.target, in.in_pipe}, 128 + SIGKILL,
         {}, {}, "", Act::kill_front_end},
        // 1 .. 199: the system error that ended the run.
        {"a volume directory that is missing", "qorbackup", {"-p", b.src, in.gone}, 2,
         {}, {"No one can answer this question", "The run stopped on an error: No such file or directory"},
         "The run stopped on an error: No such file or directory"},
        {"a read error that -on tapeerror quit ends", "qorrestore",
         {"-on", "tapeerror", "quit", "-tapeblock", "1024", "-p", b.target, "/dev/nst2"}, EIO,
         {}, {"/dev/nst2: Input/output error", "The run stopped on an error: Input/output error"},
         "The run stopped on an error: Input/output error"},
        {"a volume that is missing", "qorrestore", {"-p", b.target, in.gone}, 2,
         {}, {"The run stopped on an error: No such file or directory"},
         "The run stopped on an error: No such file or directory"},
        {"kvlc without words", "kvlc", {}, 2, {}, {"usage: kvlc"}, ""},
    };
    const bool small_fs = can_mount_privately();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.small_fs.empty() && !small_fs) {
            std::printf("skipped \"%s\": no mount namespace of its own for the small file system\n", r.name.c_str());
            continue;
        }
        check_row(b, r);
    }
}

// On a terminal the same runs show what they show there: the listing and
// the complaint on the terminal itself.
TEST(QuietRuns, OnATerminalTheSameRowsShowThere) {
    Bench b;
    qortest::write_file(b.src + "/first", "changed, and longer\n");
    {
        qortest::TerminalRun t(b.inst.program("qorrestore"), {"qorrestore", "-omessagedev", "null", "-pretend",
                                                              "-report", "names", b.vol});
        EXPECT_EQ(t.wait(), 0);
        EXPECT_TRUE(has(t.text(), "sub/second")) << t.text();
        EXPECT_TRUE(has(t.text(), "The restore completed.")) << t.text();
    }
    {
        qortest::TerminalRun t(b.inst.program("qorverify"), {"qorverify", "-omessagedev", "null", "-p", b.src, b.vol});
        EXPECT_EQ(t.wait(), 200);
        EXPECT_TRUE(has(t.text(), "first: the size on disk differs")) << t.text();
    }
}

// An operator's QUIT at a mount question stops the run (252): typed at the
// run's terminal, answered on the run's queue (as the monitors' Respond
// does), or sent with kvlc.  So does one at a restore's read error question.
TEST(QuietRuns, AQuitAtAMountQuestionStopsTheRun) {
    Bench b;
    for (int i = 0; i < 10; ++i) qortest::write_file(b.src + "/f" + std::to_string(i), std::string(30000, 'a' + i));
    const std::string whole = b.work / "whole.vol";
    ASSERT_EQ(qortest::run(b.inst.program("qorbackup"), {"-omessagedev", "null", "-compress", "none", "-p", b.src, whole})
                  .status,
              0);
    const std::string data = qortest::read_file(whole);
    enum class How { typed, answered, kvlc };
    const V restore = {"qorrestore", "-tapeblock", "1024", "-p", b.target, "/dev/nst0"};
    const V backup = {"qorbackup", "-compress", "none", "-p", b.src, "/dev/nst1"};
    const struct Row {
        std::string name;
        V argv;
        How how;
        std::string question = "Mount", tape_errors = "";  // the question's first word, simulated read errors
    } rows[] = {
        {"a restore, typed", restore, How::typed},   {"a restore, answered", restore, How::answered},
        {"a restore, kvlc", restore, How::kvlc},     {"a backup, typed", backup, How::typed},
        {"a backup, answered", backup, How::answered}, {"a backup, kvlc", backup, How::kvlc},
        {"a restore's read error, typed", restore, How::typed, "Answer RETRY", " eio=0:3"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        qortest::write_file(b.inst / "simtape", "/dev/nst0 a.img\n/dev/nst1 b.img capacity=131072\n");
        fs::remove(b.inst / "b.img");
        qortest::write_tape("/dev/nst0", data.substr(0, data.size() * 2 / 3), 1024);
        qortest::write_file(b.inst / "simtape", "/dev/nst0 a.img" + r.tape_errors + "\n/dev/nst1 b.img capacity=131072\n");
        if (r.how == How::typed) {
            qortest::TerminalRun t(b.inst.program(r.argv[0]), r.argv);
            const qortest::RunSweep sweep{t.pid};
            ASSERT_TRUE(qortest::soon([&] { return has(t.text(), r.question); })) << t.text();
            t.type("quit\n");
            EXPECT_EQ(t.wait(), 252) << t.text();
            EXPECT_TRUE(has(t.text(), "not complete")) << t.text();
            continue;
        }
        // The question goes to an operator's terminal; the run has none.
        qortest::Console con;
        V argv = r.argv;
        argv.insert(argv.begin() + 1, {"-omessagedev", con.arg()});
        qortest::Children kids;
        const pid_t fe = kids.exec_quiet(b.inst.program(argv[0]), argv);
        const qortest::RunSweep sweep{fe};
        ASSERT_TRUE(qortest::soon([&] { return has(con.text(), "Mount"); })) << con.text();
        if (r.how == How::answered) {
            ASSERT_TRUE(qortest::soon([&] { return qortest::send_answer(fe, "QUIT"); }));
        } else {
            auto q = qortest::run(b.inst.program("kvlc"), {std::to_string(fe), "quit"});
            EXPECT_EQ(q.status, 0) << q.out << q.err;
        }
        const int st = kids.wait(fe, std::chrono::seconds(30));
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 252) << con.text();
        EXPECT_TRUE(has(con.text(), "not complete")) << con.text();
    }
}
