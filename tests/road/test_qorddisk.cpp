// qor-test-class: slow
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/catalog.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/remote_start.h"
#include "mtdump/filelist.h"
#include "tests/fixture/console.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/tree.h"

namespace {

using V = std::vector<std::string>;

using qortest::RunId;

// Looks up message n in the install's own catalogue and fills in args, so the tests compare with
// the catalogue's wording and not with a copy of it. The pointer array is handed over without a
// length, so unused places are filled with empty strings up to five.
std::string text_of(const qortest::InstallDir& inst, int n, std::vector<std::string> args) {
    auto cat = msggetmessages(1, (inst / "cmd_switch").c_str());
    std::vector<const char*> a;
    // The loop variable must be a reference: the stored pointers go into the strings of args,
    // which live until the function returns. With a copy they would dangle after each pass.
    for (auto& s : args) a.push_back(s.c_str());
    while (a.size() < 5) a.push_back("");
    return msgretrievemessage(cat.get(), n, nullptr, a.data());
}

// Occurrences right after a digit: a log line's time stamp ends in one.
int count_after_digit(const std::string& hay, const std::string& needle) {
    int n = 0;
    // The search moves on by one character, so overlapping matches count too. A match at position
    // 0 has no character before it and is not counted. With the needle ": -foo\n", the text
    // "12:07: -foo\n" counts because a 7 comes before the match, while "qorbackup: -foo\n" does
    // not.
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        if (p > 0 && std::isdigit(static_cast<unsigned char>(hay[p - 1]))) ++n;
    return n;
}

using qortest::EngineInstall;

std::string this_host() {
    // The buffer is zeroed and its last byte is kept from gethostname, so the name ends in a zero
    // even if it was cut short.
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    return h;
}

}  // namespace

// Runs the engine under both program names and checks how each run presents itself in the log, its
// exit status and that its registry file is gone. No case gets as far as a finished backup; each
// is expected to end with 255 or ENOENT.
TEST(Qorddisk, NamesRunIdWordAndLabellingWord) {
    EngineInstall e;
    auto& inst = e.inst;
    // Without its compressor a native backup stops once its workers start.
    ::unlink((inst / "qordcomp").c_str());
    // The labelling word counts only as a whole word and at the end: "/dev/null -SCRATCH" is
    // logged as "qorscratch /dev/null" with the word itself dropped, while "-SCRATCH /dev/null"
    // and "/dev/null -SCRATCHX" stay qorbackup lines with every word kept.
    struct Case {
        std::string name;
        V args;
        bool with_id;
        std::string logged;  // the command line as the run presents itself
        int status;
        bool twice;  // the first argument is reported once in each pass
    } cases[] = {
        {"qorddisk", {"-foo", "-q"}, true, "qorbackup -foo -q", 255, true},
        {"qordcopy", {"-q", "/dev/null", "/dev/src"}, true, "qortapecopy -q /dev/null /dev/src", 255, true},
        {"qorddisk", {"-foo", "K4TPID0"}, false, "qorbackup -foo K4TPID0", 255, true},
        {"qorddisk", {"/dev/null", "-SCRATCH"}, true, "qorscratch /dev/null", 255, false},
        // A backup proper: it starts its workers, and stops at the compressor
        // that native backups use and that this install lacks.
        {"qorddisk", {"/dev/null", "-SCRATCHX"}, true, "qorbackup /dev/null -SCRATCHX", ENOENT, false},
        {"qorddisk", {"-SCRATCH", "/dev/null"}, true, "qorbackup -SCRATCH /dev/null", 255, true},
    };
    int k = 0;
    for (auto& c : cases) {
        RunId id(k++);
        V args = c.args;
        // The appended id word is missing from the expected log lines, because the engine takes it
        // out of the command line. The case without it passes K4TPID0 as its own last argument and
        // expects that word to stay in the logged line.
        if (c.with_id) args.push_back(id.word());
        // The log starts afresh for each case; otherwise lines of an earlier case could satisfy
        // the search or raise the count below.
        unlink((inst / "log/backup.log").c_str());
        auto r = qortest::run(inst.program(c.name), args, e.opts());
        EXPECT_EQ(r.status, c.status) << c.logged << "\n" << r.out << r.err;
        auto log = qortest::read_file(inst / "log/backup.log");
        // The closing newline makes the whole command line match: a run that logged a further word
        // after the expected ones would fail here.
        EXPECT_NE(log.find(": " + text_of(inst, 48, {}) + " " + c.logged + "\n"), std::string::npos)
            << c.logged << "\n" << log;
        if (c.twice) {
            // The queued report (made once: a refused switch ends the
            // parse) is also logged with its first argument alone (a line
            // of its own after the time stamp's seconds).
            EXPECT_EQ(count_after_digit(log, ": " + c.args[0] + "\n"), 1) << log;
        }
        EXPECT_NE(access(("/tmp/qors" + std::to_string(id.id)).c_str(), F_OK), 0) << "the registry is removed";
    }
}

TEST(Qorddisk, RemoteNameWithoutAPeerFailsWithANetworkError) {
    EngineInstall e;
    auto& inst = e.inst;
    auto r = qortest::run(inst.program("qorddisk"), {}, e.opts("/some/where/rqorddisk"));
    EXPECT_EQ(r.status, EIO);
    // The message may come out on either stream or in the log, so the three are searched as one
    // text.
    EXPECT_NE((r.out + r.err + qortest::read_file(inst / "log/backup.log")).find("Problem reading from the network"),
              std::string::npos);
}

TEST(Qorddisk, TooManyArguments) {
    EngineInstall e;
    auto& inst = e.inst;
    RunId id(10);
    // With the id word this makes 521 arguments, more than the 511 named in the expected message.
    V args(520, "-q");
    args.push_back(id.word());
    auto r = qortest::run(inst.program("qorddisk"), args, e.opts());
    EXPECT_EQ(r.status, 255);
    EXPECT_NE((r.out + r.err + qortest::read_file(inst / "log/backup.log"))
                  .find(text_of(inst, 1405, {"511", "arguments"})),
              std::string::npos);
}

// The remote half on a socket pair with a peer that plays the agent's part.
TEST(Qorddisk, RemoteHalfReadsItsArgumentsAndAnswers) {
    // Each case forks a remote half whose standard input is one end of a socket pair, sends it a
    // start header and an argument block from the other end, then reads the reply and collects the
    // exit status. Only after that are the reply and the log compared.
    EngineInstall e;
    auto& inst = e.inst;
    struct Case {
        std::string name, block, logged;
        std::uint32_t announced;  // 0: the block's own length
        int status;
    } cases[] = {
        {"rqorddisk", "qorbackup^-foo^-q", "rqorbackup -foo -q", 0, 255},
        {"rqorddisk", "qorscratch^-foo", "qorscratch -foo", 0, 255},
        {"rqordcopy", "qorcopy^-q^/dev/null^/dev/src", "qortapecopy -q /dev/null /dev/src", 0, 255},
        {"rqorddisk", "qorbackup^-q", "", 40000, E2BIG},
    };
    for (auto& c : cases) {
        unlink((inst / "log/backup.log").c_str());
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        qortest::TempDir out("qorout");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("HOME", e.home.path().c_str(), 1);
            dup2(sv[1], 0);
            int o = open((out / "out").c_str(), O_WRONLY | O_CREAT, 0644);
            // Output and error text go to a file, so that nothing but the reply can mix into the
            // bytes read from the socket.
            dup2(o, 1);
            dup2(o, 2);
            // If the child kept the test's end open, it would hold its own peer alive and never
            // see the connection close.
            close(sv[0]);
            std::string prog = inst.program(c.name);
            execl(prog.c_str(), c.name.c_str(), static_cast<char*>(nullptr));
            // Reached only if the exec failed. _exit leaves without running the exit handlers or
            // flushing the buffers inherited from the test process.
            _exit(127);
        }
        // The read loop below needs this close: with a copy of the child's end still open here,
        // the case that gets no reply would wait forever instead of seeing the end of the stream.
        close(sv[1]);
        // A failed ASSERT returns from the test at once; this destructor then kills and collects
        // the child. Status -1 means it has not been waited for yet. Once the real status is
        // stored, the destructor leaves the pid alone, since it may already belong to another
        // process.
        struct Reap {
            pid_t pid;
            int status = -1;
            ~Reap() {
                if (status == -1) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        } reap{pid};
        qor::rstart::Start st;
        st.interactive = 0;
        st.run_id = 4242;
        st.host = "peerhost";
        st.block = c.block;
        std::string h = qor::rstart::encode_header(st);
        // Overwrites the length at the start of the header. The last case announces 40000 bytes,
        // although only 13 follow: "qorbackup^-q" and its closing zero.
        if (c.announced) qor::layout::put_be32(h.data(), c.announced);
        std::string msg = h + c.block + std::string(1, '\0');
        ASSERT_EQ(write(sv[0], msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
        char reply[qor::rstart::reply::size];
        std::size_t got = 0;
        // A stream socket may deliver the reply in pieces, so reading goes on until it is
        // complete, the peer has closed or an error occurs.
        for (ssize_t n; got < sizeof reply && (n = read(sv[0], reply + got, sizeof reply - got)) > 0;)
            got += static_cast<std::size_t>(n);
        int ws = 0;
        waitpid(pid, &ws, 0);
        reap.status = ws;
        close(sv[0]);
        ASSERT_TRUE(WIFEXITED(ws));
        EXPECT_EQ(WEXITSTATUS(ws), c.status) << c.block << "\n" << qortest::read_file(out / "out");
        if (c.announced) {
            EXPECT_EQ(got, 0u) << "an oversized block gets no reply";
            continue;
        }
        ASSERT_EQ(got, sizeof reply);
        // Exec keeps the process id, so the pid from fork is the run id the engine must answer
        // with, not the 4242 sent in the header.
        EXPECT_EQ(std::string(reply, sizeof reply),
                  qor::rstart::encode_reply(this_host(), static_cast<std::uint32_t>(pid)));
        auto log = qortest::read_file(inst / "log/backup.log");
        EXPECT_NE(log.find(" " + c.logged + "\n"), std::string::npos) << log;
        // This run is named by its pid and not by a RunId, so the test removes the contact file
        // itself.
        unlink(("/tmp/qorc" + std::to_string(pid)).c_str());
    }
}

TEST(Qorddisk, ParallelRunWalksAndSplitsTheListBetweenDrives) {
    EngineInstall e;
    auto& inst = e.inst;
    qortest::TempDir tree("qortree");
    qortest::make_file(tree / "a", 100);
    qortest::make_file(tree / "d/b", 100);
    qortest::make_file(tree / "d/e/c", 100);
    qortest::TempDir out("qorvols");
    RunId id(11);
    // The three volumes form a single argument separated by blanks. The slash binds tighter than
    // the plus, so each path is complete before the pieces are joined.
    const std::string devs = out / "0" + " " + out / "1" + " " + out / "2";
    auto r = qortest::run(inst.program("qorddisk"), {"-N", "-compress", "none", "-p", tree.path(), devs, id.word()},
                          e.opts());
    ASSERT_EQ(r.status, 0) << r.out << r.err << qortest::read_file(inst / "log/backup.log");
    // Each drive writes its share of the list: the first drive's volume
    // opens the dump, the others begin with their start-of-tape block.  The
    // third share begins inside d, which its stream opens again.
    const std::vector<std::vector<std::string>> shares = {{"a"}, {"d", "b"}, {"d", "e", "c"}};
    for (int d = 0; d < 3; ++d) {
        SCOPED_TRACE(d);
        std::string vol = qortest::read_file(out / std::to_string(d));
        ASSERT_GE(vol.size(), 16u);
        const int first = d == 0 ? 1 : 10;
        // The first four bytes are a big-endian number, 1 for the first drive and 10 for the
        // others. The explicit length 3 is needed because a string built from the literal alone
        // would stop at its first zero.
        EXPECT_EQ(vol.substr(0, 4), std::string("\0\0\0", 3) + static_cast<char>(first));
        // The first volume's streams begin at byte 156. On the others the number at byte 4 gives
        // the length of the opening block after its first 8 bytes, so a length of 100 would put
        // the first stream at 108.
        std::size_t from = d == 0 ? 156 : static_cast<std::size_t>(qor::layout::get_bei32(vol.data() + 4)) + 8;
        EXPECT_EQ(qortest::stream_names(vol, from), shares[static_cast<std::size_t>(d)]);
    }
    EXPECT_FALSE(id.leftovers()) << "the list and the run's objects are removed at the end";
}

TEST(Qorddisk, HandOverExecsTheLocalAgentWithTheRunsVector) {
    EngineInstall e;
    auto& inst = e.inst;
    qortest::TempDir tree("qortree");
    const std::string record = tree / "agent-args";
    // Unlinking first makes the write below create a new file in the install directory instead of
    // writing into whatever the name refers to.
    unlink((inst / "rqorio").c_str());
    // One line per argument shows where each word ends, which a single line joined by blanks would
    // hide.
    qortest::write_file(inst / "rqorio", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record + "\n");
    chmod((inst / "rqorio").c_str(), 0755);
    RunId id(12);
    auto r = qortest::run(inst.program("qorddisk"),
                          {"-ignorekill", "-r", "localhost", "-p", tree.path(), "/dev/rmt0", "src/#", id.word()},
                          e.opts());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The vector is rebuilt, not passed on as typed: -r with its host and the id word are gone,
    // the host and the bare id number come ahead of it, and -ignorekill now follows -p although it
    // was given first.
    EXPECT_EQ(qortest::read_file(record),
              "rqorbackup\nlocalhost\n" + std::to_string(id.id) + "\nik\nqorbackup\n-p\n" + tree.path() +
                  "\n-ignorekill\n/dev/rmt0\nsrc/#\n");
    EXPECT_NE(access(("/tmp/qors" + std::to_string(id.id)).c_str(), F_OK), 0) << "the run's objects are released";
    EXPECT_NE(access(("/tmp/qorc" + std::to_string(id.id)).c_str(), F_OK), 0) << "no contact file of its own";
    // With no create flag msgget only looks the key up, so a negative result means that no queue
    // has it.
    EXPECT_LT(msgget(id.id, 0), 0) << "the run's queue is removed";
}

// A stop for the engine while its writer waits for the operator to mount a
// volume (the output cannot be made) ends the run and leaves nothing behind.
TEST(Qorddisk, StopWhileTheWriterWaitsForAVolumeEndsTheRun) {
    EngineInstall e;
    qortest::TempDir tree("qortree");
    qortest::write_file(tree / "f", "data");
    RunId id(12);
    // An operator console that could answer, so the writer waits for it.
    qortest::Console console;
    // These strings must outlive the exec in the child: putenv keeps the pointer it is given and
    // makes no copy.
    const std::string prog = e.inst.program("qorddisk"), home = "HOME=" + e.home.path(), word = id.word();
    const std::string out = tree / "no/such/dir/vol.img", src = tree.path();
    qortest::Children kids;
    pid_t engine = kids.spawn([&] {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        putenv(const_cast<char*>(home.c_str()));
        execl(prog.c_str(), "qorddisk", "-compress", "none", "-omessagedev", console.arg().c_str(), "-p", src.c_str(),
              out.c_str(), word.c_str(), nullptr);
        return 127;
    });
    // The writer asks for a volume once the list is walked; give the engine
    // time to reach its wait for the writers.
    ASSERT_TRUE(qortest::soon([&] { return !qortest::children_named(engine, "qorwriter").empty(); }));
    usleep(500000);
    ASSERT_EQ(kill(engine, SIGTERM), 0);
    int st = kids.wait(engine, std::chrono::seconds(20));
    ASSERT_NE(st, -1) << "the engine did not end on the stop";
    // The engine must exit by itself with a failure status. Death by the unhandled SIGTERM would
    // not pass, as it would skip the engine's own removal of the run's objects.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
    // Polled rather than checked once, so what is still being removed just after the engine's end
    // gets a moment to go.
    EXPECT_TRUE(qortest::soon([&] { return !id.leftovers(); }));
}
