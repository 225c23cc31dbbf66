// Who may talk to the system's TCP services, and as whom.  Every service the
// internet daemon starts is started as root, so each one checks its peer
// before it reads a request: the host must be one named in the install
// directory's `trustedhosts` file (one host name or address a line, `#`
// starts a comment), or, when there is no such file, loopback or one of this
// host's own addresses; and the user at the other end is found out, so that
// the connection is served with that user's rights only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qor {

inline constexpr std::string_view kTrustedHostsFile = "trustedhosts";

// Whether the peer of the connection on `fd` may be served.  A descriptor
// that is not an internet socket (a pipe, a terminal, a UNIX-domain socket)
// has no remote peer and is trusted.
[[nodiscard]] bool peer_trusted(int fd, const std::string& install_dir);

// The user at the other end of a service's connection.
struct PeerUser {
    bool internet = false;  // false: no remote peer (a pipe, a terminal); the caller's own rights
    bool refused = false;
    uid_t uid = 0;
    std::string host;       // the peer's address as text
    int port = 0;
    std::string reason;     // why it is refused
};

// Finds out who is connected on `fd`: the host must be trusted; a peer on
// this host is the owner of its socket in the socket tables (an established
// entry with a socket behind it, exactly one); a peer of another host is that
// host's root when it comes from a reserved port, and refused otherwise.
[[nodiscard]] PeerUser identify_peer(int fd, const std::string& install_dir);

// One end of a TCP connection: the address in its IPv6 form (IPv4 mapped)
// and the port.
struct SocketEnd {
    std::array<unsigned char, 16> addr{};
    int port = 0;
};

// What the socket table text (the format of /proc/net/tcp and tcp6) says of
// the socket whose local end is `local` and whose remote end is `remote`:
// `entries` counts the entries for that pair, `live` those established with a
// non-zero inode, and `uid` is the owner of the last live one.
struct TableLookup {
    int entries = 0;
    int live = 0;
    uid_t uid = 0;
};
void lookup_socket_table(std::string_view table, const SocketEnd& local, const SocketEnd& remote, TableLookup& found);

// The same, asked of the kernel for that one socket (in either family an
// IPv4 connection's socket may have), without walking the tables: nothing
// when the kernel could not be asked.
[[nodiscard]] std::optional<TableLookup> ask_kernel(const SocketEnd& local, const SocketEnd& remote);

// The owner of that socket: a user only when exactly one live entry and no
// other names the pair.
[[nodiscard]] std::optional<uid_t> socket_owner(const TableLookup& found);

// Ports below this one are bound only by root.
inline constexpr int kFirstOrdinaryPort = 1024;

// The connection's process takes on the user's rights for good: groups, gid
// and uid, each checked.  False (errno set) when any step fails, or when the
// user has no passwd entry.
[[nodiscard]] bool become_user(uid_t uid);

// The service's start: the peer is identified; a refusal is one line in the
// service's log (`log_name` under log/) and false.  On success `who` holds
// the user, whose rights the caller takes on (become_user) when it is not
// root, at the point its exceptions allow.
[[nodiscard]] bool service_peer_user(int fd, const std::string& install_dir, std::string_view service,
                                     std::string_view log_name, PeerUser& who);

// Takes on the identified user's rights when it is not root (nor the
// service's own user); a failure is logged as a refusal.
[[nodiscard]] bool take_on_peer_rights(PeerUser& who, std::string_view service, std::string_view log_name);

// The whole check of a service that has no exceptions: the peer is
// identified and, when it is not root, the process becomes that user.
[[nodiscard]] bool serve_as_peer(int fd, const std::string& install_dir, std::string_view service,
                                 std::string_view log_name);

// Whether the user (by passwd entry and the group database) is a member of
// group `g`.
[[nodiscard]] bool user_in_group(uid_t uid, gid_t g);

// Whether `host` names this host: one of its addresses, loopback included.
[[nodiscard]] bool is_this_host(const std::string& host);

}  // namespace qor
