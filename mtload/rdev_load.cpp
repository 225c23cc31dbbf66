/*
 * Speaks the client's side of the load device protocol over one socket. strt_remdev connects and
 * sends the argument block; then open_named opens the device, or open_later followed by
 * name_device does, before reads and mounts go out. Replies carry no request number and are
 * matched by order alone. Since take_read may pick up the start of the next reply along with a
 * block, replies have to be taken through take_reply, which uses those bytes first.
 */
#include "mtload/rdev_load.h"

#include "common/catalog.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/services.h"
#include "engine/cmdline.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

namespace qor::ldev {

std::vector<std::string> block_words(const std::vector<std::string>& argv) {
    // Falls back to a fixed program name so that the block has a first word even for an empty
    // argv.
    std::vector<std::string> words{argv.empty() ? std::string("qorltape") : argv[0]};
    for (auto& w : dump::shown_words(argv)) words.push_back(w);
    return words;
}

// The host lookup and the argument block come before the connection, so a failure in either leaves
// no socket to close. On success the socket belongs to the caller.
int strt_remdev(const std::string& host, const std::vector<std::string>& argv) {
    if (gethostbyname(host.c_str()) == nullptr) {
        kvl_msg(dest::question | kEndsRun, 140, 1, 51, {host});
        return -1;
    }
    rdev::BlockError why{};
    // Joined as the server splits them, so that a word with a blank in it
    // stays one word.
    const auto block = rdev::argument_block(block_words(argv), '^', why);
    if (!block) {
        kvl_msg(dest::operator_error | kEndsRun, 140, 1, why == rdev::BlockError::too_many ? 211 : 218, {});
        return -1;
    }
    int sock = -1;
    if (const int rc = connect_service(host, kLoadDeviceService, kvlDir, sock); rc != 0) {
        // kvl_syserr is given no error number, so the connect result is put into errno for it.
        errno = rc;
        kvl_syserr(dest::question | kEndsRun, 140, 1, rc == ENOENT ? kLoadDeviceService : "start remote device connect");
        return -1;
    }
    rdev::no_delay(sock);
    if (!rdev::send_block(sock, *block)) {
        // Reported before the close, which could change errno.
        kvl_syserr(dest::question | kEndsRun, 140, 1, "argument write");
        ::close(sock);
        return -1;
    }
    return sock;
}

bool send(int fd, std::int32_t o, std::int32_t value) { return rdev::send_request(fd, {o, value}); }

namespace {

// The start of the reply behind a block, read with the block: only while
// reads are in flight is anything there.
struct Peeked {
    int fd = -1;
    std::array<std::uint8_t, rdev::kReplySize> b{};
    std::size_t n = 0;
};
// One for the whole process, so read-ahead may be in flight on only one socket at a time.
Peeked peeked;

}  // namespace

bool take_reply(int fd, rdev::Reply& r) {
    std::array<std::uint8_t, rdev::kReplySize> b{};
    std::size_t have = 0;
    if (peeked.fd == fd && peeked.n > 0) {
        std::copy_n(peeked.b.begin(), peeked.n, b.begin());
        // Emptied as it is used, so these bytes go into one reply only; the read below fetches
        // just the rest.
        have = std::exchange(peeked.n, 0);
    }
    if (!rdev::read_bytes(fd, std::span(b).subspan(have))) return false;
    r = rdev::reply_from(b);
    return true;
}

namespace {

// The open reply and, after a successful open, the ready reply.
bool take_open(int fd, Opened& out) {
    rdev::Reply r;
    if (!take_reply(fd, r)) return false;
    out.open_code = r.w[1];
    out.tape = r.w[2] == 1;
    // No ready reply follows a failed open, and waiting for one would stall. The result is still
    // true because the connection is intact; the caller has to look at open_code.
    if (out.open_code != openrc::ok) return true;
    if (!take_reply(fd, r) || r.code() != code::ready) return false;
    out.block_size = r.w[1];
    out.buffer_size = r.w[2];
    return true;
}

}  // namespace

bool open_named(int fd, Opened& out) {
    rdev::Reply r;
    if (!send(fd, op::open_named, kServerLevel)) return false;
    if (!service_answered(fd)) {
        // Marks a refusal by the server, as distinct from a connection that breaks later in the
        // handshake.
        out.level = kNoLevel;
        return false;
    }
    if (!take_reply(fd, r)) return false;
    out.level = r.w[0];
    return take_open(fd, out);
}

bool open_later(int fd, std::int32_t& level) {
    rdev::Reply r;
    if (!send(fd, op::open_later, kServerLevel)) return false;
    if (!service_answered(fd)) {
        level = kNoLevel;
        return false;
    }
    if (!take_reply(fd, r)) return false;
    level = r.w[0];
    // No reply is awaited here; the next one read is the open reply in name_device.
    return send(fd, op::first_name, op::first_name);
}

// The payload is the name and the slot in decimal, each ended by a zero byte that the length
// includes: "/dev/x" with slot 3 makes 6 + 1 + 1 + 1 = 9 bytes.
bool name_device(int fd, const std::string& name, std::int32_t slot, Opened& out) {
    std::string text = name;
    text.push_back('\0');
    text += std::to_string(slot);
    text.push_back('\0');
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    if (!rdev::send_request(fd, {op::name, static_cast<std::int32_t>(text.size())}, std::span(p, text.size())))
        return false;
    return take_open(fd, out);
}

bool reopen_at(int fd, const std::string& path, const Place& at) {
    const std::int32_t words[] = {at.volume, at.tape_file, at.block, at.offset};
    const auto* p = reinterpret_cast<const std::uint8_t*>(path.data());
    // The path goes without a closing zero byte, its length being in the request; the four place
    // words follow in a fixed order. No reply is read here.
    return rdev::send_request(fd, {op::reopen, static_cast<std::int32_t>(path.size())}, std::span(p, path.size())) &&
           rdev::send_words(fd, words);
}

bool read_block(int fd, std::span<std::uint8_t> buf, ReadResult& out) {
    // Correct only with no other read unanswered, since take_read takes the reply to the oldest
    // request.
    return ask_read(fd, static_cast<std::int32_t>(buf.size())) && take_read(fd, buf, out);
}

bool ask_read(int fd, std::int32_t n) { return send(fd, op::read, n); }

bool take_read(int fd, std::span<std::uint8_t> buf, ReadResult& out) {
    rdev::Reply r;
    if (!take_reply(fd, r)) return false;
    out = {};
    out.tape_file = r.w[2];
    out.block = r.w[3];
    if (r.code() == code::empty_volume) {
        out.empty = true;
        return true;
    }
    if (r.code() == code::error) {
        out.count = -1;
        // An error reply without a number becomes EIO, so err is never 0 when count is -1.
        out.err = r.w[1] ? r.w[1] : EIO;
        return true;
    }
    // A count the buffer cannot hold is no answer to this request.
    if (r.w[4] < 0 || static_cast<std::size_t>(r.w[4]) > buf.size()) return false;
    out.count = r.w[4];
    peeked.fd = fd;
    // Reads the block and whatever part of the next reply has already arrived, which take_reply
    // then starts from.
    return rdev::read_bytes_and_peek(fd, buf.first(static_cast<std::size_t>(out.count)), peeked.b, peeked.n);
}

bool mount(int fd, const std::string& path, bool check_follows_on_tape, MountResult& out) {
    out = {};
    const auto* p = reinterpret_cast<const std::uint8_t*>(path.data());
    rdev::Reply r;
    if (!rdev::send_request(fd, {op::mount, static_cast<std::int32_t>(path.size())}, std::span(p, path.size())) ||
        !take_reply(fd, r))
        return false;
    out.reply = r.code();
    // True only says the exchange worked; the caller tells an unusable path by the reply code, as
    // err stays 0.
    if (r.code() == code::unusable) return true;
    if (r.code() != code::opened) return false;
    out.err = r.w[1];
    out.plain_file = r.w[2] == 1;
    // The caller's flag must match what the server sends: expecting a check reply that never comes
    // would block, and leaving one unread would make it the answer to the next request.
    if (out.err != 0 || out.plain_file || !check_follows_on_tape) return true;
    if (!take_reply(fd, r) || r.code() != code::checked) return false;
    out.checked = true;
    out.check = r.w[1];
    return true;
}

}  // namespace qor::ldev
