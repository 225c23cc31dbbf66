// qor-test-class: slow
// AES backups by the installed engines: round trips, what the volume shows
// of the data and the key, damaged blocks, and the volumes of the old
// cipher kinds written before AES was the default.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/cipher.h"
#include "common/codec.h"
#include "common/runctl.h"
#include "common/stream.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/console.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"

namespace fs = std::filesystem;
namespace st = qor::stream;
namespace cdc = qor::codec;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string key = "Qk1zX9w2";

// Text and noise of a fixed generator: the old fixture volumes hold them.
std::string text(std::size_t n) {
    static const char* words[] = {"backup ", "volume ", "index ", "tape\n", "of the ", "restore "};
    std::uint32_t x = 7;
    std::string s;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 6];
    }
    s.resize(n);
    return s;
}

std::string noise(std::size_t n, std::uint32_t x = 99) {
    std::string s(n, '\0');
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// The tree the fixture volumes in tests/road/data were written from.
void old_tree(const std::string& src) {
    fs::create_directories(src + "/sub");
    qortest::write_file(src + "/notes.txt", text(20000));
    qortest::write_file(src + "/zeros", std::string(3000, '\0'));
    qortest::write_file(src + "/noise", noise(2000));
    qortest::write_file(src + "/sub/small", "hello old volume\n");
}

struct Work {
    qortest::EngineInstall e;
    qortest::TempDir dir{"qoraes"};
    std::string src = dir / "src", target = dir / "target", vol = dir / "vol";
    Work() { fs::create_directories(src); }
    qortest::RunResult dump(std::vector<std::string> switches, const qortest::RunId& id) {
        switches.insert(switches.end(), {"-p", src, vol, id.word()});
        return qortest::run(e.inst.program("qorddisk"), switches, e.opts());
    }
    qortest::RunResult restore(std::vector<std::string> switches, const qortest::RunId& id,
                               const std::vector<std::string>& templates = {}) {
        fs::remove_all(target);
        fs::create_directories(target);
        switches.insert(switches.end(), {"-p", target, vol});
        switches.insert(switches.end(), templates.begin(), templates.end());
        switches.push_back(id.word());
        return qortest::run(e.inst.program("qorltape"), switches, e.opts());
    }
    bool same() const { return qortest::run("/usr/bin/diff", {"-r", src, target}).status == 0; }
    bool target_empty() const { return fs::is_empty(target); }
    std::string logs() const {
        return qortest::read_file(e.inst / "log/backup.log") + qortest::read_file(e.inst / "log/restore.log");
    }
};

// The codec blocks of a native stream, by the name of the file they belong to.
std::vector<std::pair<std::string, Bytes>> blocks_of(const std::string& vol) {
    std::vector<std::pair<std::string, Bytes>> out;
    for (auto& d : qortest::stored_data(vol))
        if (d.header.flag == st::data_compressed || d.header.flag == st::data_compressed_last)
            out.emplace_back(d.name, d.data);
    return out;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(CipherRoad, AesIsTheDefaultAndRoundTripsWithEveryCompression) {
    const std::vector<std::vector<std::string>> compressions = {
        {"-compress", "none"}, {"-compress", "low"}, {"-compress", "medium"}, {"-compress", "high"}, {}};
    for (const auto& compression : compressions) {
        SCOPED_TRACE(compression.empty() ? "default" : compression[1]);
        Work w;
        old_tree(w.src);
        qortest::write_file(w.src + "/photo.gif", noise(5000, 3));
        qortest::write_file(w.src + "/sixty", text(60));
        qortest::RunId dump(1), load(2);
        std::vector<std::string> sw = {"-encrypt", key};
        sw.insert(sw.end(), compression.begin(), compression.end());
        auto r = w.dump(sw, dump);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string vol = qortest::read_file(w.vol);
        // A version 6 start of dump, every block AES, no warning.
        ASSERT_GE(vol.size(), 208u);
        EXPECT_EQ(qor::layout::get_bei32(reinterpret_cast<const std::uint8_t*>(vol.data()) + 4), 200);
        EXPECT_EQ(qor::layout::get_bei32(reinterpret_cast<const std::uint8_t*>(vol.data()) + 8), 6);
        const auto blocks = blocks_of(vol);
        std::set<std::string> names;
        for (const auto& [name, b] : blocks) {
            EXPECT_EQ(cdc::block_layout::method.get(b.data()) / 10, std::uint32_t{cdc::cipher_aes}) << name;
            names.insert(name);
        }
        EXPECT_EQ(names.size(), 6u) << "small and packed files are enciphered too";
        EXPECT_EQ(w.logs().find("Warning"), std::string::npos);

        auto good = w.restore({"-encrypt", key}, load);
        EXPECT_EQ(good.status, 0) << good.out << good.err;
        EXPECT_TRUE(w.same());
        if (compression.empty()) {
            // A verify and a listing read the kind too, and want the key as well.
            for (const bool keyed : {true, false}) {
                std::vector<std::string> k;
                if (keyed) k = {"-encrypt", key};
                auto v = k;
                v.insert(v.end(), {"-p", w.src, w.vol, load.word()});
                const auto checked = qortest::run(w.e.inst.program("qorverify"), v, w.e.opts());
                EXPECT_EQ(checked.status, keyed ? 0 : 255) << checked.out << checked.err;
                auto l = k;
                l.insert(l.end(), {"-pretend", "-report", "names", w.vol, load.word()});
                const auto listed = qortest::run(w.e.inst.program("qorltape"), l, w.e.opts());
                EXPECT_EQ(listed.status, keyed ? 0 : 255) << listed.out << listed.err;
                EXPECT_EQ(listed.out.find("notes.txt") != std::string::npos, keyed) << listed.out;
            }
        }
        for (const std::vector<std::string>& wrong : {std::vector<std::string>{"-encrypt", "Qk2zX9w2"},
                                                      std::vector<std::string>{"-encrypt", "DES", key.substr(1)},
                                                      std::vector<std::string>{}}) {
            const std::size_t logged = w.logs().size();
            auto bad = w.restore(wrong, load);
            EXPECT_EQ(bad.status, 255);
            EXPECT_TRUE(w.target_empty());
            // A key that is not the backup's is told apart from no key.
            const std::string said = w.logs().substr(logged);
            EXPECT_NE(said.find(wrong.empty() ? "The backup was encrypted; give its key with -encrypt."
                                              : "The key given with -encrypt is not this backup's key."),
                      std::string::npos)
                << said;
        }
        EXPECT_EQ(w.logs().find(key), std::string::npos);
        EXPECT_FALSE(dump.leftovers());
        EXPECT_FALSE(load.leftovers());
    }
}

// A megabyte of zeros: nothing of the volume repeats, and neither the key
// nor the key derived from it is written anywhere the run writes.
TEST(CipherRoad, AnAesVolumeShowsNoRepeatsAndNoKey) {
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "default compression" : "no compression");
        Work w;
        qortest::write_file(w.src + "/zeros", std::string(1 << 20, '\0'));
        qortest::write_file(w.src + "/notes.txt", text(50000));
        const std::string index = w.dir / "run.idx";
        // A database in service: the run writes its job record and switches.
        ASSERT_TRUE(dbtest::make_database(w.e.inst, "db"));
        ASSERT_EQ(kvldb_init_db(1, (w.e.inst / "db").c_str(), nullptr), 0);
        dbtest::ServiceGuard in_service;
        qortest::RunId dump(3), load(4);
        std::vector<std::string> sw = {"-encrypt", key, "-index", index};
        if (!packed) sw.insert(sw.end(), {"-compress", "none"});
        auto r = w.dump(sw, dump);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string vol = qortest::read_file(w.vol);
        const auto blocks = blocks_of(vol);
        ASSERT_FALSE(blocks.empty());
        std::set<std::string> groups, nonces;
        std::size_t counted = 0, repeated = 0;
        for (const auto& [name, b] : blocks) {
            const std::size_t payload = cdc::block_layout::payload_length.get(b.data());
            ASSERT_EQ(b.size(), cdc::header_size + payload + cdc::aes_trailer) << name;
            for (std::size_t at = cdc::header_size; at + 16 <= cdc::header_size + payload; at += 16, ++counted)
                if (!groups.insert(as_text(Bytes(b.begin() + at, b.begin() + at + 16))).second) ++repeated;
            const auto nonce = b.begin() + static_cast<std::ptrdiff_t>(cdc::header_size + payload);
            EXPECT_TRUE(nonces.insert(as_text(Bytes(nonce, nonce + 12))).second) << name;
        }
        EXPECT_EQ(repeated, 0u);
        EXPECT_GT(counted, packed ? 10u : 60000u);
        // The derived key, from the salt the record holds.
        const auto* rec = reinterpret_cast<const std::uint8_t*>(vol.data());
        auto kr = qor::cipher::get_key_record(std::span<const std::uint8_t, qor::cipher::key_record_size>(
            rec + 156, qor::cipher::key_record_size));
        ASSERT_TRUE(kr);
        EXPECT_EQ(kr->rounds, qor::cipher::derivation_rounds);
        const auto data_key = qor::cipher::key_of_record(*kr, key);
        ASSERT_TRUE(data_key);
        const std::string derived(data_key->begin(), data_key->end());
        const std::string idx = qortest::read_file(index);
        ASSERT_FALSE(idx.empty());
        std::string database;
        for (auto& e : fs::directory_iterator(w.e.inst.path()))
            if (e.path().filename().string().starts_with("db") && e.is_regular_file())
                database += qortest::read_file(e.path());
        // The job's switch 200 holds the key record as text, no more.
        EXPECT_NE(database.find("    " + qor::cipher::key_record_text(*kr)), std::string::npos);
        for (const auto& [what, bytes] : std::map<std::string, std::string>{
                 {"volume", vol}, {"index", idx}, {"logs", w.logs()}, {"database", database}}) {
            EXPECT_EQ(bytes.find(key), std::string::npos) << what;
            EXPECT_EQ(bytes.find(derived), std::string::npos) << what;
        }
        // The index copy of the record carries the key record: a restore
        // through the index checks the key by it.
        EXPECT_NE(idx.find(std::string(reinterpret_cast<const char*>(rec) + 156, qor::cipher::key_record_size)),
                  std::string::npos);
        auto back = w.restore({"-encrypt", key, "-index", index}, load, {"zeros"});
        EXPECT_EQ(back.status, 0) << back.out << back.err;
        EXPECT_TRUE(qortest::read_file(w.target + "/zeros") == std::string(1 << 20, '\0'));
        EXPECT_FALSE(fs::exists(w.target + "/notes.txt"));
        auto wrong = w.restore({"-encrypt", "Qk2zX9w2", "-index", index}, load, {"zeros"});
        EXPECT_EQ(wrong.status, 255);
        EXPECT_TRUE(w.target_empty());
    }
}

// One byte changed inside one AES block: that file is named and not
// written as good, the others restore equal, and the run ends with errors.
TEST(CipherRoad, AChangedByteInAnAesBlockIsDamageNamedByItsFile) {
    Work w;
    qortest::write_file(w.src + "/before", text(30000));
    qortest::write_file(w.src + "/victim", noise(80000, 5));
    qortest::write_file(w.src + "/after", text(40000).substr(100));
    qortest::RunId dump(5), load(6);
    auto r = w.dump({"-encrypt", key, "-compress", "high"}, dump);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string vol = qortest::read_file(w.vol);
    // The victim's second block, one byte in the middle of its payload.
    int seen = 0;
    std::size_t at = std::string::npos;
    for (const auto& [name, b] : blocks_of(vol)) {
        if (name != "victim" || ++seen != 2) continue;
        at = vol.find(as_text(b));
        ASSERT_NE(at, std::string::npos);
        at += b.size() / 2;
    }
    ASSERT_NE(at, std::string::npos);
    for (const char* what : {"payload", "tag"}) {
        SCOPED_TRACE(what);
        std::string damaged = vol;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        qortest::write_file(w.vol, damaged);
        qortest::Console con;
        auto back = w.restore({"-encrypt", key, "-omessagedev", con.arg()}, load);
        EXPECT_EQ(back.status, qor::kExitCompletedWithErrors) << back.out << back.err;
        const std::string said = con.text();
        EXPECT_NE(said.find("victim"), std::string::npos) << said;
        EXPECT_TRUE(qortest::read_file(w.target + "/before") == qortest::read_file(w.src + "/before"));
        EXPECT_TRUE(qortest::read_file(w.target + "/after") == qortest::read_file(w.src + "/after"));
        // Of the victim only its good first block is written: the rest of
        // the file is left to zeros, never the damaged block's bytes.
        const std::string got = qortest::read_file(w.target + "/victim"), want = qortest::read_file(w.src + "/victim");
        ASSERT_LE(got.size(), want.size());
        std::size_t good = 0, other = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i] == want[i]) ++good;
            else if (got[i] != '\0') ++other;
        }
        EXPECT_EQ(other, 0u);
        EXPECT_GT(good, 10000u);
        EXPECT_LT(good, want.size() - 10000);
        // The second case changes the block's last byte, in its tag.
        for (const auto& [name, b] : blocks_of(vol))
            if (name == "victim" && b.size() > 1) at = vol.find(as_text(b)) + b.size() - 1;
    }
    EXPECT_FALSE(load.leftovers());
}

// Volumes written with the old kinds before AES became the default
// (tests/road/data, key "old8key") still restore; the old kinds are still
// written when asked for by name, with a warning.
TEST(CipherRoad, OldCipherVolumesStillRestore) {
    for (const char* file : {"native-low.vol", "des-high.vol"}) {
        SCOPED_TRACE(file);
        Work w;
        old_tree(w.src);
        fs::copy_file(std::string(QOR_CIPHER_DATA) + "/" + file, w.vol);
        qortest::RunId load(7);
        for (const std::vector<std::string>& keyed :
             {std::vector<std::string>{"-encrypt", "old8key"},
              std::vector<std::string>{"-encrypt", file[0] == 'd' ? "DES" : "native", "old8key"}}) {
            auto back = w.restore(keyed, load);
            EXPECT_EQ(back.status, 0) << back.out << back.err;
            EXPECT_TRUE(w.same());
        }
        auto wrong = w.restore({"-encrypt", "old9key"}, load);
        EXPECT_EQ(wrong.status, 255);
        EXPECT_TRUE(w.target_empty());
    }
    for (const char* kind : {"DES", "native"}) {
        SCOPED_TRACE(kind);
        Work w;
        old_tree(w.src);
        qortest::RunId dump(8), load(9);
        auto r = w.dump({"-encrypt", kind, key}, dump);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto blocks = blocks_of(qortest::read_file(w.vol));
        ASSERT_FALSE(blocks.empty());
        const std::uint32_t want = kind[0] == 'D' ? cdc::cipher_des : cdc::cipher_xor;
        for (const auto& [name, b] : blocks) EXPECT_EQ(cdc::block_layout::method.get(b.data()) / 10, want) << name;
        const std::string log = qortest::read_file(w.e.inst / "log/backup.log");
        const auto warned = log.find("Warning: -encrypt " + std::string(kind));
        EXPECT_NE(warned, std::string::npos) << log;
        EXPECT_EQ(log.find("Warning", warned + 1), std::string::npos) << "one warning line";
        auto back = w.restore({"-encrypt", key}, load);
        EXPECT_EQ(back.status, 0) << back.out << back.err;
        EXPECT_TRUE(w.same());
    }
}

}  // namespace
