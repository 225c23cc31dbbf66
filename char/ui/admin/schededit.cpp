// The schedule editor: a schedule's name, hold flag, cycle and rules, its
// days marked on a grid, and what runs on each day, edited in the
// time-of-day table.  Nothing reaches the database before Save is
// confirmed; saving replaces the schedule's time rows and scripts and wakes
// the scheduler daemon.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/schedule.h"
#include "char/launch/wakeup.h"
#include "char/sched/nextrun.h"
#include "char/ui/admin/admin.h"
#include "char/ui/admin/admin_lists.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/users.h"
#include "db/protocol.h"

namespace qor::ui {

namespace {

namespace sr = defs::schedrec;

// An Editor holds the schedule in memory as lists of DayEntry, twelve for a yearly cycle and one
// for the others. kvlbldsched fills it through load, builds the frame on it and calls redraw,
// which makes the day grid and the list from the shown period. Choosing a day or a list row opens
// a TodTable, a copy of that day's entries, and its OK puts the checked rows in place of the old
// ones. Save asks first, then store writes the schedule record before the time rows, which carry
// its id. Widgets point into both structures, so a frame is destroyed before its structure is
// deleted.
constexpr int kTitle = 374, kNameLabel = 375, kKindLabel = 376, kWeekendLabel = 377, kHolidayLabel = 378,
              kMonthGrid = 379, kLengthLabel = 380, kStartLabel = 381, kWeekGrid = 382, kCycleGrid = 383,
              kOverflowLabel = 385, kYearLabel = 410, kListHeading = 411, kHoldLabel = 933;
constexpr int kYes = 34, kNo = 35, kSave = 9, kQuit = 13, kCancel = 13, kHelp = 2, kHelpTopic = 28,
              kNextMonth = 394, kPreviousMonth = 395, kFirstMonth = 412, kLastCell = 403, kFirstKind = 367;
constexpr int kNoDatabase = 497, kNoName = 405, kNoDays = 774, kSaveNew = 406, kSaveOld = 407,
              kSaveFailed = 409, kNameTaken = 607, kLookOnly = 768, kBadLength = 429, kNotFound = 341;
constexpr int kScheduleClass = 7, kBackupClass = 3, kAdminClass = 2;
// Indexed by the column in the week, cell % 7, so the order here is the order of the columns.
constexpr int kWeekdayNames[] = {402, 396, 397, 398, 399, 400, 401};
// The place of a message in its array is the rule's stored value (see choices_of), so reordering
// an array would change what saved schedules mean.
constexpr int kWeekendRules[] = {386, 387, 388, 389}, kHolidayRules[] = {386, 438, 439, 389},
              kOverflowRules[] = {390, 391, 392};
// kNoMarker marks a cell without entries; real markers count up from 1 over at most 35 cells and
// stay well below it. kScriptJob is both the script item's value in the table and the job of a
// script not stored yet; it differs from -1, which there means nothing chosen.
constexpr int kMonths = 12, kNoMarker = 127, kScriptJob = -2;
constexpr std::size_t kNameChars = 31, kScriptChars = 1023;

// Time-of-day table.
constexpr int kDiskFileKept = 1701;
constexpr int kTodTitle = 424, kTodLabel = 425, kEraseAll = 426, kIncomplete = 427, kBadTime = 428,
              kNoScript = 1027, kNoParent = 1029, kSameTimeAndOrder = 1031, kScriptChoice = 1025, kScriptLabel = 1026, kOk = 9;
// Sizes every per-row array of the table, and so the number of rows one day can be given here.
constexpr int kTodRows = 5;


// One thing run on a day: a backup definition, or a script (job id
// negative) with its command.
struct DayEntry {
    // The grid cell, counted from 0 within its period: the first of a month is day 0.
    int day = 0;
    // The table stores it as "hh:mm" with leading zeros, so that comparing the text compares the
    // times: "09:30" comes before "10:00".
    std::string time;
    // A dependency of 1 ties the entry to the one at the same time whose order is one less. A
    // script loaded from the database has its negated script id as job, a new one has kScriptJob;
    // store treats both alike and writes a new script record.
    std::int32_t order = 0, dependency = 0, job = 0;
    std::string script;
};

// The name, the other texts and the rule values are handed to widgets by address, so an Editor is
// made with new, never moved, and deleted only once its frame is gone.
struct Editor {
    // A connection of the editor's own, opened in kvlbldsched and closed in close_editor.
    int db = -1;
    // Stays -1 until the schedule has a record; store then takes the id from the written record.
    std::int32_t id = -1;
    // The name the record is stored under. A different name at Save makes a new schedule.
    std::string loaded_name;
    char name[kNameChars + 1] = {};
    std::int32_t hold = 0, kind = defs::kWeekly, weekend = 0, holiday = 0, overflow = 0;
    // Each buffer holds its field's full width and a terminator: two digits, eight characters and
    // four digits.
    char length[3] = "35", start[9] = {}, year[5] = {};
    int month = 0;
    // A yearly cycle uses the index as the month, 0 to 11; every other cycle keeps its entries in
    // periods[0].
    std::array<std::vector<DayEntry>, kMonths> periods;
    std::array<CalDay, defs::kDaySlots> cells{};
    std::function<void()> closed;
    Frame* frame = nullptr;
    Label *weekend_label = nullptr, *length_label = nullptr, *start_label = nullptr, *year_label = nullptr,
          *overflow_label = nullptr, *grid_label = nullptr;
    Option *weekend_option = nullptr, *overflow_option = nullptr;
    Entry *length_entry = nullptr, *start_entry = nullptr, *year_entry = nullptr;
    Cal* grid = nullptr;
    List* list = nullptr;
    int count = 0;
    // The rows the list shows, built anew by each redraw. The last set is freed by close_editor.
    ListEntry* entries = nullptr;
    char changed = 0;
};

bool may_write() { return may_use_class(kScheduleClass, defs::kWrite); }

int period_count(const Editor* e) { return e->kind == defs::kYearly ? kMonths : 1; }
// The month counts only in a yearly cycle; elsewhere the one period is 0 whatever month holds.
int period_of(const Editor* e) { return e->kind == defs::kYearly ? e->month : 0; }
// Gives the list itself and not a copy, so sorting or erasing through it changes the schedule
// being edited.
std::vector<DayEntry>& shown(Editor* e) { return e->periods[static_cast<std::size_t>(period_of(e))]; }

// The cells of the shown period's grid and the weekday of its first.
int cell_count(const Editor* e, int& first) {
    first = 0;
    switch (e->kind) {
        case defs::kWeekly: return 7;
        // Five weeks of seven weekdays.
        case defs::kMonthByWeek: return 35;
        // The dates 1 to 28 and one more cell, number 28, which cell_text gives a text of its own.
        case defs::kMonthByDate: return 29;
        // The length may be empty or out of range while it is loaded or typed: "" counts as 0 and
        // gives 2 cells, "99" gives 35.
        case defs::kEveryNDays: return std::clamp(std::atoi(e->length), 2, 35);
        case defs::kYearly: {
            int days = 0;
            // Both the number of days and the weekday of the first depend on the year, so
            // year_left has to redraw.
            sched::kvlmthinfo(std::atoi(e->year), e->month, days, first);
            return days;
        }
        // The one day of a daily cycle has a cell of its own (its day of
        // the cycle, 1), so that its first row can be given: an empty list
        // takes no focus.
        case defs::kDaily: return 1;
        default: return 0;
    }
}

// Weekday cells repeat every seven: in a month by week, cell 9 is 9 % 7 = 2 and takes
// kWeekdayNames[2], message 397. Other cells show their number from 1.
std::string cell_text(const Editor* e, int cell) {
    if (e->kind == defs::kWeekly || e->kind == defs::kMonthByWeek)
        return widget_text(kWeekdayNames[cell % 7], nullptr, nullptr);
    if (e->kind == defs::kMonthByDate && cell == 28) return widget_text(kLastCell, nullptr, nullptr);
    return std::to_string(cell + 1);
}

// A day's marker: its place among the days with entries, from 1.
int marker_of(const std::vector<DayEntry>& entries, int day) {
    // Counts changes of day, so the entries must be sorted by day, as redraw does first. With
    // entries on days 2, 2 and 5, day 2 has marker 1, day 5 has marker 2 and day 3 has kNoMarker.
    int marker = 0, last = -1;
    for (const DayEntry& d : entries) {
        if (d.day != last) ++marker, last = d.day;
        if (d.day == day) return marker;
    }
    return kNoMarker;
}

// A script is shown by its command. A backup's name is looked up by number at each redraw, and a
// lookup that does not succeed shows the not-found text instead.
std::string run_name(const Editor* e, const DayEntry& d) {
    if (d.job < 0) return d.script;
    std::vector<std::uint8_t> def(defs::bdefrec::v2::kSize);
    if (defs::first_record(e->db, defs::bdefrec::kType, defs::bdefrec::kShortVersion, defs::bdefrec::kNumberIndex,
                           defs::key_of({d.job}), false, def) == db::ICC_OK)
        return std::string(defs::bdefrec::v2::name.get(def.data()));
    return widget_text(kNotFound, nullptr, nullptr);
}

// Brings the grid and the list in line with the shown period. Whatever changes the entries, the
// cycle, the length, the year or the month has to call it afterwards.
void redraw(Editor* e) {
    auto& entries = shown(e);
    // Days must stand together for the markers. The sort is stable so that the order by time and
    // order that table_ok gave a day's rows survives.
    std::stable_sort(entries.begin(), entries.end(), [](const DayEntry& a, const DayEntry& b) { return a.day < b.day; });
    int first = 0;
    const int n = cell_count(e, first);
    for (int c = 0; c < n; ++c) {
        CalDay& cell = e->cells[static_cast<std::size_t>(c)];
        std::snprintf(cell.text.data(), cell.text.size(), "%s", cell_text(e, c).c_str());
        cell.mark = static_cast<std::uint8_t>(marker_of(entries, c));
    }
    if (e->grid) kvlCalChangeDisplay(e->grid, n, e->cells.data(), first, -1);
    // The month names are consecutive messages: month 0 gives 412, month 11 gives 423. The other
    // cycles get their grid label in show_kind_widgets.
    if (e->kind == defs::kYearly && e->grid_label) kvlChangeLabel(e->grid_label, 1, kFirstMonth + e->month);
    // The old rows are released while the list still has them; after that e->entries can be
    // overwritten and the new set given to the list below.
    kvlFreeListStruc(e->list);
    e->entries = kvlNewListStruc(static_cast<int>(entries.size()));
    e->count = 0;
    int last = -1;
    const std::string yes = widget_text(kYes, nullptr, nullptr), no = widget_text(kNo, nullptr, nullptr);
    for (const DayEntry& d : entries) {
        // Only the first row of a day carries its marker, the same number as in the grid; the rows
        // after it leave the column blank.
        const std::string marker = d.day != last ? std::to_string(marker_of(entries, d.day)) : std::string();
        last = d.day;
        // The dependency column is one character wide, so only the first letter of the yes or no
        // text is used.
        const std::string order = std::to_string(d.order), dep(1, (d.dependency ? yes : no).front()),
                          name = run_name(e, d);
        // The day goes in as the row's value, and entry_chosen gets it back to know which day to
        // open.
        kvlListAddEntry(e->entries, e->count++, d.day, 0, 2, 5,
                        {{reinterpret_cast<std::intptr_t>(marker.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(d.time.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(order.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(dep.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(name.c_str()), lp_column}});
    }
    kvlListChangeDisplay(e->list, e->count, -1, nullptr, e->entries, nullptr, nullptr, -1);
}

// Accepts a widget that was not created and then does nothing.
void show(Frame* f, Widget* w, bool on) {
    if (!w) return;
    if (on) kvlFrameRealize(f, w);
    else kvlFrameUnrealize(f, w);
}

void show_kind_widgets(Editor* e);

// ---- time-of-day table ----

struct TodRow {
    char time[6] = {}, order[4] = {};
    // The choice is an index into TodTable::backups, kScriptJob for a script, or -1 while nothing
    // is chosen.
    std::int32_t dependency = 0, choice = -1;
    char script[kScriptChars + 1] = {};
};

struct Backup {
    std::string name;
    std::int32_t number;
};

struct TodTable;
// A callback gets a single client pointer; this pairs the table with the row the widget belongs
// to.
struct RowRef {
    TodTable* table;
    int row;
};

// Widgets hold the addresses of rows and refs, so the table stays where new put it until
// close_table.
struct TodTable {
    Editor* editor = nullptr;
    std::array<RowRef, kTodRows> refs{};
    int day = 0;
    std::array<TodRow, kTodRows> rows{};
    // The rows below this index are the day's entries, without gaps, and the only ones table_ok
    // reads. time_left keeps it so.
    int used = 0;
    std::vector<Backup> backups;
    bool scripts_allowed = false;
    Frame* frame = nullptr;
    std::array<Entry*, kTodRows> times{}, orders{}, scripts{};
    std::array<Option*, kTodRows> deps{}, choices{};
    std::array<Label*, kTodRows> script_labels{};
    char changed = 0;
};

// Every backup definition the user may run, by name.
std::vector<Backup> runnable_backups(int db) {
    std::vector<Backup> out;
    // Without the right to run backups at all the list is empty, and no definition is read.
    if (!may_use_class(kBackupClass, defs::kExecute)) return out;
    defs::Search all(db, defs::bdefrec::kType, defs::bdefrec::kShortVersion, defs::bdefrec::kNameIndex, {}, false);
    std::vector<std::uint8_t> rec(defs::bdefrec::v2::kSize);
    std::vector<Backup> found;
    while (all.status() == db::ICC_OK && all.next(rec) == db::ICC_OK)
        found.push_back({std::string(defs::bdefrec::v2::name.get(rec.data())), defs::bdefrec::v2::number.get(rec.data())});
    // The right to the class is not enough: each definition is asked for its own privilege, and
    // only a plain yes (1) lets it in.
    for (const Backup& b : found)
        if (defs::backup_have_priv(db, b.number, defs::kExecute) == 1) out.push_back(b);
    // TodRow::choice is a position in this sorted list, so it must not be reordered while a table
    // uses it.
    std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.name < b.name; });
    return out;
}

// The command line belongs to a row only while its choice is the script item; otherwise its label
// and entry are taken off the frame.
void show_script_line(TodTable* t, int r) {
    const bool on = t->rows[static_cast<std::size_t>(r)].choice == kScriptJob;
    show(t->frame, t->script_labels[static_cast<std::size_t>(r)], on);
    show(t->frame, t->scripts[static_cast<std::size_t>(r)], on);
}

// Widgets do not follow when code moves or clears rows, so this hands every row's values back to
// them.
void refresh_rows(TodTable* t) {
    for (int r = 0; r < kTodRows; ++r) {
        const auto k = static_cast<std::size_t>(r);
        kvlChangeEntry(t->times[k], t->rows[k].time);
        kvlChangeEntry(t->orders[k], t->rows[k].order);
        kvlChangeOption(t->deps[k], t->rows[k].dependency);
        kvlChangeOption(t->choices[k], t->rows[k].choice);
        kvlChangeEntry(t->scripts[k], t->rows[k].script);
        show_script_line(t, r);
    }
}

// "h:m" with an hour 0-23 and a minute 0-59, as "hh:mm"; empty when not.
std::string normal_time(std::string_view text) {
    // Exactly one colon, with one or two characters on each side: "7:5" becomes "07:05", while
    // "7", "1:2:3" and "12:345" give an empty result, and so does "24:00" by its hour.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return {};
    const std::string h(text.substr(0, colon)), m(text.substr(colon + 1));
    if (h.empty() || m.empty() || h.size() > 2 || m.size() > 2) return {};
    const int hour = std::atoi(h.c_str()), minute = std::atoi(m.c_str());
    if (hour > 23 || minute > 59) return {};
    char out[32];
    std::snprintf(out, sizeof out, "%02d:%02d", hour, minute);
    return out;
}

// The time decides whether a row is in use. Clearing it removes the row, and a valid time in an
// unused row adds one.
void time_left(Widget* w, void* client, void* call) {
    auto* ref = static_cast<RowRef*>(client);
    TodTable* t = ref->table;
    const int r = ref->row;
    auto* d = static_cast<EntryUnfocusData*>(call);
    // The text just typed comes with the call; the row's own buffer serves when none does.
    const std::string typed = d && d->text ? d->text : t->rows[static_cast<std::size_t>(r)].time;
    if (typed.empty()) {
        if (r < t->used) {
            // Closes the gap: with three rows in use, clearing row 0 moves rows 1 and 2 up, blanks
            // row 2 and leaves two in use.
            for (int i = r; i + 1 < t->used; ++i) t->rows[static_cast<std::size_t>(i)] = t->rows[static_cast<std::size_t>(i + 1)];
            t->rows[static_cast<std::size_t>(--t->used)] = TodRow{};
            refresh_rows(t);
        }
        return;
    }
    const std::string time = normal_time(typed);
    if (time.empty()) {
        // Tells the entry that its text is refused; the row itself is not changed.
        if (d) d->ok = 0;
        msgshowerror(w, kvlmessages, kBadTime, msgargs);
        return;
    }
    int row = r;
    // A time typed further down goes to the first free row: with two in use, a time in row 4 lands
    // in row 2 and row 4 is blanked. As r is below kTodRows and not below used, used never passes
    // kTodRows.
    if (r >= t->used) {
        row = t->used++;
        if (row != r) t->rows[static_cast<std::size_t>(r)] = TodRow{};
    }
    std::snprintf(t->rows[static_cast<std::size_t>(row)].time, sizeof(TodRow::time), "%s", time.c_str());
    refresh_rows(t);
}

void choice_made(Widget*, void* client, void* call) {
    auto* ref = static_cast<RowRef*>(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    TodRow& row = ref->table->rows[static_cast<std::size_t>(ref->row)];
    if (c) row.choice = c->value;
    // A command typed for an earlier script choice must not stay with a backup.
    if (row.choice != kScriptJob) row.script[0] = 0;
    show_script_line(ref->table, ref->row);
}

// The frame goes first because its widgets point into the table. The caller may not touch the
// table afterwards.
void close_table(TodTable* t) {
    (void)kvlDestroyWidget(t->frame);
    delete t;
}

// A scheduled backup that can write its disk file only once is said to
// the operator (the first such one of the day's rows), and kept.
void tell_disk_files_kept(Widget* parent, int db, const std::vector<DayEntry>& rows) {
    for (const DayEntry& d : rows) {
        if (d.job < 0) continue;
        defs::BackupDefinition def;
        def.connection = db;
        def.set_number(d.job);
        // Results up to the sum of the two codes still leave a definition that can be asked about
        // its disk file, even with device and pool both missing; a higher one passes the row over.
        if (defs::kvlinitdump(0, def) > defs::kDeviceMissing + defs::kPoolMissing || !defs::disk_file_kept(def)) continue;
        msgsetarg(0, std::string(defs::bdefrec::name.get(def.record.data())).substr(0, 59));
        msgsetarg(1, std::string(defs::bdefrec::device_name.get(def.record.data())).substr(0, 59));
        msgshowmessage(parent, kvlmessages, kDiskFileKept, msgargs);
        return;
    }
}

// The first check that fails shows its message and leaves the table open. The editor's entries are
// touched only after all checks have passed, so a refused table changes nothing.
void table_ok(Widget* w, void* client, void*) {
    auto* t = static_cast<TodTable*>(client);
    std::vector<DayEntry> rows;
    for (int r = 0; r < t->used; ++r) {
        const TodRow& row = t->rows[static_cast<std::size_t>(r)];
        // This must come before the choice is used below, where it indexes the backups.
        if (row.time[0] == 0 || row.choice == -1) {
            msgshowerror(w, kvlmessages, kIncomplete, msgargs);
            return;
        }
        if (row.choice == kScriptJob && row.script[0] == 0) {
            msgshowerror(w, kvlmessages, kNoScript, msgargs);
            return;
        }
        DayEntry d;
        d.day = t->day;
        d.time = row.time;
        // An empty order counts as 0.
        d.order = std::atoi(row.order);
        d.dependency = row.dependency;
        d.job = row.choice == kScriptJob ? kScriptJob : t->backups[static_cast<std::size_t>(row.choice)].number;
        d.script = row.choice == kScriptJob ? row.script : "";
        rows.push_back(d);
    }
    for (const DayEntry& d : rows) {
        if (!d.dependency) continue;
        // A dependent row needs exactly one row to follow: order 2 at 22:00 needs one row with
        // order 1 at 22:00. None leaves nothing to wait for, and two would leave it unclear which.
        const auto parents = std::count_if(rows.begin(), rows.end(), [&d](const DayEntry& o) {
            return o.time == d.time && o.order == d.order - 1;
        });
        if (parents != 1) {
            msgshowerror(w, kvlmessages, kNoParent, msgargs);
            return;
        }
    }
    // A day's rows are stored under their time and order: a second row with
    // both the same could not be stored beside the first.
    for (auto a = rows.begin(); a != rows.end(); ++a)
        if (std::any_of(a + 1, rows.end(), [&a](const DayEntry& o) { return o.time == a->time && o.order == a->order; })) {
            msgshowerror(w, kvlmessages, kSameTimeAndOrder, msgargs);
            return;
        }
    // Comparing the times as text is enough because both hours and minutes have two digits.
    std::stable_sort(rows.begin(), rows.end(), [](const DayEntry& a, const DayEntry& b) {
        return a.time != b.time ? a.time < b.time : a.order < b.order;
    });
    // The editor and the day are copied out here because close_table deletes the table before the
    // last steps.
    Editor* e = t->editor;
    auto& entries = shown(e);
    const int day = t->day;
    // All of the day's old entries go, then the new ones are added. With no rows in use this
    // empties the day.
    std::erase_if(entries, [day](const DayEntry& d) { return d.day == day; });
    entries.insert(entries.end(), rows.begin(), rows.end());
    close_table(t);
    redraw(e);
    // The table's widgets are gone by now, so the message belongs to the editor's frame.
    tell_disk_files_kept(e->frame, e->db, rows);
}

void table_cancel(Widget*, void* client, void*) { close_table(static_cast<TodTable*>(client)); }

// Clears the table only; the day keeps its entries until OK is chosen.
void table_erase(Widget*, void* client, void*) {
    auto* t = static_cast<TodTable*>(client);
    t->rows.fill(TodRow{});
    t->used = 0;
    refresh_rows(t);
}

// Works on a copy of the day's entries, so that cancelling needs no undoing.
void open_table(Editor* e, int day) {
    auto* t = new TodTable;
    t->editor = e;
    t->day = day;
    t->backups = runnable_backups(e->db);
    for (const DayEntry& d : shown(e)) {
        if (d.day != day || t->used >= kTodRows) continue;
        TodRow& row = t->rows[static_cast<std::size_t>(t->used++)];
        std::snprintf(row.time, sizeof row.time, "%s", d.time.c_str());
        std::snprintf(row.order, sizeof row.order, "%d", d.order);
        row.dependency = d.dependency;
        if (d.job < 0) {
            row.choice = kScriptJob;
            std::snprintf(row.script, sizeof row.script, "%s", d.script.c_str());
        } else {
            // A backup that is gone or that the user may not run matches nothing. Its choice stays
            // -1, and table_ok asks for the row to be completed.
            for (std::size_t i = 0; i < t->backups.size(); ++i)
                if (t->backups[i].number == d.job) row.choice = static_cast<std::int32_t>(i);
        }
    }
    t->frame = kvlCreateFrame(kTodTitle, 15, 80, 4, 0, 1);
    if (!t->frame) {
        delete t;
        return;
    }
    (void)kvlCreateLabel(t->frame, 1, kTodLabel, 0, 0, 0, 300, 3, 6, 0, 1, true);
    // The values are what TodRow::choice holds: -1 for the blank item, kScriptJob for a script,
    // otherwise the backup's index.
    std::vector<BarItemDesc> choices{{0, " ", nullptr, choice_made, 0, 1, -1}};
    // Only users who may write the admin class are offered scripts.
    if (may_use_class(kAdminClass, defs::kWrite)) choices.push_back({kScriptChoice, nullptr, nullptr, choice_made, 0, 0, kScriptJob});
    for (std::size_t i = 0; i < t->backups.size(); ++i)
        choices.push_back({0, t->backups[i].name.c_str(), nullptr, choice_made, 0, 1, static_cast<int>(i)});
    const BarItemDesc deps[] = {{kNo, nullptr, nullptr, nullptr, 0, 0, 0}, {kYes, nullptr, nullptr, nullptr, 0, 0, 1}};
    for (int r = 0; r < kTodRows; ++r) {
        const auto k = static_cast<std::size_t>(r);
        const int line = 4 + 2 * r;
        // Kept in the table and not in a local, since the callbacks use the address as long as the
        // frame lives.
        t->refs[k] = {t, r};
        RowRef* ref = &t->refs[k];
        (void)kvlCreateLabel(t->frame, 2, reinterpret_cast<std::intptr_t>(std::to_string(r + 1).c_str()), 0, 0, 0, 0,
                             line, 2, 3, 1, true);
        TodRow& row = t->rows[k];
        t->times[k] = kvlCreateEntry(t->frame, 0, 0, 0, line, 6, 5, 5, 2, "0123456789:", row.time, row.time,
                                     &t->changed, true);
        kvlAddCallback(t->times[k], cr_unfocus, time_left, ref);
        t->orders[k] = kvlCreateEntry(t->frame, 0, 0, 0, line, 12, 3, 3, 0, nullptr, row.order, row.order,
                                      &t->changed, true);
        t->deps[k] = kvlCreateOption(t->frame, 0, 0, 300, line, 18, 0, deps, 2, t, &row.dependency, &t->changed, true);
        t->choices[k] = kvlCreateOption(t->frame, 0, 0, 300, line, 24, 0, choices.data(),
                                        static_cast<int>(choices.size()), ref, &row.choice, &t->changed, true);
        // Label and command entry are created hidden; show_script_line brings them up when the row
        // runs a script.
        t->script_labels[k] = kvlCreateLabel(t->frame, 1, kScriptLabel, 0, 0, 0, 300, line + 1, 6, 0, 1, false);
        t->scripts[k] = kvlCreateEntry(t->frame, 0, 0, 0, line + 1, 16, 60, static_cast<int>(kScriptChars), 1, nullptr,
                                       row.script, row.script, &t->changed, false);
    }
    const BarItemDesc items[] = {{kOk, nullptr, t, table_ok, 1, 0, 0},
                                 {kCancel, nullptr, t, table_cancel, 0, 0, 0},
                                 {kEraseAll, nullptr, t, table_erase, 0, 0, 0}};
    kvlFrameAddBar(t->frame, kvlCreateBar(t->frame, items, static_cast<int>(std::size(items))));
    (void)kvlRealizeWidget(t->frame);
    // Brings up the command lines of the rows that were loaded as scripts.
    refresh_rows(t);
}

// ---- the editor ----

void day_chosen(Widget*, void* client, void* call) {
    auto* e = static_cast<Editor*>(client);
    const auto* d = static_cast<CalData*>(call);
    // A negative cell means no day was chosen. The cell number is used as DayEntry::day without
    // conversion.
    if (d && d->current >= 0) open_table(e, d->current);
}

void entry_chosen(Widget*, void* client, void* call) {
    auto* e = static_cast<Editor*>(client);
    const auto* d = static_cast<ListChooseData*>(call);
    // A daily cycle has only day 0, which also serves when no row data comes with the call.
    open_table(e, e->kind == defs::kDaily || !d ? 0 : d->value);
}

void kind_chosen(Widget*, void* client, void* call) {
    auto* e = static_cast<Editor*>(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    if (c) e->kind = c->value;
    // A day number means something else in each cycle, a weekday in one and a date in another, so
    // entries cannot be carried over.
    for (auto& p : e->periods) p.clear();
    e->month = 0;
    show_kind_widgets(e);
    redraw(e);
}

// A length outside 2 to 35 is refused and the entries stay as they are.
void length_left(Widget* w, void* client, void* call) {
    auto* e = static_cast<Editor*>(client);
    auto* d = static_cast<EntryUnfocusData*>(call);
    const int n = std::atoi(d && d->text ? d->text : e->length);
    if (n < 2 || n > 35) {
        if (d) d->ok = 0;
        msgshowerror(w, kvlmessages, kBadLength, msgargs);
        return;
    }
    std::snprintf(e->length, sizeof e->length, "%d", n);
    // Days past the new end are dropped from the schedule: a length of 10 keeps days 0 to 9.
    // Lengthening it again does not bring them back.
    std::erase_if(e->periods[0], [n](const DayEntry& x) { return x.day >= n; });
    redraw(e);
}

void year_left(Widget*, void* client, void* call) {
    auto* e = static_cast<Editor*>(client);
    const auto* d = static_cast<EntryUnfocusData*>(call);
    // redraw takes the year from this buffer, so the typed text has to be there first.
    if (d && d->text) std::snprintf(e->year, sizeof e->year, "%s", d->text);
    redraw(e);
}

void move_month(Editor* e, int step) {
    // Adding kMonths keeps the remainder from going negative: back from month 0 is (0 - 1 + 12) %
    // 12 = 11.
    e->month = (e->month + step + kMonths) % kMonths;
    redraw(e);
}
void next_month(Widget*, void* client, void*) { move_month(static_cast<Editor*>(client), 1); }
void previous_month(Widget*, void* client, void*) { move_month(static_cast<Editor*>(client), -1); }

// The callback is moved out before the editor is deleted and called last, when frame, connection
// and editor are gone. No caller may use the editor after this.
void close_editor(Editor* e) {
    (void)kvlDestroyWidget(e->frame);
    // The list widget went with the frame, so the rows are freed through the editor's own pointer
    // and count.
    kvlFreeListStrucDirect(e->entries, e->count);
    (void)kvldb_close(e->db);
    auto closed = std::move(e->closed);
    delete e;
    if (closed) closed();
}

// Leaves without asking; changes not saved are dropped.
void editor_quit(Widget*, void* client, void*) { close_editor(static_cast<Editor*>(client)); }

// The name index is searched with the field's full width, padded with zeros. A longer name is cut
// so that the last byte stays zero.
std::vector<std::uint8_t> name_key(std::string_view name) {
    std::vector<std::uint8_t> k(sr::name.width, 0);
    std::memcpy(k.data(), name.data(), std::min(name.size(), k.size() - 1));
    return k;
}

// The schedule record, then its rows and scripts afresh; false when the
// schedule record itself could not be stored.
bool store(Widget* w, Editor* e, bool as_new) {
    std::array<std::uint8_t, sr::kSize> rec{};
    sr::cycle.set(rec.data(), e->kind);
    sr::weekend.set(rec.data(), e->weekend);
    sr::holiday.set(rec.data(), e->holiday);
    sr::length.set(rec.data(), std::atoi(e->length));
    sr::year.set(rec.data(), std::atoi(e->year));
    sr::overflow.set(rec.data(), e->overflow);
    sr::hold.set(rec.data(), e->hold);
    sr::start_date.set(rec.data(), e->start);
    sr::name.set(rec.data(), e->name);
    // Only a new record needs the name check: otherwise the name is the one this record already
    // has.
    if (as_new) {
        std::array<std::uint8_t, sr::kSize> other{};
        if (defs::first_record(e->db, sr::kType, sr::kVersion, sr::kNameIndex, name_key(e->name), false, other) ==
            db::ICC_OK) {
            msgsetarg(0, std::string(e->name).substr(0, 59));
            msgshowerror(w, kvlmessages, kNameTaken, msgargs);
            return false;
        }
        // The id goes in as -1 and is read back from the same buffer after the write, so that the
        // rows below can refer to it.
        sr::id.set(rec.data(), -1);
        if (int icc = kvldb_write_record(e->db, sr::kType, sr::kVersion, rec.data(), static_cast<int>(rec.size()));
            icc != db::ICC_OK) {
            show_status(w, kSaveFailed, icc);
            return false;
        }
        e->id = sr::id.get(rec.data());
    } else {
        sr::id.set(rec.data(), e->id);
        // The record is changed first and its old time rows are deleted only when that worked; a
        // refused change leaves the stored schedule whole.
        const auto key = defs::key_of({e->id});
        if (int icc = kvldb_modify_record(e->db, sr::kType, sr::kVersion, sr::kIdIndex, key.data(),
                                          static_cast<int>(key.size()), rec.data(), static_cast<int>(rec.size()));
            icc != db::ICC_OK) {
            show_status(w, kSaveFailed, icc);
            return false;
        }
        (void)defs::kvlscheddeltimes(e->db, e->id);
    }
    // The schedule is stored under its name now: a save that is tried again
    // after a failed row changes it instead of making a second one.
    e->loaded_name = e->name;
    // One failed row does not stop the others: each is tried, and each failure is shown.
    bool all_written = true;
    for (int p = 0; p < period_count(e); ++p)
        for (const DayEntry& d : e->periods[static_cast<std::size_t>(p)]) {
            // A copy, so that the entry keeps its negative job: another try after a failure must
            // write the script again, as the old rows are deleted then.
            std::int32_t job = d.job;
            if (job < 0) {
                std::vector<std::uint8_t> script(defs::scriptrec::kSize, 0);
                defs::scriptrec::id.set(script.data(), -1);
                defs::scriptrec::command.set(script.data(), d.script);
                if (int icc = kvldb_write_record(e->db, defs::scriptrec::kType, defs::scriptrec::kVersion,
                                                 script.data(), static_cast<int>(script.size()));
                    icc != db::ICC_OK) {
                    show_status(w, kSaveFailed, icc);
                    all_written = false;
                    continue;
                }
                // Scripts and backups share the reference field and the sign tells them apart:
                // script 12 is stored as -12, and load negates it again to find the command. The
                // script is therefore written before its row.
                job = -defs::scriptrec::id.get(script.data());
            }
            std::array<std::uint8_t, defs::timerec::kSize> row{};
            defs::timerec::schedule.set(row.data(), e->id);
            defs::timerec::period.set(row.data(), p);
            defs::timerec::day.set(row.data(), d.day);
            defs::timerec::order.set(row.data(), d.order);
            defs::timerec::reference.set(row.data(), job);
            defs::timerec::dependency.set(row.data(), d.dependency);
            defs::timerec::time.set(row.data(), d.time);
            if (int icc = kvldb_write_record(e->db, defs::timerec::kType, defs::timerec::kVersion, row.data(),
                                             static_cast<int>(row.size()));
                icc != db::ICC_OK) {
                show_status(w, kSaveFailed, icc);
                all_written = false;
            }
        }
    // A row that was not stored keeps the editor open with the schedule as
    // shown, so that nothing is taken for saved that was not.
    return all_written;
}

void save_confirmed(Widget* w, void* client, void*) {
    auto* e = static_cast<Editor*>(client);
    wake_scheduler(w, e->db);
    // Worked out before store, which changes both id and loaded_name. Saving a loaded schedule
    // under another name adds a second one and leaves the first as it was.
    const bool as_new = e->id < 0 || e->loaded_name != e->name;
    if (!store(w, e, as_new)) return;
    // Reached only when every row was stored; after a failure the editor stays open for another
    // try.
    wake_scheduler(w, e->db);
    close_editor(e);
}

void editor_save(Widget* w, void* client, void*) {
    auto* e = static_cast<Editor*>(client);
    // Without the right to write, Save only closes the editor.
    if (!may_write()) {
        close_editor(e);
        return;
    }
    if (e->name[0] == 0) {
        msgshowerror(w, kvlmessages, kNoName, msgargs);
        return;
    }
    bool any = false;
    // One entry in any period is enough, so a yearly schedule may have empty months.
    for (int p = 0; p < period_count(e); ++p) any = any || !e->periods[static_cast<std::size_t>(p)].empty();
    if (!any) {
        msgshowerror(w, kvlmessages, kNoDays, msgargs);
        return;
    }
    msgsetarg(0, e->name);
    // The same test as in save_confirmed, so that the question asked fits what will be done.
    msgshowwarning(w, kvlmessages, e->id < 0 || e->loaded_name != e->name ? kSaveNew : kSaveOld, msgargs,
                   save_confirmed, nullptr, e, nullptr);
}

// The month buttons are there only for a yearly cycle, so the bar is made anew at each change of
// cycle. The first call adds it to the frame, later ones replace its items.
void rebuild_bar(Editor* e) {
    std::vector<BarItemDesc> items{{kSave, nullptr, e, editor_save, 1, 0, 0}};
    if (e->kind == defs::kYearly) {
        items.push_back({kNextMonth, nullptr, e, next_month, 0, 0, 0});
        items.push_back({kPreviousMonth, nullptr, e, previous_month, 0, 0, 0});
    }
    items.push_back({kQuit, nullptr, e, editor_quit, 0, 0, 0});
    items.push_back({kHelp, nullptr, help_topic_client(kHelpTopic), hlphelp, 0, 0, 0});
    if (e->frame->bar) kvlChangeBar(e->frame->bar, items.data(), static_cast<int>(items.size()));
    else kvlFrameAddBar(e->frame, kvlCreateBar(e->frame, items.data(), static_cast<int>(items.size())));
}

// The fields for length, year and overflow stand on the same line of the frame, so those of the
// other cycles must be hidden before they would overlap.
void show_kind_widgets(Editor* e) {
    const int k = e->kind;
    show(e->frame, e->weekend_label, k != defs::kWeekly);
    show(e->frame, e->weekend_option, k != defs::kWeekly);
    for (Widget* w : std::initializer_list<Widget*>{e->length_label, e->length_entry, e->start_label, e->start_entry})
        show(e->frame, w, k == defs::kEveryNDays);
    show(e->frame, e->year_label, k == defs::kYearly);
    show(e->frame, e->year_entry, k == defs::kYearly);
    show(e->frame, e->overflow_label, k == defs::kMonthByWeek);
    show(e->frame, e->overflow_option, k == defs::kMonthByWeek);
    // A yearly grid is labelled with its month, which redraw does.
    if (k != defs::kYearly)
        kvlChangeLabel(e->grid_label, 1,
                       k == defs::kWeekly                                ? kWeekGrid
                       : k == defs::kEveryNDays || k == defs::kDaily ? kCycleGrid
                                                                         : kMonthGrid);
    rebuild_bar(e);
}

// The current year and today's date go in first. They stay for a new schedule and for one that
// cannot be read, which keeps id -1 and is therefore saved as new.
void load(Editor* e, std::int32_t id) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    (void)localtime_r(&now, &tm);
    std::snprintf(e->year, sizeof e->year, "%s", std::to_string(tm.tm_year + 1900).c_str());
    std::snprintf(e->start, sizeof e->start, "%s", kvlstrftime(defs::dateorder.c_str(), static_cast<std::int32_t>(now)).substr(0, 8).c_str());
    if (id < 0 || defs::kvlrdsched(e->db, id) != 1) return;
    // This refers to shared storage that kvlrdsched fills; everything needed is copied into the
    // editor before kvlrdschedfree releases it.
    const defs::Schedule& s = defs::rdsched;
    e->id = id;
    e->loaded_name = s.name;
    std::snprintf(e->name, sizeof e->name, "%s", s.name.c_str());
    e->hold = s.hold;
    e->kind = s.cycle;
    e->weekend = s.weekend_rule;
    e->holiday = s.holiday_rule;
    e->overflow = s.overflow_rule;
    // Two digits are all the buffer holds. cell_count narrows the value further to 2 to 35.
    std::snprintf(e->length, sizeof e->length, "%d", std::clamp(s.cycle_length, 0, 99));
    // A year that is unset or has more than four digits leaves the current one in place.
    if (s.year > 0 && s.year < 10000) std::snprintf(e->year, sizeof e->year, "%s", std::to_string(s.year).c_str());
    std::snprintf(e->start, sizeof e->start, "%s", s.start_date.c_str());
    for (std::size_t p = 0; p < s.periods.size() && p < e->periods.size(); ++p)
        for (int day = 0; day < defs::kDaySlots; ++day)
            for (const auto& x : s.periods[p].slots[static_cast<std::size_t>(day)].entries) {
                DayEntry d{day, x.time, x.order, x.dependency, x.reference, {}};
                // A negative reference is a negated script id, so the command is looked up under
                // -reference.
                if (x.reference < 0) {
                    std::vector<std::uint8_t> script(defs::scriptrec::kSize);
                    if (defs::first_record(e->db, defs::scriptrec::kType, defs::scriptrec::kVersion,
                                           defs::scriptrec::kIndex, defs::key_of({-x.reference}), false,
                                           script) == db::ICC_OK)
                        d.script = std::string(defs::scriptrec::command.get(script.data()));
                    else
                        d.script = widget_text(kNotFound, nullptr, nullptr);
                }
                e->periods[p].push_back(d);
            }
    defs::kvlrdschedfree();
}

// Each choice has its place in the array as value: the second message gives 1.
template <std::size_t N>
std::vector<BarItemDesc> choices_of(const int (&messages)[N]) {
    std::vector<BarItemDesc> out;
    for (std::size_t i = 0; i < N; ++i) out.push_back({messages[i], nullptr, nullptr, nullptr, 0, 0, static_cast<int>(i)});
    return out;
}

constexpr int kFieldCol = 14;

// The label comes back through the reference so that the caller can hide it together with its
// option, which starts ten columns to its right.
Option* option(Editor* e, Label*& label, int text, int row, int col, const std::vector<BarItemDesc>& c,
               std::int32_t* bound) {
    label = kvlCreateLabel(e->frame, 1, text, 0, 0, 0, 300, row, col, 0, 1, true);
    return kvlCreateOption(e->frame, 0, 0, 300, row, col + 10, 0, c.data(), static_cast<int>(c.size()), e, bound,
                           &e->changed, true);
}

}  // namespace

// An id below 0 starts a new schedule. The editor outlives this call and is deleted by
// close_editor, which then calls closed; when the database or the frame cannot be had, the editor
// is dropped here and closed is not called.
void kvlbldsched(Widget* parent, std::int32_t id, std::function<void()> closed) {
    auto* e = new Editor;
    e->closed = std::move(closed);
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &e->db); icc != db::ICC_OK) {
        show_status(parent, kNoDatabase, icc);
        delete e;
        return;
    }
    // Must come before the widgets, which are created with the loaded values, and before the grid,
    // whose size depends on the cycle.
    load(e, id);
    e->frame = kvlCreateFrame(kTitle, 24, 80, 0, 0, 1);
    if (!e->frame) {
        (void)kvldb_close(e->db);
        delete e;
        return;
    }
    Frame* f = e->frame;
    Label* l = kvlCreateLabel(f, 1, kNameLabel, 0, 0, 0, 300, 3, 2, 0, 1, true);
    (void)kvlCreateEntry(f, 0, 102, 0, 3, reinterpret_cast<std::intptr_t>(l), 31, static_cast<int>(kNameChars), 3,
                         "<>", e->name, e->name, &e->changed, true);
    // Takes the labels of options that are shown for every cycle and so need not be kept.
    Label* unused = nullptr;
    (void)option(e, unused, kHoldLabel, 3, 48, choices_of({kNo, kYes}), &e->hold);
    {
        std::vector<BarItemDesc> kinds;
        // Cycle numbers run from 0 and their names are consecutive messages: cycle 2 has message
        // 369. Choosing one calls kind_chosen.
        for (int k = 0; k <= defs::kEveryNDays; ++k) kinds.push_back({kFirstKind + k, nullptr, nullptr, kind_chosen, 0, 0, k});
        (void)option(e, unused, kKindLabel, 4, 2, kinds, &e->kind);
    }
    (void)option(e, unused, kHolidayLabel, 5, 2, choices_of(kHolidayRules), &e->holiday);
    e->weekend_option = option(e, e->weekend_label, kWeekendLabel, 5, 40, choices_of(kWeekendRules), &e->weekend);
    // The fields that depend on the cycle are created hidden, and show_kind_widgets brings up
    // those that apply.
    e->length_label = kvlCreateLabel(f, 1, kLengthLabel, 0, 0, 0, 300, 6, 2, 0, 1, false);
    e->length_entry = kvlCreateEntry(f, 0, 0, 0, 6, 17, 2, 2, 0, nullptr, e->length, e->length, &e->changed, false);
    kvlAddCallback(e->length_entry, cr_unfocus, length_left, e);
    e->start_label = kvlCreateLabel(f, 1, kStartLabel, 0, 0, 0, 300, 6, 40, 0, 1, false);
    e->start_entry = kvlCreateEntry(f, 0, 0, 0, 6, 53, 8, 8, 2, "1234567890/", e->start, e->start, &e->changed, false);
    e->year_label = kvlCreateLabel(f, 1, kYearLabel, 0, 0, 0, 300, 6, 2, 0, 1, false);
    e->year_entry = kvlCreateEntry(f, 0, 0, 0, 6, 10, 4, 4, 0, nullptr, e->year, e->year, &e->changed, false);
    kvlAddCallback(e->year_entry, cr_unfocus, year_left, e);
    e->overflow_option = option(e, e->overflow_label, kOverflowLabel, 6, 2, choices_of(kOverflowRules), &e->overflow);
    e->grid_label = kvlCreateLabel(f, 1, kWeekGrid, 0, 0, 0, 300, 7, 2, 20, 1, true);
    int first = 0;
    const int n = cell_count(e, first);
    // An unknown cycle has no cells, but the grid is still created with one.
    e->grid = kvlCreateCal(f, 0, 0, 8, 2, std::max(n, 1), e->cells.data(), first, true);
    kvlAddCallback(e->grid, cr_choose, day_chosen, e);
    // The list stands right of the widest grid (seven cells from column 2),
    // and its heading fills the list's width, so that the centred heading
    // names the columns below it.
    constexpr int kListCol = 39, kListWidth = 39;
    const int columns[] = {1, 6, 13, 19, 23};
    std::string heading = widget_text(kListHeading, nullptr, nullptr);
    heading.resize(std::max<std::size_t>(heading.size(), kListWidth - 2), ' ');
    // An empty set for creating the list; the redraw at the end replaces it with the real rows.
    e->entries = kvlNewListStruc(0);
    e->list = kvlCreateList(f, 0, 0, 0, 200, 7, kListCol, kListWidth, -2, 0, 5, columns, e->entries, heading.c_str(), 0,
                            0, true);
    kvlAddCallback(e->list, cr_choose, entry_chosen, e);
    show_kind_widgets(e);
    (void)kvlRealizeWidget(f);
    // Needs the grid and the list in place, as it fills both.
    redraw(e);
    // The schedule can still be looked through; the user is told now that it cannot be saved, and
    // Save will only close the editor.
    if (!may_write()) {
        msgsetarg(0, username.substr(0, 59));
        msgshowmessage(f, kvlmessages, kLookOnly, msgargs);
    }
}

}  // namespace qor::ui
