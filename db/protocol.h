// The database protocol: message framing, zero-run coding of bodies, the
// bodies of every request and reply, and the status codes.
//
// Every integer of a header and of a body travels in the client's own byte
// order.  A `Words` value says whether the words being read or written must be
// reversed relative to this host: a client uses Words{false}; a server uses
// the order it detected from the request header.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/layout.h"

namespace qor::db {

using layout::Bytes;
using layout::CBytes;

// Request codes.
inline constexpr std::int32_t REQ_CREATE = 1;
inline constexpr std::int32_t REQ_OPEN = 3;
inline constexpr std::int32_t REQ_CLOSE = 5;
inline constexpr std::int32_t REQ_SEARCH = 7;
inline constexpr std::int32_t REQ_NEXT = 9;
inline constexpr std::int32_t REQ_CLOSELOOP = 11;
inline constexpr std::int32_t REQ_MODIFY = 15;
inline constexpr std::int32_t REQ_WRITE = 17;
inline constexpr std::int32_t REQ_UNLOCKALL = 19;
inline constexpr std::int32_t REQ_PREV = 21;
inline constexpr std::int32_t REQ_DELETE = 23;
inline constexpr std::int32_t REQ_SETREV = 25;

// Status codes (`icc`).
inline constexpr std::int32_t ICC_OK = 0;
inline constexpr std::int32_t ICC_NOTFOUND = 1000000;
inline constexpr std::int32_t ICC_PAGEERR = 1000002;
inline constexpr std::int32_t ICC_ENDLOOP = 1000004;
inline constexpr std::int32_t ICC_LOCKED = 1000005;
inline constexpr std::int32_t ICC_INITTED = 1000006;
inline constexpr std::int32_t ICC_NOINIT = 1000007;
inline constexpr std::int32_t ICC_BADSEG = 1000008;
inline constexpr std::int32_t ICC_INCONSISTENT = 1000010;
inline constexpr std::int32_t ICC_EARLYREV = 1000011;
inline constexpr std::int32_t ICC_CONNFAIL = 0x41420f00;
inline constexpr std::int32_t ICC_NOAGENT = -2;

// Limits.
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxBody = 32768;
inline constexpr std::uint32_t kCodedMark = 1000000000u;
inline constexpr std::size_t kPathSize = 1024;
inline constexpr std::size_t kMaxKey = 64;
inline constexpr std::size_t kMaxRecord = 2026;
inline constexpr std::size_t kConditionSize = 100;  // the callers' `kvlboolean`

// Header layout (offsets only; the order is the client's).
inline constexpr std::size_t kHdrCode = 0;
inline constexpr std::size_t kHdrLength = 4;

// Reads and writes protocol words in the client's order.
struct Words {
    bool swap = false;
    std::int32_t i32(const std::uint8_t* p) const noexcept {
        auto v = layout::load<std::int32_t>(p);
        return swap ? layout::byteswap(v) : v;
    }
    std::uint16_t u16(const std::uint8_t* p) const noexcept {
        auto v = layout::load<std::uint16_t>(p);
        return swap ? layout::byteswap(v) : v;
    }
    void put(std::uint8_t* p, std::int32_t v) const noexcept { layout::store<std::int32_t>(p, swap ? layout::byteswap(v) : v); }
    void put16(std::uint8_t* p, std::uint16_t v) const noexcept {
        layout::store<std::uint16_t>(p, swap ? layout::byteswap(v) : v);
    }
};

// ---- Zero-run coding ------------------------------------------------------

// Codes `plain` into `out`.  Returns the coded length when it is shorter than
// the plain body (only then is the coded form sent), else 0.
[[nodiscard]] std::size_t zr_code(CBytes plain, Bytes out) noexcept;

// Decodes `coded` into `out`.  Returns the decoded length, or -1 when the
// result would not fit `out` or the coding ends inside a zero-run pair.
[[nodiscard]] long zr_decode(CBytes coded, Bytes out) noexcept;

// ---- Framing --------------------------------------------------------------

// One message as held by either side: header code (request code or status)
// and the plain body.
struct Message {
    std::int32_t code = 0;
    std::size_t length = 0;
    std::array<std::uint8_t, kMaxBody> body;  // only `length` bytes are set
    CBytes view() const noexcept { return CBytes(body.data(), length); }
};

// Builds the bytes that go on the wire for one message: the header in the
// given order and the body, zero-run coded when that is shorter.  Returns an
// empty vector when the body exceeds kMaxBody.
[[nodiscard]] std::vector<std::uint8_t> frame(std::int32_t code, CBytes body, Words w);

// The length word of a header, as read in the receiver's view of the order.
struct WireLength {
    bool coded;
    std::uint32_t bytes;  // bytes that follow the header on the wire
};
[[nodiscard]] WireLength wire_length(std::int32_t word) noexcept;

// Result of receiving one message.
enum class Recv { ok, eof, short_header, short_body, too_long, bad_coding };
struct RecvResult {
    Recv what = Recv::ok;
    int err = 0;            // errno of a failed read (0 at end of input)
    std::size_t nread = 0;  // bytes that did arrive of the part that failed
    std::size_t wanted = 0; // bytes the header announced
};

// What a server has read of its connection and not served yet.  A client may
// send its next request before it reads the last reply, so one read can
// bring the end of one request and the start of the next.
class Inbox {
public:
    [[nodiscard]] std::size_t size() const noexcept { return end_ - start_; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data() + start_; }
    void consume(std::size_t n) noexcept { start_ += n; }
    // Reads what comes within a moment, without sleeping (an empty inbox):
    // whether something came.  A client that sends its next request at once
    // then finds its server still running: on an idle machine, waking a
    // sleeping process costs more than this wait.
    bool read_soon(int fd) noexcept;
    static constexpr std::chrono::microseconds kSoon{30};
    // Whether a whole request has come already.
    [[nodiscard]] bool holds_message() const noexcept;
    // Reads what has arrived, at least one byte unless the read fails or
    // the input ends: the errno, or 0 with `got` 0 at the end of input.
    int read_more(int fd, std::size_t& got) noexcept;

private:
    // Room for the longest message and for what follows it.
    std::array<std::uint8_t, 2 * (kHeaderSize + kMaxBody)> bytes_;
    std::size_t start_ = 0, end_ = 0;
};

// Server side: reads one request, detecting the sender's order (a code that
// reads above 1000000 as unsigned comes from the other order).  `w` receives
// the detected order.  `retries` bounds reads interrupted by signals.
[[nodiscard]] RecvResult recv_request(int fd, Inbox& in, Message& m, Words& w, int retries = 100);

// Client side: reads one reply in the given order into `m`; the reply body
// must fit `capacity` bytes, a longer one fails like a broken connection.
// With `more_follow` the reply of a later request may be behind it on the
// connection: no byte past this reply is read.
[[nodiscard]] RecvResult recv_reply(int fd, Message& m, Words w, std::size_t capacity = kMaxBody,
                                    bool more_follow = false);

// Client side: reads the empty reply of an earlier request that was not
// waited for (its code into `earlier`) and the reply behind it, with one
// read when both have come.  An earlier reply with a body fails like
// a broken connection.
[[nodiscard]] RecvResult recv_reply_behind(int fd, std::int32_t& earlier, Message& m, Words w,
                                           std::size_t capacity = kMaxBody);

// Writes all of `bytes`, repeating interrupted and partial writes up to
// `retries` interruptions.  Returns 0, or the errno of the failure.
[[nodiscard]] int send_all(int fd, CBytes bytes, int retries = 100) noexcept;

// ---- Bodies ----------------------------------------------------------------

// Loop ids are opaque: four bytes, never converted.
using LoopId = std::array<std::uint8_t, 4>;

std::vector<std::uint8_t> encode_path(const char* path);
// The path text of a create/open body (at most kPathSize - 1 bytes, up to its NUL).
[[nodiscard]] bool decode_path(CBytes body, std::vector<char>& path);

struct SearchRequest {
    std::int32_t rectype = 0, version = 0;
    std::uint8_t lock = 0;
    std::vector<std::uint8_t> condition;
};
std::vector<std::uint8_t> encode(const SearchRequest& r, Words w);
[[nodiscard]] bool decode(CBytes body, Words w, SearchRequest& r);

struct SearchReply {
    std::int32_t found = 0;
    LoopId loop{};
    std::int32_t reclen = 0;
};
inline constexpr std::size_t kSearchReplySize = 12;
std::vector<std::uint8_t> encode(const SearchReply& r, Words w);
[[nodiscard]] bool decode(CBytes body, Words w, SearchReply& r);

struct StepRequest {  // next (9) and previous (21)
    LoopId loop{};
    std::int32_t wanted = 0;
};
std::vector<std::uint8_t> encode(const StepRequest& r, Words w);
[[nodiscard]] bool decode(CBytes body, Words w, StepRequest& r);

// Batch reply: records sent, byte count, the records.
inline constexpr std::size_t kBatchHeader = 8;
struct BatchReply {
    std::int32_t sent = 0;
    CBytes records;  // views the message body
};
[[nodiscard]] bool decode(CBytes body, Words w, BatchReply& r);

struct ModifyRequest {
    std::int32_t rectype = 0, version = 0, index = 0;
    std::vector<std::uint8_t> key, record;
};
std::vector<std::uint8_t> encode(const ModifyRequest& r, Words w);
[[nodiscard]] bool decode(CBytes body, Words w, ModifyRequest& r);

struct WriteRequest {
    std::int32_t rectype = 0, version = 0, flag = 1;
    std::vector<std::uint8_t> record;
};
std::vector<std::uint8_t> encode(const WriteRequest& r, Words w);
[[nodiscard]] bool decode(CBytes body, Words w, WriteRequest& r);

// The write reply is big-endian for every client.
struct WriteReply {
    std::int32_t offset = -1, id = 0;
};
inline constexpr std::size_t kWriteReplySize = 8;
std::vector<std::uint8_t> encode(const WriteReply& r);
[[nodiscard]] bool decode(CBytes body, WriteReply& r);

struct DeleteRequest {
    std::int32_t rectype = 0, version = 0, index = 0;
    std::vector<std::uint8_t> key;
};
std::vector<std::uint8_t> encode(const DeleteRequest& r, Words w);
[[nodiscard]] bool decode(CBytes body, Words w, DeleteRequest& r);

// Single-word bodies: set revision request, open reply.
std::vector<std::uint8_t> encode_word(std::int32_t v, Words w);
[[nodiscard]] bool decode_word(CBytes body, Words w, std::int32_t& v);
// Close loop request: the loop id alone.
[[nodiscard]] bool decode_loop(CBytes body, LoopId& id);

// ---- Search conditions -----------------------------------------------------

inline constexpr std::uint8_t COND_ALL = 1;
inline constexpr std::uint8_t COND_ANY = 2;
inline constexpr std::uint8_t COND_INDEX = 3;
// Test codes 4..9: equal, different, below, above, not below, not above.
inline constexpr std::uint8_t COND_EQ = 4, COND_NE = 5, COND_LT = 6, COND_GT = 7, COND_GE = 8, COND_LE = 9;

// The index form {3, index, key length, key}: every program's condition.
std::vector<std::uint8_t> index_condition(std::uint16_t index, CBytes key, Words w = {});
// Appends a test element {code, field, value length, value}.
void append_test(std::vector<std::uint8_t>& cond, std::uint8_t code, std::uint8_t field, CBytes value, Words w = {});
// Appends a group element {1 or 2, member count}.
void append_group(std::vector<std::uint8_t>& cond, std::uint8_t kind, std::uint8_t members);

}  // namespace qor::db
