// The server process at its edges: foreign byte order, requests out of
// place, clients that vanish, and its exit statuses.
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/loops.h"
#include "db/protocol.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/procs.h"

using namespace dbtest;
using namespace qor::db;
using Vec = std::vector<std::uint8_t>;

namespace {

struct BigEndianWire {
    BigEndianWire() { kvldb_big_endian_wire = 1; }
    ~BigEndianWire() { kvldb_big_endian_wire = 0; }
};

Vec be32(std::int32_t v) {
    Vec k(4);
    qor::layout::put_bei32(k.data(), v);
    return k;
}

}  // namespace

TEST(Server, ClientOfTheOtherByteOrderIsServedInItsOrder) {
    InServiceDb env;
    ASSERT_TRUE(env.ok);
    std::int32_t first = 0;
    {
        BigEndianWire be;
        int c = -1;
        ASSERT_EQ(kvldb_open_database("db", &c), 0);
        for (int i = 0; i < 3; ++i) {
            Vec v(kVolSize, 0);
            qor::layout::put_bei32(&v[4], 31);        // pool id
            qor::layout::put_bei32(&v[20], 1000 + i);  // use count
            const char name[] = {'B', 'I', 'G', static_cast<char>('0' + i)};
            std::memcpy(&v[52], name, sizeof name);
            ASSERT_EQ(kvldb_write_record(c, kVolType, kVolVersion, v.data(), kVolSize), 0);
            // The id comes back in the connection's order.
            if (i == 0) first = qor::layout::get_bei32(&v[0]);
            EXPECT_EQ(qor::layout::get_bei32(&v[0]), first + i);
        }
        std::vector<Vec> got;
        ASSERT_EQ(fetch_all(c, kVolType, kVolVersion, index_condition(49, be32(31), Words{!qor::layout::host_is_big}), kVolSize, got), 0);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(qor::layout::get_bei32(&got[2][20]), 1002);
        EXPECT_EQ(kvldb_close(c), 0);
    }
    // A client of this host's order sees the same values in its own order.
    int d = -1;
    ASSERT_EQ(kvldb_open_database("db", &d), 0);
    std::vector<Vec> got;
    ASSERT_EQ(fetch_all(d, kVolType, kVolVersion, index_condition(48, host32(first + 1)), kVolSize, got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(word(got[0], 0), first + 1);
    EXPECT_EQ(word(got[0], 4), 31);
    EXPECT_EQ(word(got[0], 20), 1001);
    EXPECT_STREQ(reinterpret_cast<const char*>(&got[0][52]), "BIG1");
    EXPECT_EQ(kvldb_close(d), 0);
    reap_servers();
}

TEST(Server, RequestsOutOfPlaceAndVanishingClients) {
    qortest::InstallDir inst;
    SoundAtEnd sound{inst / "db"};
    ServiceGuard guard;
    ASSERT_TRUE(make_database(inst, "db"));
    std::string db = inst / "db";

    // Open before the segment exists: 1000007, and the server ends.
    int s = -1, pid = 0;
    ASSERT_EQ(kvldb_start_server(2, &s, &pid, nullptr), 0);
    Message reply;
    EXPECT_EQ(kvldb_send_message(s, REQ_OPEN, encode_path("db"), reply, 4), ICC_NOINIT);
    EXPECT_EQ(qortest::wait_child(pid), 1);
    close(s);
    EXPECT_NE(qortest::read_file(inst / "log/db.log").find("Database db opened before init"), std::string::npos);

    ASSERT_EQ(kvldb_init_db(1, db.c_str(), nullptr), 0);
    ASSERT_EQ(kvldb_start_server(2, &s, &pid, nullptr), 0);
    struct Case {
        const char* name;
        std::int32_t code;
        Vec body;
        std::int32_t status;
    };
    const Case before_open[] = {
        {"search before open", REQ_SEARCH, encode(SearchRequest{47, 1, 0, {}}, Words{}), EBADF},
        {"undefined code", 13, {}, EINVAL},
        {"even code", 4, {}, EINVAL},
    };
    for (const auto& c : before_open) EXPECT_EQ(kvldb_send_message(s, c.code, c.body, reply, 64), c.status) << c.name;
    ASSERT_EQ(kvldb_send_message(s, REQ_OPEN, encode_path("/elsewhere/db"), reply, 4), 0);
    const Case after_open[] = {
        {"loop never issued", REQ_NEXT, encode(StepRequest{{1, 2, 3, 4}, 5}, Words{}), ICC_NOTFOUND},
        {"lengths beyond the body", REQ_WRITE, Vec(20, 0xff), EINVAL},
        {"key beyond 64 bytes", REQ_DELETE, encode(DeleteRequest{47, 1, 48, Vec(65, 1)}, Words{}), EINVAL},
        {"delete of a missing key", REQ_DELETE, encode(DeleteRequest{47, 1, 48, host32(999999)}, Words{}), ICC_NOTFOUND},
        {"modify of a missing key", REQ_MODIFY, encode(ModifyRequest{47, 1, 48, host32(999999), volume(1, "X")}, Words{}), ICC_NOTFOUND},
    };
    for (const auto& c : after_open) EXPECT_EQ(kvldb_send_message(s, c.code, c.body, reply, 64), c.status) << c.name;
    // A second open is refused, and like every failed open ends the server.
    EXPECT_EQ(kvldb_send_message(s, REQ_OPEN, encode_path("db"), reply, 4), EBUSY);
    EXPECT_EQ(qortest::wait_child(pid), 1);
    close(s);
    EXPECT_EQ(first_page_word(db, 32756), 0);

    ASSERT_EQ(kvldb_start_server(2, &s, &pid, nullptr), 0);
    ASSERT_EQ(kvldb_send_message(s, REQ_OPEN, encode_path("db"), reply, 4), 0);
    EXPECT_EQ(first_page_word(db, 32756), 1);
    // The client goes away without closing: the server logs it, counts
    // itself out and ends.
    close(s);
    EXPECT_EQ(qortest::wait_child(pid), 1);
    EXPECT_EQ(first_page_word(db, 32756), 0);
    std::string log = qortest::read_file(inst / "log/db.log");
    EXPECT_NE(log.find("Invalid message type: 13"), std::string::npos);
    EXPECT_NE(log.find("Invalid socket read, pid = " + std::to_string(pid) + ", local=1, err=0, nread=0"), std::string::npos);

    // Two requests sent at once are served in order, each with its reply.
    ASSERT_EQ(kvldb_start_server(2, &s, &pid, nullptr), 0);
    ASSERT_EQ(kvldb_send_message(s, REQ_OPEN, encode_path("db"), reply, 4), 0);
    Vec two = frame(REQ_SETREV, encode_word(41, Words{}), Words{});
    const Vec unlock = frame(REQ_UNLOCKALL, {}, Words{});
    two.insert(two.end(), unlock.begin(), unlock.end());
    ASSERT_EQ(send_all(s, two), 0);
    std::int32_t first = -1;
    ASSERT_EQ(recv_reply_behind(s, first, reply, Words{}, 0).what, Recv::ok);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(first_page_word(db, 32748), 41);
    EXPECT_EQ(kvldb_close(s), 0);
    // The library has reaped the server it started.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
    EXPECT_EQ(first_page_word(db, 32756), 0);

    // A private server whose client's socket is gone.
    auto r = qortest::run(inst.program("qordbserver"), {"/tmp/qordb-no-such-socket"});
    EXPECT_EQ(r.status, 6);
}

// A private server whose client ended before the server reached it (the
// client was stopped while it waited): the socket the client left is
// removed; anything else under such a name is not the client's and stays.
TEST(Server, TheSocketOfAClientThatIsGoneIsRemoved) {
    qortest::InstallDir inst;
    struct Case {
        const char* name;
        bool socket;
    } cases[] = {{"stale socket", true}, {"regular file", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/tmp/qordb" + std::to_string(getpid()) + ".gone";
        if (c.socket) {
            const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
            close(s);  // nothing listens there any more
        } else {
            qortest::write_file(path, "not a socket\n");
        }
        auto r = qortest::run(inst.program("qordbserver"), {path});
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, !c.socket);
        unlink(path.c_str());
    }
}

TEST(Server, ModifyKeepsIndexesInStepAndRefusesAForeignKey) {
    InServiceDb env;
    ASSERT_TRUE(env.ok);
    int c = -1;
    ASSERT_EQ(kvldb_open_database("db", &c), 0);
    Vec v1 = volume(5, "ONE"), v2 = volume(5, "TWO");
    ASSERT_EQ(kvldb_write_record(c, kVolType, kVolVersion, v1.data(), kVolSize), 0);
    ASSERT_EQ(kvldb_write_record(c, kVolType, kVolVersion, v2.data(), kVolSize), 0);
    auto by_name = [&](const char* name, std::int32_t pool) {
        Vec key(19, 0);
        std::memcpy(key.data(), name, std::strlen(name));
        qor::layout::put_i32(&key[15], pool);
        std::vector<Vec> got;
        EXPECT_EQ(fetch_all(c, kVolType, kVolVersion, index_condition(50, key), kVolSize, got), 0);
        return got.size();
    };
    // Renaming onto the other volume's name and pool is refused, nothing changes.
    Vec clash = v1;
    std::memcpy(&clash[52], "TWO", 4);
    EXPECT_EQ(kvldb_modify_record(c, kVolType, kVolVersion, 48, host32(word(v1, 0)).data(), 4, clash.data(), kVolSize), EEXIST);
    EXPECT_EQ(by_name("ONE", 5), 1u);
    // A rename moves the key.
    Vec renamed = v1;
    std::memcpy(&renamed[52], "THREE", 6);
    EXPECT_EQ(kvldb_modify_record(c, kVolType, kVolVersion, 48, host32(word(v1, 0)).data(), 4, renamed.data(), kVolSize), 0);
    EXPECT_EQ(by_name("ONE", 5), 0u);
    EXPECT_EQ(by_name("THREE", 5), 1u);
    // An index element leading tests: the pool's volumes, then by name.
    Vec cond = {COND_ALL, 1};
    Vec lead = index_condition(49, host32(5));
    cond.insert(cond.end(), lead.begin(), lead.end());
    append_test(cond, COND_EQ, 13, Vec{'T', 'W', 'O', 0});
    std::vector<Vec> found;
    ASSERT_EQ(fetch_all(c, kVolType, kVolVersion, cond, kVolSize, found), 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(word(found[0], 0), word(v2, 0));
    // A second volume of the same name and pool cannot take the unique key:
    // its write is refused and stores nothing.
    Vec twin = volume(5, "THREE");
    EXPECT_EQ(kvldb_write_record(c, kVolType, kVolVersion, twin.data(), kVolSize), EEXIST);
    EXPECT_EQ(by_name("THREE", 5), 1u);
    {
        std::vector<Vec> pool;
        EXPECT_EQ(fetch_all(c, kVolType, kVolVersion, index_condition(49, host32(5)), kVolSize, pool), 0);
        EXPECT_EQ(pool.size(), 2u);
    }
    // Delete takes the record and its keys away.
    EXPECT_EQ(kvldb_delete_record(c, kVolType, kVolVersion, 48, host32(word(v2, 0)).data(), 4), 0);
    EXPECT_EQ(by_name("TWO", 5), 0u);
    std::vector<Vec> got;
    EXPECT_EQ(fetch_all(c, kVolType, kVolVersion, index_condition(49, host32(5)), kVolSize, got), 0);
    EXPECT_EQ(got.size(), 1u);
    // A record shorter than its type says is logged and stored all the same.
    Vec shortrec = volume(6, "SHORTREC");
    shortrec.resize(100);
    EXPECT_EQ(kvldb_write_record(c, kVolType, kVolVersion, shortrec.data(), 100), 0);
    EXPECT_NE(qortest::read_file(env.inst / "log/db.log").find("Invalid length on write, rt=47,ver=1,passlen=100,dblen=106"),
              std::string::npos);
    got.clear();
    EXPECT_EQ(fetch_all(c, kVolType, kVolVersion, index_condition(49, host32(6)), kVolSize, got), 0);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(kvldb_close(c), 0);
    reap_servers();
}

// Keys are unique within an index: a write whose key another record holds,
// in the first index or in a later one, is refused, stores nothing, leaves
// no key behind and uses up no id.
TEST(Server, AWriteOfATakenKeyIsRefusedAndLeavesNothingBehind) {
    InServiceDb env;
    ASSERT_TRUE(env.ok);
    int c = -1;
    ASSERT_EQ(kvldb_open_database("db", &c), 0);
    Vec one = volume(5, "ONE");
    ASSERT_EQ(kvldb_write_record(c, kVolType, kVolVersion, one.data(), kVolSize), 0);
    const std::int32_t id = word(one, 0);
    Vec same_id = volume(6, "OTHER");
    qor::layout::put_i32(&same_id[0], id);
    struct Case {
        const char* what;
        Vec record;
        bool keep_id;  // written as it is, id included
    } cases[] = {
        {"name and pool of another volume", volume(5, "ONE"), false},
        {"id of another volume", same_id, true},
    };
    auto count = [&](const Vec& cond) {
        std::vector<Vec> got;
        EXPECT_EQ(fetch_all(c, kVolType, kVolVersion, cond, kVolSize, got), 0);
        return got.size();
    };
    for (auto& t : cases) {
        int icc = t.keep_id ? kvldb_rebuild_record(c, kVolType, kVolVersion, t.record.data(), kVolSize)
                            : kvldb_write_record(c, kVolType, kVolVersion, t.record.data(), kVolSize);
        EXPECT_EQ(icc, EEXIST) << t.what;
        EXPECT_EQ(first_page_word(env.inst / "db", 32752), id) << t.what;
        EXPECT_EQ(count(index_condition(48, {})), 1u) << t.what;
        EXPECT_EQ(count(index_condition(49, host32(6))), 0u) << t.what;
        // No key is left naming the record taken back.
        expect_sound_db(env.inst / "db");
    }
    Vec two = volume(5, "TWO");
    ASSERT_EQ(kvldb_write_record(c, kVolType, kVolVersion, two.data(), kVolSize), 0);
    EXPECT_EQ(word(two, 0), id + 1);
    EXPECT_EQ(count(index_condition(49, host32(5))), 2u);
    EXPECT_EQ(kvldb_close(c), 0);
    reap_servers();
}

// A server keeps the index pages it read from one request to the next only
// while no other server changed the file: renames and deletes made through
// another connection show at once.
TEST(Server, IndexChangesOfAnotherServerShowAtOnce) {
    InServiceDb env;
    ASSERT_TRUE(env.ok);
    int a = -1, b = -1;
    ASSERT_EQ(kvldb_open_database("db", &a), 0);
    ASSERT_EQ(kvldb_open_database("db", &b), 0);
    Vec one = volume(5, "ONE"), two = volume(5, "TWO");
    ASSERT_EQ(kvldb_write_record(a, kVolType, kVolVersion, one.data(), kVolSize), 0);
    ASSERT_EQ(kvldb_write_record(a, kVolType, kVolVersion, two.data(), kVolSize), 0);
    ASSERT_EQ(kvldb_unlock_all(a), 0);
    auto by_name = [&](const char* name) {
        Vec key(19, 0);
        std::memcpy(key.data(), name, std::strlen(name));
        qor::layout::put_i32(&key[15], 5);
        std::vector<Vec> got;
        EXPECT_EQ(fetch_all(a, kVolType, kVolVersion, index_condition(50, key), kVolSize, got), 0);
        return got.size();
    };
    EXPECT_EQ(by_name("ONE"), 1u);
    EXPECT_EQ(by_name("TWO"), 1u);
    Vec renamed = one;
    std::memcpy(&renamed[52], "UNO", 4);
    ASSERT_EQ(kvldb_modify_record(b, kVolType, kVolVersion, 48, host32(word(one, 0)).data(), 4, renamed.data(), kVolSize), 0);
    EXPECT_EQ(by_name("ONE"), 0u);
    EXPECT_EQ(by_name("UNO"), 1u);
    ASSERT_EQ(kvldb_delete_record(b, kVolType, kVolVersion, 48, host32(word(two, 0)).data(), 4), 0);
    EXPECT_EQ(by_name("TWO"), 0u);
    EXPECT_EQ(kvldb_close(a), 0);
    EXPECT_EQ(kvldb_close(b), 0);
    reap_servers();
}

TEST(Server, WritersInParallelGetDistinctConsecutiveIds) {
    InServiceDb env;
    ASSERT_TRUE(env.ok);
    constexpr int kWriters = 3, kEach = 150;
    std::vector<pid_t> kids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int c = -1, bad = 0;
            if (kvldb_open_database("db", &c) != 0) _exit(2);
            for (int i = 0; i < kEach; ++i) {
                Vec v = volume(w, "P" + std::to_string(i));
                if (kvldb_write_record(c, kVolType, kVolVersion, v.data(), kVolSize) != 0) ++bad;
            }
            (void)kvldb_close(c);
            reap_servers();
            _exit(bad ? 3 : 0);
        }
        kids.push_back(pid);
    }
    // A reader searching meanwhile takes the locks in the writers' order: it
    // neither waits for ever nor sees a key without its record.
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        int c = -1, bad = 0;
        if (kvldb_open_database("db", &c) != 0) _exit(2);
        for (int i = 0; i < kEach; ++i) {
            std::vector<Vec> got;
            if (fetch_all(c, kVolType, kVolVersion, index_condition(49, host32(i % kWriters)), kVolSize, got) != 0) ++bad;
            for (const auto& v : got)
                if (word(v, 4) != i % kWriters) ++bad;
        }
        (void)kvldb_close(c);
        reap_servers();
        _exit(bad ? 3 : 0);
    }
    kids.push_back(reader);
    for (pid_t k : kids) EXPECT_EQ(qortest::wait_child(k, std::chrono::seconds(60)), 0);
    int c = -1;
    ASSERT_EQ(kvldb_open_database("db", &c), 0);
    std::vector<Vec> got;
    ASSERT_EQ(fetch_all(c, kVolType, kVolVersion, index_condition(48, {}), kVolSize, got), 0);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kWriters * kEach));
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(word(got[i], 0), word(got[i - 1], 0) + 1);
    EXPECT_EQ(first_page_word(env.inst / "db", 32752), word(got.back(), 0));
    for (int w = 0; w < kWriters; ++w) {
        std::vector<Vec> pool;
        ASSERT_EQ(fetch_all(c, kVolType, kVolVersion, index_condition(49, host32(w)), kVolSize, pool), 0);
        EXPECT_EQ(pool.size(), static_cast<std::size_t>(kEach));
    }
    EXPECT_EQ(kvldb_close(c), 0);
    EXPECT_EQ(first_page_word(env.inst / "db", 32756), 0);
    reap_servers();
}

// One connection's open loops are bounded, with an error and a log line past
// the bound; a loop that spilled leaves no file in /tmp, also when its
// server is killed.
TEST(Server, OpenLoopsAreBoundedAndSpillFilesNeverOutliveTheServer) {
    InServiceDb env;
    ASSERT_TRUE(env.ok);
    {
        int c = -1;
        ASSERT_EQ(kvldb_open_database("db", &c), 0);
        for (int i = 0; i < SearchLoop::kWindow + 40; ++i) {
            Vec v = volume(5, "V" + std::to_string(i));
            ASSERT_EQ(kvldb_write_record(c, kVolType, kVolVersion, v.data(), kVolSize), 0);
        }
        EXPECT_EQ(kvldb_close(c), 0);
        reap_servers();
    }
    int s = -1, pid = 0;
    ASSERT_EQ(kvldb_start_server(2, &s, &pid, nullptr), 0);
    Message reply;
    ASSERT_EQ(kvldb_send_message(s, REQ_OPEN, encode_path("db"), reply, 4), 0);
    const Vec every = encode(SearchRequest{kVolType, kVolVersion, 0, {}}, Words{});
    for (int i = 0; i < LoopTable::kMaxOpen; ++i) ASSERT_EQ(kvldb_send_message(s, REQ_SEARCH, every, reply, 64), 0) << i;
    EXPECT_EQ(kvldb_send_message(s, REQ_SEARCH, every, reply, 64), EMFILE);
    EXPECT_NE(qortest::read_file(env.inst / "log/db.log").find("search loops are open on this connection"),
              std::string::npos);
    // Every loop spilled past its window, and no file of them is in /tmp.
    EXPECT_TRUE(qortest::tmp_entries("dblps" + std::to_string(pid) + "_").empty());
    kill(pid, SIGKILL);
    EXPECT_EQ(qortest::wait_child(pid), 128 + SIGKILL);
    close(s);
    EXPECT_TRUE(qortest::tmp_entries("dblps" + std::to_string(pid) + "_").empty());
}
