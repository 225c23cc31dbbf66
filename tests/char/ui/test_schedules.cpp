// The schedule list, the schedule editor and the holiday calendar on a real
// terminal over a
// database made by initialize_db: schedules listed with their last and next
// runs and deleted with everything they run; holidays marked, unmarked and
// kept a year at a time.
// qor-test-class: clock
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <thread>

#include "char/defs/reclayouts.h"
#include "char/defs/schedule.h"
#include "common/dates.h"
#include "tests/char/sched/skedd_run.h"
#include "tests/char/ui/backuprun.h"
#include "tests/char/ui/uirun.h"
#include "tests/db/dbfixture.h"

namespace {

using uitest::Db;
using uitest::file_menu;
using uitest::Menu;
using uitest::open_admin;
using uitest::open_from_admin;
namespace defs = qor::defs;

// Stores a script record and returns its number. The record goes in with id -1, and the id is read
// back from the same buffer after the write, so the buffer must not be copied or rebuilt between
// the two steps. Tests pass the last run and its status to set what the list has to choose from.
std::int32_t add_script(Db& c, std::int32_t last_run, std::int32_t status) {
    std::vector<std::uint8_t> s(defs::scriptrec::kSize, 0);
    defs::scriptrec::id.set(s.data(), -1);
    defs::scriptrec::last_run.set(s.data(), last_run);
    defs::scriptrec::status.set(s.data(), status);
    defs::scriptrec::command.set(s.data(), "true");
    // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns one.
    EXPECT_EQ(kvldb_write_record(c.sock, defs::scriptrec::kType, defs::scriptrec::kVersion, s.data(),
                                 static_cast<int>(s.size())),
              0);
    return defs::scriptrec::id.get(s.data());
}

// The local date as the list prints it, month first with a two-digit year: eight characters and
// the terminator, well within the buffer.
std::string day_text(std::time_t t) {
    char text[16];
    (void)std::strftime(text, sizeof text, "%m/%d/%y", std::localtime(&t));
    return text;
}

// Writes three schedules straight to the database, checks how the list draws them, deletes one
// through the menu and then reads the records back, so that both the screen and the stored result
// are tested.
TEST(ScheduleList, ShowsLastAndNextRunsAndDeletesAScheduleWithItsRows) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    std::int32_t held = 0, good = 0, failed = 0;
    {
        Db c(db.inst);
        good = add_script(c, 1700000000, 0);
        // This run is the later of the two, yet the list is expected to show 1700000000. A list
        // that simply took the greatest last run would fail here.
        failed = add_script(c, 1700100000, 1);  // later, but it ended badly
        const int daily = skeddtest::write_schedule(c.sock, defs::kDaily, "nightly");
        // A row refers to its script by the negated id, as the editor test below also finds in the
        // rows that the editor stores.
        skeddtest::write_row(c.sock, daily, 0, "23:59", -good);
        skeddtest::write_row(c.sock, daily, 0, "23:59", -failed, 1);
        held = skeddtest::write_schedule(c.sock, defs::kWeekly, "paused", 0, "", 1);
        skeddtest::write_row(c.sock, held, 1, "01:00", -failed);
        (void)skeddtest::write_schedule(c.sock, defs::kMonthByDate, "unplanned");
    }
    Menu m(db.inst);
    open_admin(m);
    open_from_admin(m, "s", "Schedules");
    // The expected text is made with the date function at run time, so the check holds in whatever
    // time zone the test runs. The name column it follows is 21 characters wide.
    const std::string last = kvlstrftime("%m/%d/%y  %X", 1700000000);
    ASSERT_TRUE(m.shows("|nightly              Daily       " + last)) << m.t().screen();
    const std::time_t now = std::time(nullptr);
    const std::string screen = m.t().screen();
    // Until 23:59 the next run is today's, after that tomorrow's. Both dates are accepted, so the
    // test does not depend on the hour at which it runs.
    EXPECT_TRUE(screen.find(day_text(now) + "  23:59:00") != std::string::npos ||
                screen.find(day_text(now + 86400) + "  23:59:00") != std::string::npos)
        << screen;
    EXPECT_TRUE(m.shows("|paused               Weekly")) << screen;
    EXPECT_TRUE(m.shows("Held")) << screen;
    EXPECT_TRUE(m.shows("|unplanned            Monthly by date")) << screen;

    // The held one goes, with its row and its script; the others stay.
    m.t().keys({"Down"});
    // The cursor has moved down one line, from nightly to paused, so the delete command applies to
    // the held schedule.
    file_menu(m, "d");
    ASSERT_TRUE(m.shows("Delete the schedule paused")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("paused")) << m.t().screen();
    Db c(db.inst);
    const auto schedules = c.all(defs::schedrec::kType, defs::schedrec::kVersion, defs::schedrec::kIdIndex,
                                 defs::schedrec::kSize);
    ASSERT_EQ(schedules.size(), 2u);
    for (const auto& s : schedules) EXPECT_NE(defs::schedrec::id.get(s.data()), held);
    const auto rows = c.all(defs::timerec::kType, defs::timerec::kVersion, defs::timerec::kIndex, defs::timerec::kSize);
    // Three rows were written, two for nightly and one for paused, so two must be left and neither
    // may name the deleted schedule.
    EXPECT_EQ(rows.size(), 2u);
    for (const auto& r : rows) EXPECT_NE(defs::timerec::schedule.get(r.data()), held);
    const auto scripts =
        c.all(defs::scriptrec::kType, defs::scriptrec::kVersion, defs::scriptrec::kIndex, defs::scriptrec::kSize);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(defs::scriptrec::id.get(scripts[0].data()), good);
}

// Fills in a weekly schedule by keyboard alone, with one mistyped time on the way, and follows it
// from the time dialog to the editor's list, the schedule list and finally the three linked
// records.
TEST(ScheduleEditor, ASchedulePlannedInTheEditorIsListedWithItsNextRunAndStored) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    open_admin(m);
    open_from_admin(m, "s", "Schedules");
    file_menu(m, "n");
    ASSERT_TRUE(m.shows("-Schedule-")) << m.t().screen();
    const std::time_t now = std::time(nullptr);
    const int weekday = std::localtime(&now)->tm_wday;
    // Name, then past hold, cycle and holiday rule to today's weekday.
    m.t().keys({"nightly", "Tab", "Tab", "Tab", "Tab"});
    // The weekday cells run from Sunday, the same order as tm_wday. On a Sunday no key is sent, on
    // a Wednesday three.
    for (int i = 0; i < weekday; ++i) m.t().keys({"Right"});
    m.t().keys({"Space"});
    ASSERT_TRUE(m.shows("-Time of day-")) << m.t().screen();
    // Leaving the field is what checks it: 24:00 is just past the last valid hour, so the Tab
    // brings up the message instead of moving on.
    m.t().keys({"24:00", "Tab"});
    ASSERT_TRUE(m.shows("the hour 0 to 23")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("the hour 0 to 23")) << m.t().screen();
    // The refused text is still in the field, so its five characters are erased first. The new
    // entry has a one-digit minute, and 23:5 must be completed to 23:05 on leaving the field.
    m.t().keys({"BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "23:5", "Tab"});
    ASSERT_TRUE(m.shows("23:05")) << m.t().screen();
    // The 1 is the row's order within its time. The two Tabs pass over the next column, which
    // keeps its N, and S chooses a script, which opens the field for its command.
    m.t().keys({"1", "Tab", "Tab", "S", "Enter"});
    ASSERT_TRUE(m.shows("Script:")) << m.t().screen();
    m.t().keys({"Tab", "true", "Enter"});
    ASSERT_TRUE(m.gone("-Time of day-")) << m.t().screen();
    ASSERT_TRUE(m.shows("23:05  1     N   true")) << m.t().screen();
    {
        // The list's headings stand over their columns: the day's marker
        // under Day, its time under Time; the grid beside it stays whole.
        const auto rows = m.t().rows();
        // The rows are held in a local variable because the iterator found here, and the reference
        // to the line below it, point into them.
        const auto heading = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
            return r.find("Day  Time") != std::string::npos;
        });
        ASSERT_NE(heading, rows.end()) << m.t().screen();
        const std::string& entry = *(heading + 1);
        const std::size_t day = heading->find("Day  Time"), time = heading->find("Time");
        // Stops the test when the line is too short to reach the column, since substr throws if
        // its start lies beyond the end.
        ASSERT_LT(day, entry.size()) << m.t().screen();
        // The marker is 1 on whatever weekday the test runs, unlike the stored day checked below,
        // which is the weekday's number.
        EXPECT_EQ(entry.substr(day, 1), "1") << m.t().screen();
        EXPECT_EQ(entry.substr(time, 5), "23:05") << m.t().screen();
        EXPECT_TRUE(m.shows("| Sat| |")) << m.t().screen();
        EXPECT_EQ(uitest::broken_border(rows, "Schedule", 24), "") << m.t().screen();
    }
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("Save the new schedule nightly?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("|nightly              Weekly")) << m.t().screen();
    // A weekly row set for today's weekday runs today if 23:05 is still to come, otherwise seven
    // days later, so either date is right.
    EXPECT_TRUE(m.shows_any({day_text(now) + "  23:05:00", day_text(now + 7 * 86400) + "  23:05:00"}))
        << m.t().screen();

    Db c(db.inst);
    const auto schedules = c.all(defs::schedrec::kType, defs::schedrec::kVersion, defs::schedrec::kIdIndex,
                                 defs::schedrec::kSize);
    ASSERT_EQ(schedules.size(), 1u);
    EXPECT_EQ(std::string(defs::schedrec::name.get(schedules[0].data())), "nightly");
    EXPECT_EQ(defs::schedrec::cycle.get(schedules[0].data()), defs::kWeekly);
    const auto rows = c.all(defs::timerec::kType, defs::timerec::kVersion, defs::timerec::kIndex, defs::timerec::kSize);
    ASSERT_EQ(rows.size(), 1u);
    // The chain of records is checked link by link: the row names the schedule by its id and the
    // script by its negated id.
    EXPECT_EQ(defs::timerec::schedule.get(rows[0].data()), defs::schedrec::id.get(schedules[0].data()));
    // Days are stored from 0 for Sunday, as in tm_wday.
    EXPECT_EQ(defs::timerec::day.get(rows[0].data()), weekday);
    EXPECT_EQ(std::string(defs::timerec::time.get(rows[0].data())), "23:05");
    const auto scripts =
        c.all(defs::scriptrec::kType, defs::scriptrec::kVersion, defs::scriptrec::kIndex, defs::scriptrec::kSize);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(defs::timerec::reference.get(rows[0].data()), -defs::scriptrec::id.get(scripts[0].data()));
    EXPECT_EQ(std::string(defs::scriptrec::command.get(scripts[0].data())), "true");
}

// Enters two rows for one day with equal time and order but different commands, and expects the
// dialog to object when it is confirmed.
TEST(ScheduleEditor, TwoRowsOfADayAtTheSameTimeAndOrderAreRefusedNotLost) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    open_admin(m);
    open_from_admin(m, "s", "Schedules");
    file_menu(m, "n");
    ASSERT_TRUE(m.shows("-Schedule-")) << m.t().screen();
    m.t().keys({"twice", "Tab", "Tab", "Tab", "Tab", "Space"});
    ASSERT_TRUE(m.shows("-Time of day-")) << m.t().screen();
    m.t().keys({"23:05", "Tab", "1", "Tab", "Tab", "S", "Enter"});
    ASSERT_TRUE(m.shows("Script:")) << m.t().screen();
    // The first row's command is followed by a Tab into a second row. Only the command differs,
    // true against false, so the clash must be found from time and order alone.
    m.t().keys({"Tab", "true", "Tab", "23:05", "Tab", "1", "Tab", "Tab", "S", "Enter", "Tab", "false", "Enter"});
    // Both could not be stored under one time and order.
    ASSERT_TRUE(m.shows("same time with the same order")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("same time with the same order")) << m.t().screen();
    // The dialog has to stay open after the message, so that the rows typed can still be
    // corrected.
    EXPECT_TRUE(m.shows("-Time of day-")) << m.t().screen();
}

// A daily schedule made on screen: its one day takes its first row, here a
// backup that writes a disk file it may not replace (which the table
// says), and the daemon hands the entry over once, at its minute.
TEST(ScheduleEditor, ADailyScheduleMadeOnScreenRunsOnce) {
    skeddtest::Install r;
    ASSERT_TRUE(r.made);
    r.stand_in_runner();
    ASSERT_EQ(r.start().status, 0) << r.log();
    ASSERT_TRUE(r.connect());
    // A process number above 1 is required before it is kept for the signal below: kill with 0 or
    // -1 would reach a whole group of processes, and 1 is init.
    ASSERT_TRUE(qortest::soon([&] { return r.scheduler_pid() > 1; })) << r.log();
    r.daemon = r.scheduler_pid();
    std::int32_t number = -1;
    {
        Db c(r.inst);
        // The backup must exist before the editor opens, since it is chosen there by its name. Its
        // number is kept to recognise the entry later.
        number = uitest::store_tree_definition(c, "kept", r.inst / "tree", r.inst / "kept.vol");
    }
    // The next minute, or the one after when this one is nearly over.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    (void)localtime_r(&now, &tm);
    // Drops the seconds and adds one minute or two. At 10:15:39 this gives 10:16:00, 21 seconds
    // ahead; at 10:15:40 it gives 10:17:00, 80 seconds ahead. So at least about 20 seconds remain
    // to fill in the screens. The time is then broken down afresh, which carries a change of hour
    // or day.
    const std::time_t at = now - tm.tm_sec + (tm.tm_sec < 40 ? 60 : 120);
    (void)localtime_r(&at, &tm);
    char minute[8];
    (void)std::strftime(minute, sizeof minute, "%H:%M", &tm);
    {
        Menu m(r.inst);
        open_admin(m);
        open_from_admin(m, "s", "Schedules");
        file_menu(m, "n");
        ASSERT_TRUE(m.shows("-Schedule-")) << m.t().screen();
        m.t().keys({"daily", "Tab", "Tab"});
        m.t().type("D");
        m.t().keys({"Enter"});
        // Waiting for this text makes sure the form has changed to the daily cycle before the Tabs
        // are counted through its fields.
        ASSERT_TRUE(m.shows("Days of the cyc")) << m.t().screen();
        // Past the holiday and weekend rules to the day's cell.
        m.t().keys({"Tab", "Tab", "Tab", "Space"});
        ASSERT_TRUE(m.shows("-Time of day-")) << m.t().screen();
        m.t().keys({minute, "Tab", "1", "Tab", "Tab"});
        m.t().type("k");
        m.t().keys({"Enter", "Enter"});
        ASSERT_TRUE(m.gone("-Time of day-")) << m.t().screen();
        uitest::acknowledge(m, "writes the disk file " + (r.inst / "kept.vol"));
        ASSERT_TRUE(m.shows(std::string(minute) + "  1     N   kept")) << m.t().screen();
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.shows("Save the new schedule daily?")) << m.t().screen();
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.shows("|daily                Daily")) << m.t().screen();
    }
    // The minute chosen is at most 80 seconds after the time was read, so 150 seconds leaves room
    // for a slow daemon.
    ASSERT_TRUE(qortest::soon([&] { return r.taken().size() == 1; }, std::chrono::seconds(150))) << r.log();
    // The second figure is the number of the stored backup, which ties the entry handed over to
    // the definition chosen on screen.
    EXPECT_EQ(skeddtest::show(r.taken()[0]), (std::vector<std::string>{"1 " + std::to_string(number) + " 0 0 0 -1 1 2"}));
    // Past the hand-over's pause and another wake-up, nothing comes again.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    // The signal makes the daemon look at its schedules again. If the entry was handed over
    // promptly, its minute is still running after the 12 seconds, so a daemon that went by the
    // clock alone would send it twice.
    ASSERT_EQ(::kill(r.daemon, SIGHUP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(r.taken().size(), 1u) << r.log();
    (void)kvldb_close(r.c);
    r.c = -1;
    dbtest::reap_servers();
    EXPECT_TRUE(r.stop());
}

// Reads all holiday records in index order as year, month and day. Month and day count from 0, so
// 5 January is {year, 0, 4}. The tests compare by position and rely on the earlier year coming
// first.
std::vector<std::array<std::int32_t, 3>> holidays(Db& c) {
    std::vector<std::array<std::int32_t, 3>> out;
    for (const auto& r : c.all(defs::holrec::kType, defs::holrec::kVersion, defs::holrec::kIndex, defs::holrec::kSize))
        out.push_back({defs::holrec::year.get(r.data()), defs::holrec::month.get(r.data()), defs::holrec::day.get(r.data())});
    return out;
}

// Starts with one holiday in this year and one in the next, edits each year in turn and checks
// after each save that the other year's record is untouched.
TEST(HolidayCalendar, MarksAYearsDaysAndKeepsOtherYears) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    const std::time_t now = std::time(nullptr);
    const int year = std::localtime(&now)->tm_year + 1900;
    // Adding 100 and cutting the first digit keeps a leading zero: 2105 gives 105 and then 05. The
    // following year is reduced separately, so 2099 is followed by 00.
    const std::string yy = std::to_string(year % 100 + 100).substr(1), next_yy = std::to_string((year + 1) % 100 + 100).substr(1);
    {
        Db c(db.inst);
        for (auto [y, mo, d] : std::vector<std::array<int, 3>>{{year, 0, 4}, {year + 1, 0, 0}}) {
            auto h = dbtest::holiday(y, mo, d);
            ASSERT_EQ(kvldb_write_record(c.sock, defs::holrec::kType, defs::holrec::kVersion, h.data(), 12), 0);
        }
    }
    Menu m(db.inst);
    open_admin(m);
    open_from_admin(m, "h", "Holidays");
    ASSERT_TRUE(m.shows("January")) << m.t().screen();
    EXPECT_TRUE(m.shows("Year: " + std::to_string(year))) << m.t().screen();
    EXPECT_EQ(uitest::broken_border(m.t().rows(), "Holidays", 24), "") << m.t().screen();
    EXPECT_TRUE(m.shows("01/05/" + yy)) << m.t().screen();
    // The first of January marked, the fifth unmarked.
    m.t().keys({"Tab", "Space"});
    ASSERT_TRUE(m.shows("01/01/" + yy)) << m.t().screen();
    // Four steps right lead from the first to the fifth. Space turns a mark on or off, so here it
    // removes the one stored at the start.
    m.t().keys({"Right", "Right", "Right", "Right", "Space"});
    ASSERT_TRUE(m.gone("01/05/" + yy)) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Holidays-")) << m.t().screen();
    {
        Db c(db.inst);
        const auto h = holidays(c);
        // Two records again: the fifth was removed, the first added, and next year's day was never
        // on the screen while saving.
        ASSERT_EQ(h.size(), 2u);
        EXPECT_EQ(h[0], (std::array<std::int32_t, 3>{year, 0, 0}));
        EXPECT_EQ(h[1], (std::array<std::int32_t, 3>{year + 1, 0, 0}));
    }
    // The administration screen's summary follows.
    EXPECT_TRUE(m.shows("01/01/" + yy + ", 01/01/" + next_yy)) << m.t().screen();

    // Another year typed: the marks of this one are kept on request, the
    // other year's shown.
    open_from_admin(m, "h", "Holidays");
    // The calendar opens on the current year, so its four digits are erased before the next year
    // is typed. The Tab that leaves the field makes the change take effect.
    m.t().keys({"BSpace", "BSpace", "BSpace", "BSpace"});
    m.t().type(std::to_string(year + 1));
    m.t().keys({"Tab"});
    // The question comes even though no mark was changed since the calendar was opened again.
    ASSERT_TRUE(m.shows("Save the holidays of " + std::to_string(year) + "?")) << m.t().screen();
    m.t().keys({"C-n"});
    ASSERT_TRUE(m.gone("Save the holidays")) << m.t().screen();
    EXPECT_TRUE(m.shows("01/01/" + next_yy)) << m.t().screen();
    EXPECT_TRUE(m.gone("01/01/" + yy)) << m.t().screen();
    // Unmarked and saved: that year has no holiday left.
    m.t().keys({"Space"});
    ASSERT_TRUE(m.gone("01/01/" + next_yy)) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Holidays-")) << m.t().screen();
    Db c(db.inst);
    const auto h = holidays(c);
    // Saving a year without marks must remove its last record and still leave this year's first of
    // January in place.
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0], (std::array<std::int32_t, 3>{year, 0, 0}));
}

}  // namespace
