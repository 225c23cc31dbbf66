// The database's whole road with real server processes: private local
// servers, and the same through TCP under xinetd on loopback.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "db/protocol.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/xinetd.h"

using namespace dbtest;
using qor::db::index_condition;
using Vec = std::vector<std::uint8_t>;

namespace {

class Lifecycle : public ::testing::TestWithParam<bool> {};

}  // namespace

// Two clients write, search, walk and lock records, and leave nothing behind.
TEST_P(Lifecycle, TwoClientsLeaveNothingBehind) {
    const bool tcp = GetParam();
    qortest::InstallDir inst;
    SoundAtEnd sound{inst / "db"};
    ServiceGuard guard;
    std::string db = inst / "db";
    ASSERT_TRUE(make_database(inst, "db"));
    ASSERT_EQ(kvldb_init_db(1, db.c_str(), nullptr), 0);
    std::unique_ptr<qortest::Xinetd> xinetd;
    if (tcp) {
        xinetd = std::make_unique<qortest::Xinetd>(inst, std::vector<qortest::XinetdService>{{"qordbserver", "", {}, {}}});
        qortest::write_file(inst / "qordbhost", "localhost\n");
        // Creating a file through a TCP server is refused.
        int sock = -1, pid = 0;
        ASSERT_EQ(kvldb_start_server(1, &sock, &pid, "localhost"), 0);
        qor::db::Message reply;
        EXPECT_EQ(kvldb_send_message(sock, qor::db::REQ_CREATE, qor::db::encode_path("/tmp/qortest-never"), reply, 0), EPERM);
        close(sock);
        // The servers of this connection and of the fixture's probe of the
        // port (refused, as it closes at once) log their ends in their own
        // time: the log is compared further on, once both have ended.
        ASSERT_TRUE(qortest::soon([&] { return xinetd->exit_statuses("qordbserver").size() >= 2; }));
    }

    int a = -1, b = -1;
    ASSERT_EQ(kvldb_open_database("/anywhere/db", &a), 0);
    ASSERT_EQ(kvldb_open_database("db", &b), 0);
    EXPECT_EQ(kvldblocal, tcp ? 0 : 1);
    // Programs the client starts later must not inherit its connections.
    EXPECT_TRUE(fcntl(a, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(first_page_word(db, 32756), 2);
    std::vector<int> servers;
    for (const auto& p : kvldb_open_list)
        if (p.sock >= 0 && p.pid > 0) servers.push_back(p.pid);
    EXPECT_EQ(servers.size(), tcp ? 0u : 2u);

    // Records of two types; ids are consecutive whichever client writes.
    const int n = 700;  // past one 32 KB batch (309 volumes) and the 512-number window
    std::int32_t last_id = 0;
    for (int i = 0; i < n; ++i) {
        Vec v = volume(i % 2 ? 7 : 8, "V" + std::to_string(i));
        ASSERT_EQ(kvldb_write_record(i % 2 ? a : b, kVolType, kVolVersion, v.data(), kVolSize), 0) << i;
        if (i > 0) {
            EXPECT_EQ(word(v, 0), last_id + 1);
        }
        last_id = word(v, 0);
    }
    EXPECT_EQ(first_page_word(db, 32752), last_id);
    // A writer holds the records it stored until it unlocks them.
    EXPECT_EQ(kvldb_unlock_all(a), 0);
    EXPECT_EQ(kvldb_unlock_all(b), 0);
    Vec h = holiday(2026, 11, 24);
    ASSERT_EQ(kvldb_write_record(a, 28, 0, h.data(), 12), 0);
    EXPECT_EQ(word(h, 0), 2026);  // no id field: the record is left as it was

    // By index: every volume of pool 7, and one by its id.
    std::vector<Vec> got;
    ASSERT_EQ(fetch_all(b, kVolType, kVolVersion, index_condition(49, host32(7)), kVolSize, got), 0);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(n / 2));
    for (const auto& r : got) EXPECT_EQ(word(r, 4), 7);
    got.clear();
    ASSERT_EQ(fetch_all(a, kVolType, kVolVersion, index_condition(48, host32(last_id)), kVolSize, got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&got[0][52]), ("V" + std::to_string(n - 1)).c_str());
    // By condition: a sequential search with an equality test on the pool.
    Vec cond;
    qor::db::append_test(cond, qor::db::COND_EQ, 1, host32(8));
    got.clear();
    ASSERT_EQ(fetch_all(a, kVolType, kVolVersion, cond, kVolSize, got), 0);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(n / 2));
    for (const auto& r : got) EXPECT_EQ(word(r, 4), 8);

    // Every volume in id order, forwards and then backwards across batches
    // and spill windows.
    int count = 0;
    KvlLoop* loop = nullptr;
    Vec all = index_condition(48, {});
    ASSERT_EQ(kvldb_search_record(a, kVolType, kVolVersion, all.data(), 5, 0, &count, &loop), 0);
    EXPECT_EQ(count, n);
    Vec rec(kVolSize);
    std::int32_t first_id = last_id - n + 1;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(kvldb_get_next_record(loop, rec.data()), 0) << i;
        ASSERT_EQ(word(rec, 0), first_id + i);
    }
    EXPECT_EQ(kvldb_get_next_record(loop, rec.data()), qor::db::ICC_ENDLOOP);
    EXPECT_EQ(kvldb_close_loop(loop), 0);
    EXPECT_EQ(loop, nullptr);
    ASSERT_EQ(kvldb_search_record(a, kVolType, kVolVersion, all.data(), 5, 0, &count, &loop), 0);
    for (int i = n - 1; i >= 0; --i) {
        ASSERT_EQ(kvldb_get_prev_record(loop, rec.data()), 0) << i;
        ASSERT_EQ(word(rec, 0), first_id + i);
    }
    EXPECT_EQ(kvldb_get_prev_record(loop, rec.data()), qor::db::ICC_ENDLOOP);
    EXPECT_EQ(kvldb_close_loop(loop), 0);
    // Turning round fetches a new batch from where the server stands: after
    // next, next the first previous record is the last of the server's first
    // batch (309 records of 106 bytes fit a reply).
    ASSERT_EQ(kvldb_search_record(a, kVolType, kVolVersion, all.data(), 5, 0, &count, &loop), 0);
    ASSERT_EQ(kvldb_get_next_record(loop, rec.data()), 0);
    ASSERT_EQ(kvldb_get_next_record(loop, rec.data()), 0);
    EXPECT_EQ(word(rec, 0), first_id + 1);
    ASSERT_EQ(kvldb_get_prev_record(loop, rec.data()), 0);
    EXPECT_EQ(word(rec, 0), first_id + 308);
    EXPECT_EQ(kvldb_close_loop(loop), 0);
    // A search that finds nothing still gives a loop.
    ASSERT_EQ(kvldb_search_record(a, kVolType, kVolVersion, index_condition(49, host32(99)).data(), 9, 0, &count, &loop), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(kvldb_get_next_record(loop, rec.data()), qor::db::ICC_ENDLOOP);
    EXPECT_EQ(kvldb_close_loop(loop), 0);

    // A record read with lock by one client answers "locked" to the other's
    // modify, which changes nothing and logs nothing, until unlock all.
    std::string log_before = qortest::read_file(inst / "log/db.log");
    got.clear();
    ASSERT_EQ(fetch_all(a, kVolType, kVolVersion, index_condition(48, host32(first_id)), kVolSize, got, 1), 0);
    ASSERT_EQ(got.size(), 1u);
    Vec changed = got[0];
    qor::layout::put_i32(&changed[48], 4242);
    EXPECT_EQ(kvldb_modify_record(b, kVolType, kVolVersion, 48, host32(first_id).data(), 4, changed.data(), kVolSize),
              qor::db::ICC_LOCKED);
    // A locking search of the other client is refused as well.
    std::vector<Vec> none;
    EXPECT_EQ(fetch_all(b, kVolType, kVolVersion, index_condition(48, host32(first_id)), kVolSize, none, 1), qor::db::ICC_LOCKED);
    got.clear();
    ASSERT_EQ(fetch_all(b, kVolType, kVolVersion, index_condition(48, host32(first_id)), kVolSize, got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(word(got[0], 48), 0);
    EXPECT_EQ(qortest::read_file(inst / "log/db.log"), log_before);
    EXPECT_EQ(kvldb_unlock_all(a), 0);
    EXPECT_EQ(kvldb_modify_record(b, kVolType, kVolVersion, 48, host32(first_id).data(), 4, changed.data(), kVolSize), 0);
    got.clear();
    ASSERT_EQ(fetch_all(a, kVolType, kVolVersion, index_condition(48, host32(first_id)), kVolSize, got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(word(got[0], 48), 4242);

    // A loop left open (and spilled) goes with its server.
    ASSERT_EQ(kvldb_search_record(a, kVolType, kVolVersion, all.data(), 5, 0, &count, &loop), 0);
    EXPECT_EQ(kvldb_close(a), 0);
    delete loop;
    EXPECT_EQ(kvldb_close(b), 0);
    // The library reaps its private servers as their connections close.
    for (pid_t p : servers) EXPECT_TRUE(::kill(p, 0) != 0 && errno == ESRCH) << p;
    if (tcp) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!qortest::children_named(xinetd->pid(), "qordbserver").empty() && std::chrono::steady_clock::now() < deadline)
            usleep(10000);
        EXPECT_TRUE(qortest::children_named(xinetd->pid(), "qordbserver").empty());
    }
    EXPECT_EQ(first_page_word(db, 32756), 0);
    EXPECT_EQ(qor::layout::get_bei32(qor::db::image(kvlopeninfo.seg) + 32756), 0);
    EXPECT_TRUE(qortest::tmp_entries("qordb" + std::to_string(getpid()) + ".").empty());
    for (pid_t p : servers) EXPECT_TRUE(qortest::tmp_entries("dblps" + std::to_string(p) + "_").empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, Lifecycle, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Local"; });

// Another host's database: its agent names the database host it uses, and
// the database is opened there over TCP.
TEST(RemoteDatabase, AnotherHostsDatabaseIsFoundThroughItsAgent) {
    qortest::InstallDir inst;
    SoundAtEnd sound{inst / "db"};
    ServiceGuard guard;
    ASSERT_TRUE(make_database(inst, "db"));
    ASSERT_EQ(kvldb_init_db(1, (inst / "db").c_str(), nullptr), 0);
    qortest::Xinetd xinetd(inst, {{"qordbserver", "", {}, {}}, {"rqorio", "", {}, {}}});
    qortest::write_file(inst / "qordbhost", "localhost\n");
    int s = -1;
    ASSERT_EQ(kvldb_open_host("db", &s, "localhost"), 0);
    EXPECT_EQ(kvldblocal, 0) << "reached over TCP";
    Vec v = volume(7, "REMOTE");
    EXPECT_EQ(kvldb_write_record(s, kVolType, kVolVersion, v.data(), kVolSize), 0);
    EXPECT_EQ(kvldb_unlock_all(s), 0);
    EXPECT_EQ(kvldb_close(s), 0);
    s = -1;
    EXPECT_EQ(kvldb_open_host("db", &s, "nosuchhost.invalid"), qor::db::ICC_NOAGENT);
    EXPECT_EQ(s, -1);
}
