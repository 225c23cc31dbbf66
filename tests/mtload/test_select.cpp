// The restore's filters, collision rule, yes-or-no answers and the order
// of the location list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mtload/select.h"

#include <filesystem>

#include "engine/templates.h"
#include "tests/fixture/fixture.h"

namespace st = qor::stream;
using namespace qor::restore;

namespace {

// All three times get the same value. The default of 1000 lies before the 2000 that the time
// filter below asks for.
st::FileStatus entry(std::int32_t kind, std::int32_t size, std::uint32_t mtime = 1000) {
    st::FileStatus s;
    s.type = kind;
    s.size = size;
    s.atime = s.mtime = s.ctime = mtime;
    return s;
}

constexpr std::int32_t F = st::ent_regular, D = st::ent_directory, L = st::ent_symlink;

}  // namespace

// The size limits are inclusive and apply to regular files only, so a directory of 5000 bytes
// passes a maximum of 100. The time filter does look at directories, but one that fails it is
// still walked, as newer files may lie in it.
TEST(RestoreFilters, SizeAndTimeFilters) {
    FilterSettings max100;
    max100.size_max = 100;
    FilterSettings min10;
    min10.size_min = 10;
    FilterSettings newer;  // modified after 2000
    newer.modify.active = true;
    newer.modify.rel[3] = {1, 2000};
    struct Case {
        const char* name;
        const FilterSettings& f;
        std::int32_t kind, size;
        std::uint32_t mtime;
        int want;
    } cases[] = {
        {"101 bytes over Max 100", max100, F, 101, 1000, filter_not_selected},
        {"100 bytes at Max 100", max100, F, 100, 1000, filter_selected},
        {"a large directory", max100, D, 5000, 1000, filter_selected},
        {"a link is no regular file", max100, L, 500, 1000, filter_selected},
        {"9 bytes under min 10", min10, F, 9, 1000, filter_not_selected},
        {"10 bytes at min 10", min10, F, 10, 1000, filter_selected},
        {"an older file", newer, F, 1, 1000, filter_not_selected},
        {"an older directory is looked into", newer, D, 0, 1000, filter_on_the_way},
        {"a newer file", newer, F, 1, 3000, filter_selected},
    };
    for (const auto& c : cases) {
        // Filters carries state from one entry to the next, as the file range shows, so each case
        // starts with a new one.
        Filters f(c.f);
        EXPECT_EQ(f.checkthings(entry(c.kind, c.size, c.mtime), "/t/x", c.kind), c.want) << c.name;
    }
}

// One Filters object sees the whole walk, since the range depends on the order of the names: b
// opens it, d closes it, and only c between them is selected. /t/tree/ is on the way because the
// start name lies below it; /t/trees/ merely begins with the same letters.
TEST(RestoreFilters, FileRangeLeavesOutBothEndsAndEndsTheSelection) {
    FilterSettings s;
    s.start_file = s.end_file = true;
    s.start_name = "/t/tree/b";
    s.end_name = "/t/tree/d";
    Filters f(s);
    const std::pair<const char*, int> walk[] = {
        {"/t/tree/", filter_on_the_way},  // the start lies below it
        {"/t/tree/a", filter_not_selected},
        {"/t/trees/", filter_not_selected},
        {"/t/tree/b", filter_not_selected},
        {"/t/tree/c", filter_selected},
        {"/t/tree/d", filter_not_selected},
    };
    for (auto [name, want] : walk) {
        std::string n = name;
        // A trailing slash in the table marks a directory and is taken off before the call.
        const bool dir = n.back() == '/';
        if (dir) n.pop_back();
        // Asked before each entry, so the selection must still be open when d comes up and be
        // finished only once d has been checked.
        EXPECT_FALSE(f.finished()) << n;
        EXPECT_EQ(f.checkthings(entry(dir ? D : F, 1), n, dir ? D : F), want) << n;
    }
    EXPECT_TRUE(f.finished());

    // A start directory is left out itself; what it holds is taken.
    FilterSettings d;
    d.start_file = true;
    d.start_name = "/t/tree/b";
    Filters g(d);
    EXPECT_EQ(g.checkthings(entry(D, 0), "/t/tree/b", D), filter_on_the_way);
    EXPECT_EQ(g.checkthings(entry(F, 1), "/t/tree/b/x", F), filter_selected);
}

// A relative name is joined to the directory with exactly one slash, also when the directory ends
// in one or is the root; an absolute name is kept as it is.
TEST(RestoreFilters, RangeNamesAreTakenBelowTheDirectory) {
    EXPECT_EQ(range_name("/t", "a/b"), "/t/a/b");
    EXPECT_EQ(range_name("/t/", "a"), "/t/a");
    EXPECT_EQ(range_name("/", "a"), "/a");
    EXPECT_EQ(range_name("/t", "/abs"), "/abs");
}

TEST(Collision, NewerAndLarge) {
    using V = CollisionVerdict;
    // With newer, the times decide and the size only breaks a tie: 1000 against 1000 replaces at 6
    // bytes over 5 but keeps at 5 over 5. With large, only the size counts, so 60 bytes replace 5
    // although they are a second older.
    struct Case {
        Collision mode;
        std::int64_t stored_mtime, stored_size, disk_mtime, disk_size;
        V want;
    } cases[] = {
        {Collision::newer, 1001, 1, 1000, 50, V::replace},  // one second newer
        {Collision::newer, 1000, 5, 1000, 5, V::keep},      // as old, as large
        {Collision::newer, 1000, 6, 1000, 5, V::replace},   // as old, larger
        {Collision::newer, 999, 60, 1000, 5, V::keep},      // older, larger
        {Collision::large, 999, 60, 1000, 5, V::replace},
        {Collision::large, 2000, 5, 1000, 5, V::keep},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkr(c.mode, c.stored_mtime, c.stored_size, c.disk_mtime, c.disk_size), c.want)
            << c.stored_mtime << " " << c.stored_size << " vs " << c.disk_mtime << " " << c.disk_size;
}

// An answer fits a word when it is a beginning of it in either case, so y fits YES, but yess is
// longer than the word and fits neither.
TEST(Confirm, AnswersAgainstTheYesAndNoWords) {
    const std::pair<const char*, YesNo> cases[] = {
        {"y", YesNo::yes},    {"Yes", YesNo::yes},      {"YES", YesNo::yes}, {"n", YesNo::no},
        {"no", YesNo::no},    {"yess", YesNo::neither}, {"maybe", YesNo::neither},
    };
    for (auto [answer, want] : cases) EXPECT_EQ(yes_or_no(answer, "YES", "NO"), want) << answer;
    // Both words fit: the no word wins.
    EXPECT_EQ(yes_or_no("o", "OK", "OFF"), YesNo::no);
}

// The fifth field is the template number and serves as a label here. The second field sorts first,
// then the first, then the third: entry 4 comes before entry 1 since their second fields are both
// 0 and 0 is below 1 in the first, although its third field, 7, is the larger. Entries 2 and 0
// differ only from the third field on, 3 before 5.
TEST(LocationList, SortedByIndexThenPosition) {
    std::vector<LocationEntry> l = {
        {0, 2, 5, 1, 0, 1}, {1, 0, 0, 1, 1, 0}, {0, 2, 3, 9, 2, 1}, {0, 1, 9, 9, 3, 1}, {0, 0, 7, 1, 4, 0},
    };
    sort_loc(l);
    std::vector<std::int32_t> order;
    for (auto& e : l) order.push_back(e.template_number);
    EXPECT_EQ(order, (std::vector<std::int32_t>{4, 1, 3, 2, 0}));

    std::vector<IndexListEntry> idx = {{300, "c"}, {100, "a"}, {200, "b"}};
    sort_indexes(idx);
    EXPECT_EQ(idx.front().name, "a");
    EXPECT_EQ(idx.back().name, "c");
}

TEST(LocationList, TheFirstMatchBeyondTheExistingDirectoriesIsRecorded) {
    qortest::TempDir target{"qorloc"};
    std::filesystem::create_directories(target / "usr");
    qor::dump::Templates t;
    ASSERT_EQ(t.parse({"usr/local/bin/#", "\\#/core", "etc/passwd"}), 0);
    LocationList l;
    // Each template gets one entry in dirs, in template order. For usr/local/bin/# only usr exists
    // below the target, so existing is 1 and a match must reach depth 2, usr/local, to be
    // recorded.
    l.build_dirs(t, target.path());
    ASSERT_EQ(l.dirs.size(), 3u);
    EXPECT_EQ(l.dirs[0].path, target / "usr");
    EXPECT_EQ(l.dirs[0].existing, 1);
    EXPECT_EQ(l.dirs[0].existing_plus_one, 2);
    EXPECT_EQ(l.dirs[1].path, target.path()) << "an exclude template";
    EXPECT_EQ(l.dirs[2].existing_plus_one, -1) << "etc is not there";

    // The names of an index in its order, each checked and then recorded.
    auto seen = [&](const char* name, bool dir, LocationEntry where) {
        int descent = 1;
        (void)t.check(std::string("/") + name, 0, dir, 0, descent);
        // The result is true only when a location was added; what check returned is dropped.
        return l.record(t, name, 1, 0, where);
    };
    EXPECT_FALSE(seen("usr", true, {})) << "no further than the directory that exists";
    EXPECT_TRUE(seen("usr/local", true, {0, 1, 5, 3, 0, 2}));
    EXPECT_FALSE(seen("usr/local/bin/tool", false, {0, 1, 6, 1, 0, 2})) << "one location per template";
    EXPECT_FALSE(seen("var", true, {}));
    EXPECT_TRUE(seen("etc/passwd", false, {0, 0, 1, 1, 0, 1}));
    ASSERT_EQ(l.entries.size(), 2u);
    // Recording turns the path from the directory on disk into the name without the target.
    EXPECT_EQ(l.dirs[0].path, "usr");
    EXPECT_TRUE(l.dirs[0].marked);

    // Sorted by index first: the locations move, and what points at them.
    l.levels[0].dirlevel = 7;
    // The second field is 1 for usr/local and 0 for etc/passwd, so the two entries change places.
    // Their template numbers come from the matching templates, as both locations were passed in
    // with 0. levels runs parallel to entries, so the 7 must move from slot 0 to slot 1, and each
    // location in dirs must follow its entry.
    l.sort();
    EXPECT_EQ(l.entries[0].template_number, 2);
    EXPECT_EQ(l.entries[1].template_number, 0);
    EXPECT_EQ(l.levels[1].dirlevel, 7);
    EXPECT_EQ(l.dirs[2].location, 0);
    EXPECT_EQ(l.dirs[0].location, 1);
}
