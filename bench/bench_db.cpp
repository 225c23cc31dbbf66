// Database benchmark: records with two indexes written one per request, point
// lookups by key and a full key-order walk, through a real server process;
// beside it the same work given to the sqlite3 program as SQL scripts (its
// start-up included), printed as ratios.
//
//   bench_db [records] [install-dir]     (default: 10,000, 100,000 and 1,000,000 records in turn)
// The install directory (default: the build's staged install) must hold
// qordbserver and initialize_db; the work happens in a private copy in /tmp.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/stage.h"
#include "common/layout.h"
#include "db/client.h"
#include "db/dbseg.h"
#include "db/protocol.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPoolType = 44, kPoolSize = 116;  // pool records: indexes on id and name

double seconds(const std::function<void()>& work) {
    auto t0 = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Names in an order unlike the order of writing: 7919 is prime to 10^7, so
// up to ten million records get names of their own, all of one length.
std::string name_of(int i) {
    char buf[21];
    std::snprintf(buf, sizeof buf, "pool%07lld", static_cast<long long>(static_cast<std::int64_t>(i) * 7919 % 10000000));
    return buf;
}

[[noreturn]] void fail(const char* what, int code) {
    std::fprintf(stderr, "bench_db: %s failed: %d\n", what, code);
    std::exit(1);
}

// Records per block of the insert growth figures.
constexpr int kBlock = 10000;

struct Times {
    double insert_each = 0, insert_one = 0, lookup = 0, walk = 0;
    double first_block = 0, last_block = 0;  // inserts of the first and of the last kBlock records
    int first_count = 0, last_count = 0;     // how many each had (the last none when they would overlap)
};

Times run_qorvane(const std::string& stage, int n) {
    char tmpl[] = "/tmp/qorbench.XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp", errno);
    fs::path dir = tmpl;
    fs::create_directories(dir / "log");
    for (const char* p : {"qordbserver", "initialize_db"}) fs::create_symlink(fs::path(stage) / p, dir / p);
    setenv("Qorvane", dir.c_str(), 1);
    std::string init = (dir / "initialize_db").string() + " >/dev/null";
    if (int r = std::system(init.c_str()); r != 0) fail("initialize_db", r);
    std::string db = (dir / "db").string();
    if (int icc = kvldb_init_db(1, db.c_str(), nullptr); icc != 0) fail("kvldb_init_db", icc);
    int sock = -1;
    if (int icc = kvldb_open_database("db", &sock); icc != 0) fail("open", icc);
    Times t;
    std::vector<std::uint8_t> rec(kPoolSize);
    auto insert = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            std::fill(rec.begin(), rec.end(), 0);
            qor::layout::put_i32(&rec[12], i);
            std::string name = name_of(i);
            std::memcpy(&rec[24], name.data(), name.size());
            if (int icc = kvldb_write_record(sock, kPoolType, 0, rec.data(), kPoolSize); icc != 0) fail("write", icc);
        }
    };
    t.first_count = std::min(n, kBlock);
    const int last_from = std::max(t.first_count, n - kBlock);
    t.last_count = n >= 2 * kBlock ? n - last_from : 0;
    t.first_block = seconds([&] { insert(0, t.first_count); });
    t.insert_each = t.first_block + seconds([&] { insert(t.first_count, last_from); });
    t.last_block = seconds([&] { insert(last_from, n); });
    t.insert_each += t.last_block;
    (void)kvldb_unlock_all(sock);
    t.lookup = seconds([&] {
        for (int i = 0; i < n; ++i) {
            std::string name = name_of(i);
            std::vector<std::uint8_t> key(name.begin(), name.end());
            key.push_back(0);
            auto cond = qor::db::index_condition(46, key);
            int count = 0;
            KvlLoop* loop = nullptr;
            if (kvldb_search_record(sock, kPoolType, 0, cond.data(), static_cast<int>(cond.size()), 0, &count, &loop) != 0 ||
                count != 1 || kvldb_get_next_record(loop, rec.data()) != 0)
                fail("lookup", i);
            (void)kvldb_close_loop(loop);
        }
    });
    t.walk = seconds([&] {
        auto cond = qor::db::index_condition(46, {});
        int count = 0, seen = 0;
        KvlLoop* loop = nullptr;
        if (kvldb_search_record(sock, kPoolType, 0, cond.data(), 5, 0, &count, &loop) != 0) fail("walk", 0);
        while (kvldb_get_next_record(loop, rec.data()) == 0) ++seen;
        (void)kvldb_close_loop(loop);
        if (seen != n) fail("walk count", seen);
    });
    int pid = 0;
    for (const auto& p : kvldb_open_list)
        if (p.sock == sock) pid = p.pid;
    (void)kvldb_close(sock);
    if (pid > 0) waitpid(pid, nullptr, 0);
    (void)kvldb_deinit_db();
    fs::remove_all(dir);
    return t;
}

// Runs an SQL script through the sqlite3 program; its run time.
double sqlite_script(const fs::path& db, const fs::path& script) {
    std::string cmd = "sqlite3 " + db.string() + " < " + script.string() + " > /dev/null";
    double s = 0;
    int r = 0;
    s = seconds([&] { r = std::system(cmd.c_str()); });
    if (r != 0) fail("sqlite3", r);
    return s;
}

void write_script(const fs::path& path, const std::function<void(std::FILE*)>& body) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) fail("fopen", errno);
    body(f);
    std::fclose(f);
}

Times run_sqlite(int n) {
    char tmpl[] = "/tmp/qorbench-sqlite.XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp", errno);
    fs::path dir = tmpl;
    // Neither side syncs: the database server does not either.
    const char* sync_off = "PRAGMA synchronous=OFF;\n";
    const char* table = "CREATE TABLE pool (id INTEGER PRIMARY KEY, name TEXT UNIQUE, maxuses INTEGER, rest BLOB);\n";
    auto inserts = [&](std::FILE* f) {
        for (int i = 0; i < n; ++i)
            std::fprintf(f, "INSERT INTO pool (name, maxuses, rest) VALUES ('%s', %d, zeroblob(%d));\n", name_of(i).c_str(), i,
                         kPoolSize - 24);
    };
    write_script(dir / "each.sql", [&](std::FILE* f) {
        std::fputs(sync_off, f);
        std::fputs(table, f);
        inserts(f);
    });
    write_script(dir / "one.sql", [&](std::FILE* f) {
        std::fputs(table, f);
        std::fputs("BEGIN;\n", f);
        inserts(f);
        std::fputs("COMMIT;\n", f);
    });
    write_script(dir / "lookup.sql", [&](std::FILE* f) {
        for (int i = 0; i < n; ++i) std::fprintf(f, "SELECT * FROM pool WHERE name = '%s';\n", name_of(i).c_str());
    });
    write_script(dir / "walk.sql", [&](std::FILE* f) { std::fputs("SELECT * FROM pool ORDER BY name;\n", f); });
    Times t;
    t.insert_each = sqlite_script(dir / "each.db", dir / "each.sql");
    t.insert_one = sqlite_script(dir / "one.db", dir / "one.sql");
    t.lookup = sqlite_script(dir / "each.db", dir / "lookup.sql");
    t.walk = sqlite_script(dir / "each.db", dir / "walk.sql");
    fs::remove_all(dir);
    return t;
}


void report(int n, const std::string& stage) {
    Times q = run_qorvane(stage, n);
    Times s = run_sqlite(n);
    std::printf("%d records, two indexes (id, name)\n", n);
    std::printf("%-40s %10s %10s %8s\n", "work", "qorvane s", "sqlite s", "ratio");
    auto line = [](const char* what, double a, double b) {
        std::printf("%-40s %10.3f %10.3f %8.2f\n", what, a, b, b > 0 ? a / b : 0);
    };
    line("insert, one request / transaction each", q.insert_each, s.insert_each);
    line("insert, sqlite in one transaction", q.insert_each, s.insert_one);
    line("point lookups by name", q.lookup, s.lookup);
    line("full walk in name order", q.walk, s.walk);
    if (q.last_count > 0) {
        const double first = q.first_block / q.first_count, last = q.last_block / q.last_count;
        std::printf("insert per record: first %d %.1f us, last %d %.1f us, ratio %.2f\n", q.first_count, first * 1e6,
                    q.last_count, last * 1e6, first > 0 ? last / first : 0);
    } else {
        std::printf("insert per record: %.1f us\n", q.insert_each / n * 1e6);
    }
    std::printf("(neither side syncs its writes)\n\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {10000, 100000, 1000000};
    if (argc > 1) {
        const int n = std::atoi(argv[1]);
        if (n < 1 || n > 10000000) {
            std::fprintf(stderr, "bench_db: records must be 1 to 10000000, not %s\n", argv[1]);
            return 2;
        }
        sizes = {n};
    }
    const std::string stage = argc > 2 ? std::string(argv[2]) : std::string(bench::stage_dir());
    for (int n : sizes) report(n, stage);
    return 0;
}
