/*
 * Loads the schedules and the time of the last collection into a ScheduleTable and answers
 * next-run questions from it. kvlcrackschedules has to run first: it sets the last collection
 * time, ties the holidays to the connection and keeps each schedule that can be read and has run
 * times. kvlfigrt then works from the table and the present. Holidays are still read on demand, so
 * the connection must stay usable for as long as next runs are computed.
 */
#include "char/sched/table.h"

#include <array>
#include <ctime>
#include <string>

#include "char/defs/dbsearch.h"
#include "char/defs/reclayouts.h"
#include "char/defs/schedule.h"
#include "char/defs/texts.h"
#include "common/kvlout.h"
#include "db/protocol.h"

namespace qor::sched {

namespace {

namespace lr = defs::lastrunrec;
namespace sr = defs::schedrec;

void log_left_out(const defs::Schedule& s, const std::string& why) {
    kvl_log_line_to("schedule.log", "schedule " + s.name + " left out: " + why, 1);
}

// The last collection's time from its record; none (or an unreadable one)
// gives the present, which is written as the record.
std::int64_t read_lastrun(int connection) {
    std::array<std::uint8_t, lr::kSize> rec{};
    if (defs::first_record(connection, lr::kType, lr::kVersion, lr::kIndex, defs::key_of({lr::kKey}), false, rec) ==
        db::ICC_OK)
        return lr::time.get(rec.data());
    // Moments before the last collection count as handled, so starting from the present means that
    // no earlier run is caught up.
    const std::int64_t now = std::time(nullptr);
    (void)write_lastrun(connection, now);
    return now;
}

// The first day of an every-n-days schedule, from its start date text in
// the configured date order.
bool start_day_of(const defs::Schedule& s, std::int64_t& day) {
    std::int32_t value = 0, status = -1;
    defs::datetime(s.start_date, static_cast<std::int32_t>(s.start_date.size()), value, status);
    if (status != 0) return false;
    // Only the day is kept; a time of day in the text has no influence on the cycle.
    day = local_day(value);
    return true;
}

}  // namespace

void HolidayYears::reset(int connection) {
    // The cached years go along with the old connection, so a rebuilt table reads changed holidays
    // afresh.
    connection_ = connection;
    years_.clear();
}

bool HolidayYears::operator()(int year, int month, int day) {
    auto it = years_.find(year);
    // A year is read at its first question and then kept, even when the read gave nothing, so it
    // costs one read until the next reset.
    if (it == years_.end()) {
        std::set<int> days;
        // With a negative connection, the default, nothing is read and no date is a holiday.
        if (connection_ >= 0 && defs::kvlrdholiday(connection_, year) == 1)
            for (int i = 0; i < defs::rdholiday.count; ++i)
                days.insert(defs::rdholiday.month[static_cast<std::size_t>(i)] * 31 +
                            defs::rdholiday.day[static_cast<std::size_t>(i)]);
        it = years_.emplace(year, std::move(days)).first;
    }
    // The key must be built as on insertion. With month 0-11 and day 0-30 it is unique: 5 March is
    // 2 x 31 + 4 = 66.
    return it->second.count(month * 31 + day) != 0;
}

int write_lastrun(int connection, std::int64_t time) {
    std::array<std::uint8_t, lr::kSize> rec{};
    lr::key.set(rec.data(), lr::kKey);
    lr::time.set(rec.data(), static_cast<std::uint32_t>(time));
    const auto key = defs::key_of({lr::kKey});
    int icc = kvldb_modify_record(connection, lr::kType, lr::kVersion, lr::kIndex, key.data(),
                                  static_cast<int>(key.size()), rec.data(), static_cast<int>(rec.size()));
    // Only a missing record leads to a write; after any other error, adding one could leave two
    // records under the same key.
    if (icc == db::ICC_NOTFOUND)
        icc = kvldb_write_record(connection, lr::kType, lr::kVersion, rec.data(), static_cast<int>(rec.size()));
    return icc;
}

void kvlfreeschedules(ScheduleTable& table) { table.schedules.clear(); }

void kvlcrackschedules(ScheduleTable& table, int connection, bool lock) {
    kvlfreeschedules(table);
    table.holidays.reset(connection);
    table.lastruntime = read_lastrun(connection);

    // The ids are gathered first, and the search object ends with its block, before the schedules
    // are read one by one.
    std::vector<std::int32_t> ids;
    {
        defs::Search all(connection, sr::kType, sr::kVersion, sr::kNameIndex, {}, lock);
        std::array<std::uint8_t, sr::kSize> rec{};
        while (all.next(rec) == db::ICC_OK) ids.push_back(sr::id.get(rec.data()));
    }
    table.schedules.reserve(ids.size());
    for (const std::int32_t id : ids) {
        if (defs::kvlrdsched(connection, id) != 1) continue;
        // A reference to a shared record that the next kvlrdsched call fills again, so it is good
        // for this turn only; the cracked schedule holds its own strings and times.
        const defs::Schedule& s = defs::rdsched;
        std::int64_t start_day = 0;
        // Only an every-n-days cycle needs its start date; for the other cycles the start day
        // stays 0 and the text is not looked at.
        if (s.cycle == defs::kEveryNDays && !start_day_of(s, start_day)) {
            log_left_out(s, "start date \"" + s.start_date + "\" cannot be read");
            continue;
        }
        std::string why;
        CrackedSchedule c = kvlcrackschedule(s, start_day, why);
        if (!why.empty()) log_left_out(s, why);
        // A schedule without run times is dropped without a log line unless a reason was given.
        if (!why.empty() || c.times.empty()) continue;
        table.schedules.push_back(std::move(c));
    }
    defs::kvlrdschedfree();
}

std::int64_t kvlfigrt(ScheduleTable& table, std::size_t i, std::int64_t now) {
    if (i >= table.schedules.size()) return kNoRun;
    // The argument types select the overload that takes one cracked schedule, so this is not a
    // recursive call.
    return kvlfigrt(table.schedules[i], Clock{now, table.lastruntime}, table.holidays.test());
}

}  // namespace qor::sched
