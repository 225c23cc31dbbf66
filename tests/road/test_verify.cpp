// qor-test-class: slow
// Verify runs of the installed programs: a tree backed up once, then changed
// one way at a time and verified against the volume by the restore engine,
// its compare process and its disk reader as real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/runctl.h"
#include "tests/fixture/console.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;

namespace {

// Files of every kind the compare looks at: a 65,537-byte file, a sparse
// one, an empty one, a symbolic and a hard link, a named pipe, directories.
void make_tree(const std::string& d) {
    qortest::make_file(d + "/big", 65537);
    qortest::make_file(d + "/sub/small", 1000);
    qortest::make_file(d + "/empty", 0);
    int fd = open((d + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "data", 4, 300000), 4);
    ASSERT_EQ(ftruncate(fd, 700000), 0);
    close(fd);
    qortest::make_symlink("../big", d + "/sub/link");
    qortest::make_hardlink(d + "/big", d + "/sub/hard");
    qortest::make_fifo(d + "/fifo");
}

void flip_byte(const std::string& path, off_t at) {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char b = 0;
    ASSERT_EQ(pread(fd, &b, 1, at), 1);
    b ^= 0x5a;
    ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
    close(fd);
}

struct Outcome {
    int status = -1;
    std::string shown;
};

// Runs the engine as the verify front end starts it, its console a
// terminal of the test's own.
Outcome verify(const qortest::EngineInstall& e, const std::string& dir, const std::string& vol,
               const qortest::RunId& id) {
    qortest::Console con;
    auto r = qortest::run(e.inst.program("qorltape"),
                          {"-omessagedev", con.arg(), "-p", dir, vol, "-VERIFY", id.word()}, e.opts());
    return {r.status, con.text()};
}

// The console's complaint lines: those that begin with a path of the tree.
std::vector<std::string> complaints(const std::string& shown, const std::string& dir) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < shown.size()) {
        std::size_t end = shown.find('\n', at);
        if (end == std::string::npos) end = shown.size();
        std::string line = shown.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // After the run's name when the console shows one.
        if (std::size_t p = line.find(": " + dir + "/"); p != std::string::npos) line.erase(0, p + 2);
        if (line.rfind(dir + "/", 0) == 0) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// An install directory and the tree backed up onto a disk volume.
struct Backed {
    qortest::EngineInstall e;
    qortest::TempDir work{"qorverify"};
    std::string src = work / "src", vol = work / "vol";
    void backup(std::vector<std::string> switches) {
        make_tree(src);
        qortest::RunId dump(1);
        switches.insert(switches.end(), {"-p", src, vol, dump.word()});
        auto b = qortest::run(e.inst.program("qorddisk"), switches, e.opts());
        ASSERT_EQ(b.status, 0) << b.out << b.err;
    }
};

}  // namespace

TEST(Verify, EachChangeToTheTreeGivesExactlyItsComplaint) {
    Backed bk;
    ASSERT_NO_FATAL_FAILURE(bk.backup({}));
    const auto& e = bk.e;
    const std::string &src = bk.src, &vol = bk.vol;

    auto text = [&](int n, std::vector<std::string> args = {}) { return qortest::catalogue_text(e.inst, n, args); };
    auto line = [&](int n, const std::string& leaf, const std::string& detail) {
        std::string t = text(n, {src + "/" + leaf, detail});
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t;
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"unchanged", [] {}, {}},
        {"a byte flipped at offset 40,000", [&] { flip_byte(src + "/big", 40000); },
         {line(9, "big", "(38912<>0)")}},
        {"a truncated file", [&] { ASSERT_EQ(truncate((src + "/sub/small").c_str(), 600), 0); },
         {line(7, "sub/small", "(1000<>600)")}},
        {"a deleted file", [&] { fs::remove(src + "/sub/small"); },
         {line(13, "sub/small", "No such file or directory")}},
        {"a retargeted symlink", [&] {
             fs::remove(src + "/sub/link");
             qortest::make_symlink("../bag", src + "/sub/link");
         },
         {line(8, "sub/link", "")}},
        // A native volume records a link's size: a longer target is a size
        // difference, however soon the compare starts.
        {"a symlink retargeted to a longer text", [&] {
             fs::remove(src + "/sub/link");
             qortest::make_symlink("../bigger", src + "/sub/link");
         },
         {line(7, "sub/link", "(6<>9)")}},
        {"a file replaced by a directory", [&] {
             fs::remove(src + "/sub/small");
             fs::create_directory(src + "/sub/small");
         },
         {line(6, "sub/small", "(64<>12)")}},
    };
    int k = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src);
        make_tree(src);
        c.change();
        qortest::RunId id(k++);
        Outcome o = verify(e, src, vol, id);
        EXPECT_EQ(complaints(o.shown, src), c.expect) << o.shown;
        if (c.expect.empty()) {
            EXPECT_EQ(o.status, 0) << o.shown;
            EXPECT_NE(o.shown.find(text(347)), std::string::npos) << o.shown;
        } else {
            EXPECT_EQ(o.status, qor::kExitCompletedWithErrors) << o.shown;
            EXPECT_NE(o.shown.find(text(3422)), std::string::npos) << o.shown;
        }
        EXPECT_FALSE(id.leftovers());
    }
}

// Through the front end: a clean verify completes, one that found a
// difference never exits 0.
TEST(Verify, TheVerifyCommandSaysWhetherTheTreeDiffers) {
    Backed bk;
    ASSERT_NO_FATAL_FAILURE(bk.backup({"-compress", "none"}));
    const auto& e = bk.e;
    const std::string &src = bk.src, &vol = bk.vol;
    auto r = qortest::run(e.inst.program("qorverify"), {"-p", src, vol}, e.opts());
    EXPECT_EQ(r.status, 0) << r.out << r.err << qortest::read_file(e.inst / "log/restore.log");
    flip_byte(src + "/sub/small", 10);
    r = qortest::run(e.inst.program("qorverify"), {"-p", src, vol}, e.opts());
    EXPECT_EQ(r.status, qor::kExitCompletedWithErrors) << r.out << r.err;
}
