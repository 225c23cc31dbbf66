// The remote start handshake of a run handed to another host: the 48-byte
// start header and the '^'-joined argument block that the starting side
// (the local agent acting as proxy) sends on a new connection, and the
// 40-byte reply of the engine started there, which reads them from its
// descriptor 0.  Every integer is big-endian.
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

// Why an argument vector cannot be sent.
enum class BlockFault { none, too_long, not_intact };

// Joins the arguments with '^' into `block` (without its NUL).  Refused: a
// block that with its NUL would exceed 32,767 bytes, and an argument the
// receiver's split would not give back as it was (empty, holding ',' or
// '^', beginning with '"', or the first one holding a blank); `bad` is then
// that argument's index.
[[nodiscard]] BlockFault join_args(const std::vector<std::string>& args, std::string& block, std::size_t& bad);

// The starting side: connects to TCP service `service` on `host` and sends
// the start header (this process's terminal state, `run_id`, this host's
// name) and the argument block.  The socket, or -1 after the failure was
// reported through kvlout (every such failure ends the run that asked).  A
// peer that closed the connection before taking the start still gives the
// socket: whether it answered tells the caller it refused the run.
[[nodiscard]] int strt_remote(const std::string& host, std::string_view service,
                              const std::vector<std::string>& args, std::int32_t run_id, int& err);

// The reply as the starting side reads it.
struct Reply {
    std::string host;
    std::int32_t run_id = 0;
};
[[nodiscard]] std::optional<Reply> read_reply(int fd);

// The end of a remote half's connection: the end word 3, then the exit
// status the run ends with (as the process's exit status gives it, 0 to
// 255), which the proxy ends with in turn.
void send_end(int fd, int exit_code) noexcept;

// Reads the header and the block from `fd`.  Nothing (errno set) on a short
// read, a block over 32,767 bytes or more than 512 words.
[[nodiscard]] std::optional<Start> read_start(int fd);

}  // namespace qor::rstart
