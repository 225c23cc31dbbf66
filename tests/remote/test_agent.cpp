// The remote agent under xinetd on loopback, driven through the remote I/O
// client and, for the requests no client routine sends, by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <set>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utmp.h>
#include <cstring>

#include "common/fileio.h"
#include "common/indexfile.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/remote_status.h"
#include "common/rio.h"
#include "common/runqueue.h"
#include "common/stream.h"
#include "tests/fixture/console.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"
#include "tests/fixture/tree.h"
#include "tests/fixture/xinetd.h"

namespace fs = std::filesystem;
namespace rio = qor::rio;

namespace {

// The agent runs as a separate process under xinetd while the client routines run inside the test,
// so a test needs both sides set up against one install directory. Members are destroyed in
// reverse order: xinetd goes before the work and install directories that its agents use.
struct AgentHost {
    qortest::InstallDir inst;
    qortest::TempDir work{"qoragent"};
    std::unique_ptr<qortest::Xinetd> xinetd;
    // The env strings go to the service, not to the test's own process. Tests use them to point
    // the agent at made-up account and login files.
    explicit AgentHost(std::vector<std::string> env = {}) {
        xinetd = std::make_unique<qortest::Xinetd>(inst, std::vector<qortest::XinetdService>{{"rqorio", "", {}, env}});
        // The client side also depends on process-wide state, so kvlDir and msg are set here, once
        // inst exists.
        get_path(kvlDir);
        msg = msggetmessages(1, (inst / "cmd_switch").c_str());
    }
    // msg is not a member and would outlive this object, so it is dropped here, before the member
    // destructors take down inst, where its file lies.
    ~AgentHost() { msg.reset(); }
    std::string log() { return qortest::read_file(inst / "log/backup.log"); }
};

// One connection for the requests that no client routine sends.
struct Wire {
    // Negative when the connection could not be made. Tests assert on it before they send
    // anything.
    int fd;
    Wire() : fd(strt_rkvlio("localhost")) {}
    // The result is ignored because a test may have driven the agent to end the connection itself.
    ~Wire() {
        if (fd >= 0) (void)kill_rkvlio(fd);
    }
    // Sends the words most significant byte first, the order the agent reads them in. A failed
    // ASSERT leaves only this helper, since gtest's fatal checks merely return; the calling test
    // carries on and fails at its next reply.
    void words(std::initializer_list<std::int32_t> ws) {
        for (std::int32_t w : ws) {
            char b[4];
            qor::layout::put_bei32(b, w);
            ASSERT_EQ(write(fd, b, 4), 4);
        }
    }
    void bytes(std::string_view b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // The announced length counts the terminating null, which is sent too: "/tmp" goes out as the
    // code, the word 5 and five bytes.
    void request(std::int32_t code, std::string_view text) {
        words({code, static_cast<std::int32_t>(text.size() + 1)});
        bytes(std::string(text) + '\0');
    }
    // A short read gives INT32_MIN rather than -1, so a connection that has ended cannot be
    // mistaken for an agent's refusal.
    std::int32_t word() {
        char b[4];
        if (readn(fd, b, 4) != 4) return INT32_MIN;
        return qor::layout::get_bei32(b);
    }
    // A short read gives an empty string, never a partly filled one.
    std::string take(std::size_t n) {
        std::string s(n, '\0');
        if (readn(fd, s.data(), static_cast<std::int32_t>(n)) != static_cast<std::int32_t>(n)) return {};
        return s;
    }
    // Four header words in wire order, then length bytes of data holding count entries. A nonzero
    // last ends the listing.
    struct Frame {
        std::int32_t length, status, last, count;
        std::string data;
    };
    // Reads one whole answer, so the connection stands at the next reply afterwards. If the
    // connection ends early, the frames read so far are returned, possibly none, and callers check
    // the size or use at(0) for that reason.
    std::vector<Frame> listing() {
        std::vector<Frame> frames;
        for (;;) {
            // The order of the four reads matters. A braced list is evaluated from left to right,
            // which function arguments in parentheses would not guarantee.
            Frame f{word(), word(), word(), word(), {}};
            // 8183 is the largest data length a frame may have. The INT32_MIN of a broken
            // connection also ends the loop here, before it could be used as a size.
            if (f.length < 0 || f.length > 8183) break;
            f.data = take(static_cast<std::size_t>(f.length));
            frames.push_back(f);
            // Tested after the push, so the closing frame is kept even when it carries no data.
            if (f.last != 0) break;
        }
        return frames;
    }
    // The names of a listing's entries (skipping the four words of each
    // entry of request 26).
    std::vector<std::string> names(const std::vector<Frame>& frames, bool with_times = false) {
        std::vector<std::string> out;
        for (const auto& f : frames)
            for (std::size_t p = 0; p < f.data.size();) {
                // Four words of four bytes stand before the name. With times, the entry "file"
                // takes 16 + 4 + 1 = 21 bytes.
                if (with_times) p += 16;
                out.emplace_back(f.data.c_str() + p);
                // The name ends at its null, and the extra one steps over it to the next entry.
                p += out.back().size() + 1;
            }
        return out;
    }
};

}  // namespace

TEST(RemoteAgent, FileOperationsThroughTheClient) {
    AgentHost h;
    const std::string f = h.work / "f";
    // A new file: created 0644 whatever the caller's mask, written, closed.
    const mode_t old = umask(077);
    int s = remoteOpen("localhost", f.c_str(), kOpenNew, 5);
    // Put back before the first ASSERT, so that a failing open cannot leave the narrow mask to
    // later tests.
    umask(old);
    ASSERT_GE(s, 0);
    EXPECT_EQ(remoteWrite(s, "hello", 5), 5);
    EXPECT_EQ(remoteClose(s), 1);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // Under the caller's mask of 077 the mode would be 0600. Seeing 0666 shows that the mask
    // played no part.
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "access word 5 creates 0666";
    EXPECT_EQ(qortest::read_file(f), "hello");

    // Reopened: read back from the start, and a seek from the end.
    s = remoteOpen("localhost", f.c_str(), kOpenAppend, 5);
    ASSERT_GE(s, 0);
    EXPECT_EQ(remoteSeek(s, 0, 0), 0);
    char buf[16] = {};
    // The file holds five bytes, so a request for 16 comes back short with the count actually
    // read.
    EXPECT_EQ(remoteRead(s, buf, 16), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Whence 2 counts from the end: 5 - 2 gives position 3, and the call returns the new position.
    EXPECT_EQ(remoteSeek(s, -2, 2), 3);
    EXPECT_EQ(remoteSeek(s, 1, 7), 1) << "an unknown whence counts from the start";
    EXPECT_EQ(remoteBackchk(s), 0);
    EXPECT_EQ(remoteClose(s), 1);

    // The open rules: a new file must not exist; replace makes it again;
    // append-or-create creates.
    EXPECT_EQ(remoteOpen("localhost", f.c_str(), kOpenNew, 0), -5);
    EXPECT_EQ(qortest::read_file(f), "hello") << "a refused open changes nothing";
    EXPECT_EQ(remoteOpen("localhost", (h.work / "none").c_str(), kOpenAppend, 0), -5);
    // 9 is not one of the open modes, and it has an error value of its own, apart from the -5 of
    // an open that the file's state forbids.
    EXPECT_EQ(remoteOpen("localhost", f.c_str(), 9, 0), -10);
    s = remoteOpen("localhost", f.c_str(), kOpenReplace, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(remoteClose(s), 1);
    EXPECT_EQ(qortest::read_file(f), "");
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The file had mode 0666 before. Truncating alone would have left that mode, so 0644 shows
    // that the file was made anew, now with access word 0.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string g = h.work / "g";
    s = remoteOpen("localhost", g.c_str(), kOpenAppendOrCreate, 4);
    ASSERT_GE(s, 0);
    // 20,000 bytes go out in one write request and come back in pieces.
    std::string big(20000, 'x');
    // A repeating alphabet instead of one letter, so that a piece lost or put in the wrong place
    // changes the text, unless it is moved by a multiple of 26.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(remoteWrite(s, big.data(), static_cast<std::int32_t>(big.size())), 20000);
    EXPECT_EQ(remoteClose(s), 1);
    s = remoteOpen("localhost", g.c_str(), kOpenAppend, 3);
    ASSERT_GE(s, 0);
    std::string back(20000, '\0');
    EXPECT_EQ(remoteRead(s, back.data(), 20000), 20000);
    EXPECT_EQ(back, big);
    EXPECT_EQ(remoteClose(s), 1);

    // Single requests on one connection.
    fs::create_directory(h.work / "dir");
    fs::create_directory_symlink(h.work / "dir", h.work / "todir");
    // The two links point at each other, so following them never arrives at a file and the answer
    // must be -1.
    fs::create_symlink("loop2", h.work / "loop1");
    fs::create_symlink("loop1", h.work / "loop2");
    // A relative target counts from the directory that holds the link, so this resolves to f only
    // if the agent does not resolve it from its own working directory.
    fs::create_symlink("dir/../f", h.work / "relative");
    int c = strt_rkvlio("localhost");
    ASSERT_GE(c, 0);
    // The expected answers: 1 for a regular file, 2 for the device, 4 for a directory and -1 where
    // nothing is reached. Links are followed, so todir counts as a directory and relative as a
    // file.
    struct Kind {
        std::string path;
        int kind;
    } kinds[] = {{"/dev/null", 2}, {h.work / "dir", 4}, {h.work / "todir", 4}, {h.work / "f", 1},
                 {h.work / "relative", 1}, {h.work / "loop1", -1}, {h.work / "missing", -1}};
    for (const auto& k : kinds) EXPECT_EQ(rfileOp(c, rio::file_kind, k.path), k.kind) << k.path;
    EXPECT_EQ(rfileOp(c, rio::file_close, {}), -1) << "nothing open";
    EXPECT_EQ(rfileOp(c, rio::file_write, "x", 1), -1) << "a write after the close";
    EXPECT_EQ(rfileOp(c, rio::file_exists, h.work / "missing"), -1);
    chmod(f.c_str(), 0444);
    // The request asks for more than presence: an ordinary user gets -1 for a file that is there
    // but read-only. Root is not held back by permission bits and gets 1.
    EXPECT_EQ(rfileOp(c, rio::file_exists, f), geteuid() == 0 ? 1 : -1);
    // The read-only file can still be removed, because removal depends on the permissions of its
    // directory, not on its own.
    EXPECT_EQ(rfileOp(c, rio::file_remove, f), 1);
    EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(rfileOp(c, rio::file_remove, f), -1);
    EXPECT_EQ(rfileOp(c, 18, "x"), rio::kBadCode);
    EXPECT_EQ(kill_rkvlio(c), 0);
}

// Announced lengths beyond their limits are read off, never taken as the
// requests that follow, and codes without an entry are passed over.
TEST(RemoteAgent, OversizedAndUnknownRequestsKeepTheConnectionInStep) {
    AgentHost h;
    Wire w;
    ASSERT_GE(w.fd, 0);
    // A write request announcing 40,000 bytes whose data holds a request.
    std::string data(40000, '\0');
    // The explicit length 8 keeps the null bytes, at the first of which a plain literal would end.
    // Read as a request, these bytes say code 12, length 4, text "/tmp", so an agent that left the
    // data unread would act on them and its answers would no longer match the requests.
    const std::string inner = std::string("\0\0\0\x0c\0\0\0\x04", 8) + "/tmp";
    std::copy(inner.begin(), inner.end(), data.begin());
    w.words({rio::file_write, 40000});
    w.bytes(data);
    // The oversized write gets exactly one reply, and this read must take it before the next
    // request's reply can be checked.
    EXPECT_EQ(w.word(), -1);
    // Sent as a lone word, without a length. Were the agent to expect a length after it, it would
    // swallow the code of the next request.
    w.words({9});  // no such request
    // The length here is the nine characters alone, without a terminating null, unlike what
    // request() sends.
    w.words({rio::file_kind, 9});
    w.bytes("/dev/null");
    EXPECT_EQ(w.word(), 2) << "the next reply answers the next request";
}

TEST(RemoteAgent, GenericRequests) {
    AgentHost h;
    int c = strt_rkvlio("localhost");
    ASSERT_GE(c, 0);
    rio::GenericReply r;
    (void)remoteGenericRequest(c, rio::gen_install_dir, {}, r);
    EXPECT_EQ(r.status, 0);
    // The payload carries its terminating null, so the expected text needs one as well.
    EXPECT_EQ(r.payload, h.inst.path() + '\0');
    char name[256] = {};
    ASSERT_EQ(kvlGetHostNm(name, sizeof name), 0);
    (void)remoteGenericRequest(c, rio::gen_db_host, {}, r);
    EXPECT_EQ(r.payload, std::string(name) + '\0') << "without qordbhost: this host";
    // Written while the connection is already open, so the answer below shows that the file is
    // looked up at the time of the request. Only its first word counts.
    qortest::write_file(h.inst / "qordbhost", "dbhost other words\n");
    (void)remoteGenericRequest(c, rio::gen_db_host, {}, r);
    EXPECT_EQ(r.payload, std::string("dbhost") + '\0');

    // Builds the payload as bytes, since the generic client routine adds the framing itself. A
    // hangup takes one word, the pid; a signal takes two, the pid and the signal number.
    auto words = [](std::initializer_list<std::int32_t> ws) {
        std::string s;
        for (auto w : ws) {
            char b[4];
            qor::layout::put_bei32(b, w);
            s.append(b, 4);
        }
        return s;
    };
    // Signals: never pid 1 or less, never a program outside the install
    // directory, the wake-up only to the scheduler daemon.
    pid_t sleeper = fork();
    if (sleeper == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        // If the exec fails, _exit ends the child at once, without running the exit handlers and
        // buffered output it inherited from the test program.
        _exit(127);
    }
    // The two kinds of refusal differ for gen_signal: a pid of 0 or 1 gives -5, while a real
    // process whose program lies outside the install directory gives -1. gen_hangup gives -1 for
    // both.
    struct Case {
        std::uint32_t code;
        std::string payload;
        std::int32_t status;
    } cases[] = {
        {rio::gen_hangup, words({1}), -1},
        {rio::gen_hangup, words({sleeper}), -1},
        {rio::gen_signal, words({0, SIGTERM}), -5},
        {rio::gen_signal, words({1, SIGTERM}), -5},
        {rio::gen_signal, words({sleeper, SIGTERM}), -1},
        {rio::gen_check, {}, 0},
        {rio::gen_read, words({10}), -1},  // no open file
        {99 + 100, {}, -1},
    };
    for (const auto& k : cases) {
        (void)remoteGenericRequest(c, k.code, k.payload, r);
        EXPECT_EQ(r.status, k.status) << k.code;
        // None of these answers carries a payload, the successful gen_check included.
        EXPECT_EQ(r.length, 0) << k.code;
    }
    // With WNOHANG, 0 means that the child exists and has not ended. SIGHUP or SIGTERM would have
    // killed it.
    EXPECT_EQ(waitpid(sleeper, nullptr, WNOHANG), 0) << "the sleeper was not signalled";
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);

    // The scheduler daemon of the install directory is woken; a program of
    // the install directory is signalled.
    const std::string skedd = h.inst / "skedd";
    // copy_file without options fails if the target exists, so whatever stands there goes first.
    unlink(skedd.c_str());
    fs::copy_file("/bin/sleep", skedd);
    auto start = [&] {
        pid_t p = fork();
        if (p == 0) {
            execl(skedd.c_str(), "skedd", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Between fork and exec the child still runs the test program, which the agent would
        // refuse to signal. The wait ends once /proc shows skedd as its program.
        EXPECT_TRUE(qortest::soon([&] { return fs::read_symlink("/proc/" + std::to_string(p) + "/exe") == skedd; }));
        return p;
    };
    // Both requests go to the same copied program, which serves as the scheduler daemon for the
    // wake-up and as a program of the install directory for the signal.
    for (auto [code, sig] : {std::pair{rio::gen_hangup, SIGHUP}, std::pair{rio::gen_signal, SIGTERM}}) {
        const pid_t p = start();
        (void)remoteGenericRequest(c, code, code == rio::gen_hangup ? words({p}) : words({p, SIGTERM}), r);
        EXPECT_EQ(r.status, 0) << code;
        int st = 0;
        ASSERT_EQ(waitpid(p, &st, 0), p);
        // The copied sleep handles neither signal and so dies of it, which lets the wait status
        // tell which one arrived. Without a signal it would end by itself after 30 seconds and
        // fail this check.
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << code;
    }
    EXPECT_EQ(kill_rkvlio(c), 0);

    const std::string d = h.work / "made";
    const mode_t old = umask(077);
    EXPECT_EQ(remoteMkdir("localhost", d.c_str(), 0755), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    // The caller's mask of 077 would have made this 0700.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Cleared first, so that the EEXIST below can only come from this call. The directory is made
    // by the agent, so the client has to carry the error number back into the caller's errno.
    errno = 0;
    EXPECT_EQ(remoteMkdir("localhost", d.c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST(RemoteAgent, AnAgentThatCannotBeReachedAnswersConnectionRefused) {
    qortest::InstallDir inst;
    get_path(kvlDir);
    // The service is given a port on which nothing listens, so the connection is refused rather
    // than timed out.
    qortest::write_file(inst / "services", "rqorio " + std::to_string(qortest::free_loopback_port()) + "/tcp\n");
    // The switch is process-wide, so it is turned on again at the end for the tests that follow.
    rio::set_reports(false);
    errno = 0;
    EXPECT_EQ(remoteMkdir("localhost", "/tmp/x", 0755), -1);
    // 111 is Linux's ECONNREFUSED. remoteMkdir reports through errno, while remoteOpen returns an
    // error value of its own, -6.
    EXPECT_EQ(errno, 111);
    EXPECT_EQ(remoteOpen("localhost", "/tmp/x", kOpenNew, 0), -6);
    rio::set_reports(true);
}

TEST(RemoteAgent, ListingsComeInFramesThatAddUp) {
    AgentHost h;
    const std::string top = h.work / "top";
    fs::create_directory(top);
    std::set<std::string> want;
    for (int i = 0; i < 2000; ++i) {
        char n[16];
        // Names of ten characters take 11 bytes with their null, 22,000 bytes in all. At no more
        // than 8183 bytes a frame, that needs at least three frames.
        std::snprintf(n, sizeof n, "sub%07d", i);
        fs::create_directory(top + "/" + n);
        want.insert(n);
    }
    // Neither this file nor the link to a directory may turn up among the subdirectories. They are
    // the entries that the second listing has to give.
    qortest::write_file(top + "/file", "12345");
    fs::create_directory_symlink(top + "/sub0000001", top + "/link");
    Wire w;
    ASSERT_GE(w.fd, 0);
    w.request(rio::list_subdirs, top);
    auto frames = w.listing();
    ASSERT_GT(frames.size(), 2u);
    int count = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].status, 0);
        EXPECT_LE(frames[i].length, 8183);
        // Only the final frame may be marked. An earlier mark would make listing() stop and leave
        // the rest to be read as the next answer.
        EXPECT_EQ(frames[i].last, i + 1 == frames.size() ? 1 : 0);
        count += frames[i].count;
    }
    EXPECT_EQ(count, 2000);
    auto names = w.names(frames);
    // Compared as sets, because the order in which a directory yields its entries is not fixed.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);

    // The other entries, with their times and size: the link to a
    // directory is one of them.
    w.request(rio::list_entries, top + "/");
    frames = w.listing();
    // One frame is enough because the 2000 subdirectories are left out of this listing.
    ASSERT_EQ(frames.size(), 1u);
    names = w.names(frames, true);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"file", "link"}));
    // The search finds the name, and the entry's four words begin 16 bytes before it. The last of
    // them, at offset 12, is the size: 5 for "12345".
    const std::size_t at = frames[0].data.find("file") - 16;
    EXPECT_EQ(qor::layout::get_bei32(frames[0].data.data() + at + 12), 5);

    // A directory that holds only files; one that cannot be opened.
    w.request(rio::list_subdirs, top + "/sub0000002");
    frames = w.listing();
    ASSERT_EQ(frames.size(), 1u);
    // An empty listing still sends one frame marked last, so the reader is not left waiting. A
    // directory that cannot be opened, below, differs only in its status of -1.
    EXPECT_EQ((std::vector<std::int32_t>{frames[0].length, frames[0].status, frames[0].last, frames[0].count}),
              (std::vector<std::int32_t>{0, 0, 1, 0}));
    w.request(rio::list_subdirs, top + "/missing");
    frames = w.listing();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ((std::vector<std::int32_t>{frames[0].length, frames[0].status, frames[0].last, frames[0].count}),
              (std::vector<std::int32_t>{0, -1, 1, 0}));
    w.request(rio::dir_exists, top);
    EXPECT_EQ(w.word(), 0);
    w.request(rio::dir_exists, top + "/file");
    EXPECT_EQ(w.word(), -1);
}

namespace {

namespace st = qor::stream;

std::string index_header() { return st::encode_record(st::rec_index_header, std::string("QI", 2)); }

// Only the date is filled in and the rest of the payload stays zero. The index list test reads
// this date back.
std::string start_of_dump(std::int32_t date) {
    std::string payload(148, '\0');
    qor::layout::put_bei32(payload.data() + 12, date);  // word 5 of the record
    return st::encode_record(st::rec_index_start_of_dump, payload);
}

// The index a real backup of `src` writes.
std::string index_of_backup(AgentHost& h, const std::string& src) {
    // Both lie beside src and not in it, so the backup does not meet its own output.
    const std::string vol = h.work / "vol", index = h.work / "made.idx";
    auto r = qortest::run(h.inst.program("qorbackup"),
                          {"-omessagedev", "null", "-compress", "none", "-index", index, "-p", src, vol});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return qortest::read_file(index);
}

// Every path of the parsed tree, walked with the tree listings.
void walk_tree(Wire& w, const std::string& dir, std::set<std::string>& out) {
    // Collects the plain entries of a directory, then its subdirectories, marked with a trailing
    // slash so that a file and a directory of one name stay distinct. Paths are built without a
    // leading slash: entry "one" in "a" becomes "a/one".
    w.request(rio::tree_entries, dir);
    for (const auto& n : w.names(w.listing())) out.insert(dir == "/" ? n : dir + "/" + n);
    w.request(rio::tree_subdirs, dir);
    // The whole listing is read and copied into names before the loop body runs. That matters
    // because the recursion sends its own requests on the same connection.
    for (const auto& n : w.names(w.listing())) {
        const std::string p = dir == "/" ? n : dir + "/" + n;
        out.insert(p + "/");
        walk_tree(w, p, out);
    }
}

}  // namespace

TEST(RemoteAgent, AParsedIndexListsWhatFindFinds) {
    AgentHost h;
    const std::string src = h.work / "src";
    for (const char* d : {"a/b/c", "a/empty", "d"}) fs::create_directories(src + "/" + d);
    for (const char* f : {"top.txt", "a/one", "a/b/two", "a/b/c/three", "d/four"}) qortest::write_file(src + "/" + f, f);
    fs::create_symlink("one", src + "/a/link");
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        const std::string rel = e.path().lexically_relative(src).string();
        // is_directory follows links, so the second test keeps a link to a directory from being
        // counted as a directory.
        found.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
    }
    const std::string index = h.work / "backup.idx";
    qortest::write_file(index, index_of_backup(h, src));

    Wire w;
    ASSERT_GE(w.fd, 0);
    w.request(rio::tree_subdirs, "/");
    // Taken before any index is parsed on this connection, so the refusal comes from the empty
    // state and not from a path that is missing.
    auto before = w.listing();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].status, -1) << "nothing parsed yet";
    w.request(rio::parse_index, index);
    ASSERT_EQ(w.word(), 0);
    std::set<std::string> listed;
    walk_tree(w, "/", listed);
    // The backup's top directory may stand as the tree's first level.
    std::set<std::string> shown;
    // With a "." level, "./a/one" becomes "a/one" and the level itself, "./", becomes the empty
    // string. That one is erased below because the walk of src does not yield src itself.
    for (const auto& p : listed) shown.insert(p.rfind("./", 0) == 0 ? p.substr(2) : p);
    shown.erase("./");
    shown.erase("");
    EXPECT_EQ(shown, found);
    w.request(rio::tree_subdirs, "/a/missing");
    EXPECT_EQ(w.listing().at(0).status, -1);
    w.request(rio::tree_subdirs, "/a/");
    EXPECT_EQ(w.listing().at(0).status, -1) << "a trailing slash names an empty component";

    // Damaged indexes answer -1 and keep what they parsed.
    const std::string cut = h.work / "cut.idx";
    std::string whole = qortest::read_file(index);
    // Eight bytes short, so the index breaks off at its end, after entries that could already be
    // read.
    qortest::write_file(cut, whole.substr(0, whole.size() - 8));
    w.request(rio::parse_index, cut);
    EXPECT_EQ(w.word(), -1);
    std::set<std::string> partial;
    walk_tree(w, "/", partial);
    EXPECT_FALSE(partial.empty());
    const std::string out_of_place = h.work / "bad.idx";
    // The records are well formed one by one; the fault lies only in a name standing where the
    // sequence does not allow one.
    qortest::write_file(out_of_place, index_header() + start_of_dump(7) + st::encode_name("x"));
    w.request(rio::parse_index, out_of_place);
    EXPECT_EQ(w.word(), -1);
    w.request(rio::parse_index, h.work / "missing.idx");
    EXPECT_EQ(w.word(), -1);

    // The index list of a directory: index files only, with their dates.
    const std::string dir = h.work / "indexes";
    fs::create_directory(dir);
    // The smallest index the list accepts here: header, start of dump with its date, end of dump.
    // The text file and the subdirectory next to it must be left out.
    qortest::write_file(dir + "/one.idx", index_header() + start_of_dump(123456) + st::encode_empty(st::rec_end_of_dump));
    qortest::write_file(dir + "/notes", "not an index at all, just words");
    fs::create_directory(dir + "/sub");
    int c = strt_rkvlio("localhost");
    ASSERT_GE(c, 0);
    EXPECT_EQ(rfileOp(c, rio::index_list, dir), 0);
    // The client leaves the result in globals: numindexs counts the rows of indxdtp, and a row's
    // offset says where its path starts in indexnames. The ASSERT guards the use of row 0.
    ASSERT_EQ(numindexs, 1);
    EXPECT_EQ(indxdtp[0].date, 123456);
    EXPECT_EQ(std::string(indexnames + indxdtp[0].offset), dir + "/one.idx");
    EXPECT_EQ(rfileOp(c, rio::index_list, h.work / "nodir"), -1);
    EXPECT_EQ(kill_rkvlio(c), 0);
}

TEST(RemoteAgent, PasswordCheckAndAccountLists) {
    qortest::TempDir acc("qoracc");
    // The salt is fixed, so one password always gives one hash. The newline that the command
    // prints is cut off, as it would otherwise split the account line the hash goes into.
    auto hash = [](const std::string& pw) {
        auto r = qortest::run("/usr/bin/openssl", {"passwd", "-6", "-salt", "qorsalt", pw});
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    const std::string ann = hash("secret"), dan = hash("dan's pw");
    // Four states of an account: ann has a usable hash, bob has the same hash locked by a leading
    // "!", cid has an empty field and eve a "*".
    qortest::write_file(acc / "shadow", "ann:" + ann + ":19000:0:99999:7:::\n" + "bob:!" + ann +
                                            ":19000:0:99999:7:::\n" + "cid::19000:0:99999:7:::\n" +
                                            "eve:*:19000:0:99999:7:::\n");
    // dan has no shadow line and carries the hash in passwd itself. cid and eve are missing here,
    // which is why the user list below holds only ann, bob and dan.
    qortest::write_file(acc / "passwd", "ann:x:1001:1001::/home/ann:/bin/sh\nbob:x:1002:1002::/:/bin/sh\n"
                                        "dan:" + dan + ":1003:1003::/:/bin/sh\n");
    qortest::write_file(acc / "group", "staff:x:50:\nusers:x:100:ann\n");
    AgentHost h({"QOR_SHADOW=" + acc / "shadow", "QOR_PASSWD=" + acc / "passwd", "QOR_GROUP=" + acc / "group"});
    Wire w;
    ASSERT_GE(w.fd, 0);
    // bob gives the right password and is still refused, because of the lock. For cid, an empty
    // hash field must not let an empty password in.
    struct Case {
        std::string user, password;
        std::int32_t answer;
    } cases[] = {
        {"ann", "secret", 0},  {"ann", "Secret", -1}, {"bob", "secret", -1}, {"cid", "", -1},
        {"eve", "", -1},       {"dan", "dan's pw", 0}, {"nobody", "x", -1},
    };
    for (const auto& k : cases) {
        const std::string p = rio::scramble_login(k.user, k.password);
        // The scrambled login goes out with its exact size. request() would add a null and count
        // it.
        w.words({rio::password_check, static_cast<std::int32_t>(p.size())});
        w.bytes(p);
        EXPECT_EQ(w.word(), k.answer) << k.user << "/" << k.password;
    }
    EXPECT_EQ(h.log().find("secret"), std::string::npos) << "no password is logged";
    // The account lists take a bare code, with neither length nor text after it.
    w.words({rio::list_users});
    EXPECT_EQ(w.names(w.listing()), (std::vector<std::string>{"ann", "bob", "dan"}));
    w.words({rio::list_groups});
    EXPECT_EQ(w.names(w.listing()), (std::vector<std::string>{"staff", "users"}));
}

TEST(RemoteAgent, LabellingStartsTheLabellerWithItsFields) {
    AgentHost h;
    const std::string record = h.work / "labeller-args";
    // Removed before writing, so that the script replaces the entry and is not written through it
    // should it be a link.
    unlink((h.inst / "qorscratch").c_str());
    // The script waits a second, so the agent's answer can be seen to come first. It writes its
    // arguments to a temporary name and renames that, so record never exists half written.
    qortest::write_file(h.inst / "qorscratch", "#!/bin/sh\nsleep 1\nprintf '%s\\n' \"$@\" > " + record + ".tmp\nmv " +
                                                 record + ".tmp " + record + "\n");
    chmod((h.inst / "qorscratch").c_str(), 0755);
    Wire w;
    ASSERT_GE(w.fd, 0);
    // The payload is volume id, block size, device type and device, separated by "|". The record
    // file is not removed between cases, so a second case that starts the labeller would fail the
    // check that it does not exist yet.
    struct Case {
        std::string payload;
        bool started;
    } cases[] = {
        {"VOL001|512|dds|/dev/nst0", true},
        {"VOL001|512|dds", false},            // fewer than three separators
        {"-x|512|dds|/dev/nst0", false},      // a volume id that would be a switch
        {"VOL001|5k|dds|/dev/nst0", false},   // not a number
        {"VOL001|512|spool|/dev/nst0", false},  // no such device type
        {"VOL001|512|dds|nst0", false},       // not an absolute device
    };
    for (const auto& k : cases) {
        w.request(rio::label_volume, k.payload);
        const std::int32_t pid = w.word();
        if (!k.started) {
            EXPECT_EQ(pid, -1) << k.payload;
            continue;
        }
        EXPECT_GT(pid, 1) << k.payload;
        // Holds only while the script is in its one-second sleep.
        EXPECT_FALSE(fs::exists(record)) << "answered before the labeller ends";
        ASSERT_TRUE(qortest::soon([&] { return fs::exists(record); }));
        EXPECT_EQ(qortest::read_file(record), "-menuresponse\n-quiet\n-background\n-volid\nVOL001\n-tapeblock\n512\n"
                                              "-devtype\ndds\n/dev/nst0\n");
        // kill with signal 0 still succeeds for a child that has ended but was not waited for, so
        // its failure shows that the process was reaped.
        EXPECT_TRUE(qortest::soon([&] { return kill(pid, 0) != 0; })) << "the labeller is reaped";
    }
}

TEST(RemoteAgent, AnUntrustedPeerIsRefused) {
    AgentHost h;
    qortest::write_file(h.inst / "trustedhosts", "# backup hosts\n192.0.2.7\n");
    rio::set_reports(false);
    // The connection itself succeeds, because xinetd accepts it. The refusal shows only when the
    // first request gets no reply.
    int c = strt_rkvlio("localhost");
    ASSERT_GE(c, 0);
    EXPECT_EQ(rfileOp(c, rio::file_kind, "/dev/null"), rio::kReceiveFailed);
    close(c);
    rio::set_reports(true);
    // Polled, because the log is written by another process at its own pace.
    EXPECT_TRUE(qortest::soon([&] { return h.log().find("127.0.0.1 port ") != std::string::npos; })) << h.log();
    // The next connection gets a new agent, which reads the changed list, so xinetd needs no
    // restart.
    qortest::write_file(h.inst / "trustedhosts", "localhost\n");
    c = strt_rkvlio("localhost");
    ASSERT_GE(c, 0);
    EXPECT_EQ(rfileOp(c, rio::file_kind, "/dev/null"), 2);
    EXPECT_EQ(kill_rkvlio(c), 0);
}

TEST(RemoteAgent, ConsoleRelayWritesOnlyToTerminals) {
    // Declared before the agent's host, since the login record below names this terminal.
    qortest::Console con;
    qortest::TempDir acc("qorutmp");
    // The user is logged in on the test's terminal.
    {
        FILE* f = fopen((acc / "utmp").c_str(), "wb");
        utmp u{};
        u.ut_type = USER_PROCESS;
        std::snprintf(u.ut_user, sizeof u.ut_user, "%s", "alice");
        // The record holds the line without its directory, so the five characters of "/dev/" are
        // skipped: "/dev/pts/3" becomes "pts/3".
        std::snprintf(u.ut_line, sizeof u.ut_line, "%s", con.arg().c_str() + 5);
        fwrite(&u, sizeof u, 1, f);
        fclose(f);
    }
    AgentHost h({"QOR_UTMP=" + acc / "utmp"});
    const std::string plain = h.work / "plain";
    qortest::write_file(plain, "");
    int c = strt_rkvlio("localhost");
    ASSERT_GE(c, 0);
    EXPECT_GE(qor::doremotestf(c, rio::device_message, con.arg() + '\0', "to the device\n"), 0);
    // The result says only that the request went through. That nothing was written is shown by the
    // file, read at the end.
    EXPECT_GE(qor::doremotestf(c, rio::device_message, plain + '\0', "never to a file\n"), 0);
    EXPECT_GE(qor::doremotestf(c, rio::user_message, std::string("alice") + '\0', "to the user\n"), 0);
    // In service mode the connection is the agent's standard output and
    // input: console output is dropped, a console answer is empty.
    EXPECT_GE(qor::doremotestf(c, rio::console_output, "ignore", "not on the connection\n"), 0);
    char w[4];
    qor::layout::put_be32(w, rio::console_answer);
    // The request is a lone word, and its reply is a length word of 0 with no text after it.
    ASSERT_EQ(write(c, w, 4), 4);
    ASSERT_EQ(readn(c, w, 4), 4);
    EXPECT_EQ(qor::layout::get_bei32(w), 0);
    EXPECT_EQ(rfileOp(c, rio::file_kind, "/dev/null"), 2) << "the connection is in step";
    EXPECT_EQ(kill_rkvlio(c), 0);
    // Messages are handled in the order sent, and the user's came last. Once it shows, the device
    // message must be there already and the plain file has had its chance to be written, so both
    // are checked without waiting.
    EXPECT_TRUE(qortest::soon([&] { return con.text().find("to the user\n") != std::string::npos; })) << con.text();
    EXPECT_NE(con.text().find("to the device\n"), std::string::npos);
    EXPECT_EQ(qortest::read_file(plain), "");
}

namespace {

// A run on this host as the agent finds it: its id registry naming its
// queue, and an engine that answers status commands and operator answers.
struct FakeRun {
    // Its number serves as run id, queue key and registry name, so the members and the constructor
    // body depend on it being set first.
    qortest::RunId id;
    int queue = -1;
    std::thread engine;
    std::string block = std::string(1488, '\0');
    explicit FakeRun(int k) : id(k) {
        // IPC_EXCL makes the call fail on an existing queue rather than share one that belongs to
        // something else.
        queue = msgget(id.id, IPC_CREAT | IPC_EXCL | 0600);
        std::string words(4 * qor::kRestoreRegistryWords, '\0');
        // Written with put_i32 and not in the big-endian order of the wire, since the registry is
        // a local file.
        qor::layout::put_i32(words.data() + 4 * qor::regw::queue_key, id.id);
        qortest::write_file(qor::registry_path(id.id), words);
        // The pattern runs through all 256 byte values, nulls included, so a status block handled
        // as a C string would arrive cut short.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
        // Started last, because the thread uses the queue and the block from its first moment.
        engine = std::thread([this] { answer(); });
    }
    ~FakeRun() {
        // Removing the queue is what ends the thread, so it must come before the join. After a
        // QUIT the queue is already gone and the call merely fails.
        msgctl(queue, IPC_RMID, nullptr);
        engine.join();
    }
    void answer() {
        // The long must come first, as the message queue calls require.
        struct {
            long type;
            char text[2048];
        } m;
        for (;;) {
            ssize_t r = -1;
            for (long type : {qor::kStatusCommandType, qor::kOperatorAnswerType}) {
                // Two message types are served by one thread. A blocking receive on one would
                // leave the other unanswered, so both are polled, with a pause of 5 ms when
                // neither has a message.
                r = msgrcv(queue, &m, sizeof m.text, type, MSG_NOERROR | IPC_NOWAIT);
                if (r >= 0) break;
            }
            if (r < 0) {
                // The queue is gone, removed either during the call or before it. Other errors,
                // such as an empty queue, lead to another round.
                if (errno == EIDRM || errno == EINVAL) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const std::string text(m.text);
            // A message reads "<asker> <command>": for "4711 STATUS" the asker is 4711 and the
            // command STATUS. The reply is sent with the asker as its type, which is how it finds
            // the right receiver.
            const long asker = std::stol(text);
            const std::string command = text.substr(text.find(' ') + 1);
            if (command == "QUIT") {
                // The run stops: its queue goes with it, unanswered.
                msgctl(queue, IPC_RMID, nullptr);
                return;
            }
            // m.type still holds the type received, which tells an operator answer from a status
            // command, so the reply has to be built before the type is overwritten.
            std::string reply = command == "BINARYSTATUS" ? block
                                : m.type == qor::kOperatorAnswerType ? "answer " + command
                                                                     : "status of run " + std::to_string(id.id);
            // Text replies end in a null, while the binary block goes out at its exact 1488 bytes.
            if (command != "BINARYSTATUS") reply.push_back('\0');
            m.type = asker;
            std::memcpy(m.text, reply.data(), reply.size());
            msgsnd(queue, &m, reply.size(), 0);
        }
    }
};

}  // namespace

TEST(RemoteAgent, StatusRequestsReachTheRunAndGoOnToTheHostOfItsContact) {
    AgentHost h;
    FakeRun run(1);
    Wire w;
    ASSERT_GE(w.fd, 0);
    // The run id is passed as four raw bytes, so a caller chooses their order. The text goes
    // without a null, and the reply is a length word and that many bytes.
    auto ask = [&](std::int32_t code, std::string pid_word, const std::string& text) {
        w.words({code});
        w.bytes(pid_word);
        w.words({static_cast<std::int32_t>(text.size())});
        w.bytes(text);
        const std::int32_t n = w.word();
        return n < 0 ? std::string("<none>") : w.take(static_cast<std::size_t>(n));
    };
    char be[4], le[4];
    qor::layout::put_bei32(be, run.id.id);
    // The same id with its bytes reversed. Id 300 is 2C 01 00 00 in this order and would read as
    // 738,263,040 on the wire, far above 65535, so for small ids the two orders can be told apart.
    qor::layout::put_i32(le, run.id.id);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 1488 binary bytes.
    EXPECT_TRUE(ask(rio::status_command, std::string(be, 4), "BINARYSTATUS") == run.block);
    EXPECT_EQ(ask(rio::operator_answer, std::string(be, 4), "GO"), "answer GO");
    // A small run id may come in the asker's byte order.
    if (run.id.id <= 65535) {
        EXPECT_EQ(ask(rio::status_command, std::string(le, 4), "STATUS"), "status of run " + std::to_string(run.id.id));
    }

    // A contact file naming another host: the request goes on to that
    // host's agent for the engine the contact names.
    qortest::RunId front(2);
    // front has an id but neither queue nor engine here. An answer can therefore only come from
    // following the contact to the fake run's id.
    ASSERT_TRUE(qor::write_contact(front.id, {-1, "localhost", run.id.id}));
    std::string text = "STATUS";
    // The string is both request and reply: it goes in as the command and comes back as the
    // answer.
    qor::getremstat(qor::kStatusCommandType, "localhost", front.id, text);
    EXPECT_EQ(text, "status of run " + std::to_string(run.id.id));

    // A stop that ends the run before it answers is taken as done.
    text = "QUIT  ";
    // The fake engine compares with "QUIT" exactly, so the trailing blanks must be gone by the
    // time the command reaches it. This ends the fake run, so nothing after this point may ask it
    // anything.
    qor::getremstat(qor::kStatusCommandType, "localhost", run.id.id, text);
    EXPECT_EQ(text, qortest::catalogue_text(h.inst, 217));

    // No such run: the warning, then the connection ends.
    qortest::RunId none(3);
    char nw[4];
    qor::layout::put_bei32(nw, none.id);
    // Here the id has neither registry, queue nor contact.
    EXPECT_EQ(ask(rio::status_command, std::string(nw, 4), "STATUS"), "Warning: Unable to access Qorvane.\n");
    EXPECT_EQ(w.word(), INT32_MIN) << "the connection is over";
}

// The engines write their list and error files on another host through its
// agent.
TEST(RemoteAgent, RunsWriteTheirListFilesOnAnotherHost) {
    AgentHost h;
    // The "localhost:" prefix sends the list files through the agent, although they land on this
    // same machine, where the test can read them directly.
    const std::string src = h.work / "src", vol = h.work / "vol", target = h.work / "target";
    fs::create_directories(src + "/sub");
    qortest::write_file(src + "/sub/file.txt", "data");
    fs::create_directory(target);
    const std::string blist = h.work / "backup.list", rlist = h.work / "restore.list";
    auto b = qortest::run(h.inst.program("qorbackup"), {"-omessagedev", "null", "-compress", "none", "-listfile",
                                                        "localhost:" + blist, "-p", src, vol});
    ASSERT_EQ(b.status, 0) << b.out << b.err << h.log();
    EXPECT_NE(qortest::read_file(blist).find("file.txt"), std::string::npos) << qortest::read_file(blist);
    auto r = qortest::run(h.inst.program("qorrestore"),
                          {"-omessagedev", "null", "-report", "names", "-listfile", "localhost:" + rlist, "-p", target, vol});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(qortest::read_file(rlist).find("file.txt"), std::string::npos) << qortest::read_file(rlist);
    // The data must arrive as well: writing the list through the agent must not disturb the
    // restore itself.
    EXPECT_EQ(qortest::read_file(target + "/sub/file.txt"), "data");
}

// A backup that stands still (its volume a pipe nobody reads) is asked for
// its status through the agent, as another host's screens ask, and stopped
// the same way.
TEST(RemoteAgent, ARunningBackupsStatusServerAnswersThroughTheAgent) {
    AgentHost h;
    qortest::Console con;
    const std::string src = h.work / "src", vol = h.work / "volume";
    fs::create_directories(src);
    for (int i = 0; i < 10; ++i) qortest::write_file(src + "/f" + std::to_string(i), std::string(30000, 'a' + i));
    qortest::make_fifo(vol);
    qortest::Children kids;
    const pid_t run = kids.exec_quiet(h.inst.program("qorbackup"),
                                      {"qorbackup", "-omessagedev", con.arg(), "-compress", "none", "-p", src, vol});
    const qortest::RunSweep sweep{run};
    std::string block;
    ASSERT_TRUE(qortest::soon([&] {
        // Set again on each round, because the call replaces the command with its reply.
        block = "BINARYSTATUS";
        qor::getremstat(qor::kStatusCommandType, "localhost", run, block);
        // A block of full size may come before the backup has reached a file, so the wait goes on
        // until a file name shows in it.
        return block.size() == 1488 && block.find("/f") != std::string::npos;
    })) << block.size() << con.text();
    std::string text = "status";
    qor::getremstat(qor::kStatusCommandType, "localhost", run, text);
    EXPECT_NE(text.find("f"), std::string::npos) << text;
    // kvlc with a host prefix goes the same way.
    auto k = qortest::run(h.inst.program("kvlc"), {"localhost:" + std::to_string(run), "status"});
    EXPECT_EQ(k.status, 0) << k.out << k.err;
    EXPECT_NE(k.out.find("Backup status at"), std::string::npos) << k.out;
    text = "quit";
    qor::getremstat(qor::kStatusCommandType, "localhost", run, text);
    // The reply to the quit is not looked at; the exit status is what shows that the run stopped.
    // 252 is the status of a backup ended this way.
    EXPECT_EQ(qortest::wait_child(run, std::chrono::seconds(20)), 252) << con.text();
}

// A backup's index on another host is made there, through its agent.
TEST(RemoteAgent, ABackupWritesItsIndexOnAnotherHost) {
    AgentHost h;
    const std::string src = h.work / "src", vol = h.work / "vol", index = h.work / "there.idx";
    fs::create_directories(src + "/d");
    qortest::write_file(src + "/d/file", "data");
    auto b = qortest::run(h.inst.program("qorbackup"), {"-omessagedev", "null", "-compress", "none", "-index",
                                                        "localhost:" + index, "-p", src, vol});
    ASSERT_EQ(b.status, 0) << b.out << b.err << h.log();
    std::int32_t date = 0;
    // Read directly from disk, which shows that the index is complete before the agent is asked to
    // parse it.
    EXPECT_EQ(qor::indexfile::check_index(index, date), 0);
    Wire w;
    ASSERT_GE(w.fd, 0);
    w.request(rio::parse_index, index);
    ASSERT_EQ(w.word(), 0);
    std::set<std::string> listed;
    walk_tree(w, "/", listed);
    // Either form is accepted, because the backup's top directory may stand as a "." level in the
    // tree.
    EXPECT_TRUE(listed.count("d/file") || listed.count("./d/file")) << listed.size();
}
