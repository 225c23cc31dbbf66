// Who may talk to the system's TCP services.  Every service the internet
// daemon starts runs with root's rights on behalf of whoever connects, so
// each one checks its peer before it reads a request: the hosts named in the
// install directory's `trustedhosts` file (one host name or address a line,
// `#` starts a comment), or, when there is no such file, the loopback
// addresses and this host's own addresses.
#pragma once

#include <string>
#include <string_view>

namespace qor {

inline constexpr std::string_view kTrustedHostsFile = "trustedhosts";

// Whether the peer of the connection on `fd` may be served.  A descriptor
// that is not an internet socket (a pipe, a terminal, a UNIX-domain socket)
// has no remote peer and is trusted.
[[nodiscard]] bool peer_trusted(int fd, const std::string& install_dir);

// The check of a service at its start: true when the peer may be served;
// otherwise a log line names the service and the peer, and false.
[[nodiscard]] bool service_peer_allowed(int fd, const std::string& install_dir, std::string_view service);

// Whether `host` names this host: one of its addresses, loopback included.
[[nodiscard]] bool is_this_host(const std::string& host);

}  // namespace qor
