// A restore that reads a device on another host: the connection to that
// host's load device server, its handshake, and the requests the engine and
// the volume reader send on it.  The server's end is mtload/ldev_server.h.
#pragma once

#include "common/rdev.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qor::ldev {

inline constexpr const char* kLoadDeviceService = "rqorldev";
inline constexpr std::int32_t kServerLevel = 1000000;
// What one read request may ask for at least; the server's buffer is the
// larger of this and the run's buffer size.
inline constexpr std::int32_t kReadMin = 32768;

namespace op {
inline constexpr std::int32_t read = 1, mount = 6, end_of_volume = 7, hard_error = 11, retry = 12, next_volume = 13,
                              reopen = 20, name = 21, close = 22, open_named = 71, open_later = 72,
                              first_name = 73, open_file = 77, file_path = 78;
}
namespace code {
inline constexpr std::int32_t ready = 19, data = 6, empty_volume = 5, error = 77777, opened = 15, checked = 16,
                              unusable = 17, reopen_failed = 14, reopened = 15;
}
// Codes of the open reply.
namespace openrc {
inline constexpr std::int32_t ok = 0, failed = 1, directory = 3, positioning = 5, denied = 6, not_found = 7;
}

// The argument block's words: every word of the run's command line, an
// -encrypt key only as a placeholder.
[[nodiscard]] std::vector<std::string> block_words(const std::vector<std::string>& argv);

// Connects to the server on `host` and sends the argument block: the
// socket, or -1 after a report.
[[nodiscard]] int strt_remdev(const std::string& host, const std::vector<std::string>& argv);

// What the engine learns from the handshake: the server's level, whether
// the input is a tape, and the block and buffer sizes the server took.
// The level open_named and open_later leave when the server ended the
// connection without answering at all: it refused this run.
inline constexpr std::int32_t kNoLevel = -1;
struct Opened {
    std::int32_t level = 0;
    std::int32_t open_code = 0;
    bool tape = false;
    std::int32_t block_size = 0, buffer_size = 0;
};
// Request 71, the open reply and, when it opened, the ready reply.  False
// when the connection broke.
[[nodiscard]] bool open_named(int fd, Opened& out);

// Requests 72 and 73: the device is named afterwards.  The server's level;
// false when the connection broke.
[[nodiscard]] bool open_later(int fd, std::int32_t& level);
// Request 21 after open_later: the server opens `name` (the stacker slot
// `slot`) and places it at its first tape file; the open reply and, when
// it opened, the ready reply.  A device it could not open leaves it waiting
// for another name.  False when the connection broke.
[[nodiscard]] bool name_device(int fd, const std::string& name, std::int32_t slot, Opened& out);

// Where a restarted reader begins: the volume index, the tape file (-1
// none), the block in it and the 1-based byte in the block.
struct Place {
    std::int32_t volume = 0, tape_file = -1, block = -1, offset = 0;
};
// Request 20: the server opens `path` again unless it is the one open, and
// places it at `at`.  False when the connection broke.
[[nodiscard]] bool reopen_at(int fd, const std::string& path, const Place& at);

// One read: the bytes into `buf` (up to its size).  The count, 0 at the end
// of the volume's data, -1 with `err` on a read error; `empty` when the
// server met no data at the first read.  False when the connection broke.
struct ReadResult {
    std::int32_t count = 0;
    int err = 0;
    bool empty = false;
    std::int32_t tape_file = 0, block = 0;
};
[[nodiscard]] bool read_block(int fd, std::span<std::uint8_t> buf, ReadResult& out);
// The two halves of read_block, for a reader that keeps several read
// requests in flight: the request for `n` bytes, and the reply to the
// oldest request still unanswered.
[[nodiscard]] bool ask_read(int fd, std::int32_t n);
[[nodiscard]] bool take_read(int fd, std::span<std::uint8_t> buf, ReadResult& out);
// Whether a read reply ends what the reader reads ahead: the end of the
// data, an error, or no data at all.  The server answers the read requests
// behind such a reply without reading, up to the next request of another
// kind.
[[nodiscard]] inline bool stops_reading(const ReadResult& r) { return r.empty || r.count <= 0; }

// The mount exchange for `path`: 0 the volume is ready, -1 the server could
// not use the path, or an errno value of its open; `checked` tells whether a
// check reply followed and `check` its result.  False when the connection
// broke.
struct MountResult {
    std::int32_t reply = 0;
    int err = 0;
    bool plain_file = false;
    bool checked = false;
    std::int32_t check = 0;
};
[[nodiscard]] bool mount(int fd, const std::string& path, bool check_follows_on_tape, MountResult& out);

[[nodiscard]] bool send(int fd, std::int32_t op, std::int32_t value = 0);
// A reply of the server, after what of it was read with the block before.
[[nodiscard]] bool take_reply(int fd, rdev::Reply& r);

}  // namespace qor::ldev
