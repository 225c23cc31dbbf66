#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/registry.h"
#include "mtdump/filelist.h"
#include "mtdump/walk.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/tree.h"
#include "tests/mtdump/walk_run.h"

using namespace qor::dump;

namespace {

using qortest::walk_list;

std::vector<std::string> readdir_order(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (auto* de = readdir(d))
        if (std::string(de->d_name) != "." && std::string(de->d_name) != "..") names.push_back(de->d_name);
    closedir(d);
    return names;
}

struct Want {
    std::int32_t type;
    std::uint32_t level;
    std::string name;  // relative to the root, "" for none
    std::int32_t size;
};

}  // namespace

// One object of each kind, chained so that each directory holds at most one
// non-directory and the order of the list is fixed.
class FixtureTree : public ::testing::Test {
protected:
    void SetUp() override {
        chmod(dir.path().c_str(), 0755);
        qortest::make_file(dir / "a", 5);
        qortest::make_file(dir / "d1/h1", 10);
        qortest::make_dirs(dir / "d1/d2/d3/d4/d5/e");
        qortest::make_dirs(dir / "d1/d2/d3/d4/d5/locked");
        qortest::make_file(dir / "d1/d2/d3/d4/d5/locked/x", 1);
        qortest::make_symlink("../../a", dir / "d1/d2/l");
        qortest::make_hardlink(dir / "d1/h1", dir / "d1/d2/d3/h2");
        qortest::make_hardlink(dir / "d1/h1", dir / "d1/d2/d3/d4/d5/h3");
        qortest::make_fifo(dir / "d1/d2/d3/d4/p");
        chmod((dir / "d1/d2/d3/d4/d5/locked").c_str(), 0);
    }
    qortest::TempDir dir{"qortree"};
};

TEST_F(FixtureTree, ExactEntrySequence) {
    // An unreadable directory needs an ordinary user: walk in a child that
    // drops to one when the test runs as root, and send the list back over a
    // pipe as a serial run does.
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pfd[0]);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
        Templates t;
        CollectingReporter rep;
        ListWriter w(pfd[1], false);
        WalkSettings s;
        s.start_dir = dir.path();
        Walker walker(s, t, rep, w);
        int st = walker.run();
        int unreadable = 0;
        for (auto& r : rep.items) unreadable += r.system && r.site == 296;
        _exit(st == 0 && unreadable == 1 && rep.items.size() == 1 ? 0 : 91);
    }
    close(pfd[1]);
    std::string image;
    char buf[4096];
    for (ssize_t n; (n = read(pfd[0], buf, sizeof buf)) > 0;) image.append(buf, static_cast<std::size_t>(n));
    close(pfd[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    ASSERT_TRUE(WIFEXITED(ws));
    ASSERT_EQ(WEXITSTATUS(ws), 0) << "walk status or reports unexpected";

    const std::string d5 = "d1/d2/d3/d4/d5";
    std::vector<Want> want = {
        {fl_file, 1, "a", 5},
        {fl_directory, 1, "d1", 0},
        {fl_file, 2, "d1/h1", 10},
        {fl_directory, 2, "d1/d2", 0},
        {fl_symlink, 3, "d1/d2/l>../../a", 0},
        {fl_directory, 3, "d1/d2/d3", 0},
        {fl_hardlink, 4, "d1/d2/d3/h2>d1/h1", 0},
        {fl_directory, 4, "d1/d2/d3/d4", 0},
        {fl_other, 5, "d1/d2/d3/d4/p", 0},
        {fl_directory, 5, d5, 0},
        {fl_hardlink, 6, d5 + "/h3>d1/h1", 0},
    };
    for (auto& n : readdir_order(dir / d5)) {
        if (n == "h3") continue;
        want.push_back({fl_directory, 6, d5 + "/" + n, 0});
        want.push_back({fl_end_dir, 6, "", 0});
    }
    for (std::uint32_t l = 5; l >= 1; --l) want.push_back({fl_end_dir, l, "", 0});
    want.push_back({fl_end_list, 0, "", 0});

    auto got = decode_list(image);
    ASSERT_EQ(got.size(), want.size());
    double total = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::string name = got[i].name.empty() ? "" : got[i].name.substr(dir.path().size() + 1);
        total += want[i].size;
        EXPECT_EQ(got[i].type, want[i].type) << i;
        EXPECT_EQ(got[i].level, want[i].level) << i;
        EXPECT_EQ(name, want[i].name) << i;
        EXPECT_EQ(got[i].size, want[i].size) << i;
        EXPECT_EQ(got[i].total, total) << i;
    }
}

TEST_F(FixtureTree, SamePathsAsFind) {
    chmod((dir / "d1/d2/d3/d4/d5/locked").c_str(), 0755);
    std::set<std::string> found;
    FILE* p = popen(("find " + dir.path() + " -mindepth 1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        found.insert(s);
    }
    pclose(p);
    auto r = walk_list(dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.names(), found);
}

TEST(Walk, EmptyStartDirectoryAndUnreadableStart) {
    qortest::TempDir d("qortree");
    auto r = walk_list(d.path());
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].type, fl_end_list);
    auto missing = walk_list(d / "nothere");
    ASSERT_EQ(missing.entries.size(), 1u) << "the list still ends";
    EXPECT_EQ(missing.entries[0].type, fl_end_list);
    ASSERT_EQ(missing.reports.size(), 1u);
    EXPECT_EQ(missing.reports[0].site, 296);
}

TEST(Walk, RootStartDirectoryNamesAndProc) {
    auto r = walk_list("/", {"proc etc/hostname"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.names(), (std::set<std::string>{"/etc", "/etc/hostname"}));
}

TEST(Walk, PathLengthLimit) {
    qortest::TempDir d("qortree");
    // Directories of 200 characters down to just under the limit, then a
    // file whose full path is exactly 1023 characters, and one of 1024.
    std::string p = d.path();
    while (p.size() + 201 < 1000) {
        p += "/" + std::string(200, 'd');
        qortest::make_dirs(p);
    }
    std::string fits = p + "/" + std::string(1023 - p.size() - 1, 'f');
    ASSERT_EQ(fits.size(), 1023u);
    qortest::make_file(fits, 1);
    auto ok = walk_list(d.path());
    EXPECT_EQ(ok.status, 0);
    EXPECT_TRUE(ok.names().count(fits));

    qortest::make_file(fits + "g", 1);
    EXPECT_EQ(walk_list(d.path()).status, walk_name_too_long);
}

TEST(Walk, DeepTreeWalksCompletely) {
    qortest::TempDir d("qortree");
    std::string p = d.path();
    int depth = 0;
    while (p.size() + 2 <= 1020) {
        p += "/x";
        ++depth;
    }
    qortest::make_dirs(p);
    qortest::make_file(p + "/f", 1);
    auto r = walk_list(d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(depth, 64);
    EXPECT_TRUE(r.names().count(p + "/f"));
    EXPECT_EQ(r.entries.back().type, fl_end_list);
}

TEST(Walk, FileTooLargeForTheStreamIsSkippedByName) {
    qortest::TempDir d("qortree");
    int fd = open((d / "huge").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);  // sparse: no disk used
    close(fd);
    qortest::make_file(d / "small", 4);
    auto r = walk_list(d.path());
    EXPECT_EQ(r.names(), (std::set<std::string>{d / "small"}));
    EXPECT_EQ(r.counters.too_large, 1u);
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].number, msg_file_too_large);
    EXPECT_EQ(r.reports[0].args.at(0), d / "huge");
}

TEST(Walk, SpecialModesWriteSingleEntries) {
    WalkSettings raw;
    raw.raw = true;
    raw.raw_names = {"/dev/sda1", "/dev/sda2"};
    auto r = walk_list(raw);
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[0].type, fl_raw);
    EXPECT_EQ(r.entries[0].size, raw_entry_size);
    EXPECT_EQ(r.entries[1].name, "/dev/sda2");
    EXPECT_EQ(r.entries[2].type, fl_end_list);
    EXPECT_EQ(r.entries[1].total, 2.0 * raw_entry_size);

    WalkSettings fifo;
    fifo.fifo = true;
    fifo.fifo_path = "/tmp/somepipe";
    auto f = walk_list(fifo);
    ASSERT_EQ(f.entries.size(), 1u);
    EXPECT_EQ(f.entries[0].type, fl_fifo);
    EXPECT_EQ(f.entries[0].level, 0u);

    WalkSettings copy;
    copy.tape_copy = true;
    copy.copy_source = "/dev/nst0";
    auto c = walk_list(copy);
    ASSERT_EQ(c.entries.size(), 1u);
    EXPECT_EQ(c.entries[0].type, fl_copy);
}

TEST(Walk, LinksResolvedAndSoftToHard) {
    qortest::TempDir d("qortree");
    qortest::make_file(d / "t/file", 7);
    qortest::make_symlink("t/file", d / "l");
    qortest::make_symlink("nowhere", d / "dangling");
    WalkSettings s;
    s.start_dir = d.path();
    s.soft_to_hard = true;
    auto r = walk_list(s);
    bool saw = false;
    for (auto& e : r.entries)
        if (e.name.rfind(d / "l>", 0) == 0) {
            saw = true;
            EXPECT_EQ(e.type, fl_hardlink);
            EXPECT_EQ(e.name, d / "l>" + d.path() + "/t/file");
        }
    EXPECT_TRUE(saw);
    ASSERT_EQ(r.reports.size(), 1u) << "the dangling link is reported";
    EXPECT_EQ(r.reports[0].number, 156);
    EXPECT_EQ(r.reports[0].site, 400);

    s.soft_to_hard = false;
    s.links_resolve = true;
    auto res = walk_list(s);
    for (auto& e : res.entries)
        if (e.name == d / "l") {
            EXPECT_EQ(e.type, fl_file);
            EXPECT_EQ(e.size, 7);
        }
}

TEST(Walk, FollowedLinkBackToAnAncestorIsNotWalkedAgain) {
    qortest::TempDir d("qortree");
    qortest::make_file(d / "top/f", 1);
    qortest::make_symlink("..", d / "top/up");
    WalkSettings s;
    s.start_dir = d.path();
    s.links_resolve = true;
    auto r = walk_list(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.balanced());
    EXPECT_EQ(r.names(d.path()), (std::set<std::string>{"top", "top/f", "top/up"}));
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].number, 156);
}

TEST_F(FixtureTree, PendingDirectoriesKeepTheirOwnLevels) {
    auto r = walk_list(dir.path(), {"d1/d2/d3/h2"});
    std::vector<std::pair<std::int32_t, std::uint32_t>> got;
    for (auto& e : r.entries) got.emplace_back(e.type, e.level);
    EXPECT_EQ(got, (std::vector<std::pair<std::int32_t, std::uint32_t>>{{fl_directory, 1},
                                                                         {fl_directory, 2},
                                                                         {fl_directory, 3},
                                                                         {fl_file, 4},
                                                                         {fl_end_dir, 3},
                                                                         {fl_end_dir, 2},
                                                                         {fl_end_dir, 1},
                                                                         {fl_end_list, 0}}));
}

TEST(Walk, SerialListThroughTheNamedPipe) {
    qortest::TempDir d("qortree");
    qortest::make_file(d / "f", 3);
    const std::string path = qor::dirfile_path(900000 + getpid() % 90000);
    struct Remove {
        std::string p;
        ~Remove() { unlink(p.c_str()); }
    } guard{path};
    qortest::write_file(path, "stale");
    ASSERT_EQ(createdirfile(path, 0, false), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    std::string image;
    std::thread reader([&] { image = qortest::read_file(path); });
    int fd = createdirfile(path, 1, false);
    ASSERT_GE(fd, 0);
    Templates t;
    CollectingReporter rep;
    ListWriter w(fd, false);
    WalkSettings s;
    s.start_dir = d.path();
    Walker walker(s, t, rep, w);
    EXPECT_EQ(walker.run(), 0);
    close(fd);
    reader.join();
    auto es = decode_list(image);
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[0].name, d / "f");
    EXPECT_EQ(es[1].type, fl_end_list);
}

TEST(Walk, ParallelListIsCreatedExclusively) {
    qortest::TempDir d("qortree");
    qortest::make_file(d / "victim", 3);
    qortest::make_symlink(d / "victim", d / "list");
    int fd = createdirfile(d / "list", 1, true);
    ASSERT_GE(fd, 0) << "a planted link is replaced, never followed";
    close(fd);
    EXPECT_EQ(qortest::read_file(d / "victim"), "abc");
}

TEST(Split, SharesBalancedBySize) {
    qortest::TempDir d("qorsplit");
    auto make = [&](const std::vector<std::int64_t>& sizes) {
        int fd = createdirfile(d / "list", 1, true);
        ListWriter w(fd, true);
        int i = 0;
        for (auto s : sizes) { EXPECT_EQ(w.put(fl_file, 1, s, "/f" + std::to_string(i++)), 0); }
        EXPECT_EQ(w.put(fl_end_list, 0, 0, ""), 0);
        close(fd);
        return decode_list(qortest::read_file(d / "list"));
    };
    auto es = make({10, 10, 100});
    auto two = splitdirfile(d / "list", 2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].offset, 0u);
    EXPECT_EQ((*two)[1].offset, es[1].end) << "split after the second file";
    EXPECT_EQ((*two)[1].total, 20.0);

    auto five = splitdirfile(d / "list", 5);
    ASSERT_TRUE(five);
    ASSERT_EQ(five->size(), 5u);
    EXPECT_EQ((*five)[3].offset, es.back().offset) << "drives beyond the files get empty shares";
    EXPECT_EQ((*five)[4].offset, es.back().offset) << "the last of them reads the end entry";

    EXPECT_FALSE(splitdirfile(d / "missing", 2));
}
