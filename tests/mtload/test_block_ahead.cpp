#include "mtload/block_ahead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/layout.h"
#include "common/stream.h"
#include "mtload/dispatch.h"
#include "tests/fixture/fixture.h"
#include "tests/mtload/restore_helpers.h"

using namespace qor::restore;
namespace codec = qor::codec;
namespace stream = qor::stream;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

const qor::cipher::Key key = qor::cipher::key_of("k1");
const qor::cipher::DataKey data_key = qor::cipher::derive_key("k1", qor::cipher::Salt{4, 5, 6}, 1000);

// A compressed block and the file offset its data begins at.
struct Packed {
    std::int32_t offset;
    Bytes block;
};

// `data` packed by `method` into blocks, as the compressor packs one file.
std::vector<Packed> pack(int method, const Bytes& data) {
    codec::CompHandle st;
    int err = 0, pos = 0, in = 0, more = 0, full = 0, start = 0;
    codec::compression_init(st, method, key, err);
    codec::compression_data_key(*st, data_key);
    std::vector<Packed> blocks;
    Bytes buf(codec::block_size);
    auto keep = [&] {
        if (full) blocks.push_back({start, Bytes(buf.begin(), buf.begin() + pos)});
        if (full) std::fill(buf.begin(), buf.end(), 0);
        if (full) pos = 0, start = in;
    };
    do {
        codec::compression(*st, data.data(), buf.data(), static_cast<int>(data.size()), codec::block_size, pos, in,
                           more, full, err);
        keep();
    } while (more && err == 0);
    codec::compression(*st, nullptr, buf.data(), 0, codec::block_size, pos, in, more, full, err);
    keep();
    return blocks;
}

// Lines of words drawn from 500 made-up ones: LZW keeps about half.
Bytes text(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<std::string> words(500);
    for (auto& w : words)
        for (std::size_t i = 0, len = 2 + g() % 8; i < len; ++i) w += static_cast<char>('a' + g() % 26);
    Bytes d;
    while (d.size() < n) {
        for (char c : words[g() % words.size()]) d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(g() % 8 ? ' ' : '\n');
    }
    d.resize(n);
    return d;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One file's records, its data in `blocks` (compressed) or plain.
std::string file_records(const std::string& name, std::int32_t size, const std::vector<Packed>& blocks,
                         const Bytes& plain = {}) {
    stream::FileStatus st;
    st.type = stream::ent_regular;
    st.mode = 0100644;
    st.size = size;
    st.owner = "root\\root";
    std::string s = stream::encode_status(st) + stream::encode_name(name) + stream::encode_empty(stream::rec_start_of_block);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::uint32_t flag = i + 1 == blocks.size() ? stream::data_compressed_last : stream::data_compressed;
        s += stream::encode_data_header({blocks[i].offset, static_cast<std::int32_t>(blocks[i].block.size()), flag});
        s += str(blocks[i].block);
    }
    if (!plain.empty()) s += stream::encode_data_header({0, static_cast<std::int32_t>(plain.size()), 0}) + str(plain);
    return s + stream::encode_empty(stream::rec_end_of_block);
}

// The files of the tests, by name: what each holds, and its records.
struct Tree {
    std::vector<std::pair<std::string, Bytes>> files;
    std::string records;
    void add(const std::string& name, const Bytes& data, int method) {
        files.emplace_back(name, data);
        records += file_records(name, static_cast<std::int32_t>(data.size()), pack(method, data));
    }
};

// Text in LZW, run-length and DES blocks, a block that expands past what
// is kept ahead, a plain file, and a damaged block in the middle of one.
Tree awkward_tree() {
    Tree t;
    t.add("text", text(300000, 1), codec::method_of(codec::cipher_none, codec::pack_lzw));
    t.add("zeros", Bytes(3'000'000, 0), codec::method_of(codec::cipher_none, codec::pack_lzw));
    t.add("runs", Bytes(100000, 'r'), codec::method_of(codec::cipher_none, codec::pack_bytes));
    t.add("des", text(60000, 2), codec::method_of(codec::cipher_des, codec::pack_lzw));
    const Bytes plain = text(5000, 3);
    t.files.emplace_back("plain", plain);
    t.records += file_records("plain", static_cast<std::int32_t>(plain.size()), {}, plain);
    auto blocks = pack(codec::method_of(codec::cipher_none, codec::pack_lzw), text(120000, 4));
    // Its second code group all ones: a code far above the next free one.
    std::fill(blocks[1].block.begin() + codec::header_size + 9, blocks[1].block.begin() + codec::header_size + 18, 0xFF);
    t.records += file_records("damaged", 120000, blocks);
    t.add("after", text(80000, 5), codec::method_of(codec::cipher_none, codec::pack_lzw));
    return t;
}

// An AES dump's files, one with a block whose tag does not verify.
Tree aes_tree() {
    const int method = codec::method_of(codec::cipher_aes, codec::pack_lzw);
    Tree t;
    t.add("text", text(200000, 6), method);
    auto blocks = pack(method, text(100000, 7));
    blocks[1].block[100] ^= 0x01;
    t.records += file_records("altered", 100000, blocks);
    t.add("after", text(90000, 8), method);
    return t;
}

// An input that shows what follows its read point: up to `window` bytes,
// in parts of `part` bytes.
class AheadSource : public restoretest::MemSource {
public:
    AheadSource(std::string s, std::size_t window, std::size_t part) : window_(window), part_(part) { bytes = std::move(s); }
    Lookahead ahead() override {
        Lookahead a;
        a.at = static_cast<std::int64_t>(pos);
        const std::size_t end = std::min(bytes.size(), pos + window_);
        for (std::size_t p = pos; p < end; p += part_)
            a.parts.emplace_back(reinterpret_cast<const std::uint8_t*>(bytes.data()) + p, std::min(part_, end - p));
        return a;
    }

private:
    std::size_t window_, part_;
};

// Reads the records of `in` as a pass does, handing every compressed block
// to `block`.
template <typename F>
void each_block(ByteSource& in, F&& block) {
    BlockHeader h;
    while (get_blk_hdr(in, h) == 0) {
        if (h.type != stream::rec_data_header) {
            std::int32_t n = h.length;
            ASSERT_GE(chuck_surplus(in, n), 0);
            continue;
        }
        DataHeaderImage dh;
        ASSERT_EQ(get_dhb(in, h.length, dh), 0);
        Bytes b(static_cast<std::size_t>(dh.length));
        ASSERT_TRUE(in.getsome(b));
        if (dh.flag != stream::data_plain) block(b);
    }
}

// A block's output decoded in place.
Expanded in_place(codec::DecompState& d, Bytes b) {
    Expanded e;
    e.error = expand_block(d, b, [&](std::span<const std::uint8_t> p) {
        e.data.insert(e.data.end(), p.begin(), p.end());
        e.pieces.push_back(static_cast<std::uint32_t>(p.size()));
        return true;
    });
    return e;
}

// A dump of one directory, "top", holding the entries of `records`.
std::string whole_dump(const std::string& records) {
    stream::FileStatus top;
    top.type = stream::ent_directory;
    top.mode = 040755;
    top.owner = "root\\root";
    std::string s(8, '\0');
    qor::layout::put_be32(s.data(), stream::rec_start_of_dump);
    qor::layout::put_be32(s.data() + 4, 16);
    return s + std::string(16, '\0') + stream::encode_status(top) + stream::encode_name("top") +
           stream::encode_empty(stream::rec_start_of_block) + records + stream::encode_empty(stream::rec_end_of_block) +
           stream::encode_empty(stream::rec_end_of_dump);
}

// Restores the dump `in` reads into `target`: the file errors counted.
std::int64_t restore_into(const std::string& target, ByteSource& in, restoretest::Collect& rep) {
    RestoreSettings rs;
    rs.target = target;
    rs.key = key;
    Restorer r(rs, rep);
    if (r.open() != 0) return -1;
    EXPECT_EQ(run_pass(in, r, rep, {}).end, PassEnd::end_of_dump);
    return r.counters().file_errors;
}

}  // namespace

TEST(BlockAhead, BlocksDecodedAheadYieldWhatTheyYieldInPlace) {
    const Tree awkward = awkward_tree(), aes = aes_tree();
    struct Case {
        const char* what;
        const Tree& tree;
        bool aes;
        std::size_t window, part;
        int in_place;  // blocks never decoded ahead: the first, and one past the cap
    } cases[] = {
        {"all in view", awkward, false, 1u << 30, 1u << 30, 2},
        {"in parts", awkward, false, 200000, 7000, 2},
        {"one block in view", awkward, false, 30000, 999, 2},
        {"an AES dump", aes, true, 200000, 5000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        codec::DecompHandle d;
        int err = 0;
        codec::decompression_init(d, key, err);
        if (c.aes) codec::decompression_data_key(*d, data_key);
        AheadSource in(c.tree.records, c.window, c.part);
        BlockAhead ahead(key, c.aes ? std::optional(data_key) : std::nullopt, 2);
        int blocks = 0, early = 0, damaged = 0;
        each_block(in, [&](const Bytes& b) {
            ahead.drain();
            const Expanded* e = ahead.take(b);
            ahead.look(in.ahead());
            const Expanded want = in_place(*d, b);
            ++blocks;
            damaged += want.error != 0;
            if (!e) return;
            ++early;
            EXPECT_EQ(e->data, want.data) << "block " << blocks;
            EXPECT_EQ(e->pieces, want.pieces) << "block " << blocks;
            EXPECT_EQ(e->error, want.error) << "block " << blocks;
        });
        EXPECT_EQ(damaged, 1);
        EXPECT_EQ(early, blocks - c.in_place);
    }
}

TEST(BlockAhead, ALookGoneAstrayStartsAgainWhereTheInputIs) {
    Tree t;
    for (int i = 0; i < 6; ++i) t.add("f" + std::to_string(i), text(70000, 10 + i), 3);
    // Once, the look sees other bytes than the pass then reads (as when a
    // recovery gives bytes back): the next block taken is not the one
    // queued, and the look starts over from the read point.
    constexpr std::size_t window = 30000;
    AheadSource in(t.records, window, window);
    BlockAhead ahead(key, std::nullopt, 2);
    std::string other;
    std::vector<bool> early;
    each_block(in, [&](const Bytes& b) {
        ahead.drain();
        early.push_back(ahead.take(b) != nullptr);
        Lookahead next = in.ahead();
        if (early.size() == 2) {
            other = t.records.substr(in.pos, window);
            other[200] ^= 0x40;  // in the next block's codes, past the records before it
            next.parts = {std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size())};
        }
        ahead.look(next);
    });
    ASSERT_GT(early.size(), 6u);
    EXPECT_EQ(std::count(early.begin(), early.end(), false), 2) << "the first block and the one seen otherwise";
    EXPECT_FALSE(early[0]);
    EXPECT_FALSE(early[2]);
}

TEST(BlockAhead, ARestoreDecodingAheadMakesTheSameFilesAndComplaints) {
    const Tree t = awkward_tree();
    const std::string s = whole_dump(t.records);
    qortest::TempDir here("qorahead"), ahead("qorahead");
    auto restore = [&](const std::string& target, ByteSource& in, restoretest::Collect& rep) {
        RestoreSettings rs;
        rs.target = target;
        rs.key = key;
        Restorer r(rs, rep);
        ASSERT_EQ(r.open(), 0);
        EXPECT_EQ(run_pass(in, r, rep, {}).end, PassEnd::end_of_dump);
        EXPECT_EQ(r.counters().file_errors, 1);
    };
    restoretest::MemSource plain_in;
    plain_in.bytes = s;
    AheadSource ahead_in(s, 150000, 4096);
    restoretest::Collect rep_here, rep_ahead;
    restore(here.path(), plain_in, rep_here);
    restore(ahead.path(), ahead_in, rep_ahead);
    for (const auto& [name, data] : t.files) {
        SCOPED_TRACE(name);
        const std::string got = qortest::read_file(here / ("top/" + name));
        EXPECT_EQ(qortest::read_file(ahead / ("top/" + name)), got);
        if (name != "damaged") {
            EXPECT_TRUE(got == str(data));
        }
    }
    EXPECT_EQ(rep_ahead.messages, rep_here.messages);
    ASSERT_EQ(rep_ahead.count(msg_compressed_damaged), 1);
    const auto& args = rep_ahead.args[static_cast<std::size_t>(
        std::find(rep_ahead.messages.begin(), rep_ahead.messages.end(), msg_compressed_damaged) -
        rep_ahead.messages.begin())];
    EXPECT_EQ(args.at(0), ahead.path() + "/top/damaged");
    EXPECT_EQ(args.at(1), std::to_string(codec::err_lzw_stack));
}

// A changed byte the decoder reads without complaint can still change how
// much a block yields; where that no longer fits the volume's lengths the
// file is named as damaged, decoded in place or ahead alike, and the files
// after it come back whole.
TEST(BlockAhead, ABlockWhoseOutputDisagreesWithTheVolumeIsDamagedData) {
    codec::DecompHandle d;
    int err = 0;
    codec::decompression_init(d, key, err);
    ASSERT_EQ(err, 0);
    const Bytes data = text(120000, 21);
    const auto blocks = pack(codec::method_of(codec::cipher_none, codec::pack_lzw), data);
    ASSERT_GE(blocks.size(), 3u);
    // The first byte of `b` that, flipped, leaves its codes readable but
    // its output `grow`ing (or shrinking) by its length.
    auto flip_that = [&](Bytes b, bool grow) {
        const std::size_t was = in_place(*d, b).data.size();
        for (std::size_t i = codec::header_size + 9; i < b.size(); ++i) {
            Bytes f = b;
            f[i] ^= 0xFF;
            const Expanded e = in_place(*d, f);
            if (e.error == 0 && (grow ? e.data.size() > was : e.data.size() < was)) return f;
        }
        ADD_FAILURE() << "no such byte";
        return b;
    };
    const std::size_t last = blocks.size() - 1;
    struct Case {
        const char* what;
        std::size_t block;
        std::function<Bytes(const Bytes&)> change;
        int error;
    } cases[] = {
        {"a middle block yields more than the next begins at", 1, [&](const Bytes& b) { return flip_that(b, true); },
         codec::err_short_block},
        {"a middle block yields less", 1, [&](const Bytes& b) { return flip_that(b, false); }, codec::err_short_block},
        {"the last block runs past the file's size", last, [&](const Bytes& b) { return flip_that(b, true); },
         codec::err_short_block},
        {"the first code is no byte", 1, [](Bytes b) { b[codec::header_size] ^= 0xFF; return b; },
         codec::err_lzw_stack},
    };
    const Bytes after = text(50000, 22);
    const auto after_blocks = pack(codec::method_of(codec::cipher_none, codec::pack_lzw), after);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto changed = blocks;
        changed[c.block].block = c.change(blocks[c.block].block);
        const std::string s = whole_dump(file_records("damaged", static_cast<std::int32_t>(data.size()), changed) +
                                         file_records("after", static_cast<std::int32_t>(after.size()), after_blocks));
        for (const bool decode_ahead : {false, true}) {
            SCOPED_TRACE(decode_ahead ? "ahead" : "in place");
            qortest::TempDir dir("qorflip");
            restoretest::Collect rep;
            restoretest::MemSource plain_in;
            plain_in.bytes = s;
            AheadSource ahead_in(s, 1u << 30, 1u << 30);
            ByteSource& in = decode_ahead ? static_cast<ByteSource&>(ahead_in) : plain_in;
            EXPECT_EQ(restore_into(dir.path(), in, rep), 1);
            ASSERT_EQ(rep.count(msg_compressed_damaged), 1);
            const auto& args = rep.args[static_cast<std::size_t>(
                std::find(rep.messages.begin(), rep.messages.end(), msg_compressed_damaged) - rep.messages.begin())];
            EXPECT_EQ(args.at(0), dir.path() + "/top/damaged");
            EXPECT_EQ(args.at(1), std::to_string(c.error));
            // It keeps what came before the damage, never its size beyond
            // that, and not the recorded time a whole file gets.
            struct stat damaged {}, whole {};
            ASSERT_EQ(stat((dir / "top/damaged").c_str(), &damaged), 0);
            ASSERT_EQ(stat((dir / "top/after").c_str(), &whole), 0);
            if (c.block != last) {
                EXPECT_LT(static_cast<std::size_t>(damaged.st_size), data.size());
            }
            EXPECT_NE(damaged.st_mtime, whole.st_mtime);
            EXPECT_TRUE(qortest::read_file(dir / "top/after") == str(after));
        }
    }
}

// A file whose data ends before its size is one that shrank while it was
// saved (the backup said so then), or one of a backup of a byte range: not
// damage.
TEST(BlockAhead, AFileCutShortAtItsLastBlockIsNotDamage) {
    const Bytes data = text(60000, 23);
    const auto blocks = pack(codec::method_of(codec::cipher_none, codec::pack_lzw), data);
    const std::string s = whole_dump(file_records("shrank", static_cast<std::int32_t>(data.size()) + 1000, blocks));
    qortest::TempDir dir("qorflip");
    restoretest::Collect rep;
    restoretest::MemSource in;
    in.bytes = s;
    EXPECT_EQ(restore_into(dir.path(), in, rep), 0);
    EXPECT_EQ(rep.count(msg_compressed_damaged), 0);
    EXPECT_EQ(qortest::read_file(dir / "top/shrank").substr(0, data.size()), str(data));
}
