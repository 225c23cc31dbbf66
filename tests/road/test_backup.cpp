// qor-test-class: slow
// Whole backups by the installed dump engine and its workers: a tree onto a
// disk file, a named pipe and simulated tapes.
#include "common/catalog.h"
#include "common/layout.h"
#include "common/simtape.h"
#include "common/stream.h"
#include "common/users.h"
#include "tests/fixture/console.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/operator_run.h"
#include "tests/fixture/stream_status.h"
#include "tests/fixture/tree.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace st = qor::stream;
namespace lay = qor::layout;

namespace {

std::string status_of(const std::string& path, int type) {
    return qortest::status_record(path, type, [](std::uint32_t uid, std::uint32_t gid) {
        return std::string(get_usernme(static_cast<std::int32_t>(uid))) + "\\" +
               std::string(get_grpname(static_cast<std::int32_t>(gid)));
    });
}

// A small tree and the stream a backup of it must hold after its
// start-of-dump record.
struct Tree {
    qortest::TempDir dir{"qorbtree"};
    std::string big;
    Tree() {
        big.resize(50000);
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 300);
        qortest::write_file(dir / "a", "hello\n");
        qortest::make_dirs(dir / "d");
        qortest::write_file(dir / "d/big", big);
        settle_access_time(dir / "d");
    }
    // The walker lists a directory before it reads it, and the file reader
    // takes the directory's status at its own pace, before or after that
    // read. An access time later than the directory's modification and
    // change times is one a read leaves alone on relatime and noatime
    // mounts, so the status the backup records no longer depends on who
    // came first.
    static void settle_access_time(const std::string& path) {
        struct timespec now {};
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
        const struct timespec times[2] = {{now.tv_sec + 3600, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    // The files' status records as they were before the backup (which gives
    // the files their access times back, and so changes their change
    // times), taken by `before`.
    std::string file_a, file_big;
    void before() {
        read_ug(4);
        file_a = status_of(dir / "a", 64);
        file_big = status_of(dir / "d/big", 64);
    }
    // The whole stream; the directory as the backup left it, since reading
    // it moves its access time.
    std::string golden() const {
        const std::string sob = st::encode_empty(st::rec_start_of_block), eob = st::encode_empty(st::rec_end_of_block);
        auto dh = [](std::int32_t o, std::int32_t l) { return st::encode_data_header({o, l, st::data_plain}); };
        std::string s = file_a + st::encode_name("a") + sob + dh(0, 6) + "hello\n" + eob + status_of(dir / "d", 12) +
                        st::encode_name("d") + sob + file_big + st::encode_name("big") + sob;
        for (std::int32_t o = 0; o < 50000; o += 16384) {
            std::int32_t n = std::min<std::int32_t>(16384, 50000 - o);
            s += dh(o, n) + big.substr(static_cast<std::size_t>(o), static_cast<std::size_t>(n));
        }
        return s + eob + eob + st::encode_empty(st::rec_end_of_dump);
    }
};

void expect_start_of_dump(const std::string& vol) {
    ASSERT_GE(vol.size(), 156u);
    EXPECT_EQ(lay::get_bei32(vol.data()), 1);
    EXPECT_EQ(lay::get_bei32(vol.data() + 4), 148);
    EXPECT_EQ(lay::get_bei32(vol.data() + 8), 5);
}

qortest::RunResult backup(const qortest::EngineInstall& e, const Tree& t, const std::string& devices,
                          const qortest::RunId& id) {
    return qortest::run(e.inst.program("qorddisk"), {"-compress", "none", "-p", t.dir.path(), devices, id.word()},
                        e.opts());
}

std::string log_of(const qortest::EngineInstall& e) { return qortest::read_file(e.inst / "log/backup.log"); }

}  // namespace

TEST(Backup, TreeOntoADiskFileAndANamedPipe) {
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "named pipe" : "disk file");
        qortest::EngineInstall e;
        Tree t;
        qortest::TempDir out("qorbout");
        const std::string vol = out / "o.vol";
        std::string got;
        std::thread reader;
        if (fifo) {
            ASSERT_EQ(::mkfifo(vol.c_str(), 0600), 0);
            reader = std::thread([&] {
                int fd = ::open(vol.c_str(), O_RDONLY);
                char buf[65536];
                for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
                if (fd >= 0) ::close(fd);
            });
        }
        qortest::RunId id(fifo ? 1 : 0);
        t.before();
        auto r = backup(e, t, vol, id);
        if (fifo) reader.join();
        else got = qortest::read_file(vol);
        ASSERT_EQ(r.status, 0) << r.out << r.err << log_of(e);
        expect_start_of_dump(got);
        EXPECT_EQ(got.substr(156), t.golden());
        EXPECT_FALSE(id.leftovers());
    }
}

TEST(Backup, TreeOntoOneOrTwoSimulatedTapes) {
    struct Case {
        const char* name;
        std::string map;
        std::string devices;
    };
    for (const Case& c : {Case{"one tape", "/dev/nst0 a.img\n", "/dev/nst0"},
                          Case{"the first one full", "/dev/nst0 a.img capacity=32768\n/dev/nst1 b.img\n",
                               "/dev/nst0 /dev/nst1"}}) {
        SCOPED_TRACE(c.name);
        qortest::EngineInstall e;
        qortest::write_file(e.inst / "simtape", c.map);
        Tree t;
        qortest::RunId id(2);
        t.before();
        auto r = backup(e, t, c.devices, id);
        ASSERT_EQ(r.status, 0) << r.out << r.err << log_of(e);
        // The data blocks of all volumes, in order, hold the stream; the
        // second volume opens with its start-of-tape block.
        std::string stream;
        std::vector<std::string> images = {e.inst / "a.img"};
        if (c.devices.find("nst1") != std::string::npos) images.push_back(e.inst / "b.img");
        for (std::size_t v = 0; v < images.size(); ++v) {
            auto items = qor::simtape::read_image(images[v]).items;
            ASSERT_FALSE(items.empty());
            std::size_t k = 0;
            if (v > 0) {
                ASSERT_EQ(items[0].data.size(), 32768u);
                EXPECT_EQ(lay::get_bei32(items[0].data.data()), 10);
                EXPECT_EQ(lay::get_bei32(items[0].data.data() + 16), 1);
                k = 1;
            }
            for (; k < items.size() && !items[k].mark; ++k) stream.append(items[k].data.begin(), items[k].data.end());
            if (v + 1 == images.size()) {
                // The end of the stream: a file mark and the capacity block.
                ASSERT_GT(items.size(), k + 1);
                EXPECT_TRUE(items[k].mark);
                EXPECT_EQ(lay::get_bei32(items[k + 1].data.data() + 4), 4);
            }
        }
        expect_start_of_dump(stream);
        EXPECT_EQ(stream.substr(156), t.golden());
        EXPECT_FALSE(id.leftovers());
    }
}

TEST(Backup, AWorkerThatCannotStartIsNamedWithItsReason) {
    qortest::EngineInstall e;
    const std::string comp = e.inst / "qordcomp";
    ::unlink(comp.c_str());
    Tree t;
    qortest::TempDir out("qorbout");
    qortest::Console con;
    qortest::RunId id(3);
    // Compression is on by default and needs the compressor program.
    auto r = qortest::run(e.inst.program("qorddisk"),
                          {"-omessagedev", con.arg(), "-p", t.dir.path(), out / "o.vol", id.word()}, e.opts());
    EXPECT_NE(r.status, 0);
    auto cat = msggetmessages(1, (e.inst / "cmd_switch").c_str());
    const char* args[] = {comp.c_str(), std::strerror(ENOENT), "", "", ""};
    const std::string want = msgretrievemessage(cat.get(), 3303, nullptr, args);
    const std::string log = log_of(e);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    const std::string shown = con.text();
    EXPECT_NE(shown.find(want), std::string::npos) << shown;
    // The run time of a run that stopped at once is no time at all.
    EXPECT_EQ(shown.find(" hours "), std::string::npos) << shown;
    EXPECT_FALSE(id.leftovers());
}

// With -delete confirm a dumped file is removed only when the operator says
// so; any other answer is asked again. The volume holds every file whatever
// was answered.
TEST(Backup, DeleteConfirmRemovesWhatTheOperatorAllows) {
    using qortest::Answer;
    struct Case {
        const char* name;
        std::vector<Answer> answers;  // for a, then d/big
        bool a_gone, big_gone;
    };
    const std::string question = ": YES removes it";
    for (const Case& c : {Case{"remove both", {{"/a" + question, "YES"}, {"/big" + question, "y"}}, true, true},
                          Case{"keep both", {{"/a" + question, "NO"}, {"/big" + question, "no"}}, false, false},
                          Case{"a wrong answer, then remove",
                               {{"/a" + question, "maybe"}, {"/a" + question, "ye"}, {"/big" + question, "N"}},
                               true, false}}) {
        SCOPED_TRACE(c.name);
        qortest::EngineInstall e;
        Tree t;
        qortest::TempDir out("qorbout");
        const std::string vol = out / "o.vol";
        qortest::RunId id(4);
        auto o = qortest::run_with_operator(e, "qorddisk", {"-compress", "none", "-delete", "confirm", "-p",
                                                            t.dir.path(), vol},
                                            id, c.answers);
        EXPECT_EQ(o.answered, c.answers.size()) << o.shown;
        ASSERT_EQ(o.status, 0) << o.shown << log_of(e);
        EXPECT_EQ(::access((t.dir / "a").c_str(), F_OK) != 0, c.a_gone);
        EXPECT_EQ(::access((t.dir / "d/big").c_str(), F_OK) != 0, c.big_gone);
        EXPECT_EQ(::access((t.dir / "d").c_str(), F_OK), 0) << "a directory is never removed";
        const std::string got = qortest::read_file(vol);
        expect_start_of_dump(got);
        EXPECT_EQ(qortest::stream_names(got, 156), (std::vector<std::string>{"a", "d", "big"}));
        EXPECT_FALSE(id.leftovers());
    }
}

// A backup in the background whose messages reach no one cannot ask: it
// ends at the first question, keeps the file and fails, rather than wait.
TEST(Backup, DeleteConfirmWithNoOneToAskFailsAndKeepsTheFiles) {
    qortest::EngineInstall e;
    Tree t;
    qortest::TempDir out("qorbout");
    qortest::RunId id(5);
    auto r = qortest::run(e.inst.program("qorddisk"),
                          {"-background", "-compress", "none", "-delete", "confirm", "-p", t.dir.path(),
                           out / "o.vol", id.word()},
                          e.opts());
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(::access((t.dir / "a").c_str(), F_OK), 0);
    EXPECT_EQ(::access((t.dir / "d/big").c_str(), F_OK), 0);
    const std::string why = qortest::catalogue_text(e.inst, 3428);
    EXPECT_NE(log_of(e).find(why), std::string::npos) << log_of(e);
    EXPECT_FALSE(id.leftovers());
}
