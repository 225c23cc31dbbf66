#include "db/protocol.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include "common/runctl.h"

namespace qor::db {

std::size_t zr_code(CBytes plain, Bytes out) noexcept {
    std::size_t n = 0, limit = plain.size() < out.size() ? plain.size() : out.size();
    std::size_t i = 0;
    while (i < plain.size()) {
        if (plain[i] != 0) {
            if (n >= limit) return 0;
            out[n++] = plain[i++];
            continue;
        }
        std::size_t run = 0;
        while (i < plain.size() && plain[i] == 0 && run < 255) {
            ++run;
            ++i;
        }
        if (n + 2 > limit) return 0;
        out[n++] = 0;
        out[n++] = static_cast<std::uint8_t>(run);
    }
    return n < plain.size() ? n : 0;
}

long zr_decode(CBytes coded, Bytes out) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < coded.size(); ++i) {
        if (coded[i] != 0) {
            if (n >= out.size()) return -1;
            out[n++] = coded[i];
            continue;
        }
        if (i + 1 >= coded.size()) return -1;
        std::size_t run = coded[++i];
        if (run > out.size() - n) return -1;
        std::memset(out.data() + n, 0, run);
        n += run;
    }
    return static_cast<long>(n);
}

std::vector<std::uint8_t> frame(std::int32_t code, CBytes body, Words w) {
    if (body.size() > kMaxBody) return {};
    std::vector<std::uint8_t> out(kHeaderSize + body.size());
    std::size_t coded = zr_code(body, Bytes(out.data() + kHeaderSize, body.size()));
    std::uint32_t len = static_cast<std::uint32_t>(body.size());
    if (coded) {
        out.resize(kHeaderSize + coded);
        len = kCodedMark + static_cast<std::uint32_t>(coded);
    } else if (!body.empty()) {
        std::memcpy(out.data() + kHeaderSize, body.data(), body.size());
    }
    w.put(out.data() + kHdrCode, code);
    w.put(out.data() + kHdrLength, static_cast<std::int32_t>(len));
    return out;
}

WireLength wire_length(std::int32_t word) noexcept {
    auto u = static_cast<std::uint32_t>(word);
    if (u > kCodedMark) return {true, u - kCodedMark};
    return {false, u};
}

namespace {

// Reads into `first` until all of it has come, offering each read `rest`
// as well for whatever follows; interrupted reads are repeated at most
// `retries` times.  Returns 0 or the errno; `got` holds the bytes that came
// before the call and receives the bytes that arrived in both.
int read_filling(int fd, Bytes first, Bytes rest, int retries, std::size_t& got) {
    while (got < first.size()) {
        iovec iov[2] = {{first.data() + got, first.size() - got}, {rest.data(), rest.size()}};
        ssize_t r = ::readv(fd, iov, 2);
        if (r < 0) {
            if (retries-- > 0 && qor::retry_interrupted()) continue;
            return errno;
        }
        if (r == 0) return 0;
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

// Waits until a message starts to arrive.  A peer reading what this side
// sent wakes every reader blocked in the socket's read, but not a poll for
// input: waiting here saves each side a useless wake-up per exchange.
// Returns 0 or the errno of a wait that failed.
int wait_readable(int fd, int& retries) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (retries-- > 0 && qor::retry_interrupted()) continue;
        // A poll is never restarted after a signal, whatever its handler
        // asked for.  The read that follows is, like every read before this
        // wait existed: giving up here would leave the peer's answer unread
        // and every later exchange of the connection one answer behind.
        if (errno == EINTR) return 0;
        return errno;
    }
    return 0;
}

// What a header says: the code and the body length on the wire, in the
// order `w`.
struct Header {
    std::int32_t code;
    WireLength wl;
};

Header read_header(const std::uint8_t* hdr, Words w) {
    return {w.i32(hdr + kHdrCode), wire_length(w.i32(hdr + kHdrLength))};
}

// Whether a request header comes from a client of the other byte order: its
// code then reads above 1000000 as unsigned.
bool sender_swapped(const std::uint8_t* hdr) { return static_cast<std::uint32_t>(layout::load<std::int32_t>(hdr)) > 1000000u; }

bool fits(WireLength wl, std::size_t capacity) { return wl.bytes <= capacity && (wl.coded || wl.bytes <= kMaxBody); }

// Puts a body as it came on the wire into `m`; false when its coding is bad.
bool take_body(CBytes wire, bool coded, Message& m, std::size_t capacity) {
    if (!coded) {
        if (!wire.empty()) std::memmove(m.body.data(), wire.data(), wire.size());
        m.length = wire.size();
        return true;
    }
    long n = zr_decode(wire, Bytes(m.body.data(), capacity));
    if (n < 0) return false;
    m.length = static_cast<std::size_t>(n);
    return true;
}

// Reads until `in` holds at least `need` bytes, the input ends or a read
// fails: 0 or the errno.
int fill(int fd, Inbox& in, std::size_t need, int& retries) {
    while (in.size() < need) {
        std::size_t got = 0;
        if (int e = in.read_more(fd, got); e != 0) {
            errno = e;
            if (retries-- > 0 && qor::retry_interrupted()) continue;
            return e;
        }
        if (got == 0) break;
    }
    return 0;
}

}  // namespace

int Inbox::read_more(int fd, std::size_t& got) noexcept {
    got = 0;
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (start_ > 0) {
        std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    ssize_t r = ::read(fd, bytes_.data() + end_, bytes_.size() - end_);
    if (r < 0) return errno;
    got = static_cast<std::size_t>(r);
    end_ += got;
    return 0;
}

bool Inbox::read_soon(int fd) noexcept {
    const auto until = std::chrono::steady_clock::now() + kSoon;
    do {
        ssize_t r = ::recv(fd, bytes_.data(), bytes_.size(), MSG_DONTWAIT);
        if (r > 0) {
            start_ = 0;
            end_ = static_cast<std::size_t>(r);
            return true;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

bool Inbox::holds_message() const noexcept {
    if (size() < kHeaderSize) return false;
    Words w{sender_swapped(data())};
    return size() - kHeaderSize >= read_header(data(), w).wl.bytes;
}

RecvResult recv_request(int fd, Inbox& in, Message& m, Words& w, int retries) {
    RecvResult res;
    // Only an empty inbox waits: a request that has come with the last one
    // is served at once.
    if (in.size() == 0 && !in.read_soon(fd) && (res.err = wait_readable(fd, retries)) != 0) {
        res.what = Recv::short_header;
        return res;
    }
    res.err = fill(fd, in, kHeaderSize, retries);
    if (in.size() < kHeaderSize) {
        res.what = in.size() == 0 && res.err == 0 ? Recv::eof : Recv::short_header;
        res.nread = in.size();
        return res;
    }
    w.swap = sender_swapped(in.data());
    Header h = read_header(in.data(), w);
    m.code = h.code;
    res.wanted = h.wl.bytes;
    if (!fits(h.wl, kMaxBody)) {
        res.what = Recv::too_long;
        return res;
    }
    res.err = fill(fd, in, kHeaderSize + h.wl.bytes, retries);
    if (in.size() < kHeaderSize + h.wl.bytes) {
        res.what = Recv::short_body;
        res.nread = in.size() - kHeaderSize;
        return res;
    }
    bool ok = take_body(CBytes(in.data() + kHeaderSize, h.wl.bytes), h.wl.coded, m, kMaxBody);
    in.consume(kHeaderSize + h.wl.bytes);
    if (!ok) res.what = Recv::bad_coding;
    return res;
}

namespace {

// Reads one reply into `m`; with `earlier`, the empty reply of an earlier
// request comes first and `earlier` receives its code.  With `exact` no byte
// past the reply is read: another may follow it.
RecvResult read_reply(int fd, Message& m, Words w, std::size_t capacity, bool exact, std::int32_t* earlier) {
    if (capacity > kMaxBody) capacity = kMaxBody;
    RecvResult res;
    int retries = 0;
    if ((res.err = wait_readable(fd, retries)) != 0) {
        res.what = Recv::short_header;
        return res;
    }
    // A reply that has arrived whole comes with the read of its header.
    std::uint8_t hdr[2 * kHeaderSize];
    const std::size_t lead = earlier ? kHeaderSize : 0;
    const Bytes head(hdr, lead + kHeaderSize);
    std::size_t got = 0;
    res.err = read_filling(fd, head, exact ? Bytes{} : Bytes(m.body), retries, got);
    if (got < head.size()) {
        res.what = got == 0 && res.err == 0 ? Recv::eof : Recv::short_header;
        res.nread = got;
        return res;
    }
    Header h = read_header(hdr + lead, w);
    m.code = h.code;
    res.wanted = h.wl.bytes;
    std::size_t body = got - head.size();
    // Only the replies asked for are on their way: bytes past the announced
    // body, or an earlier reply that is not empty, mean the exchange is out
    // of step.
    if (earlier) {
        Header e = read_header(hdr, w);
        *earlier = e.code;
        if (e.wl.bytes != 0) {
            res.what = Recv::too_long;
            return res;
        }
    }
    if (!fits(h.wl, capacity) || body > h.wl.bytes) {
        res.what = Recv::too_long;
        return res;
    }
    if (body < h.wl.bytes) {
        std::size_t more = 0;
        res.err = read_filling(fd, Bytes(m.body.data() + body, h.wl.bytes - body), {}, retries, more);
        body += more;
        if (body < h.wl.bytes) {
            res.what = Recv::short_body;
            res.nread = body;
            return res;
        }
    }
    if (!h.wl.coded) {
        m.length = h.wl.bytes;
        return res;
    }
    std::array<std::uint8_t, kMaxBody> coded;
    std::memcpy(coded.data(), m.body.data(), h.wl.bytes);
    if (!take_body(CBytes(coded.data(), h.wl.bytes), true, m, capacity)) res.what = Recv::bad_coding;
    return res;
}

}  // namespace

RecvResult recv_reply(int fd, Message& m, Words w, std::size_t capacity, bool more_follow) {
    return read_reply(fd, m, w, capacity, more_follow, nullptr);
}

RecvResult recv_reply_behind(int fd, std::int32_t& earlier, Message& m, Words w, std::size_t capacity) {
    return read_reply(fd, m, w, capacity, false, &earlier);
}

int send_all(int fd, CBytes bytes, int retries) noexcept {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A peer that went away must surface as EPIPE, not as a signal.
        ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == ENOTSOCK) r = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (r < 0) {
            if (retries-- > 0 && qor::retry_interrupted()) continue;
            return errno;
        }
        if (r == 0) return EIO;
        done += static_cast<std::size_t>(r);
    }
    return 0;
}

// ---- Bodies ----------------------------------------------------------------

std::vector<std::uint8_t> encode_path(const char* path) {
    std::vector<std::uint8_t> b(kPathSize, 0);
    std::size_t n = strnlen(path, kPathSize - 1);
    std::memcpy(b.data(), path, n);
    return b;
}

bool decode_path(CBytes body, std::vector<char>& path) {
    if (body.size() != kPathSize) return false;
    std::size_t n = strnlen(reinterpret_cast<const char*>(body.data()), kPathSize);
    if (n >= kPathSize) return false;
    path.assign(body.begin(), body.begin() + static_cast<long>(n));
    path.push_back('\0');
    return true;
}

std::vector<std::uint8_t> encode(const SearchRequest& r, Words w) {
    std::vector<std::uint8_t> b(16 + r.condition.size(), 0);
    w.put(&b[0], static_cast<std::int32_t>(r.condition.size()));
    w.put(&b[4], r.rectype);
    w.put(&b[8], r.version);
    b[12] = r.lock;
    if (!r.condition.empty()) std::memcpy(&b[13], r.condition.data(), r.condition.size());
    return b;
}

bool decode(CBytes body, Words w, SearchRequest& r) {
    if (body.size() < 16) return false;
    std::int32_t len = w.i32(&body[0]);
    if (len < 0 || static_cast<std::size_t>(len) > body.size() - 16) return false;
    r.rectype = w.i32(&body[4]);
    r.version = w.i32(&body[8]);
    r.lock = body[12];
    r.condition.assign(body.begin() + 13, body.begin() + 13 + len);
    return true;
}

std::vector<std::uint8_t> encode(const SearchReply& r, Words w) {
    std::vector<std::uint8_t> b(kSearchReplySize);
    w.put(&b[0], r.found);
    std::memcpy(&b[4], r.loop.data(), 4);
    w.put(&b[8], r.reclen);
    return b;
}

bool decode(CBytes body, Words w, SearchReply& r) {
    if (body.size() != kSearchReplySize) return false;
    r.found = w.i32(&body[0]);
    std::memcpy(r.loop.data(), &body[4], 4);
    r.reclen = w.i32(&body[8]);
    return true;
}

std::vector<std::uint8_t> encode(const StepRequest& r, Words w) {
    std::vector<std::uint8_t> b(8);
    std::memcpy(&b[0], r.loop.data(), 4);
    w.put(&b[4], r.wanted);
    return b;
}

bool decode(CBytes body, Words w, StepRequest& r) {
    if (body.size() != 8) return false;
    std::memcpy(r.loop.data(), &body[0], 4);
    r.wanted = w.i32(&body[4]);
    return true;
}

bool decode(CBytes body, Words w, BatchReply& r) {
    if (body.size() < kBatchHeader) return false;
    std::int32_t sent = w.i32(&body[0]);
    std::int32_t bytes = w.i32(&body[4]);
    if (sent < 0 || bytes < 0 || static_cast<std::size_t>(bytes) != body.size() - kBatchHeader) return false;
    r.sent = sent;
    r.records = body.subspan(kBatchHeader);
    return true;
}

std::vector<std::uint8_t> encode(const ModifyRequest& r, Words w) {
    std::vector<std::uint8_t> b(20 + r.key.size() + r.record.size());
    w.put(&b[0], r.rectype);
    w.put(&b[4], r.version);
    w.put(&b[8], r.index);
    w.put(&b[12], static_cast<std::int32_t>(r.key.size()));
    w.put(&b[16], static_cast<std::int32_t>(r.record.size()));
    std::copy(r.key.begin(), r.key.end(), b.begin() + 20);
    std::copy(r.record.begin(), r.record.end(), b.begin() + 20 + static_cast<long>(r.key.size()));
    return b;
}

bool decode(CBytes body, Words w, ModifyRequest& r) {
    if (body.size() < 20) return false;
    std::int32_t k = w.i32(&body[12]), n = w.i32(&body[16]);
    if (k < 0 || n < 0 || static_cast<std::size_t>(k) > kMaxKey || static_cast<std::size_t>(n) > kMaxRecord) return false;
    if (20 + static_cast<std::size_t>(k) + static_cast<std::size_t>(n) != body.size()) return false;
    r.rectype = w.i32(&body[0]);
    r.version = w.i32(&body[4]);
    r.index = w.i32(&body[8]);
    r.key.assign(body.begin() + 20, body.begin() + 20 + k);
    r.record.assign(body.begin() + 20 + k, body.end());
    return true;
}

std::vector<std::uint8_t> encode(const WriteRequest& r, Words w) {
    std::vector<std::uint8_t> b(16 + r.record.size());
    w.put(&b[0], r.rectype);
    w.put(&b[4], r.version);
    w.put(&b[8], r.flag);
    w.put(&b[12], static_cast<std::int32_t>(r.record.size()));
    std::copy(r.record.begin(), r.record.end(), b.begin() + 16);
    return b;
}

bool decode(CBytes body, Words w, WriteRequest& r) {
    if (body.size() < 16) return false;
    std::int32_t n = w.i32(&body[12]);
    if (n < 0 || static_cast<std::size_t>(n) > kMaxRecord || 16 + static_cast<std::size_t>(n) != body.size()) return false;
    r.rectype = w.i32(&body[0]);
    r.version = w.i32(&body[4]);
    r.flag = w.i32(&body[8]);
    r.record.assign(body.begin() + 16, body.end());
    return true;
}

std::vector<std::uint8_t> encode(const WriteReply& r) {
    std::vector<std::uint8_t> b(kWriteReplySize);
    layout::put_bei32(&b[0], r.offset);
    layout::put_bei32(&b[4], r.id);
    return b;
}

bool decode(CBytes body, WriteReply& r) {
    if (body.size() != kWriteReplySize) return false;
    r.offset = layout::get_bei32(&body[0]);
    r.id = layout::get_bei32(&body[4]);
    return true;
}

std::vector<std::uint8_t> encode(const DeleteRequest& r, Words w) {
    std::vector<std::uint8_t> b(16 + r.key.size());
    w.put(&b[0], r.rectype);
    w.put(&b[4], r.version);
    w.put(&b[8], r.index);
    w.put(&b[12], static_cast<std::int32_t>(r.key.size()));
    std::copy(r.key.begin(), r.key.end(), b.begin() + 16);
    return b;
}

bool decode(CBytes body, Words w, DeleteRequest& r) {
    if (body.size() < 16) return false;
    std::int32_t k = w.i32(&body[12]);
    if (k < 0 || static_cast<std::size_t>(k) > kMaxKey || 16 + static_cast<std::size_t>(k) != body.size()) return false;
    r.rectype = w.i32(&body[0]);
    r.version = w.i32(&body[4]);
    r.index = w.i32(&body[8]);
    r.key.assign(body.begin() + 16, body.end());
    return true;
}

std::vector<std::uint8_t> encode_word(std::int32_t v, Words w) {
    std::vector<std::uint8_t> b(4);
    w.put(b.data(), v);
    return b;
}

bool decode_word(CBytes body, Words w, std::int32_t& v) {
    if (body.size() != 4) return false;
    v = w.i32(body.data());
    return true;
}

bool decode_loop(CBytes body, LoopId& id) {
    if (body.size() != 4) return false;
    std::memcpy(id.data(), body.data(), 4);
    return true;
}

// ---- Conditions --------------------------------------------------------------

std::vector<std::uint8_t> index_condition(std::uint16_t index, CBytes key, Words w) {
    std::vector<std::uint8_t> c(5 + key.size());
    c[0] = COND_INDEX;
    w.put16(&c[1], index);
    w.put16(&c[3], static_cast<std::uint16_t>(key.size()));
    std::copy(key.begin(), key.end(), c.begin() + 5);
    return c;
}

void append_test(std::vector<std::uint8_t>& cond, std::uint8_t code, std::uint8_t field, CBytes value, Words w) {
    std::size_t at = cond.size();
    cond.resize(at + 4 + value.size());
    cond[at] = code;
    cond[at + 1] = field;
    w.put16(&cond[at + 2], static_cast<std::uint16_t>(value.size()));
    std::copy(value.begin(), value.end(), cond.begin() + static_cast<long>(at) + 4);
}

void append_group(std::vector<std::uint8_t>& cond, std::uint8_t kind, std::uint8_t members) {
    cond.push_back(kind);
    cond.push_back(members);
}

}  // namespace qor::db
