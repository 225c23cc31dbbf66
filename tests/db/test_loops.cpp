/*
 * Steps search loops forwards and backwards and checks that loop ids stay valid only while their
 * loop is open. A loop is filled through put, then read by a cursor that both directions share;
 * past kWindow entries it moves to a file. The table owns the loops handed to it and gives out
 * ids, which must stop working at close even when the slot is taken again.
 */
#include "db/loops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

using qor::db::LoopId;
using qor::db::LoopTable;
using qor::db::SearchLoop;

namespace {

// A step that yields nothing is recorded as 0, so the loops walked here must hold nonzero record
// numbers.
std::vector<std::uint32_t> walk(SearchLoop& l, const char* steps) {
    std::vector<std::uint32_t> got;
    for (const char* s = steps; *s; ++s) {
        auto r = *s == 'n' ? l.next() : l.prev();
        got.push_back(r ? *r : 0);
    }
    return got;
}

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(SearchLoop, StepsInBothDirections) {
    SearchLoop l(30, 1);
    for (std::uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(l.put(i));
    // The cursor rests between entries: after 1 and 2 have been returned, turning back gives 2
    // again, not 1.
    EXPECT_EQ(walk(l, "nnp"), (std::vector<std::uint32_t>{1, 2, 2}));
    SearchLoop fresh(30, 1);
    for (std::uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(fresh.put(i));
    // A first previous step starts at the end; previous at the first gives none.
    EXPECT_EQ(walk(fresh, "pppp"), (std::vector<std::uint32_t>{3, 2, 1, 0}));
    // The walk back left the cursor before the first entry, so all three come again, and stepping
    // past the end repeatedly keeps giving none.
    EXPECT_EQ(walk(fresh, "nnnnn"), (std::vector<std::uint32_t>{1, 2, 3, 0, 0}));
    EXPECT_FALSE(fresh.spilled());
}

TEST(SearchLoop, SpillsPastTheWindowIntoAFileNoOtherProcessSees) {
    std::string name;
    {
        SearchLoop l(30, 1);
        // The extra 7 leave the last window only partly filled.
        const std::uint32_t n = 3 * SearchLoop::kWindow + 7;
        for (std::uint32_t i = 1; i <= SearchLoop::kWindow; ++i) ASSERT_TRUE(l.put(i));
        EXPECT_FALSE(l.spilled());
        for (std::uint32_t i = SearchLoop::kWindow + 1; i <= n; ++i) ASSERT_TRUE(l.put(i));
        ASSERT_TRUE(l.spilled());
        name = l.spill_name();
        EXPECT_EQ(name.rfind("/tmp/dblps", 0), 0u);
        // Unlinked once open: nothing of it stays in /tmp, whatever ends the process.
        EXPECT_FALSE(exists(name));
        for (std::uint32_t i = 1; i <= n; ++i) ASSERT_EQ(l.next().value_or(0), i);
        EXPECT_FALSE(l.next());
        for (std::uint32_t i = n; i >= 1; --i) ASSERT_EQ(l.prev().value_or(0), i);
        EXPECT_FALSE(l.prev());
        // Forwards again across two window borders after walking back.
        for (std::uint32_t i = 1; i <= 1100; ++i) ASSERT_EQ(l.next().value_or(0), i);
    }
    EXPECT_FALSE(exists(name));
}

TEST(LoopTable, IdsOfClosedOrForeignLoopsNameNothing) {
    LoopTable t;
    LoopId a = t.add(std::make_unique<SearchLoop>(1, 0));
    ASSERT_NE(t.find(a), nullptr);
    t.close(a);
    EXPECT_EQ(t.find(a), nullptr);
    LoopId b = t.add(std::make_unique<SearchLoop>(2, 0));  // reuses the slot
    EXPECT_EQ(t.find(a), nullptr);
    ASSERT_NE(t.find(b), nullptr);
    EXPECT_EQ(t.find(b)->rectype(), 2);
    EXPECT_EQ(t.find(LoopId{0, 0, 0, 0}), nullptr);
    EXPECT_EQ(t.find(LoopId{0xff, 0xff, 0xff, 0xff}), nullptr);
    t.close(LoopId{9, 9, 9, 9});  // harmless
}

TEST(LoopTable, BoundsTheLoopsOpenAtOnce) {
    LoopTable t;
    std::vector<LoopId> ids;
    while (!t.full()) ids.push_back(t.add(std::make_unique<SearchLoop>(1, 0)));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(LoopTable::kMaxOpen));
    t.close(ids[7]);
    t.close(ids[7]);  // a second close of the same id frees nothing more
    // Were the second close counted too, the single add below would not fill the table again.
    EXPECT_FALSE(t.full());
    ids[7] = t.add(std::make_unique<SearchLoop>(2, 0));
    EXPECT_TRUE(t.full());
    for (const auto& id : ids) EXPECT_NE(t.find(id), nullptr);
    t.clear();
    EXPECT_FALSE(t.full());
}
