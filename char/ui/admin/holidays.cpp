// The holiday calendar: the days of one year marked on a month grid, kept
// as one holiday record per day.  Saving a year replaces every record of
// that year and wakes the scheduler daemon, whose holiday rules read them.
#include <array>
#include <cstdlib>
#include <ctime>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/schedule.h"
#include "char/sched/nextrun.h"
#include "char/ui/admin/admin.h"
#include "char/ui/admin/admin_lists.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "db/protocol.h"

namespace qor::ui {

namespace hol = defs::holrec;

namespace {

// kFirstMonth is the base of twelve consecutive catalog numbers: redraw adds the month to it, so
// January takes 412 and December 412 + 11 = 423.
constexpr int kTitle = 433, kYearLabel = 434, kListHeading = 435, kFirstMonth = 412, kOk = 9, kCancel = 13,
              kNextMonth = 394, kPreviousMonth = 395, kHelp = 2, kHelpTopic = 31;
constexpr int kNoDatabase = 497, kSaveYear = 803, kSaveFailed = 1204;
constexpr int kScheduleClass = 7;
constexpr int kMonths = 12, kMonthDays = 31;


// State of one open calendar window. kvlholidays creates it, every callback gets it as client
// data, and close_calendar deletes it. The marks are a working copy: a click changes only them,
// and the database sees them when save_year runs.
struct Calendar {
    int db = -1;
    int year = 0;        // the year whose marks are shown
    char year_text[5] = {};
    int month = 0;       // 0 January
    int pending = 0;     // the year to show once the question about the last one is answered
    // Indexed by month and day, both counted from 0, so 4 July is marked[6][3]. Every month has 31
    // places, whatever its real length.
    std::array<std::array<bool, kMonthDays>, kMonths> marked{};
    std::array<CalDay, kMonthDays> days{};
    Frame* frame = nullptr;
    Entry* year_entry = nullptr;
    Label* month_label = nullptr;
    Cal* grid = nullptr;
    List* list = nullptr;
    // The number of entries in use, which close_calendar needs to free the structure.
    int count = 0;
    ListEntry* entries = nullptr;
    // True from the moment change_year puts its question until show_pending runs; meanwhile no
    // second question is started.
    bool asking = false;
};

// Makes the given year the shown one. The old marks are cleared first, so a year without records,
// or one that cannot be read, comes up with no marks. kvlrdholiday leaves its result in the shared
// defs::rdholiday, which is copied here at once.
void load_year(Calendar* c, int year) {
    c->year = year;
    std::snprintf(c->year_text, sizeof c->year_text, "%04d", year);
    for (auto& m : c->marked) m.fill(false);
    if (defs::kvlrdholiday(c->db, year) == 1)
        for (int i = 0; i < defs::rdholiday.count; ++i) {
            const auto k = static_cast<std::size_t>(i);
            const int m = defs::rdholiday.month[k], d = defs::rdholiday.day[k];
            // The values come from database records and are used as array indexes, so a month or
            // day outside the grid is skipped.
            if (m >= 0 && m < kMonths && d >= 0 && d < kMonthDays)
                c->marked[static_cast<std::size_t>(m)][static_cast<std::size_t>(d)] = true;
        }
}

// Turns the marks into list entries in calendar order. The marks are counted first because
// kvlNewListStruc has to be told the size; the second pass then adds exactly that many.
void build_entries(Calendar* c) {
    int n = 0;
    for (const auto& m : c->marked)
        for (bool b : m) n += b ? 1 : 0;
    c->entries = kvlNewListStruc(n);
    c->count = 0;
    for (int m = 0; m < kMonths; ++m)
        for (int d = 0; d < kMonthDays; ++d) {
            if (!c->marked[static_cast<std::size_t>(m)][static_cast<std::size_t>(d)]) continue;
            const std::string text = holiday_text(c->year, m, d, defs::dateorderind);
            // The entry's number is unique within the year because d stays below 31: 25 December
            // is 11 * 31 + 24 = 365.
            kvlListAddEntry(c->entries, c->count++, m * kMonthDays + d, 0, 2, 1,
                            {{reinterpret_cast<std::intptr_t>(text.c_str()), lp_column}});
        }
}

// The shown month's grid and name, and the list, as the marks are now.
void redraw(Calendar* c) {
    int days = 0, first = 0;
    // Gives the length of the month and where its first day falls. All 31 cells are filled below
    // regardless, and days tells the grid how many of them belong to the month.
    sched::kvlmthinfo(c->year, c->month, days, first);
    for (int d = 0; d < kMonthDays; ++d) {
        CalDay& cell = c->days[static_cast<std::size_t>(d)];
        std::snprintf(cell.text.data(), cell.text.size(), "%d", d + 1);
        cell.mark = c->marked[static_cast<std::size_t>(c->month)][static_cast<std::size_t>(d)] ? '~' : 127;
    }
    kvlCalChangeDisplay(c->grid, days, c->days.data(), first, -1);
    kvlChangeLabel(c->month_label, 1, kFirstMonth + c->month);
    // The old entries are released through the list before build_entries overwrites c->entries
    // with the new structure.
    kvlFreeListStruc(c->list);
    build_entries(c);
    kvlListChangeDisplay(c->list, c->count, -1, nullptr, c->entries, nullptr, nullptr, -1);
    // Puts the shown year into the entry, which matters when stepping through the months has
    // crossed into another year.
    if (c->year_entry) kvlChangeEntry(c->year_entry, c->year_text);
}

// Replaces the holiday records of the shown year by its marks: 0 or the
// first failing status.
int save_year(Calendar* c) {
    // Only the first failing status is kept. A failed delete or write does not stop the loops, so
    // the remaining records are still attempted.
    int failed = 0;
    {
        // The key holds the year alone, so the search runs through the records of all its days.
        // The inner block ends the search before the locks are released.
        defs::Search old(c->db, hol::kType, hol::kVersion, hol::kIndex, defs::key_of({c->year}), true);
        std::array<std::uint8_t, hol::kSize> rec{};
        while (old.status() == db::ICC_OK && old.next(rec) == db::ICC_OK)
            if (int icc = kvldb_delete_record(c->db, hol::kType, hol::kVersion, hol::kIndex, rec.data(),
                                              static_cast<int>(rec.size()));
                icc != db::ICC_OK && failed == 0)
                failed = icc;
    }
    (void)kvldb_unlock_all(c->db);
    for (int m = 0; m < kMonths; ++m)
        for (int d = 0; d < kMonthDays; ++d) {
            if (!c->marked[static_cast<std::size_t>(m)][static_cast<std::size_t>(d)]) continue;
            std::array<std::uint8_t, hol::kSize> rec{};
            // Month and day are stored counted from 0, as load_year expects them: 4 July is
            // written as month 6, day 3.
            hol::year.set(rec.data(), c->year);
            hol::month.set(rec.data(), m);
            hol::day.set(rec.data(), d);
            if (int icc = kvldb_write_record(c->db, hol::kType, hol::kVersion, rec.data(), static_cast<int>(rec.size()));
                icc != db::ICC_OK && failed == 0)
                failed = icc;
        }
    return failed;
}

// Saves the shown year, saying so when the database refused; then the
// daemon takes up the holidays.
bool save_and_wake(Widget* w, Calendar* c) {
    // On failure the daemon is not woken, and the false result lets calendar_ok keep the window
    // open.
    if (int icc = save_year(c); icc != 0) {
        msgsetarg(0, std::to_string(c->year));
        msgsetarg(1, std::to_string(icc));
        msgshowerror(w, kvlmessages, kSaveFailed, msgargs);
        return false;
    }
    wake_scheduler(w, c->db);
    return true;
}

// Both answers to the question end here. load_year replaces the year and the marks, so anything to
// be saved must have been saved before.
void show_pending(Calendar* c) {
    c->asking = false;
    load_year(c, c->pending);
    redraw(c);
}

// The answer yes: saving has to come first, while c->year and the marks still belong to the year
// being left.
void save_then_show(Widget* w, void* client, void*) {
    auto* c = static_cast<Calendar*>(client);
    (void)save_and_wake(w, c);
    show_pending(c);
}

// The answer no: marks changed since the last save are dropped when load_year clears them.
void only_show(Widget*, void* client, void*) { show_pending(static_cast<Calendar*>(client)); }

// Leaving the shown year: the question whether to keep its marks, then the
// new year.
void change_year(Widget* w, Calendar* c, int year) {
    if (c->asking) return;
    c->asking = true;
    // The new year only waits here. c->year must stay as it is until the answer, because save_year
    // writes the marks under that year.
    c->pending = year;
    msgsetarg(0, std::to_string(c->year));
    msgshowyesno(w, kvlmessages, kSaveYear, msgargs, save_then_show, only_show, c, c);
}

void year_left(Widget* w, void* client, void* call) {
    auto* c = static_cast<Calendar*>(client);
    const auto* d = static_cast<EntryUnfocusData*>(call);
    const std::string typed = d && d->text ? d->text : c->year_text;
    const int year = std::atoi(typed.c_str());
    // Only a text of exactly four characters that gives a different year leads on to the question;
    // merely passing through the entry does nothing.
    if (typed.size() != 4 || year == c->year) return;
    change_year(w, c, year);
}

void day_chosen(Widget*, void* client, void* call) {
    auto* c = static_cast<Calendar*>(client);
    const auto* d = static_cast<CalData*>(call);
    // The chosen day is counted from 0 and used as an index, so a call without data or with a day
    // off the grid is ignored.
    if (!d || d->current < 0 || d->current >= kMonthDays) return;
    auto& mark = c->marked[static_cast<std::size_t>(c->month)][static_cast<std::size_t>(d->current)];
    // Choosing a day a second time takes its mark away again.
    mark = !mark;
    redraw(c);
}

// Step is 1 or -1. Within the year only the month changes and the marks stay in memory, so nothing
// needs saving yet.
void move_month(Widget* w, Calendar* c, int step) {
    const int month = c->month + step;
    if (month >= 0 && month < kMonths) {
        c->month = month;
        redraw(c);
        return;
    }
    // Past either end the month wraps and the year moves with it: December 2024 plus 1 gives
    // January 2025, January 2024 minus 1 gives December 2023. The drawing is left to show_pending,
    // once the question is answered.
    c->month = month < 0 ? kMonths - 1 : 0;
    change_year(w, c, c->year + step);
}

void next_month(Widget* w, void* client, void*) { move_month(w, static_cast<Calendar*>(client), 1); }
void previous_month(Widget* w, void* client, void*) { move_month(w, static_cast<Calendar*>(client), -1); }

// The one way out for an open window. The frame goes before the entries and the Calendar, because
// its widgets and callbacks refer to both.
void close_calendar(Calendar* c) {
    (void)kvlDestroyWidget(c->frame);
    kvlFreeListStrucDirect(c->entries, c->count);
    (void)kvldb_close(c->db);
    delete c;
}

void calendar_ok(Widget* w, void* client, void*) {
    auto* c = static_cast<Calendar*>(client);
    // After a failed save the window stays, so the marks are not lost and the operator can try
    // again or cancel.
    if (!save_and_wake(w, c)) return;
    (void)defs::kvlrdholiday(c->db, c->year);
    close_calendar(c);
}

void calendar_cancel(Widget*, void* client, void*) { close_calendar(static_cast<Calendar*>(client)); }

}  // namespace

// Opens the calendar on a database connection of its own, which close_calendar closes. Each early
// return gives back what was obtained up to that point.
void kvlholidays(Widget* parent, const DestroyRecord* record, void*) {
    if (!may_use_class(kScheduleClass, defs::kWrite)) {
        refuse_user(parent);
        return;
    }
    auto* c = new Calendar;
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &c->db); icc != db::ICC_OK) {
        show_status(parent, kNoDatabase, icc);
        delete c;
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    (void)localtime_r(&now, &tm);
    // tm_year counts from 1900, so 124 means 2024. The month keeps its initial 0, so the window
    // opens on January.
    load_year(c, tm.tm_year + 1900);
    c->frame = kvlCreateFrame(kTitle, 24, 80, 0, 0, 1);
    if (!c->frame) {
        (void)kvldb_close(c->db);
        delete c;
        return;
    }
    // The button bar takes the frame's first three rows.
    constexpr int kYearRow = 3, kMonthRow = 5, kGridRow = 6;
    Label* l = kvlCreateLabel(c->frame, 1, kYearLabel, 0, 0, 0, 300, kYearRow, 2, 0, 1, true);
    c->year_entry = kvlCreateEntry(c->frame, 0, 102, 0, kYearRow, reinterpret_cast<std::intptr_t>(l), 4, 4, 0, nullptr,
                                   c->year_text, c->year_text, nullptr, true);
    kvlAddCallback(c->year_entry, cr_unfocus, year_left, c);
    c->month_label = kvlCreateLabel(c->frame, 1, kFirstMonth, 0, 0, 0, 0, kMonthRow, 2, 12, 1, true);
    int days = 0, first = 0;
    sched::kvlmthinfo(c->year, c->month, days, first);
    c->grid = kvlCreateCal(c->frame, 0, 0, kGridRow, 2, days, c->days.data(), first, true);
    kvlAddCallback(c->grid, cr_choose, day_chosen, c);
    // The list is created with these entries, so they have to exist before it does.
    build_entries(c);
    const int columns[] = {1};
    const std::string heading = widget_text(kListHeading, nullptr, nullptr);
    c->list = kvlCreateList(c->frame, 0, 0, 0, 200, kYearRow, 44, 20, -4, c->count, 1, columns, c->entries, heading.c_str(),
                            0, 0, true);
    const BarItemDesc items[] = {{kOk, nullptr, c, calendar_ok, 1, 0, 0},
                                 {kCancel, nullptr, c, calendar_cancel, 0, 0, 0},
                                 {kNextMonth, nullptr, c, next_month, 0, 0, 0},
                                 {kPreviousMonth, nullptr, c, previous_month, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kHelpTopic), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(c->frame, items, static_cast<int>(std::size(items)));
    add_destroy_record(c->frame, record);
    (void)kvlRealizeWidget(c->frame);
    // The grid was created with empty cells; this fills in the day numbers and marks for the first
    // time.
    redraw(c);
}

}  // namespace qor::ui
