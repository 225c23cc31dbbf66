#include "common/peer.h"

#include "common/kvlout.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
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
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return true;
    return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}

bool trusted(const Addr& peer, const std::string& install_dir) {
    const std::string file = install_dir + "/" + std::string(kTrustedHostsFile);
    std::vector<Addr> allowed;
    struct stat st;
    if (stat(file.c_str(), &st) != 0 && errno == ENOENT) {
        if (is_loopback(peer)) return true;
        add_own(allowed);
    } else {
        // A file that exists but cannot be read trusts no one.
        std::ifstream in(file);
        std::string word;
        while (in >> word) {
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

bool service_peer_allowed(int fd, const std::string& install_dir, std::string_view service) {
    if (peer_trusted(fd, install_dir)) return true;
    Addr peer{};
    std::string who = peer_of(fd, peer) ? text_of(peer) : std::string("an unknown peer");
    kvl_log_line(std::string(service) + ": connection from " + who + " refused: the host is not trusted", 1);
    return false;
}

}  // namespace qor
