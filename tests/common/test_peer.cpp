// The socket tables as the services read them to tell who is connected.
#include "common/peer.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

qor::SocketEnd v4(const char* addr, int port) {
    qor::SocketEnd e;
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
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
    for (std::size_t g = six ? 0 : 3; g < 4; ++g) {
        std::uint32_t w;
        std::memcpy(&w, e.addr.data() + 4 * g, 4);
        std::snprintf(b, sizeof b, "%08X", w);
        out += b;
    }
    std::snprintf(b, sizeof b, ":%04X", e.port);
    return out + b;
}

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
        qor::TableLookup found;
        qor::lookup_socket_table(kHeading + c.table, peer, ours, found);
        const auto owner = qor::socket_owner(found);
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
