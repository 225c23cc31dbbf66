/*
 * Turns a service name into a TCP port and connects to it. connect_service gets the port from
 * service_port, resolves the host to one IPv4 address, then lets connect_from make a socket for
 * each attempt, walking the reserved ports when needs_reserved_port asks for it. Failures inside
 * connect_from travel in errno, which connect_service returns as its own result; `sock` is set
 * only on success.
 */
#include "common/services.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "common/runctl.h"

namespace qor {

namespace {

// Looks the name up in one services(5) file: "name port/proto [aliases] [# ...]".
int from_file(std::string_view name, const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string service, portproto;
        if (!(words >> service >> portproto)) continue;
        auto slash = portproto.find('/');
        // An entry for another protocol is passed over, so a udp line does not hide a later tcp
        // line of the same name.
        if (slash == std::string::npos || portproto.compare(slash + 1, std::string::npos, "tcp") != 0) continue;
        bool match = service == name;
        for (std::string alias; !match && words >> alias;) match = alias == name;
        if (!match) continue;
        std::string digits = portproto.substr(0, slash);
        // At most five digits reach std::stoi, so it cannot overflow; 99999 still gets through
        // here and is refused by the range test below.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        int port = std::stoi(digits);
        if (port >= 1 && port <= 65535) return port;
    }
    return -1;
}

// Root's connections to another host come from a reserved port, which that
// host takes as root's word; to this host the socket tables tell the user.
constexpr int kFirstReservedPort = 512, kReservedPorts = 512;

bool needs_reserved_port(const sockaddr_in& to) {
    // The top byte of the address in host order is 127 for the whole loopback network, not just
    // 127.0.0.1.
    return geteuid() == 0 && (ntohl(to.sin_addr.s_addr) >> 24) != 127;
}

// One try from `port` (0: any ordinary port): the socket, or -1 with errno.
int connect_from(const sockaddr_in& to, int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (port > 0) {
        const int on = 1;
        (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(static_cast<std::uint16_t>(port));
        // Binding before connect fixes the local port that the peer sees; errno is saved because
        // the caller decides from it whether to try another port.
        if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            const int e = errno;
            close(s);
            errno = e;
            return -1;
        }
    }
    int r;
    do {
        r = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (r != 0 && retry_interrupted());
    if (r != 0) {
        const int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

// The ports of a reserved range in use, or whose last connection to the
// same peer is still winding down, are passed over.
bool port_taken(int e) { return e == EADDRINUSE || e == EADDRNOTAVAIL || e == EACCES; }

}  // namespace

int service_port(std::string_view name, const std::string& install_dir) {
    if (!install_dir.empty()) {
        if (int p = from_file(name, install_dir + "/services"); p > 0) return p;
    }
    std::string n(name);
    struct servent se, *res = nullptr;
    char buf[4096];
    if (getservbyname_r(n.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res) return ntohs(static_cast<uint16_t>(res->s_port));
    return -1;
}

bool service_answered(int sock) {
    for (;;) {
        char c;
        const ssize_t r = recv(sock, &c, 1, MSG_PEEK);
        if (r < 0 && retry_interrupted()) continue;
        // 0 means the peer closed without sending; an error other than an interruption counts as
        // no answer too.
        return r > 0;
    }
}

int connect_service(const std::string& host, std::string_view name, const std::string& install_dir, int& sock) {
    const int port = service_port(name, install_dir);
    if (port < 0) return ENOENT;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return EHOSTUNREACH;
    sockaddr_in a{};
    std::memcpy(&a, res->ai_addr, sizeof a);
    freeaddrinfo(res);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (needs_reserved_port(a)) {
        // Starting at a place taken from the process id spreads concurrent processes over the
        // range. With pid 1000, first is 488 and the first port tried is 1000; at i = 24 the sum
        // wraps and port 512 is tried.
        const int first = static_cast<int>(getpid() % kReservedPorts);
        for (int i = 0; i < kReservedPorts; ++i) {
            const int s = connect_from(a, kFirstReservedPort + (first + i) % kReservedPorts);
            if (s >= 0) {
                sock = s;
                return 0;
            }
            // Only a port conflict justifies another port; a refused connection, for example,
            // would fail the same way from each of them.
            if (!port_taken(errno)) return errno;
        }
        return EADDRINUSE;
    }
    const int s = connect_from(a, 0);
    if (s < 0) return errno;
    sock = s;
    return 0;
}

}  // namespace qor
