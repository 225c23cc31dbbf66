/*
 * Enciphers and deciphers block payloads in place, by a table-driven DES, by an XOR mask or by
 * AES-256-GCM through OpenSSL, and makes and checks what is stored to recognise a key. The DES
 * calls expand the key into sixteen subkeys and pass 8-byte groups through one routine that serves
 * both directions. For AES, a new record is made by salting, deriving and digesting; reading it
 * back repeats the derivation with the recorded salt and rounds, and yields the data key when the
 * digests agree. No state is kept here beyond constant tables, so that record is what ties the two
 * sides together.
 */
#include "common/cipher.h"

#include "common/layout.h"
#include "common/sha256.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <tuple>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

namespace qor::cipher {

namespace {

// Tables of the standard; bit 1 is the most significant bit of the block.
constexpr std::uint8_t IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                 62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                 57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                 61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr std::uint8_t P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Bits 8, 16 and so on up to 64 do not occur here, so the lowest bit of each key byte has no
// effect on DES: keys ending in 0x62 and 0x63 give the same subkeys.
constexpr std::uint8_t PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                  10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                  63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                  14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries are at most 28 and draw on the first key half, the other 24 on the second,
// so chunks 0 to 3 of a subkey come from c and 4 to 7 from d.
constexpr std::uint8_t PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                  26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                  51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotations of the two key halves per round; deciphering walks the
// subkeys backwards instead of rotating right.
constexpr std::uint8_t encryptrots[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of 16 laid end to end; the line breaks here do not follow the rows, so
// find an entry by row * 16 + column.
constexpr std::uint8_t S[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4, 7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1, 5, 8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0,  9, 3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0, 11, 1, 2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2, 12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9, 12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4, 14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5, 2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1, 7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8, 13, 3,  12, 9,  7,  5,  10, 6, 1,  13, 0,  11, 7,  4, 9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9, 3,  14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9,  2, 7,  11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Permutes the `in_bits`-wide value `in` by a 1-based table.
template <std::size_t N>
constexpr std::uint64_t transpose(std::uint64_t in, int in_bits, const std::uint8_t (&table)[N]) noexcept {
    // Output bits are collected from the most significant down and end up right-aligned in N bits.
    // With the first entry of IP, 58, and 64 input bits, the shift is 6, so input bit 58 comes out
    // first. No table entry may exceed in_bits, or the shift would be negative.
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < N; ++i) out = (out << 1) | ((in >> (in_bits - table[i])) & 1u);
    return out;
}

// What the rounds look up instead of permuting bit by bit: the final permutation, and the S-boxes
// with P already applied.
struct Tables {
    std::uint8_t fp[64];
    std::uint32_t sp[8][64];  // S-box i followed by P, for every 6-bit input
};

constexpr Tables make_tables() noexcept {
    Tables t{};
    // The final permutation is the inverse of IP, so it is computed from it: IP[0] is 58, which
    // makes fp[57] equal to 1 and sends bit 1 back to place 58.
    for (int i = 0; i < 64; ++i) t.fp[IP[i] - 1] = static_cast<std::uint8_t>(i + 1);
    for (int box = 0; box < 8; ++box) {
        for (int v = 0; v < 64; ++v) {
            // The outer two bits of the input choose the row and the middle four the column. For v
            // = 37 (binary 100101) the row is 3 and the column 2, so box 0 gives S[0][50], which
            // is 8.
            int row = ((v >> 4) & 2) | (v & 1);
            int col = (v >> 1) & 15;
            // Box 0 fills the top four bits and box 7 the lowest four, as P expects. The 8 of box
            // 0 becomes 0x80000000, and P then moves that bit 1 to bit 9, giving 0x00800000.
            std::uint64_t placed = static_cast<std::uint64_t>(S[box][row * 16 + col]) << (28 - 4 * box);
            t.sp[box][v] = static_cast<std::uint32_t>(transpose(placed, 32, P));
        }
    }
    return t;
}

// Evaluated at compile time, so the tables are ready before any static initialiser could use a
// cipher.
constexpr Tables tables = make_tables();

// The 16 subkeys, each as eight 6-bit chunks.
using Schedule = std::array<std::array<std::uint8_t, 8>, 16>;

// Splits the 56 chosen key bits into two 28-bit halves, rotates both before each round and picks
// 48 bits of them as that round's subkey. The order is the enciphering one; crypt_group reads it
// backwards to decipher.
Schedule schedule_of(const Key& key) noexcept {
    std::uint64_t k = 0;
    // The first key byte becomes the most significant, which the bit numbering of the tables
    // relies on whatever the host's byte order.
    for (std::uint8_t b : key) k = (k << 8) | b;
    std::uint64_t cd = transpose(k, 64, PC1);
    std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0x0FFFFFFFu;
    std::uint32_t d = static_cast<std::uint32_t>(cd) & 0x0FFFFFFFu;
    Schedule s{};
    for (int r = 0; r < 16; ++r) {
        for (int n = 0; n < encryptrots[r]; ++n) {
            // A rotation within 28 bits: the top bit, brought down by the shift of 27, re-enters
            // at the bottom, and the mask drops what moved past bit 27.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFFu;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFFu;
        }
        std::uint64_t sub = transpose((static_cast<std::uint64_t>(c) << 28) | d, 56, PC2);
        // Chunk 0 is the top six bits (shift 42) and chunk 7 the lowest six (shift 0), matching
        // the order in which f takes its chunks.
        for (int i = 0; i < 8; ++i) s[r][i] = static_cast<std::uint8_t>((sub >> (42 - 6 * i)) & 63u);
    }
    return s;
}

// The round function: expansion, key mixing, S-boxes and P.
std::uint32_t f(std::uint32_t r, const std::array<std::uint8_t, 8>& sub) noexcept {
    // Bit 32, bits 1..32, bit 1: every 6-bit chunk of the expansion lies
    // in this 34-bit value at 4-bit steps.
    std::uint64_t t = (static_cast<std::uint64_t>(r & 1u) << 33) | (static_cast<std::uint64_t>(r) << 1) | (r >> 31);
    std::uint32_t out = 0;
    // Chunk 0 is taken at shift 28 and chunk 7 at shift 0; neighbouring chunks share two bits,
    // which is the expansion. The eight looked-up words occupy different bits, because P only
    // moves each box's four bits, so OR joins them without loss.
    for (int i = 0; i < 8; ++i) out |= tables.sp[i][((t >> (28 - 4 * i)) & 63u) ^ sub[i]];
    return out;
}

// The group is read whole before anything is written, so in and out may be the same 8 bytes, as
// crypt_all has them.
void crypt_group(const std::uint8_t* in, const Schedule& s, bool decipher, std::uint8_t* out) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
    v = transpose(v, 64, IP);
    std::uint32_t l = static_cast<std::uint32_t>(v >> 32), r = static_cast<std::uint32_t>(v);
    for (int round = 0; round < 16; ++round) {
        // Reversing the subkey order is the only difference between the two directions.
        std::uint32_t next = l ^ f(r, s[decipher ? 15 - round : round]);
        l = r;
        r = next;
    }
    // The halves go in swapped, r first, undoing the exchange of the last round. Without this,
    // running the same loop with reversed subkeys would not restore the input.
    v = transpose((static_cast<std::uint64_t>(r) << 32) | l, 64, tables.fp);
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// The schedule is built once for the whole span. Bytes after the last full group are left as they
// are: of 20 bytes, the groups at 0 and 8 are processed and bytes 16 to 19 stay unchanged.
void crypt_all(std::span<std::uint8_t> data, const Key& key, bool decipher) noexcept {
    const Schedule s = schedule_of(key);
    for (std::size_t at = 0; at + 8 <= data.size(); at += 8) crypt_group(data.data() + at, s, decipher, data.data() + at);
}

// Rotation amounts of the native cipher's two key words.
constexpr int xor_rotation_first = 7;
// Both amounts are part of the stored format: with other values, blocks already written would no
// longer decipher.
constexpr int xor_rotation_second = 19;

// n must lie between 1 and 31; with 0 the right shift would be by 32, which is undefined for a
// 32-bit value.
std::uint32_t rotl(std::uint32_t v, int n) noexcept { return (v << n) | (v >> (32 - n)); }

// The digits are lower case, the only kind hex_into reads back.
std::string hex_of(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Iterated salted digest: a guess at the key costs thousands of hashes.
constexpr int verifier_rounds = 4096;
// Two hex digits for each of the four salt bytes that key_verifier draws.
constexpr std::size_t salt_chars = 8;

// The result depends on the salt and key text alone, so a check can rebuild the whole verifier and
// compare. The round count is not stored in it, so changing that constant would make existing
// verifiers fail.
std::string verifier_with(std::string_view salt, std::string_view key_text) {
    // Only the first 8 characters count, just as key_of cuts the text for the cipher itself.
    std::string key(key_text.substr(0, 8));
    std::string h;
    for (int i = 0; i < verifier_rounds; ++i) {
        Sha256 sha;
        sha.update(salt.data(), salt.size());
        sha.update(h.data(), h.size());
        sha.update(key.data(), key.size());
        // Each round hashes salt, previous digest text and key; in the first round the digest text
        // is still empty.
        h = sha.hex();
    }
    std::string out(verifier_mark);
    out += salt;
    // With a 2-character mark and 8 characters of salt, 21 digest characters remain to reach the
    // length of 31.
    out += h.substr(0, verifier_length - out.size());
    return out;
}

}  // namespace

Key key_of(std::string_view text) noexcept {
    Key k{};
    // "abc" gives 61 62 63 and five zero bytes; text beyond the eighth character is ignored.
    std::memcpy(k.data(), text.data(), std::min<std::size_t>(text.size(), k.size()));
    return k;
}

Key blank_key() noexcept {
    Key k;
    k.fill(' ');
    return k;
}

// Expands the key anew on each call; des_encrypt does it once for many groups.
void encrypt_block(const std::uint8_t* in, const Key& key, std::uint8_t* out) noexcept {
    crypt_group(in, schedule_of(key), false, out);
}

void decrypt_block(const std::uint8_t* in, const Key& key, std::uint8_t* out) noexcept {
    crypt_group(in, schedule_of(key), true, out);
}

void des_encrypt(std::span<std::uint8_t> data, const Key& key) noexcept { crypt_all(data, key, false); }
void des_decrypt(std::span<std::uint8_t> data, const Key& key) noexcept { crypt_all(data, key, true); }

void xor_bytes(std::span<std::uint8_t> data, const Key& key) noexcept {
    if (data.empty()) return;
    std::uint8_t mask[8];
    layout::store<std::uint32_t>(mask, rotl(layout::load<std::uint32_t>(key.data()), xor_rotation_first));
    layout::store<std::uint32_t>(mask + 4, rotl(layout::load<std::uint32_t>(key.data() + 4), xor_rotation_second));
    // The mask position counts from the start of the span, so data handled in several calls must
    // be split at multiples of 8. In a 10-byte span, bytes 8 and 9 use mask[0] and mask[1] again.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= mask[i & 7];
}

std::string key_verifier(std::string_view key_text) {
    std::uint8_t salt[salt_chars / 2] = {};
    if (!random_bytes(salt)) {
        // No random source: a salt from the clock and pid still keeps two
        // backups with one key from sharing a verifier.
        std::uint32_t v = static_cast<std::uint32_t>(::time(nullptr)) ^ (static_cast<std::uint32_t>(::getpid()) << 16);
        std::memcpy(salt, &v, sizeof salt);
    }
    return verifier_with(hex_of(salt, sizeof salt), key_text);
}

bool is_verifier(std::string_view stored) noexcept {
    return stored.size() == verifier_length && stored.substr(0, verifier_mark.size()) == verifier_mark;
}

bool verifier_matches(std::string_view verifier, std::string_view key_text) {
    // This check must come first: it fixes the length, so the salt can be cut from characters 2 to
    // 9 without running past the end.
    if (!is_verifier(verifier)) return false;
    std::string_view salt = verifier.substr(verifier_mark.size(), salt_chars);
    return verifier_with(salt, key_text) == verifier;
}


// Unlike a plain memset before memory is released, this call is not removed by the optimiser.
void wipe(void* p, std::size_t n) noexcept { OPENSSL_cleanse(p, n); }

bool random_bytes(std::span<std::uint8_t> out) noexcept {
    // An empty span succeeds without asking the library. The size must fit an int.
    return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// The whole key text counts here, not just 8 characters. The same text gives the same key only
// with the same salt and rounds, which is why the record keeps both.
DataKey derive_key(std::string_view key_text, const Salt& salt, std::int32_t rounds) {
    DataKey k{};
    if (PKCS5_PBKDF2_HMAC(key_text.data(), static_cast<int>(key_text.size()), salt.data(), static_cast<int>(salt.size()),
                          rounds, EVP_sha256(), static_cast<int>(k.size()), k.data()) != 1) {
        // Only an allocation failure gets here: a zero key and a random
        // check refuse every key instead of taking a weak one.
        k.fill(0);
    }
    return k;
}

KeyCheck key_check_of(const DataKey& key) {
    static constexpr std::string_view label = "qorvane key check 1";
    // The label takes 19 bytes and the data key 32, so 51 bytes are hashed. The label is part of
    // the format: altering it would make stored checks mismatch.
    std::uint8_t in[label.size() + std::tuple_size_v<DataKey>];
    std::memcpy(in, label.data(), label.size());
    std::memcpy(in + label.size(), key.data(), key.size());
    KeyCheck c{};
    unsigned int n = 0;
    if (EVP_Digest(in, sizeof in, c.data(), &n, EVP_sha256(), nullptr) != 1) (void)random_bytes(c);
    // The buffer holds a copy of the data key, so it is cleared before the stack space is reused.
    OPENSSL_cleanse(in, sizeof in);
    return c;
}

namespace {

// Lets the context be freed on every way out, including a failed step in the middle.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

int length_of(std::span<const std::uint8_t> s) noexcept { return static_cast<int>(s.size()); }

}  // namespace

bool aes_seal(std::span<std::uint8_t> body, std::span<const std::uint8_t> header, const DataKey& key,
              std::span<std::uint8_t, nonce_size> nonce, std::span<std::uint8_t, tag_size> tag) noexcept {
    Ctx c(EVP_CIPHER_CTX_new());
    int n = 0;
    // The chain stops at the first failing step, and its order matters: the nonce length is set
    // before key and nonce are loaded, the header goes in with no output buffer so that it is
    // authenticated but not enciphered, and the tag exists only after the final call. GCM must not
    // repeat a nonce under one key, hence a fresh one each time. After a failure the body may
    // already be partly changed, so the caller must not use it; seal_block zeroes it.
    return c && random_bytes(nonce) && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) == 1 &&
           EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
           EVP_EncryptUpdate(c.get(), nullptr, &n, header.data(), length_of(header)) == 1 &&
           (body.empty() || EVP_EncryptUpdate(c.get(), body.data(), &n, body.data(), length_of(body)) == 1) &&
           EVP_EncryptFinal_ex(c.get(), body.data() + body.size(), &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag.data()) == 1;
}

bool aes_open(std::span<std::uint8_t> body, std::span<const std::uint8_t> header, const DataKey& key,
              std::span<const std::uint8_t, nonce_size> nonce, std::span<const std::uint8_t, tag_size> tag) noexcept {
    Ctx c(EVP_CIPHER_CTX_new());
    int n = 0;
    std::uint8_t expected[tag_size];
    // The control call takes a non-const pointer, so it is given a copy of the caller's read-only
    // tag.
    std::memcpy(expected, tag.data(), tag_size);
    // The update step writes deciphered bytes into the body before anything is verified; the tag
    // is compared only in the final call. The result must therefore be known before the body is
    // used.
    const bool good =
        c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) == 1 &&
        EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        EVP_DecryptUpdate(c.get(), nullptr, &n, header.data(), length_of(header)) == 1 &&
        (body.empty() || EVP_DecryptUpdate(c.get(), body.data(), &n, body.data(), length_of(body)) == 1) &&
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), expected) == 1 &&
        EVP_DecryptFinal_ex(c.get(), body.data() + body.size(), &n) == 1;
    // Nothing unverified is left where a caller might take it for data.
    if (!good) OPENSSL_cleanse(body.data(), body.size());
    return good;
}

void put_key_record(std::span<std::uint8_t, key_record_size> out, const KeyRecord& r) noexcept {
    // Rounds take bytes 0 to 3, the salt 4 to 19 and the check 20 to 51.
    layout::put_bei32(out.data(), r.rounds);
    std::memcpy(out.data() + 4, r.salt.data(), r.salt.size());
    std::memcpy(out.data() + 4 + r.salt.size(), r.check.data(), r.check.size());
}

std::optional<KeyRecord> get_key_record(std::span<const std::uint8_t, key_record_size> in) noexcept {
    KeyRecord r;
    r.rounds = layout::get_bei32(in.data());
    // Refused before any derivation, so a damaged count, including zero or a negative one, never
    // sets the amount of work.
    if (r.rounds < 1 || r.rounds > max_derivation_rounds) return std::nullopt;
    std::memcpy(r.salt.data(), in.data() + 4, r.salt.size());
    std::memcpy(r.check.data(), in.data() + 4 + r.salt.size(), r.check.size());
    return r;
}

// With 200000 rounds the text is 107 characters: mark, 6 digits, 32 and 64 hex digits, and three
// blanks.
std::string key_record_text(const KeyRecord& r) {
    return std::string(key_record_mark) + " " + std::to_string(r.rounds) + " " + hex_of(r.salt.data(), r.salt.size()) +
           " " + hex_of(r.check.data(), r.check.size());
}

namespace {

// The length must match exactly and upper-case digits are refused. On failure the output may be
// partly filled, so callers discard it. "5a" gives 5 * 16 + 10 = 90.
bool hex_into(std::string_view hex, std::span<std::uint8_t> out) {
    if (hex.size() != 2 * out.size()) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

}  // namespace

std::optional<KeyRecord> key_record_of_text(std::string_view text) {
    const std::size_t salt_hex = 2 * std::tuple_size_v<Salt>, check_hex = 2 * std::tuple_size_v<KeyCheck>;
    if (!text.starts_with(key_record_mark) || text.size() < key_record_mark.size() + 1) return std::nullopt;
    text.remove_prefix(key_record_mark.size() + 1);
    const std::size_t space = text.find(' ');
    // At most 8 digits, enough for the limit of 10000000, keep the sum below at 99999999 or less,
    // so it cannot overflow 32 bits.
    if (space == 0 || space == std::string_view::npos || space > 8) return std::nullopt;
    KeyRecord r;
    // A new record starts with the default round count, which the digits would otherwise be added
    // to.
    r.rounds = 0;
    for (char c : text.substr(0, space)) {
        if (c < '0' || c > '9') return std::nullopt;
        r.rounds = r.rounds * 10 + (c - '0');
    }
    text.remove_prefix(space + 1);
    // The length test stands before the indexing and cutting that depend on it: 32 salt digits, a
    // blank and 64 check digits make exactly 97 characters.
    if (r.rounds < 1 || r.rounds > max_derivation_rounds || text.size() != salt_hex + 1 + check_hex ||
        text[salt_hex] != ' ' || !hex_into(text.substr(0, salt_hex), r.salt) ||
        !hex_into(text.substr(salt_hex + 1), r.check))
        return std::nullopt;
    return r;
}

std::optional<KeyRecord> new_key_record(std::string_view key_text, DataKey& data_key) {
    KeyRecord r;
    // Leaves data_key untouched on failure; on success the caller holds the key and has to wipe it
    // when done. The rounds are the record's default.
    if (!random_bytes(r.salt)) return std::nullopt;
    data_key = derive_key(key_text, r.salt, r.rounds);
    r.check = key_check_of(data_key);
    return r;
}

std::optional<DataKey> key_of_record(const KeyRecord& r, std::string_view key_text) {
    DataKey k = derive_key(key_text, r.salt, r.rounds);
    // The comparison takes the same time wherever the digests differ. A key that does not match is
    // wiped below and never handed out.
    if (CRYPTO_memcmp(key_check_of(k).data(), r.check.data(), r.check.size()) == 0) return k;
    OPENSSL_cleanse(k.data(), k.size());
    return std::nullopt;
}

bool stored_key_fits(std::string_view stored, std::string_view key_text) {
    // An empty key never fits, even when the stored text is empty too.
    if (key_text.empty()) return false;
    if (auto r = key_record_of_text(stored)) {
        auto k = key_of_record(*r, key_text);
        // Only the answer is wanted, so the derived key is cleared at once; the optional still
        // counts as holding a value afterwards.
        if (k) wipe(k->data(), k->size());
        return k.has_value();
    }
    if (is_verifier(stored)) return verifier_matches(stored, key_text);
    return stored == key_text;
}

void hide_key_words(int argc, char** argv) noexcept {
    auto blank = [](char* w) {
        for (; *w; ++w) *w = '*';
    };
    // A word that is empty or starts with '-' or '/' is taken as another switch, not as a key, and
    // stays readable.
    auto is_value = [](const char* w) { return w && *w && *w != '-' && *w != '/'; };
    for (int i = 1; i < argc; ++i) {
        const std::string_view w(argv[i]);
        // Everything after the first blank is starred, a cipher keyword included: "-encrypt DES
        // abc" as one word becomes "-encrypt *******".
        if (w.starts_with("-encrypt ") || w.starts_with("-C ")) {
            blank(argv[i] + w.find(' ') + 1);
            continue;
        }
        if (w != "-encrypt" && w != "-C") continue;
        int k = i + 1;
        if (k >= argc || !is_value(argv[k])) continue;
        const std::string_view kind(argv[k]);
        // The keyword stays visible and the word after it is starred. If no value follows, nothing
        // is changed.
        if (kind == "DES" || kind == "native") {
            if (k + 1 >= argc || !is_value(argv[k + 1])) continue;
            ++k;
        }
        blank(argv[k]);
        i = k;
    }
}

void my_encrypt(std::span<char> text) noexcept {
    for (auto& c : text) {
        // Bytes from the first NUL on keep their values, so the padding of a fixed-width field is
        // not scrambled; before it, 'A' (0x41) becomes 0x1b.
        if (c == '\0') break;
        c = static_cast<char>(static_cast<unsigned char>(c) ^ scramble_byte);
    }
}

}  // namespace qor::cipher
