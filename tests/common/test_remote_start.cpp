/*
 * Checks the messages that start a program on another host and carry its console output back. The
 * sender joins its arguments into one block with join_args() and describes it in a fixed header;
 * read_start() takes both from a socket, and fix_args() splits the block into words again. Joining
 * and splitting have to be exact opposites, so whatever the splitter would change must be refused
 * by the sender. The last test forks several writers onto one TCP connection and parses the byte
 * stream to show that their requests do not mix.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/fileio.h"
#include "common/remote_start.h"
#include "common/remote_status.h"
#include "common/rio.h"

using namespace qor::rstart;
using V = std::vector<std::string>;

// Blanks and commas separate words only up to the first caret; after it only carets do, which is
// why "a b^c d" gives a, b and "c d". A quoted part stays in one word with its quote marks kept,
// and an unclosed quote runs to the end. Empty words are dropped, so "^^ ," gives none.
TEST(RemoteStart, FixArgs) {
    struct Case {
        std::string block;
        V words;
    } cases[] = {
        {"a b,c", {"a", "b", "c"}},
        {"a,, b", {"a", "b"}},
        {"qorbackup^-p^/x y^src dir/#", {"qorbackup", "-p", "/x y", "src dir/#"}},
        {"a b^c d", {"a", "b", "c d"}},
        {"\"x y\"^z", {"\"x y\"", "z"}},
        {"say \"no end", {"say", "\"no end"}},
        {"^^ ,", {}},
        {"", {}},
    };
    for (auto& c : cases) EXPECT_EQ(fix_args(c.block), c.words) << c.block;
}

TEST(RemoteStart, HeaderReplyAndLimits) {
    Start s;
    s.interactive = 1;
    s.run_id = 0x01020304;
    s.host = "peer";
    s.block = "qorbackup^-q";
    std::string h = encode_header(s);
    ASSERT_EQ(h.size(), header::size);
    // The numbers are big-endian. The first is the block length with its final zero byte:
    // "qorbackup^-q" has 12 characters, so 13 or 0x0d. Then come the interactive flag and the run
    // id. The explicit 12 is needed because the literal holds zero bytes.
    EXPECT_EQ(h.substr(0, 12), std::string("\0\0\0\x0d\0\0\0\x01\x01\x02\x03\x04", 12));
    std::string r = encode_reply(std::string(50, 'h'), 7);
    ASSERT_EQ(r.size(), reply::size);
    EXPECT_EQ(r.substr(0, 35), std::string(34, 'h') + '\0') << "at most 34 characters of the name";
    EXPECT_EQ(r.substr(36), std::string("\0\0\0\x07", 4));

    // Feeds bytes to read_start() within one process. This works without a second one because the
    // inputs are small enough for the socket buffer. The sending end is closed before the read, so
    // input that is too short ends in end-of-file instead of a wait that never ends.
    auto through = [](const std::string& bytes) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        EXPECT_EQ(write(sv[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(sv[0]);
        auto got = read_start(sv[1]);
        close(sv[1]);
        return got;
    };
    auto ok = through(h + s.block + std::string(1, '\0'));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->block, s.block);
    EXPECT_EQ(ok->host, "peer");
    EXPECT_EQ(ok->run_id, 0x01020304u);
    EXPECT_FALSE(through(h.substr(0, 20))) << "short header";
    // The header promises 13 bytes and only 3 follow.
    EXPECT_FALSE(through(h + "qor")) << "short block";
    std::string many;
    // 513 words take just 1,026 bytes, well under the size limit, so the count of words alone
    // decides.
    for (int i = 0; i < 513; ++i) many += "w^";
    Start m = s;
    m.block = many;
    EXPECT_FALSE(through(encode_header(m) + many + std::string(1, '\0'))) << "more than 512 words";
    Start big = s;
    // The final zero byte brings this block to 32,768, one over the limit.
    big.block = std::string(32767, 'x');
    EXPECT_FALSE(through(encode_header(big))) << "a block over 32,767 bytes is refused before it is read";
}

// `bad` names the word that stopped the join. A blank is refused in the first word only, since the
// splitter still cuts at blanks until it meets the first caret. The largest case adds up as 9 for
// "qorbackup", 1 for the caret, 32,756 for the second word and 1 for the zero byte: 32,767.
TEST(RemoteStart, TheSenderJoinsOnlyWhatArrivesIntact) {
    struct Case {
        std::string name;
        V args;
        BlockFault fault;
        std::size_t bad;
    } cases[] = {
        {"blanks after the first", {"qorbackup", "-p", "/a b", "src dir/#"}, BlockFault::none, 0},
        {"a comma", {"qorbackup", "a,b"}, BlockFault::not_intact, 1},
        {"a caret", {"qorbackup", "-p", "x^y"}, BlockFault::not_intact, 2},
        {"a leading quote", {"qorbackup", "\"a"}, BlockFault::not_intact, 1},
        {"an empty word", {"qorbackup", ""}, BlockFault::not_intact, 1},
        {"a blank in the first", {"qor backup"}, BlockFault::not_intact, 0},
        // With its final zero byte the block fills 32,767 bytes exactly.
        {"the largest block", {"qorbackup", std::string(32767 - 11, 'x')}, BlockFault::none, 0},
        {"one byte more", {"qorbackup", std::string(32767 - 10, 'x')}, BlockFault::too_long, 1},
    };
    for (auto& c : cases) {
        std::string block;
        // An index that no case expects, so a join that fails without setting it is noticed.
        std::size_t bad = 99;
        EXPECT_EQ(join_args(c.args, block, bad), c.fault) << c.name;
        if (c.fault != BlockFault::none) {
            EXPECT_EQ(bad, c.bad) << c.name;
            continue;
        }
        EXPECT_LE(block.size() + 1, max_block) << c.name;
        EXPECT_EQ(fix_args(block), c.args) << c.name << ": the receiver splits it back";
    }
}

TEST(RemoteStart, ALongHostNameFillsTheHeaderFieldAndTheLastTwoBytesEndIt) {
    Start s;
    s.host = std::string(40, 'h');
    std::string h = encode_header(s);
    // The name field starts at byte 12 and holds 34 characters, up to byte 45; bytes 46 and 47
    // stay zero, so even a full field has an end for the decoder.
    EXPECT_EQ(h.substr(12, 34), std::string(34, 'h'));
    EXPECT_EQ(h.substr(46), std::string(2, '\0'));
    EXPECT_EQ(decode_header(qor::layout::CBytes(reinterpret_cast<const std::uint8_t*>(h.data()), h.size())).host,
              std::string(34, 'h'));
}

namespace {

// Both ends of a TCP connection over loopback.
bool loopback_pair(int& a, int& b) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at zero, so the kernel picks a free one and getsockname() reads it back for
    // the connect. One thread can do both halves because the listen queue completes the connection
    // before accept() is called.
    const bool ok = l >= 0 && bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(l, 1) == 0 &&
                    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
                    (a = socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
                    connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && (b = accept(l, nullptr, nullptr)) >= 0;
    if (l >= 0) close(l);
    return ok;
}

std::int32_t word_at(const std::string& s, std::size_t at) { return qor::layout::get_bei32(s.data() + at); }

}  // namespace

// Every process of a run's remote half writes its console on the one
// connection: a request of one never lands inside another's.
TEST(RemoteConsole, RequestsOfSeveralProcessesOnOneConnectionStayWhole) {
    int out = -1, in = -1;
    ASSERT_TRUE(loopback_pair(out, in));
    constexpr int kWriters = 3, kEach = 1500;
    // Letter and length both depend on the writer (5 times a, 45 times b, 85 times c), so one text
    // broken into by another cannot pass for a whole one.
    const auto text_of = [](int w) { return std::string(static_cast<std::size_t>(5 + 40 * w), static_cast<char>('a' + w)); };
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(in);
            for (int i = 0; i < kEach; ++i) (void)qor::doremotestf(out, qor::rio::console_output, "ignore", text_of(w));
            _exit(0);
        }
        writers.push_back(pid);
    }
    // The parent's copy of the sending end must go, or the read loop would never see end-of-file
    // after the writers exit.
    close(out);
    std::string got;
    char buf[65536];
    // Reading comes before waiting for the writers: together they send 283,500 bytes, and a writer
    // blocked on a full socket would never exit.
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    close(in);
    for (pid_t p : writers) waitpid(p, nullptr, 0);
    int whole = 0;
    for (std::size_t at = 0; at < got.size();) {
        // 18 bytes are fixed: the command, the length of the name, the six letters "ignore" and
        // the length of the text. A request of writer 1 is therefore 18 + 45 = 63 bytes.
        ASSERT_LE(at + 18, got.size()) << "a request cut short at byte " << at;
        ASSERT_EQ(word_at(got, at), qor::rio::console_output) << "at byte " << at;
        ASSERT_EQ(word_at(got, at + 4), 6) << "at byte " << at;
        ASSERT_EQ(got.substr(at + 8, 6), "ignore") << "at byte " << at;
        const auto len = static_cast<std::size_t>(word_at(got, at + 14));
        // Compared by subtraction, which cannot wrap because the check above has shown that at +
        // 18 fits. A negative length turns into a huge one and fails here too.
        ASSERT_LE(len, got.size() - at - 18) << "at byte " << at;
        const std::string text = got.substr(at + 18, len);
        ASSERT_FALSE(text.empty()) << "at byte " << at;
        ASSERT_EQ(text, text_of(text[0] - 'a')) << "at byte " << at;
        at += 18 + len;
        ++whole;
    }
    EXPECT_EQ(whole, kWriters * kEach);
}
