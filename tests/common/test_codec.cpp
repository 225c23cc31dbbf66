#include "common/codec.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace qor::codec;
namespace bl = block_layout;
using Bytes = std::vector<std::uint8_t>;

const qor::cipher::Key key1 = qor::cipher::key_of("k1");
const qor::cipher::DataKey data_key1 = qor::cipher::derive_key("k1", qor::cipher::Salt{1, 2, 3}, 1000);

// Feeds `data` to the encoder in pieces of `piece` bytes, as the compressor
// does, and returns the finished blocks.
std::vector<Bytes> encode(int method, const Bytes& data, std::size_t piece = 16384, int out_len = block_size) {
    CompHandle st;
    int err = -1;
    compression_init(st, method, key1, err);
    EXPECT_EQ(err, 0);
    if (method / 10 == cipher_aes) compression_data_key(*st, data_key1);
    std::vector<Bytes> blocks;
    Bytes buf(static_cast<std::size_t>(out_len));
    int pos = 0;
    auto take = [&] {
        blocks.emplace_back(buf.begin(), buf.begin() + pos);
        pos = 0;
        std::fill(buf.begin(), buf.end(), 0);
    };
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const int len = static_cast<int>(std::min(piece, data.size() - at));
        int in = 0, more = 0;
        do {
            int full = 0;
            compression(*st, data.data() + at, buf.data(), len, out_len, pos, in, more, full, err);
            EXPECT_EQ(err, 0);
            if (err != 0) return blocks;
            if (full) take();
        } while (more);
    }
    if (pos > 0) {
        int in = 0, more = 0, full = 0;
        compression(*st, nullptr, buf.data(), 0, out_len, pos, in, more, full, err);
        EXPECT_EQ(err, 0);
        if (full) take();
    }
    compression_close(st, err);
    return blocks;
}

// Decodes every block in pieces of at most `piece` bytes, as the restore does.
Bytes decode(std::vector<Bytes> blocks, int piece = 2048, const qor::cipher::Key& key = key1,
             const qor::cipher::DataKey* data_key = nullptr) {
    DecompHandle st;
    int err = -1;
    decompression_init(st, key, err);
    EXPECT_EQ(err, 0);
    if (!blocks.empty() && bl::method.get(blocks[0].data()) / 10 == cipher_aes)
        decompression_data_key(*st, data_key ? *data_key : data_key1);
    Bytes all, out(static_cast<std::size_t>(piece));
    for (Bytes& b : blocks) {
        int progress = 0;
        do {
            int len = -1;
            decompression(*st, b.data(), out.data(), static_cast<int>(b.size()), 0, piece, len, progress, err);
            EXPECT_EQ(err, 0);
            if (err != 0) return all;
            all.insert(all.end(), out.begin(), out.begin() + len);
        } while (progress);
    }
    return all;
}

Bytes payload(const Bytes& block) { return Bytes(block.begin() + header_size, block.end()); }

Bytes text_data(std::size_t n) {
    static const std::string words[] = {"backup ", "volume ", "restore ", "the ", "index ", "tape\n", "of ", "file "};
    std::mt19937 rng(7);
    Bytes d;
    while (d.size() < n) {
        const std::string& w = words[rng() % 8];
        d.insert(d.end(), w.begin(), w.end());
    }
    d.resize(n);
    return d;
}

Bytes random_data(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    Bytes d(n);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    return d;
}

// Runs of bytes and of words with literals between them.
Bytes runs_data(std::size_t n) {
    std::mt19937 rng(3);
    Bytes d;
    while (d.size() < n) {
        int kind = static_cast<int>(rng() % 3);
        int len = 1 + static_cast<int>(rng() % 300);
        std::uint8_t b = static_cast<std::uint8_t>(rng());
        for (int i = 0; i < len; ++i) {
            if (kind == 0) d.push_back(b);
            else if (kind == 1) d.push_back(static_cast<std::uint8_t>(i % 4 == 0 ? 0xAB : i % 4));
            else d.push_back(static_cast<std::uint8_t>(rng()));
        }
    }
    d.resize(n);
    return d;
}

// Every 2-byte sequence at most once: each LZW code stands for one byte.
Bytes de_bruijn_pairs() {
    Bytes seq;
    std::vector<int> a(3, 0);
    auto db = [&](auto&& self, int t, int p) -> void {
        if (t > 2) {
            if (2 % p == 0)
                for (int j = 1; j <= p; ++j) seq.push_back(static_cast<std::uint8_t>(a[static_cast<std::size_t>(j)]));
            return;
        }
        a[static_cast<std::size_t>(t)] = a[static_cast<std::size_t>(t - p)];
        self(self, t + 1, p);
        for (int j = a[static_cast<std::size_t>(t - p)] + 1; j < 256; ++j) {
            a[static_cast<std::size_t>(t)] = j;
            self(self, t + 1, t);
        }
    };
    db(db, 1, 1);
    return seq;
}

TEST(Codec, GoldenBlocks) {
    struct Case {
        const char* what;
        int method;
        Bytes input;
        Bytes payload;
    };
    const Case cases[] = {
        {"one byte with LZW: its code and the end code in one 9-byte group", 3, {'A'},
         {0x20, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
        {"300 equal bytes: runs of 121, 121 and 58", 2, Bytes(300, 'x'), {0xF9, 'x', 0xF9, 'x', 0xBA, 'x'}},
        {"a run of four between literals", 2, {'a', 'b', 'c', 'c', 'c', 'c', 'd'},
         {2, 'a', 'b', 0x84, 'c', 1, 'd'}},
        {"a final run of two is a run", 2, {'a', 'b', 'b'}, {1, 'a', 0x82, 'b'}},
        {"plain copy", 0, {1, 2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto blocks = encode(c.method, c.input);
        ASSERT_EQ(blocks.size(), 1u);
        const Bytes& b = blocks[0];
        EXPECT_EQ(payload(b), c.payload);
        EXPECT_EQ(bl::header_length.get(b.data()), 24u);
        EXPECT_EQ(bl::version.get(b.data()), 1u);
        EXPECT_EQ(bl::block_length.get(b.data()), b.size());
        EXPECT_EQ(bl::method.get(b.data()), static_cast<std::uint32_t>(c.method));
        EXPECT_EQ(bl::payload_length.get(b.data()), b.size() - 24);
        EXPECT_EQ(bl::end_mark.get(b.data()), 0x80000000u);
        EXPECT_EQ(decode(blocks), c.input);
    }
}

TEST(Codec, WordRunLengthNeverWritesAZeroControl) {
    // Equal words become one run; a partial last word stays literal bytes.
    Bytes in;
    for (int i = 0; i < 5; ++i) in.insert(in.end(), {1, 2, 3, 4});
    in.insert(in.end(), {9, 8, 7, 6, 5});
    auto blocks = encode(1, in);
    ASSERT_EQ(blocks.size(), 1u);
    const Bytes p = payload(blocks[0]);
    ASSERT_EQ(p.size(), 8u + 4u + 5u);
    EXPECT_EQ(qor::layout::get_i32(p.data()), -20);
    EXPECT_EQ(qor::layout::get_i32(p.data() + 8), 5);
    EXPECT_EQ(decode(blocks), in);
}

TEST(Codec, ErrorsOfTheEncoderAndDecoder) {
    CompHandle st;
    int err = -1;
    compression_init(st, 3, key1, err);
    Bytes out(200), in(10, 'a');
    int pos = 0, ip = 0, more = 0, full = 0;
    compression(*st, in.data(), out.data(), 10, 100, pos, ip, more, full, err);
    EXPECT_EQ(err, 9);
    compression(*st, in.data(), out.data(), -1, 96, pos, ip, more, full, err);
    EXPECT_EQ(err, 12);
    compression(*st, in.data(), out.data(), 10, 0, pos, ip, more, full, err);
    EXPECT_EQ(err, 13);

    auto good = encode(2, Bytes(100, 'z'))[0];
    DecompHandle d;
    decompression_init(d, key1, err);
    struct Case {
        const char* what;
        int word, value;  // header word changed, -1 none
        int length;
        int capacity;
        int want;
    };
    const Case cases[] = {
        {"negative length", -1, 0, -5, 2048, 12},
        {"no room", -1, 0, static_cast<int>(good.size()), 0, 13},
        {"empty block", -1, 0, 0, 2048, 3},
        {"shorter than its header", -1, 0, 20, 2048, 20},
        {"header length", 0, 25, static_cast<int>(good.size()), 2048, 17},
        {"version 2 with header length 24", 1, 2, static_cast<int>(good.size()), 2048, 25},
        {"end mark", 5, 0, static_cast<int>(good.size()), 2048, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        if (c.word >= 0) qor::layout::store<std::uint32_t>(b.data() + 4 * c.word, static_cast<std::uint32_t>(c.value));
        int len = 0, progress = 0;
        decompression(*d, b.data(), out.data(), c.length, 0, c.capacity, len, progress, err);
        EXPECT_EQ(err, c.want);
    }
    // A null block only sets the output length.
    int len = -1, progress = 0;
    decompression(*d, nullptr, out.data(), 10, 7, 2048, len, progress, err);
    EXPECT_EQ(len, 7);
    EXPECT_EQ(err, 0);
}

TEST(Codec, RoundTripsThroughEveryMethodInSmallPieces) {
    const std::pair<const char*, Bytes> inputs[] = {
        {"text", text_data(100000)},
        {"random", random_data(70000)},
        {"runs", runs_data(90000)},
        {"one byte", {42}},
        {"zeros", Bytes(50001, 0)},
    };
    for (int cipher : {0, 1, 2, 3}) {
        for (int packing : {0, 1, 2, 3}) {
            const int method = 10 * cipher + packing;
            for (const auto& [what, data] : inputs) {
                for (std::size_t piece : {std::size_t{16384}, std::size_t{1000}, std::size_t{7}}) {
                    if (piece == 7 && data.size() > 20000) continue;
                    SCOPED_TRACE(std::string(what) + " method " + std::to_string(method) + " piece " +
                                 std::to_string(piece));
                    auto blocks = encode(method, data, piece);
                    for (const Bytes& b : blocks) ASSERT_LE(b.size(), std::size_t{block_size});
                    EXPECT_EQ(decode(blocks, 2048), data);
                }
            }
        }
    }
}

TEST(Codec, PackingShrinksWhatRepeats) {
    const Bytes text = text_data(200000);
    std::size_t lzw = 0;
    for (const Bytes& b : encode(3, text)) lzw += b.size();
    EXPECT_LT(lzw, text.size() / 2);
    std::size_t words = 0;
    for (const Bytes& b : encode(1, Bytes(100000, 0))) words += b.size();
    EXPECT_LT(words, 1000u);
}

// Zero runs, noise, bytes of 0 to 2 and words: pairs of zero bytes hold the
// key 0, and strings of few bytes soon need its slot (code 512 and byte 2).
Bytes mixed(std::size_t n) {
    static const char* words[] = {"backup ", "volume ", "index ", "tape\n", "of the ", "restore "};
    std::mt19937 rng(77);
    Bytes b;
    while (b.size() < n) {
        const unsigned k = rng() % 4;
        const unsigned len = 1 + rng() % 400;
        for (unsigned i = 0; i < len; ++i) {
            if (k == 0) b.push_back(0);
            else if (k == 1) b.push_back(static_cast<std::uint8_t>(rng()));
            else if (k == 2) b.push_back(static_cast<std::uint8_t>(rng() % 3));
            else for (const char* c = words[rng() % 6]; *c; ++c) b.push_back(static_cast<std::uint8_t>(*c));
        }
    }
    b.resize(n);
    return b;
}

TEST(Codec, LzwBlocksStayWhatStoredVolumesHold) {
    // The blocks of 400,000 mixed bytes as volumes already hold them: any
    // change to the dictionary's probing or widths shows here.
    const auto blocks = encode(pack_lzw, mixed(400000));
    std::uint64_t h = 0;
    for (const Bytes& b : blocks)
        for (std::uint8_t c : b) h = h * 31 + c;
    EXPECT_EQ(blocks.size(), 5u);
    EXPECT_EQ(h, 0x949167fa2bd7000fu);
    EXPECT_EQ(decode(blocks), mixed(400000));
}

TEST(Codec, LzwWidensAfterCode8181) {
    const Bytes seq = de_bruijn_pairs();
    ASSERT_EQ(seq.size(), 65536u);
    const Bytes in(seq.begin(), seq.begin() + 9000);
    auto blocks = encode(3, in);
    ASSERT_FALSE(blocks.empty());
    const Bytes p = payload(blocks[0]);
    // Each code is one input byte.  Codes 0-255 take 9 bits, then 512 of 10,
    // 1024 of 11, 2048 of 12; 13 bits last while the next free code is at
    // most 8181: codes 3840 to 7925, whose last group of 6 is cut short.
    auto code_at = [&](std::size_t bit, int width) {
        int v = 0;
        for (int i = 0; i < width; ++i, ++bit) v = (v << 1) | ((p[bit / 8] >> (7 - bit % 8)) & 1);
        return v;
    };
    const std::size_t before13 = 32 * 9 + 64 * 10 + 128 * 11 + 256 * 12;
    EXPECT_EQ(code_at((before13 + 510 * 13) * 8 + 5 * 13, 13), in[7925]);
    EXPECT_EQ(code_at((before13 + 511 * 13) * 8, 14), in[7926]);
    EXPECT_EQ(code_at((before13 + 511 * 13) * 8 + 14, 14), in[7927]);
    EXPECT_EQ(decode(blocks, 2048), in);
    EXPECT_EQ(decode(encode(3, in, 999), 100), in);
}

TEST(Codec, LzwThroughEveryWidthInOneLargeBlock) {
    // Sixteen-bit codes need a block far larger than the compressor's; the
    // codec takes any multiple of 24.  Past code 65535 no codes are made.
    const Bytes seq = de_bruijn_pairs();
    Bytes in(seq.begin(), seq.end());
    const Bytes more = random_data(60000, 9);
    in.insert(in.end(), more.begin(), more.end());
    auto blocks = encode(3, in, 16384, 240000);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(decode(blocks, 2048), in);
    EXPECT_EQ(decode(blocks, 1), in);
}

TEST(Codec, LzwStringsFromEarlyInALongBlockComeBackWhole) {
    // Long repeats make one block expand to megabytes: the strings made
    // early in it are found again long after.
    Bytes abc(3'000'000);
    for (std::size_t i = 0; i < abc.size(); ++i) abc[i] = static_cast<std::uint8_t>("abcdefg"[i % 7]);
    const std::pair<const char*, Bytes> inputs[] = {{"zeros", Bytes(3'000'000, 0)}, {"a period of 7", abc}};
    for (const auto& [what, data] : inputs) {
        SCOPED_TRACE(what);
        auto blocks = encode(3, data);
        ASSERT_EQ(blocks.size(), 1u);
        for (int piece : {2048, 1, 70001}) EXPECT_EQ(decode(blocks, piece), data) << "piece " << piece;
    }
}

TEST(Codec, DesBlocksArePaddedAndCarryTheirTrueLength) {
    const Bytes in = random_data(1001);
    auto blocks = encode(10, in);
    ASSERT_EQ(blocks.size(), 1u);
    const Bytes& b = blocks[0];
    EXPECT_EQ(bl::payload_length.get(b.data()), 1001u);
    EXPECT_EQ(b.size(), 24u + 1008u);
    EXPECT_NE(Bytes(b.begin() + 24, b.begin() + 24 + 1001), in);
    EXPECT_EQ(decode(blocks), in);
    // The wrong key: the data does not come back.
    DecompHandle d;
    int err = 0, len = 0, progress = 0;
    decompression_init(d, qor::cipher::key_of("k2"), err);
    Bytes copy = b, out(2048);
    decompression(*d, copy.data(), out.data(), static_cast<int>(copy.size()), 0, 2048, len, progress, err);
    EXPECT_NE(Bytes(out.begin(), out.begin() + len), Bytes(in.begin(), in.begin() + len));
    // A padded length that disagrees with the payload word is damage.
    copy = b;
    bl::payload_length.set(copy.data(), 990);
    decompression(*d, copy.data(), out.data(), static_cast<int>(copy.size()), 0, 2048, len, progress, err);
    EXPECT_EQ(err, 20);
}

// The first error the decoder gives for a block, or 0 when it read whole.
int decode_error(Bytes b, const qor::cipher::DataKey* data_key) {
    DecompHandle d;
    int err = 0, len = 0, progress = 0;
    decompression_init(d, key1, err);
    if (data_key) decompression_data_key(*d, *data_key);
    Bytes out(2048);
    do decompression(*d, b.data(), out.data(), static_cast<int>(b.size()), 0, 2048, len, progress, err);
    while (err == 0 && progress);
    return err;
}

TEST(Codec, AesBlocksHideRepeatsAndRefuseAnyChange) {
    // Zeros packed plain: no 16-byte group of the enciphered payload
    // repeats, in one block or across blocks.
    auto blocks = encode(method_of(cipher_aes, pack_plain), Bytes(100000, 0));
    ASSERT_GT(blocks.size(), 4u);
    std::set<Bytes> groups, nonces;
    for (const Bytes& b : blocks) {
        const std::uint32_t payload = bl::payload_length.get(b.data());
        ASSERT_EQ(b.size(), header_size + payload + aes_trailer);
        EXPECT_LE(b.size(), std::size_t{block_size});
        for (std::size_t at = header_size; at + 16 <= header_size + payload; at += 16)
            EXPECT_TRUE(groups.insert(Bytes(b.begin() + at, b.begin() + at + 16)).second) << "group at " << at;
        EXPECT_TRUE(nonces.insert(Bytes(b.begin() + header_size + payload, b.begin() + header_size + payload + 12)).second);
    }
    EXPECT_EQ(decode(blocks), Bytes(100000, 0));

    const Bytes good = encode(method_of(cipher_aes, pack_lzw), text_data(5000))[0];
    ASSERT_EQ(decode_error(good, &data_key1), 0);
    const qor::cipher::DataKey other = qor::cipher::derive_key("k2", qor::cipher::Salt{1, 2, 3}, 1000);
    EXPECT_EQ(decode_error(good, &other), err_tag) << "another key";
    EXPECT_EQ(decode_error(good, nullptr), err_cipher_kind) << "no data key";
    // Every byte of the block, header, payload, nonce and tag, is covered.
    for (std::size_t at : {std::size_t{8}, std::size_t{16}, std::size_t{30}, good.size() / 2, good.size() - 20,
                           good.size() - 1}) {
        Bytes b = good;
        b[at] ^= 0x01;
        const int e = decode_error(b, &data_key1);
        EXPECT_TRUE(e == err_tag || e == err_short_block) << "byte " << at << " error " << e;
    }
    // A block of the old kinds in an AES dump was altered: it is not read.
    Bytes relabelled = good;
    bl::method.set(relabelled.data(), method_of(cipher_none, pack_lzw));
    EXPECT_EQ(decode_error(relabelled, &data_key1), err_cipher_kind);
    // A tag that does not verify leaves nothing of the block behind.
    Bytes damaged = good;
    damaged[40] ^= 0x80;
    DecompHandle d;
    int err = 0, len = -1, progress = 0;
    decompression_init(d, key1, err);
    decompression_data_key(*d, data_key1);
    Bytes out(2048, 0xEE);
    decompression(*d, damaged.data(), out.data(), static_cast<int>(damaged.size()), 0, 2048, len, progress, err);
    EXPECT_EQ(err, err_tag);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(progress, 0);
}

// An LZW block of 9-bit codes in `groups` groups (unused slots zero).
Bytes lzw_block(std::initializer_list<int> codes, std::size_t groups = 1) {
    Bytes b(24 + 9 * groups, 0);
    bl::header_length.set(b.data(), 24);
    bl::version.set(b.data(), 1);
    bl::block_length.set(b.data(), static_cast<std::uint32_t>(b.size()));
    bl::method.set(b.data(), 3);
    bl::payload_length.set(b.data(), static_cast<std::uint32_t>(b.size() - 24));
    bl::end_mark.set(b.data(), 0x80000000u);
    std::size_t bit = 24 * 8;
    for (int code : codes)
        for (int i = 8; i >= 0; --i, ++bit)
            if ((code >> i) & 1) b[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    return b;
}

// The block's whole output and the decoder's error.
std::pair<std::string, int> unpack_all(Bytes b) {
    DecompHandle d;
    int err = 0, len = 0, progress = 0;
    decompression_init(d, key1, err);
    Bytes out(2048);
    std::string got;
    do {
        decompression(*d, b.data(), out.data(), static_cast<int>(b.size()), 0, 2048, len, progress, err);
        got.append(out.begin(), out.begin() + len);
    } while (progress && err == 0);
    return {got, err};
}

TEST(Codec, DamagedLzwDataEndsWithAnError) {
    // Codes 97, 258, 258, 258: the second enters code 258 as its own
    // prefix, so the third would expand for ever.
    EXPECT_EQ(unpack_all(lzw_block({97, 258, 258, 258, 256})).second, 29);
}

// What the encoder never writes: a block whose output would otherwise come
// out longer or shorter than the one saved, without a word.
TEST(Codec, BlocksTheEncoderCouldNotHaveWrittenAreDamaged) {
    struct Case {
        const char* what;
        Bytes block;
        int error;
    } cases[] = {
        {"a whole block", lzw_block({97, 98, 257, 256}), 0},
        {"a first code that is no byte", lzw_block({300, 98, 256}), 29},
        {"an end code with a group after it", lzw_block({97, 256, 0, 0, 0, 0, 0, 0, 98, 256}, 2), 29},
        {"a block length word not the block's", lzw_block({97, 98, 256}), 20},
        {"a payload length word not the block's", lzw_block({97, 98, 256}), 20},
    };
    bl::block_length.set(cases[3].block.data(), 24 + 8);
    bl::payload_length.set(cases[4].block.data(), 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [got, err] = unpack_all(c.block);
        EXPECT_EQ(err, c.error);
        if (c.error == 0) {
            EXPECT_EQ(got, "abab");
        }
    }
}

}  // namespace
