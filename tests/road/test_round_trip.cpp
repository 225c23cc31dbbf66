// qor-test-class: slow
// A tree backed up by the dump engine and restored by the restore engine,
// each a real run of installed programs, from a disk file and from two
// simulated tapes.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/layout.h"
#include "common/runctl.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/answer.h"
#include "tests/fixture/console.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/operator_run.h"
#include "tests/fixture/runprocs.h"
#include "tests/road/road_tape.h"

namespace fs = std::filesystem;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

void at(const std::string& path, const std::string& data, std::int64_t offset) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    close(fd);
}

void set_mtime(const std::string& path, time_t t) {
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The awkward tree: empty, random, sparse and short files, three directory
// levels with a read-only one, a symlink, a hard-link pair, a FIFO, a
// set-uid file and a foreign owner.
void make_tree(const std::string& d) {
    fs::create_directories(d + "/l1/l2/l3");
    at(d + "/empty", "", 0);
    at(d + "/random", random_bytes(1 << 20, 1), 0);
    at(d + "/sparse", random_bytes(50 * 1024, 2), 0);
    at(d + "/sparse", random_bytes(50 * 1024, 3), 3 * 1024 * 1024 - 50 * 1024);
    at(d + "/l1/short", random_bytes(10000, 4), 0);
    ASSERT_EQ(truncate((d + "/l1/short").c_str(), 200000), 0);
    at(d + "/l1/l2/l3/deep", "deep\n", 0);
    at(d + "/l1/l2/suid", "#!/bin/sh\n", 0);
    ASSERT_EQ(chmod((d + "/l1/l2/suid").c_str(), 04755), 0);
    ASSERT_EQ(link((d + "/random").c_str(), (d + "/l1/hard").c_str()), 0);
    ASSERT_EQ(symlink("../random", (d + "/l1/sym").c_str()), 0);
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0640), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(lchown((d + "/l1/short").c_str(), 1234, 4321), 0);
    }
    time_t t = 1500000000;
    for (const char* p : {"/empty", "/random", "/sparse", "/l1/short", "/l1/l2/l3/deep", "/l1/l2/suid", "/fifo",
                          "/l1/l2/l3", "/l1/l2", "/l1"})
        set_mtime(d + p, t += 1000);
    ASSERT_EQ(chmod((d + "/l1/l2").c_str(), 0555), 0);
}

// Three directories of four 100 KB files, which a parallel backup shares
// out evenly between three drives.
void make_even_tree(const std::string& d) {
    unsigned seed = 10;
    for (const std::string dir : {"/d1", "/d2", "/d3"}) {
        fs::create_directories(d + dir);
        for (const char* f : {"/f1", "/f2", "/f3", "/f4"}) at(d + dir + f, random_bytes(100000, seed++), 0);
    }
}

// Every entry below `a` has its twin below `b`: same kind, mode, owner,
// modification time (symlinks: the same text).
void expect_same_tree(const std::string& a, const std::string& b) {
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(a)) {
        ++n;
        std::string rel = e.path().string().substr(a.size());
        struct stat sa{}, sb{};
        ASSERT_EQ(lstat(e.path().c_str(), &sa), 0);
        ASSERT_EQ(lstat((b + rel).c_str(), &sb), 0) << rel;
        EXPECT_EQ(sa.st_mode, sb.st_mode) << rel;
        EXPECT_EQ(sa.st_uid, sb.st_uid) << rel;
        EXPECT_EQ(sa.st_gid, sb.st_gid) << rel;
        if (S_ISLNK(sa.st_mode))
            EXPECT_EQ(fs::read_symlink(e.path()), fs::read_symlink(b + rel)) << rel;
        else
            EXPECT_EQ(sa.st_mtime, sb.st_mtime) << rel;
    }
    EXPECT_GT(n, 10u);
}

using qortest::Answer;
using qortest::run_with_operator;

// Backs the tree up onto the devices, with no operator needed.
void backup(const qortest::EngineInstall& e, const std::string& src, const std::string& devices,
            const qortest::RunId& id, std::vector<std::string> switches = {}) {
    switches.insert(switches.end(), {"-compress", "none", "-p", src, devices, id.word()});
    auto r = qortest::run(e.inst.program("qorddisk"), switches, e.opts());
    ASSERT_EQ(r.status, 0) << r.out << r.err << qortest::read_file(e.inst / "log/backup.log");
}

// One case's surroundings: an install directory with its simulated tapes,
// a source tree and an empty target.
struct Road {
    qortest::EngineInstall e;
    qortest::TempDir work{"qorrt"};
    std::string src = work / "src", target = work / "target";
    explicit Road(const std::string& tapes, bool even_tree = false) {
        fs::create_directory(target);
        if (even_tree) make_even_tree(src);
        else make_tree(src);
        if (!tapes.empty()) qortest::write_file(e.inst / "simtape", tapes);
    }
    // Restores from `first` with the answers given, and expects the tree
    // backed up, every byte of it.
    void restore(std::vector<std::string> args, const std::string& first, const std::vector<Answer>& answers,
                 const qortest::RunId& id) {
        args.insert(args.end(), {"-p", target, first});
        auto o = run_with_operator(e, "qorltape", args, id, answers);
        const std::string log = qortest::read_file(e.inst / "log/restore.log");
        ASSERT_EQ(o.answered, answers.size()) << o.shown << log;
        ASSERT_EQ(o.status, 0) << o.shown << log;
        shown = o.shown;
        auto diff = qortest::run("/usr/bin/diff", {"-r", "--no-dereference", "-x", "fifo", src, target});
        EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
        expect_same_tree(src, target);
        EXPECT_FALSE(id.leftovers());
    }
    std::string shown;  // what the last restore's console showed
};

}  // namespace

TEST(RoundTrip, BackupThenRestoreGivesTheSameTree) {
    struct Case {
        const char* name;
        std::string map;      // simulated tapes, if any
        std::string dump_to;  // devices of the backup
        std::string second;   // the volume to answer for, if any
    } cases[] = {
        {"disk file", "", "", ""},
        {"two simulated tapes", "/dev/nst0 a.img capacity=1048576\n/dev/nst1 b.img\n", "/dev/nst0 /dev/nst1",
         "/dev/nst1"},
        // takes only whole 512-byte blocks: the stream's short last block too
        {"a fixed-block tape", "/dev/nst0 a.img block=512\n", "/dev/nst0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road(c.map);
        const std::string vol = road.work / "vol", target = road.target;
        const std::string devices = c.dump_to.empty() ? vol : c.dump_to;
        qortest::RunId dump(3), load(4);
        ASSERT_NO_FATAL_FAILURE(backup(road.e, road.src, devices, dump));
        std::vector<Answer> answers;
        if (!c.second.empty()) answers.push_back({"Mount volume", "GO " + c.second});
        ASSERT_NO_FATAL_FAILURE(road.restore({}, c.dump_to.empty() ? vol : "/dev/nst0", answers, load));
        struct stat h1{}, h2{}, sp{};
        ASSERT_EQ(lstat((target + "/random").c_str(), &h1), 0);
        ASSERT_EQ(lstat((target + "/l1/hard").c_str(), &h2), 0);
        EXPECT_EQ(h1.st_ino, h2.st_ino);
        ASSERT_EQ(lstat((target + "/sparse").c_str(), &sp), 0);
        EXPECT_LT(sp.st_blocks * 512, sp.st_size / 4);
        EXPECT_FALSE(dump.leftovers());
    }
}

// A restore given a volume list asks for each next volume by its name and
// the pool's; the backup's record is looked up in the database, and a pool
// the database does not hold is reported without stopping the restore.
TEST(RoundTrip, AVolumeListNamesTheVolumesAskedFor) {
    Road road("/dev/nst0 a.img capacity=1048576\n/dev/nst1 b.img\n");
    ASSERT_TRUE(dbtest::make_database(road.e.inst, "db"));
    ASSERT_EQ(kvldb_init_db(1, (road.e.inst / "db").c_str(), nullptr), 0);
    dbtest::ServiceGuard in_service;
    qortest::RunId dump(1), load(2);
    ASSERT_NO_FATAL_FAILURE(backup(road.e, road.src, "/dev/nst0 /dev/nst1", dump));
    ASSERT_NO_FATAL_FAILURE(
        road.restore({"-volid", "Weekly:VOLA VOLB"}, "/dev/nst0", {{"Mount volume VOLB", "GO /dev/nst1"}}, load));
    for (auto [n, arg] : {std::pair{298, "Weekly"}, {373, "Weekly"}})
        EXPECT_NE(road.shown.find(qortest::catalogue_text(road.e.inst, n, {arg})), std::string::npos)
            << n << "\n" << road.shown;
}

// With -partition a file mark ends the volume: the tape file that follows
// the first volume's data on its tape (here another backup's bytes) is not
// read as part of this backup, and the next volume is asked for at once.
TEST(RoundTrip, WithPartitionAFileMarkEndsTheVolume) {
    Road road("/dev/nst0 a.img capacity=1048576\n/dev/nst1 b.img\n");
    qortest::RunId dump(1), load(2);
    ASSERT_NO_FATAL_FAILURE(backup(road.e, road.src, "/dev/nst0 /dev/nst1", dump));
    qortest::write_file(road.e.inst / "simtape", "/dev/nst0 a.img\n/dev/nst1 b.img\n");  // room behind the mark
    ASSERT_NO_FATAL_FAILURE(qortest::write_second_tape_file("/dev/nst0", random_bytes(32768, 9)));
    ASSERT_NO_FATAL_FAILURE(road.restore({"-partition"}, "/dev/nst0", {{"Mount volume", "GO /dev/nst1"}}, load));
}

// A read error that goes away: the operator answers RETRY and the restore
// reads again exactly the record that failed, on rewind and no-rewind names,
// in the first tape file, behind an earlier dump and on a later volume.
TEST(RoundTrip, RetryAfterATransientReadErrorRestoresEveryByte) {
    struct Case {
        const char* name;
        std::string dump_map, devices, load_map;
        std::vector<std::string> load_switches;
        std::vector<Answer> answers;
        bool appended = false;  // the backup is appended to an earlier one (its tape file 2)
    };
    const Answer retry{"Answer RETRY", "RETRY"};
    const Case cases[] = {
        {"no-rewind name", "/dev/nst0 a.img\n", "/dev/nst0", "/dev/nst0 a.img eio=0:5:1\n", {}, {retry}},
        // 512-byte tape blocks in records of the buffer's size
        {"rewind name", "/dev/st0 a.img\n", "/dev/st0", "/dev/st0 a.img eio=0:5:1\n", {"-tapeblock", "512"}, {retry}},
        {"later tape file", "/dev/nst0 a.img\n", "/dev/nst0", "/dev/nst0 a.img eio=2:5:1\n",
         {"-identifier", "second"}, {retry}, true},
        {"later volume", "/dev/nst0 a.img capacity=1048576\n/dev/nst1 b.img\n", "/dev/nst0 /dev/nst1",
         "/dev/nst0 a.img\n/dev/nst1 b.img eio=0:3:1\n", {}, {{"Mount volume", "GO /dev/nst1"}, retry}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road(c.dump_map);
        qortest::RunId dump(5), load(6);
        if (c.appended) {
            fs::create_directory(road.work / "first");
            qortest::write_file(road.work / "first/f", "first\n");
            ASSERT_NO_FATAL_FAILURE(backup(road.e, road.work / "first", c.devices, dump, {"-identifier", "first"}));
        }
        ASSERT_NO_FATAL_FAILURE(backup(road.e, road.src, c.devices, dump,
                                       c.appended ? std::vector<std::string>{"-append", "-identifier", "second"}
                                                  : std::vector<std::string>{}));
        qortest::write_file(road.e.inst / "simtape", c.load_map);
        road.restore(c.load_switches, c.devices.substr(0, c.devices.find(' ')), c.answers, load);
    }
}

// At a change the restore takes only the volume it wants: the volume after
// it, or in a parallel restore the first volume of another stream, is
// refused with both numbers shown and the operator is asked again.
TEST(RoundTrip, AWrongVolumeAtAChangeIsRefusedAndAskedForAgain) {
    struct Case {
        const char* name;
        std::string map;
        std::vector<std::string> dump_switches;
        const char* refusal;  // the numbers of the wrong-volume message
    } cases[] = {
        {"the next volume but one", "/dev/nst0 a.img capacity=524288\n/dev/nst1 b.img capacity=524288\n/dev/nst2 c.img\n",
         {}, "0 -- 2\a is wanted, volume 0 -- 3 was found"},
        {"another stream's tape in a parallel restore", "/dev/nst0 a.img\n/dev/nst1 b.img\n/dev/nst2 c.img\n", {"-N"},
         "1 -- 1\a is wanted, volume 2 -- 1 was found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road(c.map, !c.dump_switches.empty());
        qortest::RunId dump(7), load(8);
        ASSERT_NO_FATAL_FAILURE(backup(road.e, road.src, "/dev/nst0 /dev/nst1 /dev/nst2", dump, c.dump_switches));
        road.restore({}, "/dev/nst0",
                     {{"Mount volume", "GO /dev/nst2"}, {"Mount volume", "GO /dev/nst1"}, {"Mount volume", "GO /dev/nst2"}},
                     load);
        EXPECT_NE(road.shown.find(c.refusal), std::string::npos) << road.shown;
    }
}

// A backup's volume change writes only on a volume that may be written:
// not on the volume it has just filled (whose retention of 0 days would let
// it pass for expired), not on a protected one (named in the message), not
// on one kept for days; each refusal asks again, and the volumes written
// restore the tree.
TEST(RoundTrip, AVolumeChangeWritesOnlyOnAVolumeThatMayBeWritten) {
    struct Case {
        const char* name;
        std::string map;
        std::vector<Answer> answers;       // at the backup's volume changes
        std::vector<std::string> volumes;  // the volumes written, in order
        std::vector<std::string> shown;    // message texts the backup shows
        std::vector<std::string> not_shown;
        bool kept_volume = false;          // /dev/nst1 holds a dump kept for 30 days
    };
    qortest::InstallDir texts;
    const std::string full = qortest::catalogue_text(texts, 99), refused = qortest::catalogue_text(texts, 71);
    const Case cases[] = {
        {"the volume just written", "/dev/nst0 a.img capacity=1048576\n/dev/nst1 b.img\n",
         {{"Mount volume", "GO"}, {"Mount volume", "GO /dev/nst1"}},
         {"/dev/nst0", "/dev/nst1"},
         {qortest::catalogue_text(texts, 3121), refused},
         {}},
        {"a protected volume", "/dev/nst0 a.img protect\n/dev/nst1 b.img\n",
         {{"Mount volume", "GO /dev/nst1"}},
         {"/dev/nst1"},
         {qortest::catalogue_text(texts, 311, {"/dev/nst0"})},
         {full}},
        {"a volume kept for days", "/dev/nst0 a.img capacity=1048576\n/dev/nst1 b.img\n/dev/nst2 c.img\n",
         {{"Mount volume", "GO /dev/nst1"}, {"Mount volume", "GO /dev/nst2"}},
         {"/dev/nst0", "/dev/nst2"},
         {qortest::catalogue_text(texts, 68) + "\n", ": It is a Qorvane volume written on", refused},
         {"volume volume"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road(c.map);
        if (c.kept_volume) {
            fs::create_directory(road.work / "old");
            qortest::write_file(road.work / "old/f", "kept\n");
            qortest::RunId old(9);
            ASSERT_NO_FATAL_FAILURE(backup(road.e, road.work / "old", "/dev/nst1", old, {"-expire", "30"}));
            // A volume start tells its run by the second the run started:
            // the next run starts in a later one.
            const time_t written = time(nullptr);
            while (time(nullptr) == written) usleep(20000);
        }
        qortest::RunId dump(10), load(11);
        auto o = run_with_operator(road.e, "qorddisk", {"-compress", "none", "-p", road.src, "/dev/nst0"}, dump,
                                   c.answers);
        EXPECT_EQ(o.answered, c.answers.size()) << o.shown;
        ASSERT_EQ(o.status, 0) << o.shown;
        for (const auto& t : c.shown) EXPECT_NE(o.shown.find(t), std::string::npos) << t << "\n" << o.shown;
        for (const auto& t : c.not_shown) EXPECT_EQ(o.shown.find(t), std::string::npos) << t << "\n" << o.shown;
        EXPECT_FALSE(dump.leftovers());

        std::vector<Answer> mounts;
        for (std::size_t i = 1; i < c.volumes.size(); ++i) mounts.push_back({"Mount volume", "GO " + c.volumes[i]});
        road.restore({}, c.volumes[0], mounts, load);
    }
}

// A hard link whose first name the templates leave out is restored with its
// data, read again from where the volume holds it; the file's further links
// follow it.  Where the volume cannot be read again (a tape), the run ends
// with errors naming the link.
TEST(RoundTrip, AHardLinkWhoseFirstNameIsLeftOutIsRestoredWithItsData) {
    struct Case {
        const char* name;
        std::string tapes;  // a simulated tape, or a disk file
        std::vector<std::string> switches, templates;
        std::vector<std::string> linked;  // restored as one file with the data
        bool restored = true;
    };
    const Case cases[] = {
        {"a directory below the first name", "", {"-compress", "none"}, {"a/b/#"}, {"a/b/c/numbers.txt", "a/b/x/more"}},
        {"compressed", "", {}, {"a/b/#"}, {"a/b/c/numbers.txt", "a/b/x/more"}},
        {"one link alone", "", {}, {"a/b/c/numbers.txt"}, {"a/b/c/numbers.txt"}},
        {"the first name selected too", "", {}, {"a/#"}, {"a/hardlink", "a/b/c/numbers.txt", "a/b/x/more"}},
        {"a tape", "/dev/nst0 a.img\n", {}, {"a/b/#"}, {"a/b/c/numbers.txt", "a/b/x/more"}, false},
    };
    int n = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::EngineInstall e;
        qortest::TempDir work{"qorhl"};
        if (!c.tapes.empty()) qortest::write_file(e.inst / "simtape", c.tapes);
        const std::string src = work / "src", out = work / "out", vol = c.tapes.empty() ? work / "vol" : "/dev/nst0";
        fs::create_directories(src + "/a/b/c");
        fs::create_directories(src + "/a/b/x");
        fs::create_directories(out);
        std::string numbers;
        for (int i = 1; i <= 5000; ++i) numbers += std::to_string(i) + "\n";
        qortest::write_file(src + "/a/hardlink", numbers);
        ASSERT_EQ(link((src + "/a/hardlink").c_str(), (src + "/a/b/c/numbers.txt").c_str()), 0);
        ASSERT_EQ(link((src + "/a/hardlink").c_str(), (src + "/a/b/x/more").c_str()), 0);
        qortest::write_file(src + "/a/b/own", "own\n");
        std::vector<std::string> b = c.switches;
        qortest::RunId dump(n++), load(n++);
        b.insert(b.end(), {"-p", src, vol, dump.word()});
        auto r = qortest::run(e.inst.program("qorddisk"), b, e.opts());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        qortest::Console con;
        std::vector<std::string> a = {"-omessagedev", con.arg(), "-p", out, vol};
        a.insert(a.end(), c.templates.begin(), c.templates.end());
        a.push_back(load.word());
        auto res = qortest::run(e.inst.program("qorltape"), a, e.opts());
        const std::string shown = con.text() + res.out + res.err;
        EXPECT_FALSE(load.leftovers());
        if (!c.restored) {
            EXPECT_EQ(res.status, qor::kExitCompletedWithErrors) << shown;
            for (const auto& l : c.linked) {
                EXPECT_NE(shown.find(l + " is a hard link to a/hardlink"), std::string::npos) << shown;
                EXPECT_FALSE(fs::exists(out + "/" + l)) << l;
            }
            continue;
        }
        EXPECT_EQ(res.status, 0) << shown;
        struct stat first {};
        for (const auto& l : c.linked) {
            EXPECT_EQ(qortest::read_file(out + "/" + l), numbers) << l;
            struct stat st {};
            ASSERT_EQ(lstat((out + "/" + l).c_str(), &st), 0) << l;
            if (first.st_ino == 0) first = st;
            EXPECT_EQ(st.st_ino, first.st_ino) << l << " is one file with the others";
            EXPECT_EQ(st.st_nlink, c.linked.size()) << l;
        }
        EXPECT_EQ(fs::exists(out + "/a/hardlink"), c.templates.front() == "a/#") << "only a selected first name";
    }
}
