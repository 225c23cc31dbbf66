/*
 * Checks which entries of a small tree survive the size, time, path range and lock filters, and
 * how hard links are recognised. Most tests build the tree in a temporary directory, pass a
 * FilterSettings through walk_names and compare the resulting set of names relative to the root.
 * The time relations and the hard link table are tested by calling checkfstime and chkhardlink
 * directly. The lock test also needs a second process, kept in step with the walk through two
 * pipes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mtdump/filelist.h"
#include "engine/filters.h"
#include "mtdump/walk.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/tree.h"
#include "tests/mtdump/walk_run.h"

using namespace qor::dump;

namespace {

// A bad status or an unbalanced walk is recorded as a failure here, but the names are still
// returned for comparison. The set drops the walk order, so callers can test only membership.
// `reports` may be null.
std::set<std::string> walk_names(const std::string& root, const FilterSettings& f,
                                 std::vector<CollectingReporter::Item>* reports = nullptr) {
    WalkSettings s;
    s.start_dir = root;
    s.filters = f;
    auto r = qortest::walk_list(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.balanced());
    if (reports) *reports = r.reports;
    return r.names(root);
}

TimeCondition cond(std::initializer_list<std::pair<int, std::int32_t>> rels) {
    TimeCondition c;
    c.active = true;
    // The relation is the index into rel, so a condition holds at most one time per relation;
    // naming one twice keeps the last.
    for (auto [r, t] : rels) c.rel[static_cast<std::size_t>(r)] = {1, t};
    return c;
}

// These values index TimeCondition::rel and must agree with the order in which checkfstime reads
// it.
enum { lt = 0, eq = 1, ne = 2, gt = 3 };

}  // namespace

TEST(Filters, TimeRelations) {
    // `fails` is 1 when the time is rejected. Both bounds are strict: with gt 100 and lt 200, 150
    // passes while 100 and 200 fail. A match on eq is enough by itself, as the last case shows: 50
    // passes although it is not below 10.
    struct Case {
        TimeCondition c;
        std::int64_t t;
        int fails;
    } cases[] = {
        {cond({{lt, 100}}), 99, 0},           {cond({{lt, 100}}), 100, 1},
        {cond({{gt, 100}}), 101, 0},          {cond({{gt, 100}}), 100, 1},
        {cond({{lt, 200}, {gt, 100}}), 150, 0}, {cond({{lt, 200}, {gt, 100}}), 100, 1},
        {cond({{lt, 200}, {gt, 100}}), 200, 1}, {cond({{eq, 50}}), 50, 0},
        {cond({{eq, 50}}), 51, 1},            {cond({{ne, 50}}), 50, 1},
        {cond({{ne, 50}}), 49, 0},            {cond({{eq, 50}, {lt, 10}}), 50, 0},
    };
    for (auto& c : cases) { EXPECT_EQ(checkfstime(c.c, c.t), c.fails) << c.t; }
}

TEST(Filters, SizeLimitsAndPendingDirectories) {
    qortest::TempDir d("qortree");
    qortest::make_file(d / "small", 999);
    qortest::make_file(d / "edge", 1000);
    qortest::make_file(d / "big/only", 5000);
    qortest::make_file(d / "mixed/ok", 10);
    FilterSettings f;
    // The limit is exclusive: 999 passes and 1000 does not. A directory is listed only once
    // something in it passes, so `big` vanishes with its 5000-byte file while `mixed` stays.
    f.size_max = 1000;
    EXPECT_EQ(walk_names(d.path(), f), (std::set<std::string>{"small", "mixed", "mixed/ok"}));
    FilterSettings m;
    // The lower limit is exclusive too, so `small` with exactly 999 bytes is dropped. Now `mixed`
    // goes, as its only file has 10 bytes.
    m.size_min = 999;
    EXPECT_EQ(walk_names(d.path(), m), (std::set<std::string>{"edge", "big", "big/only"}));
}

TEST(Filters, ModifyWindowInTheWalk) {
    qortest::TempDir d("qortree");
    for (auto [name, t] : {std::pair{"old", 1000}, {"mid", 2000}, {"new", 3000}}) {
        qortest::make_file(d / name, 1);
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        // The times are set after the file is written, because writing would move the modification
        // time to the present.
        utimensat(AT_FDCWD, (d / name).c_str(), ts, 0);
    }
    FilterSettings f;
    f.modify = cond({{lt, 3000}, {gt, 1000}});
    EXPECT_EQ(walk_names(d.path(), f), (std::set<std::string>{"mid"}));
}

TEST(Filters, PathRange) {
    qortest::TempDir d("qortree");
    // Chained so that the walk order is fixed: a, then b/, b/c, b/d/, b/d/e.
    qortest::make_file(d / "a", 1);
    qortest::make_file(d / "b/c", 1);
    qortest::make_file(d / "b/d/e", 1);
    FilterSettings from;
    from.start_file = true;
    // The start name itself is left out. `b` comes before it in the walk but is still listed, as
    // the parent of later entries.
    from.start_name = d / "b/c";
    EXPECT_EQ(walk_names(d.path(), from), (std::set<std::string>{"b", "b/d", "b/d/e"}));
    FilterSettings to;
    to.end_file = true;
    // The end name is left out as well, and nothing after it is listed.
    to.end_name = d / "b/c";
    EXPECT_EQ(walk_names(d.path(), to), (std::set<std::string>{"a", "b"}));
    // A size limit keeps directories pending; the range still meets them.
    FilterSettings sized_from;
    sized_from.size_max = 1000;
    sized_from.start_file = true;
    // Here the start is a directory and does appear: b/d/e passes and brings its waiting parents
    // `b` and `b/d` with it.
    sized_from.start_name = d / "b/d";
    EXPECT_EQ(walk_names(d.path(), sized_from), (std::set<std::string>{"b", "b/d", "b/d/e"}));
    FilterSettings sized_to;
    sized_to.size_max = 1000;
    sized_to.end_file = true;
    sized_to.end_name = d / "b/d";
    EXPECT_EQ(walk_names(d.path(), sized_to), (std::set<std::string>{"a", "b", "b/c"}));
}

TEST(Filters, HardLinkTableForgetsAFileOnceAllNamesAreMet) {
    qortest::TempDir d("qortree");
    qortest::make_file(d / "x", 4);
    qortest::make_hardlink(d / "x", d / "y");
    qortest::make_hardlink(d / "x", d / "z");
    // One stat result, taken when all three names exist, serves for each call, so the link count
    // is 3 throughout.
    struct stat st;
    ASSERT_EQ(stat((d / "x").c_str(), &st), 0);
    CollectingReporter rep;
    Filters f(FilterSettings{}, rep);
    std::string target;
    int type = fl_file;
    f.chkhardlink(type, st, "x", target);
    EXPECT_EQ(type, fl_file);
    EXPECT_EQ(f.links_pending(), 1u);
    for (auto name : {"y", "z"}) {
        // chkhardlink overwrites the type, so it is reset before each name. The third name
        // completes the link count and empties the table; only the two later names count as found.
        type = fl_file;
        f.chkhardlink(type, st, name, target);
        EXPECT_EQ(type, fl_hardlink);
        EXPECT_EQ(target, "x");
    }
    EXPECT_EQ(f.links_pending(), 0u);
    EXPECT_EQ(f.links_found(), 2u);

    FilterSettings cpio;
    cpio.tape_format = 5;
    Filters c(cpio, rep);
    type = fl_file;
    c.chkhardlink(type, st, "x", target);
    c.chkhardlink(type, st, "y", target);
    EXPECT_EQ(type, fl_file) << "cpio output keeps every name whole";
}

TEST(Filters, FilesLockedByAnotherProcess) {
    qortest::TempDir d("qortree");
    qortest::make_file(d / "locked", 10);
    qortest::make_file(d / "free", 10);
    struct Case {
        short held;
        bool skip_read, skip_write;
        int message;  // 0: the file passes
    } cases[] = {
        {F_WRLCK, false, true, 138}, {F_RDLCK, true, false, 137},
        {F_RDLCK, false, true, 0},   {F_WRLCK, false, false, 0},
    };
    for (auto& c : cases) {
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        // A separate process is required because fcntl locks never conflict within the process
        // that holds them.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Opened for reading and writing, since a read lock needs read access and a write lock
            // needs write access.
            int fd = open((d / "locked").c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = c.held;
            fl.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
            // The byte is sent only once the lock is held; the child then blocks until the parent
            // has finished its walk.
            char b = 1;
            (void)!write(ready[1], &b, 1);
            (void)!read(done[0], &b, 1);
            _exit(0);
        }
        char b;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        FilterSettings f;
        f.skip_read_locked = c.skip_read;
        f.skip_write_locked = c.skip_write;
        std::vector<CollectingReporter::Item> reports;
        auto names = walk_names(d.path(), f, &reports);
        (void)!write(done[1], &b, 1);
        // Waiting for the child also ensures that its lock is gone before the next case starts.
        waitpid(pid, nullptr, 0);
        for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
        EXPECT_TRUE(names.count("free"));
        EXPECT_EQ(names.count("locked"), c.message ? 0u : 1u) << c.message;
        if (c.message) {
            // Stops the test before reports[0] is read from an empty vector.
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].number, c.message);
            EXPECT_EQ(reports[0].args.at(0), d / "locked");
        }
    }
}
