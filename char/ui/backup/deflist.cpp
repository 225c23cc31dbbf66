// The backup definition list: every stored definition with the start of its
// newest completed run, its owner and its rights, from which an operator
// creates, opens, deletes and queues definitions.  Editors and status
// screens opened from it rebuild it when they close.
#include <array>

#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/launch/dumprun.h"
#include "char/ui/admin/admin.h"
#include "char/ui/backup/backupdefs.h"
#include "char/ui/backup/quikdmp.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "db/client.h"
#include "db/protocol.h"

namespace qor::ui {

namespace {

namespace v2 = defs::bdefrec::v2;

// kvllistdump opens one connection for the life of the screen and gives the DumpList to the menu
// actions as client data. An action takes the current entry, whose value is the definition's
// number, and the rights are checked before anything is opened, deleted or run. Delete goes
// through a confirmation and ends in a rebuild; Open, New and Execute pass on the list or its
// `refresh`, so the entries are read again when the screen they opened closes. Quit closes the
// screen before it deletes the DumpList.
constexpr int kTitle = 353, kHeading = 354, kFileMenu = 133, kNew = 134, kOpen = 135, kDelete = 52, kQuit = 1,
              kToolsMenu = 137, kSchedules = 72, kQuickOld = 756, kQuickNew = 755, kRunMenu = 79, kExecute = 47,
              kHelp = 2, kHelpTopic = 26;
constexpr int kNoDatabase = 497, kReadFailed = 1017, kNoDefinition = 356, kUsedBySchedule = 775, kConfirmDelete = 772, kDeleteFailed = 771;
constexpr std::size_t kMaxArgument = 59;


void build_list(DumpList* s) {
    defs::Search search(s->db, defs::bdefrec::kType, defs::bdefrec::kShortVersion, defs::bdefrec::kNameIndex, {},
                        false);
    // A failed search gives an empty list rather than a message. The array is sized by the records
    // found, while count grows by those shown.
    const int found = search.status() == db::ICC_OK ? search.count() : 0;
    s->entries = kvlNewListStruc(found > 0 ? found : 1);
    s->count = 0;
    std::array<std::uint8_t, v2::kSize> rec{};
    for (int i = 0; i < found; ++i) {
        if (search.next(rec) != db::ICC_OK) break;
        const auto* r = rec.data();
        const std::string name = v2::name.str(r);
        // Temporary definitions are passed over without using up an index: five records with one
        // of them temporary give rows 0 to 3.
        if (!name.empty() && name.back() == launch::kTemporaryMark) continue;
        const std::int32_t number = v2::number.get(r);
        std::int32_t base = 0;
        // Where the editor writes a text for a definition without a run, an empty result here
        // leaves the column blank.
        const std::string last = kvlstrftime(defs::dateorder.c_str(), defs::kvllastdump(s->db, number, &base));
        const std::string owner = v2::owner.str(r) + "/" + v2::group.str(r);
        const std::string rights = permission_text(
            defs::permission_mode(v2::perm_owner.get(r), v2::perm_group.get(r), v2::perm_other.get(r)));
        kvlListAddEntry(s->entries, s->count++, number, 0, 2, 4,
                        {{reinterpret_cast<std::intptr_t>(name.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(last.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(owner.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(rights.c_str()), lp_column}});
    }
}

DumpList* list_of(void* client) { return static_cast<DumpList*>(client); }

void kvllistdumpnew(Widget* w, void* client, void*) { kvlbuilddump(w, -1, list_of(client)); }

void kvllistdumpopen(Widget* w, void* client, void*) {
    DumpList* s = list_of(client);
    if (const ListEntry* e = current_entry(s, w, kNoDefinition)) kvlbuilddump(w, e->value, s);
}

// The name of the schedule one of whose time rows runs the definition, or
// none.
std::optional<std::string> schedule_using(int db, std::int32_t number) {
    namespace t = defs::timerec;
    namespace sr = defs::schedrec;
    // The search has no key, so time rows are read in turn and compared with the number. The first
    // match settles it, and its schedule id leads to the record that holds the name.
    defs::Search rows(db, t::kType, t::kVersion, t::kIndex, {}, false);
    if (rows.status() != db::ICC_OK) return std::nullopt;
    std::array<std::uint8_t, t::kSize> row{};
    while (rows.next(row) == db::ICC_OK) {
        if (t::reference.get(row.data()) != number) continue;
        std::array<std::uint8_t, sr::kSize> sched{};
        if (defs::first_record(db, sr::kType, sr::kVersion, sr::kIdIndex, defs::key_of({t::schedule.get(row.data())}),
                               false, sched) != db::ICC_OK)
            return std::nullopt;
        return sr::name.str(sched.data());
    }
    return std::nullopt;
}

void kvllistdumpDeleteVerify(Widget* w, void* client, void*) {
    // The request was allocated by kvllistdumpDelete and is freed here after its last use. The
    // rebuild runs after a failed delete too, so the screen shows what is stored.
    auto* d = static_cast<DeleteRequest*>(client);
    auto* s = static_cast<DumpList*>(d->list);
    if (int icc = defs::kvldmpdel(2, s->db, d->id); icc != 0) show_status(w, kDeleteFailed, icc);
    kvllistdumprebuild(w, s, nullptr);
    delete d;
}

// The current entry when the user has the right on the class and on the
// definition; else none, after the refusal or the empty list is said.
const ListEntry* permitted_entry(Widget* w, DumpList* s, int wanted) {
    // The class right comes first, so a user without it is refused even on an empty list. A null
    // entry is returned without a second message.
    if (!may_use_class(kBackupDefClass, wanted)) {
        refuse_user(w);
        return nullptr;
    }
    const ListEntry* e = current_entry(s, w, kNoDefinition);
    if (e && !defs::backup_have_priv(s->db, e->value, wanted)) {
        refuse_user(w);
        return nullptr;
    }
    return e;
}

void kvllistdumpDelete(Widget* w, void* client, void*) {
    DumpList* s = list_of(client);
    const ListEntry* e = permitted_entry(w, s, defs::kWrite);
    if (!e) return;
    const std::string name = entry_name(e).substr(0, kMaxArgument);
    // Looked up before the question is asked, so a definition found in a schedule is refused with
    // both names and no confirmation opens.
    if (auto schedule = schedule_using(s->db, e->value)) {
        msgsetarg(0, name);
        msgsetarg(1, schedule->substr(0, kMaxArgument));
        msgshowerror(w, kvlmessages, kUsedBySchedule, msgargs);
        return;
    }
    ask_delete(w, new DeleteRequest{s, e->value, name}, kConfirmDelete, kvllistdumpDeleteVerify);
}

void kvllistdumpExecDump(Widget* w, void* client, void*) {
    DumpList* s = list_of(client);
    const ListEntry* e = permitted_entry(w, s, defs::kExecute);
    if (!e) return;
    // Made at the first Execute and used again by later ones, so connection and number are set
    // anew each time. The connection is borrowed from the list.
    if (!s->run) s->run = std::make_unique<defs::BackupDefinition>();
    defs::BackupDefinition& run = *s->run;
    run.connection = s->db;
    run.set_number(e->value);
    if (int icc = defs::kvlinitdump(0, run); icc != db::ICC_OK) {
        show_status(w, kReadFailed, icc);
        return;
    }
    // Asked a second time, between the read and the launch, so a right withdrawn meanwhile stops
    // the run.
    if (!may_on_definition(s->db, e->value, defs::kExecute)) {
        refuse_user(w);
        return;
    }
    // Closing the job's status screen runs `refresh`, which reads the start times again.
    kvlBuildDumpRunDump(w, launch::kQueueJob, run, &s->refresh);
}

void kvllistquickdump(Widget* w, DumpList* s, std::int32_t number) {
    // A new definition comes as -1 and has no record to hold rights, so the class right alone
    // decides.
    if (!may_use_class(kBackupDefClass, defs::kRead) ||
        (number > 0 && !defs::backup_have_priv(s->db, number, defs::kRead))) {
        refuse_user(w);
        return;
    }
    kvlquikdmplist(w, s, number);
}

void kvllistquickdumpold(Widget* w, void* client, void*) {
    DumpList* s = list_of(client);
    if (const ListEntry* e = current_entry(s, w, kNoDefinition)) kvllistquickdump(w, s, e->value);
}

void kvllistquickdumpnew(Widget* w, void* client, void*) { kvllistquickdump(w, list_of(client), -1); }

// The schedule list over the backup list; nothing of the list changes when
// it closes.
void kvllistschedules(Widget* w, void*, void*) { kvllistsched(w, nullptr); }

void kvllistdumpquit(Widget*, void* client, void*) {
    DumpList* s = list_of(client);
    close_list_screen(s);
    delete s;
}

}  // namespace

void kvllistdumprebuild(Widget*, void* client, void*) {
    DumpList* s = list_of(client);
    // The old entries are freed first, because build_list overwrites the pointer; the widget then
    // gets the new array and count.
    kvlFreeListStruc(s->list);
    build_list(s);
    kvlListChangeDisplay(s->list, s->count, -1, nullptr, s->entries, nullptr, nullptr, -1);
}

bool may_on_definition(int connection, std::int32_t number, int wanted) {
    // Number -1 needs the class right alone, number 7 both. The class is asked first, and its
    // refusal spares the lookup.
    return may_use_class(kBackupDefClass, wanted) &&
           (number < 1 || defs::backup_have_priv(connection, number, wanted) != 0);
}

void kvllistdump(Widget* parent, void*, void*) {
    auto* s = new DumpList;
    // Points back at the list itself, so the DumpList must stay at this address until the screens
    // that were given the record have closed.
    s->refresh = {cr_destroy, kvllistdumprebuild, s};
    const TopBarRow rows[] = {{kFileMenu, 0, nullptr, nullptr},
                              {kNew, 1, s, kvllistdumpnew},
                              {kOpen, 1, s, kvllistdumpopen},
                              {kDelete, 1, s, kvllistdumpDelete},
                              {kQuit, 1, s, kvllistdumpquit},
                              {kToolsMenu, 0, nullptr, nullptr},
                              {kSchedules, 1, s, kvllistschedules},
                              {kQuickOld, 1, s, kvllistquickdumpold},
                              {kQuickNew, 1, s, kvllistquickdumpnew},
                              {kRunMenu, 0, nullptr, nullptr},
                              {kExecute, 1, s, kvllistdumpExecDump},
                              {kHelp, 0, help_topic_client(kHelpTopic), hlphelp}};
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &s->db); icc != db::ICC_OK) {
        show_status(parent, kNoDatabase, icc);
        delete s;
        return;
    }
    s->frame = kvlCreateFrame(kTitle, 24, 80, 0, 0, 1);
    if (!s->frame) {
        (void)kvldb_close(s->db);
        delete s;
        return;
    }
    (void)kvlCreateTopBar(s->frame, rows, static_cast<int>(std::size(rows)));
    build_list(s);
    // The names start at column 1 and have 30 columns, the times 20 from column 31, the owners 15
    // from column 51, and the rights take the rest from 66.
    const int columns[] = {1, 31, 51, 66};
    show_list_screen(s, 2, 0, columns, 4, kHeading, nullptr);
    (void)kvlRealizeWidget(s->frame);
}

}  // namespace qor::ui
