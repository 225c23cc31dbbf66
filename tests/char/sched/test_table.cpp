#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "char/defs/dbsearch.h"
#include "char/defs/reclayouts.h"
#include "char/defs/schedule.h"
#include "char/sched/daemon.h"
#include "char/sched/table.h"
#include "tests/char/defs/defstest.h"
#include "tests/char/sched/skedd_run.h"

using namespace qor::sched;
namespace defs = qor::defs;
using defstest::Connected;
using skeddtest::write_row;
using skeddtest::write_schedule;

namespace {

struct Utc {
    Utc() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

std::int64_t at(int y, int m, int d, int h, int mi) { return local_moment(day_number(y, m, d), h * 3600 + mi * 60); }

}  // namespace

TEST(ScheduleTable, StoredSchedulesLastRunAndHolidays) {
    Utc utc;
    Connected db;
    ASSERT_TRUE(db.ok());
    const int daily = write_schedule(db.c, defs::kDaily, "b-daily");
    write_row(db.c, daily, 0, "04:00", 12);
    write_row(db.c, daily, 0, "04:00", -7, 1);
    const int later = write_schedule(db.c, defs::kEveryNDays, "a-every3", 3, "03/01/31");
    write_row(db.c, later, 1, "01:00", 5);
    const int bad = write_schedule(db.c, defs::kDaily, "c-bad");
    write_row(db.c, bad, 0, "25:00", 5);
    (void)write_schedule(db.c, defs::kWeekly, "d-empty");
    const int undated = write_schedule(db.c, defs::kEveryNDays, "e-undated", 3, "13/40/30");
    write_row(db.c, undated, 0, "01:00", 5);
    ASSERT_EQ(kvldb_write_record(db.c, defs::holrec::kType, defs::holrec::kVersion,
                                 dbtest::holiday(2026, 11, 24).data(), static_cast<int>(defs::holrec::kSize)),
              0);

    ScheduleTable table;
    const auto before = std::time(nullptr);
    kvlcrackschedules(table, db.c, false);
    // In name order; the one with a bad time, the one without rows and the
    // one whose start date cannot be read are left out, and said so.
    ASSERT_EQ(table.schedules.size(), 2u);
    EXPECT_EQ(table.schedules[0].name, "a-every3");
    EXPECT_EQ(table.schedules[1].name, "b-daily");
    ASSERT_EQ(table.schedules[1].times.size(), 1u);
    EXPECT_EQ(table.schedules[1].times[0].jobs.size(), 2u);
    EXPECT_EQ(table.schedules[1].times[0].jobs[1].id, -7);
    const std::string log = qortest::read_file(db.env.inst / "log/schedule.log");
    EXPECT_NE(log.find("schedule c-bad left out: time \"25:00\" is not hh:mm"), std::string::npos) << log;
    EXPECT_NE(log.find("schedule e-undated left out: start date \"13/40/30\" cannot be read"), std::string::npos);

    // Without a last-run record the present is taken, and stored.
    EXPECT_GE(table.lastruntime, before);
    std::vector<std::uint8_t> rec(defs::lastrunrec::kSize);
    ASSERT_EQ(defs::first_record(db.c, defs::lastrunrec::kType, defs::lastrunrec::kVersion, defs::lastrunrec::kIndex,
                                 defs::key_of({0}), false, rec),
              0);
    EXPECT_EQ(defs::lastrunrec::time.get(rec.data()), table.lastruntime);

    // A two-digit year past 2030 is that year, not one of the 1930s.
    EXPECT_EQ(kvlfigrt(table, 0, at(2026, 12, 23, 10, 0)), at(2031, 3, 2, 1, 0));
    // The stored holiday moves the daily run.
    table.lastruntime = at(2026, 12, 24, 10, 0);
    EXPECT_EQ(kvlfigrt(table, 1, at(2026, 12, 24, 10, 0)), at(2026, 12, 26, 4, 0));

    // A rewritten record is read back by the next rebuild.
    ASSERT_EQ(write_lastrun(db.c, 1234567), 0);
    kvlcrackschedules(table, db.c, false);
    EXPECT_EQ(table.lastruntime, 1234567);
}

// The daemon's look at its schedules at chosen moments, in this decade and
// after the last moment a signed 32-bit time can hold.
TEST(ScheduleTable, AWakeUpAfterASavedPastEntryRunsNothingAndNothingFiresTwice) {
    Utc utc;
    for (const int year : {2026, 2039}) {
        SCOPED_TRACE(year);
        Connected db;
        ASSERT_TRUE(db.ok());
        // It went to sleep at 10:30 with nothing due within the hour.
        const std::int64_t slept = at(year, 3, 1, 10, 30);
        ASSERT_EQ(write_lastrun(db.c, slept), 0);
        ScheduleTable table;
        reload_schedules(table, db.c, slept, 0);
        EXPECT_EQ(table.lastruntime, slept);
        EXPECT_EQ(next_entry_due(table, slept), kNoRun);

        // At 10:50 a daily schedule of 10:00 and 11:00 is saved and the
        // daemon woken: the past entry does not run, the next is at 11:00.
        const int daily = write_schedule(db.c, defs::kDaily, "daily");
        write_row(db.c, daily, 0, "10:00", 5);
        write_row(db.c, daily, 0, "11:00", 6);
        const std::int64_t woke = at(year, 3, 1, 10, 50);
        reload_schedules(table, db.c, woke, slept + 3600 - 1);
        EXPECT_TRUE(due_schedule_entries(table, woke).empty());
        EXPECT_EQ(next_entry_due(table, woke), at(year, 3, 1, 11, 0));
        ScheduleTable listed;  // the schedule list, or a restarted daemon, reads the same
        kvlcrackschedules(listed, db.c, false);
        EXPECT_EQ(listed.lastruntime, woke);

        // A wake-up after the sleep's end does not hide what came due then.
        reload_schedules(table, db.c, at(year, 3, 1, 11, 0) + 5, at(year, 3, 1, 11, 0) - 1);
        const auto due = due_schedule_entries(table, at(year, 3, 1, 11, 0) + 5);
        ASSERT_EQ(due.size(), 1u);
        EXPECT_EQ(due[0].object, 6);

        // Collected at 11:00:05; read back, nothing of today is due again.
        ASSERT_EQ(write_lastrun(db.c, at(year, 3, 1, 11, 0) + 5), 0);
        kvlcrackschedules(table, db.c, false);
        EXPECT_EQ(table.lastruntime, at(year, 3, 1, 11, 0) + 5);
        EXPECT_TRUE(due_schedule_entries(table, at(year, 3, 1, 11, 1)).empty());
        EXPECT_EQ(next_entry_due(table, at(year, 3, 1, 11, 1)), at(year, 3, 2, 10, 0));
    }
}
