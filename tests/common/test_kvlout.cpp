// Message output on the restore side's main segment layout; the dump side's
// shared console is exercised in tests/mtdump.
#include "common/childdied.h"
#include "common/kvlout.h"
#include "common/rio.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "tests/common/runtest.h"
#include "tests/fixture/console.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/xinetd.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

namespace {

using qor::OutI32;
const qor::OutputFlavour& F = qor::restore_output_flavour();
constexpr std::size_t kSeg = 26200;

// A restore run's main segment in shared memory (children see it), its
// queue with the console token on it, and the catalogue.
struct OutRun {
    qortest::InstallDir inst;
    qortest::TempDir dir;
    qortest::PrivateQueue queue;
    std::uint8_t* seg;
    // Builds the state a message needs, in order: the queue id has to be in this_process before
    // reply_msg can put the token on that queue. The screen size is a parameter so that tests can
    // make the buffer small enough to overflow.
    OutRun(int screen = 2048) {
        qortest::load_catalogue();
        // MAP_SHARED lets a forked child and the test see each other's writes to holds, waiter
        // counts and buffered text. Anonymous memory starts as zeros, so the destination tables
        // begin with a count of 0.
        seg = static_cast<std::uint8_t*>(mmap(nullptr, kSeg, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        qor::set_run_side(qor::RunSide::restore);
        qor::set_output_flavour(F);
        qor::kvl_set_segment(seg);
        this_process->msgid = queue.id();
        itslocked = 0;
        reply_msg(qor::kLockTokenType, qor::kLockTokenText);
        // The zeroed segment would name descriptor 0 in these fields, so each is set to -1 for
        // "not open".
        for (OutI32 f : {F.list_fd, F.err_fd, F.mail_detail_fd, F.mail_summary_fd}) f.set(seg, -1);
        F.screen_size.set(seg, screen);
        F.runid_copy.set(seg, 4711);
    }
    // Resets the process-wide settings before the mapping goes, so that no later message is
    // written through a pointer to unmapped memory. The queue and directories are members and go
    // after this body has run.
    ~OutRun() {
        qor::kvl_set_segment(nullptr);
        qor::set_run_side(qor::RunSide::dump);
        this_process->msgid = -1;
        munmap(seg, kSeg);
    }
    // The descriptor is recorded in the segment but stays the caller's to close, normally after a
    // flush and before the file is read.
    int open_list(const std::string& name) {
        int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        F.list_too.set(seg, 1);
        F.list_fd.set(seg, fd);
        return fd;
    }
    // A table is a 4-byte count followed by 36-byte entries, each 32 bytes of name and a 4-byte
    // integer, here -1. The second entry (n = 1) therefore has its name at table + 40 and its
    // integer at table + 72. The count goes up last, once the entry is filled.
    void add_dest(std::size_t table, const std::string& name) {
        int n = qor::layout::get_i32(seg + table);
        qor::layout::Text{table + 4 + 36 * static_cast<std::size_t>(n), 32}.set(seg, name);
        qor::layout::put_i32(seg + table + 4 + 36 * n + 32, -1);
        qor::layout::put_i32(seg + table, n + 1);
    }
    // Takes the token without waiting and puts it straight back, so a successful check leaves the
    // queue as it found it. False means that no token was there to take at that moment.
    bool token_is_back() {
        struct {
            long t;
            char b[64];
        } m;
        if (msgrcv(this_process->msgid, &m, sizeof m.b, qor::kLockTokenType, IPC_NOWAIT) < 0) return false;
        reply_msg(qor::kLockTokenType, qor::kLockTokenText);
        return true;
    }
};

// Standard output of this process into a file while it lives.
struct CaptureStdout {
    std::string path;
    int saved;
    explicit CaptureStdout(const std::string& p) : path(p) {
        // Text still in the stdio buffer belongs to the output before the capture; without the
        // flush it could end up in the file.
        fflush(stdout);
        saved = dup(1);
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    // Puts descriptor 1 back and returns what the file received. Setting saved to -1 makes further
    // calls harmless, which the destructor needs because tests usually call this themselves first.
    std::string done() {
        if (saved >= 0) {
            dup2(saved, 1);
            close(saved);
            saved = -1;
        }
        return qortest::read_file(path);
    }
    ~CaptureStdout() { (void)done(); }
};

// nl is the number of newlines put after the text: 1 gives "only here\n", 2 leaves an empty line
// behind it.
void text(int flags, int nl, const std::string& t) { qor::kvl_text(flags, 1, nl, t); }

}  // namespace

TEST(MessageOutput, StandardOutputOnlyAndLogLines) {
    OutRun run;
    F.interactive.set(run.seg, 1);
    CaptureStdout out(run.dir / "out");
    text(dest::stdout_only, 1, "only here");
    text(dest::log, 2, "to the log");
    EXPECT_EQ(out.done(), "only here\n");
    std::string log = qortest::read_file(run.inst / "log/restore.log");
    // The match covers the whole log, so it also proves that the text meant for standard output
    // alone did not get there. The date and time prefix belongs to the log; standard output gets
    // the bare text.
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d\d/\d\d/\d\d  \d\d:\d\d:\d\d: to the log\n\n)"))) << log;
    EXPECT_TRUE(run.token_is_back());
}

// A name that carries control codes reaches a terminal with each shown as
// '?', and a file (the list file here) with its bytes as they are.
TEST(MessageOutput, ATerminalGetsNoControlCodesFromANameAFileGetsItsBytes) {
    OutRun run;
    F.interactive.set(run.seg, 1);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int term = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios tio;
    tcgetattr(term, &tio);
    // Raw mode keeps the terminal driver from turning "\n" into "\r\n", so the bytes read from the
    // master are the ones that were written.
    cfmakeraw(&tio);
    tcsetattr(term, TCSANOW, &tio);
    const int list = run.open_list("list");
    fflush(stdout);
    const int saved = dup(1);
    dup2(term, 1);
    // The literal is split after \x07 because the f that follows would otherwise be read as
    // another hex digit.
    const std::string name = "d/\x1b]0;owned\x07" "f\x1b[2J\x9b\x7f\tx\xc5\x9b";
    // The flush makes the text leave the screen buffer while descriptor 1 is still the terminal;
    // it is put back right after.
    text(dest::interactive_report | dest::listing | dest::flush, 1, name);
    dup2(saved, 1);
    close(saved);
    close(list);
    std::string got;
    char buf[256];
    pollfd pf{master, POLLIN, 0};
    // Ends at the newline or after 300 ms of silence, so output that never comes fails the
    // comparison and does not hang the test.
    while (got.find('\n') == std::string::npos && poll(&pf, 1, 300) > 0) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    // Bell and tab are layout codes messages use; bytes of UTF-8
    // characters pass.
    EXPECT_EQ(got, "d/?]0;owned\x07" "f?[2J\x9b?\tx\xc5\x9b\n");
    EXPECT_EQ(qortest::read_file(run.dir / "list"), name + "\n");
    close(term);
    close(master);
    EXPECT_TRUE(run.token_is_back());
}

TEST(MessageOutput, LongTextReachesTheListInOrderThroughASmallScreenBuffer) {
    OutRun run(20);
    int fd = run.open_list("list");
    std::string t;
    // The pieces come to 110 characters (10 of 7 and 5 of 8), over five times the 20-character
    // screen buffer, so the buffer has to be emptied several times on the way.
    for (int i = 0; i < 15; ++i) t += "piece" + std::to_string(i) + " ";
    text(dest::list, 1, t);
    text(dest::flush, 0, "");
    close(fd);
    EXPECT_EQ(qortest::read_file(run.dir / "list"), t + "\n");
    EXPECT_EQ(F.screen_fill.get(run.seg), 0);
    EXPECT_TRUE(run.token_is_back());
}

TEST(MessageOutput, RequestTextKeepsTheLatestLinesWithin511) {
    struct Case {
        std::vector<std::pair<std::string, int>> msgs;
        std::string want;
    } cases[] = {
        {{{std::string(600, 'a'), 0}}, std::string(511, 'a')},
        {{{"first", 1}, {"second", 2}}, "first\nsecond\n\n"},
        {{{std::string(300, 'x'), 2}, {std::string(300, 'y'), 1}}, std::string(300, 'y') + "\n"},
        {{{std::string(200, 'x'), 1}, {std::string(200, 'z'), 1}, {std::string(200, 'w'), 0}},
         std::string(200, 'z') + "\n" + std::string(200, 'w')},
        {{{std::string(510, 'q'), 3}}, std::string(510, 'q') + "\n"},
    };
    // Whole old lines go first. In the fourth case 200 + 1 + 200 + 1 + 200 = 602 characters are
    // too many, and dropping the x line leaves 401. Only a single line that is too long by itself
    // is cut, 600 to 511. In the last case 510 characters leave room for just one of the three
    // newlines.
    for (auto& c : cases) {
        // A fresh segment for each case, because the request text builds up from message to
        // message.
        OutRun run;
        for (auto& [m, nl] : c.msgs) text(dest::request_text, nl, m);
        std::string got(F.request_text.get(run.seg));
        EXPECT_EQ(got, c.want);
        EXPECT_LE(got.size(), 511u);
    }
}

TEST(MessageOutput, ReleasingTheConsoleWritesNothing) {
    OutRun run;
    int fd = run.open_list("list");
    F.console_hold.set(run.seg, 1);
    // Empty text with no newline: the call may clear the hold but must add nothing to the list,
    // not even a line end.
    text(dest::release_console, 0, "");
    EXPECT_EQ(F.console_hold.get(run.seg), 0);
    close(fd);
    EXPECT_EQ(qortest::read_file(run.dir / "list"), "");
    EXPECT_TRUE(run.token_is_back());
}

TEST(MessageOutput, AHeldConsoleStopsOnlyTextThatDoesNotFit) {
    OutRun run(20);
    int fd = run.open_list("list");
    F.console_hold.set(run.seg, 1);
    text(dest::list, 0, "short");  // fits: returns at once
    EXPECT_EQ(F.screen_fill.get(run.seg), 5);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    qortest::Children kids;
    // The 31 characters do not fit beside the 5 already buffered (36 against 20), so this call has
    // to wait. The byte on the pipe is written only once it has returned, which lets the parent
    // see whether it is still waiting.
    pid_t w = kids.spawn([&] {
        text(dest::list, 0, "this text is longer than twenty");
        return write(p[1], "x", 1) == 1 ? 0 : 1;
    });
    pollfd pf{p[0], POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 1500), 0) << "must wait for the hold";
    // The hold is cleared by a plain write to the shared segment and no message goes to the child,
    // so the waiting process has to notice the change by itself.
    F.console_hold.set(run.seg, 0);
    char c;
    EXPECT_EQ(read(p[0], &c, 1), 1);
    EXPECT_EQ(WEXITSTATUS(kids.wait(w)), 0);
    // The fill and the buffer are in the shared segment, so the parent can flush what the child
    // has left there.
    text(dest::flush, 0, "");
    close(fd);
    EXPECT_EQ(qortest::read_file(run.dir / "list"), "shortthis text is longer than twenty");
    close(p[0]);
    close(p[1]);
}

// A release lets a process that waits for the console out before the
// releasing process goes on: its text comes first.
TEST(MessageOutput, AReleaseLetsTheWaitingProcessOutFirst) {
    OutRun run(20);
    int fd = run.open_list("list");
    F.console_hold.set(run.seg, 1);
    qortest::Children kids;
    pid_t w = kids.spawn([&] {
        text(dest::list, 0, "this text is longer than twenty");
        return 0;
    });
    // Gives the child up to 5 s (500 times 10 ms) to register as a waiter. Releasing before that
    // would find nobody waiting, and the order of the two texts would be left to chance.
    for (int i = 0; i < 500 && F.console_waiters.get(run.seg) == 0; ++i) usleep(10000);
    ASSERT_EQ(F.console_waiters.get(run.seg), 1);
    text(dest::release_console, 0, "");
    // The count is already 0 when the release returns: the waiter has had its turn, so "after" can
    // only come behind its text.
    EXPECT_EQ(F.console_waiters.get(run.seg), 0);
    text(dest::list, 0, "after");
    EXPECT_EQ(WEXITSTATUS(kids.wait(w)), 0);
    text(dest::flush, 0, "");
    close(fd);
    EXPECT_EQ(qortest::read_file(run.dir / "list"), "this text is longer than twentyafter");
}

TEST(MessageOutput, OperatorUsersGetEachMessageOnceWithPrefixes) {
    OutRun run;
    // A pseudo-terminal stands for the user's terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    // Holding the terminal side open keeps the raw settings in force, and keeps reads on the
    // master from failing once the message writer closes its own descriptor.
    int keep = open(slave.c_str(), O_RDWR | O_NOCTTY);
    termios tio;
    tcgetattr(keep, &tio);
    cfmakeraw(&tio);
    tcsetattr(keep, TCSANOW, &tio);
    // Logged in twice on that terminal, once elsewhere under another name.
    std::string ut = run.dir / "utmp";
    {
        FILE* f = fopen(ut.c_str(), "wb");
        // All three entries name the same terminal line, so a second copy for alice, or one meant
        // for bob, would show up on this master.
        for (const char* who : {"alice", "alice", "bob"}) {
            utmp u{};
            u.ut_type = USER_PROCESS;
            std::snprintf(u.ut_user, sizeof u.ut_user, "%s", who);
            // A utmp line is relative to /dev, so the first five characters, "/dev/", are left
            // out.
            std::snprintf(u.ut_line, sizeof u.ut_line, "%s", slave.c_str() + 5);
            fwrite(&u, sizeof u, 1, f);
        }
        fclose(f);
    }
    qor::set_utmp_file(ut);
    // Upper case here against "alice" in the utmp file: the user must be found whatever the case
    // of the letters.
    run.add_dest(F.ousers, "ALICE");
    // Destinations that are no safe terminal are never opened.
    std::string plain = run.dir / "plain";
    qortest::write_file(plain, "");
    run.add_dest(F.odevs, plain);
    // This name starts with "/dev/" but leads back to the plain file, so a check of the prefix
    // alone would let it through. The file must still be empty at the end.
    run.add_dest(F.odevs, "/dev/.." + plain);
    // Taking the console writes at once; the console writer reaches the
    // operator users, and the operator destinations do not repeat it.
    text(dest::operators | dest::console | dest::take_console | dest::release_console, 2, "line1\n\nline3");
    qor::set_utmp_file("");
    // Fills in the run id that OutRun stored in the segment, so that the catalogue text becomes
    // the same prefix the message got.
    msgsetarg(0, "4711");
    std::string pre = qortest::catalogue_text(151);
    // Each line with text has its own prefix and the empty line has none; the two newlines asked
    // for come at the end.
    std::string want = pre + "line1\n" + "\n" + pre + "line3" + "\n\n";
    std::string got;
    char buf[512];
    pollfd pf{master, POLLIN, 0};
    // Reads on until twice the wanted length, so that a repeated copy is caught by the comparison
    // and not left unread. With a single copy the loop ends after 300 ms of silence.
    while (got.size() < want.size() * 2 && poll(&pf, 1, 300) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(qortest::read_file(plain), "");
    close(keep);
    close(master);
}

TEST(MessageOutput, ATokenLostWithAKilledProcessDoesNotHangTheRunsEnd) {
    OutRun run;
    int fd = run.open_list("list");
    qortest::Children kids;
    // The child takes the token and keeps it. SIGKILL gives it no chance to put it back, so from
    // then on the queue has none.
    pid_t holder = kids.spawn([&] {
        (void)wait_msg(qor::kLockTokenType);
        pause();
        return 0;
    });
    while (run.token_is_back()) usleep(1000);  // until the holder has it
    kill(holder, SIGKILL);
    (void)kids.wait(holder);
    F.console_hold.set(run.seg, 2);
    // Shortens the wait for a token that will not come. The text must reach the list without it
    // and despite the hold. The setting is process-wide, so 5000 is put back for the tests that
    // follow.
    qor::kvl_set_ending_token_wait(200);
    text(dest::list, 1, "run ends");
    text(dest::flush, 0, "");
    qor::kvl_set_ending_token_wait(5000);
    close(fd);
    // There is no check of the token here, unlike in the other tests: it was lost with its holder.
    EXPECT_EQ(qortest::read_file(run.dir / "list"), "run ends\n");
}

TEST(MessageOutput, AChildKilledBySignalEndsTheRunAndGivesTheTokenBack) {
    OutRun run;
    F.interactive.set(run.seg, 1);
    F.console_hold.set(run.seg, 1);
    qortest::Children kids;
    qortest::TempDir d;
    // The engine plays a run's process that holds both the console and the token while its own
    // child is killed. It needs a process of its own because the child's death is expected to end
    // it.
    pid_t engine = kids.spawn([&] {
        int out = open((d / "out").c_str(), O_WRONLY | O_CREAT, 0600);
        dup2(out, 1);
        // Has to be in place before the fork, or the death of the child could go unnoticed and
        // sleepy would wait on.
        qor::install_childdied();
        (void)wait_msg(qor::kLockTokenType);
        // Marks this process as the holder of the token it has just received, so that the way out
        // knows there is one to give back.
        itslocked = 1;
        pid_t c = fork();
        if (c == 0) {
            pause();
            _exit(0);
        }
        kill(c, SIGKILL);
        sleepy(77);  // nothing ever wakes it: the child's death ends the run
        return 0;
    });
    int st = kids.wait(engine);
    ASSERT_TRUE(WIFEXITED(st));
    // 254 shows that the run was ended by the child's death; a return from sleepy would have given
    // 0. The hold set by the test and the token taken by the engine must both be released on that
    // path.
    EXPECT_EQ(WEXITSTATUS(st), 254);
    EXPECT_EQ(F.console_hold.get(run.seg), 0);
    EXPECT_TRUE(run.token_is_back());
    EXPECT_NE(qortest::read_file(d / "out").find(qortest::catalogue_text(221)), std::string::npos);
}

// A message that ends the run reaches the log always, and standard error
// when no one would see it otherwise.
TEST(MessageOutput, EndingMessagesReachStandardErrorWhenUnseen) {
    struct Case {
        const char* what;
        int interactive, remote_half;
        const char* operator_device;  // nullptr: none
        bool err_is_out, err_is_socket;
        int copies_on_err;  // of the message in what descriptor 2 received
    } cases[] = {
        {"nobody watches", 0, 0, nullptr, false, false, 1},
        {"only /dev/null watches", 0, 0, "/dev/null", false, false, 1},
        {"an operator device took it too", 0, 0, "/dev/qortest-console", false, false, 1},
        {"the remote half's descriptor 2 is the peer's", 0, 1, nullptr, false, false, 0},
        {"a service's descriptor 2 is its connection", 0, 0, nullptr, false, true, 0},
        {"the terminal it writes to is standard error too", 1, 0, nullptr, true, false, 1},
    };
    for (const auto& c : cases) {
        OutRun run;
        F.interactive.set(run.seg, c.interactive);
        F.remote_half.set(run.seg, c.remote_half);
        if (c.operator_device) run.add_dest(F.odevs, c.operator_device);
        const std::string err_path = run.dir / "err";
        fflush(stdout);
        const int saved_out = dup(1), saved_err = dup(2);
        int sv[2] = {-1, -1};
        int err = -1;
        if (c.err_is_socket) {
            // The message side becomes descriptor 2 and the test reads the other end. The expected
            // count is 0 because text on a connection would mix with what the peer is reading.
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            err = sv[0];
        } else {
            err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        dup2(err, 2);
        // Descriptors 1 and 2 now share one open file, so a message shown on the terminal and
        // repeated on standard error would be counted twice; one copy is right.
        if (c.err_is_out) dup2(err, 1);
        text(dest::operator_error | kEndsRun | dest::flush, 1, "the run cannot go on");
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
        close(err);
        std::string got;
        if (c.err_is_socket) {
            char buf[256];
            // An empty socket is the expected result here, so the read must return at once and not
            // wait for data.
            fcntl(sv[1], F_SETFL, O_NONBLOCK);
            for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
            close(sv[1]);
        } else {
            got = qortest::read_file(err_path);
        }
        int copies = 0;
        for (auto p = got.find("the run cannot go on"); p != std::string::npos; p = got.find("the run cannot go on", p + 1))
            ++copies;
        EXPECT_EQ(copies, c.copies_on_err) << c.what << ": " << got;
        // Whatever happens on descriptor 2, each case must leave the message in the log.
        EXPECT_NE(qortest::read_file(run.inst / "log/restore.log").find("the run cannot go on"), std::string::npos)
            << c.what;
        EXPECT_TRUE(run.token_is_back()) << c.what;
    }
}

// A run without a terminal: listing lines on standard output, every other
// console text on standard error, each line in one piece; what only a
// terminal shows stays off both; a terminal run is unchanged.
TEST(MessageOutput, ARunWithoutATerminalSplitsListingAndMessages) {
    struct Case {
        const char* what;
        int flags, interactive;
        bool on_out, on_err;
    } cases[] = {
        {"a listing line", dest::interactive_report | dest::listing, 0, true, false},
        {"a bounded listing line", dest::notice | dest::listing, 0, true, false},
        {"a complaint", dest::notice, 0, false, true},
        {"a question", dest::question, 0, false, true},
        {"a report", dest::report_flush, 0, false, true},
        {"progress for a terminal", dest::interactive_report, 0, false, false},
        {"asked-for output", dest::stdout_only, 0, true, false},
        {"a terminal run's listing", dest::interactive_report | dest::listing | dest::flush, 1, true, false},
        {"a terminal run's complaint", dest::notice | dest::flush, 1, true, false},
    };
    for (const auto& c : cases) {
        OutRun run;
        F.interactive.set(run.seg, c.interactive);
        const std::string err_path = run.dir / "err";
        fflush(stderr);
        const int saved_err = dup(2);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        close(err);
        CaptureStdout out(run.dir / "out");
        // The line is sent in two calls, and only the second ends it and flushes. Finding it whole
        // shows that the halves were kept together and went to the same place.
        qor::kvl_text(c.flags, 1, 0, "first half ");
        qor::kvl_text(c.flags | dest::flush, 1, 1, "second half");
        const std::string o = out.done();
        dup2(saved_err, 2);
        close(saved_err);
        const std::string e = qortest::read_file(err_path);
        const std::string line = "first half second half\n";
        EXPECT_EQ(o.find(line) != std::string::npos, c.on_out) << c.what << ": " << o;
        EXPECT_EQ(e.find(line) != std::string::npos, c.on_err) << c.what << ": " << e;
        // When neither stream should have the line, both must be empty: the searches above would
        // miss a lone half.
        if (!c.on_out && !c.on_err) {
            EXPECT_EQ(o + e, "") << c.what;
        }
        EXPECT_TRUE(run.token_is_back()) << c.what;
    }
}

// A message device on a remote status host and a list file on another host
// get their text through that host's agent.
TEST(MessageOutput, RemoteDevicesAndFilesGetTheirTextThroughTheAgent) {
    OutRun run;
    qortest::Xinetd xinetd(run.inst, {{"rqorio", "", {}, {}}});
    std::uint8_t* seg = run.seg;
    // The host name appears in the prefix expected below, so it is set to a known value.
    qor::layout::Text{F.this_host.off, 64}.set(seg, "thishost");

    // Two operator devices on one remote status host.
    qortest::Console a, b;
    qor::layout::Text{F.remote_hosts, 32}.set(seg, "localhost");
    // A -1 after the host's name means no connection yet; the check near the end looks for the
    // descriptor recorded in its place.
    qor::layout::put_i32(seg + F.remote_hosts + 32, -1);
    int n = 0;
    for (const auto* con : {&a, &b}) {
        // The entries are written by hand because add_dest stores -1 in the integer after the
        // name. Here it is 0, the index of "localhost" in the host table, which makes both devices
        // share that host.
        qor::layout::Text{F.odevs + 4 + 36 * static_cast<std::size_t>(n), 32}.set(seg, con->arg());
        qor::layout::put_i32(seg + F.odevs + 4 + 36 * n + 32, 0);
        qor::layout::put_i32(seg + F.odevs, ++n);
    }
    // A list file on another host, opened through the client.
    const std::string list = run.dir / "list";
    const int sock = remoteOpen("localhost", list.c_str(), kOpenNew, 1);
    ASSERT_GE(sock, 0);
    F.list_too.set(seg, 1);
    // The list descriptor is the client's connection and not a local file; the host name set next
    // to it says where the list is.
    F.list_fd.set(seg, sock);
    qor::layout::Text{F.list_host.off, 64}.set(seg, "localhost");

    qor::kvl_text(dest::operators, 1, 1, "two lines\nfor the operator");
    qor::kvl_text(dest::list | dest::flush, 1, 1, "into the list");
    msgsetarg(0, "thishost");
    msgsetarg(1, "4711");
    // Remote devices get another catalogue text than the local operator terminal above, with the
    // host as its first argument and the run id as its second. It stands before each of the two
    // lines.
    const std::string pre = qortest::catalogue_text(165);
    const std::string want = pre + "two lines\n" + pre + "for the operator" + "\n";
    for (const auto* con : {&a, &b}) {
        qortest::Console& c = *const_cast<qortest::Console*>(con);
        // The agent writes to the devices from another process, so the text may arrive after
        // kvl_text has returned and has to be waited for.
        EXPECT_TRUE(qortest::soon([&] { return c.text().find(want) != std::string::npos; })) << c.text();
    }
    const int h = qor::layout::get_i32(seg + F.remote_hosts + 32);
    EXPECT_GE(h, 0) << "the host's connection is recorded";
    // Closing through the client comes before reading the file, so that the agent is done with the
    // list when its contents are compared.
    EXPECT_EQ(remoteClose(sock), 1);
    EXPECT_EQ(qortest::read_file(list), "into the list\n");
}
