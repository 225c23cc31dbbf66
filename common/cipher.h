// The block ciphers of compressed blocks and the key verifier.
//
// DES is the Data Encryption Standard (FIPS 46) in electronic code book
// mode: every 8-byte group enciphered on its own, in place, no chaining.
// The native cipher XORs the data, 8 bytes at a time, with the key's two
// host-order words each rotated left by a fixed amount; it is its own
// inverse.
//
// The key itself is never stored: a backup carries a verifier (a salted,
// iterated SHA-256 of the key) that a restore checks its key against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
