// qor-test-class: slow
// tar and cpio volumes both ways: what the dump engine writes is read back
// by GNU tar and GNU cpio, and what they write is restored by the restore
// engine, each a real run of installed programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <cstring>
#include <unistd.h>

#include "common/runctl.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;

namespace {

using V = std::vector<std::string>;

void set_mtime(const std::string& path, time_t t) {
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Files of several sizes three levels down, an empty file, a symlink, a
// hard-link pair, a FIFO, a set-uid file, with `long_name` a name longer
// than a tar name field and, as root, a foreign owner and a character device.
void make_tree(const std::string& d, bool long_name = true) {
    const std::string deep = d + "/l1/l2/" + std::string(60, 'd') + (long_name ? "/" + std::string(50, 'e') : "");
    qortest::make_dirs(deep);
    qortest::make_file(deep + "/long", 700);
    qortest::make_file(d + "/empty", 0);
    qortest::make_file(d + "/random", 300001);
    qortest::make_file(d + "/l1/short", 513);
    qortest::make_file(d + "/l1/l2/suid", 10);
    ASSERT_EQ(chmod((d + "/l1/l2/suid").c_str(), 04755), 0);
    qortest::make_hardlink(d + "/random", d + "/l1/hard");
    qortest::make_symlink("../random", d + "/l1/sym");
    qortest::make_fifo(d + "/fifo");
    if (geteuid() == 0) {
        ASSERT_EQ(lchown((d + "/l1/short").c_str(), 1234, 4321), 0);
        ASSERT_EQ(mknod((d + "/l1/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }
    time_t t = 1500000000;
    for (const char* p : {"/empty", "/random", "/l1/short", "/l1/l2/suid", "/fifo", "/l1/l2", "/l1"})
        set_mtime(d + p, t += 1000);
    ASSERT_EQ(chmod((d + "/l1/l2").c_str(), 0750), 0);
}

// The tree below `b` is the one below `a`, the hard-link pair included.
// cpio sets a directory's time when it makes it, before its contents
// arrive: `dir_times` is false for such extractions.
void expect_same_tree(const std::string& a, const std::string& b, bool dir_times = true) {
    auto diffs = qortest::tree_differences(a, b, dir_times);
    std::erase(diffs, "/sock: missing");
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
    struct stat h1{}, h2{};
    ASSERT_EQ(lstat((b + "/random").c_str(), &h1), 0);
    ASSERT_EQ(lstat((b + "/l1/hard").c_str(), &h2), 0);
    EXPECT_EQ(h1.st_ino, h2.st_ino) << "the hard-link pair";
    auto diff = qortest::run("/usr/bin/diff", {"-r", "--no-dereference", "-x", "fifo", "-x", "null", "-x", "sock", a, b});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
}

struct Bench {
    qortest::EngineInstall e;
    qortest::TempDir work{"qorforeign"};
    std::string src = work / "src";
    explicit Bench(bool long_name = true) { make_tree(src, long_name); }
    std::string log(const char* name) const { return qortest::read_file(e.inst / (std::string("log/") + name)); }
    // Restores `vol` into a new directory `into` of the work directory.
    qortest::RunResult restore(const std::string& vol, const std::string& into, int run, V switches = {}) {
        fs::create_directory(work / into);
        qortest::RunId id(run);
        switches.insert(switches.end(), {"-p", work / into, vol, id.word()});
        auto r = qortest::run(e.inst.program("qorltape"), switches, e.opts());
        EXPECT_FALSE(id.leftovers());
        return r;
    }
};

// Runs a shell command line (the GNU tools), in `dir`.
qortest::RunResult sh(const std::string& dir, const std::string& line) {
    return qortest::run("/bin/sh", {"-c", "cd '" + dir + "' && " + line});
}

}  // namespace

TEST(ForeignVolumes, GnuToolsReadWhatTheBackupWrites) {
    Bench b;
    // A socket has no archive form: it is left out (and counted), the
    // rest is written.
    {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = b.src + "/sock";
        ASSERT_LT(path.size(), sizeof a.sun_path);
        std::strcpy(a.sun_path, path.c_str());
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        close(s);
    }
    const struct {
        const char* format;
        const char* extract;  // run in an empty directory; VOL is the volume
    } cases[] = {
        {"tar", "tar -xpf VOL"},
        {"cpio", "cpio -idm --quiet < VOL"},
        {"cpiob", "cpio -idm --quiet < VOL"},
        {"cpioc", "cpio -idm --quiet < VOL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string vol = b.work / (std::string("vol.") + c.format), out = b.work / (std::string("x.") + c.format);
        qortest::RunId id(1);
        auto r = qortest::run(b.e.inst.program("qorddisk"), {"-tapeformat", c.format, "-p", b.src, vol, id.word()},
                              b.e.opts());
        // The socket left out makes it a backup completed with errors.
        ASSERT_EQ(r.status, 200) << r.out << r.err << b.log("backup.log");
        // ... and the log names it, as the run's output does.
        EXPECT_NE(b.log("backup.log").find(b.src + "/sock: a socket cannot be kept"), std::string::npos)
            << b.log("backup.log");
        EXPECT_FALSE(id.leftovers());
        fs::create_directory(out);
        std::string line = c.extract;
        line.replace(line.find("VOL"), 3, "'" + vol + "'");
        auto x = sh(out, line);
        ASSERT_EQ(x.status, 0) << x.out << x.err;
        expect_same_tree(b.src, out, std::string(c.format) == "tar");
    }

    // The listing shows every entry with its type, mode, owner, size and
    // time, and comparing the volume with the source finds no difference.
    auto list = sh(b.work.path(), "TZ=UTC tar -tvf vol.tar");
    ASSERT_EQ(list.status, 0) << list.err;
    for (const char* want : {"drwxr-x--- root/root         0 2017-07-14 04:20 l1/l2/\n",
                             "-rwsr-xr-x root/root        10 2017-07-14 03:46 l1/l2/suid\n",
                             "prw-r--r-- root/root         0 2017-07-14 04:03 fifo\n",
                             "hrw-r--r-- root/root         0 2017-07-14 03:13 l1/hard link to random\n",
                             " l1/sym -> ../random\n", "-rw-r--r-- root/root         0 2017-07-14 02:56 empty\n",
                             "/" "long\n"})
        EXPECT_NE(list.out.find(want), std::string::npos) << want << "\n" << list.out;
    EXPECT_EQ(list.out.find(" sock\n"), std::string::npos);
    auto d = sh(b.work.path(), "tar -df vol.tar -C src");
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_EQ(d.out, "");
}

TEST(ForeignVolumes, TheRestoreReadsWhatGnuToolsAndTheBackupWrite) {
    Bench b(false);
    const struct {
        const char* name;
        const char* make;   // run in the source directory; VOL is the volume
        bool specials;      // the form holds FIFOs and devices
    } cases[] = {
        {"GNU tar, gnu", "tar --format=gnu -cf VOL .", true},
        {"GNU tar, ustar", "tar --format=ustar -cf VOL .", true},
        {"GNU tar, posix", "tar --format=posix -cf VOL .", true},
        {"GNU tar, v7", "tar --format=v7 -cf VOL . 2>/dev/null; test -s VOL", false},
        {"GNU cpio, bin", "find . | cpio -o -H bin --quiet > VOL", true},
        {"GNU cpio, odc", "find . | cpio -o -H odc --quiet > VOL", true},
        {"depth-first cpio", "find . -depth | cpio -o -H odc --quiet > VOL", true},
        {"our tar", "", true},
        {"our cpio", "", true},
        {"our cpiob", "", true},
        {"our cpioc", "", true},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++k;
        const std::string vol = b.work / ("vol" + std::to_string(k));
        if (*c.make) {
            std::string line = c.make;
            for (auto at = line.find("VOL"); at != std::string::npos; at = line.find("VOL"))
                line.replace(at, 3, "'" + vol + "'");
            auto m = sh(b.src, line);
            ASSERT_EQ(m.status, 0) << m.out << m.err;
        } else {
            qortest::RunId id(1);
            auto r = qortest::run(b.e.inst.program("qorddisk"),
                                  {"-tapeformat", std::string(c.name).substr(4), "-p", b.src, vol, id.word()},
                                  b.e.opts());
            ASSERT_EQ(r.status, 0) << r.out << r.err << b.log("backup.log");
        }
        const std::string into = "r" + std::to_string(k);
        auto r = b.restore(vol, into, 2);
        ASSERT_EQ(r.status, 0) << r.out << r.err << b.log("restore.log");
        auto diffs = qortest::tree_differences(b.src, b.work / into);
        if (!c.specials)
            std::erase_if(diffs, [](const std::string& d) { return d.starts_with("/fifo") || d.starts_with("/l1/null"); });
        EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
        struct stat h1{}, h2{};
        ASSERT_EQ(lstat((b.work / into + "/random").c_str(), &h1), 0);
        ASSERT_EQ(lstat((b.work / into + "/l1/hard").c_str(), &h2), 0);
        EXPECT_EQ(h1.st_ino, h2.st_ino);
    }
}

TEST(ForeignVolumes, TemplatesSelectMembersByTheirWholeName) {
    Bench b(false);
    const std::string vol = b.work / "vol.tar";
    auto m = sh(b.src, "tar --format=ustar -cf '" + vol + "' .");
    ASSERT_EQ(m.status, 0) << m.err;
    fs::create_directory(b.work / "r");
    qortest::RunId id(3);
    auto r = qortest::run(b.e.inst.program("qorltape"),
                     {"-p", b.work / "r", vol, "l1/+", "\\l1/hard", "#/empty", id.word()}, b.e.opts());
    EXPECT_FALSE(id.leftovers());
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.log("restore.log");
    std::set<std::string> got;
    for (auto& e : fs::recursive_directory_iterator(b.work / "r"))
        got.insert(fs::relative(e.path(), b.work / "r").string());
    got.erase("l1/null");  // made only as root
    // Directories on the way to a "#" template are made, their other
    // contents are not.
    const std::string deep = "l1/l2/" + std::string(60, 'd');
    EXPECT_EQ(got, (std::set<std::string>{"empty", "l1", "l1/l2", deep, "l1/short", "l1/sym"}));
}

// Three names of one file in a cpio archive of GNU cpio: the first comes
// back as the file, the others as hard links to it.  With -flat every
// member lands in the target under its last name.
TEST(ForeignVolumes, CpioNamesOfOneFileAndFlatMembers) {
    Bench b(false);
    const std::string src = b.work / "three";
    fs::create_directories(src + "/d/e");
    qortest::write_file(src + "/d/first", "one file");
    qortest::make_hardlink(src + "/d/first", src + "/d/second");
    qortest::make_hardlink(src + "/d/first", src + "/d/e/third");
    for (const char* format : {"bin", "odc"}) {
        SCOPED_TRACE(format);
        const std::string vol = b.work / (std::string("three.") + format);
        auto m = sh(src, std::string("find d | cpio -o --quiet -H ") + format + " > '" + vol + "'");
        ASSERT_EQ(m.status, 0) << m.err;
        const std::string into = std::string("links.") + format;
        auto r = b.restore(vol, into, 4);
        ASSERT_EQ(r.status, 0) << r.out << r.err << b.log("restore.log");
        struct stat f{}, s{}, t{};
        const std::string at = b.work / into;
        ASSERT_EQ(lstat((at + "/d/first").c_str(), &f), 0);
        ASSERT_EQ(lstat((at + "/d/second").c_str(), &s), 0);
        ASSERT_EQ(lstat((at + "/d/e/third").c_str(), &t), 0);
        EXPECT_EQ(f.st_nlink, 3u);
        EXPECT_EQ(s.st_ino, f.st_ino);
        EXPECT_EQ(t.st_ino, f.st_ino);
        EXPECT_EQ(qortest::read_file(at + "/d/e/third"), "one file");

        const std::string flat = std::string("flat.") + format;
        r = b.restore(vol, flat, 5, {"-flat"});
        ASSERT_EQ(r.status, 0) << r.out << r.err << b.log("restore.log");
        std::set<std::string> got;
        for (auto& e : fs::recursive_directory_iterator(b.work / flat)) got.insert(e.path().filename().string());
        EXPECT_EQ(got, (std::set<std::string>{"first", "second", "third"}));
    }
}

namespace {

// A ustar header block for a member of `size` bytes.
std::string ustar_header(const std::string& name, std::uint64_t size, char type = '0') {
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), name.size());
    std::snprintf(&h[100], 8, "%07o", 0644u);
    std::snprintf(&h[108], 8, "%07o", 0u);
    std::snprintf(&h[116], 8, "%07o", 0u);
    std::snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(&h[136], 12, "%011o", 1700000000u);
    h[156] = type;
    std::memcpy(&h[257], "ustar\0" "00", 8);
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(&h[148], 8, "%06o", sum);
    return h;
}

}  // namespace

// A member of 2 GiB or more cannot be restored: the restore says which and
// why, passes its data over, restores the rest and ends with errors,
// leaving nothing of the run behind.
TEST(ForeignVolumes, AMemberOverTwoGigabytesIsNamedAndTheRestGoesOn) {
    Bench b(false);
    const std::string vol = b.work / "big.tar";
    const std::uint64_t big = (std::uint64_t{1} << 31) + 100;
    {
        struct Fd {
            int fd;
            ~Fd() { ::close(fd); }
            int get() const { return fd; }
        } fd{::open(vol.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
        ASSERT_GE(fd.get(), 0);
        std::uint64_t at = 0;
        auto put = [&](const std::string& bytes) {
            ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
            at += bytes.size();
        };
        put(ustar_header("a.txt", 5));
        put(std::string("hello") + std::string(507, '\0'));
        put(ustar_header("big", big));
        at += (big + 511) / 512 * 512;  // a hole: the data is zeros
        put(ustar_header("z.txt", 3));
        put(std::string("end") + std::string(509, '\0'));
        put(std::string(1024, '\0'));
    }
    auto r = b.restore(vol, "r", 4);
    EXPECT_EQ(r.status, qor::kExitCompletedWithErrors) << r.out << r.err << b.log("restore.log");
    const std::string log = b.log("restore.log");
    EXPECT_NE(log.find("big is not restored: its " + std::to_string(big) + " bytes are more than this restore takes"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("has been deleted"), std::string::npos) << log;
    EXPECT_EQ(qortest::read_file(b.work / "r/a.txt"), "hello");
    EXPECT_EQ(qortest::read_file(b.work / "r/z.txt"), "end");
    EXPECT_FALSE(fs::exists(b.work / "r/big"));
}
