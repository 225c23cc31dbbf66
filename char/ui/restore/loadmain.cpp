// The restore entry of the main menu: the rights on the restore class, the
// connection every restore screen shares, the first choice of backups and
// the reset restore definition the main restore screen starts from.
#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/restoredef.h"
#include "char/defs/masterindex.h"
#include "char/ui/admin/admin_lists.h"
#include "char/ui/restore/indexgather.h"
#include "char/ui/restore/loadtemplates.h"
#include "char/ui/restore/restore.h"
#include "common/catalog.h"
#include "common/paths.h"
#include "common/users.h"
#include "db/client.h"
#include "db/protocol.h"

#include <cstdio>

namespace qor::ui {

namespace {

namespace job = db::rec::job;

constexpr int kNoDatabase = 497, kRefused = 767;
constexpr std::int32_t kAllRights = 511;

// What stops the entry: a box over the screen, or standard error in the
// run without screens.
void tell(Widget* parent, int message) {
    if (!gathering().indexes_only) {
        msgshowerror(parent, kvlmessages, message, msgargs);
        return;
    }
    const std::string text = msgretrievechar(kvlmessages, message, nullptr, nullptr, msgargs);
    std::fprintf(stderr, "kvlmainscrn: %s\n", text.c_str());
}

void refuse(Widget* parent) {
    msgsetarg(0, username);
    tell(parent, kRefused);
}

const char* check_text(int check) {
    switch (check) {
    case 1: return "it cannot be opened";
    case 2: return "it is too short or not an index";
    case 3: return "permission denied";
    default: return "it cannot be read";
    }
}

// An index recorded for a backup run that the list check found unusable:
// it cannot be merged, which the run without screens must not pass over.
void tell_unusable(const std::string& path, int check) {
    const std::string line = "the index " + path + " cannot be used: " + check_text(check);
    master::master_log("process_indexes_only: " + line);
    std::fprintf(stderr, "kvlmainscrn: %s\n", line.c_str());
}

// The list context of the entry over its own database connection, with
// the first choice built: the runs with a usable index, else (when there
// are runs) every run.  false when the database cannot be opened (told).
bool open_entry_list(Widget* parent, LoadList& list) {
    list.host = defs::this_host();
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &list.db); icc != db::ICC_OK) {
        msgsetarg(0, std::to_string(icc));
        tell(parent, kNoDatabase);
        return false;
    }
    kvlbldloadlist(list);
    if (list.chosen.empty() && list.count > 0) {
        list.mode = choose_all;
        kvlbldloadlist(list);
    }
    return true;
}

void close_entry_list(LoadList& list) {
    kvlFreeListStrucDirect(list.entries, list.count);
    list.entries = nullptr;
    list.count = 0;
    (void)kvldb_close(list.db);
    list.db = kvllddbfd = -1;
}

}  // namespace

void kvlblcbInit(LoadScreen& screen, int connection, const std::vector<std::int32_t>& chosen, LoadList* list) {
    screen.db = connection;
    screen.first_job = chosen.empty() ? -1 : chosen.front();
    screen.several = chosen.size() > 1;
    screen.list = list;
    std::array<std::uint8_t, job::kSize> r{};
    if (screen.first_job > 0 && defs::first_record(connection, job::kType, job::kVersion, job::kIdIndex,
                                                   defs::key_of({screen.first_job}), false, r) == db::ICC_OK) {
        screen.name = job::launcher_text.str(r.data());
        screen.owner = job::user.str(r.data());
        screen.group = job::group.str(r.data());
        screen.perm_owner = job::perm_owner.get(r.data());
        screen.perm_group = job::perm_group.get(r.data());
        screen.perm_other = job::perm_other.get(r.data());
        return;
    }
    screen.name.clear();
    screen.owner = username;
    screen.group = grpnames.empty() ? std::string() : grpnames.front();
    screen.perm_owner = screen.perm_group = screen.perm_other = kAllRights;
}

bool kvlloadmaininit(Widget* parent, LoadList& list, LoadScreen& screen) {
    for (int wanted : {defs::kRead, defs::kWrite, defs::kExecute}) {
        if (!may_use_class(kRestoreClass, wanted)) {
            refuse(parent);
            return false;
        }
    }
    kvllddbfd = list.db;
    reset_loadtemplates();
    // The restore starts from the switches stored with the first chosen run;
    // a run without them (or not found) leaves the reset definition.
    (void)defs::kvlinitload(1, list.db, list.chosen.empty() ? 0 : list.chosen.front());
    kvlblcbInit(screen, list.db, list.chosen, &list);
    return true;
}

void kvlloadmain(Widget* parent, void*, void*) {
    if (!may_use_class(kRestoreClass, defs::kRead)) {
        refuse(parent);
        return;
    }
    auto* list = new LoadList;
    if (!open_entry_list(parent, *list)) {
        delete list;
        return;
    }
    auto* screen = new LoadScreen;
    list->screen = screen;
    if (!kvlloadmaininit(parent, *list, *screen)) {
        close_entry_list(*list);
        delete screen;
        delete list;
        return;
    }
    kvlloadtemp(screen);
}

bool process_indexes_only() {
    IndexGathering& g = gathering();
    g.indexes_only = true;
    if (!may_use_class(kRestoreClass, defs::kRead)) {
        refuse(nullptr);
        return false;
    }
    LoadList list;
    // Without the database there are no backups to choose: nothing could
    // be processed, which is not a success.
    if (!open_entry_list(nullptr, list)) return false;
    LoadScreen screen;
    list.screen = &screen;
    if (!kvlloadmaininit(nullptr, list, screen)) {
        close_entry_list(list);
        return false;
    }
    for (const auto& [path, check] : list.unusable_indexes) tell_unusable(path, check);
    const bool gathered = kvlgetldirs(nullptr, chosen_indexes(kvlloadinfo));
    const int failures = g.failures, left_out = g.left_out;
    // The master's files are closed and no run is left behind.
    (void)kvlkilllgetdirs();
    close_entry_list(list);
    if (left_out > 0)
        std::fprintf(stderr, "kvlmainscrn: %d index(es) could not be merged into the master index (see %s)\n",
                     left_out, kvlDirPath("log/masterind.log").c_str());
    else if (!gathered)
        std::fprintf(stderr, "kvlmainscrn: the directory segment cannot be made (see %s)\n",
                     kvlDirPath("log/localdir.log").c_str());
    else if (failures > 0)
        std::fprintf(stderr, "kvlmainscrn: the master index was not built without errors (see %s)\n",
                     kvlDirPath("log/masterind.log").c_str());
    return gathered && failures == 0 && list.unusable_indexes.empty();
}

}  // namespace qor::ui
