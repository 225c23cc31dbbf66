// qor-test-class: slow
// Backups onto devices of "another host" and restores from them: the dump
// and load device servers under xinetd on loopback, with an install
// directory of their own.
#include <gtest/gtest.h>
#include <thread>
#include <sys/file.h>

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <ctime>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/layout.h"
#include "tests/fixture/answer.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/operator_run.h"
#include "tests/fixture/tree.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/xinetd.h"
#include "tests/road/road_tape.h"

namespace fs = std::filesystem;

namespace {

// A tree of a file of some megabytes, small and empty files and a symlink.
void make_tree(const std::string& d) {
    qortest::make_dirs(d + "/a/b");
    qortest::make_file(d + "/big", 3 << 20);
    qortest::make_file(d + "/a/small", 6);
    qortest::make_file(d + "/a/b/empty", 0);
    qortest::make_symlink("../big", d + "/a/link");
    // Read once after their last change: reading them again leaves their
    // access times alone, so two backups of the tree record the same.
    const timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
    for (const char* p : {"/big", "/a/small", "/a/b/empty", "/a/link", "/a/b", "/a", ""})
        ASSERT_EQ(utimensat(AT_FDCWD, (d + p).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << p;
    usleep(20000);
    for (const auto& e : fs::recursive_directory_iterator(d))
        if (e.is_regular_file()) (void)qortest::read_file(e.path());
}

// Waits until xinetd has logged `n` ends of the service (the first is the
// fixture's probe of the port, which closes at once and is refused).
std::vector<int> statuses(const qortest::Xinetd& x, std::size_t n, const std::string& service = "rqorddev") {
    (void)qortest::soon([&] { return x.exit_statuses(service).size() >= n; });
    return x.exit_statuses(service);
}

// The same in order of status.
std::vector<int> sorted_statuses(const qortest::Xinetd& x, std::size_t n, const std::string& service = "rqorddev") {
    auto st = statuses(x, n, service);
    std::sort(st.begin(), st.end());
    return st;
}

// The device host (its own install directory, its server under xinetd) and
// the run's host, in that order, so that the run's install directory is the
// one the environment names while both live.
struct Hosts {
    qortest::InstallDir device_host;
    qortest::EngineInstall e;
    qortest::TempDir work{"qorrdev"};
    std::unique_ptr<qortest::Xinetd> xinetd;
    std::string src = work / "src", target = work / "target";
    explicit Hosts(const std::string& tapes = "") {
        if (!tapes.empty()) qortest::write_file(device_host / "simtape", tapes);
        xinetd = std::make_unique<qortest::Xinetd>(
            e.inst, std::vector<qortest::XinetdService>{{"rqorddev", "", {}, {}, device_host.path()},
                                                        {"rqorldev", "", {}, {}, device_host.path()}});
        make_tree(src);
        fs::create_directory(target);
    }
    qortest::RunResult backup(std::vector<std::string> args, const qortest::RunId& id,
                              const std::vector<std::string>& env = {}) {
        args.push_back(id.word());
        auto o = e.opts();
        o.env.insert(o.env.end(), env.begin(), env.end());
        return qortest::run(e.inst.program("qorddisk"), args, o);
    }
    std::string log() { return qortest::read_file(e.inst / "log/backup.log"); }
    void expect_restored() {
        auto diff = qortest::run("/usr/bin/diff", {"-r", "--no-dereference", src, target});
        EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    }
};

}  // namespace

// A remote disk file holds what a local one made with the same switches
// holds, apart from the start record's times, and a restore through the
// load device server gives the tree back byte for byte.
TEST(RemoteDumpDevice, DiskFileVolumeEqualsALocalOne) {
    Hosts h;
    const std::string remote_vol = h.work / "remote.vol", local_vol = h.work / "local.vol";
    qortest::RunId d2(2);
    // Through the commands, as a user runs them.
    auto r = qortest::run(h.e.inst.program("qorbackup"), {"-compress", "none", "-R", "localhost", "-p", h.src, remote_vol},
                          h.e.opts());
    ASSERT_EQ(r.status, 0) << r.out << r.err << h.log();
    auto l = h.backup({"-compress", "none", "-p", h.src, local_vol}, d2);
    ASSERT_EQ(l.status, 0) << l.out << l.err << h.log();
    struct stat st {};
    ASSERT_EQ(stat(remote_vol.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string a = qortest::read_file(remote_vol), b = qortest::read_file(local_vol);
    ASSERT_EQ(a.size(), b.size());
    // Where they differ, each holds a time of this hour: its run's start.
    const auto now = static_cast<std::int64_t>(time(nullptr));
    auto time_word = [&](const std::string& v, std::size_t at) {
        const auto w = static_cast<std::int64_t>(qor::layout::get_bei32(v.data() + at));
        return w > now - 3600 && w <= now;
    };
    int differing = 0;
    for (std::size_t i = 0; i + 4 <= a.size(); i += 4)
        if (a.compare(i, 4, b, i, 4) != 0) {
            ++differing;
            EXPECT_TRUE(time_word(a, i) && time_word(b, i))
                << "word at " << i << " of " << a.size() << ": " << qor::layout::get_bei32(a.data() + i) << " "
                << qor::layout::get_bei32(b.data() + i) << " now " << now;
        }
    EXPECT_LE(differing, 4);
    auto rr = qortest::run(h.e.inst.program("qorrestore"), {"-R", "localhost", "-p", h.target, remote_vol}, h.e.opts());
    ASSERT_EQ(rr.status, 0) << rr.out << rr.err << qortest::read_file(h.e.inst / "log/restore.log");
    h.expect_restored();
    // A verify reads it the same way.
    auto vr = qortest::run(h.e.inst.program("qorverify"), {"-R", "localhost", "-p", h.src, remote_vol}, h.e.opts());
    EXPECT_EQ(vr.status, 0) << vr.out << vr.err << qortest::read_file(h.e.inst / "log/restore.log");
    // Each load server ended when its client went away (the first is the
    // probe).
    EXPECT_EQ(sorted_statuses(*h.xinetd, 3, "rqorldev"), (std::vector<int>{1, 41, 41}));
    EXPECT_EQ(sorted_statuses(*h.xinetd, 2), (std::vector<int>{0, 1}));
}

// A restore through the load device server that reads in buffers larger
// than a pipe holds gets every block of a disk volume.
TEST(RemoteLoadDevice, ReadsLargerThanAPipeComeWhole) {
    Hosts h;
    const std::string vol = h.work / "big-reads.vol";
    qortest::write_file(h.src + "/large", std::string(3 * 1024 * 1024, 'x') + "end");
    qortest::RunId dump(2), load(3);
    auto b = h.backup({"-compress", "none", "-p", h.src, vol}, dump);
    ASSERT_EQ(b.status, 0) << b.out << b.err << h.log();
    auto r = qortest::run(h.e.inst.program("qorltape"),
                          {"-omessagedev", "null", "-progbuffer", "262144", "-R", "localhost", "-p", h.target, vol,
                           load.word()},
                          h.e.opts());
    ASSERT_EQ(r.status, 0) << r.out << r.err << qortest::read_file(h.e.inst / "log/restore.log");
    h.expect_restored();
}

// A remote backup whose volume directory is missing ends at its mount
// question with that error; the device server ends with it, quietly.
TEST(RemoteDumpDevice, ARunThatEndsAtItsMountQuestionEndsTheServerQuietly) {
    Hosts h;
    auto r = qortest::run(h.e.inst.program("qorbackup"),
                          {"-omessagedev", "null", "-R", "localhost", "-p", h.src, h.work / "nodir/x.vol"}, h.e.opts());
    EXPECT_EQ(r.status, 2) << r.out << r.err << h.log();
    EXPECT_EQ(sorted_statuses(*h.xinetd, 2), (std::vector<int>{0, 1}));
    EXPECT_EQ(qortest::read_file(h.device_host / "log/rqdumpsrv.log").find("assertion"), std::string::npos);
}

// Simulated tapes of the device host, written and read through the
// servers: a volume change onto a second drive, a write error and a read
// error the operator answers with RETRY, which the servers meet by opening
// the drive again.  Each restores completely.
TEST(RemoteDevices, TapeVolumeChangesAndRetriesCrossTheConnection) {
    struct Case {
        const char* name;
        std::string dump_options, load_options;  // image options of /dev/nst0
        std::vector<qortest::Answer> dump_answers, load_answers;
        std::vector<std::string> switches;
        std::string devices = "/dev/nst0";
        std::vector<std::string> load_switches = {};
        // Another backup's bytes in the tape file behind the first volume.
        bool other_file_behind = false;
    };
    const qortest::Answer next{"Mount volume", "GO /dev/nst1"}, retry{"Answer RETRY", "RETRY"};
    const Case cases[] = {
        {"two volumes", "capacity=1048576", "", {next}, {next}, {}},
        {"write error, retry", "eio=0:3:1", "", {retry}, {}, {}},
        {"read error, retry", "", "eio=0:5:1", {}, {retry}, {}},
        {"read error in records of four blocks, retry", "", "eio=0:5:1", {}, {retry}, {"-progbuffer", "131072", "-tapeblock", "32768"},
         "/dev/nst0", {"-progbuffer", "131072", "-tapeblock", "32768"}},
        // file marks between the tape files of one dump
        {"tape files of a megabyte", "", "", {}, {}, {"-partition", "1048576"}},
        // the block count starts again at each file mark, so the retry
        // goes back to the failed record of the second tape file
        {"read error in the second tape file, retry", "", "eio=1:5:1", {}, {retry}, {"-partition", "1048576"}},
        // one connection and server per drive
        {"two drives in parallel", "", "", {}, {next}, {"-parallel"}, "/dev/nst0 /dev/nst1"},
        // a file mark ends the volume: what follows it is not read
        {"volumes read as partitions", "capacity=1048576", "", {next}, {next}, {}, "/dev/nst0", {"-partition"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::TempDir images{"qorrdevimg"};
        auto map = [&](const std::string& options) {
            return "/dev/nst0 " + images / "a.img " + options + "\n/dev/nst1 " + images / "b.img\n";
        };
        Hosts h(map(c.dump_options));
        qortest::RunId dump(4), load(5);
        std::vector<std::string> args = c.switches;
        args.insert(args.end(), {"-compress", "none", "-R", "localhost", "-p", h.src, c.devices});
        auto o = qortest::run_with_operator(h.e, "qorddisk", args, dump, c.dump_answers);
        EXPECT_EQ(o.answered, c.dump_answers.size()) << o.shown;
        ASSERT_EQ(o.status, 0) << o.shown << h.log();
        EXPECT_FALSE(dump.leftovers());
        qortest::write_file(h.device_host / "simtape", map(c.load_options));
        if (c.other_file_behind) {
            // Through a map of this host's naming the same image.
            qortest::write_file(h.e.inst / "simtape", map(""));
            ASSERT_NO_FATAL_FAILURE(qortest::write_second_tape_file("/dev/nst0", std::string(32768, 'x')));
            fs::remove(h.e.inst / "simtape");
        }
        std::vector<std::string> load_args = c.load_switches;
        load_args.insert(load_args.end(), {"-R", "localhost", "-p", h.target, "/dev/nst0"});
        auto l = qortest::run_with_operator(h.e, "qorltape", load_args, load, c.load_answers);
        EXPECT_EQ(l.answered, c.load_answers.size()) << l.shown;
        ASSERT_EQ(l.status, 0) << l.shown << qortest::read_file(h.e.inst / "log/restore.log");
        h.expect_restored();
        EXPECT_FALSE(load.leftovers());
        const std::size_t servers = c.devices == "/dev/nst0" ? 1 : 2;
        EXPECT_EQ(sorted_statuses(*h.xinetd, 1 + servers), (std::vector<int>(servers + 1, 0) = [&] {
                      std::vector<int> v(servers + 1, 0);
                      v[servers] = 1;
                      return v;
                  }()));
    }
}

// A disk file of the device host that fills in the middle of a block (a
// file size limit on the server): the torn block is taken back, the rest
// goes onto the next volume, and the two volumes restore the tree whole.
// A device host whose server may write files of at most `limit` bytes, a
// tree and the two volumes of a backup that fills the first.  Ignored, the
// signal leaves a write short.
struct LimitedDisk {
    qortest::TempDir work;
    qortest::EngineInstall e;
    std::string limited = work / "limited";
    std::unique_ptr<qortest::Xinetd> x;
    std::string src = work / "src", target = work / "target", first = work / "first.vol", second = work / "second.vol";
    LimitedDisk(const char* name, std::uintmax_t limit) : work{name} {
        qortest::write_file(limited, "#!/bin/sh\ntrap '' XFSZ\nexec prlimit --fsize=" + std::to_string(limit) + " -- " +
                                         e.inst.program("rqorddev") + " \"$@\"\n");
        chmod(limited.c_str(), 0755);
        x = std::make_unique<qortest::Xinetd>(e.inst, std::vector<qortest::XinetdService>{{"rqorddev", limited, {}, {}}});
        make_tree(src);
        fs::create_directory(target);
    }
    qortest::OperatorRun backup(qortest::RunId& run) {
        return qortest::run_with_operator(e, "qorddisk", {"-compress", "none", "-R", "localhost", "-p", src, first}, run,
                                          {{"Mount volume", "GO " + second}});
    }
    qortest::OperatorRun restore(qortest::RunId& run) {
        return qortest::run_with_operator(e, "qorltape", {"-p", target, first}, run, {{"Mount volume", "GO " + second}});
    }
    void expect_tree_back() {
        auto diff = qortest::run("/usr/bin/diff", {"-r", "--no-dereference", src, target});
        EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    }
};

TEST(RemoteDumpDevice, ADiskFileFullInTheMiddleOfABlockKeepsNoTornBlock) {
    // The limit falls inside a 32 KiB block.
    LimitedDisk d("qorrdevfull", 2000000);
    qortest::RunId dump(8), load(9);
    auto o = d.backup(dump);
    EXPECT_EQ(o.answered, 1u) << o.shown;
    ASSERT_EQ(o.status, 0) << o.shown << qortest::read_file(d.e.inst / "log/backup.log");
    const auto size = fs::file_size(d.first);
    EXPECT_LE(size, 2000000u);
    // Whole blocks, then at most the disk-full marker.
    EXPECT_TRUE(size % 32768 == 0 || size % 32768 == 8) << size << ": a torn block was left on the first volume";
    auto l = d.restore(load);
    EXPECT_EQ(l.answered, 1u) << l.shown;
    ASSERT_EQ(l.status, 0) << l.shown << qortest::read_file(d.e.inst / "log/restore.log");
    d.expect_tree_back();
    EXPECT_FALSE(dump.leftovers());
    EXPECT_FALSE(load.leftovers());
}

// The server writes the blocks of the window that have arrived in one go;
// a disk that fills up inside such a write still ends the volume where
// block by block it would: behind the last block whose end marker fits.
TEST(RemoteDumpDevice, ADiskThatFillsUpInsideTheWindowEndsTheVolumeBehindTheLastBlockWithRoomForItsMarker) {
    constexpr std::uintmax_t kBlock = 32768, kMarker = 8;
    const struct {
        std::uintmax_t limit, blocks;
    } cases[] = {
        {61 * kBlock + 4, 60},        // block 61 fits, its marker does not
        {61 * kBlock + kMarker, 61},  // block 61 and its marker fill the disk
        {61 * kBlock + 20000, 61},    // the limit falls inside block 62
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        LimitedDisk d("qorrdevfill", c.limit);
        qortest::RunId dump(8), load(9);
        auto o = d.backup(dump);
        ASSERT_EQ(o.status, 0) << o.shown;
        EXPECT_EQ(fs::file_size(d.first), c.blocks * kBlock + kMarker);
        const std::string volume = qortest::read_file(d.first);
        const std::string marker = volume.substr(volume.size() - kMarker);
        EXPECT_EQ(qor::layout::get_i32(marker.data()), 0x31020001);
        EXPECT_EQ(qor::layout::get_i32(marker.data() + 4), -255);
        auto l = d.restore(load);
        ASSERT_EQ(l.status, 0) << l.shown;
        d.expect_tree_back();
        EXPECT_FALSE(dump.leftovers());
        EXPECT_FALSE(load.leftovers());
    }
}

namespace {

// One connection to the device host's server, spoken by hand.
struct Wire {
    int fd = -1;
    explicit Wire(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
    }
    ~Wire() { close(fd); }
    // A server that ended at a request may not take what follows: such
    // writes fail quietly.
    void words(std::initializer_list<std::int32_t> ws) {
        for (std::int32_t w : ws) {
            char b[4];
            qor::layout::put_bei32(b, w);
            (void)::send(fd, b, 4, MSG_NOSIGNAL);
        }
    }
    void bytes(const std::string& b) { (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
    std::string take(std::size_t n) {
        std::string s(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = read(fd, s.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        s.resize(got);
        return s;
    }
    // Until the server closes the connection.
    void drain() {
        qortest::await_server_read(fd);
        shutdown(fd, SHUT_WR);
        char b[4096];
        while (read(fd, b, sizeof b) > 0) {
        }
    }
    void start(const std::string& block, std::int32_t eot_length = 128) {
        words({static_cast<std::int32_t>(block.size() + 1)});
        bytes(block + '\0');
        ASSERT_EQ(take(4).size(), 4u);
        words({eot_length});
        for (int i = 0; i < 32; ++i) words({-1});
    }
};

}  // namespace

// Framing the server cannot take ends it at once, each with its status.
TEST(RemoteDumpDevice, TheServerEndsOnBadFramingWithItsStatus) {
    Hosts h;
    const int port = h.xinetd->port("rqorddev");
    const std::string vol = h.work / "v";
    struct Case {
        const char* name;
        std::function<void(Wire&)> speak;
        int status;
    } cases[] = {
        {"argument block too long", [](Wire& w) { w.words({40000}); }, 11},
        {"argument block cut short", [](Wire& w) { w.words({100}); w.bytes("0^x"); }, 10},
        {"FAKE_EOT block of 129 bytes", [](Wire& w) { w.start("0^-p^/tmp^/tmp/none", 129); }, 11},
        {"data longer than the block buffer",
         [&](Wire& w) {
             w.start("0^-pipename^" + h.work / "pipe" + "^-p^/tmp^" + vol);
             ASSERT_EQ(w.take(52).size(), 52u);
             w.bytes(std::string(280, '\0'));
             ASSERT_EQ(w.take(20).size(), 20u);  // open reply
             ASSERT_EQ(w.take(20).size(), 20u);  // ready
             w.words({1, 491521});
         },
         42},
        {"a volume name that is a planted symbolic link",
         [&](Wire& w) {
             w.start("0^-overwrite^-p^/tmp^" + h.work / "link");
             ASSERT_EQ(w.take(52).size(), 52u);
             w.bytes(std::string(280, '\0'));
             const std::string r = w.take(20);
             ASSERT_EQ(r.size(), 20u);
             EXPECT_EQ(qor::layout::get_bei32(r.data() + 4), 1) << "open failed";
         },
         100},
    };
    qortest::write_file(h.work / "victim", "kept\n");
    fs::create_symlink(h.work / "victim", h.work / "link");
    std::size_t seen = statuses(*h.xinetd, 1).size();  // the fixture's probe
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Wire w(port);
            c.speak(w);
            w.drain();
        }
        auto st = statuses(*h.xinetd, ++seen);
        ASSERT_EQ(st.size(), seen);
        EXPECT_EQ(st.back(), c.status);
    }
    // The run's -pipename file is the run's host's: the server makes none.
    EXPECT_FALSE(fs::exists(h.work / "pipe"));
    EXPECT_EQ(qortest::read_file(h.work / "victim"), "kept\n");
}

// A server that is not what the client expects ends the run with a message
// naming what went wrong and a status that is not 0.
TEST(RemoteDumpDevice, AServerThatAnswersWronglyEndsTheRun) {
    qortest::TempDir work{"qorrdevbad"};
    const std::string revision3 = work / "rev3", silent = work / "silent";
    qortest::write_file(revision3, "#!/bin/sh\nhead -c 4 >/dev/null\nprintf '\\000\\000\\000\\003'\ncat >/dev/null\n");
    qortest::write_file(silent, "#!/bin/sh\nexit 0\n");
    chmod(revision3.c_str(), 0755);
    chmod(silent.c_str(), 0755);
    fs::create_directory(work / "src");
    qortest::write_file(work / "src/f", "f\n");
    struct Case {
        const char* name;
        std::string server, shown;
    } cases[] = {
        {"another revision", revision3, "speaks another revision of the protocol"},
        {"no answer: the server refused the run", silent, "refused by localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::EngineInstall e;
        qortest::Xinetd x(e.inst, {{"rqorddev", c.server, {}, {}}});
        qortest::RunId id(6);
        auto r = qortest::run(e.inst.program("qorddisk"),
                              {"-R", "localhost", "-p", work / "src", work / "vol", id.word()}, e.opts());
        EXPECT_NE(r.status, 0);
        const std::string log = qortest::read_file(e.inst / "log/backup.log");
        EXPECT_NE((r.out + r.err + log).find(c.shown), std::string::npos) << r.out << r.err << log;
        EXPECT_FALSE(id.leftovers());
        EXPECT_FALSE(fs::exists(work / "vol"));
    }
}

// The load device server: each request it cannot take ends it with its
// status; a stray request is read as a read, a name it cannot use is
// answered 17 and another asked for.
TEST(RemoteLoadDevice, TheServerAnswersOrEndsWithItsStatus) {
    Hosts h;
    const int port = h.xinetd->port("rqorldev");
    const std::string input = h.src + "/big";
    auto opened = [&](Wire& w) {
        w.words({static_cast<std::int32_t>(("qorltape^-p^/tmp^" + input).size() + 1)});
        w.bytes("qorltape^-p^/tmp^" + input + '\0');
        w.words({71, 1000000});
        const std::string hs = w.take(20), open = w.take(20), ready = w.take(20);
        ASSERT_EQ(qor::layout::get_bei32(hs.data()), 1000000);
        ASSERT_EQ(qor::layout::get_bei32(open.data() + 4), 0) << "opened";
        ASSERT_EQ(qor::layout::get_bei32(ready.data()), 19);
    };
    struct Case {
        const char* name;
        std::function<void(Wire&)> speak;
        int status;
    } cases[] = {
        {"argument block too long", [](Wire& w) { w.words({40000}); }, 15},
        {"handshake cut short", [](Wire& w) { w.words({2}); w.bytes(std::string("x\0", 2)); w.words({71}); }, 19},
        {"not 73 after 72",
         [](Wire& w) {
             w.words({2});
             w.bytes(std::string("x\0", 2));
             w.words({72, 1000000, 21, 4});
         },
         121},
        {"a read longer than the buffer", [&](Wire& w) { opened(w); w.words({1, 40000000}); }, 41},
        {"a stray request is a read; a name that is no volume is asked again",
         [&](Wire& w) {
             opened(w);
             w.words({2, 100});
             const std::string r = w.take(20);
             EXPECT_EQ(qor::layout::get_bei32(r.data()), 6);
             EXPECT_EQ(qor::layout::get_bei32(r.data() + 16), 100);
             EXPECT_EQ(w.take(100).size(), 100u);
             w.words({7, 0, 6, static_cast<std::int32_t>(h.src.size())});
             w.bytes(h.src);  // a directory
             EXPECT_EQ(qor::layout::get_bei32(w.take(20).data()), 17);
             w.words({1, 0});  // not a device name
         },
         199},
        {"an input that is a planted symbolic link",
         [&](Wire& w) {
             const std::string block = "qorltape^-p^/tmp^" + h.work / "link";
             w.words({static_cast<std::int32_t>(block.size() + 1)});
             w.bytes(block + '\0');
             w.words({71, 1000000});
             (void)w.take(20);
             EXPECT_NE(qor::layout::get_bei32(w.take(20).data() + 4), 0) << "not opened";
         },
         255},
    };
    fs::create_symlink(input, h.work / "link");
    std::size_t seen = statuses(*h.xinetd, 1, "rqorldev").size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Wire w(port);
            c.speak(w);
            w.drain();
        }
        auto st = statuses(*h.xinetd, ++seen, "rqorldev");
        ASSERT_EQ(st.size(), seen);
        EXPECT_EQ(st.back(), c.status);
    }
    EXPECT_NE(qortest::read_file(h.device_host / "log/rqloadsrv.log").find("assertion 199 failed"), std::string::npos);
}

// A load device server whose answer is cut short ends the restore with a
// message saying so and a status that is not 0.
TEST(RemoteLoadDevice, AShortAnswerEndsTheRestore) {
    qortest::EngineInstall e;
    qortest::TempDir work{"qorrdevshort"};
    const std::string cut = work / "cut";
    qortest::write_file(cut, "#!/bin/sh\nhead -c 4 >/dev/null\nprintf '\\000\\017'\n");
    chmod(cut.c_str(), 0755);
    fs::create_directory(work / "target");
    qortest::Xinetd x(e.inst, {{"rqorldev", cut, {}, {}}});
    qortest::RunId id(7);
    auto r = qortest::run(e.inst.program("qorltape"), {"-R", "localhost", "-p", work / "target", "/dev/nst0", id.word()},
                          e.opts());
    EXPECT_NE(r.status, 0);
    const std::string log = qortest::read_file(e.inst / "log/restore.log");
    EXPECT_NE((r.out + r.err + log).find("rdevice readn/writen"), std::string::npos) << r.out << r.err << log;
    EXPECT_FALSE(id.leftovers());
}

namespace {

std::int32_t word_of(const std::string& r, int i) { return qor::layout::get_bei32(r.data() + 4 * i); }

// The handshake of a backup onto the device host's blank tape, up to the
// server's "ready".
void open_blank_tape(Wire& w) {
    w.start("0^-p^/tmp^/dev/nst0");
    ASSERT_EQ(w.take(52).size(), 52u);
    w.bytes(std::string(280, '\0'));
    const std::string open = w.take(20);
    ASSERT_EQ(word_of(open, 0), 1) << "a tape";
    ASSERT_EQ(word_of(open, 1), 0) << "opened";
    const std::string first = w.take(20);  // the blank tape's first block: none
    ASSERT_EQ(word_of(first, 0), 24);
    ASSERT_EQ(word_of(first, 4), 0);
    w.bytes(std::string(60, '\0'));  // accepted
    ASSERT_EQ(word_of(w.take(20), 0), 5) << "ready";
}

struct Step {
    std::int32_t request, length, code, file, block;
};

// Sends each request and checks the place its reply names.
void expect_places(Wire& w, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
        SCOPED_TRACE(s.request);
        w.words({s.request, s.length});
        if (s.request == 1) w.bytes(std::string(static_cast<std::size_t>(s.length), 'x'));
        const std::string r = w.take(20);
        ASSERT_EQ(r.size(), 20u);
        EXPECT_EQ(word_of(r, 0), s.code);
        EXPECT_EQ(word_of(r, 1), 0);
        EXPECT_EQ(word_of(r, 2), s.file);
        EXPECT_EQ(word_of(r, 3), s.block);
    }
    w.words({5, 0});
    EXPECT_EQ(w.take(20).size(), 20u);
    w.drain();
}

}  // namespace

// File marks on a tape of the device host: request 2 answers 6 and request
// 20 answers 9, and the next block is written at block 0 of the next tape
// file; a close ends the server normally.
TEST(RemoteDumpDevice, FileMarksMoveTheNextBlockToTheNextTapeFile) {
    qortest::TempDir images{"qorrdevmark"};
    Hosts h("/dev/nst0 " + images / "a.img\n");
    Wire w(h.xinetd->port("rqorddev"));
    ASSERT_NO_FATAL_FAILURE(open_blank_tape(w));
    expect_places(w, {{1, 32768, 7, 0, 0}, {2, 0, 6, 1, 0}, {1, 32768, 7, 1, 0}, {1, 32768, 7, 1, 1}, {20, 0, 9, 1, 2},
                      {1, 32768, 7, 2, 0}});
    EXPECT_EQ(sorted_statuses(*h.xinetd, 2), (std::vector<int>{0, 1}));
}

// A drive in fixed-block mode takes a short end block filled up to whole
// records; the block after it is still counted as the next one.
TEST(RemoteDumpDevice, AShortBlockOnAFixedBlockTapeCountsAsOneBlock) {
    qortest::TempDir images{"qorrdevfixed"};
    Hosts h("/dev/nst0 " + images / "a.img block=512\n");
    Wire w(h.xinetd->port("rqorddev"));
    ASSERT_NO_FATAL_FAILURE(open_blank_tape(w));
    expect_places(w, {{1, 32768, 7, 0, 0}, {1, 1000, 7, 0, 1}, {1, 32768, 7, 0, 2}, {2, 0, 6, 1, 0}});
    EXPECT_EQ(sorted_statuses(*h.xinetd, 2), (std::vector<int>{0, 1}));
}

namespace {

// The records of a simulated tape's image: 40 bytes of header, then each
// record between two copies of its length (a file mark is one length word
// of all ones).
std::vector<std::size_t> image_records(const std::string& image) {
    const std::string b = qortest::read_file(image);
    std::vector<std::size_t> records;
    for (std::size_t at = 40; at + 4 <= b.size();) {
        const auto len = static_cast<std::uint32_t>(qor::layout::get_bei32(b.data() + at));
        if (len == 0xFFFFFFFFu) {
            at += 4;
            continue;
        }
        records.push_back(len);
        at += 8 + len;
    }
    return records;
}

}  // namespace

// The writer keeps several blocks in flight; a write error on the device
// host's tape at block 6 stops the backup there: nothing behind that block
// reaches the tape, the server's error is shown with the block it names,
// and the unattended run ends failing.
TEST(RemoteDumpDevice, AnErrorInTheMiddleOfTheWindowStopsTheBackupAtItsBlock) {
    qortest::TempDir images{"qorrdevstop"};
    const std::string image = images / "a.img";
    Hosts h("/dev/nst0 " + image + " eio=0:6\n");
    qortest::make_file(h.src + "/more", 2 << 20);
    qortest::RunId id(10);
    auto r = h.backup({"-compress", "none", "-R", "localhost", "-p", h.src, "/dev/nst0"}, id);
    const std::string shown = r.out + r.err + h.log();
    EXPECT_NE(r.status, 0) << shown;
    EXPECT_NE(shown.find("/dev/nst0: Input/output error"), std::string::npos) << shown;
    EXPECT_NE(shown.find("block 6 of the tape file"), std::string::npos) << shown;
    EXPECT_NE(shown.find("The backup did not complete"), std::string::npos) << shown;
    EXPECT_EQ(image_records(image), std::vector<std::size_t>(6, 32768));
    EXPECT_FALSE(id.leftovers());
    // The server ended normally at the writer's close.
    EXPECT_EQ(sorted_statuses(*h.xinetd, 2), (std::vector<int>{0, 1}));
}

// Data requests sent behind one the server refused are dropped unread up to
// the client's next request of another kind: after the retry the same block
// goes at the same place, and every reply after it names its own place.
TEST(RemoteDumpDevice, RequestsInFlightBehindAnErrorAreDroppedInOrder) {
    qortest::TempDir images{"qorrdevdrop"};
    const std::string image = images / "a.img";
    Hosts h("/dev/nst0 " + image + " eio=0:2:1\n");
    Wire w(h.xinetd->port("rqorddev"));
    ASSERT_NO_FATAL_FAILURE(open_blank_tape(w));
    for (char c : std::string("abcde")) {
        w.words({1, 32768});
        w.bytes(std::string(32768, c));
    }
    auto expect_reply = [&](std::int32_t code, std::int32_t error, std::int32_t block) {
        const std::string r = w.take(20);
        ASSERT_EQ(r.size(), 20u);
        EXPECT_EQ(word_of(r, 0), code);
        EXPECT_EQ(word_of(r, 1), error);
        EXPECT_EQ(word_of(r, 3), block);
    };
    expect_reply(7, 0, 0);
    expect_reply(7, 0, 1);
    expect_reply(2, EIO, 2);
    w.words({7, 0});  // retry: the drive is opened again at block 2
    expect_reply(9, 0, 2);
    for (char c : std::string("cde")) {
        w.words({1, 32768});
        w.bytes(std::string(32768, c));
    }
    expect_reply(7, 0, 2);
    expect_reply(7, 0, 3);
    expect_reply(7, 0, 4);
    w.words({5, 0});
    EXPECT_EQ(w.take(20).size(), 20u);
    w.drain();
    EXPECT_EQ(sorted_statuses(*h.xinetd, 2), (std::vector<int>{0, 1}));
    EXPECT_EQ(image_records(image).size(), 5u);
    const std::string b = qortest::read_file(image);
    EXPECT_EQ(b[40 + 4 + 2 * 32776], 'c') << "the block after the retry is the third one sent";
}

// A backup of the tree through the dump device server onto the device
// host's tape /dev/nst0, for a restore through the load device server.
struct TapeOnDeviceHost {
    qortest::TempDir images{"qorrldtape"};
    const std::string image = images / "a.img";
    Hosts h{"/dev/nst0 " + image + "\n"};
    qortest::RunId load{12};
    TapeOnDeviceHost() {
        qortest::RunId dump(11);
        auto b = h.backup({"-compress", "none", "-R", "localhost", "-p", h.src, "/dev/nst0"}, dump);
        EXPECT_EQ(b.status, 0) << b.out << b.err << h.log();
    }
    qortest::RunResult restore(std::vector<std::string> args) {
        args.insert(args.end(), {"-R", "localhost", "-p", h.target, "/dev/nst0", load.word()});
        return qortest::run(h.e.inst.program("qorltape"), args, h.e.opts());
    }
    std::string log() { return qortest::read_file(h.e.inst / "log/restore.log"); }
};

// The reader keeps several read requests in flight; a read error on the
// device host's tape at block 5 stops the restore at that block with the
// server's error, and the unattended run ends failing.
TEST(RemoteLoadDevice, AReadErrorInTheMiddleOfTheWindowStopsTheRestoreAtItsBlock) {
    TapeOnDeviceHost t;
    qortest::write_file(t.h.device_host / "simtape", "/dev/nst0 " + t.image + " eio=0:5\n");
    auto r = t.restore({});
    const std::string shown = r.out + r.err + t.log();
    EXPECT_NE(r.status, 0) << shown;
    EXPECT_NE(shown.find("/dev/nst0: Input/output error"), std::string::npos) << shown;
    EXPECT_NE(shown.find("block 5 of the tape file"), std::string::npos) << shown;
    EXPECT_NE(shown.find("The restore did not complete"), std::string::npos) << shown;
    EXPECT_FALSE(t.load.leftovers());
}

// A drive still held for a moment by another process (the server of the
// run before letting go of it) is waited for: the restore opens it once it
// is free instead of asking for another volume.
TEST(RemoteLoadDevice, ADriveBusyForAMomentIsOpenedOnceFree) {
    TapeOnDeviceHost t;
    const int held = open(t.image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::thread let_go([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        close(held);
    });
    auto r = t.restore({"-omessagedev", "null"});
    let_go.join();
    EXPECT_EQ(r.status, 0) << r.out << r.err << t.log();
    t.h.expect_restored();
    EXPECT_FALSE(t.load.leftovers());
}

// Read requests sent behind one that ended the data are answered without
// reading; after the client places the input again the next read brings the
// block it named.
TEST(RemoteLoadDevice, ReadsInFlightBehindTheEndAreAnsweredWithoutReading) {
    Hosts h;
    const std::string input = h.work / "input";
    std::string blocks;
    for (char c : std::string("abcd")) blocks += std::string(32768, c);
    qortest::write_file(input, blocks);
    Wire w(h.xinetd->port("rqorldev"));
    const std::string block = "qorltape^-p^/tmp^" + input;
    w.words({static_cast<std::int32_t>(block.size() + 1)});
    w.bytes(block + '\0');
    w.words({71, 1000000});
    (void)w.take(20);
    ASSERT_EQ(word_of(w.take(20), 1), 0) << "opened";
    ASSERT_EQ(word_of(w.take(20), 0), 19) << "ready";
    w.words({1, 32768});
    const std::string first = w.take(20);
    ASSERT_EQ(word_of(first, 0), 6);
    (void)w.take(static_cast<std::size_t>(word_of(first, 4)));
    for (int i = 0; i < 6; ++i) w.words({1, 32768});
    for (char c : std::string("bcd")) {
        const std::string r = w.take(20);
        ASSERT_EQ(word_of(r, 0), 6);
        ASSERT_EQ(word_of(r, 4), 32768);
        EXPECT_EQ(w.take(32768), std::string(32768, c));
    }
    const std::string end = w.take(20);
    EXPECT_EQ(word_of(end, 0), 6) << "the end of the data";
    EXPECT_EQ(word_of(end, 4), 0);
    for (int i = 0; i < 2; ++i) {
        const std::string r = w.take(20);
        EXPECT_EQ(word_of(r, 0), 77777) << "not read";
        EXPECT_EQ(word_of(r, 1), ECANCELED);
    }
    w.words({20, static_cast<std::int32_t>(input.size())});
    w.bytes(input);
    w.words({0, -1, 2, 0});  // the third block
    w.words({1, 32768});
    const std::string r = w.take(20);
    ASSERT_EQ(word_of(r, 0), 6);
    ASSERT_EQ(word_of(r, 4), 32768);
    EXPECT_EQ(w.take(32768), std::string(32768, 'c'));
    w.drain();
    EXPECT_EQ(sorted_statuses(*h.xinetd, 2, "rqorldev"), (std::vector<int>{1, 41}));
}
