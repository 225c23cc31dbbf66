// A database in service in a private install directory with one open
// connection, for the definition store tests.
#pragma once

#include <string>
#include <vector>

#include "char/defs/switchset.h"
#include "common/paths.h"
#include "tests/db/dbfixture.h"

namespace defstest {

struct Connected {
    dbtest::InServiceDb env;
    int c = -1;
    Connected() {
        get_path(kvlDir);
        if (env.ok) (void)kvldb_open_database("db", &c);
    }
    ~Connected() {
        if (c >= 0) (void)kvldb_close(c);
        dbtest::reap_servers();
    }
    bool ok() const { return env.ok && c >= 0; }
};

// Every record of one type whose index key starts with `owner`, in index order.
inline std::vector<std::vector<std::uint8_t>> records_of(int c, int type, int version, int index, std::int32_t owner,
                                                         std::size_t size) {
    std::vector<std::vector<std::uint8_t>> out;
    (void)dbtest::fetch_all(c, type, version, qor::db::index_condition(static_cast<std::uint16_t>(index),
                                                                       dbtest::host32(owner)),
                            size, out);
    return out;
}

// Two switch sets hold the same switches, flags and values.
inline void expect_same_switches(const qor::defs::SwitchSet& a, const qor::defs::SwitchSet& b) {
    ASSERT_EQ(a.used, b.used);
    for (int i = 0; i < a.used; ++i) {
        const auto& x = a.slots[static_cast<std::size_t>(i)];
        const auto& y = b.slots[static_cast<std::size_t>(i)];
        SCOPED_TRACE(x.code);
        EXPECT_EQ(x.on, y.on);
        ASSERT_EQ(x.count, y.count);
        for (int v = 0; v < x.count; ++v)
            EXPECT_EQ(x.values[static_cast<std::size_t>(v)], y.values[static_cast<std::size_t>(v)]);
    }
}

}  // namespace defstest
