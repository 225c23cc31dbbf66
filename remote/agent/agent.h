// remote/agent/: the remote agent `rqorio` and its request families (files,
// listings and index trees, consoles, the proxy of a handed-over run).  It
// may include common/ and, of the engines, only the switch table search;
// nothing of the restore engine, the screens or the definition store.
//
// The remote agent `rqorio`: one process per connection serves the requests
// of another host's programs on this host's files, directories, indexes,
// accounts, processes and running engines.  Every word on the connection is
// a 32-bit big-endian number; the request codes are the client's
// (common/rio.h).
//
// The agent is started as root for whoever connects, so it finds out who
// that is and serves the connection with that user's rights: the peer
// against the trusted hosts and its user from the socket tables, then the
// user's groups, gid and uid taken on before the first request.  The
// exceptions: a first request that wakes the scheduler is served as root and
// ends the connection, and members of the install directory's group may stop
// the system's runs (SIGTERM through a helper that keeps root's right to do
// only that).  It also checks what it is asked: every announced length
// against its limit (an oversized request is drained or the connection
// ended, never read as further requests), signals only to the system's own
// programs, console texts only to the user's own terminals, and in service
// mode nothing that would write to or read from the connection as if it were
// a console.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/peer.h"
#include "remote/agent/index_tree.h"

namespace qor::agent {

// Result of one request: go on with the next one, or end the connection
// with this exit status.
inline constexpr int kGoOn = -1;

// Exit statuses of the listing family.
inline constexpr int kExitShortLength = 41, kExitShortPayload = 42, kExitShortResponse = 43;

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] bool read_word(std::int32_t& w);
    [[nodiscard]] bool read_bytes(std::string& out, std::size_t n);
    // Reads and drops n bytes; false when the connection fails first or n is
    // beyond what is worth reading (the connection is then to be ended).
    [[nodiscard]] bool drain(std::size_t n);
    [[nodiscard]] bool write_word(std::int32_t w);
    [[nodiscard]] bool write_bytes(std::string_view b);

private:
    int fd_;
};

struct Agent {
    Connection conn{0};
    bool service_mode = true;  // the connection is standard input and output
    bool proxy = false;        // the connection was opened to a remote engine
    bool end_seen = false;     // the peer ended the connection with request 3
    int open_fd = -1;          // the connection's open file
    std::int32_t own_id = 0;   // this process, or the run id in proxy mode
    std::string install_dir;
    bool symlinks = true;
    int terminator = -1;       // the helper that stops runs for the install group's members
    pid_t terminator_pid = -1;
    IndexTree tree;

    Agent() = default;
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
    ~Agent() {
        close_file();
        stop_terminator();
    }
    void stop_terminator();
    void close_file();
};

// Serves requests until the connection ends; the exit status.
[[nodiscard]] int serve(Agent& a);

// Serves the connection of an identified peer with that user's rights, and
// the exceptions above; the exit status.
[[nodiscard]] int serve_peer(Agent& a, PeerUser& who);

// SIGTERM to a process of this install directory's programs through the
// helper: 0, or -1 when it is refused or fails.
[[nodiscard]] std::int32_t terminate_run(Agent& a, std::int32_t pid);

// Waits until `fd` can be read, passing a safe point (the proxy's signal
// work) at least every fraction of a second while it waits.  False when
// the peer of `watched` (when not -1) has closed its end or sent something
// first.
bool await_input(int fd, int watched = -1);

// Proxy mode: `rqorio <program> <host> <run id> <ik flag> <arguments...>`.
// Starts the run on the other host and relays its console until it ends;
// the run's exit status.
[[nodiscard]] int run_proxy(Agent& a, int argc, char** argv);

// The families, each reading its own operands after the code word.
[[nodiscard]] int file_operation(Agent& a, std::uint32_t code);
[[nodiscard]] int generic_request(Agent& a, std::uint32_t code);
[[nodiscard]] int listing_request(Agent& a, std::uint32_t code);
[[nodiscard]] int console_request(Agent& a, std::uint32_t code);
[[nodiscard]] int status_request(Agent& a, std::uint32_t code);

// The kind of a path as request 16 answers it, following symbolic links a
// bounded number of times, each relative to the link's own directory.
[[nodiscard]] std::int32_t path_kind(const std::string& path);

}  // namespace qor::agent
