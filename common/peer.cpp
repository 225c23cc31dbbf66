/*
 * Finds out who is at the other end of a connection and lets a service take on that user's rights.
 * serve_as_peer first has identify_peer check the peer's host and name a user, then
 * take_on_peer_rights changes the process to that user. The owner of a socket on this host comes
 * from a kernel query or, failing that, from the tables under /proc; a peer elsewhere is judged by
 * its port. Addresses share one 16-byte form, so IPv4 and IPv6 ends compare directly. A refusal
 * carries its reason in PeerUser for the log.
 */
#include "common/peer.h"

#include "common/kvlout.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sstream>
#include <charconv>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qor {
namespace {

// Every address as its IPv6 form (IPv4 addresses mapped), so that one
// comparison serves both families.
using Addr = std::array<unsigned char, 16>;

Addr mapped_v4(const in_addr& a) {
    Addr out{};
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a, 4);
    return out;
}

bool to_addr(const sockaddr* sa, Addr& out) {
    if (sa->sa_family == AF_INET) {
        out = mapped_v4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        return true;
    }
    return false;
}

bool is_v4(const Addr& a) {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.data(), prefix, 12) == 0;
}

// The whole 127.x.x.x range counts for IPv4, but only ::1 for IPv6.
bool is_loopback(const Addr& a) {
    if (is_v4(a)) return a[12] == 127;
    static constexpr Addr one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a == one;
}

void add_resolved(const std::string& name, std::vector<Addr>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A name that does not resolve adds nothing, so for the callers it simply matches no address.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return;
    for (addrinfo* p = res; p; p = p->ai_next) {
        Addr a;
        if (to_addr(p->ai_addr, a)) out.push_back(a);
    }
    freeaddrinfo(res);
}

// This host's own addresses: its interfaces and what its name resolves to.
void add_own(std::vector<Addr>& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* p = list; p; p = p->ifa_next) {
            Addr a;
            if (p->ifa_addr && to_addr(p->ifa_addr, a)) out.push_back(a);
        }
        freeifaddrs(list);
    }
    // Zeroed and with its last byte held back, so the name is ended even when it is cut.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) add_resolved(host, out);
}

std::string text_of(const Addr& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (is_v4(a))
        inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
    else
        inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
    return buf;
}

// The peer's address; false when the descriptor has no internet peer.
bool peer_of(int fd, Addr& out) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    return to_addr(reinterpret_cast<const sockaddr*>(&ss), out);
}

// A socket whose peer cannot be told (getpeername fails on a socket) is
// not trusted; anything that is not an internet socket has no remote peer.
bool internet_socket(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // When the family cannot be read the socket counts as an internet one, so the callers go on to
    // ask for its peer and refuse if that fails too.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return true;
    return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}

bool trusted(const Addr& peer, const std::string& install_dir) {
    const std::string file = install_dir + "/" + std::string(kTrustedHostsFile);
    std::vector<Addr> allowed;
    struct stat st;
    // Only a missing file brings in the default, which is loopback and this host's own addresses.
    // Once the file exists its list is complete, so even loopback must be named in it.
    if (stat(file.c_str(), &st) != 0 && errno == ENOENT) {
        if (is_loopback(peer)) return true;
        add_own(allowed);
    } else {
        // A file that exists but cannot be read trusts no one.
        std::ifstream in(file);
        std::string word;
        while (in >> word) {
            // A word that begins with # drops the rest of its line; a # further inside a word does
            // not.
            if (word[0] == '#') {
                std::getline(in, word);
                continue;
            }
            add_resolved(word, allowed);
        }
    }
    for (const Addr& a : allowed)
        if (a == peer) return true;
    return false;
}

}  // namespace

bool peer_trusted(int fd, const std::string& install_dir) {
    // A file, a pipe or a local socket has no remote host to check and passes.
    if (!internet_socket(fd)) return true;
    Addr peer;
    if (!peer_of(fd, peer)) return false;
    return trusted(peer, install_dir);
}

bool is_this_host(const std::string& host) {
    std::vector<Addr> named, own;
    add_resolved(host, named);
    add_own(own);
    for (const Addr& a : named) {
        if (is_loopback(a)) return true;
        for (const Addr& o : own)
            if (a == o) return true;
    }
    return false;
}

namespace {

// The socket tables of this host's network namespace.
constexpr std::array<const char*, 2> kSocketTables = {"/proc/net/tcp", "/proc/net/tcp6"};
constexpr std::string_view kEstablished = "01";

std::optional<std::uint32_t> hex_word(std::string_view text) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    // The whole text must be hex digits: "1F90" gives 8080, while "1F9x" and the empty text give
    // nothing.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each 32-bit
// group is the address's bytes as this host's byte order reads them.
std::optional<SocketEnd> parse_end(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view addr = text.substr(0, colon);
    const auto port = hex_word(text.substr(colon + 1));
    if (!port || (addr.size() != 8 && addr.size() != 32)) return std::nullopt;
    SocketEnd end;
    end.port = static_cast<int>(*port);
    unsigned char bytes[16];
    for (std::size_t g = 0; g < addr.size() / 8; ++g) {
        const auto w = hex_word(addr.substr(8 * g, 8));
        if (!w) return std::nullopt;
        // Copying the number's bytes undoes the printing: on a little-endian host "0100007F"
        // becomes 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(bytes + 4 * g, &*w, 4);
    }
    if (addr.size() == 8) {
        in_addr a;
        std::memcpy(&a, bytes, 4);
        end.addr = mapped_v4(a);
    } else {
        std::memcpy(end.addr.data(), bytes, 16);
    }
    return end;
}

bool same_end(const SocketEnd& a, const SocketEnd& b) { return a.port == b.port && a.addr == b.addr; }

bool end_of(int fd, bool peer, SocketEnd& out) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                        : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0 || !to_addr(reinterpret_cast<const sockaddr*>(&ss), out.addr)) return false;
    // Ports are kept in host order, as parse_end yields them, so that same_end can compare the two
    // kinds.
    out.port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&ss)->sin_port
                                             : reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return true;
}

bool own_address(const Addr& a) {
    if (is_loopback(a)) return true;
    std::vector<Addr> own;
    add_own(own);
    for (const Addr& o : own)
        if (o == a) return true;
    return false;
}

TableLookup read_tables(const SocketEnd& peer, const SocketEnd& ours) {
    // One count runs over both tables, because an IPv4 connection held by an IPv6 socket is listed
    // in tcp6 with mapped addresses. A table that cannot be opened reads as empty and adds
    // nothing.
    TableLookup found;
    for (const char* table : kSocketTables) {
        std::ifstream in(table);
        std::stringstream text;
        text << in.rdbuf();
        lookup_socket_table(text.str(), peer, ours, found);
    }
    return found;
}

// Asks the kernel for the socket of `family` whose local end is `local` and
// whose remote end is `remote`: a lookup of that one socket, where reading
// the tables walks every socket of the host.  True when it answered;
// `found` then holds the socket (one entry) or nothing.
bool ask_kernel(int family, const SocketEnd& local, const SocketEnd& remote, TableLookup& found) {
    const int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0) return false;
    // recvfrom gives up after one second; n is then negative and the query counts as unanswered.
    const timeval limit{1, 0};
    (void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = static_cast<std::uint8_t>(family);
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_sport = htons(static_cast<std::uint16_t>(local.port));
    ask.req.id.idiag_dport = htons(static_cast<std::uint16_t>(remote.port));
    // An IPv4 request carries only the last 4 bytes of the mapped form (from 12, length 4), an
    // IPv6 request all 16.
    const std::size_t from = family == AF_INET ? 12 : 0;
    std::memcpy(ask.req.id.idiag_src, local.addr.data() + from, 16 - from);
    std::memcpy(ask.req.id.idiag_dst, remote.addr.data() + from, 16 - from);
    // Without a cookie the socket is matched by its addresses and ports alone.
    ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) unsigned char answer[8192];
    ssize_t n = ::sendto(s, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    sockaddr_nl sender{};
    if (n == static_cast<ssize_t>(sizeof ask)) {
        socklen_t len = sizeof sender;
        do n = ::recvfrom(s, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&sender), &len);
        while (n < 0 && errno == EINTR);
    }
    ::close(s);
    // Only the kernel's own answer counts.
    if (n <= 0 || sender.nl_pid != 0) return false;
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(h, static_cast<std::uint32_t>(n))) return false;
    // ENOENT is a full answer, namely no such socket: true, with found unchanged. Another error
    // gives false, and the peer is then looked for in the tables.
    if (h->nlmsg_type == NLMSG_ERROR)
        return static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    ++found.entries;
    // A socket that is closing, or that no process holds any longer (inode 0), counts as an entry
    // but not as live, which keeps socket_owner from naming a user.
    if (m->idiag_state == TCP_ESTABLISHED && m->idiag_inode != 0) {
        ++found.live;
        found.uid = static_cast<uid_t>(m->idiag_uid);
    }
    return true;
}

}  // namespace

std::optional<TableLookup> ask_kernel(const SocketEnd& local, const SocketEnd& remote) {
    const bool v4 = is_v4(local.addr) && is_v4(remote.addr);
    TableLookup found;
    bool answered = false;
    for (const int family : {AF_INET, AF_INET6}) {
        // An IPv4 connection may be held by an IPv4 or an IPv6 socket, so mapped ends are asked
        // for in both families, other ends only in IPv6.
        if (family == AF_INET && !v4) continue;
        // No answer differs from an empty one: std::nullopt says that the kernel could not be
        // asked, a result with 0 entries that it knows no such socket.
        if (!ask_kernel(family, local, remote, found)) return std::nullopt;
        answered = true;
        if (found.entries > 0) break;
    }
    if (!answered) return std::nullopt;
    return found;
}

namespace {

// The tables are read in pieces while other sockets come and go, and such a
// reading may pass over an entry or show one twice; a peer of this host is
// looked for again a few times before the connection is refused.  A socket
// that is really closed or orphaned stays so.
TableLookup look_up_peer(const SocketEnd& peer, const SocketEnd& ours, bool local_peer) {
    // A live socket the kernel names at once needs no reading of the
    // tables; anything else is looked for in them as it always was.
    if (local_peer)
        if (const auto asked = ask_kernel(peer, ours); asked && socket_owner(*asked)) return *asked;
    constexpr int kReadings = 8;
    constexpr useconds_t kPause = 5000;
    // The peer's end is passed as the local one because the peer's own socket is wanted; this
    // service's socket has the two ends the other way round and does not match.
    TableLookup found = read_tables(peer, ours);
    // The first reading is followed by up to 7 more, 5 ms apart, so by at least 35 ms of pauses
    // when none succeeds. Each reading starts a new count. A peer elsewhere gets just the one
    // reading.
    for (int i = 1; local_peer && i < kReadings && !socket_owner(found); ++i) {
        usleep(kPause);
        found = read_tables(peer, ours);
    }
    return found;
}

void log_refusal(std::string_view service, std::string_view log_name, const PeerUser& who) {
    const std::string line = std::string(service) + ": connection from " + who.host + " port " +
                             std::to_string(who.port) + " refused: " + who.reason;
    if (log_name.empty())
        kvl_log_line(line, 1);
    else
        kvl_log_line_to(log_name, line, 1);
}

}  // namespace

// Adds to found without clearing it, so that read_tables can total several tables.
void lookup_socket_table(std::string_view table, const SocketEnd& local, const SocketEnd& remote, TableLookup& found) {
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        // sl local remote state queues timer retransmits uid timeout inode
        std::istringstream words(line);
        std::string sl, l, r, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(words >> sl >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
        const auto le = parse_end(l), re = parse_end(r);
        if (!le || !re || !same_end(*le, local) || !same_end(*re, remote)) continue;
        // Counted before the state is looked at, so a matching socket that is closing gives 1
        // entry and 0 live.
        ++found.entries;
        if (state != kEstablished || inode == "0") continue;
        std::uint32_t owner = 0;
        const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
        if (ec != std::errc{} || end != uid.data() + uid.size()) continue;
        ++found.live;
        found.uid = static_cast<uid_t>(owner);
    }
}

std::optional<uid_t> socket_owner(const TableLookup& found) {
    // Two entries for the same ends give no owner even when both name the same user; look_up_peer
    // then reads the tables again for a peer of this host.
    if (found.entries != 1 || found.live != 1) return std::nullopt;
    return found.uid;
}

PeerUser identify_peer(int fd, const std::string& install_dir) {
    PeerUser who;
    if (!internet_socket(fd)) return who;
    who.internet = true;
    SocketEnd peer, ours;
    if (!end_of(fd, true, peer) || !end_of(fd, false, ours)) {
        who.refused = true;
        who.host = "an unknown peer";
        who.reason = "the peer cannot be told";
        return who;
    }
    who.host = text_of(peer.addr);
    who.port = peer.port;
    auto refuse = [&](std::string why) {
        who.refused = true;
        who.reason = std::move(why);
        return who;
    };
    if (!trusted(peer.addr, install_dir)) return refuse("the host is not trusted");
    const TableLookup found = look_up_peer(peer, ours, own_address(peer.addr));
    // An entry means that the peer's socket is on this host, so its owner decides and the port
    // plays no part.
    if (found.entries > 0) {
        const auto owner = socket_owner(found);
        if (!owner) return refuse("the peer's socket is closed, orphaned or not its own");
        who.uid = *owner;
    } else if (own_address(peer.addr)) {
        return refuse("no socket of this host holds the connection");
    } else if (peer.port >= kFirstOrdinaryPort) {
        return refuse("a user of another host is served only from a reserved port, as root");
    } else {
        // A reserved port on another host stands for root there; this rests on that host having
        // passed the check above.
        who.uid = 0;
    }
    // become_user needs the passwd entry for the name and the group, so a user without one is
    // turned away here already.
    if (getpwuid(who.uid) == nullptr) return refuse("user " + std::to_string(who.uid) + " has no passwd entry");
    return who;
}

bool become_user(uid_t uid) {
    // getpwuid may return null for an unknown user without setting errno; cleared first, a 0 that
    // remains means not found and becomes ENOENT.
    errno = 0;
    const passwd* pw = getpwuid(uid);
    if (pw == nullptr) {
        if (errno == 0) errno = ENOENT;
        return false;
    }
    // Copied out because pw points to storage that a later passwd lookup may overwrite.
    const std::string name = pw->pw_name;
    const gid_t gid = pw->pw_gid;
    // Groups come before the user: after setuid the process would no longer have the right to
    // change them. A failure part-way can leave the groups already changed, so a caller that gets
    // false must not go on serving.
    if (initgroups(name.c_str(), gid) != 0) return false;
    if (setgid(gid) != 0) return false;
    if (setuid(uid) != 0) return false;
    // Root's rights must be gone for good.
    if (uid != 0 && (setuid(0) == 0 || geteuid() != uid)) {
        // A setuid(0) that succeeds sets no errno, so one is supplied for the message in
        // take_on_peer_rights.
        errno = EPERM;
        return false;
    }
    return true;
}

bool service_peer_user(int fd, const std::string& install_dir, std::string_view service, std::string_view log_name,
                       PeerUser& who) {
    who = identify_peer(fd, install_dir);
    if (!who.refused) return true;
    log_refusal(service, log_name, who);
    return false;
}

bool serve_as_peer(int fd, const std::string& install_dir, std::string_view service, std::string_view log_name) {
    PeerUser who;
    return service_peer_user(fd, install_dir, service, log_name, who) && take_on_peer_rights(who, service, log_name);
}

bool take_on_peer_rights(PeerUser& who, std::string_view service, std::string_view log_name) {
    // Nothing changes for a descriptor without an internet peer, for root as the peer, or when the
    // process already runs as that user. With root as the peer the service keeps the rights it
    // has.
    if (!who.internet || who.uid == 0 || who.uid == geteuid()) return true;
    if (geteuid() != 0)
        who.reason = "this service runs as user " + std::to_string(geteuid()) + " and cannot take on another's rights";
    else if (become_user(who.uid))
        return true;
    else
        who.reason = std::string("its user's rights could not be taken on: ") + std::strerror(errno);
    log_refusal(service, log_name, who);
    return false;
}

bool user_in_group(uid_t uid, gid_t g) {
    const passwd* pw = getpwuid(uid);
    if (pw == nullptr) return false;
    if (pw->pw_gid == g) return true;
    const std::string name = pw->pw_name;
    const gid_t primary = pw->pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When 64 places are too few getgrouplist fails and puts the number needed into count, which
    // sizes the second try.
    if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) return false;
    }
    // Cut to the number really filled, so that the unused zero entries are not taken for group 0.
    groups.resize(static_cast<std::size_t>(count));
    for (gid_t x : groups)
        if (x == g) return true;
    return false;
}

}  // namespace qor
