// When the entries of a schedule run next.
//
// A stored schedule is first "cracked": every time row of its grid becomes a
// run time (its day within the cycle and its time of day) with the jobs that
// start then.  The next run of a run time is then a pure function of the
// schedule, the holidays, the time of the last collection of due work and
// the present: the first moment after the last collection at which the run
// time falls, in the current cycle or a later one, once the schedule's
// overflow, weekend and holiday rules have moved it.  Moments before the
// last collection count as handled.
//
// Dates are worked out on the calendar (day numbers), and a run time is
// the local wall-clock time of its day: a schedule keeps its hour across a
// daylight-saving change.  In a zone without such changes a day is 86,400
// seconds, and every result is the cycle start plus day index x 86,400
// plus the time of day.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace qor::defs {
struct Schedule;
}

namespace qor::sched {

inline constexpr int kDay = 86400;

// Rules of a schedule (the values of its record).
inline constexpr int kWeekendNone = 0, kWeekendToMonday = 1, kWeekendToFriday = 2, kWeekendNoRun = 3;
inline constexpr int kHolidayNone = 0, kHolidayForward = 1, kHolidayBack = 2, kHolidayNoRun = 3;
inline constexpr int kOverflowNoRun = 0, kOverflowWeekEarlier = 1;  // any other: the month's last day

// One job of a run time: a backup definition number, or minus a script id.
struct ScheduledJob {
    std::int32_t order = 0;
    std::int32_t dependency = 0;
    std::int32_t id = 0;
    std::int32_t extra = 0;  // carried along, read by nothing
};

struct RunTime {
    std::int32_t offset = 0;  // day index x 86,400 + hour x 3,600 + minute x 60
    bool last_day = false;    // the month's last day of a monthly-by-date schedule (day index 0)
    std::vector<ScheduledJob> jobs;
};

struct CrackedSchedule {
    std::int32_t id = 0;
    std::string name;
    std::int32_t cycle = 0, weekend_rule = 0, holiday_rule = 0;
    std::int32_t length = 0;     // days of an every-n-days cycle
    std::int64_t start_day = 0;  // every-n-days: day number (days since 1 January 1970) of the first cycle
    std::int32_t year = 0;       // yearly: the full year
    std::int32_t overflow_rule = 0;
    std::int32_t hold = 0;       // not 0: never due
    std::vector<RunTime> times;
};

// Whether a date (full year, month 0-11, day of the month - 1) is a holiday.
using HolidayTest = std::function<bool(int year, int month, int day)>;

// The moments a computation is made at.
struct Clock {
    std::int64_t now = 0;
    std::int64_t lastrun = 0;  // the last collection of due work
};

inline constexpr std::int64_t kNoRun = -1;

// The run times of a schedule as read by the definition store, in the order
// the daemon's run list is made in: periods, day cells and rows in turn,
// consecutive rows at the same moment joined into one run time.  `why` is
// set when the schedule cannot run at all (a time text that is no hh:mm, an
// every-n-days cycle without a length, a kind of cycle that does not
// exist); its table entry is then left out.
[[nodiscard]] CrackedSchedule kvlcrackschedule(const defs::Schedule& s, std::int64_t start_day, std::string& why);

// The next run of one run time after the clock's last collection; kNoRun
// when it never runs again.  A held schedule answers one day after now.
[[nodiscard]] std::int64_t figureruntime(const CrackedSchedule& s, const RunTime& r, const Clock& clock,
                                         const HolidayTest& holiday);

// The earliest next run over the schedule's run times, or kNoRun.
[[nodiscard]] std::int64_t kvlfigrt(const CrackedSchedule& s, const Clock& clock, const HolidayTest& holiday);

// Days of a month (0-11) of a full year and the weekday (0 Sunday) of its 1st.
void kvlmthinfo(int year, int month, int& days, int& first_weekday);

// Day numbers: days since 1 January 1970 of a local date, and back.
[[nodiscard]] std::int64_t day_number(int year, int month, int day);  // month 1-12
struct Date {
    int year = 0, month = 0, day = 0;  // month 1-12
};
[[nodiscard]] Date date_of(std::int64_t day_number);
// The local date of a moment as a day number, and its seconds since local midnight.
[[nodiscard]] std::int64_t local_day(std::int64_t moment, int* seconds_of_day = nullptr);
// The moment of a local wall-clock time on a day.
[[nodiscard]] std::int64_t local_moment(std::int64_t day_number, int seconds_of_day);

}  // namespace qor::sched
