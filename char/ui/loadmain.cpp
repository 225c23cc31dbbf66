// The restore entry of the main menu: the rights on the restore class, the
// connection every restore screen shares, the first choice of backups and
// the reset restore definition the main restore screen starts from.
#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/restoredef.h"
#include "char/ui/admin_lists.h"
#include "char/ui/loadtemplates.h"
#include "char/ui/restore.h"
#include "common/users.h"
#include "db/client.h"
#include "db/protocol.h"

namespace qor::ui {

namespace {

namespace job = db::rec::job;

constexpr int kNoDatabase = 497;
constexpr std::int32_t kAllRights = 511;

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
            refuse_user(parent);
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
        refuse_user(parent);
        return;
    }
    auto* list = new LoadList;
    list->host = defs::this_host();
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &list->db); icc != db::ICC_OK) {
        show_status(parent, kNoDatabase, icc);
        delete list;
        return;
    }
    kvlbldloadlist(*list);
    if (list->chosen.empty() && list->count > 0) {
        list->mode = choose_all;
        kvlbldloadlist(*list);
    }
    auto* screen = new LoadScreen;
    list->screen = screen;
    if (!kvlloadmaininit(parent, *list, *screen)) {
        kvlFreeListStrucDirect(list->entries, list->count);
        (void)kvldb_close(list->db);
        kvllddbfd = -1;
        delete screen;
        delete list;
        return;
    }
    kvlloadtemp(screen);
}

}  // namespace qor::ui
