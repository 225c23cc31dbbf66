// The schedule list: every stored schedule with its kind of cycle, the last
// successful run of what it starts and its next run.  A deleted schedule
// goes with its time rows and their scripts, and the scheduler daemon is
// woken so that it forgets the schedule at once.
#include <algorithm>
#include <ctime>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/schedule.h"
#include "char/launch/wakeup.h"
#include "char/sched/table.h"
#include "char/ui/admin/admin.h"
#include "char/ui/admin/admin_lists.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "db/protocol.h"

namespace qor::ui {

namespace {

// Numbers of the texts for the title, headings and menu rows; kHelpTopic goes to help_topic_client
// instead.
constexpr int kTitle = 360, kHeading = 365, kFileMenu = 133, kNew = 134, kOpen = 135, kDelete = 52, kQuit = 1,
              kHelp = 2, kHelpTopic = 27;
constexpr int kFirstKind = 367, kOtherKind = 368, kNoSchedule = 373, kConfirmDelete = 432, kHeld = 932,
              kDeleteFailed = 500, kWakeFailed = 1203;
// The privilege class for schedules, used both to open the screen and to check the right to
// delete.
constexpr int kScheduleClass = 7;
// Start columns of name, kind, last run and next run. They must keep the order of the cells in
// kvllistschedbuildlist; the name has 21 columns, from 1 up to 22.
constexpr int kColumns[] = {1, 22, 34, 58};


bool may(int wanted) { return may_use_class(kScheduleClass, wanted); }

using ScheduleList = ListScreen;

// The latest successful run of what the schedule read into rdsched starts:
// a script's last run when it ended well, a backup definition's newest
// completed run; 0 when there is none.
std::int32_t last_run_of(int db, const defs::Schedule& s) {
    // Starting at 0 makes "never ran" come out as an empty cell, since moment_text shows nothing
    // for 0.
    std::int32_t latest = 0;
    std::vector<std::uint8_t> script(defs::scriptrec::kSize), def(defs::bdefrec::v2::kSize);
    // A schedule may start several things in several slots, so each entry is looked up and the
    // newest time wins.
    for (const auto& period : s.periods)
        for (const auto& slot : period.slots)
            for (const auto& e : slot.entries) {
                // The sign tells the two kinds apart: -12 is looked up as script 12, while 12 is
                // looked up as backup definition 12.
                if (e.reference < 0) {
                    // The script record holds one run time and one status. When that run ended
                    // badly the script adds nothing, even if an earlier run went well.
                    if (defs::first_record(db, defs::scriptrec::kType, defs::scriptrec::kVersion,
                                           defs::scriptrec::kIndex, defs::key_of({-e.reference}), false,
                                           script) == db::ICC_OK &&
                        defs::scriptrec::last_run.get(script.data()) > 0 &&
                        defs::scriptrec::status.get(script.data()) == 0)
                        latest = std::max(latest, defs::scriptrec::last_run.get(script.data()));
                } else if (defs::first_record(db, defs::bdefrec::kType, defs::bdefrec::kShortVersion,
                                              defs::bdefrec::kNumberIndex, defs::key_of({e.reference}), false,
                                              def) == db::ICC_OK) {
                    // The definition was looked up first, so a reference to one that no longer
                    // exists does not count.
                    latest = std::max(latest, defs::kvllastdump(db, e.reference, nullptr));
                }
            }
    return latest;
}

// Zero and negative times give an empty text, which leaves the cell blank.
std::string moment_text(std::int64_t t) {
    return t > 0 ? kvlstrftime(defs::dateorder.c_str(), static_cast<std::int32_t>(t)) : std::string();
}

// Works in two steps: it collects the ids through one search, then reads each schedule in full to
// make its row. It replaces s->entries without freeing the old ones, so rebuild frees them first.
void kvllistschedbuildlist(ScheduleList* s) {
    // Every stored schedule is listed; the table gives the next run of
    // those that can run.
    std::vector<std::pair<std::int32_t, std::int32_t>> schedules;  // id, cycle
    {
        // The inner block ends the search before the reads by id begin.
        defs::Search all(s->db, defs::schedrec::kType, defs::schedrec::kVersion, defs::schedrec::kNameIndex, {},
                         false);
        std::array<std::uint8_t, defs::schedrec::kSize> rec{};
        while (all.status() == db::ICC_OK && all.next(rec) == db::ICC_OK)
            schedules.emplace_back(defs::schedrec::id.get(rec.data()), defs::schedrec::cycle.get(rec.data()));
    }
    sched::ScheduleTable table;
    sched::kvlcrackschedules(table, s->db, false);
    // One clock reading serves every row, so the next runs are worked out from the same moment.
    const std::int64_t now = std::time(nullptr);
    // The size is an upper bound: a schedule skipped below leaves s->count smaller. With three ids
    // and one unreadable, the count ends at 2.
    s->entries = kvlNewListStruc(static_cast<int>(schedules.size()));
    s->count = 0;
    for (const auto& [id, cycle] : schedules) {
        if (defs::kvlrdsched(s->db, id) != 1) continue;
        // This is a reference to the shared rdsched, which the next kvlrdsched fills again, so
        // whatever the row needs is taken within this pass.
        const defs::Schedule& sc = defs::rdsched;
        const std::string name = sc.name, last = moment_text(last_run_of(s->db, sc));
        std::string next;
        // A held schedule shows the held text in place of a time, even if the table could give
        // one.
        if (sc.hold != 0) {
            next = widget_text(kHeld, nullptr, nullptr);
        } else {
            // kvlfigrt takes the position in the table, not the schedule's id, hence the search. A
            // schedule missing from the table keeps an empty next run.
            for (std::size_t i = 0; i < table.schedules.size(); ++i)
                if (table.schedules[i].id == id) next = moment_text(sched::kvlfigrt(table, i, now));
        }
        // A cycle from kDaily to kEveryNDays picks text 367 plus its own value; other cycles share
        // text 368.
        const std::string kind =
            widget_text(cycle >= defs::kDaily && cycle <= defs::kEveryNDays ? kFirstKind + cycle : kOtherKind,
                        nullptr, nullptr);
        // The id becomes the row's value, which open and delete read back as e->value.
        kvlListAddEntry(s->entries, s->count++, id, 0, 2, 4,
                        {{reinterpret_cast<std::intptr_t>(name.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(kind.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(last.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(next.c_str()), lp_column}});
    }
    defs::kvlrdschedfree();
    sched::kvlfreeschedules(table);
}

// The old entries are freed through the list widget before the build overwrites s->entries and
// s->count; the widget then gets the new ones.
void rebuild(ScheduleList* s) {
    kvlFreeListStruc(s->list);
    kvllistschedbuildlist(s);
    kvlListChangeDisplay(s->list, s->count, -1, nullptr, s->entries, nullptr, nullptr, -1);
}

// The id -1 asks the dialog for a new schedule; the rebuild is handed over as its callback.
void kvllistschednew(Widget* w, void* client, void*) {
    auto* s = static_cast<ScheduleList*>(client);
    kvlbldsched(w, -1, [s] { rebuild(s); });
}

void kvllistschedopen(Widget* w, void* client, void*) {
    auto* s = static_cast<ScheduleList*>(client);
    if (const ListEntry* e = current_entry(s, w, kNoSchedule)) kvlbldsched(w, e->value, [s] { rebuild(s); });
}

// The time rows go only after the schedule record itself is gone. If that first deletion fails,
// the schedule keeps its times and the daemon is not woken.
void kvllistscheddeleteverify(Widget* w, void* client, void*) {
    auto* d = static_cast<DeleteRequest*>(client);
    auto* s = d->list;
    const auto key = defs::key_of({d->id});
    if (int icc = kvldb_delete_record(s->db, defs::schedrec::kType, defs::schedrec::kVersion,
                                      defs::schedrec::kIdIndex, key.data(), static_cast<int>(key.size()));
        icc != db::ICC_OK) {
        show_status(w, kDeleteFailed, icc);
    } else {
        (void)defs::kvlscheddeltimes(s->db, d->id);
        wake_scheduler(w, s->db);
    }
    // The list is read again after a failure too, so it shows what is stored. The request is owned
    // here and freed last.
    rebuild(s);
    delete d;
}

void kvllistscheddelete(Widget* w, void* client, void*) {
    auto* s = static_cast<ScheduleList*>(client);
    if (!may(defs::kWrite)) {
        refuse_user(w);
        return;
    }
    const ListEntry* e = current_entry(s, w, kNoSchedule);
    if (!e) return;
    // The request must outlive this call, so it is on the heap; kvllistscheddeleteverify frees it.
    ask_delete(w, new DeleteRequest{s, e->value, entry_name(e)}, kConfirmDelete, kvllistscheddeleteverify);
}

void kvllistschedquit(Widget*, void* client, void*) {
    auto* s = static_cast<ScheduleList*>(client);
    close_list_screen(s);
    delete s;
}

}  // namespace

// A failure is shown and nothing more: the change made before the call stands.
void wake_scheduler(Widget* w, int db) {
    // With no scheduler record no daemon has run yet: the one that starts
    // reads everything afresh.
    if (int icc = launch::kvlsigback(db); icc != 0 && icc != db::ICC_NOTFOUND) show_status(w, kWakeFailed, icc);
}

// The screen's state is on the heap because the menu rows carry it as their client;
// kvllistschedquit frees it.
void kvllistsched(Widget* parent, const DestroyRecord* record, void*) {
    auto* s = new ScheduleList;
    const TopBarRow rows[] = {{kFileMenu, 0, nullptr, nullptr}, {kNew, 1, s, kvllistschednew},
                              {kOpen, 1, s, kvllistschedopen},   {kDelete, 1, s, kvllistscheddelete},
                              {kQuit, 1, s, kvllistschedquit},   {kHelp, 0, help_topic_client(kHelpTopic), hlphelp}};
    if (!open_list_screen(parent, s, kScheduleClass, kTitle, rows, static_cast<int>(std::size(rows)))) {
        delete s;
        return;
    }
    // This reads through s->db, so it must follow open_list_screen, and it must precede
    // show_list_screen, which needs the entries.
    kvllistschedbuildlist(s);
    show_list_screen(s, 2, 0, kColumns, static_cast<int>(std::size(kColumns)), kHeading, record);
    (void)kvlRealizeWidget(s->frame);
}

}  // namespace qor::ui
