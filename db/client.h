// db/: the database: the storage core (page cache, B-tree, dictionary,
// record store), the server and its protocol, the application's record
// layouts, and the client library below.  It may include common/ and db/
// only.
//
// The database client library: every program that keeps records reaches its
// own database server process through these calls, locally (a private server
// over an AF_UNIX socket) or on the database host over TCP.  Each call sends
// one request and waits for its reply (but for the close of a loop, see
// below); the result is an icc.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "db/protocol.h"

// The client's cursor over one search loop.
struct KvlLoop {
    qor::db::LoopId server_loop{};
    int sock = -1;
    int rectype = 0;
    int version = 0;
    int direction = 0;  // 0 none yet, 1 next, 2 previous
    int reclen = 0;
    int remaining = 0;  // records still on the server
    int inbuf = 0;      // records of the last batch
    int next = 0;       // buffer index of the record the next call returns
    std::array<std::uint8_t, qor::db::kMaxBody> buffer;  // the last batch; only `inbuf` records are set
};

struct KvlOpenPair {
    int sock = -1;
    int pid = 0;
};

// Process-wide state of the library.
extern std::vector<KvlOpenPair> kvldb_open_list;
extern int kvldb_num_open_list;
extern int kvldblocal;
extern int pipe_count;
// Scratch for callers: the condition buffer, a 16-bit word for its u16
// fields, and the usual outputs of a search.
extern std::uint8_t kvlboolean[qor::db::kConditionSize];
extern std::uint16_t kvlconv;
extern KvlLoop* kvldefloop;
extern int kvldefnum;

// When set, connections made from then on speak big-endian whatever this
// host's order: every word, and the records and keys, travel big-endian (the
// database file's own order), so records can be passed as the file holds
// them.
extern int kvldb_big_endian_wire;

// How long a private server may take to connect back (milliseconds).
extern int kvldb_accept_timeout_ms;

[[nodiscard]] int kvldb_open_database(const char* path, int* sock);
[[nodiscard]] int kvldb_open_host(const char* path, int* sock, const char* host);
int kvldb_close(int sock);
[[nodiscard]] int kvldb_create_database(const char* path);
[[nodiscard]] int kvldb_search_record(int sock, int rectype, int version, const void* cond, int condlen,
                                      std::uint8_t lock, int* count, KvlLoop** loop);
[[nodiscard]] int kvldb_get_next_record(KvlLoop* loop, void* record);
[[nodiscard]] int kvldb_get_prev_record(KvlLoop* loop, void* record);
// Sends the close loop request and releases the handle (the caller's pointer
// is cleared); no handle: 0.  On a private server's connection the call does
// not wait for the reply: it is read before the reply of the connection's
// next request (a status other than 0 in it is logged), and the call returns
// whether the request went out.
int kvldb_close_loop(KvlLoop*& loop);
[[nodiscard]] int kvldb_modify_record(int sock, int rectype, int version, int index, const void* key, int keylen,
                                      const void* record, int reclen);
[[nodiscard]] int kvldb_write_record(int sock, int rectype, int version, void* record, int reclen);
[[nodiscard]] int kvldb_rebuild_record(int sock, int rectype, int version, const void* record, int reclen);
[[nodiscard]] int kvldb_delete_record(int sock, int rectype, int version, int index, const void* key, int keylen);
int kvldb_unlock_all(int sock);
[[nodiscard]] int kvldb_set_revision(int sock, int revision);
[[nodiscard]] int kvldb_GetVolRecByVolnmPoolid(int sock, const char* volname, int poolid, std::uint8_t lock, void* record);

// Reaches a server: mode 1 create, 2 open (informational); host null means
// "the database host named by qordbhost".  Returns 0 or an errno.
[[nodiscard]] int kvldb_start_server(int mode, int* sock, int* pid, const char* host);
// One exchange: sends the request and reads the reply, whose body must fit
// `capacity` bytes.  A transport failure leaves reply.code = 0x41420f00 and an
// empty body.  Returns reply.code.
int kvldb_send_message(int sock, std::int32_t code, qor::db::CBytes body, qor::db::Message& reply, std::size_t capacity);
void kvldb_save_open_pid(int sock, int pid);
