// The schedule table: every stored schedule cracked into its run times, the
// time of the last collection of due work, and the holidays, read from the
// database for the schedule list and the scheduler daemon.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "char/sched/nextrun.h"

namespace qor::sched {

// Holidays read from the database a year at a time, as a date asks for one.
class HolidayYears {
public:
    explicit HolidayYears(int connection = -1) : connection_(connection) {}
    void reset(int connection);
    [[nodiscard]] bool operator()(int year, int month, int day);
    [[nodiscard]] HolidayTest test() {
        return [this](int y, int m, int d) { return (*this)(y, m, d); };
    }

private:
    int connection_;
    std::map<int, std::set<int>> years_;  // month * 31 + day, per year
};

struct ScheduleTable {
    std::vector<CrackedSchedule> schedules;  // in name order, each with run times
    std::int64_t lastruntime = 0;
    HolidayYears holidays;
};

// Rebuilds the table from the database on `connection`.  The last-run
// record gives lastruntime; when there is none (or it cannot be read) the
// present is taken and written as the record.  A schedule that cannot be
// read, has no time rows or cannot run (its reason goes to schedule.log) is
// left out.
void kvlcrackschedules(ScheduleTable& table, int connection, bool lock);
void kvlfreeschedules(ScheduleTable& table);

// Rewrites the last-run record {0, time} (writes it when there is none):
// 0 or the database status.  The time is kept as an unsigned 32-bit word,
// which holds every moment from 1970 to 2106.
[[nodiscard]] int write_lastrun(int connection, std::int64_t time);

// The next run of schedule i of the table, or kNoRun.
[[nodiscard]] std::int64_t kvlfigrt(ScheduleTable& table, std::size_t i, std::int64_t now);

}  // namespace qor::sched
