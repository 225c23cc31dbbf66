#include "db/client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include "common/rio.h"
#include "common/services.h"
#include "db/dblog.h"
#include "common/paths.h"
#include "common/proc.h"
#include "common/runctl.h"

using namespace qor::db;

std::vector<KvlOpenPair> kvldb_open_list;
int kvldb_num_open_list = 0;
int kvldblocal = 0;
int pipe_count = 0;
std::uint8_t kvlboolean[kConditionSize];
std::uint16_t kvlconv = 0;
KvlLoop* kvldefloop = nullptr;
int kvldefnum = 0;
int kvldb_accept_timeout_ms = 30000;
int kvldb_big_endian_wire = 0;

namespace {

// Connections that speak big-endian whatever this host's order.
std::vector<int> big_endian_socks;

Words words_of(int sock) {
    if (qor::layout::host_is_big) return Words{false};
    bool big = std::find(big_endian_socks.begin(), big_endian_socks.end(), sock) != big_endian_socks.end();
    return Words{big};
}

// Private servers' connections, on which a close loop request is not waited
// for; and those of them whose last close loop reply is still to be read.
// Over TCP a request sent behind an unanswered one would wait for the
// acknowledgement of the first.
std::vector<int> unawaited_socks;
std::vector<int> owing_socks;

bool listed(const std::vector<int>& socks, int sock) { return std::find(socks.begin(), socks.end(), sock) != socks.end(); }

// A new connection on `sock`, which may be a number an earlier one had.
void note_connection(int sock, bool local) {
    std::erase(big_endian_socks, sock);
    if (kvldb_big_endian_wire) big_endian_socks.push_back(sock);
    std::erase(owing_socks, sock);
    std::erase(unawaited_socks, sock);
    if (local) unawaited_socks.push_back(sock);
}

// The private servers this process started, by connection, and those whose
// connection is closed but that had not ended when last looked at.
std::vector<std::pair<int, pid_t>> private_servers;
std::vector<pid_t> ending_servers;

// Reaps every ending server that has ended (or that another wait of the
// program reaped already).
void reap_ended_servers() {
    const int saved = errno;
    std::erase_if(ending_servers, [](pid_t p) {
        int st = 0;
        const pid_t r = waitpid(p, &st, WNOHANG);
        return r == p || (r < 0 && errno != EINTR);
    });
    errno = saved;
}

// A private server ends as soon as its connection closes: it is waited for
// a moment so that a program that opens and closes databases all its life
// leaves no zombie behind; one that takes longer is reaped by a later call.
void reap_server(pid_t pid) {
    if (pid <= 0) return;
    ending_servers.push_back(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        reap_ended_servers();
        if (std::find(ending_servers.begin(), ending_servers.end(), pid) == ending_servers.end()) return;
        if (std::chrono::steady_clock::now() >= deadline) return;
        ::usleep(1000);
    }
}

void forget_connection(int sock) {
    std::erase(big_endian_socks, sock);
    std::erase(owing_socks, sock);
    std::erase(unawaited_socks, sock);
}

// Closes a connection; its private server, if it has one, is reaped.
void drop_connection(int sock) {
    forget_connection(sock);
    close(sock);
    pid_t server = 0;
    std::erase_if(private_servers, [&](const std::pair<int, pid_t>& p) {
        if (p.first != sock) return false;
        server = p.second;
        return true;
    });
    reap_server(server);
}

// Whether the connection owes the reply of a close loop request; the caller
// reads it next.
bool take_owed(int sock) {
    if (!listed(owing_socks, sock)) return false;
    std::erase(owing_socks, sock);
    return true;
}

// Nobody waits for the status of a closed loop: a failure is logged.
void note_close_status(std::int32_t code) {
    if (code != ICC_OK) dblog_line("closing a search loop failed on the server: status " + std::to_string(code));
}

// Reads the close loop reply the connection still owes, when another reply
// may follow it.  False when it cannot be read.
bool read_owed(int sock, Words w) {
    if (!take_owed(sock)) return true;
    Message m;
    if (recv_reply(sock, m, w, 0, true).what != Recv::ok) return false;
    note_close_status(m.code);
    return true;
}

std::string this_host() {
    char name[256] = {};
    if (kvlGetHostNm(name, sizeof name) != 0) return {};
    return name;
}

// First word of the install directory's qordbhost file, or empty.
std::string database_host() { return read_database_host(install_dir()); }

// Waits for one connection from the server we started, for at most the
// library's time limit; a connection from any other process is refused.
int accept_server(int lsock, pid_t server, int& conn) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kvldb_accept_timeout_ms);
    int interrupted = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd p{lsock, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0) {
            if (++interrupted < 5 && qor::retry_interrupted()) continue;
            return errno;
        }
        if (r == 0) return ETIMEDOUT;
        int s = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            if (++interrupted < 5 && qor::retry_interrupted()) continue;
            if (errno == EAGAIN || errno == ECONNABORTED) continue;
            return errno;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == server) {
            conn = s;
            return 0;
        }
        dblog_line("refused a database connection from pid " + std::to_string(cred.pid) + ", expected " + std::to_string(server));
        close(s);
    }
}

// The name a private server is to connect to exists only while we wait for
// it.  A stop that ends the process inside that wait (at the safe point of
// an interrupted poll, through exit) must not leave it in /tmp: the name is
// also removed at exit while it is pending.
char pending_name[sizeof(sockaddr_un::sun_path)] = {};

void remove_pending_name() noexcept {
    if (pending_name[0] != '\0') (void)unlink(pending_name);
    pending_name[0] = '\0';
}

class PendingName {
public:
    explicit PendingName(const std::string& path) {
        static const bool at_exit = std::atexit(remove_pending_name) == 0;
        (void)at_exit;
        std::strncpy(pending_name, path.c_str(), sizeof pending_name - 1);
    }
    ~PendingName() { remove_pending_name(); }
    PendingName(const PendingName&) = delete;
    PendingName& operator=(const PendingName&) = delete;
};

int start_local(int* sock, int* pid) {
    reap_ended_servers();
    kvldblocal = 1;
    std::string path = "/tmp/qordb" + std::to_string(getpid()) + "." + std::to_string(pipe_count);
    pipe_count = pipe_count >= 999 ? 0 : pipe_count + 1;
    int lsock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lsock < 0) return errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path.c_str());
    // Once connected the name is not needed; a failed start must not leave
    // it behind either.
    const PendingName pending(path);
    int err = 0;
    pid_t child = 0;
    if (bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lsock, 1) != 0) {
        err = errno;
    } else {
        std::string prog = install_dir() + "/qordbserver";
        char arg0[] = "qordbserver";
        char* argv[] = {arg0, path.data(), nullptr};
        err = kvlproc(prog.c_str(), argv, child);
        int conn = -1;
        if (err == 0) err = accept_server(lsock, child, conn);
        if (err == 0) {
            *sock = conn;
            *pid = child;
            note_connection(conn, true);
            std::erase_if(private_servers, [&](const std::pair<int, pid_t>& p) { return p.first == conn; });
            private_servers.emplace_back(conn, child);
        } else if (child > 0) {
            // A server that never connected back serves nobody.
            (void)::kill(child, SIGKILL);
            reap_server(child);
        }
    }
    close(lsock);
    return err;
}

int start_tcp(const std::string& host, int* sock, int* pid) {
    kvldblocal = 0;
    *pid = 0;
    if (int e = qor::connect_service(host, "qordbserver", install_dir(), *sock); e != 0) return e;
    note_connection(*sock, false);
    return 0;
}

// Sends a request whose reply carries no body.
int simple(int sock, std::int32_t code, CBytes body = {}) {
    Message reply;
    return kvldb_send_message(sock, code, body, reply, 0);
}

int fetch(KvlLoop* loop, void* record, int direction) {
    if (!loop) return ICC_ENDLOOP;
    if (loop->direction != direction || loop->next >= loop->inbuf) {
        if (loop->remaining <= 0 || loop->reclen < 1) return ICC_ENDLOOP;
        int fit = static_cast<int>((kMaxBody - kBatchHeader) / static_cast<std::size_t>(loop->reclen));
        int wanted = std::min(fit, loop->remaining);
        Message reply;
        Words w = words_of(loop->sock);
        auto body = encode(StepRequest{loop->server_loop, wanted}, w);
        std::size_t cap = kBatchHeader + static_cast<std::size_t>(wanted) * static_cast<std::size_t>(loop->reclen);
        if (kvldb_send_message(loop->sock, direction == 1 ? REQ_NEXT : REQ_PREV, body, reply, cap) != ICC_OK)
            return ICC_ENDLOOP;
        BatchReply b;
        if (!decode(reply.view(), w, b) || b.sent < 1 || b.sent > wanted ||
            b.records.size() != static_cast<std::size_t>(b.sent) * static_cast<std::size_t>(loop->reclen))
            return ICC_ENDLOOP;
        std::memcpy(loop->buffer.data(), b.records.data(), b.records.size());
        loop->remaining -= b.sent;
        loop->inbuf = b.sent;
        loop->next = 0;
    }
    std::memcpy(record, loop->buffer.data() + static_cast<std::size_t>(loop->next) * static_cast<std::size_t>(loop->reclen),
                static_cast<std::size_t>(loop->reclen));
    ++loop->next;
    loop->direction = direction;
    return ICC_OK;
}

bool bad_length(int n, std::size_t limit) { return n < 0 || static_cast<std::size_t>(n) > limit; }

}  // namespace

int kvldb_send_message(int sock, std::int32_t code, CBytes body, Message& reply, std::size_t capacity) {
    Words w = words_of(sock);
    auto wire = frame(code, body, w);
    bool ok = !wire.empty() && send_all(sock, wire, 5) == 0;
    if (ok && take_owed(sock)) {
        // The close loop reply comes first.
        std::int32_t closed = ICC_OK;
        ok = recv_reply_behind(sock, closed, reply, w, capacity).what == Recv::ok;
        note_close_status(closed);
    } else if (ok) {
        ok = recv_reply(sock, reply, w, capacity).what == Recv::ok;
    }
    if (!ok) {
        reply.code = ICC_CONNFAIL;
        reply.length = 0;
    }
    return reply.code;
}

void kvldb_save_open_pid(int sock, int pid) {
    if (kvldb_num_open_list == 0) {
        kvldb_open_list.assign(20, KvlOpenPair{});
        kvldb_num_open_list = 20;
    }
    auto free = std::find_if(kvldb_open_list.begin(), kvldb_open_list.end(), [](const KvlOpenPair& p) { return p.sock == -1; });
    if (free == kvldb_open_list.end()) {
        kvldb_open_list.resize(kvldb_open_list.size() + 5);
        kvldb_num_open_list += 5;
        free = kvldb_open_list.end() - 5;
    }
    *free = {sock, pid};
}

int kvldb_start_server(int /*mode*/, int* sock, int* pid, const char* host) {
    *sock = -1;
    *pid = 0;
    std::string target = host ? host : database_host();
    if (target.empty() || target == this_host()) return start_local(sock, pid);
    return start_tcp(target, sock, pid);
}

namespace {

// Reaches the server of `host` (nullptr: the database host) and opens the
// database there.
int open_through(const char* path, int* sock, const char* host) {
    int pid = 0;
    if (int e = kvldb_start_server(2, sock, &pid, host); e != 0) return e;
    Message reply;
    int icc = kvldb_send_message(*sock, REQ_OPEN, encode_path(path), reply, 4);
    if (icc != ICC_OK) {
        drop_connection(*sock);
        *sock = -1;
        return icc;
    }
    kvldb_save_open_pid(*sock, pid);
    return ICC_OK;
}

}  // namespace

int kvldb_open_database(const char* path, int* sock) { return open_through(path, sock, nullptr); }

int kvldb_open_host(const char* path, int* sock, const char* host) {
    if (!host || !*host || this_host() == host) return kvldb_open_database(path, sock);
    *sock = -1;
    // That host's agent names the database host it uses.
    const int agent = strt_rkvlio(host);
    if (agent < 0) return ICC_NOAGENT;
    qor::rio::GenericReply reply;
    (void)remoteGenericRequest(agent, qor::rio::gen_db_host, {}, reply);
    (void)kill_rkvlio(agent);
    if (reply.status != 0) return reply.status;
    const std::string db_host(reply.payload.c_str());
    return open_through(path, sock, db_host.c_str());
}

int kvldb_close(int sock) {
    (void)simple(sock, REQ_CLOSE);
    if (kvldblocal == 1) {
        for (auto& p : kvldb_open_list)
            if (p.sock == sock) p = KvlOpenPair{};
    }
    drop_connection(sock);
    return 0;
}

int kvldb_create_database(const char* path) {
    int sock = -1, pid = 0;
    if (int e = kvldb_start_server(1, &sock, &pid, this_host().c_str()); e != 0) return e;
    int icc = simple(sock, REQ_CREATE, encode_path(path));
    (void)kvldb_close(sock);
    return icc;
}

int kvldb_search_record(int sock, int rectype, int version, const void* cond, int condlen, std::uint8_t lock, int* count,
                        KvlLoop** loop) {
    *loop = nullptr;
    if (bad_length(condlen, kMaxBody - 16)) return ICC_CONNFAIL;
    SearchRequest r{rectype, version, lock, {}};
    r.condition.assign(static_cast<const std::uint8_t*>(cond), static_cast<const std::uint8_t*>(cond) + condlen);
    Message reply;
    Words w = words_of(sock);
    int icc = kvldb_send_message(sock, REQ_SEARCH, encode(r, w), reply, kSearchReplySize);
    if (icc != ICC_OK) return icc;
    SearchReply sr;
    if (!decode(reply.view(), w, sr)) return ICC_CONNFAIL;
    auto* l = new KvlLoop;
    l->server_loop = sr.loop;
    l->sock = sock;
    l->rectype = rectype;
    l->version = version;
    l->reclen = sr.reclen;
    l->remaining = sr.reclen >= 1 ? sr.found : 0;
    *count = sr.found;
    *loop = l;
    return ICC_OK;
}

int kvldb_get_next_record(KvlLoop* loop, void* record) { return fetch(loop, record, 1); }
int kvldb_get_prev_record(KvlLoop* loop, void* record) { return fetch(loop, record, 2); }

namespace {

// Sends a close loop request whose reply is read with the next exchange:
// the server serves requests in order, and a loop that is closed answers
// with nothing the caller waits for.
int close_unawaited(int sock, const LoopId& id) {
    Words w = words_of(sock);
    auto wire = frame(REQ_CLOSELOOP, CBytes(id.data(), id.size()), w);
    if (send_all(sock, wire, 5) != 0 || !read_owed(sock, w)) return ICC_CONNFAIL;
    owing_socks.push_back(sock);
    return ICC_OK;
}

}  // namespace

int kvldb_close_loop(KvlLoop*& loop) {
    if (!loop) return 0;
    const CBytes id(loop->server_loop.data(), 4);
    int icc = listed(unawaited_socks, loop->sock) ? close_unawaited(loop->sock, loop->server_loop)
                                                  : simple(loop->sock, REQ_CLOSELOOP, id);
    delete loop;
    loop = nullptr;
    return icc;
}

int kvldb_modify_record(int sock, int rectype, int version, int index, const void* key, int keylen, const void* record,
                        int reclen) {
    if (bad_length(keylen, kMaxKey) || bad_length(reclen, kMaxRecord)) return ICC_CONNFAIL;
    ModifyRequest r{rectype, version, index, {}, {}};
    r.key.assign(static_cast<const std::uint8_t*>(key), static_cast<const std::uint8_t*>(key) + keylen);
    r.record.assign(static_cast<const std::uint8_t*>(record), static_cast<const std::uint8_t*>(record) + reclen);
    return simple(sock, REQ_MODIFY, encode(r, words_of(sock)));
}

namespace {

int write_request(int sock, int rectype, int version, int flag, const void* record, int reclen, WriteReply& wr) {
    if (bad_length(reclen, kMaxRecord)) return ICC_CONNFAIL;
    WriteRequest r{rectype, version, flag, {}};
    r.record.assign(static_cast<const std::uint8_t*>(record), static_cast<const std::uint8_t*>(record) + reclen);
    Message reply;
    int icc = kvldb_send_message(sock, REQ_WRITE, encode(r, words_of(sock)), reply, kWriteReplySize);
    if (!decode(reply.view(), wr)) wr = WriteReply{};
    return icc;
}

}  // namespace

int kvldb_write_record(int sock, int rectype, int version, void* record, int reclen) {
    WriteReply wr;
    int icc = write_request(sock, rectype, version, 1, record, reclen, wr);
    if (icc == ICC_OK && wr.id > 0 && wr.offset >= 0 && wr.offset <= reclen - 4)
        words_of(sock).put(static_cast<std::uint8_t*>(record) + wr.offset, wr.id);
    return icc;
}

int kvldb_rebuild_record(int sock, int rectype, int version, const void* record, int reclen) {
    WriteReply wr;
    return write_request(sock, rectype, version, 0, record, reclen, wr);
}

int kvldb_delete_record(int sock, int rectype, int version, int index, const void* key, int keylen) {
    if (bad_length(keylen, kMaxKey)) return ICC_CONNFAIL;
    DeleteRequest r{rectype, version, index, {}};
    r.key.assign(static_cast<const std::uint8_t*>(key), static_cast<const std::uint8_t*>(key) + keylen);
    return simple(sock, REQ_DELETE, encode(r, words_of(sock)));
}

int kvldb_unlock_all(int sock) {
    (void)simple(sock, REQ_UNLOCKALL);
    return 0;
}

int kvldb_set_revision(int sock, int revision) { return simple(sock, REQ_SETREV, encode_word(revision, words_of(sock))); }

int kvldb_GetVolRecByVolnmPoolid(int sock, const char* volname, int poolid, std::uint8_t lock, void* record) {
    std::uint8_t key[19] = {};
    std::size_t n = strnlen(volname, 15);
    std::memcpy(key, volname, n);
    Words w = words_of(sock);
    w.put(key + 15, poolid);
    auto cond = index_condition(50, CBytes(key, sizeof key), w);
    std::memcpy(kvlboolean, cond.data(), cond.size());
    int icc = kvldb_search_record(sock, 47, 1, kvlboolean, 24, lock, &kvldefnum, &kvldefloop);
    if (icc == ICC_OK) icc = kvldefnum > 0 ? kvldb_get_next_record(kvldefloop, record) : ICC_NOTFOUND;
    (void)kvldb_close_loop(kvldefloop);
    return icc;
}
