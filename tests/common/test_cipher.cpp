/*
 * DES, the XOR scrambling, key verifiers, key derivation and the hiding of keys in argument lists
 * are checked here against fixed vectors, the openssl program and each other. The ciphers change
 * the caller's bytes in place, so the tests keep a copy of the original wherever they compare with
 * it later. The hex helpers turn the written vectors into the byte and key types that the calls
 * take.
 */
#include "common/cipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/fixture/fixture.h"

namespace {

using namespace qor::cipher;
using Bytes = std::vector<std::uint8_t>;

// Digits are taken in pairs. A single digit left at the end is dropped, and an empty string gives
// no bytes.
Bytes from_hex(std::string_view h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
}

// A short text leaves the rest of the key zero. The text must not hold more bytes than Key has,
// since the copy does not check.
Key key_hex(std::string_view h) {
    Key k{};
    Bytes b = from_hex(h);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

TEST(Cipher, DesKnownAnswers) {
    // The standard's worked example and vectors checked against
    // `openssl enc -des-ecb -nopad`.  Equal groups give equal ciphertext.
    struct Case {
        const char* key;
        const char* plain;
        const char* enciphered;
    };
    const Case cases[] = {
        {"133457799BBCDFF1", "0123456789ABCDEF0123456789ABCDEF", "85e813540f0ab40585e813540f0ab405"},
        {"0123456789ABCDEF", "0123456789ABCDEF", "56cc09e7cfdc4cef"},
        {"6B31000000000000", "0123456789ABCDEF", "d2bf83d43515d06c"},
        {"0000000000000000", "0123456789ABCDEF", "617b3a0ce8f07100"},
        {"FFFFFFFFFFFFFFFF", "0123456789ABCDEF", "6dce0dc9006556a3"},
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Bytes data = from_hex(c.plain);
        des_encrypt(data, key_hex(c.key));
        EXPECT_EQ(data, from_hex(c.enciphered));
        des_decrypt(data, key_hex(c.key));
        EXPECT_EQ(data, from_hex(c.plain));
        // The block calls handle one group of eight bytes, so only the first eight bytes of a
        // longer vector are compared.
        const Bytes plain = from_hex(c.plain), want = from_hex(c.enciphered);
        std::uint8_t one[8], back[8];
        encrypt_block(plain.data(), key_hex(c.key), one);
        EXPECT_EQ(Bytes(one, one + 8), Bytes(want.begin(), want.begin() + 8));
        decrypt_block(one, key_hex(c.key), back);
        EXPECT_EQ(Bytes(back, back + 8), Bytes(plain.begin(), plain.begin() + 8));
    }
    // The parity bits of the key do not count.
    Bytes a = from_hex("0123456789ABCDEF"), b = a;
    // The two keys differ only in the lowest bit of each byte, which DES does not use.
    des_encrypt(a, key_hex("0000000000000000"));
    des_encrypt(b, key_hex("0101010101010101"));
    EXPECT_EQ(a, b);
}

TEST(Cipher, DesEqualsOpenssl) {
    qortest::TempDir dir("qorcipher");
    // A fixed seed gives the same data on each run, so a mismatch can be repeated. The 4096 bytes
    // are 512 whole groups, which -nopad requires.
    std::mt19937 rng(5);
    Bytes data(4096);
    for (auto& x : data) x = static_cast<std::uint8_t>(rng());
    const std::string in = dir / "plain";
    FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    // The hex after -K spells the bytes of k1234567, the key given to key_of below.
    const std::string cmd = "openssl enc -des-ecb -nopad -provider legacy -provider default -K 6B31323334353637 -in " + in +
                            " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    // The 64 spare bytes let output that is too long show up as a difference instead of being cut
    // to the expected size.
    Bytes theirs(data.size() + 64);
    theirs.resize(std::fread(theirs.data(), 1, theirs.size(), p));
    // The exit status is known only after pclose, so the output is read first. A failed command or
    // empty output skips the test instead of failing it.
    if (::pclose(p) != 0 || theirs.empty()) GTEST_SKIP() << "openssl with the legacy provider is not available";
    Bytes ours = data;
    des_encrypt(ours, key_of("k1234567"));
    EXPECT_EQ(ours, theirs);
}

TEST(Cipher, XorIsItsOwnInverseAndLeavesEmptyDataAlone) {
    // 37 bytes are four groups of eight and five bytes more, so the last group is a partial one.
    Bytes data(37);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    const Bytes orig = data;
    xor_bytes(data, key_of("k1"));
    EXPECT_NE(data, orig);
    // Bytes past the length are not touched: a group cut short changes
    // only its own bytes.
    Bytes part = orig;
    xor_bytes(std::span(part.data(), 13), key_of("k1"));
    // The 13 bytes must equal the start of the full run, so the mask depends on the position and
    // not on the length of the data.
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 13, data.begin()));
    EXPECT_TRUE(std::equal(part.begin() + 13, part.end(), orig.begin() + 13));
    xor_bytes(data, key_of("k1"));
    EXPECT_EQ(data, orig);
    xor_bytes(std::span(data.data(), 0), key_of("k1"));
    EXPECT_EQ(data, orig);
}

// Volumes written with the scrambling kind must stay readable, so its mask
// is pinned by a vector whose eight key bytes all differ; and every byte of
// the key changes the result.
TEST(Cipher, XorMaskTakesEveryKeyByte) {
    // XOR with zeros yields the mask itself, and 16 bytes show that it repeats after eight.
    Bytes zeros(16, 0);
    xor_bytes(zeros, key_of("ABCDEFGH"));
    EXPECT_EQ(zeros, from_hex("a220a1213a422a32a220a1213a422a32"));
    const Bytes plain = from_hex("00112233445566778899aabbccddeeff");
    Bytes base = plain;
    xor_bytes(base, key_of("k1234567"));
    for (std::size_t i = 0; i < 8; ++i) {
        std::string other = "k1234567";
        // One bit of one key byte is flipped, as from k to K, so a byte left out of the mask would
        // give the same result as base.
        other[i] = static_cast<char>(other[i] ^ 0x20);
        Bytes data = plain;
        xor_bytes(data, key_of(other));
        EXPECT_NE(data, base) << "key byte " << i + 1 << " makes no difference";
    }
}

TEST(Cipher, VerifierChecksTheKeyWithoutHoldingIt) {
    const std::string v = key_verifier("k1");
    EXPECT_TRUE(is_verifier(v));
    EXPECT_EQ(v.size(), verifier_length);
    EXPECT_EQ(v.find("k1"), std::string::npos);
    EXPECT_TRUE(verifier_matches(v, "k1"));
    // The key must match exactly: another case, a blank at the end or an empty key is refused.
    for (const char* other : {"k2", "", "k1 ", "K1"}) EXPECT_FALSE(verifier_matches(v, other)) << other;
    // A fresh salt every time: two backups with one key differ.
    EXPECT_NE(key_verifier("k1"), v);
    // The older scrambled key text is short and never taken for one.
    EXPECT_FALSE(is_verifier("~1abc"));
    EXPECT_FALSE(is_verifier(""));
}

TEST(Cipher, DerivedKeysDependOnKeySaltAndRounds) {
    using namespace qor::cipher;
    const Salt a{1}, b{2};
    // Each line below changes one input and keeps the other two, so an input that was ignored
    // would give an equal key. The second call with the same inputs must give the same key.
    const DataKey k = derive_key("k1", a, 1000);
    EXPECT_EQ(derive_key("k1", a, 1000), k);
    EXPECT_NE(derive_key("k2", a, 1000), k);
    EXPECT_NE(derive_key("k1", b, 1000), k);
    EXPECT_NE(derive_key("k1", a, 1001), k);
    const KeyCheck c = key_check_of(k);
    EXPECT_EQ(key_check_of(k), c);
    EXPECT_NE(key_check_of(derive_key("k2", a, 1000)), c);
    // The check must not begin with the bytes of the key, or it would give the key away.
    EXPECT_NE(std::memcmp(c.data(), k.data(), k.size()), 0);
}

TEST(Cipher, KeyWordsAreHiddenFromProcessListings) {
    struct Case {
        std::vector<std::string> in, out;
    };
    // Stars replace the key one for one, so the word keeps its length. When option and key share a
    // word, everything after -encrypt and its blank is hidden: native k1 becomes nine stars. A
    // device path after DES is not taken for a key, and an option right after -encrypt means that
    // none follows.
    const Case cases[] = {
        {{"qorbackup", "-encrypt", "DES", "k1", "/dev/x"}, {"qorbackup", "-encrypt", "DES", "**", "/dev/x"}},
        {{"qorbackup", "-C", "secret", "/dev/x"}, {"qorbackup", "-C", "******", "/dev/x"}},
        {{"qorbackup", "-encrypt native k1"}, {"qorbackup", "-encrypt *********"}},
        {{"qorrestore", "-encrypt", "DES", "/dev/x"}, {"qorrestore", "-encrypt", "DES", "/dev/x"}},
        {{"qorrestore", "-encrypt", "-p", "k1"}, {"qorrestore", "-encrypt", "-p", "k1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.in;
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so the call changes them in place and words
        // can be compared directly. The list must not grow or be reassigned while argv is in use.
        for (auto& w : words) argv.push_back(w.data());
        hide_key_words(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(words, c.out) << c.in[1];
    }
}

}  // namespace
