/*
 * Builds small schedules, cracks them into run times and checks the next moment they run, mostly
 * as readable UTC text. The answer depends on a clock of two moments, now and the last one
 * handled, and on the process's time zone, so a test sets a local Zone before anything else. One
 * table covers cycle kinds and date rules, further tests cover daylight saving, row merging and
 * refused input, and the last compares sequences of answers with systemd's.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "char/defs/schedule.h"
#include "char/sched/nextrun.h"
#include "tests/fixture/fixture.h"

using namespace qor::sched;
namespace defs = qor::defs;

namespace {

// Sets the process's time zone for one test.
struct Zone {
    // tzset makes the C library read TZ again, which localtime_r is not required to do by itself.
    // The change is process-wide, so the object must be a named local that lives until the test
    // ends.
    explicit Zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Goes to UTC, not to the value found before, so a later test in this process starts from UTC.
    ~Zone() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

// "2026-12-23 10:00" in UTC.
std::int64_t utc(const std::string& text) {
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M");
    // timegm reads the fields as UTC whatever TZ says, so expected moments do not shift with the
    // Zone in force.
    return static_cast<std::int64_t>(timegm(&tm));
}

std::string show(std::int64_t t) {
    // The no-run value gets its own text, so a table can expect it beside ordinary dates.
    if (t == kNoRun) return "no run";
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

// The period is the month from 0 in a yearly cycle, otherwise 0. The cell also counts from 0: the
// weekday from Sunday, the day of the month or cycle less one, or week * 7 + weekday by week, so 9
// is the second Tuesday and 33 the fifth Friday. By date, 28 stands for the last day of the month.
struct Row {
    int period, cell;
    const char* time;
};

// A case names just the rules it is about. With overflow left at 0, a month without a fifth Friday
// is passed over.
struct Rules {
    int weekend = 0, holiday = 0, overflow = 0, length = 0, year = 0, hold = 0;
};

defs::Schedule schedule(int cycle, const std::vector<Row>& rows, const Rules& rules = {}) {
    defs::Schedule s;
    s.name = "s";
    s.cycle = cycle;
    s.weekend_rule = rules.weekend;
    s.holiday_rule = rules.holiday;
    s.overflow_rule = rules.overflow;
    s.cycle_length = rules.length;
    s.year = rules.year;
    s.hold = rules.hold;
    // The row loop indexes without a check, so a row's period has to fit this size.
    s.periods.resize(cycle == defs::kYearly ? 12 : 1);
    int job = 1;
    for (const auto& r : rows)
        s.periods[static_cast<std::size_t>(r.period)].slots[static_cast<std::size_t>(r.cell)].entries.push_back(
            {r.time, 0, 0, job++, 0});
    return s;
}

// For schedules that should be accepted. Refused ones call kvlcrackschedule directly, to look at
// the reason it gives.
CrackedSchedule crack(const defs::Schedule& s, std::int64_t start_day = 0) {
    std::string why;
    CrackedSchedule c = kvlcrackschedule(s, start_day, why);
    EXPECT_EQ(why, "");
    return c;
}

// The lambda keeps its own copy of the set. Month and day are both matched from 0, so {2026, 11,
// 24} is 25 December; day_number, by contrast, takes them from 1.
HolidayTest holidays(std::set<std::tuple<int, int, int>> days) {
    return [days](int y, int m, int d) { return days.count({y, m, d}) != 0; };
}

// Asks about one run time, where kvlfigrt gives the earliest of them all.
std::int64_t next(const CrackedSchedule& c, std::size_t run_time, const std::string& now, const std::string& last,
                  const HolidayTest& h = {}) {
    return figureruntime(c, c.times.at(run_time), Clock{utc(now), utc(last)}, h);
}

}  // namespace

TEST(NextRun, CycleKindsAndRulesUnderUtc) {
    Zone zone("UTC");
    const auto xmas = holidays({{2026, 11, 24}});
    const std::int64_t dec1 = day_number(2026, 12, 1), jan5 = day_number(2027, 1, 5);
    struct Case {
        const char* what;
        defs::Schedule s;
        // The day the first cycle begins. From 1 December with length 10, cycles start on the 1st,
        // 11th, 21st and 31st, so cell 2 falls on the 3rd, 13th, 23rd and then 2 January.
        std::int64_t start_day;
        // The search starts from last, not from now: at 10:00 with last at 01:00, a 02:00 run is
        // still due today, though that hour is past; with last at 03:00 it moves to tomorrow. The
        // held case ignores the row's 04:00 and gives the clock's 10:00 one day on.
        const char *now, *last, *want;
        // The holiday move comes before the weekend move: 25 December goes forward to Saturday the
        // 26th, then to Monday the 28th. A date moved back to a handled moment is dropped and the
        // next one tried, so Friday the 25th, moved to the 24th at 04:00 when last is 10:00 that
        // day, yields 1 January.
        HolidayTest h;
    } cases[] = {
        {"daily, not yet handled today", schedule(defs::kDaily, {{0, 0, "02:00"}}), 0, "2026-12-23 10:00",
         "2026-12-23 01:00", "2026-12-23 02:00", {}},
        {"daily, handled today", schedule(defs::kDaily, {{0, 0, "02:00"}}), 0, "2026-12-23 10:00",
         "2026-12-23 03:00", "2026-12-24 02:00", {}},
        {"daily, later today", schedule(defs::kDaily, {{0, 0, "14:00"}}), 0, "2026-12-23 10:00", "2026-12-23 10:00",
         "2026-12-23 14:00", {}},
        {"daily across the year's end", schedule(defs::kDaily, {{0, 0, "00:05"}}), 0, "2026-12-31 23:00",
         "2026-12-31 23:00", "2027-01-01 00:05", {}},
        {"weekly, Tuesday 01:30 from a Wednesday", schedule(defs::kWeekly, {{0, 2, "01:30"}}), 0, "2026-12-23 10:00",
         "2026-12-23 10:00", "2026-12-29 01:30", {}},
        {"weekly, Sunday from a Saturday", schedule(defs::kWeekly, {{0, 0, "09:00"}}), 0, "2026-12-26 10:00",
         "2026-12-26 10:00", "2026-12-27 09:00", {}},
        {"by date, the 1st from 31 January", schedule(defs::kMonthByDate, {{0, 0, "02:00"}}), 0, "2026-01-31 10:00",
         "2026-01-31 10:00", "2026-02-01 02:00", {}},
        {"by date, last day from 31 January (February is not skipped)",
         schedule(defs::kMonthByDate, {{0, 28, "02:00"}}), 0, "2026-01-31 10:00", "2026-01-31 10:00",
         "2026-02-28 02:00", {}},
        {"by date, last day of February in a leap year", schedule(defs::kMonthByDate, {{0, 28, "02:00"}}), 0,
         "2028-02-10 10:00", "2028-02-10 10:00", "2028-02-29 02:00", {}},
        {"by date, last day of February, century not leap", schedule(defs::kMonthByDate, {{0, 28, "02:00"}}), 0,
         "2100-02-10 10:00", "2100-02-10 10:00", "2100-02-28 02:00", {}},
        {"by date, the 28th in December", schedule(defs::kMonthByDate, {{0, 27, "23:59"}}), 0, "2026-12-28 23:59",
         "2026-12-28 23:59", "2027-01-28 23:59", {}},
        {"by week, first Monday of a month that starts on Wednesday",
         schedule(defs::kMonthByWeek, {{0, 1, "02:00"}}), 0, "2026-04-01 10:00", "2026-04-01 10:00",
         "2026-04-06 02:00", {}},
        {"by week, second Tuesday", schedule(defs::kMonthByWeek, {{0, 9, "03:00"}}), 0, "2026-01-30 10:00",
         "2026-01-30 10:00", "2026-02-10 03:00", {}},
        {"by week, fifth Friday not in April, no run: May's", schedule(defs::kMonthByWeek, {{0, 33, "02:00"}}), 0,
         "2026-04-02 10:00", "2026-04-02 10:00", "2026-05-29 02:00", {}},
        {"by week, fifth Friday, one week earlier",
         schedule(defs::kMonthByWeek, {{0, 33, "02:00"}}, {.overflow = kOverflowWeekEarlier}), 0, "2026-04-02 10:00",
         "2026-04-02 10:00", "2026-04-24 02:00", {}},
        {"by week, fifth Friday, last day of the month",
         schedule(defs::kMonthByWeek, {{0, 33, "02:00"}}, {.overflow = 2}), 0, "2026-04-02 10:00",
         "2026-04-02 10:00", "2026-04-30 02:00", {}},
        {"by week, fifth Friday of December, last day", schedule(defs::kMonthByWeek, {{0, 33, "02:00"}}, {.overflow = 2}),
         0, "2026-12-02 10:00", "2026-12-02 10:00", "2026-12-31 02:00", {}},
        {"by week, fifth Friday of December, one week earlier",
         schedule(defs::kMonthByWeek, {{0, 33, "02:00"}}, {.overflow = kOverflowWeekEarlier}), 0, "2026-12-02 10:00",
         "2026-12-02 10:00", "2026-12-25 02:00", {}},
        {"yearly, 15 March of this year", schedule(defs::kYearly, {{2, 14, "02:00"}}, {.year = 2026}), 0,
         "2026-01-10 10:00", "2026-01-10 10:00", "2026-03-15 02:00", {}},
        {"yearly, 1 March of a leap year", schedule(defs::kYearly, {{2, 0, "02:00"}}, {.year = 2028}), 0,
         "2028-01-10 10:00", "2028-01-10 10:00", "2028-03-01 02:00", {}},
        {"yearly, a later year", schedule(defs::kYearly, {{11, 30, "02:00"}}, {.year = 2027}), 0, "2026-01-10 10:00",
         "2026-01-10 10:00", "2027-12-31 02:00", {}},
        {"yearly, 15 April of a 30-day month", schedule(defs::kYearly, {{3, 14, "02:00"}}, {.year = 2026}), 0,
         "2026-01-10 10:00", "2026-01-10 10:00", "2026-04-15 02:00", {}},
        {"yearly, 30 June, the last of its month", schedule(defs::kYearly, {{5, 29, "02:00"}}, {.year = 2026}), 0,
         "2026-01-10 10:00", "2026-01-10 10:00", "2026-06-30 02:00", {}},
        {"yearly, 1 February of next year", schedule(defs::kYearly, {{1, 0, "02:00"}}, {.year = 2027}), 0,
         "2026-12-23 10:00", "2026-12-23 10:00", "2027-02-01 02:00", {}},
        {"yearly, 28 February of a common year", schedule(defs::kYearly, {{1, 27, "02:00"}}, {.year = 2027}), 0,
         "2027-01-10 10:00", "2027-01-10 10:00", "2027-02-28 02:00", {}},
        {"yearly, 29 February of a leap year", schedule(defs::kYearly, {{1, 28, "02:00"}}, {.year = 2028}), 0,
         "2028-01-10 10:00", "2028-01-10 10:00", "2028-02-29 02:00", {}},
        {"yearly, a past year never runs", schedule(defs::kYearly, {{2, 14, "02:00"}}, {.year = 2025}), 0,
         "2026-01-10 10:00", "2026-01-10 10:00", "no run", {}},
        {"yearly, this year's entry is past", schedule(defs::kYearly, {{0, 0, "02:00"}}, {.year = 2026}), 0,
         "2026-06-10 10:00", "2026-06-10 10:00", "no run", {}},
        {"every 10 days from 1 December", schedule(defs::kEveryNDays, {{0, 0, "01:00"}}, {.length = 10}), dec1,
         "2026-12-23 10:00", "2026-12-23 10:00", "2026-12-31 01:00", {}},
        {"every 10 days, third day of the cycle", schedule(defs::kEveryNDays, {{0, 2, "01:00"}}, {.length = 10}), dec1,
         "2026-12-23 10:00", "2026-12-23 10:00", "2027-01-02 01:00", {}},
        {"every 3 days, first cycle still to come", schedule(defs::kEveryNDays, {{0, 2, "01:00"}}, {.length = 3}), jan5,
         "2026-12-23 10:00", "2026-12-23 10:00", "2027-01-07 01:00", {}},
        {"Saturday, weekend rule Monday", schedule(defs::kWeekly, {{0, 6, "03:00"}}, {.weekend = kWeekendToMonday}), 0,
         "2026-12-23 10:00", "2026-12-23 10:00", "2026-12-28 03:00", {}},
        {"Saturday, weekend rule Friday", schedule(defs::kWeekly, {{0, 6, "03:00"}}, {.weekend = kWeekendToFriday}), 0,
         "2026-12-23 10:00", "2026-12-23 10:00", "2026-12-25 03:00", {}},
        {"Saturday, weekend rule no run", schedule(defs::kWeekly, {{0, 6, "03:00"}}, {.weekend = kWeekendNoRun}), 0,
         "2026-12-23 10:00", "2026-12-23 10:00", "no run", {}},
        {"daily on a Saturday moved back to a handled Friday",
         schedule(defs::kDaily, {{0, 0, "02:00"}}, {.weekend = kWeekendToFriday}), 0, "2026-12-26 10:00",
         "2026-12-26 10:00", "2026-12-28 02:00", {}},
        {"holiday, one day forward", schedule(defs::kDaily, {{0, 0, "04:00"}}, {.holiday = kHolidayForward}), 0,
         "2026-12-24 10:00", "2026-12-24 10:00", "2026-12-26 04:00", xmas},
        {"holiday forward onto a Saturday, then to Monday",
         schedule(defs::kDaily, {{0, 0, "04:00"}}, {.weekend = kWeekendToMonday, .holiday = kHolidayForward}), 0,
         "2026-12-24 10:00", "2026-12-24 10:00", "2026-12-28 04:00", xmas},
        {"holiday, one day back onto a handled day",
         schedule(defs::kWeekly, {{0, 5, "04:00"}}, {.holiday = kHolidayBack}), 0, "2026-12-24 10:00",
         "2026-12-24 10:00", "2027-01-01 04:00", xmas},
        {"holiday, one day back", schedule(defs::kWeekly, {{0, 5, "04:00"}}, {.holiday = kHolidayBack}), 0,
         "2026-12-23 10:00", "2026-12-23 10:00", "2026-12-24 04:00", xmas},
        {"holiday, no run", schedule(defs::kWeekly, {{0, 5, "04:00"}}, {.holiday = kHolidayNoRun}), 0,
         "2026-12-23 10:00", "2026-12-23 10:00", "2027-01-01 04:00", xmas},
        {"held", schedule(defs::kDaily, {{0, 0, "04:00"}}, {.hold = 1}), 0, "2026-12-23 10:00", "2026-12-23 10:00",
         "2026-12-24 10:00", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CrackedSchedule cracked = crack(c.s, c.start_day);
        // One row makes one run time, so index 0 below is the row under test.
        ASSERT_EQ(cracked.times.size(), 1u);
        EXPECT_EQ(show(next(cracked, 0, c.now, c.last, c.h)), c.want);
    }
}

TEST(NextRun, DaylightSavingChangesKeepTheHour) {
    // A POSIX rule string: five hours behind UTC, but four from the second Sunday in March to the
    // first in November, which are 8 March and 1 November in 2026.
    Zone zone("EST5EDT,M3.2.0,M11.1.0");
    // The local hour stays while the offset changes. Monday 9 March 01:00 is 05:00 UTC, where the
    // winter offset would give 06:00; noon on 1 November is 17:00 UTC again; 23:30 on 31 March
    // already falls on 1 April in UTC.
    struct Case {
        const char* what;
        defs::Schedule s;
        const char *now, *want;  // now and the answer in UTC
    } cases[] = {
        {"weekly Monday 01:00 across the spring change", schedule(defs::kWeekly, {{0, 1, "01:00"}}),
         "2026-03-07 17:00", "2026-03-09 05:00"},
        {"daily 12:00 across the autumn change", schedule(defs::kDaily, {{0, 0, "12:00"}}), "2026-10-31 18:00",
         "2026-11-01 17:00"},
        {"last day of March at 23:30, after the change", schedule(defs::kMonthByDate, {{0, 28, "23:30"}}),
         "2026-03-01 12:00", "2026-04-01 03:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CrackedSchedule cracked = crack(c.s);
        EXPECT_EQ(show(next(cracked, 0, c.now, c.now)), c.want);
    }
}

TEST(NextRun, RowsBecomeRunTimes) {
    Zone zone("UTC");
    // Two rows at one moment join; the same time on another day does not.
    auto s = schedule(defs::kWeekly, {{0, 1, "02:00"}, {0, 1, "02:00"}, {0, 1, "03:00"}, {0, 3, "02:00"}});
    CrackedSchedule c = crack(s);
    ASSERT_EQ(c.times.size(), 3u);
    // Offsets are seconds from Sunday 00:00, so Monday 02:00 is 93600 and Wednesday 02:00 is
    // 266400.
    EXPECT_EQ(c.times[0].offset, 86400 + 7200);
    EXPECT_EQ(c.times[0].jobs.size(), 2u);
    EXPECT_EQ(c.times[2].offset, 3 * 86400 + 7200);
    // The earliest of them.
    EXPECT_EQ(show(kvlfigrt(c, Clock{utc("2026-12-23 10:00"), utc("2026-12-23 10:00")}, {})), "2026-12-28 02:00");

    // A yearly row's day counts the months before its own in that year.
    auto y = schedule(defs::kYearly, {{11, 30, "23:00"}}, {.year = 2028});
    // In leap year 2028, 335 days precede December and the 31st adds 30, giving day 365 from 0. A
    // common year would give 364.
    EXPECT_EQ(crack(y).times.at(0).offset, 365 * 86400 + 23 * 3600);

    // Each row breaks one rule: 24:00 is a minute past the last valid time, 7:05 lacks its leading
    // zero, and the two lengths lie below the range. Cycle 9 still gets one period from schedule,
    // so it is the kind that is refused.
    struct Bad {
        defs::Schedule s;
        const char* why;
    } bad[] = {
        {schedule(defs::kDaily, {{0, 0, "24:00"}}), "time \"24:00\" is not hh:mm"},
        {schedule(defs::kDaily, {{0, 0, "7:05"}}), "time \"7:05\" is not hh:mm"},
        {schedule(defs::kEveryNDays, {{0, 0, "01:00"}}, {.length = 0}), "cycle length 0 is not 1 to 35"},
        {schedule(defs::kEveryNDays, {{0, 0, "01:00"}}, {.length = -3}), "cycle length -3 is not 1 to 35"},
        {schedule(9, {{0, 0, "01:00"}}), "unknown kind of cycle 9"},
    };
    for (const auto& b : bad) {
        std::string why;
        const CrackedSchedule out = kvlcrackschedule(b.s, 0, why);
        EXPECT_EQ(why, b.why);
        EXPECT_TRUE(out.times.empty());
    }
    // A schedule built by hand without a length gives no run, not a fault.
    CrackedSchedule zero = crack(schedule(defs::kEveryNDays, {{0, 0, "01:00"}}, {.length = 5}));
    // Cracking refuses a length of 0, so a valid schedule is cracked first and its length
    // overwritten.
    zero.length = 0;
    EXPECT_EQ(next(zero, 0, "2026-12-23 10:00", "2026-12-23 10:00"), kNoRun);

    int days = 0, first = 0;
    // Month 1 is February, counted from 0, and first is the weekday of the 1st, counted from
    // Sunday: a Tuesday. 2000 divides by 400 and is a leap year, unlike 2100 in the table above.
    kvlmthinfo(2000, 1, days, first);
    EXPECT_EQ(days, 29);
    EXPECT_EQ(first, 2);
}

// Schedules without rules agree with systemd's calendar expressions for the
// same rule, iteration by iteration.
TEST(NextRun, AgreesWithSystemdCalendar) {
    Zone zone("UTC");
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
    // Both sides state one rule: a second Tuesday lies on the 8th to 14th, a first Monday on the
    // 1st to 7th, and *-*~01 counts from the month's end, as cell 28 does.
    struct Case {
        defs::Schedule s;
        const char* expression;
    } cases[] = {
        {schedule(defs::kDaily, {{0, 0, "02:00"}, {0, 0, "14:00"}}), "*-*-* 02,14:00:00"},
        {schedule(defs::kWeekly, {{0, 2, "01:30"}, {0, 5, "01:30"}}), "Tue,Fri *-*-* 01:30:00"},
        {schedule(defs::kMonthByDate, {{0, 0, "02:00"}}), "*-*-01 02:00:00"},
        {schedule(defs::kMonthByDate, {{0, 28, "02:00"}}), "*-*~01 02:00:00"},
        {schedule(defs::kMonthByWeek, {{0, 9, "03:00"}}), "Tue *-*-08..14 03:00:00"},
        {schedule(defs::kMonthByWeek, {{0, 1, "03:00"}}), "Mon *-*-01..07 03:00:00"},
    };
    qortest::RunOptions utc_env;
    utc_env.env = {"TZ=UTC"};
    // Takes the first elapse and the numbered ones after it, and captures up to the minutes, the
    // form show gives.
    const std::regex line(R"((?:Next elapse|Iter\. #\d+): \w+ (\d{4}-\d\d-\d\d \d\d:\d\d):00 UTC)");
    // For the monthly schedules, fourteen steps from either start cross a year's end and pass a
    // February, of 28 days from the first and 29 in 2028 from the second.
    for (const char* base : {"2026-01-30 10:00", "2027-12-30 10:00"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.expression) + " from " + base);
            const int n = 14;
            auto r = qortest::run("/usr/bin/systemd-analyze",
                                  {"calendar", "--base-time=@" + std::to_string(utc(base)),
                                   "--iterations=" + std::to_string(n), c.expression},
                                  utc_env);
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<std::string> want;
            for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
                want.push_back((*it)[1]);
            ASSERT_EQ(want.size(), static_cast<std::size_t>(n));
            const CrackedSchedule cracked = crack(c.s);
            std::vector<std::string> got;
            std::int64_t t = utc(base);
            for (int i = 0; i < n; ++i) {
                // Each answer becomes both now and last for the next step, so the result must be
                // strictly later; otherwise got would repeat one date.
                t = kvlfigrt(cracked, Clock{t, t}, {});
                got.push_back(show(t));
            }
            EXPECT_EQ(got, want);
        }
    }
}
