// Compressed and enciphered backups by the installed dump engine, its
// compressor and the restore engine, each a real run.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sched.h>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/stream.h"
#include "tests/fixture/console.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"

namespace fs = std::filesystem;
namespace st = qor::stream;

namespace {

// The fixed seed gives the same text on every call, and a shorter text is the start of a longer
// one: text(60) is text(61) without its last byte.
std::string text(std::size_t n) {
    static const char* words[] = {"backup ", "volume ", "index ", "tape\n", "of the ", "restore "};
    std::mt19937 rng(11);
    std::string s;
    while (s.size() < n) s += words[rng() % 6];
    // The last word may overshoot n. The cut makes the length exact, which the 60 and 61 byte
    // files depend on.
    s.resize(n);
    return s;
}

// Repeatable like text(), from a seed of its own. Each draw gives one byte, the low eight bits of
// the number.
std::string random_bytes(std::size_t n) {
    std::mt19937 rng(12);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// What each file of a volume was stored as: data header flags and bytes.
struct Stored {
    // One entry for each data header, in the order stored_data gives them, so back() belongs to
    // the file's last piece.
    std::vector<std::uint32_t> flags;
    // The sum of the header lengths, which is the size on the volume and not the size of the
    // source file.
    std::int64_t bytes = 0;
};

// Pieces are gathered by name, and the first piece of a name makes its entry. A file without a
// data header is therefore missing from the map, which a check of its size reveals.
std::map<std::string, Stored> stored_files(const std::string& vol) {
    std::map<std::string, Stored> m;
    for (const auto& d : qortest::stored_data(vol)) {
        m[d.name].flags.push_back(d.header.flag);
        m[d.name].bytes += d.header.length;
    }
    return m;
}

// An installation and a directory for one case, so that volumes and logs do not mix between cases.
// `dir` must stay declared before the paths, whose initialisers use it. `vol` is only a name until
// a dump writes it.
struct Work {
    qortest::EngineInstall e;
    qortest::TempDir dir{"qorcomp"};
    std::string src = dir / "src", target = dir / "target", vol = dir / "vol";
    Work() {
        fs::create_directories(src);
        fs::create_directories(target);
    }
    qortest::RunResult dump(std::vector<std::string> switches, const qortest::RunId& id) {
        switches.insert(switches.end(), {"-p", src, vol, id.word()});
        return qortest::run(e.inst.program("qorddisk"), switches, e.opts());
    }
    qortest::RunResult restore(std::vector<std::string> switches, const qortest::RunId& id) {
        // Emptied before each run, or files of an earlier restore could satisfy same() or look
        // like output of a restore that was refused.
        fs::remove_all(target);
        fs::create_directories(target);
        switches.insert(switches.end(), {"-p", target, vol, id.word()});
        return qortest::run(e.inst.program("qorltape"), switches, e.opts());
    }
    // diff ends with 0 only if both trees hold the same names and contents. Modes and times are
    // not compared.
    bool same() const { return qortest::run("/usr/bin/diff", {"-r", src, target}).status == 0; }
};

TEST(CompressionRoad, EveryMethodRestoresByteForByte) {
    struct Case {
        const char* what;
        std::vector<std::string> switches;
        bool always;  // every eligible file is compressed
        bool lzw;     // text shrinks too
    };
    const Case cases[] = {
        {"low", {"-compress", "low"}, true, false},
        {"medium", {"-compress", "medium"}, true, false},
        {"high", {"-compress", "high"}, true, true},
        {"high dynamic", {"-compress", "high", "dynamic"}, false, true},
        {"the default", {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work w;
        qortest::write_file(w.src + "/notes.txt", text(300000));
        qortest::write_file(w.src + "/random", random_bytes(70000));
        qortest::write_file(w.src + "/photo.gif", text(5000));
        qortest::write_file(w.src + "/sixty", text(60));
        qortest::write_file(w.src + "/sixtyone", text(61));
        qortest::write_file(w.src + "/zeros", std::string(100000, '\0'));
        qortest::RunId dump(1), load(2);
        qortest::Console con;
        std::vector<std::string> sw = c.switches;
        // The messages go to `con`, where the statistics line is looked for below.
        sw.insert(sw.end(), {"-report", "statistics", "-omessagedev", con.arg()});
        auto r = w.dump(sw, dump);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(dump.leftovers());
        const auto files = stored_files(qortest::read_file(w.vol));
        ASSERT_EQ(files.size(), 6u);
        // The content is text that would shrink well, so the plain flag shows that the file was
        // passed over for its name.
        EXPECT_EQ(files.at("photo.gif").flags, std::vector<std::uint32_t>{st::data_plain});
        // Sixty bytes are stored plain by every method, while sixty-one are compressed in the
        // `always` cases, which pins the limit from both sides.
        EXPECT_EQ(files.at("sixty").flags, std::vector<std::uint32_t>{st::data_plain});
        if (c.always) {
            // Comparing the whole vector also demands a single piece. The larger notes.txt may
            // have several, so only its last flag is checked.
            EXPECT_EQ(files.at("sixtyone").flags, std::vector<std::uint32_t>{st::data_compressed_last});
            EXPECT_EQ(files.at("notes.txt").flags.back(), st::data_compressed_last);
            EXPECT_LT(files.at("zeros").bytes, 100000 / 4);
            if (c.lzw) {
                EXPECT_LT(files.at("notes.txt").bytes, 300000 * 3 / 4);
            }
            // The statistics count what was saved.
            const std::string shown = con.text();
            const auto at = shown.find("Saved by compression: ");
            ASSERT_NE(at, std::string::npos) << shown;
            // The searched text is 22 characters long, so the number starts at `at + 22`. The
            // blank in "0 " limits the match to a lone zero.
            EXPECT_NE(shown.compare(at + 22, 2, "0 "), 0) << shown.substr(at, 60);
        }
        // No compression switch is given: the restore has to learn the method from the volume.
        auto back = w.restore({}, load);
        EXPECT_EQ(back.status, 0) << back.out << back.err;
        EXPECT_TRUE(w.same());
        EXPECT_FALSE(load.leftovers());
    }
}

// One enciphered dump is restored three times: with its key, with a key that differs in one
// character and with none.
TEST(CompressionRoad, EncipheredBackupNeedsItsKey) {
    // An 8-character key that random bytes will not hold by chance.
    const std::string key = "Qk1zX9w2", sixty = text(60), gif = random_bytes(4000);
    for (const char* kind : {"DES", "native"}) {
        SCOPED_TRACE(kind);
        Work w;
        qortest::write_file(w.src + "/sixty", sixty);
        qortest::write_file(w.src + "/photo.gif", gif);
        qortest::RunId dump(3), load(4);
        auto r = w.dump({"-encrypt", kind, key}, dump);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string vol = qortest::read_file(w.vol);
        EXPECT_EQ(vol.find(key), std::string::npos);
        EXPECT_EQ(vol.find(sixty), std::string::npos) << "data blocks are enciphered";
        // A short prefix is enough, and is found even where a header would interrupt the 4000
        // bytes.
        EXPECT_EQ(vol.find(gif.substr(0, 64)), std::string::npos);
        for (const auto& [name, s] : stored_files(vol))
            for (auto f : s.flags) EXPECT_NE(f, st::data_plain) << name;

        auto good = w.restore({"-encrypt", kind, key}, load);
        EXPECT_EQ(good.status, 0) << good.out << good.err;
        EXPECT_TRUE(w.same());
        for (const std::vector<std::string>& wrong :
             {std::vector<std::string>{"-encrypt", kind, "Qk2zX9w2"}, std::vector<std::string>{}}) {
            auto bad = w.restore(wrong, load);
            // A refused restore must fail before it writes: the target was emptied first, so
            // `sixty` could only come from this run.
            EXPECT_EQ(bad.status, 255);
            EXPECT_FALSE(fs::exists(w.target + "/sixty"));
        }
        // Joined so that the key is searched for in the logs of both engines.
        const std::string logs = qortest::read_file(w.e.inst / "log/backup.log") +
                                 qortest::read_file(w.e.inst / "log/restore.log");
        EXPECT_NE(logs.find("The backup was encrypted; give its key with -encrypt."), std::string::npos)
            << logs;
        EXPECT_NE(logs.find("The key given with -encrypt is not this backup's key."), std::string::npos) << logs;
        EXPECT_EQ(logs.find(key), std::string::npos) << logs;
        EXPECT_FALSE(dump.leftovers());
        EXPECT_FALSE(load.leftovers());
    }
}

// The first processor this test may run on, for a backup pinned to it.
std::string one_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return "0";
    // The lowest permitted number is taken: with processors 2 and 3 allowed the result is "2",
    // where a fixed 0 would make taskset fail.
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) return std::to_string(c);
    return "0";
}

TEST(CompressionRoad, OneCoreAndManyCoresStoreTheSameBlocks) {
    for (const char* method : {"high", "medium"}) {
        SCOPED_TRACE(method);
        Work w;
        for (int i = 0; i < 6; ++i) qortest::write_file(w.src + "/f" + std::to_string(i), text(150000 + 40000 * i));
        qortest::write_file(w.src + "/random", random_bytes(70000));
        qortest::write_file(w.src + "/zeros", std::string(100000, '\0'));
        qortest::RunId one(5), many(6), load(7);
        std::vector<std::string> sw{"-compress", method, "-p", w.src, w.vol, one.word()};
        // Put in front, this gives taskset its processor and then the engine with its own
        // arguments. dump() starts the engine directly and cannot pin it.
        sw.insert(sw.begin(), {"-c", one_cpu(), w.e.inst.program("qorddisk")});
        auto r = qortest::run("/usr/bin/taskset", sw, w.e.opts("qorddisk"));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto by_one = qortest::stored_data(qortest::read_file(w.vol));
        // The second dump uses the same path and so begins without a volume, as the first did.
        fs::remove(w.vol);
        r = w.dump({"-compress", method}, many);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto by_many = qortest::stored_data(qortest::read_file(w.vol));
        // Fatal, because the loop indexes both vectors by the size of the first.
        ASSERT_EQ(by_one.size(), by_many.size());
        for (std::size_t i = 0; i < by_one.size(); ++i) {
            SCOPED_TRACE(by_one[i].name + " piece " + std::to_string(i));
            EXPECT_EQ(by_one[i].name, by_many[i].name);
            EXPECT_EQ(by_one[i].header.offset, by_many[i].header.offset);
            EXPECT_EQ(by_one[i].header.length, by_many[i].header.length);
            EXPECT_EQ(by_one[i].header.flag, by_many[i].header.flag);
            // A plain truth test keeps whole data blocks out of the failure message, which
            // EXPECT_EQ would print.
            EXPECT_TRUE(by_one[i].data == by_many[i].data);
        }
        // This reads the unpinned run's volume. The comparison above ties the pinned one to it.
        auto back = w.restore({}, load);
        EXPECT_EQ(back.status, 0) << back.out << back.err;
        EXPECT_TRUE(w.same());
        EXPECT_FALSE(one.leftovers());
        EXPECT_FALSE(many.leftovers());
    }
}

}  // namespace
