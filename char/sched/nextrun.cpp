/*
 * Turns a stored schedule into the next moment it runs. kvlcrackschedule flattens the day grid
 * into run times, each an offset from the start of a cycle; figureruntime tries one run time in
 * successive cycles, starting with the one that holds today, and kvlfigrt takes the earliest
 * result. Day arithmetic uses serial day numbers, and only local_day and local_moment cross
 * between those and clock time in the local zone.
 */
#include "char/sched/nextrun.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "char/defs/schedule.h"

namespace qor::sched {

namespace {

namespace chr = std::chrono;

// Enough cycles to pass a year of daily runs that all fall on holidays.
constexpr int kMaxCycles = 800;
// Moves by the weekend and holiday rules before a run time is given up.
constexpr int kMaxMoves = 10;

int weekday(std::int64_t day) { return static_cast<int>(chr::weekday(chr::sys_days(chr::days(day))).c_encoding()); }

// One cycle of a schedule: its first day, its length, and the month (or
// year) it stands for.
struct Cycle {
    std::int64_t start = 0;
    int length = 0;
    int year = 0, month = 0;  // month 1-12
};

// Counting from Sunday, a month that begins on a Wednesday starts three days before its 1st, so
// its first cells fall in the previous month until week_grid_day moves them.
Cycle month_cycle(int year, int month, bool from_sunday) {
    const std::int64_t first = day_number(year, month, 1);
    return {from_sunday ? first - weekday(first) : first, defs::kvlmonthdays(year, month), year, month};
}

// The k-th cycle from the one that holds `today`.
std::optional<Cycle> cycle_at(const CrackedSchedule& s, std::int64_t today, int k) {
    const Date d = date_of(today);
    switch (s.cycle) {
    case defs::kDaily: return Cycle{today + k, 1, d.year, d.month};
    case defs::kWeekly: return Cycle{today - weekday(today) + 7 * k, 7, d.year, d.month};
    case defs::kMonthByWeek:
    case defs::kMonthByDate: {
        // Months are counted from zero so that the year carries: December 2024 with k = 1 gives
        // 24300, which splits into year 2025 and month 1.
        const int months = d.year * 12 + (d.month - 1) + k;
        return month_cycle(months / 12, months % 12 + 1, s.cycle == defs::kMonthByWeek);
    }
    case defs::kYearly: {
        const int y = d.year + k;
        return Cycle{day_number(y, 1, 1), defs::kvlmonthdays(y, 2) == 29 ? 366 : 365, y, 1};
    }
    case defs::kEveryNDays: {
        if (s.length < 1) return std::nullopt;
        const std::int64_t n = s.length;
        // Before the start day the first cycle is the start day's own; after it, today is rounded
        // down to a cycle start: start 100, length 3 and today 107 give 106.
        const std::int64_t start = today < s.start_day ? s.start_day : today - (today - s.start_day) % n;
        return Cycle{start + n * k, s.length, d.year, d.month};
    }
    default: return std::nullopt;
    }
}

bool later_month(const Date& d, const Cycle& c) { return d.year * 12 + d.month > c.year * 12 + c.month; }

// A cell of the week grid means the n-th such weekday of the cycle's month;
// a fifth one that the month does not have follows the overflow rule.
std::optional<std::int64_t> week_grid_day(const CrackedSchedule& s, const Cycle& c, std::int64_t day) {
    // In a month that begins on a Wednesday, the first row's Monday cell lies two days before the
    // 1st; a week more makes it the 6th, the first Monday, while Wednesday's cell stays put.
    if (weekday(day) < weekday(day_number(c.year, c.month, 1))) day += 7;
    const Date d = date_of(day);
    if (!later_month(d, c)) return day;
    switch (s.overflow_rule) {
    case kOverflowNoRun: return std::nullopt;
    case kOverflowWeekEarlier: return day - 7;
    // The 3rd of the following month less 3 days is the last day of the cycle's month.
    default: return day - d.day;
    }
}

// The weekend and holiday rules, until a day stays where it is.
std::optional<std::int64_t> weekend_and_holidays(const CrackedSchedule& s, std::int64_t day,
                                                 const HolidayTest& holiday) {
    // A holiday move can land on a weekend and the reverse, so both rules run again after each
    // move. Rules that pull against each other, such as a Friday holiday moved forward and its
    // Saturday moved back to Friday, end at the pass limit with no run.
    for (int move = 0; move < kMaxMoves; ++move) {
        bool moved = false;
        if (const int wd = weekday(day); wd == 6 || wd == 0) {
            switch (s.weekend_rule) {
            case kWeekendToMonday: day += wd == 0 ? 1 : 2, moved = true; break;
            case kWeekendToFriday: day -= wd == 6 ? 1 : 2, moved = true; break;
            case kWeekendNoRun: return std::nullopt;
            default: break;
            }
        }
        const Date d = date_of(day);
        // The test takes month and day counted from 0, while Date counts them from 1.
        if (s.holiday_rule != kHolidayNone && holiday && holiday(d.year, d.month - 1, d.day - 1)) {
            switch (s.holiday_rule) {
            case kHolidayForward: ++day, moved = true; break;
            case kHolidayBack: --day, moved = true; break;
            case kHolidayNoRun: return std::nullopt;
            default: break;
            }
        }
        if (!moved) return day;
    }
    return std::nullopt;
}

// The moment of run time r in cycle c after every rule, if it runs then.
std::optional<std::int64_t> run_in_cycle(const CrackedSchedule& s, const Cycle& c, const RunTime& r,
                                         const HolidayTest& holiday) {
    if (s.cycle == defs::kYearly && c.year != s.year) return std::nullopt;
    const int seconds = r.offset % kDay;
    // The last day needs the cycle's real length, since a run time flagged so carries only its
    // time of day in the offset.
    std::optional<std::int64_t> day = r.last_day && s.cycle == defs::kMonthByDate
                                          ? c.start + c.length - 1
                                          : c.start + r.offset / kDay;
    if (s.cycle == defs::kMonthByWeek) day = week_grid_day(s, c, *day);
    if (day) day = weekend_and_holidays(s, *day, holiday);
    if (!day) return std::nullopt;
    return local_moment(*day, seconds);
}

// "hh:mm": the hour in the first two characters, the minute from the fourth.
std::optional<int> time_of_day(const std::string& text) {
    auto digits = [&](std::size_t at) -> std::optional<int> {
        if (text.size() < at + 2 || !std::isdigit(static_cast<unsigned char>(text[at])) ||
            !std::isdigit(static_cast<unsigned char>(text[at + 1])))
            return std::nullopt;
        return (text[at] - '0') * 10 + (text[at + 1] - '0');
    };
    const auto h = digits(0), m = digits(3);
    if (!h || !m || text[2] != ':' || text.size() != 5 || *h > 23 || *m > 59) return std::nullopt;
    return *h * 3600 + *m * 60;
}

}  // namespace

std::int64_t day_number(int year, int month, int day) {
    return chr::sys_days(chr::year(year) / chr::month(static_cast<unsigned>(month)) /
                         chr::day(static_cast<unsigned>(day)))
        .time_since_epoch()
        .count();
}

Date date_of(std::int64_t day_number) {
    const chr::year_month_day ymd{chr::sys_days(chr::days(day_number))};
    return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

std::int64_t local_day(std::int64_t moment, int* seconds_of_day) {
    const std::time_t t = static_cast<std::time_t>(moment);
    std::tm tm{};
    localtime_r(&t, &tm);
    if (seconds_of_day) *seconds_of_day = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    return day_number(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::int64_t local_moment(std::int64_t day, int seconds_of_day) {
    const Date d = date_of(day);
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = seconds_of_day / 3600;
    tm.tm_min = seconds_of_day % 3600 / 60;
    tm.tm_sec = seconds_of_day % 60;
    // With -1 mktime itself finds out whether summer time holds on that date; a fixed 0 would
    // shift summer runs by the clock change.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

void kvlmthinfo(int year, int month, int& days, int& first_weekday) {
    days = defs::kvlmonthdays(year, month + 1);
    first_weekday = defs::kvldow(year, month + 1, 1);
}

// A schedule that cannot be used comes back with why filled and no run times; an empty why with no
// times is a schedule without entries, for which kvlfigrt finds no run.
CrackedSchedule kvlcrackschedule(const defs::Schedule& s, std::int64_t start_day, std::string& why) {
    CrackedSchedule c;
    c.id = s.id;
    c.name = s.name;
    c.cycle = s.cycle;
    c.weekend_rule = s.weekend_rule;
    c.holiday_rule = s.holiday_rule;
    c.length = s.cycle_length;
    c.start_day = start_day;
    c.year = s.year;
    c.overflow_rule = s.overflow_rule;
    c.hold = s.hold;
    why.clear();
    if (s.cycle < defs::kDaily || s.cycle > defs::kEveryNDays) {
        why = "unknown kind of cycle " + std::to_string(s.cycle);
        return c;
    }
    if (s.cycle == defs::kEveryNDays && (s.cycle_length < 1 || s.cycle_length > defs::kDaySlots)) {
        why = "cycle length " + std::to_string(s.cycle_length) + " is not 1 to " + std::to_string(defs::kDaySlots);
        return c;
    }
    int base = 0;
    for (std::size_t p = 0; p < s.periods.size(); ++p) {
        const auto& period = s.periods[p];
        for (int cell = 0; cell < defs::kDaySlots; ++cell) {
            for (const auto& e : period.slots[static_cast<std::size_t>(cell)].entries) {
                const auto seconds = time_of_day(e.time);
                if (!seconds) {
                    why = "time \"" + e.time + "\" is not hh:mm";
                    c.times.clear();
                    return c;
                }
                int d = cell + base;
                // Cell 28 of a month by date stands for the last day whatever the month's length.
                // Its offset keeps just the time of day, so at 06:00 it equals that of the 1st,
                // and the flag alone tells them apart below.
                const bool last = s.cycle == defs::kMonthByDate && d == 28;
                if (last) d = 0;
                const std::int32_t offset = d * kDay + *seconds;
                if (c.times.empty() || c.times.back().offset != offset || c.times.back().last_day != last)
                    c.times.push_back({offset, last, {}});
                c.times.back().jobs.push_back({e.order, e.dependency, e.reference, e.extra});
            }
        }
        // Periods of a yearly schedule are months: in a common year March's first cell gets 31 +
        // 28 = 59 as its day offset.
        if (s.cycle == defs::kYearly) base += defs::kvlmonthdays(s.year, static_cast<int>(p) + 1);
    }
    return c;
}

// Moments are compared with the last run, not with now, so a 09:00 run is still returned at 10:00
// if the last run was at 08:00. A schedule on hold yields a moment one day ahead of the clock it
// is asked with.
std::int64_t figureruntime(const CrackedSchedule& s, const RunTime& r, const Clock& clock,
                           const HolidayTest& holiday) {
    if (s.hold != 0) return clock.now + kDay;
    const std::int64_t today = local_day(clock.now);
    for (int k = 0; k < kMaxCycles; ++k) {
        const auto c = cycle_at(s, today, k);
        if (!c) return kNoRun;
        if (s.cycle == defs::kYearly && c->year > s.year) return kNoRun;
        // A rule may move a run back into a cycle already handled: such a
        // moment counts as handled and the next cycle is tried.
        if (const auto t = run_in_cycle(s, *c, r, holiday); t && *t > clock.lastrun) return *t;
    }
    return kNoRun;
}

// Every run time is tried, since weekend and holiday moves can put a later offset ahead of an
// earlier one: Saturday 09:00 moved to Friday comes before Friday 10:00.
std::int64_t kvlfigrt(const CrackedSchedule& s, const Clock& clock, const HolidayTest& holiday) {
    std::int64_t best = kNoRun;
    for (const auto& r : s.times)
        if (const auto t = figureruntime(s, r, clock, holiday); t != kNoRun && (best == kNoRun || t < best)) best = t;
    return best;
}

}  // namespace qor::sched
