/*
 * Checks the rules that refuse or accept a volume for writing, and how the next volume name is
 * found. The tests are tables: a row gives a few volume numbers and the expected answer, Vol::rec
 * turns the numbers into a raw record, and the rule function reads that record. Rows share no
 * state, so they can be added or moved freely.
 */
#include "engine/volrules.h"

#include "db/records_fields.h"

#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace V = qor::db::rec::vol;
namespace P = qor::db::rec::pool;
using qor::dump::VolTests;

struct Vol {
    // Sizes are held as whole millions and a rest, so {0, 999'999} has less than one million. Rows
    // give the values in this order and may leave out mark.
    std::int32_t cap_m, cap_r, rem_m, rem_r, uses, max_uses, mark = 0;
    std::vector<std::uint8_t> rec() const {
        std::vector<std::uint8_t> r(V::kSize, 0);
        V::capacity_millions.set(r.data(), cap_m);
        V::capacity_rest.set(r.data(), cap_r);
        V::remaining_millions.set(r.data(), rem_m);
        V::remaining_rest.set(r.data(), rem_r);
        V::use_count.set(r.data(), uses);
        V::max_uses.set(r.data(), max_uses);
        V::job_mark.set(r.data(), mark);
        return r;
    }
};

TEST(VolumeRules, RefusalReasonsInTheirOrder) {
    struct Case {
        const char* name;
        Vol vol;
        VolTests tests;
        int reason;
    };
    const VolTests all;
    // Reasons are tested in the order used, full, use limit. {0, 5, 0, 5, 9, 5} has its whole
    // capacity left, so it is not used; it has no million left and 9 of 5 uses, and the earlier
    // reason, 2, wins. The fourth VolTests value lets a used volume pass.
    const Case cases[] = {
        {"fresh volume", {40, 0, 40, 0, 0, 5}, all, 0},
        {"used: remainder differs", {40, 10, 40, 9, 0, 5}, all, 1},
        {"used: millions differ", {40, 0, 12, 0, 0, 5}, all, 1},
        {"used but ignored", {40, 0, 12, 0, 0, 5}, {true, true, true, true}, 0},
        {"used test off", {40, 0, 12, 0, 0, 5}, {false, true, true, false}, 0},
        {"full: under a million left", {40, 0, 0, 999'999, 0, 5}, {false, true, true, false}, 2},
        {"a million left is not full", {40, 0, 1, 0, 0, 5}, {false, true, true, false}, 0},
        {"used comes before full", {40, 0, 0, 5, 0, 5}, all, 1},
        {"use limit reached", {40, 0, 40, 0, 5, 5}, all, 3},
        {"use limit passed", {40, 0, 40, 0, 6, 5}, all, 3},
        {"full comes before uses", {0, 5, 0, 5, 9, 5}, all, 2},
        {"uses test off", {40, 0, 40, 0, 9, 5}, {true, true, false, false}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(qor::dump::kvlCanWriteVol(c.tests, c.vol.rec().data()), c.reason) << c.name;
}

TEST(VolumeRules, PoolVolumeIsTakenOnlyWhenFreeAndWritable) {
    struct Case {
        const char* name;
        Vol vol;
        int used_allowed, flag;
        bool ok;
    };
    // A mark of 17 refuses the volume, while 0 and -1 leave it free. A flag of 1 refuses a used
    // volume even when the pool allows used ones.
    const Case cases[] = {
        {"free, fresh", {40, 0, 40, 0, 0, 5, 0}, 0, 0, true},
        {"held by a job", {40, 0, 40, 0, 0, 5, 17}, 0, 0, false},
        {"made by an ended job", {40, 0, 40, 0, 0, 5, -1}, 0, 0, true},
        {"used, pool refuses used", {40, 0, 20, 0, 1, 5, 0}, 0, 0, false},
        {"used, pool allows used", {40, 0, 20, 0, 1, 5, 0}, 1, 0, true},
        {"used, pool allows but flag asks fresh", {40, 0, 20, 0, 1, 5, 0}, 1, 1, false},
        {"at its use limit", {40, 0, 40, 0, 5, 5, 0}, 1, 0, false},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> pool(P::kSize, 0);
        P::used_allowed.set(pool.data(), c.used_allowed);
        EXPECT_EQ(qor::dump::kvlisvolok(c.flag, c.vol.rec().data(), pool.data()), c.ok) << c.name;
    }
}

TEST(VolumeRules, NextVolumeNumber) {
    struct Case {
        const char* highest;
        const char* next;
    };
    // Answers have three digits whatever the width read: 0042 gives 043. Both 999 and 1000 go back
    // to 001.
    const Case cases[] = {{"DAY006", "007"}, {"DAY002", "003"}, {"DAY999", "001"}, {"DAY1000", "001"},
                          {"DAY0042", "043"}, {"DAY", ""},       {"DAYX01", ""},    {"NIGHT01", ""}};
    for (const auto& c : cases) EXPECT_EQ(qor::dump::get_next_volume_name_number(c.highest, "DAY"), c.next) << c.highest;
}

TEST(VolumeRules, NewNameNeverRepeatsAPoolName) {
    using Taken = std::set<std::string, std::less<>>;
    Taken all;
    for (int n = 1; n <= 999; ++n) all.insert("DAY" + std::string(n < 10 ? "00" : n < 100 ? "0" : "") + std::to_string(n));
    struct Case {
        const char* name;
        const char* highest;
        Taken taken;
        std::optional<std::string> next;
    };
    // From DAY999 the search wraps to 001, finds 001 and 002 taken and stops at 003. With all 999
    // names taken it ends without a name.
    const Case cases[] = {
        {"empty pool", "", {}, "DAY001"},
        {"after the highest", "DAY002", {"DAY001", "DAY002"}, "DAY003"},
        {"wraps to a free first name", "DAY999", {"DAY999"}, "DAY001"},
        {"wraps past taken names", "DAY999", {"DAY001", "DAY002", "DAY999"}, "DAY003"},
        {"every name taken", "DAY999", all, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qor::dump::next_pool_volume_name("DAY", c.highest, c.taken), c.next) << c.name;
}

}  // namespace
