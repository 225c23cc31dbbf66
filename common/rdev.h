// The framing both remote device protocols share: 8-byte requests {code,
// value}, 20-byte replies of five words, every word big-endian, the argument
// block that starts a connection, and the error numbers as they cross the
// wire.  A request or reply and the data that follows it go out in one
// write, the data taken from where it lies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

namespace qor::rdev {

inline constexpr std::size_t kRequestSize = 8;
inline constexpr std::size_t kReplySize = 20;
// The argument block with its NUL fits 32,768 bytes; fewer than 511 words.
inline constexpr std::size_t kMaxBlock = 32767;
inline constexpr std::size_t kMaxWords = 510;

struct Request {
    std::int32_t code = 0;
    std::int32_t value = 0;
};

struct Reply {
    std::array<std::int32_t, 5> w{};
    std::int32_t code() const { return w[0]; }
};

[[nodiscard]] Reply reply(std::int32_t a, std::int32_t b = 0, std::int32_t c = 0, std::int32_t d = 0,
                          std::int32_t e = 0);

// Exact transfers; false on a short read or write.
[[nodiscard]] bool send_request(int fd, Request r, std::span<const std::uint8_t> data = {});
[[nodiscard]] bool read_request(int fd, Request& r);
// Several requests, each with its data, sent one behind the other in one
// call where the socket takes them.
struct Outgoing {
    Request request;
    std::span<const std::uint8_t> data;
};
[[nodiscard]] bool send_requests(int fd, std::span<const Outgoing> requests);
[[nodiscard]] Request request_from(std::span<const std::uint8_t, kRequestSize> b);
// Reads `data` whole, and with its last part whatever of `peek` has already
// arrived (`peeked` bytes; it never waits for them): a server reads a block
// and the start of the request behind it in one call.
[[nodiscard]] bool read_bytes_and_peek(int fd, std::span<std::uint8_t> data, std::span<std::uint8_t> peek,
                                       std::size_t& peeked);
[[nodiscard]] bool send_reply(int fd, const Reply& r, std::span<const std::uint8_t> data = {});
[[nodiscard]] bool read_reply(int fd, Reply& r);
[[nodiscard]] Reply reply_from(std::span<const std::uint8_t, kReplySize> b);

// The replies to requests a client has in flight, read as they arrive: one
// call takes every one of them that is there, but never more bytes than
// the `due` replies still to come (the caller's count, this one included),
// so nothing the peer sends after them is taken.
class DueReplies {
public:
    // The next reply; false when the connection ended first.
    [[nodiscard]] bool next(int fd, std::size_t due, Reply& r);
    // Whether the next reply is there whole, taking what has arrived of
    // the `due` ones without waiting.
    [[nodiscard]] bool arrived(int fd, std::size_t due);
    // Forgets what was read: the peer answers nothing more of them.
    void clear() noexcept { begin_ = end_ = 0; }

private:
    bool take(int fd, std::size_t due, bool wait);
    std::vector<std::uint8_t> bytes_;
    std::size_t begin_ = 0, end_ = 0;
};
// The 20 bytes of a reply, for a server that sends several at once.
void put_reply(std::span<std::uint8_t, kReplySize> at, const Reply& r);

[[nodiscard]] bool send_words(int fd, std::span<const std::int32_t> words);
[[nodiscard]] bool read_words(int fd, std::span<std::int32_t> words);
[[nodiscard]] bool read_bytes(int fd, std::span<std::uint8_t> data);
[[nodiscard]] bool send_bytes(int fd, std::span<const std::uint8_t> data);
// One read of a connection that waits for bytes: as recv or read (a
// descriptor that is no socket), but it looks again for a moment before it
// sleeps.  A sleeper on this host wakes tens of microseconds late, while the
// blocks and replies of a window follow one another more closely.
[[nodiscard]] ssize_t recv_soon(int fd, std::span<std::uint8_t> to);
[[nodiscard]] ssize_t recv_soon(int fd, std::span<iovec> to);

// Permission denied and no such file cross as 8 and 7; every other error
// number as it is.
[[nodiscard]] std::int32_t wire_error(int err);
[[nodiscard]] int local_error(std::int32_t wire);

// The argument block of a connection: the words joined by `separator`, with
// the NUL counted in its length.  Empty when there are more than 510 words
// (`too_many`) or the block would not fit (`too_long`).
enum class BlockError { none, too_many, too_long };
[[nodiscard]] std::optional<std::string> argument_block(const std::vector<std::string>& words, char separator,
                                                        BlockError& why);
// Sends the length word and the block (with its NUL).
[[nodiscard]] bool send_block(int fd, const std::string& block_with_nul);
// Reads a length word and that many bytes, the length at most `max`; the
// text without its NUL.  Nothing on a short read or a length out of bounds
// (`too_long` tells which).
[[nodiscard]] std::optional<std::string> read_block(int fd, std::size_t max, bool& too_long);

// Sends every reply and request as soon as it is written: with several
// requests in flight, a short reply must not wait for the peer's
// acknowledgement of the one before (a socket that is no TCP one keeps its
// options).
void no_delay(int fd);

// Raises a socket buffer to `bytes`, never below what the system set.
void raise_buffer(int fd, int option, int bytes);

// The start of a device server that the internet daemon runs with the
// connection as descriptor 0: a process group of its own, the install
// directory, message output off and standard output and error away from the
// connection, the peer checked (a refusal logged in `log_name`) and its
// user's rights taken on.  0, or the status to exit with (the error of a
// failed process group, `refused` for a peer not served).
[[nodiscard]] int begin_device_server(std::string_view service, std::string_view log_name, int refused);

}  // namespace qor::rdev
