/*
 * Checks the wire protocol from the zero-run coding up through frames and sockets to the request
 * and reply bodies. A body is encoded in the sender's word order, framed with an eight-byte header
 * and coded if that makes it shorter. The receiver learns the order from the header, undoes the
 * coding and passes the body to a decoder. Socket pairs stand in for connections, so split, joined
 * and cut-off messages can be produced exactly.
 */
#include "db/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace qor::db;
using Vec = std::vector<std::uint8_t>;

namespace {

Vec zeros(std::size_t n) { return Vec(n, 0); }

// Codes a body the way a sender does; an empty result means "sent plain".
Vec code(const Vec& plain) {
    // The output gets no more room than the plain body. A result of 0 from zr_code leaves an empty
    // vector, which the cases below read as "travels plain".
    Vec out(plain.size());
    std::size_t n = zr_code(plain, out);
    out.resize(n);
    return out;
}

struct SocketPair {
    int fd[2];
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() { close(fd[0]); close(fd[1]); }
};

}  // namespace

TEST(ZeroRun, CodingExamples) {
    struct Case {
        const char* name;
        Vec plain;
        Vec coded;  // empty: travels plain
    };
    Vec z300 = zeros(300);
    // A run of zeros becomes a 0 and a count byte, so a run over 255 needs several pairs: 300 is
    // 255 + 45. Single zeros grow: {1, 0, 2, 0} would take six bytes instead of four, so it is
    // left plain.
    const Case cases[] = {
        {"mixed", {7, 0, 0, 0, 0, 0, 0, 0x41}, {7, 0, 6, 0x41}},
        {"255 zeros", zeros(255), {0, 255}},
        {"256 zeros", zeros(256), {0, 255, 0, 1}},
        {"300 zeros", z300, {0, 255, 0, 45}},
        {"no zero", {1, 2, 3, 4}, {}},
        {"not shorter", {1, 0, 2, 0}, {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code(c.plain), c.coded) << c.name;
        if (!c.coded.empty()) {
            Vec back(kMaxBody);
            long n = zr_decode(c.coded, back);
            ASSERT_EQ(n, static_cast<long>(c.plain.size())) << c.name;
            back.resize(static_cast<std::size_t>(n));
            EXPECT_EQ(back, c.plain) << c.name;
        }
    }
}

TEST(ZeroRun, DecoderRefusesWhatIsPastItsLimits) {
    Vec out(kMaxBody);
    // 129 runs of 255 zeros decode to more than a body may hold.
    Vec big;
    // These 258 coded bytes stand for 129 * 255 = 32895 zeros, so the limit has to be applied to
    // the output, not to the length of the input.
    for (int i = 0; i < 129; ++i) { big.push_back(0); big.push_back(255); }
    EXPECT_EQ(zr_decode(big, out), -1);
    // A zero without its count byte.
    EXPECT_EQ(zr_decode(Vec{5, 0}, out), -1);
    // A count of 0 stands for nothing.
    EXPECT_EQ(zr_decode(Vec{5, 0, 0, 6}, out), 2);
    // Into a smaller buffer.
    Vec small(3);
    EXPECT_EQ(zr_decode(Vec{0, 4}, small), -1);
}

TEST(Framing, PathBodyShrinksAndMarkedLengthsAreRead) {
    Vec body = encode_path("/pelko/db");
    auto f = frame(REQ_OPEN, body, {});
    ASSERT_FALSE(f.empty());
    EXPECT_LT(f.size(), 40u);
    auto len = static_cast<std::uint32_t>(qor::layout::get_i32(&f[4]));
    // The length word carries the mark plus the number of coded bytes that follow the header, not
    // the size of the plain body.
    EXPECT_EQ(len, kCodedMark + (f.size() - kHeaderSize));

    // The mark itself still reads as a plain length; the first coded length is one above it, for a
    // body of one byte.
    EXPECT_EQ(wire_length(1000000000).coded, false);
    EXPECT_EQ(wire_length(1000000000).bytes, 1000000000u);
    EXPECT_EQ(wire_length(1000000001).coded, true);
    EXPECT_EQ(wire_length(1000000001).bytes, 1u);

    // An empty vector can signal refusal because even a message without a body has its header, as
    // the next check shows.
    EXPECT_TRUE(frame(REQ_WRITE, Vec(kMaxBody + 1, 1), {}).empty());
    EXPECT_EQ(frame(REQ_CLOSE, {}, {}).size(), kHeaderSize);
}

TEST(Framing, ServerDetectsTheSendersOrderAndRoundTrips) {
    for (bool swapped : {false, true}) {
        SocketPair sp;
        Words w{swapped};
        WriteRequest wr{30, 1, 1, Vec(100, 0)};
        wr.record[0] = 9;
        auto f = frame(REQ_WRITE, encode(wr, w), w);
        ASSERT_EQ(send_all(sp.fd[0], f), 0);
        Inbox in;
        Message m;
        // The receiver starts without knowing the order; recv_request fills this in, and both the
        // decoding and the reply must use it.
        Words seen;
        auto r = recv_request(sp.fd[1], in, m, seen);
        ASSERT_EQ(r.what, Recv::ok);
        EXPECT_EQ(seen.swap, swapped);
        EXPECT_EQ(m.code, REQ_WRITE);
        WriteRequest back;
        ASSERT_TRUE(decode(m.view(), seen, back));
        EXPECT_EQ(back.rectype, 30);
        EXPECT_EQ(back.record, wr.record);

        // The reply goes back in the sender's order.
        auto rep = frame(ICC_LOCKED, {}, seen);
        ASSERT_EQ(send_all(sp.fd[1], rep), 0);
        Message rm;
        ASSERT_EQ(recv_reply(sp.fd[0], rm, w).what, Recv::ok);
        EXPECT_EQ(rm.code, ICC_LOCKED);
    }
}

TEST(Framing, ReceiverRefusesOversizeAndShortMessages) {
    struct Case {
        const char* name;
        std::int32_t len;
        std::size_t sent;
        std::size_t capacity;
        Recv want;
    };
    // The first two cases send no body at all, so the announced length alone must cause the
    // refusal. In the third, 12 bytes would be fine for the protocol but not for a caller with
    // room for 8.
    const Case cases[] = {
        {"plain above limit", 32769, 0, kMaxBody, Recv::too_long},
        {"coded above limit", static_cast<std::int32_t>(kCodedMark + 32769), 0, kMaxBody, Recv::too_long},
        {"longer than caller's buffer", 12, 12, 8, Recv::too_long},
        {"short body", 10, 4, kMaxBody, Recv::short_body},
    };
    for (const auto& c : cases) {
        SocketPair sp;
        Vec raw(8 + c.sent, 1);
        qor::layout::put_i32(&raw[0], 0);
        qor::layout::put_i32(&raw[4], c.len);
        ASSERT_EQ(send_all(sp.fd[0], raw), 0);
        // Ending the stream makes the missing bytes final; without it a receiver could wait for
        // them forever.
        shutdown(sp.fd[0], SHUT_WR);
        Message m;
        EXPECT_EQ(recv_reply(sp.fd[1], m, {}, c.capacity).what, c.want) << c.name;
    }
    SocketPair sp;
    ASSERT_EQ(send_all(sp.fd[0], Vec{1, 2, 3}), 0);
    shutdown(sp.fd[0], SHUT_WR);
    Inbox in;
    Message m;
    Words w;
    auto r = recv_request(sp.fd[1], in, m, w);
    EXPECT_EQ(r.what, Recv::short_header);
    EXPECT_EQ(r.nread, 3u);
}

// A client may send its next request before it reads the last reply: the
// server reads the stream request by request, however the bytes arrive.
TEST(Framing, RequestsThatArriveTogetherOrInPiecesAreReadInOrder) {
    SocketPair sp;
    const Vec first = frame(REQ_CLOSELOOP, Vec{1, 2, 3, 4}, {});
    const Vec second = frame(REQ_WRITE, encode(WriteRequest{30, 1, 1, Vec(300, 0)}, {}), {});
    const Vec third = frame(REQ_SETREV, encode_word(7, {}), {});
    Vec together = first;
    together.insert(together.end(), second.begin(), second.end());
    // Only five bytes of the third request go along: its code word and the first byte of its
    // length.
    together.insert(together.end(), third.begin(), third.begin() + 5);
    ASSERT_EQ(send_all(sp.fd[0], together), 0);
    // One Inbox serves the whole connection, since bytes taken beyond the current request must be
    // kept for the next call.
    Inbox in;
    Message m;
    Words w;
    ASSERT_EQ(recv_request(sp.fd[1], in, m, w).what, Recv::ok);
    EXPECT_EQ(m.code, REQ_CLOSELOOP);
    EXPECT_EQ(Vec(m.view().begin(), m.view().end()), (Vec{1, 2, 3, 4}));
    ASSERT_EQ(recv_request(sp.fd[1], in, m, w).what, Recv::ok);
    EXPECT_EQ(m.code, REQ_WRITE);
    // The length is that of the decoded body: 16 bytes of words before the record, then its 300
    // zeros.
    EXPECT_EQ(m.length, 316u);
    // The rest of the third header, then its body, come later.
    ASSERT_EQ(send_all(sp.fd[0], CBytes(third).subspan(5, 4)), 0);
    ASSERT_EQ(send_all(sp.fd[0], CBytes(third).subspan(9)), 0);
    ASSERT_EQ(recv_request(sp.fd[1], in, m, w).what, Recv::ok);
    EXPECT_EQ(m.code, REQ_SETREV);
    std::int32_t rev = 0;
    ASSERT_TRUE(decode_word(m.view(), w, rev));
    EXPECT_EQ(rev, 7);
    shutdown(sp.fd[0], SHUT_WR);
    // An end between requests is a normal eof, unlike the end after three header bytes above,
    // which gives short_header.
    EXPECT_EQ(recv_request(sp.fd[1], in, m, w).what, Recv::eof);

    // The client reads a reply that another follows without taking any
    // byte of the second; or an empty reply and the one behind it together,
    // where an earlier reply with a body is out of step.
    SocketPair cp;
    const Vec empty = frame(ICC_LOCKED, {}, {});
    const Vec batch = frame(ICC_OK, Vec{0, 0, 0, 0, 9, 9}, {});
    // A failed ASSERT in here leaves only the lambda, not the test.
    auto send_replies = [&](std::initializer_list<const Vec*> vs) {
        Vec replies;
        for (const Vec* v : vs) replies.insert(replies.end(), v->begin(), v->end());
        ASSERT_EQ(send_all(cp.fd[1], replies), 0);
    };
    send_replies({&empty, &batch});
    ASSERT_EQ(recv_reply(cp.fd[0], m, {}, 0, true).what, Recv::ok);
    EXPECT_EQ(m.code, ICC_LOCKED);
    ASSERT_EQ(recv_reply(cp.fd[0], m, {}, kMaxBody, true).what, Recv::ok);
    EXPECT_EQ(Vec(m.view().begin(), m.view().end()), (Vec{0, 0, 0, 0, 9, 9}));
    std::int32_t earlier = 0;
    send_replies({&empty, &batch});
    ASSERT_EQ(recv_reply_behind(cp.fd[0], earlier, m, {}, kMaxBody).what, Recv::ok);
    EXPECT_EQ(earlier, ICC_LOCKED);
    EXPECT_EQ(Vec(m.view().begin(), m.view().end()), (Vec{0, 0, 0, 0, 9, 9}));
    send_replies({&batch, &batch});
    // The reply in front must be empty. This one has a six-byte body, so it is refused instead of
    // being skipped.
    EXPECT_EQ(recv_reply_behind(cp.fd[0], earlier, m, {}, kMaxBody).what, Recv::too_long);
}

TEST(Bodies, DecodersCheckEveryLengthAgainstTheBody) {
    Words w;
    SearchRequest s;
    Vec b = encode(SearchRequest{47, 1, 1, index_condition(50, Vec(19, 7))}, w);
    ASSERT_TRUE(decode(b, w, s));
    EXPECT_EQ(s.condition.size(), 24u);
    EXPECT_EQ(b.size(), 24u + 16);
    // The first word is the condition's length; 1000 cannot fit in a body of 40 bytes.
    qor::layout::put_i32(&b[0], 1000);  // condition longer than the body
    EXPECT_FALSE(decode(b, w, s));

    ModifyRequest m{30, 1, 31, Vec(4, 1), Vec(10, 2)};
    Vec mb = encode(m, w);
    ModifyRequest mo;
    ASSERT_TRUE(decode(mb, w, mo));
    EXPECT_EQ(mo.key, m.key);
    EXPECT_EQ(mo.record, m.record);
    qor::layout::put_i32(&mb[12], 65);  // key above 64 bytes
    EXPECT_FALSE(decode(mb, w, mo));

    DeleteRequest d{30, 1, 31, Vec(70, 1)};
    DeleteRequest dd;
    // The encoder accepts a 70-byte key, so it is the decoder that has to enforce the limit.
    EXPECT_FALSE(decode(encode(d, w), w, dd));

    WriteRequest wr{30, 1, 1, Vec(kMaxRecord + 1, 0)};
    WriteRequest wo;
    EXPECT_FALSE(decode(encode(wr, w), w, wo));

    BatchReply br;
    Vec batch(8 + 16);
    qor::layout::put_i32(&batch[0], 2);
    // Only 16 bytes follow the two leading words, so a count of 17 is one too many.
    qor::layout::put_i32(&batch[4], 17);  // count beyond the body
    EXPECT_FALSE(decode(batch, w, br));

    std::vector<char> path;
    EXPECT_FALSE(decode_path(Vec(kPathSize, 'a'), path));  // no terminating zero
    EXPECT_TRUE(decode_path(encode_path("db"), path));
    EXPECT_STREQ(path.data(), "db");

    WriteReply wrep{12, 5};
    Vec wb = encode(wrep);
    // With no order given, words go out with the most significant byte first.
    EXPECT_EQ(wb, (Vec{0, 0, 0, 12, 0, 0, 0, 5}));
}
