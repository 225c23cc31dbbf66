// What the monitor and the status screens show of numbers and states.
#include <gtest/gtest.h>

#include "char/ui/monitor/monitor_text.h"

using namespace qor::ui;

TEST(MonitorText, SizesKeepTheirTwoLeadingGroupsAndTheUnitTheyStandFor) {
    // Digits behind the two leading groups are cut, not rounded, and the unit moves up a step for
    // each group cut: 1234567 loses its 567 and becomes 1,234 KB.
    const std::pair<double, const char*> cases[] = {
        {0, "0 Byte"},          {999, "999 Byte"},          {1000, "1,000 Byte"},
        {999999, "999,999 Byte"}, {1e6, "1,000 KB"},        {1234567, "1,234 KB"},
        {12345e6, "12,345 MB"}, {1e12, "1,000 GB"},         {1e15, "1,000 TB"},
        {1e18, "1,000 Byte"},   {0.7, "0 Byte"},
    };
    for (auto [bytes, shown] : cases) EXPECT_EQ(size_with_unit(bytes), shown) << bytes;
}

TEST(MonitorText, TimesCompressionAndThroughput) {
    EXPECT_EQ(clock_text(0), "00:00:00");
    EXPECT_EQ(clock_text(3723), "01:02:03");
    // Hours grow past two digits instead of wrapping into days.
    EXPECT_EQ(clock_text(100 * 3600 + 59), "100:00:59");
    // One decimal of the packed share; a one-digit figure keeps only its point.
    EXPECT_EQ(compression_text(500, 1000), "50.0 %");
    EXPECT_EQ(compression_text(1, 1000), ".1 %");
    EXPECT_EQ(compression_text(123, 1000), "12.3 %");
    EXPECT_EQ(compression_text(0, 1000), "0 %");
    // A total below 1 gives 0 %, where the plain quotient would be 2000 %.
    EXPECT_EQ(compression_text(10, 0.5), "0 %");
    // Per minute of the time not waited.
    EXPECT_EQ(throughput_text(6e6, 70, 10), "6,000 KB/min");
    // Above, 70 less 10 leaves 60 seconds, one full minute; here no time is left, and the result
    // is 0 instead of a division by zero.
    EXPECT_EQ(throughput_text(6e6, 10, 10), "0 Byte/min");
}

TEST(MonitorText, StatesAsTheListAndTheScreensShowThem) {
    struct Case {
        int state, list, backup, restore;
    };
    // Message numbers, with -1 where a screen has none. State 14 has a text for restore but not
    // for backup; 7 and 200 fall back to 554 in the list alone.
    const Case cases[] = {
        {0, 278, 278, 278},     {1, 696, 279, 279},     {3, 697, 280, 280},      {6, 698, 281, 281},
        {11, 695, 282, 282},    {12, 769, 769, 769},    {13, 770, 770, 770},     {14, 82, -1, 82},
        {124, 1119, 1119, 1119}, {125, 1117, 1117, 1117}, {126, 1053, 1053, 1053}, {127, 283, 283, 283},
        {7, 554, -1, -1},       {200, 554, -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list_state_message(c.state), c.list) << c.state;
        EXPECT_EQ(screen_state_message(c.state, false), c.backup) << c.state;
        EXPECT_EQ(screen_state_message(c.state, true), c.restore) << c.state;
    }
}
