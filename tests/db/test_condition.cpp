/*
 * Checks how an encoded condition is judged against one record, and how the leading index is taken
 * out of a condition. The helpers below build conditions as plain byte strings: a test, a group
 * header or an index element is appended to the next, and nesting comes from order alone. The
 * first test runs a table of such strings through condition_holds on one shared record, and the
 * second feeds leading_index a complete condition, a bare index element and a cut one.
 */
#include "db/condition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qor::db;
using Vec = std::vector<std::uint8_t>;

namespace {

// A record: field 0 a 2-byte integer (big-endian 0x0102), field 1 an 8-byte
// text "abc", field 2 one byte 7.
const Vec kRecord = {0x01, 0x02, 'a', 'b', 'c', 0, 0, 0, 0, 0, 7};
// The second and third numbers are offset and length, and they tile the record: 0+2, 2+8 and 10+1
// make its 11 bytes.
const std::vector<FieldPlace> kFields = {{0, 0, 2, 2}, {1, 2, 8, 4}, {2, 10, 1, 3}};

Vec test(std::uint8_t code, std::uint8_t field, Vec value) {
    Vec c;
    append_test(c, code, field, value);
    return c;
}

Vec cat(std::initializer_list<Vec> parts) {
    Vec out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The header has no end mark: n tells how many of the elements after it belong to the group, so a
// wrong count changes what is read as a member.
Vec group(std::uint8_t kind, std::uint8_t n) { return {kind, n}; }

}  // namespace

TEST(Condition, TestsAndGroupsSelectWhatTheySay) {
    Vec eq = test(COND_EQ, 0, {1, 2}), ne = test(COND_NE, 0, {1, 2});
    // The record's value stands on the left of the comparison: 0x0102 is below 0x0103, so lt holds
    // and gt does not.
    Vec lt = test(COND_LT, 0, {1, 3}), gt = test(COND_GT, 0, {1, 3});
    Vec ge = test(COND_GE, 0, {1, 2}), le = test(COND_LE, 0, {1, 1});
    // The 4-byte value equals the 8-byte field because comparison of text ends at the zero. In the
    // second, 'c' sorts before 'd'.
    Vec txt = test(COND_EQ, 1, {'a', 'b', 'c', 0}), txt2 = test(COND_LT, 1, {'a', 'b', 'd'});
    Vec no = test(COND_EQ, 2, {8});
    struct Case {
        const char* name;
        Vec cond;
        bool taken;
    };
    // An empty condition selects the record, while malformed ones select nothing. The last two
    // rows announce far more bytes than the single one that follows.
    const Case cases[] = {
        {"equal selects equal", eq, true},
        {"different", ne, false},
        {"below", lt, true},
        {"above", gt, false},
        {"not below", ge, true},
        {"not above", le, false},
        {"text up to its zero", txt, true},
        {"text order", txt2, true},
        {"empty condition", {}, true},
        {"all of, all hold", cat({group(COND_ALL, 2), eq, txt}), true},
        {"all of, one fails", cat({group(COND_ALL, 2), eq, no}), false},
        {"any of, one holds", cat({group(COND_ANY, 2), no, eq}), true},
        {"any of, none holds", cat({group(COND_ANY, 2), no, ne}), false},
        {"nested any inside all", cat({group(COND_ALL, 2), eq, group(COND_ANY, 2), no, txt}), true},
        {"nested all fails inside any", cat({group(COND_ANY, 2), group(COND_ALL, 2), eq, no, ne}), false},
        {"index element passed over", cat({group(COND_ALL, 1), index_condition(31, Vec{1, 2}), eq}), true},
        {"unknown field", test(COND_EQ, 9, {1}), false},
        {"unknown test code", {12, 0, 0, 0}, false},
        {"group announces more members", cat({group(COND_ALL, 3), eq, txt}), false},
        {"value length past the end", {COND_EQ, 0, 50, 0, 1}, false},
        {"index key past the end", {COND_INDEX, 31, 0, 40, 0, 1}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(condition_holds(kRecord, kFields, c.cond, Words{}), c.taken) << c.name;
}

TEST(Condition, LeadingIndexOfAnIndexAndTestCondition) {
    Vec cond = cat({group(COND_ALL, 1), index_condition(31, Vec{9, 8, 7}), test(COND_EQ, 0, {1, 2})});
    LeadingIndex li;
    ASSERT_TRUE(leading_index(cond, Words{}, li));
    EXPECT_EQ(li.index, 31);
    EXPECT_EQ(Vec(li.key.begin(), li.key.end()), (Vec{9, 8, 7}));
    // A bare index element is not enough: without the group and test around it there is no leading
    // index to report.
    EXPECT_FALSE(leading_index(index_condition(31, Vec{1}), Words{}, li));
    // The key length says 9, but one byte follows.
    Vec cut = {COND_ALL, 1, COND_INDEX, 31, 0, 9, 0, 1};
    EXPECT_FALSE(leading_index(cut, Words{}, li));
}
