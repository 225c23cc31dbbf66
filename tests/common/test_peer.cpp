// The socket tables as the services read them to tell who is connected.
#include "common/peer.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

qor::SocketEnd v4(const char* addr, int port) {
    qor::SocketEnd e;
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
    // An IPv4 address is held in its IPv6-mapped form: two 0xff bytes, then the four address bytes
    // in network order. The port stays in host order.
    e.addr[10] = e.addr[11] = 0xff;
    std::memcpy(e.addr.data() + 12, &a, 4);
    e.port = port;
    return e;
}

qor::SocketEnd v6(const char* addr, int port) {
    qor::SocketEnd e;
    inet_pton(AF_INET6, addr, e.addr.data());
    e.port = port;
    return e;
}

// An address as the tables print it: each 32-bit group as this host reads
// its bytes.
std::string hex(const qor::SocketEnd& e, bool six) {
    std::string out;
    char b[16];
    // An IPv4 table shows only the last of the four groups, the one that holds the address itself.
    for (std::size_t g = six ? 0 : 3; g < 4; ++g) {
        std::uint32_t w;
        std::memcpy(&w, e.addr.data() + 4 * g, 4);
        std::snprintf(b, sizeof b, "%08X", w);
        out += b;
    }
    std::snprintf(b, sizeof b, ":%04X", e.port);
    return out + b;
}

// The first end is the local one of the socket the row describes. The peer's own socket is
// therefore row(peer, ours), and row(ours, peer) is the server's side of the same connection.
std::string row(const qor::SocketEnd& l, const qor::SocketEnd& r, const char* state, int uid, const char* inode,
                bool six = false) {
    return "   0: " + hex(l, six) + " " + hex(r, six) + " " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + " 0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
}

const std::string kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

}  // namespace

// The socket of the peer in the tables: only one established entry with a
// socket behind it names a user.
TEST(PeerTable, OnlyOneLiveEntryNamesTheUser) {
    const auto peer = v4("127.0.0.1", 40000), ours = v4("127.0.0.1", 7131);
    const auto other = v4("127.0.0.1", 40001);
    // User 0 alone does not decide a case: root's row with an inode names root, while the same row
    // with inode 0 names nobody. A second row for the pair spoils the answer even when the first
    // would do.
    struct Case {
        const char* what;
        std::string table;
        bool six;
        int uid;  // -1: no user
    } cases[] = {
        {"established, with its inode", row(peer, ours, "01", 1000, "4242") + row(ours, peer, "01", 0, "4243"), false,
         1000},
        {"root's own", row(peer, ours, "01", 0, "4242"), false, 0},
        {"orphaned: inode 0, shown as root", row(peer, ours, "01", 0, "0"), false, -1},
        {"TIME_WAIT", row(peer, ours, "06", 0, "0"), false, -1},
        {"half-closed (FIN_WAIT2)", row(peer, ours, "05", 1000, "4242"), false, -1},
        {"no entry for the pair, only the server's end", row(ours, peer, "01", 0, "4243") + row(other, ours, "01", 7, "9"),
         false, -1},
        {"two entries for the pair", row(peer, ours, "01", 1000, "4242") + row(peer, ours, "06", 0, "0"), false, -1},
        {"a mapped address in tcp6",
         row(v6("::ffff:127.0.0.1", 40000), v6("::ffff:127.0.0.1", 7131), "01", 1001, "77", true), true, 1001},
    };
    for (const auto& c : cases) {
        // A new lookup for each case keeps entries found in an earlier table out of this one.
        qor::TableLookup found;
        qor::lookup_socket_table(kHeading + c.table, peer, ours, found);
        const auto owner = qor::socket_owner(found);
        // User 0 is a valid answer, so whether there is an owner is tested apart from its value.
        if (c.uid < 0) {
            EXPECT_FALSE(owner) << c.what;
        } else {
            ASSERT_TRUE(owner) << c.what;
            EXPECT_EQ(*owner, static_cast<uid_t>(c.uid)) << c.what;
        }
    }
    // IPv6 ends of their own.
    const auto p6 = v6("::1", 50000), o6 = v6("::1", 7131);
    qor::TableLookup found;
    qor::lookup_socket_table(kHeading + row(p6, o6, "01", 33, "5", true), p6, o6, found);
    ASSERT_TRUE(qor::socket_owner(found));
    EXPECT_EQ(*qor::socket_owner(found), 33u);
}

namespace {

// A connection on loopback: the client's end made by user `uid` in a child
// that holds it open until told to close it.
struct Connection {
    // A value of -1 means nothing is open. The last of these is the pipe's writing end; closing it
    // tells the child to finish.
    int listener = -1, server = -1, tell = -1;
    pid_t child = -1;
    qor::SocketEnd client_end, server_end;
    Connection(int family, uid_t uid) {
        listener = socket(family, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, so the system picks a free one.
        sockaddr_storage a{};
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&a);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
        }
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
        // Listening starts before the fork, so the child's connect can complete from the queue
        // even if the parent has not reached accept yet.
        EXPECT_EQ(listen(listener, 1), 0);
        // This puts the chosen port into the address, which the child then inherits and connects
        // to.
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        child = fork();
        if (child == 0) {
            // The child must drop its copy of the writing end, or its read below would never see
            // the pipe close.
            close(p[1]);
            // The user is changed before the socket is made, because a socket belongs to the user
            // who creates it.
            if (setuid(uid) != 0) _exit(1);
            const int c = socket(family, SOCK_STREAM, 0);
            if (connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) _exit(2);
            // Nothing is ever written to the pipe: the read blocks until the parent closes its
            // end, and this keeps the connection open meanwhile.
            char b;
            (void)!read(p[0], &b, 1);
            close(c);
            // Leaving with _exit keeps the child from running the test program's exit handlers and
            // flushing its copied output.
            _exit(0);
        }
        close(p[0]);
        tell = p[1];
        server = accept(listener, nullptr, nullptr);
        EXPECT_GE(server, 0);
        sockaddr_storage e{};
        socklen_t el = sizeof e;
        getpeername(server, reinterpret_cast<sockaddr*>(&e), &el);
        client_end = end_of(e);
        // The call before stored the size of the address it wrote here, so the full room is given
        // again.
        el = sizeof e;
        getsockname(server, reinterpret_cast<sockaddr*>(&e), &el);
        server_end = end_of(e);
    }
    // Builds the same form as v4 and v6 do, with IPv4 mapped and the port turned to host order, so
    // ends from either source compare alike.
    static qor::SocketEnd end_of(const sockaddr_storage& e) {
        qor::SocketEnd out;
        if (e.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&e);
            out.addr[10] = out.addr[11] = 0xff;
            std::memcpy(out.addr.data() + 12, &in->sin_addr, 4);
            out.port = ntohs(in->sin_port);
        } else {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&e);
            std::memcpy(out.addr.data(), &in6->sin6_addr, 16);
            out.port = ntohs(in6->sin6_port);
        }
        return out;
    }
    void close_client() {
        // The pipe is closed before the wait; the other way round the parent would wait for a
        // child that is still waiting for it. Once waitpid returns, the client's socket is closed.
        // Resetting both members lets the destructor call this again without effect.
        if (tell >= 0) close(tell);
        tell = -1;
        if (child > 0) waitpid(child, nullptr, 0);
        child = -1;
    }
    ~Connection() {
        close_client();
        close(server);
        close(listener);
    }
};

}  // namespace

// The kernel names the owner of the peer's socket of a live connection, as
// the tables do, and no user once that socket is closed or for a pair that
// no connection has.
TEST(PeerTable, TheKernelNamesTheOwnerOfALiveConnectionsSocket) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        Connection c(family, 65534);
        const auto live = qor::ask_kernel(c.client_end, c.server_end);
        // First the query itself must have been answered; whether it found an owner is a separate
        // question.
        ASSERT_TRUE(live);
        ASSERT_TRUE(qor::socket_owner(*live));
        EXPECT_EQ(*qor::socket_owner(*live), 65534u);
        auto none = c.client_end;
        // Any port other than the client's own makes a pair without a connection; the choice keeps
        // it different even if the client has port 1.
        none.port = c.client_end.port == 1 ? 2 : 1;
        const auto missing = qor::ask_kernel(none, c.server_end);
        // A pair nobody uses is still an answer, one with no entries, and not a failed query.
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->entries, 0);
        // Only the client's end closes here. The server's descriptor stays open, so the kernel may
        // still hold an entry for the pair, but with no socket behind it.
        c.close_client();
        const auto closed = qor::ask_kernel(c.client_end, c.server_end);
        ASSERT_TRUE(closed);
        EXPECT_FALSE(qor::socket_owner(*closed)) << "a closed socket names nobody";
    }
}
