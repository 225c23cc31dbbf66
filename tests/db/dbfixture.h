// A database in a private install directory, made by initialize_db and put
// in service for the test's lifetime, and the records the tests use.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/layout.h"
#include "db/client.h"
#include "db/dbseg.h"
#include "db/protocol.h"
#include "tests/fixture/dbcheck.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/procs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace dbtest {

struct ServiceGuard {
    ~ServiceGuard() {
        if (kvlopeninfo.seg) (void)kvldb_deinit_db();
    }
};

// The file checker on a database the test wrote, out of service; a file the
// test never made is passed over.
inline void expect_sound_db(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;
    auto faults = qortest::check_db_file(path, true);
    EXPECT_TRUE(faults.empty()) << path << ":\n" << qortest::describe(faults);
}

// Declared after the install directory and before the service guard, checks
// the file once the service is taken down and before the directory goes.
struct SoundAtEnd {
    std::string path;
    ~SoundAtEnd() { expect_sound_db(path); }
};

// Waits for the private servers this process started.
inline void reap_servers() {
    for (const auto& p : kvldb_open_list)
        if (p.pid > 0) (void)qortest::wait_child(p.pid);
}

// Makes `name` in the install directory with initialize_db; true on success.
inline bool make_database(const qortest::InstallDir& inst, const std::string& name) {
    auto r = qortest::run(inst.program("initialize_db"), {inst / name});
    return r.status == 0;
}

// A fresh install directory whose database "db" is made and in service.
struct InServiceDb {
    qortest::InstallDir inst;
    SoundAtEnd sound{inst / "db"};
    ServiceGuard guard;
    bool ok = make_database(inst, "db") && kvldb_init_db(1, (inst / "db").c_str(), nullptr) == 0;
};

// A 4-byte key word in this host's order.
inline std::vector<std::uint8_t> host32(std::int32_t v) {
    std::vector<std::uint8_t> k(4);
    qor::layout::put_i32(k.data(), v);
    return k;
}

inline std::int32_t first_page_word(const std::string& path, std::size_t off) {
    std::string p = qortest::read_file(path);
    if (p.size() < off + 4) return -99;
    return qor::layout::get_bei32(p.data() + off);
}

// Volume record (type 47, version 1, 106 bytes) in this host's order.
inline constexpr int kVolType = 47, kVolVersion = 1, kVolSize = 106;
inline std::vector<std::uint8_t> volume(std::int32_t pool, const std::string& name, std::int32_t mark = 0) {
    std::vector<std::uint8_t> v(kVolSize, 0);
    qor::layout::put_i32(&v[0], -1);
    qor::layout::put_i32(&v[4], pool);
    qor::layout::put_i32(&v[48], mark);
    std::memcpy(&v[52], name.data(), std::min<std::size_t>(name.size(), 14));
    return v;
}
inline std::int32_t word(const std::vector<std::uint8_t>& r, std::size_t off) { return qor::layout::get_i32(&r[off]); }

// Holiday record (type 28, version 0, 12 bytes): no id field.
inline std::vector<std::uint8_t> holiday(std::int32_t y, std::int32_t m, std::int32_t d) {
    std::vector<std::uint8_t> v(12);
    qor::layout::put_i32(&v[0], y);
    qor::layout::put_i32(&v[4], m);
    qor::layout::put_i32(&v[8], d);
    return v;
}

// All records of a search, walked forwards.
inline int fetch_all(int sock, int rt, int ver, const std::vector<std::uint8_t>& cond, std::size_t reclen,
                     std::vector<std::vector<std::uint8_t>>& out, std::uint8_t lock = 0) {
    int count = 0;
    KvlLoop* loop = nullptr;
    int icc = kvldb_search_record(sock, rt, ver, cond.data(), static_cast<int>(cond.size()), lock, &count, &loop);
    if (icc != 0) return icc;
    std::vector<std::uint8_t> rec(reclen);
    while (kvldb_get_next_record(loop, rec.data()) == 0) out.push_back(rec);
    return kvldb_close_loop(loop);
}

// Every record of some record types, by type and index key: two snapshots
// are equal when every record is, field by field.
struct Walk {
    int rectype, version, index, size;
    std::size_t keyoff, keylen;
};
using Records = std::map<std::pair<int, std::vector<std::uint8_t>>, std::vector<std::uint8_t>>;
inline Records snapshot(int c, std::initializer_list<Walk> walks) {
    Records out;
    for (const auto& w : walks) {
        std::vector<std::vector<std::uint8_t>> got;
        EXPECT_EQ(fetch_all(c, w.rectype, w.version, qor::db::index_condition(static_cast<std::uint16_t>(w.index), {}),
                            static_cast<std::size_t>(w.size), got),
                  0);
        for (auto& r : got) {
            const auto key = r.begin() + static_cast<long>(w.keyoff);
            out[{w.rectype, std::vector<std::uint8_t>(key, key + static_cast<long>(w.keylen))}] = r;
        }
    }
    return out;
}

}  // namespace dbtest
