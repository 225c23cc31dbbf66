// qor-test-class: slow
// Damaged volumes restored by the installed engine: the restore reads on
// from the next record or member header that parses, restores every later
// file intact and keeps the bytes it passed over in a bad-data file.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/layout.h"
#include "common/stream.h"
#include "tests/fixture/answer.h"
#include "tests/fixture/console.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"

namespace fs = std::filesystem;

namespace {

using V = std::vector<std::string>;

constexpr int kCompletedWithErrors = 200;
constexpr int kStopped = 252;  // the operator's QUIT

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

struct Bench {
    qortest::EngineInstall e;
    qortest::TempDir work{"qorrecover"};
    std::string src = work / "src";
    Bench() {
        fs::create_directory(src);
        for (int i = 0; i < 8; ++i) qortest::write_file(src + "/f" + std::to_string(i), random_bytes(40000 + i, i));
    }
    std::string log() const { return qortest::read_file(e.inst / "log/restore.log"); }
    // A backup of the source in `format` (empty: the system's own).
    std::string backup(const std::string& format, int run) {
        const std::string vol = work / ("vol." + (format.empty() ? std::string("own") : format));
        qortest::RunId id(run);
        V args = format.empty() ? V{"-compress", "none"} : V{"-tapeformat", format};
        args.insert(args.end(), {"-p", src, vol, id.word()});
        auto r = qortest::run(e.inst.program("qorddisk"), args, e.opts());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return qortest::read_file(vol);
    }
    struct Restored {
        int status = -1;
        std::string target, bad;  // the bad-data file's contents
        int bad_files = 0;
    };
    Restored restore(const std::string& volume, const std::string& name, int run) {
        Restored out;
        const std::string vol = work / name;
        qortest::write_file(vol, volume);
        out.target = work / (name + ".t");
        fs::create_directory(out.target);
        qortest::RunId id(run);
        auto r = qortest::run(e.inst.program("qorltape"),
                              {"-on", "tapeerror", "skip", "-p", out.target, vol, id.word()}, e.opts());
        out.status = r.status;
        for (auto& f : fs::directory_iterator(out.target)) {
            const std::string n = f.path().filename();
            if (n.starts_with("?") && n.ends_with(".tmp")) {
                ++out.bad_files;
                out.bad = qortest::read_file(f.path());
            }
        }
        EXPECT_FALSE(id.leftovers());
        return out;
    }
    // Every file the volume names after `victim` came back byte for byte.
    void expect_after(const std::vector<std::string>& order, const std::string& victim, const std::string& target) {
        auto at = std::find(order.begin(), order.end(), victim);
        ASSERT_NE(at, order.end());
        ASSERT_NE(at + 1, order.end());
        for (auto it = at + 1; it != order.end(); ++it) {
            ASSERT_TRUE(fs::exists(target + "/" + *it)) << *it;
            EXPECT_EQ(qortest::read_file(target + "/" + *it), qortest::read_file(src + "/" + *it)) << *it;
        }
    }
};

// Where the name of member `name` stands on a volume of `format` ("" own,
// "tar", "cpio", "cpioc"): checked against its header, so that the same
// bytes inside file data are not taken for it.
std::size_t name_at(const std::string& vol, const std::string& name, const std::string& format) {
    const std::string key = format.empty() ? qor::stream::encode_name(name) : name + std::string(1, '\0');
    for (std::size_t p = vol.find(key); p != std::string::npos; p = vol.find(key, p + 1)) {
        if (format.empty()) return p;
        if (format == "tar" && p % 512 == 0 && vol.compare(p + 257, 5, "ustar") == 0) return p;
        if (format == "cpio" && p >= 26 && vol.compare(p - 26, 2, "\xC7\x71") == 0) return p;
        if (format == "cpioc" && p >= 76 && vol.compare(p - 76, 6, "070707") == 0) return p;
    }
    return std::string::npos;
}

// The member names of a volume in the order they stand on it.
std::vector<std::string> order_of(const std::string& vol, const std::string& format) {
    std::vector<std::pair<std::size_t, std::string>> at;
    for (int i = 0; i < 8; ++i) {
        std::string n = "f" + std::to_string(i);
        at.emplace_back(name_at(vol, n, format), n);
    }
    std::sort(at.begin(), at.end());
    std::vector<std::string> out;
    for (auto& [p, n] : at) out.push_back(n);
    return out;
}

}  // namespace

// 4 KiB overwritten across a record header of the own format (a file
// status record, a data header): the run goes on at the next file; the
// damaged bytes are in the bad-data file.
TEST(Recovery, ANativeVolumeWithAnOverwrittenRecordHeaderRestoresEveryLaterFile) {
    Bench b;
    const std::string whole = b.backup("", 1);
    auto order = order_of(whole, "");
    const std::string victim = order[3];
    const std::size_t at = name_at(whole, victim, "");
    ASSERT_NE(at, std::string::npos);
    // The victim's second data header: behind its name, its start of block,
    // its first data header and that header's 16 KiB.
    const std::size_t second_piece = at + qor::stream::encode_name(victim).size() + 8 + 20 + 16384;
    ASSERT_EQ(qor::layout::get_bei32(whole.data() + second_piece), qor::stream::rec_data_header);
    const struct {
        const char* name;  // also the volume's file name
        std::size_t from;
    } cases[] = {{"status-record", at - 60}, {"data-header", second_piece - 100}};
    const std::string garbage = random_bytes(4096, 99);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string vol = whole;
        vol.replace(c.from, garbage.size(), garbage);
        auto r = b.restore(vol, c.name, 2);
        EXPECT_EQ(r.status, kCompletedWithErrors) << b.log();
        b.expect_after(order, victim, r.target);
        EXPECT_EQ(r.bad_files, 1);
        EXPECT_NE(r.bad.find(garbage.substr(200)), std::string::npos) << "the bad-data file holds the damaged bytes";
        if (c.from < at) continue;
        // The victim's data behind the damage is lost: it is named and kept
        // at the length restored, never passed off as whole.
        const std::string source = qortest::read_file(b.src + "/" + victim);
        const std::string restored = qortest::read_file(r.target + "/" + victim);
        ASSERT_EQ(restored.size(), 16384u);
        EXPECT_EQ(restored.substr(0, 16000), source.substr(0, 16000));
        EXPECT_NE(fs::last_write_time(r.target + "/" + victim), fs::last_write_time(b.src + "/" + victim));
        EXPECT_NE(b.log().find(qortest::catalogue_text(b.e.inst, 3096, {r.target + "/" + victim, "16384",
                                                                       std::to_string(source.size())})),
                  std::string::npos)
            << b.log();
    }
}

// tar: a member header whose checksum no longer matches is passed over
// with its data, and the restore goes on at the next header.
TEST(Recovery, ATarHeaderWithABrokenChecksumIsResynchronisedAtTheNextHeader) {
    Bench b;
    std::string vol = b.backup("tar", 1);
    auto order = order_of(vol, "tar");
    const std::string victim = order[2];
    const std::size_t h = name_at(vol, victim, "tar");
    ASSERT_NE(h, std::string::npos);
    vol[h + 1] = 'X';  // the name changes, the stored checksum does not

    auto r = b.restore(vol, "tar", 2);
    EXPECT_EQ(r.status, kCompletedWithErrors) << b.log();
    EXPECT_FALSE(fs::exists(r.target + "/" + victim));
    b.expect_after(order, victim, r.target);
    const std::size_t size = 40000 + static_cast<std::size_t>(victim[1] - '0');
    EXPECT_EQ(r.bad.size(), 512 + (size + 511) / 512 * 512) << "the header and its data";
}

// cpio: 3 bytes of garbage where a header was expected count as exactly 3
// bad bytes, and the header behind them is taken.
TEST(Recovery, ThreeGarbageBytesBeforeACpioHeaderAreExactlyThreeBadBytes) {
    Bench b;
    for (const char* format : {"cpio", "cpioc"}) {
        SCOPED_TRACE(format);
        std::string vol = b.backup(format, 1);
        auto order = order_of(vol, format);
        const std::string victim = order[4];
        const std::size_t hsize = format[4] ? 76 : 26;
        const std::size_t at = name_at(vol, victim, format);
        ASSERT_NE(at, std::string::npos);
        const std::size_t h = at - hsize;
        vol.insert(h, "\x01\x02\x03");

        auto r = b.restore(vol, std::string("c.") + format, 2);
        EXPECT_EQ(r.status, kCompletedWithErrors) << b.log();
        EXPECT_EQ(r.bad, "\x01\x02\x03");
        b.expect_after(order, order[3], r.target);
        EXPECT_NE(b.log().find("3 bad bytes were passed over"), std::string::npos) << b.log();
    }
}

// Without -on tapeerror the operator is asked: an answer that is no answer
// word is asked again, RETRY goes on at the next file, QUIT stops the run
// at the damage.
TEST(Recovery, TheOperatorIsAskedHowToGoOn) {
    Bench b;
    std::string vol = b.backup("tar", 1);
    auto order = order_of(vol, "tar");
    const std::size_t h = name_at(vol, order[2], "tar");
    ASSERT_NE(h, std::string::npos);
    vol[h + 1] = 'X';
    qortest::write_file(b.work / "asked", vol);
    qortest::InstallDir texts;
    const std::string question = qortest::catalogue_text(texts, 112), again = qortest::catalogue_text(texts, 115);
    const struct {
        const char* name;
        std::vector<std::string> answers;
        bool later_files;
        int status;
    } cases[] = {{"retry", {"MAYBE", "RETRY"}, true, kCompletedWithErrors}, {"quit", {"QUIT"}, false, kStopped}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::Console con;
        const std::string target = b.work / (std::string("asked.") + c.name);
        fs::create_directory(target);
        qortest::RunId id(2);
        qortest::RunResult r;
        std::thread run([&] {
            r = qortest::run(b.e.inst.program("qorltape"),
                             {"-omessagedev", con.arg(), "-p", target, b.work / "asked", id.word()}, b.e.opts());
        });
        std::size_t answered = 0, from = 0;
        for (int i = 0; i < 1500 && answered < c.answers.size(); ++i) {
            const std::string shown = con.text();
            const std::string& wait_for = answered == 0 ? question : again;
            auto at = shown.find(wait_for, from);
            if (at != std::string::npos && qortest::send_answer(id.id, c.answers[answered])) {
                from = at + wait_for.size();
                ++answered;
            }
            usleep(10000);
        }
        run.join();
        EXPECT_EQ(answered, c.answers.size()) << con.text();
        EXPECT_EQ(r.status, c.status) << con.text();
        EXPECT_EQ(fs::exists(target + "/" + order[7]), c.later_files) << con.text();
        EXPECT_FALSE(id.leftovers());
    }
}
