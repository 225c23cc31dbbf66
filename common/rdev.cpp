/*
 * Encodes words, requests, replies and argument blocks as big-endian bytes and moves them over a
 * descriptor the caller owns. Requests and replies leave through send_pieces together with their
 * data, while words and argument blocks are first copied into one buffer for send_bytes. Incoming
 * bytes pass through recv_soon, except when DueReplies looks without waiting. DueReplies keeps
 * bytes between calls, so while it holds some, reading the same connection with read_reply would
 * take replies out of order. A false result can leave a message half transferred, and the stream
 * then no longer stands at a message boundary.
 */
#include "common/rdev.h"

#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/peer.h"
#include "common/runctl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <sched.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qor::rdev {

Reply reply(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t e) {
    Reply r;
    r.w = {a, b, c, d, e};
    return r;
}

// The size must fit an int32, the type in which writen takes and returns its count. Empty data
// succeeds without touching the descriptor.
bool send_bytes(int fd, std::span<const std::uint8_t> data) {
    if (data.empty()) return true;
    return writen(fd, data.data(), static_cast<std::int32_t>(data.size())) == static_cast<std::int32_t>(data.size());
}

// Polls without blocking for 100 microseconds, yielding the processor between looks, then falls
// back to one blocking recvmsg. It may return fewer bytes than asked for, 0 at the end of the
// stream, or -1 with errno set; an interrupted call is also handed back, so callers loop.
ssize_t recv_soon(int fd, std::span<iovec> to) {
    constexpr auto kLookAgainFor = std::chrono::microseconds(100);
    const auto until = std::chrono::steady_clock::now() + kLookAgainFor;
    msghdr m{};
    m.msg_iov = to.data();
    m.msg_iovlen = to.size();
    for (;;) {
        const ssize_t r = ::recvmsg(fd, &m, MSG_DONTWAIT);
        if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK)) return r;
        if (errno == ENOTSOCK) return ::readv(fd, to.data(), static_cast<int>(to.size()));
        if (std::chrono::steady_clock::now() >= until) return ::recvmsg(fd, &m, 0);
        sched_yield();
    }
}

ssize_t recv_soon(int fd, std::span<std::uint8_t> to) {
    iovec v{to.data(), to.size()};
    return recv_soon(fd, std::span(&v, 1));
}

// An end of stream before the last byte is a failure, and what was read by then is already gone
// from the connection. An empty span succeeds without a read.
bool read_bytes(int fd, std::span<std::uint8_t> data) {
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t r = recv_soon(fd, data.subspan(got));
        if (r < 0 && qor::retry_interrupted()) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool send_words(int fd, std::span<const std::int32_t> words) {
    std::vector<std::uint8_t> b(words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) layout::put_bei32(b.data() + 4 * i, words[i]);
    return send_bytes(fd, b);
}

// The words are decoded only after all their bytes are in, so a failed read leaves the caller's
// values untouched.
bool read_words(int fd, std::span<std::int32_t> words) {
    std::vector<std::uint8_t> b(words.size() * 4);
    if (!read_bytes(fd, b)) return false;
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = layout::get_bei32(b.data() + 4 * i);
    return true;
}

namespace {

// Writes the pieces in one call where it can, without copying them; a
// socket whose peer went away fails with EPIPE instead of a signal.
bool send_pieces(int fd, std::span<iovec> pieces) {
    // The iovec array is used up as the sending proceeds: entries are advanced in place, so
    // callers pass one they don't need afterwards.
    iovec* next = pieces.data();
    std::size_t left = pieces.size();
    bool socket = true;
    while (left > 0) {
        // The kernel refuses more than IOV_MAX pieces in a call, so a longer list goes out in
        // several rounds.
        const int now = static_cast<int>(std::min<std::size_t>(left, IOV_MAX));
        msghdr m{};
        m.msg_iov = next;
        m.msg_iovlen = static_cast<std::size_t>(now);
        ssize_t r = socket ? ::sendmsg(fd, &m, MSG_NOSIGNAL) : -1;
        // ENOTSOCK means nothing was sent, so the same pieces go to writev at once, and later
        // rounds skip sendmsg.
        if (socket && r < 0 && errno == ENOTSOCK) socket = false;
        if (!socket) r = ::writev(fd, next, now);
        if (r < 0 && qor::retry_interrupted()) continue;
        if (r <= 0) return false;
        auto n = static_cast<std::size_t>(r);
        // Steps over the pieces sent whole, then trims the one cut short. With pieces of 8 and 100
        // bytes and 50 written, the first is dropped, n becomes 42, and the second continues at
        // offset 42 with 58 bytes left.
        while (left > 0 && n >= next->iov_len) {
            n -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + n;
            next->iov_len -= n;
        }
    }
    return true;
}

// An iovec has no const form; the cast holds only because these pieces are sent and never received
// into.
iovec piece(std::span<const std::uint8_t> b) { return {const_cast<std::uint8_t*>(b.data()), b.size()}; }

// A head and the data behind it in one call.
bool send_parts(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> data) {
    iovec v[2] = {piece(head), piece(data)};
    // Empty data gets no piece of its own, so the list never ends in a zero-length entry.
    return send_pieces(fd, std::span(v, data.empty() ? 1 : 2));
}

}  // namespace

bool send_request(int fd, Request r, std::span<const std::uint8_t> data) {
    std::uint8_t b[kRequestSize];
    layout::put_bei32(b, r.code);
    layout::put_bei32(b + 4, r.value);
    return send_parts(fd, b, data);
}

bool send_requests(int fd, std::span<const Outgoing> requests) {
    // Sized in full before the loop, because the pieces point into it and growing it would leave
    // them dangling. The requests' data must likewise stay alive until the call returns.
    std::vector<std::uint8_t> heads(requests.size() * kRequestSize);
    std::vector<iovec> v;
    v.reserve(2 * requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::span<std::uint8_t> h(heads.data() + i * kRequestSize, kRequestSize);
        layout::put_bei32(h.data(), requests[i].request.code);
        layout::put_bei32(h.data() + 4, requests[i].request.value);
        v.push_back(piece(h));
        if (!requests[i].data.empty()) v.push_back(piece(requests[i].data));
    }
    return send_pieces(fd, v);
}

Request request_from(std::span<const std::uint8_t, kRequestSize> b) {
    return {layout::get_bei32(b.data()), layout::get_bei32(b.data() + 4)};
}

bool read_request(int fd, Request& r) {
    std::uint8_t b[kRequestSize];
    if (!read_bytes(fd, b)) return false;
    r = request_from(b);
    return true;
}

bool read_bytes_and_peek(int fd, std::span<std::uint8_t> data, std::span<std::uint8_t> peek, std::size_t& peeked) {
    iovec v[2] = {{data.data(), data.size()}, {peek.data(), peek.size()}};
    peeked = 0;
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t r = recv_soon(fd, std::span(v));
        if (r < 0 && qor::retry_interrupted()) continue;
        if (r <= 0) return false;
        const auto n = static_cast<std::size_t>(r);
        // Bytes fill `data` first and only the surplus counts as peeked. With 100 bytes wanted, 60
        // already read and 45 arriving, 40 complete the block and 5 are the start of the next
        // request, which the caller must use before it reads on.
        const std::size_t into_data = std::min(n, data.size() - got);
        got += into_data;
        peeked += n - into_data;
        v[0] = {data.data() + got, data.size() - got};
        v[1] = {peek.data() + peeked, peek.size() - peeked};
    }
    return true;
}

void put_reply(std::span<std::uint8_t, kReplySize> at, const Reply& r) {
    for (std::size_t i = 0; i < 5; ++i) layout::put_bei32(at.data() + 4 * i, r.w[i]);
}

bool send_reply(int fd, const Reply& r, std::span<const std::uint8_t> data) {
    std::uint8_t b[kReplySize];
    put_reply(b, r);
    return send_parts(fd, b, data);
}


Reply reply_from(std::span<const std::uint8_t, kReplySize> b) {
    Reply r;
    for (std::size_t i = 0; i < 5; ++i) r.w[i] = layout::get_bei32(b.data() + 4 * i);
    return r;
}

bool read_reply(int fd, Reply& r) {
    std::uint8_t b[kReplySize];
    if (!read_bytes(fd, b)) return false;
    r = reply_from(b);
    return true;
}

// Unread bytes lie between begin_ and end_. They are moved to the front first, so that the limit
// below can be counted from the start of the buffer.
bool DueReplies::take(int fd, std::size_t due, bool wait) {
    if (begin_ > 0) {
        std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(begin_), bytes_.begin() + static_cast<std::ptrdiff_t>(end_),
                  bytes_.begin());
        end_ -= begin_;
        begin_ = 0;
    }
    // The bytes already held count towards the limit. With 3 replies due and 25 bytes held, at
    // most 60 - 25 = 35 more are read.
    const std::size_t most = due * kReplySize;
    if (bytes_.size() < most) bytes_.resize(most);
    if (end_ >= most) return true;
    const std::span<std::uint8_t> room(bytes_.data() + end_, most - end_);
    ssize_t r;
    do r = wait ? recv_soon(fd, room) : ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
    while (r < 0 && qor::retry_interrupted());
    if (r > 0) end_ += static_cast<std::size_t>(r);
    // Without waiting, finding nothing there yet is still a success; an ended connection or
    // another error is false either way.
    return r > 0 || (!wait && r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

bool DueReplies::next(int fd, std::size_t due, Reply& r) {
    // At least one reply is asked for even when `due` is 0: with a limit of 0 bytes take would
    // succeed without reading, and this loop would never end.
    while (end_ - begin_ < kReplySize)
        if (!take(fd, std::max<std::size_t>(due, 1), true)) return false;
    r = reply_from(std::span<const std::uint8_t, kReplySize>(bytes_.data() + begin_, kReplySize));
    begin_ += kReplySize;
    return true;
}

// False can mean either not yet or a lost connection; a following call to next tells them apart by
// waiting or failing.
bool DueReplies::arrived(int fd, std::size_t due) {
    if (end_ - begin_ >= kReplySize) return true;
    return due > 0 && take(fd, due, false) && end_ - begin_ >= kReplySize;
}

std::int32_t wire_error(int err) {
    if (err == EACCES) return 8;
    if (err == ENOENT) return 7;
    return err;
}

int local_error(std::int32_t wire) {
    if (wire == 8) return EACCES;
    if (wire == 7) return ENOENT;
    return wire;
}

std::optional<std::string> argument_block(const std::vector<std::string>& words, char separator, BlockError& why) {
    why = BlockError::none;
    if (words.size() > kMaxWords) {
        why = BlockError::too_many;
        return std::nullopt;
    }
    std::string b;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The extra 1 pays for the separator or the final NUL. A single word of 32,766 bytes just
        // fits, and one of 32,767 is refused.
        if (b.size() + words[i].size() + 1 > kMaxBlock) {
            why = BlockError::too_long;
            return std::nullopt;
        }
        b += words[i];
        if (i + 1 < words.size()) b += separator;
    }
    // Added even when there are no words, so the smallest block is one byte long.
    b += '\0';
    return b;
}

bool send_block(int fd, const std::string& block) {
    std::vector<std::uint8_t> b(4 + block.size());
    layout::put_bei32(b.data(), static_cast<std::int32_t>(block.size()));
    std::copy(block.begin(), block.end(), b.begin() + 4);
    return send_bytes(fd, b);
}

std::optional<std::string> read_block(int fd, std::size_t max, bool& too_long) {
    too_long = false;
    std::int32_t len = 0;
    if (!read_words(fd, std::span(&len, 1))) return std::nullopt;
    // Checked before the buffer is allocated, so the peer's length word can't demand more than
    // `max` bytes. The block itself stays unread after a refusal.
    if (len < 0 || static_cast<std::size_t>(len) > max) {
        too_long = true;
        return std::nullopt;
    }
    std::vector<std::uint8_t> b(static_cast<std::size_t>(len));
    if (!read_bytes(fd, b)) return std::nullopt;
    std::string s(b.begin(), b.end());
    // The text ends at the first NUL, and whatever follows it is dropped. A block without a NUL is
    // taken whole, and a length of 0 gives an empty text, not a failure.
    if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return s;
}

void no_delay(int fd) {
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void raise_buffer(int fd, int option, int bytes) {
    int now = 0;
    socklen_t len = sizeof now;
    // A buffer already large enough is left alone, since setting the option would shrink it. If
    // the size can't be read, the option is set anyway.
    if (getsockopt(fd, SOL_SOCKET, option, &now, &len) == 0 && now >= bytes) return;
    (void)setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
}

int begin_device_server(std::string_view service, std::string_view log_name, int refused) {
    // A failed move to a group of its own is no success.
    if (getpgrp() != getpid() && setpgid(0, 0) != 0) return errno ? errno : 1;
    // kvlDir has to be filled before the peer check at the end, which is given it as the install
    // directory.
    get_path(kvlDir);
    (void)chk_symlnk();
    kvl_set_output_off(true);
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
        (void)::dup2(null, 1);
        (void)::dup2(null, 2);
        // When descriptor 1 or 2 was closed at the start, open may have returned that very number,
        // and closing it would undo the redirection.
        if (null > 2) ::close(null);
    }
    // Comes last because a successful check gives up root for good when the peer is another user.
    return serve_as_peer(0, kvlDir, service, log_name) ? 0 : refused;
}

}  // namespace qor::rdev
