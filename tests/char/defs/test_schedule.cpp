/*
 * Tests the calendar arithmetic, the reading of schedules and holidays, and the deletion of a
 * schedule's times. The helpers build raw records byte by byte and write them to a test database,
 * so their offsets must match the record layouts that the schedule code reads. kvlrdsched and
 * kvlrdholiday then put their results into the globals rdsched and rdholiday. Each read replaces
 * the result of the one before, so a test has to check one schedule before it reads the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "char/defs/schedule.h"
#include "tests/char/defs/defstest.h"

using namespace qor::defs;
using defstest::Connected;
using qor::layout::put_i32;

namespace {

// Schedule names are unique (the key of their name index).
int write_schedule(int c, int cycle, int year, int length, const std::string& name) {
    // At most 31 bytes of the name go in at offset 41, which leaves byte 72, the last one, zero as
    // a terminator.
    std::vector<std::uint8_t> s(73, 0);
    put_i32(&s[0], cycle);
    put_i32(&s[12], length);
    put_i32(&s[16], year);
    put_i32(&s[28], 0);
    std::memcpy(&s[41], name.data(), std::min<std::size_t>(name.size(), 31));
    EXPECT_EQ(kvldb_write_record(c, 21, 1, s.data(), 73), 0);
    // The id is picked up from the same buffer after the write; the field was 0 before it. The
    // helper returns a value, so the check above has to be EXPECT: ASSERT works only in functions
    // returning void.
    return qor::layout::get_i32(&s[24]);
}

// A failed ASSERT leaves only this helper, not the test that called it. The time should have at
// most 5 characters: "22:00" fills bytes 28 to 32 and byte 33 stays zero.
void write_row(int c, int schedule, int period, int day, const char* time, int order, int reference) {
    std::vector<std::uint8_t> r(34, 0);
    put_i32(&r[0], schedule);
    put_i32(&r[4], period);
    put_i32(&r[8], day);
    put_i32(&r[12], order);
    put_i32(&r[16], reference);
    put_i32(&r[20], order + 100);
    std::memcpy(&r[28], time, std::strlen(time));
    ASSERT_EQ(kvldb_write_record(c, 24, 1, r.data(), 34), 0);
}

std::vector<std::string> times(const DaySlot& slot) {
    std::vector<std::string> out;
    for (const auto& e : slot.entries) out.push_back(e.time + "/" + std::to_string(e.order));
    return out;
}

}  // namespace

TEST(Schedules, DayOfWeekAndMonthLengths) {
    struct Case {
        int y, m, d, dow;
    } cases[] = {{2000, 1, 1, 6}, {1999, 12, 31, 5}, {2000, 2, 29, 2}, {1900, 3, 1, 4}, {2024, 7, 14, 0}, {2100, 1, 1, 5}};
    // Weekdays count from Sunday as 0. 1 March 1900 is a Thursday, 4, only because that year had
    // no 29 February; a leap day would make it 5.
    for (const auto& c : cases) EXPECT_EQ(kvldow(c.y, c.m, c.d), c.dow) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(kvlmonthdays(2000, 2), 29);
    // A century year is a leap year only when 400 divides it, so 1900 has 28 days in February and
    // 2000 has 29.
    EXPECT_EQ(kvlmonthdays(1900, 2), 28);
    EXPECT_EQ(kvlmonthdays(2024, 2), 29);
    EXPECT_EQ(kvlmonthdays(2023, 4), 30);
}

TEST(Schedules, RowsAreLaidOutByPeriodAndDay) {
    Connected db;
    ASSERT_TRUE(db.ok());
    const int weekly = write_schedule(db.c, kWeekly, 0, 0, "nightly");
    const int other = write_schedule(db.c, kWeekly, 0, 0, "weekly");
    write_row(db.c, weekly, 0, 5, "22:00", 0, 12);
    write_row(db.c, weekly, 0, 1, "08:30", 1, 12);
    // Written after the row with order 1 but expected before it: entries at the same time are
    // sorted by their order.
    write_row(db.c, weekly, 0, 1, "08:30", 0, -7);
    // Rows of a second schedule on the same day must not show up when the first one is read.
    write_row(db.c, other, 0, 1, "09:00", 0, 3);
    for (int i = 0; i < 6; ++i) write_row(db.c, other, 0, 2, "10:00", i, 3);
    ASSERT_EQ(kvlrdsched(db.c, weekly), 1);
    ASSERT_EQ(rdsched.periods.size(), 1u);
    EXPECT_EQ(rdsched.name, "nightly");
    EXPECT_EQ(rdsched.periods[0].days, 7);
    EXPECT_EQ(times(rdsched.periods[0].slots[1]), (std::vector<std::string>{"08:30/0", "08:30/1"}));
    EXPECT_EQ(times(rdsched.periods[0].slots[5]), (std::vector<std::string>{"22:00/0"}));
    EXPECT_EQ(rdsched.periods[0].slots[1].entries[0].reference, -7);
    // write_row stores order + 100 in this field, so the entry with order 1 has 101.
    EXPECT_EQ(rdsched.periods[0].slots[1].entries[1].extra, 101);
    EXPECT_TRUE(rdsched.periods[0].slots[2].entries.empty());
    ASSERT_EQ(kvlrdsched(db.c, other), 1);
    EXPECT_EQ(rdsched.periods[0].slots[2].entries.size(), 6u);
    EXPECT_EQ(rdsched.periods[0].slots[2].capacity, 10);
    EXPECT_EQ(times(rdsched.periods[0].slots[1]), (std::vector<std::string>{"09:00/0"}));

    // A yearly schedule: a period per month, with the month's length and
    // the weekday of its first day.
    const int y2000 = write_schedule(db.c, kYearly, 2000, 0, "year 2000");
    const int y1900 = write_schedule(db.c, kYearly, 1900, 0, "year 1900");
    // Periods and days count from 0: period 1, day 28 is 29 February, a slot that exists only in a
    // leap year. Period 11, day 30 is 31 December.
    write_row(db.c, y2000, 1, 28, "12:00", 0, 4);
    write_row(db.c, y2000, 11, 30, "23:00", 0, 4);
    ASSERT_EQ(kvlrdsched(db.c, y2000), 1);
    ASSERT_EQ(rdsched.periods.size(), 12u);
    EXPECT_EQ(rdsched.periods[0].first_weekday, 6);
    EXPECT_EQ(rdsched.periods[1].days, 29);
    EXPECT_EQ(times(rdsched.periods[1].slots[28]), (std::vector<std::string>{"12:00/0"}));
    EXPECT_EQ(times(rdsched.periods[11].slots[30]), (std::vector<std::string>{"23:00/0"}));
    ASSERT_EQ(kvlrdsched(db.c, y1900), 1);
    EXPECT_EQ(rdsched.periods[1].days, 28);

    // An unknown id gives 0 and also empties what the previous read left in rdsched.
    EXPECT_EQ(kvlrdsched(db.c, 9999), 0);
    EXPECT_TRUE(rdsched.periods.empty());
    kvlrdschedfree();
    // Freeing a second time must do no harm, since nothing is left to release.
    kvlrdschedfree();
}

TEST(Schedules, DeletingTimesTakesTheirScripts) {
    Connected db;
    ASSERT_TRUE(db.ok());
    std::vector<std::uint8_t> script(1036, 0);
    ASSERT_EQ(kvldb_write_record(db.c, 67, 1, script.data(), 1036), 0);
    const int script_id = qor::layout::get_i32(&script[0]);
    const int s = write_schedule(db.c, kDaily, 0, 0, "daily");
    const int keep = write_schedule(db.c, kDaily, 0, 0, "kept");
    // A negative reference names a script by its id, and deleting the times must delete that
    // script record as well. The 5 in the next row is no script reference, and the -999 below must
    // not make the call fail.
    write_row(db.c, s, 0, 0, "01:00", 0, -script_id);
    write_row(db.c, s, 0, 0, "01:00", 1, 5);
    write_row(db.c, s, 0, 0, "02:00", 0, -999);  // a script that is gone
    // Same time and reference, but in another schedule, so it has to survive.
    write_row(db.c, keep, 0, 0, "01:00", 0, 5);
    EXPECT_EQ(kvlscheddeltimes(db.c, s), 0);
    ASSERT_EQ(kvlrdsched(db.c, s), 1);
    EXPECT_TRUE(rdsched.periods[0].slots[0].entries.empty());
    ASSERT_EQ(kvlrdsched(db.c, keep), 1);
    EXPECT_EQ(rdsched.periods[0].slots[0].entries.size(), 1u);
    EXPECT_TRUE(defstest::records_of(db.c, 67, 1, 68, script_id, 1036).empty());
}

TEST(Schedules, HolidaysOfOneYear) {
    Connected db;
    ASSERT_TRUE(db.ok());
    for (auto [y, m, d] : {std::tuple{2024, 0, 0}, {2024, 11, 24}, {2025, 6, 3}}) {
        auto h = dbtest::holiday(y, m, d);
        ASSERT_EQ(kvldb_write_record(db.c, 28, 0, h.data(), 12), 0);
    }
    EXPECT_EQ(kvlrdholiday(db.c, 2024), 1);
    EXPECT_EQ(rdholiday.count, 2);
    EXPECT_EQ(rdholiday.year, 2024);
    EXPECT_EQ(rdholiday.month[1], 11);
    EXPECT_EQ(rdholiday.day[1], 24);
    // A year without holidays gives 0 and clears the count, yet the year asked for is still
    // recorded.
    EXPECT_EQ(kvlrdholiday(db.c, 2026), 0);
    EXPECT_EQ(rdholiday.count, 0);
    EXPECT_EQ(rdholiday.year, 2026);
}
