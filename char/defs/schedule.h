// Schedules with their time rows laid out per period and day, and the
// holidays of one year, as the schedule editor, the schedule list and the
// scheduler daemon read them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qor::defs {

inline constexpr int kDaySlots = 35;
inline constexpr int kEntryGrowth = 5;

// One time row of a day.
struct ScheduleEntry {
    std::string time;            // the row's time text
    std::int32_t order = 0;      // order within the time
    std::int32_t dependency = 0;
    std::int32_t reference = 0;  // a backup definition number, or minus a script id
    std::int32_t extra = 0;      // the row's entry number
};

struct DaySlot {
    std::vector<ScheduleEntry> entries;
    int capacity = 0;  // grows by kEntryGrowth entries at a time
};

struct SchedulePeriod {
    int days = 0;
    int first_weekday = 0;  // of its day 1, yearly cycle only
    std::array<DaySlot, kDaySlots> slots{};
};

// Cycle kinds.
inline constexpr int kDaily = 0, kWeekly = 1, kMonthByWeek = 2, kMonthByDate = 3, kYearly = 4, kEveryNDays = 5;

struct Schedule {
    std::string name;
    std::int32_t hold = 0, id = 0;
    std::int32_t cycle = 0, weekend_rule = 0, holiday_rule = 0, cycle_length = 0;
    std::string start_date;
    std::int32_t year = 0, overflow_rule = 0;
    std::vector<SchedulePeriod> periods;  // 12 for the yearly cycle, else 1
};

extern Schedule rdsched;

// Reads schedule `id` into rdsched (what it held before is freed): 1 when
// read, 0 when it is not found or cannot be read.
[[nodiscard]] int kvlrdsched(int connection, std::int32_t id);
void kvlrdschedfree();

// Deletes a schedule's time rows and the scripts they name; the status of
// closing the search.
int kvlscheddeltimes(int connection, std::int32_t id);

// The holidays of one year: {month 0-11, day of the month - 1} each.
struct Holidays {
    int count = 0;
    std::int32_t year = 0;
    std::array<std::int32_t, 366> month{}, day{};
};
extern Holidays rdholiday;

// 1 when holidays of the year were found; else the status of the search (0
// when it found none) or of closing it.
[[nodiscard]] int kvlrdholiday(int connection, std::int32_t year);

// The day of the week of a date (full year, month 1 to 12): 0 Sunday to 6
// Saturday.
[[nodiscard]] int kvldow(int year, int month, int day);
// The number of days of a month (1 to 12) of a full year.
[[nodiscard]] int kvlmonthdays(int year, int month);

}  // namespace qor::defs
