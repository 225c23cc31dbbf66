// The remote start handshake of an engine that another host's agent
// started: the 48-byte start header and the '^'-joined argument block read
// from descriptor 0, and the 40-byte reply.  Every integer is big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout.h"

namespace qor::rstart {

using namespace qor::layout;

namespace header {  // becomeserver
inline constexpr std::size_t size = 48;
inline constexpr BeField<std::uint32_t> block_length{0};
inline constexpr BeField<std::uint32_t> interactive{4};
inline constexpr BeField<std::uint32_t> run_id{8};
inline constexpr Text host{12, 36};
static_assert(host.end() == size);
}  // namespace header

namespace reply {  // rinit
inline constexpr std::size_t size = 40;
inline constexpr Text host{0, 36};
inline constexpr BeField<std::uint32_t> run_id{36};
static_assert(run_id.end() == size);
}  // namespace reply

inline constexpr std::size_t max_block = 32767;  // the block with its NUL fits 32,768 bytes
inline constexpr std::size_t max_words = 512;

struct Start {
    std::uint32_t interactive = 0;
    std::uint32_t run_id = 0;
    std::string host;
    std::string block;  // without its NUL
};

[[nodiscard]] std::string encode_header(const Start& s);
[[nodiscard]] Start decode_header(CBytes h);
// The reply: this host's name (at most 34 characters) and the run id.
[[nodiscard]] std::string encode_reply(std::string_view host, std::uint32_t run_id);

// Splits an argument block into words: blank, comma and '^' separate; once
// a '^' has ended a word, blanks no longer do; a word that begins with '"'
// runs to the next '"', both quotes kept.  Nothing past `max` words.
[[nodiscard]] std::vector<std::string> fix_args(std::string_view block, std::size_t max = max_words + 1);

// Reads the header and the block from `fd`.  Nothing (errno set) on a short
// read, a block over 32,767 bytes or more than 512 words.
[[nodiscard]] std::optional<Start> read_start(int fd);

}  // namespace qor::rstart
