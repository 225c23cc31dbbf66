#include "mtload/recreate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture/fixture.h"
#include "tests/mtload/restore_helpers.h"

using namespace qor::restore;
namespace stream = qor::stream;
using qortest::TempDir;
namespace fs = std::filesystem;

namespace {

using restoretest::Collect;
using restoretest::MemSource;

// Feeds entries to a restorer as the records of a native stream would.
struct Feed {
    Restorer& r;
    MemSource src;
    EntryStatus st(std::int32_t kind, std::uint32_t mode, std::int32_t size = 0) {
        EntryStatus s;
        s.type = kind;
        s.mode = mode;
        s.size = size;
        s.uid = 7;
        s.gid = 8;
        s.atime = 1500000000;
        s.mtime = 1400000000 + static_cast<std::uint32_t>(size);
        return s;
    }
    void begin(const EntryStatus& s, std::string_view name) {
        r.file_status(s, {});
        ASSERT_EQ(r.file_name(name), 0);
    }
    void dir(std::string_view name, std::uint32_t mode) {
        begin(st(stream::ent_directory, S_IFDIR | mode), name);
        r.start_block();
    }
    void end() { r.end_block(); }
    // A regular file; pieces are {offset, data}.
    void file(std::string_view name, std::uint32_t mode, std::int32_t size,
              std::vector<std::pair<std::int32_t, std::string>> pieces = {}) {
        begin(st(stream::ent_regular, S_IFREG | mode, size), name);
        r.start_block();
        // Cut as the dump side cuts them: at most 16 KiB behind one header.
        for (auto& [off, data] : pieces) {
            for (std::size_t at = 0; at < data.size(); at += 16384) {
                std::string part = data.substr(at, 16384);
                src.bytes += part;
                ASSERT_EQ(r.data({off + static_cast<std::int32_t>(at), static_cast<std::int32_t>(part.size()), 0}, src), 0);
            }
        }
        r.end_block();
    }
    void link(std::string_view name, std::int32_t kind, std::string target) {
        begin(st(kind, S_IFLNK | 0777), name);
        ASSERT_EQ(r.link({kind, std::move(target)}), 0);
    }
    void special(std::string_view name, std::uint32_t mode, std::uint32_t dev) {
        begin(st(stream::ent_other, mode), name);
        r.special(dev);
    }
};

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

struct stat lstat_of(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
}

RestoreSettings into(const std::string& target) {
    RestoreSettings s;
    s.target = target;
    return s;
}

}  // namespace

TEST(Recreate, TreeWithEveryKindOfEntry) {
    TempDir t("qorrec");
    Collect rep;
    Restorer r(into(t.path()), rep);
    ASSERT_EQ(r.open(), 0);
    Feed f{r, {}};
    const std::string big = random_bytes(100000, 1);
    const std::string tail = random_bytes(5000, 2);
    const std::int32_t hole_at = 1024 * 1024, sparse_size = 3 * 1024 * 1024;
    f.dir("top", 0555);
    f.file("empty", 0644, 0);
    f.file("big", 0640, static_cast<std::int32_t>(big.size()), {{0, big}});
    f.dir("mid", 0750);
    f.dir("low", 0700);
    f.file("sparse", 0600, sparse_size, {{0, big.substr(0, 4096)}, {hole_at + 102400, tail}});
    f.file("short", 0600, 50000, {{0, tail}});
    // A hole the volume carries as zero data.
    const std::string zeros_file = tail + std::string(512 * 1024, '\0') + tail;
    f.file("zeros", 0600, static_cast<std::int32_t>(zeros_file.size()), {{0, zeros_file}});
    f.end();  // low
    f.end();  // mid
    f.link("sym", stream::ent_symlink, "../no/such/place");
    f.link("hard", stream::ent_hardlink, "top/big");
    f.special("fifo", S_IFIFO | 0620, 0);
    f.file("suid", 04755, 3, {{0, "abc"}});
    f.end();  // top
    r.finish();
    EXPECT_TRUE(rep.errors.empty()) << rep.errors.front();

    const std::string top = t / "top";
    EXPECT_TRUE(qortest::read_file(top + "/big") == big);
    EXPECT_EQ(qortest::read_file(top + "/empty"), "");
    std::string sparse(sparse_size, '\0');
    sparse.replace(0, 4096, big.substr(0, 4096));
    sparse.replace(hole_at + 102400, tail.size(), tail);
    EXPECT_TRUE(qortest::read_file(top + "/mid/low/sparse") == sparse);
    EXPECT_LT(lstat_of(top + "/mid/low/sparse").st_blocks * 512, 512 * 1024);
    EXPECT_TRUE(qortest::read_file(top + "/mid/low/zeros") == zeros_file);
    EXPECT_LT(lstat_of(top + "/mid/low/zeros").st_blocks * 512, 256 * 1024);
    std::string shorter = tail + std::string(50000 - tail.size(), '\0');
    EXPECT_TRUE(qortest::read_file(top + "/mid/low/short") == shorter);
    EXPECT_EQ(fs::read_symlink(top + "/sym"), "../no/such/place");
    EXPECT_EQ(lstat_of(top + "/hard").st_ino, lstat_of(top + "/big").st_ino);
    EXPECT_TRUE(S_ISFIFO(lstat_of(top + "/fifo").st_mode));

    struct Want {
        std::string path;
        mode_t mode;
        time_t mtime;
    } wants[] = {
        {top, 0555, 1400000000},
        {top + "/mid", 0750, 1400000000},
        {top + "/mid/low", 0700, 1400000000},
        {top + "/big", 0640, 1400100000},
        {top + "/mid/low/sparse", 0600, 1400000000 + sparse_size},
        {top + "/fifo", 0620, 1400000000},
        {top + "/suid", 04755, 1400000003},
    };
    for (const auto& w : wants) {
        auto st = lstat_of(w.path);
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
        EXPECT_EQ(st.st_mtime, w.mtime) << w.path;
        if (geteuid() == 0) {
            EXPECT_EQ(st.st_uid, 7u) << w.path;
            EXPECT_EQ(st.st_gid, 8u) << w.path;
        }
    }
    const auto& c = r.counters();
    EXPECT_EQ(c.directories, 3);
    EXPECT_EQ(c.empty_files, 2);  // the empty file and the FIFO
    EXPECT_EQ(c.file_errors + c.dir_errors, 0);
}

TEST(Recreate, NamesThatLeadOutsideAreRefused) {
    TempDir t("qorrec");
    const std::string target = t / "target", outside = t / "outside";
    fs::create_directory(target);
    fs::create_directory(outside);
    qortest::write_file(outside + "/victim", "keep");
    Collect rep;
    Restorer r(into(target), rep);
    ASSERT_EQ(r.open(), 0);
    Feed f{r, {}};
    f.file("..", 0644, 4, {{0, "evil"}});
    f.file("/abs", 0644, 4, {{0, "evil"}});
    f.file("a/b", 0644, 4, {{0, "evil"}});
    f.link("escape", stream::ent_symlink, outside);
    f.dir("escape", 0755);  // a member below the planted link
    f.file("victim", 0644, 4, {{0, "evil"}});
    f.end();
    f.link("hl1", stream::ent_hardlink, outside + "/victim");
    f.link("hl2", stream::ent_hardlink, "../outside/victim");
    f.file("good", 0644, 2, {{0, "ok"}});
    // Whole-path names (a pipe input) lose their leading '/', reported once.
    EntryStatus pipe = f.st(stream::ent_pipe_input, S_IFREG | 0644, 2000000000);
    r.file_status(pipe, {});
    ASSERT_EQ(r.file_name("/x/../../y"), 0);
    r.finish();

    EXPECT_EQ(qortest::read_file(outside + "/victim"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(qortest::read_file(target + "/good"), "ok");
    // The link was replaced by a real directory, and the member went in there.
    EXPECT_FALSE(fs::is_symlink(target + "/escape"));
    EXPECT_EQ(qortest::read_file(target + "/escape/victim"), "evil");
    EXPECT_FALSE(fs::exists(target + "/hl1"));
    EXPECT_FALSE(fs::exists(target + "/hl2"));
    EXPECT_EQ(r.counters().refused_names, 5);  // "..", "/abs", "a/b", hl2, the pipe
    EXPECT_GE(r.counters().file_errors, 6);    // and hl1, whose target is not below the target
    EXPECT_EQ(rep.count(msg_outside_target), 5);
}

TEST(Recreate, ExistingEntriesFollowTheReplaceRules) {
    TempDir t("qorrec");
    qortest::write_file(t / "f", "old contents");
    fs::create_directory(t / "d");
    auto once = [&](bool replace, Collect& rep) {
        RestoreSettings s = into(t.path());
        s.replace = replace;
        s.report_names = true;
        Restorer r(s, rep);
        EXPECT_EQ(r.open(), 0);
        Feed f{r, {}};
        f.dir("d", 0711);
        f.end();
        f.file("f", 0644, 3, {{0, "new"}});
        r.finish();
        return r.counters().file_errors + r.counters().dir_errors;
    };
    Collect keep;
    // A kept file is said, but is no error of the run.
    EXPECT_EQ(once(false, keep), 0);
    EXPECT_EQ(qortest::read_file(t / "f"), "old contents");
    EXPECT_EQ(keep.errors.size(), 2u);  // the existing directory and the file
    Collect repl;
    once(true, repl);
    EXPECT_EQ(qortest::read_file(t / "f"), "new");
    EXPECT_EQ(repl.count(msg_removed), 1);
    EXPECT_EQ(repl.errors.size(), 1u);  // the existing directory is used as it is
    EXPECT_EQ(lstat_of(t / "d").st_mode & 07777, 0755u);  // not changed: it was not made here
}

TEST(Recreate, PretendListsAndCreatesNothing) {
    TempDir t("qorrec");
    Collect rep;
    RestoreSettings s = into(t.path());
    s.pretend = true;
    s.report_names = true;
    s.list.names_only = true;
    Restorer r(s, rep);
    ASSERT_EQ(r.open(), 0);
    Feed f{r, {}};
    f.dir("top", 0755);
    f.file("a", 0644, 3, {{0, "abc"}});
    f.link("l", stream::ent_symlink, "a");
    f.end();
    r.finish();
    EXPECT_TRUE(fs::is_empty(t.path()));
    ASSERT_EQ(rep.lines.size(), 3u);
    EXPECT_EQ(rep.lines[0], "  top\n");
    EXPECT_EQ(rep.lines[1], "    top/a\n");
    EXPECT_EQ(rep.lines[2], "    top/l\n");
}

// With the contents scope the data goes into the existing file, or into
// one made anew when replacing; either way zeros on the volume end up in
// the file: old bytes are overwritten, and the size is not restored after
// the data, so no zeros may be left to holes.
TEST(Recreate, ContentsScopeWritesTheZerosItReads) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replacing" : "into the existing file");
        TempDir t("qorrec");
        qortest::write_file(t / "f", std::string(4096, 'x'));
        Collect rep;
        RestoreSettings s = into(t.path());
        s.scope_contents = true;
        s.replace = replace;
        Restorer r(s, rep);
        ASSERT_EQ(r.open(), 0);
        Feed f{r, {}};
        f.file("f", 0644, 4096, {{0, std::string(4096, '\0')}});
        r.finish();
        EXPECT_TRUE(qortest::read_file(t / "f") == std::string(4096, '\0'));
    }
}

// A file whose end is a hole, or zeros the volume carries for one, comes
// back at its whole size, on a block boundary or not.
TEST(Recreate, AFileEndingInAHoleComesBackAtItsWholeSize) {
    const std::string zeros(300000, '\0');
    struct Case {
        const char* name;
        std::int32_t size;
        std::string data;
    } cases[] = {
        {"hole", 1024 * 1024, "abc"},
        {"odd_hole", 1024 * 1024 + 7, "abc"},
        {"zeros", 512 * 1024, "abc" + zeros},
        {"only_zeros", 256 * 1024, zeros.substr(0, 256 * 1024)},
    };
    TempDir t("qorrec");
    Collect rep;
    Restorer r(into(t.path()), rep);
    ASSERT_EQ(r.open(), 0);
    Feed f{r, {}};
    for (const auto& c : cases) f.file(c.name, 0600, c.size, {{0, c.data}});
    r.finish();
    EXPECT_TRUE(rep.errors.empty()) << rep.errors.front();
    for (const auto& c : cases) {
        EXPECT_EQ(lstat_of(t / c.name).st_size, c.size) << c.name;
        std::string want = c.data;
        want.resize(static_cast<std::size_t>(c.size), '\0');
        EXPECT_TRUE(qortest::read_file(t / c.name) == want) << c.name;
    }
}

// Access and modification times each land in their own field, on files,
// directories and FIFOs.
TEST(Recreate, AccessAndModificationTimesAreKeptApart) {
    TempDir t("qorrec");
    Collect rep;
    Restorer r(into(t.path()), rep);
    ASSERT_EQ(r.open(), 0);
    Feed f{r, {}};
    f.dir("d", 0755);
    f.file("f", 0644, 3, {{0, "abc"}});
    f.special("p", S_IFIFO | 0600, 0);
    f.end();
    r.finish();
    for (const char* name : {"d", "d/f", "d/p"}) {
        auto st = lstat_of(t / name);
        EXPECT_EQ(st.st_atime, 1500000000) << name;
        EXPECT_EQ(st.st_mtime, std::string(name) == "d/f" ? 1400000003 : 1400000000) << name;
    }
}
