// qor-test-class: slow
// Backups at their edges, through the front ends as a user runs them:
// parallel streams whose shares begin deep in the tree or are empty, a disk
// volume that fills up, templates that select nothing, the backup's own
// volume inside the tree and times before 1970.  Each run either gives the
// tree back equal or fails with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "common/layout.h"
#include "tests/fixture/console.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/operator_run.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;

namespace {

using V = std::vector<std::string>;

struct Road {
    qortest::InstallDir inst;
    qortest::TempDir work{"qoredge"};
    std::string src = work / "src";

    qortest::RunResult backup(V args) {
        V all = {"-omessagedev", "null", "-compress", "none"};
        all.insert(all.end(), args.begin(), args.end());
        return qortest::run(inst.program("qorbackup"), all);
    }
    qortest::RunResult restore(const std::string& target, const std::string& volume, V more = {}) {
        fs::create_directories(target);
        V all = {"-omessagedev", "null", "-p", target};
        all.insert(all.end(), more.begin(), more.end());
        all.push_back(volume);
        return qortest::run(inst.program("qorrestore"), all);
    }
    std::string log(const char* name) { return qortest::read_file(inst / (std::string("log/") + name)); }
};

// Writes a file, making its directories.
void put(const std::string& path, const std::string& data) {
    qortest::make_dirs(fs::path(path).parent_path());
    qortest::write_file(path, data);
}

void expect_equal_trees(const std::string& a, const std::string& b) {
    auto d = qortest::run("/usr/bin/diff", {"-r", "--no-dereference", a, b});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
}

// top/mid/deep/f1..f60 and top/other/g1..g20: a split between two drives
// falls inside top/mid/deep.
void nested_tree(const std::string& src) {
    for (int i = 1; i <= 60; ++i)
        put(src + "/top/mid/deep/f" + std::to_string(i), std::string(1000 + i, 'f'));
    for (int i = 1; i <= 20; ++i) put(src + "/top/other/g" + std::to_string(i), std::string(500, 'g'));
}

}  // namespace

// Each stream of a parallel backup onto disk files is restored by a run of
// its own into one target; all streams but the last end without an end
// marker, which their restore reports (200).
TEST(BackupEdges, ParallelSharesRestoreWhereTheyWere) {
    struct Case {
        const char* what;
        void (*make)(const std::string&);
        int drives;
    };
    const Case cases[] = {
        {"a split inside a nested directory", nested_tree, 2},
        {"one file on three drives", [](const std::string& s) { put(s + "/only", "one file\n"); }, 3},
        {"an empty tree on two drives", [](const std::string& s) { fs::create_directories(s); }, 2},
        {"an uneven tree on four drives",
         [](const std::string& s) {
             put(s + "/a/big", std::string(3000000, 'b'));
             for (int i = 1; i <= 5; ++i) put(s + "/b/s" + std::to_string(i), "small\n");
         },
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Road road;
        c.make(road.src);
        std::string vols;
        for (int d = 0; d < c.drives; ++d) vols += (d ? " " : "") + road.work / ("p" + std::to_string(d) + ".vol");
        auto b = road.backup({"-p", road.src, "-parallel", vols});
        ASSERT_EQ(b.status, 0) << b.out << b.err << road.log("backup.log");
        const std::string target = road.work / "target";
        for (int d = 0; d < c.drives; ++d) {
            auto r = road.restore(target, road.work / ("p" + std::to_string(d) + ".vol"));
            EXPECT_EQ(r.status, d + 1 == c.drives ? 0 : 200) << d << r.out << r.err << road.log("restore.log");
        }
        expect_equal_trees(road.src, target);
    }
}

// The second stream alone puts its files below the directories they were
// in, not at the top of the target.
TEST(BackupEdges, ASecondStreamAloneKeepsItsPaths) {
    Road road;
    nested_tree(road.src);
    const std::string p1 = road.work / "p1.vol", p2 = road.work / "p2.vol";
    auto b = road.backup({"-p", road.src, "-parallel", p1 + " " + p2});
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    const std::string target = road.work / "second";
    auto r = road.restore(target, p2);
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.log("restore.log");
    std::size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(target)) {
        if (!e.is_regular_file()) continue;
        ++files;
        const std::string rel = e.path().string().substr(target.size() + 1);
        EXPECT_TRUE(rel.rfind("top/mid/deep/", 0) == 0 || rel.rfind("top/other/", 0) == 0) << rel;
        EXPECT_EQ(qortest::read_file(e.path()), qortest::read_file(road.src + "/" + rel)) << rel;
    }
    EXPECT_GT(files, 20u);
    EXPECT_FALSE(fs::exists(target + "/f60"));
}

// The backup's own volume inside the tree it backs up is left out, whether
// the walk meets it before the volume is made (a parallel run walks first),
// while it is being written, or as a file already there.
TEST(BackupEdges, TheBackupsOwnVolumeIsLeftOut) {
    struct Case {
        const char* what;
        bool parallel, existing;
    };
    const Case cases[] = {
        {"serial", false, false},
        {"serial over an existing volume", false, true},
        {"parallel", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Road road;
        for (int i = 1; i <= 3; ++i) put(road.src + "/sub/a" + std::to_string(i), std::string(70000, 'a'));
        const std::string own = road.src + "/0own.vol", other = road.src + "/sub/1own.vol";
        if (c.existing) put(own, "old volume");
        V args = {"-p", road.src};
        if (c.existing) args.push_back("-overwrite");
        if (c.parallel) args.insert(args.end(), {"-parallel", own + " " + other});
        else args.push_back(own);
        auto b = road.backup(args);
        ASSERT_EQ(b.status, 0) << b.out << b.err << road.log("backup.log");
        const std::string target = road.work / "target";
        auto r = road.restore(target, own);
        EXPECT_EQ(r.status, c.parallel ? 200 : 0) << r.out << r.err;
        if (c.parallel) {
            r = road.restore(target, other);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        EXPECT_FALSE(fs::exists(target + "/0own.vol"));
        EXPECT_FALSE(fs::exists(target + "/sub/1own.vol"));
        for (int i = 1; i <= 3; ++i) EXPECT_TRUE(fs::exists(target + "/sub/a" + std::to_string(i))) << i;
    }
}

namespace {

// The runs started while it lives may write files only up to `bytes`: the
// disk of their volume is full there.
struct FileSizeLimit {
    rlimit saved{};
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit l = saved;
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
};

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

}  // namespace

// A disk volume that fills up ends with its end marker, however the full
// point falls against the buffers: exactly at a buffer's end or inside one,
// and for the small buffers of the archive formats, which go on the disk
// many in one write, inside such a write: the volume keeps every whole
// buffer that has room for the marker behind it, as when each goes on
// alone; the archive formats' two volumes hold the bytes of a backup onto
// one.  The restore asks for the second volume and gives the tree back
// whole, in every format.
TEST(BackupEdges, AFullDiskVolumeAlwaysEndsWithItsMarker) {
    const std::string marker("\x01\x00\x02\x31\x01\xff\xff\xff", 8);
    struct Case {
        const char* what;
        rlim_t room;
        const char* format;   // -tapeformat, or none for the own format
        std::size_t buffer;   // the archive format's buffer: the volume's size is known
    };
    const Case cases[] = {
        {"full exactly at a buffer's end", 2097152, nullptr, 0},
        {"full inside a buffer", 2097152 + 5000, nullptr, 0},
        {"binary cpio, full inside a write of many buffers", 2097152 + 5000, "cpio", 512},
        {"tar, full inside a write of several buffers", 2097152 + 5000, "tar", 10240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qortest::EngineInstall e;
        qortest::TempDir work("qorfull");
        const std::string src = work / "src", first = work / "first.vol", second = work / "second.vol";
        for (int i = 0; i < 47; ++i) put(src + "/d/f" + std::to_string(i), random_bytes(60000, static_cast<unsigned>(i)));
        qortest::RunId id(1);
        qortest::OperatorRun b;
        {
            V args = c.format ? V{"-tapeformat", c.format, "-p", src, first} : V{"-compress", "none", "-p", src, first};
            FileSizeLimit full(c.room);
            b = qortest::run_with_operator(e, "qorddisk", args, id, {{"Mount volume", "GO " + second}});
        }
        ASSERT_EQ(b.status, 0) << b.shown << qortest::read_file(e.inst / "log/backup.log");
        ASSERT_EQ(b.answered, 1u) << b.shown;
        const std::string v1 = qortest::read_file(first);
        EXPECT_LE(v1.size(), c.room);
        if (c.buffer > 0) {
            EXPECT_EQ(v1.size(), (c.room - marker.size()) / c.buffer * c.buffer + marker.size());
        }
        ASSERT_GE(v1.size(), marker.size());
        if (!qor::layout::host_is_big) {
            EXPECT_EQ(v1.substr(v1.size() - 8), marker);
        }
        if (c.format) {
            // The two volumes hold, byte for byte, what one with room for all holds.
            const std::string whole = work / "whole.vol";
            qortest::RunId wid(3);
            auto one = qortest::run_with_operator(e, "qorddisk", {"-tapeformat", c.format, "-p", src, whole}, wid, {});
            ASSERT_EQ(one.status, 0) << one.shown;
            const std::string joined = v1.substr(0, v1.size() - marker.size()) + qortest::read_file(second);
            EXPECT_TRUE(joined == qortest::read_file(whole)) << joined.size() << " bytes in the two volumes";
        }

        const std::string target = work / "target";
        fs::create_directories(target);
        qortest::RunId rid(2);
        auto r = qortest::run_with_operator(e, "qorltape", {"-p", target, first}, rid, {{"Mount volume", "GO " + second}});
        ASSERT_EQ(r.status, 0) << r.shown << qortest::read_file(e.inst / "log/restore.log");
        EXPECT_EQ(r.answered, 1u) << r.shown;
        expect_equal_trees(src, target);
    }
}

// Templates that select nothing end the run with errors and say so; the
// same tree with a template that selects a file ends well.
TEST(BackupEdges, TemplatesThatSelectNothingEndWithErrors) {
    struct Case {
        const char* what;
        V templates;
        int status;
    };
    const Case cases[] = {
        {"excludes only", {"\\*"}, 200},
        {"an include that matches nothing", {"nomatch*"}, 200},
        {"an include and an exclude of the same files", {"sub/*", "\\sub/*"}, 200},
        {"an include that matches", {"sub/a1"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Road road;
        for (int i = 1; i <= 3; ++i) put(road.src + "/sub/a" + std::to_string(i), "data\n");
        V args = {"-p", road.src, road.work / "t.vol"};
        args.insert(args.end(), c.templates.begin(), c.templates.end());
        auto b = road.backup(args);
        EXPECT_EQ(b.status, c.status) << b.out << b.err;
        const bool said = road.log("backup.log").find("The templates select nothing below " + road.src) !=
                          std::string::npos;
        EXPECT_EQ(said, c.status != 0) << road.log("backup.log");
    }
}

// Times before 1970 come back with their sign from a native volume; tar and
// cpio fields cannot hold them, so they hold 1970 and the backup says so.
TEST(BackupEdges, TimesBefore1970KeepTheirSignOrAreClampedWithAWarning) {
    constexpr time_t y1965 = -157766400;  // 1965-01-01 00:00:00 UTC
    struct Case {
        const char* format;
        time_t restored;
    };
    const Case cases[] = {{"native", y1965}, {"tar", 0}, {"cpio", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Road road;
        qortest::Console con;
        put(road.src + "/d/f", "old\n");
        for (const char* p : {"/d/f", "/d"}) {
            timespec ts[2] = {{y1965, 0}, {y1965, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (road.src + p).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
        }
        const std::string vol = road.work / "old.vol";
        V args = {"-omessagedev", con.arg()};
        if (std::string(c.format) == "native") args.insert(args.end(), {"-compress", "none"});
        else args.insert(args.end(), {"-tapeformat", c.format});
        args.insert(args.end(), {"-p", road.src, vol});
        auto b = qortest::run(road.inst.program("qorbackup"), args);
        ASSERT_EQ(b.status, 0) << b.out << b.err << con.text();
        const bool warned = con.text().find("d/f: the mtime field cannot hold -157766400") != std::string::npos;
        EXPECT_EQ(warned, c.restored != y1965) << con.text();
        const std::string target = road.work / "target";
        auto r = road.restore(target, vol);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        struct stat st {};
        ASSERT_EQ(lstat((target + "/d/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, c.restored);
        EXPECT_EQ(qortest::read_file(target + "/d/f"), "old\n");
        if (c.restored == y1965) {
            ASSERT_EQ(lstat((target + "/d").c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, y1965);
        }
    }
}

// qorcopy DEST SRC copies a tape volume tape file by tape file: a backup on
// /dev/nst0, copied onto /dev/nst1, restores equal from the copy.  With its
// index on the tape the source holds three tape files, and so does the copy.
TEST(Copy, ATapeCopiedOntoAnotherRestoresEqual) {
    struct Case {
        const char* what;
        V switches;
    };
    const Case cases[] = {
        {"one dump", {}},
        {"a dump with its index on the tape", {"-index", "ontape"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Road road;
        qortest::write_file(road.inst / "simtape", "/dev/nst0 a.img\n/dev/nst1 b.img\n");
        nested_tree(road.src);
        V args = c.switches;
        args.insert(args.end(), {"-p", road.src, "/dev/nst0"});
        auto b = road.backup(args);
        ASSERT_EQ(b.status, 0) << b.out << b.err << road.log("backup.log");

        auto copy = qortest::run(road.inst.program("qorcopy"), {"/dev/nst1", "/dev/nst0"});
        ASSERT_EQ(copy.status, 0) << copy.out << copy.err << road.log("backup.log");
        auto records = [&](const char* image) {
            auto r = qortest::run(road.inst.program("qortapeimage"), {road.inst / image});
            return r.out.substr(0, r.out.find("position"));
        };
        EXPECT_EQ(records("b.img"), records("a.img"));
        EXPECT_NE(records("b.img").find(c.switches.empty() ? "0 mark" : "2 mark"), std::string::npos)
            << records("b.img");

        const std::string target = road.work / "target";
        auto r = road.restore(target, "/dev/nst1");
        ASSERT_EQ(r.status, 0) << r.out << r.err << road.log("restore.log");
        expect_equal_trees(road.src, target);
    }
}

// An uneven tree (one large file, a few small ones) backed up in parallel
// onto three fixed-block tapes ends (it hung once), each stream's short last
// block is whole blocks, and the restore, mounting each next stream's tape,
// gives the tree back.
TEST(BackupEdges, AnUnevenParallelBackupOntoFixedBlockTapesRestores) {
    qortest::EngineInstall e;
    qortest::TempDir work("qoruneven");
    qortest::write_file(e.inst / "simtape",
                        "/dev/nst0 a.img block=512\n/dev/nst1 b.img block=512\n/dev/nst2 c.img block=512\n");
    const std::string src = work / "src", target = work / "target";
    put(src + "/a/big", random_bytes(3000000, 7));
    for (int i = 1; i <= 5; ++i) put(src + "/b/s" + std::to_string(i), "small " + std::to_string(i) + "\n");
    qortest::RunId id(3);
    auto b = qortest::run(e.inst.program("qorddisk"),
                          {"-N", "-compress", "none", "-p", src, "/dev/nst0 /dev/nst1 /dev/nst2", id.word()}, e.opts());
    ASSERT_FALSE(b.timed_out);
    ASSERT_EQ(b.status, 0) << b.out << b.err << qortest::read_file(e.inst / "log/backup.log");
    fs::create_directories(target);
    qortest::RunId rid(4);
    auto r = qortest::run_with_operator(e, "qorltape", {"-p", target, "/dev/nst0"}, rid,
                                        {{"Mount volume", "GO /dev/nst1"}, {"Mount volume", "GO /dev/nst2"}});
    ASSERT_EQ(r.status, 0) << r.shown << qortest::read_file(e.inst / "log/restore.log");
    expect_equal_trees(src, target);
}

// The index-guided restore of top/mid/deep/f5* from the parallel backup
// on two tapes with the index `idx`, mounting the second stream's tape:
// f5 and f50..f59 come back, wherever the streams split.
namespace {

void expect_f5_files_through_index(qortest::EngineInstall& e, const std::string& target, const std::string& idx) {
    const std::string p1 = "/dev/nst0", p2 = "/dev/nst1";
    fs::create_directories(target);
    qortest::RunId rid(6);
    auto r = qortest::run_with_operator(e, "qorltape", {"-index", idx, "-p", target, p1, "top/mid/deep/f5*"}, rid,
                                        {{"Mount volume", "GO " + p2}});
    ASSERT_EQ(r.status, 0) << r.shown << qortest::read_file(e.inst / "log/restore.log");
    std::vector<std::string> got;
    for (auto& f : fs::recursive_directory_iterator(target))
        if (f.is_regular_file()) got.push_back(f.path().string().substr(target.size() + 1));
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {"top/mid/deep/f5"};
    for (int i = 50; i <= 59; ++i) want.push_back("top/mid/deep/f" + std::to_string(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

}  // namespace

// An index-guided restore of a parallel backup on two tapes whose second
// share begins deep in the tree: the index knows the files of both streams,
// and the restore, mounting the second stream's tape, gives them back.
TEST(BackupEdges, AnIndexGuidedRestoreFindsTheFilesOfEveryStream) {
    qortest::EngineInstall e;
    qortest::TempDir work("qoridxpar");
    qortest::write_file(e.inst / "simtape", "/dev/nst0 a.img\n/dev/nst1 b.img\n");
    const std::string src = work / "src", p1 = "/dev/nst0", p2 = "/dev/nst1", idx = work / "p.idx";
    nested_tree(src);
    qortest::RunId id(5);
    auto b = qortest::run(e.inst.program("qorddisk"),
                          {"-N", "-compress", "none", "-index", idx, "-p", src, p1 + " " + p2, id.word()}, e.opts());
    ASSERT_EQ(b.status, 0) << b.out << b.err << qortest::read_file(e.inst / "log/backup.log");
    expect_f5_files_through_index(e, work / "target", idx);
}

// The same backup of a tree on a file system that lists a directory newest
// first (a tmpfs in a mount namespace of the backup's own): the second
// stream starts among f35..f1, in the directories the first one ended in,
// and the restore still finds f5 and every f5x of the first stream.
TEST(BackupEdges, AnIndexGuidedRestoreFindsTheFilesOfADirectoryListedNewestFirst) {
    if (::geteuid() != 0 || qortest::run("/usr/bin/unshare", {"-m", "/bin/true"}).status != 0)
        GTEST_SKIP() << "a private mount namespace is needed for the tmpfs source tree";
    qortest::EngineInstall e;
    qortest::TempDir work("qoridxnew");
    qortest::write_file(e.inst / "simtape", "/dev/nst0 a.img\n/dev/nst1 b.img\n");
    const std::string src = work / "src", idx = work / "p.idx";
    fs::create_directories(src);
    // nested_tree's files, made one after another inside the namespace.
    const std::string script =
        "mount -t tmpfs tmpfs \"$1\" && mkdir -p \"$1/top/mid/deep\" \"$1/top/other\" || exit 1\n"
        "i=1; while [ $i -le 60 ]; do head -c $((1000 + i)) /dev/zero | tr '\\0' f >\"$1/top/mid/deep/f$i\"; "
        "i=$((i + 1)); done\n"
        "i=1; while [ $i -le 20 ]; do head -c 500 /dev/zero | tr '\\0' g >\"$1/top/other/g$i\"; i=$((i + 1)); done\n"
        "shift; exec \"$@\"";
    qortest::RunId id(5);
    auto b = qortest::run("/usr/bin/unshare",
                          {"-m", "/bin/sh", "-c", script, "sh", src, e.inst.program("qorddisk"), "-N", "-compress",
                           "none", "-index", idx, "-p", src, "/dev/nst0 /dev/nst1", id.word()},
                          e.opts());
    ASSERT_EQ(b.status, 0) << b.out << b.err << qortest::read_file(e.inst / "log/backup.log");
    expect_f5_files_through_index(e, work / "target", idx);
}
