// TCP service ports by name.  Every client and server of the system's TCP
// services finds its port here: the file `services` of the install directory
// (services(5) syntax) first, then the system's services database.
#pragma once

#include <string>
#include <string_view>

namespace qor {

// The TCP port (host order) of the named service, or -1 when neither the
// install directory's `services` file nor the services database knows it.
[[nodiscard]] int service_port(std::string_view name, const std::string& install_dir);

// Connects a TCP stream socket to the named service on `host` (its first
// IPv4 address); as root to another host than loopback, from a reserved port
// (512 to 1023), as that host serves root only from one.  0 with the socket in `sock`, or an errno value: ENOENT
// when the service is not known, EHOSTUNREACH when the host's name is not.
[[nodiscard]] int connect_service(const std::string& host, std::string_view name, const std::string& install_dir,
                                  int& sock);

// A service ends a connection it refuses before its first answer (its own
// log says why); the client then says so with this text and ends with
// kRefusedStatus.
inline constexpr int kRefusedStatus = 255;
[[nodiscard]] inline std::string refused_by(const std::string& host) { return "refused by " + host; }

// Waits for the first byte of a service's first answer (leaving it to be
// read): false when the service ended the connection without sending one.
[[nodiscard]] bool service_answered(int sock);

}  // namespace qor
