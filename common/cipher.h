// The block ciphers of compressed blocks and the key verifier.
//
// DES is the Data Encryption Standard (FIPS 46) in electronic code book
// mode: every 8-byte group enciphered on its own, in place, no chaining.
// The native cipher XORs the data, 8 bytes at a time, with the key's two
// host-order words each rotated left by a fixed amount; it is its own
// inverse.
//
// Neither keeps the data secret: the native cipher's mask is the key, DES
// in this mode shows equal groups as equal.  Both stay for the volumes
// written with them.  The data cipher is AES-256 in GCM mode (OpenSSL's
// libcrypto): its key is derived from the key text and a random salt of
// the backup with PBKDF2-HMAC-SHA256, every block gets a random nonce, and
// its tag tells a damaged or altered block from a good one.
//
// The key itself is never stored: a backup carries a verifier (a salted,
// iterated SHA-256 of the key, for the old kinds) or a key check (a digest
// of the derived key) that a restore checks its key against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace qor::cipher {

using Key = std::array<std::uint8_t, 8>;

// The 8 key bytes of a key text: the text, then zero bytes.
Key key_of(std::string_view text) noexcept;
// The key used when no encryption is set: eight blanks.
Key blank_key() noexcept;

// One 8-byte group.
void encrypt_block(const std::uint8_t* in, const Key& key, std::uint8_t* out) noexcept;
void decrypt_block(const std::uint8_t* in, const Key& key, std::uint8_t* out) noexcept;

// Whole groups in place; data.size() must be a multiple of 8.
void des_encrypt(std::span<std::uint8_t> data, const Key& key) noexcept;
void des_decrypt(std::span<std::uint8_t> data, const Key& key) noexcept;

// The native cipher in place; an empty span is left alone.
void xor_bytes(std::span<std::uint8_t> data, const Key& key) noexcept;

// Verifier text of a key: 31 printable characters beginning with
// `verifier_mark`, made with a fresh random salt.
inline constexpr std::string_view verifier_mark = "~1";
inline constexpr std::size_t verifier_length = 31;
[[nodiscard]] std::string key_verifier(std::string_view key_text);
// Whether a stored key field holds a verifier (rather than the older
// scrambled key text, which is at most 8 characters).
[[nodiscard]] bool is_verifier(std::string_view stored) noexcept;
// Whether key_text is the key the verifier was made from.
[[nodiscard]] bool verifier_matches(std::string_view verifier, std::string_view key_text);

// ---------------------------------------------------------------- AES-256-GCM

using DataKey = std::array<std::uint8_t, 32>;
using Salt = std::array<std::uint8_t, 16>;
using KeyCheck = std::array<std::uint8_t, 32>;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;
// Every guess at a key costs this many HMAC-SHA256 rounds (bench_codec
// shows what one derivation takes).
inline constexpr std::int32_t derivation_rounds = 200000;
// Rounds a stored record may ask for: more would let a damaged record
// hold a restore up for hours.
inline constexpr std::int32_t max_derivation_rounds = 10000000;

// Overwrites key material so that it does not linger in memory.
void wipe(void* p, std::size_t n) noexcept;

// Fills `out` from the system's random source; false when it gave none.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out) noexcept;
// The data key of a key text (PBKDF2-HMAC-SHA256 over the text as typed).
[[nodiscard]] DataKey derive_key(std::string_view key_text, const Salt& salt, std::int32_t rounds);
// What a backup stores to tell the right key: SHA-256 of a fixed label and
// the data key (one-way: the data key does not follow from it).
[[nodiscard]] KeyCheck key_check_of(const DataKey& key);

// Enciphers `body` in place with a fresh random nonce, the tag covering
// `header` too; false when the library or the random source failed.
[[nodiscard]] bool aes_seal(std::span<std::uint8_t> body, std::span<const std::uint8_t> header, const DataKey& key,
                            std::span<std::uint8_t, nonce_size> nonce, std::span<std::uint8_t, tag_size> tag) noexcept;
// Deciphers `body` in place; false (and `body` wiped) when the tag does
// not verify: the block was damaged or is not this key's.
[[nodiscard]] bool aes_open(std::span<std::uint8_t> body, std::span<const std::uint8_t> header, const DataKey& key,
                            std::span<const std::uint8_t, nonce_size> nonce,
                            std::span<const std::uint8_t, tag_size> tag) noexcept;

// What an AES backup records of its key: the derivation's rounds and salt
// and the key check.  Stored as 52 bytes (rounds big-endian, salt, check)
// and, in the job's switch records, as the text "~6 ROUNDS SALT CHECK"
// (hex).
struct KeyRecord {
    std::int32_t rounds = derivation_rounds;
    Salt salt{};
    KeyCheck check{};
    bool operator==(const KeyRecord&) const = default;
};
inline constexpr std::size_t key_record_size = 4 + std::tuple_size_v<Salt> + std::tuple_size_v<KeyCheck>;
inline constexpr std::string_view key_record_mark = "~6";
void put_key_record(std::span<std::uint8_t, key_record_size> out, const KeyRecord& r) noexcept;
// Empty for stored bytes no backup writes (rounds out of range).
[[nodiscard]] std::optional<KeyRecord> get_key_record(std::span<const std::uint8_t, key_record_size> in) noexcept;
[[nodiscard]] std::string key_record_text(const KeyRecord& r);
[[nodiscard]] std::optional<KeyRecord> key_record_of_text(std::string_view text);
// A new backup's record for a key text, with a fresh salt, and its data
// key; empty when the system gave no random salt.
[[nodiscard]] std::optional<KeyRecord> new_key_record(std::string_view key_text, DataKey& data_key);
// The data key when key_text is the key the record was made with.
[[nodiscard]] std::optional<DataKey> key_of_record(const KeyRecord& r, std::string_view key_text);

// Whether key_text is the key a backup's stored key text (its job switch
// record: an AES key record text, a verifier, or the older key text
// itself) was made from.
[[nodiscard]] bool stored_key_fits(std::string_view stored, std::string_view key_text);

// Overwrites the -encrypt (-C) key words of a process's own argument vector
// with '*', so that process listings do not show the key: the word after
// the switch, or after its DES/native keyword, and the rest of a one-word
// "-encrypt KEY".  Callers copy their arguments first.
void hide_key_words(int argc, char** argv) noexcept;

// The reversible text scrambling of keys and command texts in records and
// index headers: every byte before the first NUL XORed with one fixed byte.
void my_encrypt(std::span<char> text) noexcept;
inline constexpr unsigned char scramble_byte = 0x5a;

}  // namespace qor::cipher
