// The administration screen: the date order, the database host and the six
// privilege classes (shown only to who may read the administration class),
// a summary of the devices, pools, schedules and holidays (each group only
// to who may read its class), and the menus that open their editors.  The
// edited record is written back at Quit.
#include "char/ui/admin/admin.h"

#include "char/ui/admin/admin_screen.h"

#include <cstdio>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/users.h"
#include "db/protocol.h"
#include "db/records_fields.h"

namespace qor::ui {

// The database host shown on the screen. kvladminBuildPrivList reads it once, when the labels are
// made; the update callbacks do not refresh it, so it must be set before the screen opens.
std::string kvlservhost;

namespace adminrec = db::rec::admin;

namespace {

constexpr int kTitle = 701, kFileMenu = 133, kQuit = 1, kEditMenu = 137, kPrivileges = 703, kDevices = 6,
              kPools = 704, kSchedules = 705, kDateOrder = 702, kHolidays = 362, kHelp = 2, kHelpTopic = 55;
constexpr int kDateOrderLabel = 707, kHostLabel = 1064, kOwnerHeading = 709, kModeHeading = 710,
              kFirstClassLabel = 711, kSummaryTitle = 725;
constexpr int kDevicesHeading = 720, kPoolsHeading = 721, kSchedulesHeading = 716, kHolidaysHeading = 723;
constexpr int kNoDatabase = 497, kDevicesFailed = 614, kPoolsFailed = 658, kSchedulesFailed = 722,
              kHolidaysFailed = 724, kWriteFailed = 765;
constexpr int kClasses = kAdminClasses;
// Six class rows from row 5 reach row 10, which leaves row 11 free above the list at row 12.
// Owners take columns 22 to 61 and modes 67 to 78 of the 80.
constexpr int kClassRow = 5, kOwnerCol = 22, kOwnerWidth = 40, kModeCol = 67, kModeWidth = 12, kListRow = 12;
constexpr std::size_t kFirstLimit = 74, kLastColumn = 75;
// Privilege classes that guard the summary groups. Holidays have no number of their own here: they
// are shown under the schedule class.
constexpr int kDevClass = 5, kPoolClass = 6, kScheduleClass = 7;


}  // namespace

// A null frame, record or proc makes this a no-op, so a caller without a record to register needs
// no test of its own.
void add_destroy_record(Frame* frame, const DestroyRecord* record) {
    if (frame && record && record->proc) kvlAddCallback(frame, record->reason, record->proc, record->client);
}

// Any value other than the two named orders gives the last message, just as holiday_text falls
// back to month first for them.
int date_order_message(std::int32_t order) {
    if (order == adminrec::kDayMonthYear) return 717;
    if (order == adminrec::kYearMonthDay) return 718;
    return 719;
}

// Takes the three octal digits from the left: mode 0754 gives the messages for 7, 5 and 4, joined
// by slashes. The shift binds tighter than the mask, so each digit is moved down before it is cut
// out.
std::string permission_text(std::int32_t mode) {
    std::string text;
    for (int shift : {6, 3, 0}) {
        if (!text.empty()) text += '/';
        text += widget_text(digit_message(mode >> shift & 7), nullptr, nullptr);
    }
    return text;
}

// Wraps the names so that each later line starts under the first name. For "Pools" the indent is 6
// and the later limit 75 - 7 = 68, counted after the indent, so wrapped lines keep the first
// line's right edge: below 74 columns. The separator left at a wrapped line's end can bring it to
// 75. The first name is never wrapped and an overlong name is not split. Without names, the
// heading alone makes one line.
std::vector<std::string> summary_lines(std::string_view heading, const std::vector<std::string>& names) {
    std::vector<std::string> lines;
    std::string line = std::string(heading) + " ";
    const std::size_t indent = heading.size() + 1;  // under the first name
    std::size_t start = 0, limit = kFirstLimit;     // where the line's own text starts, and its limit
    bool has_name = false;
    for (const std::string& name : names) {
        if (has_name) line += ", ";
        if (has_name && line.size() - start + name.size() >= limit) {
            lines.push_back(line);
            line.assign(indent, ' ');
            start = indent;
            limit = kLastColumn - (indent + 1);
        }
        line += name;
        has_name = true;
    }
    lines.push_back(line);
    return lines;
}

// Month and day are stored from zero and the year in full: year 2024, month 0, day 4 gives
// 24/01/05 in year-first order. Years before 2000 lose 1900 instead, so 1999 gives 99.
std::string holiday_text(std::int32_t year, std::int32_t month, std::int32_t day, int order) {
    const int yy = year - (year >= 2000 ? 2000 : 1900), mm = month + 1, dd = day + 1;
    char text[40];
    if (order == adminrec::kYearMonthDay) std::snprintf(text, sizeof text, "%02d/%02d/%02d", yy, mm, dd);
    else if (order == adminrec::kDayMonthYear) std::snprintf(text, sizeof text, "%02d/%02d/%02d", dd, mm, yy);
    else std::snprintf(text, sizeof text, "%02d/%02d/%02d", mm, dd, yy);
    return text;
}

namespace {

// Asks the working copy, not defs::glob_admin, so an edit of the administration class shows or
// hides the privileges before it is saved.
bool may_see_privileges(const AdminScreen* s) { return class_have_priv(s->working.data(), 2, defs::kRead) != 0; }

std::string owner_text(const std::uint8_t* rec, int k) {
    return adminrec::owner(k).str(rec) + "/" + adminrec::group(k).str(rec);
}

// The names a search of one record type gives, or none after an error box
// with its status.
template <class Name>
std::vector<std::string> names_of(AdminScreen* s, int type, int version, int index, std::size_t size, int failed,
                                  Name name) {
    std::vector<std::string> names;
    defs::Search search(s->db, type, version, index, {}, false);
    // Finding nothing is a normal outcome and gives an empty list; other failures show the box and
    // also give an empty list, so the rest of the summary is still built.
    if (search.status() != db::ICC_OK && search.status() != db::ICC_NOTFOUND) {
        msgsetarg(0, std::to_string(search.status()));
        msgshowerror(s->frame, kvlmessages, failed, msgargs);
        return names;
    }
    // One buffer serves all the records, so name must return text of its own and not a view into
    // rec. size has to match the layout of the version searched for.
    std::vector<std::uint8_t> rec(size);
    for (int i = 0; i < search.count(); ++i) {
        if (search.next(rec) != db::ICC_OK) continue;  // an unreadable record is passed over
        names.push_back(name(rec.data()));
    }
    return names;
}

std::vector<std::string> summary(AdminScreen* s) {
    namespace dev = db::rec::device;
    namespace pool = db::rec::pool;
    std::vector<std::string> lines;
    // Runs for unreadable classes too, with an empty list: the heading still appears without
    // names, and no search is made that could raise an error box.
    auto group = [&](int heading, std::vector<std::string> names) {
        for (auto& l : summary_lines(widget_text(heading, nullptr, nullptr), names)) lines.push_back(std::move(l));
    };
    // Unlike may_see_privileges, this asks the record in force, so unsaved privilege edits do not
    // change which groups are listed.
    auto may_read = [](int k) { return class_have_priv(defs::glob_admin.data(), k, defs::kRead) != 0; };
    // Devices are searched in their short version, so the size and the name field must both come
    // from the matching dev::list layout.
    group(kDevicesHeading, may_read(kDevClass) ? names_of(s, dev::kType, dev::kShortVersion, dev::kNameIndex,
                                                          dev::list::kSize, kDevicesFailed,
                                                          [](const std::uint8_t* r) { return dev::list::name.str(r); })
                                               : std::vector<std::string>{});
    group(kPoolsHeading, may_read(kPoolClass) ? names_of(s, pool::kType, pool::kVersion, pool::kNameIndex, pool::kSize,
                                                         kPoolsFailed,
                                                         [](const std::uint8_t* r) { return pool::name.str(r); })
                                              : std::vector<std::string>{});
    group(kSchedulesHeading,
          may_read(kScheduleClass)
              ? names_of(s, defs::schedrec::kType, defs::schedrec::kVersion, defs::schedrec::kNameIndex,
                         defs::schedrec::kSize, kSchedulesFailed,
                         [](const std::uint8_t* r) { return defs::schedrec::name.str(r); })
              : std::vector<std::string>{});
    group(kHolidaysHeading, may_read(kScheduleClass)
                                ? names_of(s, defs::holrec::kType, defs::holrec::kVersion, defs::holrec::kIndex,
                                           defs::holrec::kSize, kHolidaysFailed,
                                           [](const std::uint8_t* r) {
                                               namespace h = defs::holrec;
                                               // The order comes from defs::dateorderind, whereas
                                               // the date order label is drawn from the working
                                               // record.
                                               return holiday_text(h::year.get(r), h::month.get(r), h::day.get(r),
                                                                   defs::dateorderind);
                                           })
                                : std::vector<std::string>{});
    return lines;
}

void kvladminBuildDbList(AdminScreen* s) {
    const std::vector<std::string> lines = summary(s);
    // count and entries belong together: the list's creation, its redisplay and the final free in
    // kvladminQuit all take both, so they must be replaced as a pair.
    s->count = static_cast<int>(lines.size());
    s->entries = kvlNewListStruc(s->count);
    for (int i = 0; i < s->count; ++i)
        kvlListAddEntry(s->entries, i, 0, 0, 2, 1,
                        {{reinterpret_cast<std::intptr_t>(lines[static_cast<std::size_t>(i)].c_str()), lp_column}});
}

void kvladminUpdateDbList(Widget*, void* client, void*) {
    auto* s = static_cast<AdminScreen*>(client);
    // The old entries are freed through the list first, because the build that follows overwrites
    // s->entries and s->count. The redisplay then hands the list the new pair; until that call it
    // must not be drawn.
    kvlFreeListStruc(s->list);
    kvladminBuildDbList(s);
    kvlListChangeDisplay(s->list, s->count, -1, nullptr, s->entries, nullptr, nullptr, -1);
}

// Creates all the labels even when the user may not read the privileges, passing shown as the last
// argument, so that kvladminUpdatePrivList can reveal them later. Only the labels whose text can
// change are kept in s; the headings and the host stay as made.
void kvladminBuildPrivList(AdminScreen* s) {
    Frame* f = s->frame;
    const bool shown = may_see_privileges(s);
    const std::uint8_t* rec = s->working.data();
    Label* l = kvlCreateLabel(f, 1, kDateOrderLabel, 0, 0, 0, 300, 3, 2, 0, 1, true);
    const std::string order = widget_text(date_order_message(adminrec::date_order.get(rec)), nullptr, nullptr);
    s->date_order = kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(order.c_str()), -1, 0, 102, 0, 3,
                                   reinterpret_cast<std::intptr_t>(l), 20, 1, shown);
    l = kvlCreateLabel(f, 1, kHostLabel, 0, 0, 0, 300, 3, 42, 0, 1, true);
    (void)kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(kvlservhost.c_str()), -1, 0, 102, 200, 3,
                         reinterpret_cast<std::intptr_t>(l), -1, 1, true);
    (void)kvlCreateLabel(f, 1, kOwnerHeading, 0, 0, 0, 300, 4, kOwnerCol, 0, 1, true);
    (void)kvlCreateLabel(f, 1, kModeHeading, 0, 0, 0, 300, 4, kModeCol, 0, 1, true);
    for (int i = 0; i < kClasses; ++i) {
        // One index drives the record's class, the label message and the row: i = 2 gives class
        // kFirstClass + 2, message 713 and row 7. The label messages must therefore stay
        // consecutive and in class order.
        const int k = adminrec::kFirstClass + i, row = kClassRow + i;
        (void)kvlCreateLabel(f, 1, kFirstClassLabel + i, 0, 0, 0, 300, row, 2, 0, 1, true);
        const std::string owner = owner_text(rec, k), mode = permission_text(adminrec::mode(k).get(rec));
        s->owners[static_cast<std::size_t>(i)] = kvlCreateLabel(
            f, 2, reinterpret_cast<std::intptr_t>(owner.c_str()), -1, 0, 0, 0, row, kOwnerCol, kOwnerWidth, 1, shown);
        s->modes[static_cast<std::size_t>(i)] = kvlCreateLabel(
            f, 2, reinterpret_cast<std::intptr_t>(mode.c_str()), -1, 0, 0, 0, row, kModeCol, kModeWidth, 1, shown);
    }
}

void show_or_hide(Frame* f, Label* l, bool shown) {
    if (shown) kvlFrameRealize(f, l);
    else kvlFrameUnrealize(f, l);
}

// Redraws the privilege part from the working record. Visibility is worked out again as well,
// since the edit may have changed who can read the administration class. Each text is set before
// its label is shown, so a revealed label does not appear with its old text.
void kvladminUpdatePrivList(Widget*, void* client, void*) {
    auto* s = static_cast<AdminScreen*>(client);
    const std::uint8_t* rec = s->working.data();
    const bool shown = may_see_privileges(s);
    const std::string order = widget_text(date_order_message(adminrec::date_order.get(rec)), nullptr, nullptr);
    kvlChangeLabel(s->date_order, 2, reinterpret_cast<std::intptr_t>(order.c_str()));
    show_or_hide(s->frame, s->date_order, shown);
    for (int i = 0; i < kClasses; ++i) {
        const int k = adminrec::kFirstClass + i;
        const std::string owner = owner_text(rec, k), mode = permission_text(adminrec::mode(k).get(rec));
        Label* o = s->owners[static_cast<std::size_t>(i)];
        Label* m = s->modes[static_cast<std::size_t>(i)];
        kvlChangeLabel(o, 2, reinterpret_cast<std::intptr_t>(owner.c_str()));
        kvlChangeLabel(m, 2, reinterpret_cast<std::intptr_t>(mode.c_str()));
        show_or_hide(s->frame, o, shown);
        show_or_hide(s->frame, m, shown);
    }
}

// The callback of screen_record, for changes that touch both the privileges and the summary.
void kvladminUpdateScrn(Widget* w, void* client, void* call) {
    kvladminUpdatePrivList(w, client, call);
    kvladminUpdateDbList(w, client, call);
}

// Saves if needed, then takes the screen down and frees s, so nothing may use s or the records
// inside it afterwards. Without a change the database is not written.
void kvladminQuit(Widget* w, void* client, void*) {
    auto* s = static_cast<AdminScreen*>(client);
    if (s->changed) {
        std::array<std::uint8_t, 4> key{};
        // The key is copied from the working record itself, so the write goes to the record that
        // was edited.
        adminrec::key.set(key.data(), adminrec::key.get(s->working.data()));
        const int icc = kvldb_modify_record(s->db, adminrec::kType, adminrec::kVersion, adminrec::kIndex, key.data(),
                                            static_cast<int>(key.size()), s->working.data(),
                                            static_cast<int>(s->working.size()));
        if (icc != db::ICC_OK) {
            // The screen stays, with the edit still in force; Quit may be
            // chosen again.
            msgsetarg(0, std::to_string(icc));
            msgshowerror(w, kvlmessages, kWriteFailed, msgargs);
            return;
        }
        // The new record takes effect for the rest of the program only after the database has
        // accepted it; a failed write leaves the old privileges in force.
        defs::glob_admin = s->working;
    }
    (void)kvldb_close(s->db);
    (void)kvlDestroyWidget(s->frame);
    // The entries go after the frame whose list was given them, and s goes last because it holds
    // both the pointer and the count.
    kvlFreeListStrucDirect(s->entries, s->count);
    delete s;
}

// The privilege and date order editors receive the whole screen, and with it the working record.
// The device, pool, schedule and holiday editors get only list_record, whose callback rebuilds the
// summary. That record lies inside AdminScreen, so the pointer is good only until kvladminQuit
// deletes the screen.
void kvladminPrivileges(Widget* w, void* client, void*) { kvleditpriv(w, static_cast<AdminScreen*>(client)); }
void kvladminDateOrder(Widget* w, void* client, void*) { kvldateorder(w, static_cast<AdminScreen*>(client)); }
void kvladminDevices(Widget* w, void* client, void*) {
    kvllistdev(w, &static_cast<AdminScreen*>(client)->list_record);
}
void kvladminVolPools(Widget* w, void* client, void*) {
    mainvolumepool(w, &static_cast<AdminScreen*>(client)->list_record);
}
void kvladminBackupScheds(Widget* w, void* client, void*) {
    kvllistsched(w, &static_cast<AdminScreen*>(client)->list_record);
}
void kvladminHolidays(Widget* w, void* client, void*) {
    kvlholidays(w, &static_cast<AdminScreen*>(client)->list_record);
}

}  // namespace

// Opens the screen. The AdminScreen made here is freed by kvladminQuit, or right here when the
// database or the frame cannot be had.
void kvladmin(Widget* parent, void*, void*) {
    auto* s = new AdminScreen;
    // Edits go to this copy, so defs::glob_admin stays as it was until Quit has written the
    // record.
    s->working = defs::glob_admin;
    // Opened before any window exists, so the error box is attached to the parent.
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &s->db); icc != db::ICC_OK) {
        msgsetarg(0, std::to_string(icc));
        msgshowerror(parent, kvlmessages, kNoDatabase, msgargs);
        delete s;
        return;
    }
    // The three records share one reason and client and differ in what they refresh: the
    // privileges, the summary, or both.
    s->priv_record = {cr_destroy, kvladminUpdatePrivList, s};
    s->list_record = {cr_destroy, kvladminUpdateDbList, s};
    s->screen_record = {cr_destroy, kvladminUpdateScrn, s};
    s->frame = kvlCreateFrame(kTitle, 24, 80, 0, 0, 1);
    // The database is already open at this point, so it has to be closed before s, which holds the
    // connection, is deleted.
    if (!s->frame) {
        (void)kvldb_close(s->db);
        delete s;
        return;
    }
    const TopBarRow rows[] = {
        {kFileMenu, 0, nullptr, nullptr},       {kQuit, 1, s, kvladminQuit},
        {kEditMenu, 0, nullptr, nullptr},       {kPrivileges, 1, s, kvladminPrivileges},
        {kDevices, 1, s, kvladminDevices},      {kPools, 1, s, kvladminVolPools},
        {kSchedules, 1, s, kvladminBackupScheds}, {kDateOrder, 1, s, kvladminDateOrder},
        {kHolidays, 1, s, kvladminHolidays},    {kHelp, 0, help_topic_client(kHelpTopic), hlphelp},
    };
    (void)kvlCreateTopBar(s->frame, rows, static_cast<int>(std::size(rows)));
    kvladminBuildPrivList(s);
    // Must come before kvlCreateList, which takes the count and the entries set here.
    kvladminBuildDbList(s);
    const int columns[] = {1};
    const std::string title = widget_text(kSummaryTitle, nullptr, nullptr);
    // Kept in s because kvladminUpdateDbList later changes this same list in place.
    s->list = kvlCreateList(s->frame, 0, 0, 200, 200, kListRow, 0, 0, 0, s->count, 1, columns, s->entries,
                            title.c_str(), 0, 0, true);
    (void)kvlRealizeWidget(s->frame);
}

}  // namespace qor::ui
