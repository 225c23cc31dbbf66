// The texts of the administration screens that do not need a terminal: the
// summary's line filling, holiday dates in each date order and the
// permission digits a right set offers.
#include <gtest/gtest.h>

#include "char/ui/admin/admin.h"

namespace {

using qor::ui::holiday_text;
using qor::ui::privilege_digits;
using qor::ui::summary_lines;

TEST(AdminTexts, SummaryLinesEndBeforeColumn75) {
    // A heading of 8 characters: continuation lines start at column 10 (9
    // blanks before the name at column 1), and every line ends before
    // column 75.
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) names.push_back("device" + std::to_string(i));
    const auto lines = summary_lines("Devices:", names);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Devices: device0, device1, ", 0), 0u) << lines[0];
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LT(lines[i].size(), 75u) << lines[i];  // at column 1: its last character before 75
        if (i > 0) {
            EXPECT_EQ(lines[i].rfind(std::string(9, ' '), 0), 0u) << lines[i];
            EXPECT_NE(lines[i][9], ' ') << lines[i];
        }
        // A line closed early keeps its separator.
        if (i + 1 < lines.size()) {
            EXPECT_EQ(lines[i].substr(lines[i].size() - 2), ", ") << lines[i];
        }
        joined += lines[i].substr(9);
    }
    std::string expected;
    for (const auto& n : names) expected += (expected.empty() ? "" : ", ") + n;
    EXPECT_EQ(joined, expected);

    // A name longer than a line still has a line of its own; no names, the
    // heading alone.
    const std::string longname(90, 'x');
    const auto own = summary_lines("Pools:", {"a", longname, "b"});
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[0], "Pools: a, ");
    EXPECT_EQ(own[1], std::string(7, ' ') + longname + ", ");
    EXPECT_EQ(own[2], std::string(7, ' ') + "b");
    EXPECT_EQ(summary_lines("Holidays:", {}), std::vector<std::string>{"Holidays: "});
}

TEST(AdminTexts, HolidayDatesInEachOrder) {
    const struct {
        std::int32_t year, month, day;
        int order;
        const char* text;
    } cases[] = {
        {2003, 0, 4, 1, "01/05/03"}, {2003, 0, 4, 3, "03/01/05"}, {2003, 0, 4, 2, "05/01/03"},
        {1999, 11, 30, 1, "12/31/99"}, {2003, 0, 4, 0, "01/05/03"},  // any other order is month/day/year
    };
    for (const auto& c : cases) EXPECT_EQ(holiday_text(c.year, c.month, c.day, c.order), c.text) << c.order;
}

TEST(AdminTexts, UsedMegabytesOfAPool) {
    EXPECT_EQ(qor::ui::used_megabytes(2100000000.0, 100000000.0), "2000.0");
    EXPECT_EQ(qor::ui::used_megabytes(0, 0), "0.0");
    EXPECT_EQ(qor::ui::used_megabytes(1000, 2000), "0.0");  // more free than capacity
    EXPECT_EQ(qor::ui::used_megabytes(1550000, 0), "1.6");
}

TEST(AdminTexts, PermissionDigitsOffered) {
    const struct {
        bool r, w, x;
        std::vector<int> digits;
    } cases[] = {
        {true, true, true, {0, 1, 4, 5, 6, 7}}, {true, true, false, {0, 4, 6}}, {false, true, true, {0, 1, 2, 3}},
        {false, false, false, {0}},             {true, false, true, {0, 1, 4, 5}},
    };
    for (const auto& c : cases) EXPECT_EQ(privilege_digits(c.r, c.w, c.x), c.digits) << c.r << c.w << c.x;
}

}  // namespace

namespace {

TEST(VolumeTexts, UsedBytesDatesAndTheFreeSpaceOfAChangedCapacity) {
    EXPECT_EQ(qor::ui::volume_used_text(2100e6, 100e6), "2000000000");
    EXPECT_EQ(qor::ui::volume_used_text(0, 0), "0%");
    EXPECT_EQ(qor::ui::volume_used_text(-1, 0), "0%");
    EXPECT_EQ(qor::ui::volume_date_text(0), "");
    // {new capacity, old capacity, old free, free after}
    const struct {
        double capacity, old_capacity, old_free, free;
    } cases[] = {
        {3000e6, 2000e6, 500e6, 1500e6},  // grown: the used part stays used
        {1000e6, 2000e6, 500e6, 0},       // below what was used: nothing free
        {2000e6, 2000e6, 2000e6, 2000e6}, // unused
        {100e6, 2000e6, 2500e6, 100e6},   // more free than capacity: at most the capacity
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(qor::ui::volume_free_after(c.capacity, c.old_capacity, c.old_free), c.free) << c.capacity;
}

}  // namespace
