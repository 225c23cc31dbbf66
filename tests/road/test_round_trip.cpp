// A tree backed up by the dump engine and restored by the restore engine,
// each a real run of installed programs, from a disk file and from two
// simulated tapes.
#include <gtest/gtest.h>

#include <cstring>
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
#include "tests/fixture/engine_run.h"
#include "tests/fixture/answer.h"
#include "tests/fixture/fixture.h"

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::EngineInstall e;
        qortest::TempDir work("qorrt");
        const std::string src = work / "src", target = work / "target", vol = work / "vol";
        fs::create_directory(target);
        make_tree(src);
        if (!c.map.empty()) qortest::write_file(e.inst / "simtape", c.map);
        const std::string devices = c.dump_to.empty() ? vol : c.dump_to;
        qortest::RunId dump(3), load(4);
        auto r = qortest::run(e.inst.program("qorddisk"), {"-compress", "none", "-p", src, devices, dump.word()},
                              e.opts());
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        const std::string first = c.dump_to.empty() ? vol : "/dev/nst0";
        pid_t pid = fork();
        if (pid == 0) {
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(nul, 1);
            dup2(nul, 2);
            setenv("HOME", e.home.path().c_str(), 1);
            std::string prog = e.inst.program("qorltape");
            execl(prog.c_str(), "qorltape", "-p", target.c_str(), first.c_str(), load.word().c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int st = 0;
        bool answered = c.second.empty();
        for (int i = 0; i < 3000; ++i) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            // The answer for the second volume waits on the run's queue
            // until the reader asks for it.
            if (!answered) answered = qortest::send_answer(load.id, "GO " + c.second);
            usleep(10000);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        const std::string log = qortest::read_file(e.inst / "log/restore.log");
        ASSERT_EQ(pid, -1) << log;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << log;

        auto diff = qortest::run("/usr/bin/diff", {"-r", "--no-dereference", "-x", "fifo", src, target});
        EXPECT_EQ(diff.status, 0) << diff.out << diff.err << log;
        expect_same_tree(src, target);
        struct stat h1{}, h2{}, sp{};
        ASSERT_EQ(lstat((target + "/random").c_str(), &h1), 0);
        ASSERT_EQ(lstat((target + "/l1/hard").c_str(), &h2), 0);
        EXPECT_EQ(h1.st_ino, h2.st_ino);
        ASSERT_EQ(lstat((target + "/sparse").c_str(), &sp), 0);
        EXPECT_LT(sp.st_blocks * 512, sp.st_size / 4);
        EXPECT_FALSE(dump.leftovers());
        EXPECT_FALSE(load.leftovers());
    }
}
