/*
 * Loads a schedule and its time rows into the global rdsched, loads a year's holidays into
 * rdholiday, deletes a schedule's time rows, and does the calendar arithmetic these need.
 * kvlrdsched frees the old periods, reads the schedule record, then spreads the rows over periods
 * and day slots in one pass through a search. Both globals are overwritten by the next read, so a
 * caller must finish with one schedule or year before asking for another.
 */
#include "char/defs/schedule.h"

#include <algorithm>

#include "char/defs/dbsearch.h"
#include "char/defs/reclayouts.h"
#include "db/protocol.h"

namespace qor::defs {

Schedule rdsched;
Holidays rdholiday;

namespace {

// p counts from 0 but kvlmonthdays counts months from 1, hence p + 1: period 1 of a yearly
// schedule for 2024 is February with 29 days. A cycle outside the named kinds, like kEveryNDays,
// uses the stored length.
int days_of_period(const Schedule& s, int p) {
    switch (s.cycle) {
    case kDaily: return 1;
    case kWeekly: return 7;
    case kMonthByWeek: return 35;
    case kMonthByDate: return 29;
    case kYearly: return kvlmonthdays(s.year, p + 1);
    default: return s.cycle_length;
    }
}

void add_entry(DaySlot& slot, const std::uint8_t* row) {
    if (static_cast<int>(slot.entries.size()) == slot.capacity) {
        slot.capacity += kEntryGrowth;
        slot.entries.reserve(static_cast<std::size_t>(slot.capacity));
    }
    slot.entries.push_back({timerec::time.str(row), timerec::order.get(row), timerec::dependency.get(row),
                            timerec::reference.get(row), timerec::extra.get(row)});
}

// The key a time row is stored under: {schedule, period, day, time, order}.
std::vector<std::uint8_t> row_key(const std::uint8_t* row) {
    // The parts must be joined in exactly this order to match the stored key. The time goes in as
    // its raw field bytes, the integers through key_of.
    auto key = key_of({timerec::schedule.get(row), timerec::period.get(row), timerec::day.get(row)});
    key.insert(key.end(), row + timerec::time.off, row + timerec::time.end());
    auto order = key_of({timerec::order.get(row)});
    key.insert(key.end(), order.begin(), order.end());
    return key;
}

}  // namespace

int kvldow(int year, int month, int day) {
    int y = year, m = month - 2;
    if (month <= 2) {
        y = year - 1;
        m = month + 10;
    }
    // The year is counted from March, so January and February belong to the year before as months
    // 11 and 12. For 1 March 2024, m is 1 and the sum is 2 + 1 + 77 + 30 + 5 - 40 = 75, and 75 % 7
    // = 5, Friday. 77 is a multiple of 7 that keeps the sum positive for ordinary years; a
    // negative remainder is shifted up below.
    const int r = ((13 * m - 1) / 5 + day + 77 + 5 * (y % 100) / 4 + y / 400 - 2 * (y / 100)) % 7;
    return r < 0 ? r + 7 : r;
}

int kvlmonthdays(int year, int month) {
    switch (month) {
    case 2: return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 29 : 28;
    case 4: case 6: case 9: case 11: return 30;
    default: return 31;
    }
}

// Just the periods are dropped; name, id and the other fields stay until the next successful read
// replaces them.
void kvlrdschedfree() {
    for (auto& p : rdsched.periods) {
        for (auto& slot : p.slots) slot = DaySlot{};
        p.days = 0;
    }
    rdsched.periods.clear();
}

int kvlrdsched(int connection, std::int32_t id) {
    kvlrdschedfree();
    std::array<std::uint8_t, schedrec::kSize> rec{};
    if (first_record(connection, schedrec::kType, schedrec::kVersion, schedrec::kIdIndex, key_of({id}), false, rec) !=
        db::ICC_OK)
        return 0;
    const auto* r = rec.data();
    Schedule& s = rdsched;
    s.name = schedrec::name.str(r);
    s.hold = schedrec::hold.get(r);
    s.id = schedrec::id.get(r);
    s.cycle = schedrec::cycle.get(r);
    s.weekend_rule = schedrec::weekend.get(r);
    s.holiday_rule = schedrec::holiday.get(r);
    s.cycle_length = schedrec::length.get(r);
    s.start_date = schedrec::start_date.str(r);
    s.year = schedrec::year.get(r);
    s.overflow_rule = schedrec::overflow.get(r);
    s.periods.resize(s.cycle == kYearly ? 12 : 1);

    Search rows(connection, timerec::kType, timerec::kVersion, timerec::kIndex, key_of({id}), false);
    std::array<std::uint8_t, timerec::kSize> row{};
    bool have = rows.next(row) == db::ICC_OK;
    for (std::size_t p = 0; p < s.periods.size(); ++p) {
        SchedulePeriod& period = s.periods[p];
        period.days = days_of_period(s, static_cast<int>(p));
        period.first_weekday = s.cycle == kYearly ? kvldow(s.year, static_cast<int>(p) + 1, 1) : 0;
        // `have` and `row` carry over from one period to the next, so the rows must arrive in
        // period order. A row whose period is not reached stops the filling there.
        while (have && timerec::period.get(row.data()) == static_cast<std::int32_t>(p)) {
            // A daily schedule has one day, so its rows go to slot 0 whatever day they store. In
            // the other cycles a day outside 0 to 34 is skipped, as it has no slot.
            const int day = s.cycle == kDaily ? 0 : timerec::day.get(row.data());
            if (day >= 0 && day < kDaySlots) add_entry(period.slots[static_cast<std::size_t>(day)], row.data());
            have = rows.next(row) == db::ICC_OK;
        }
    }
    return 1;
}

int kvlscheddeltimes(int connection, std::int32_t id) {
    Search rows(connection, timerec::kType, timerec::kVersion, timerec::kIndex, key_of({id}), true);
    std::array<std::uint8_t, timerec::kSize> row{};
    std::vector<std::uint8_t> script(scriptrec::kSize);
    while (rows.next(row) == db::ICC_OK) {
        // A negative reference is minus a script id: -12 deletes script 12. A positive one is a
        // backup definition number, and that definition is left alone.
        if (const std::int32_t ref = timerec::reference.get(row.data()); ref < 0) {
            const auto key = key_of({-ref});
            if (first_record(connection, scriptrec::kType, scriptrec::kVersion, scriptrec::kIndex, key, false, script) ==
                db::ICC_OK)
                (void)kvldb_delete_record(connection, scriptrec::kType, scriptrec::kVersion, scriptrec::kIndex,
                                          key.data(), static_cast<int>(key.size()));
        }
        const auto key = row_key(row.data());
        (void)kvldb_delete_record(connection, timerec::kType, timerec::kVersion, timerec::kIndex, key.data(),
                                  static_cast<int>(key.size()));
    }
    return rows.close();
}

int kvlrdholiday(int connection, std::int32_t year) {
    // Cleared before the search, so a failed search leaves no holidays of an earlier year behind.
    rdholiday.count = 0;
    rdholiday.year = year;
    Search s(connection, holrec::kType, holrec::kVersion, holrec::kIndex, key_of({year}), false);
    if (s.status() != db::ICC_OK) return s.status();
    std::array<std::uint8_t, holrec::kSize> rec{};
    while (rdholiday.count < static_cast<int>(rdholiday.month.size()) && s.next(rec) == db::ICC_OK) {
        const auto i = static_cast<std::size_t>(rdholiday.count++);
        rdholiday.month[i] = holrec::month.get(rec.data());
        rdholiday.day[i] = holrec::day.get(rec.data());
    }
    if (rdholiday.count > 0) return 1;
    return s.close();
}

}  // namespace qor::defs
