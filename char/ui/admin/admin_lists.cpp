/*
 * Runs the shared life of a full-screen list in a fixed order: open_list_screen checks the right
 * and makes the connection and frame, the caller fills entries and count, show_list_screen hands
 * them to the widget, and close_list_screen takes it all down. The ListScreen carries this state
 * between the steps. Deletes pass through a heap request that holds its own copy of the id and
 * name while the warning is up.
 */
#include "char/ui/admin/admin_lists.h"

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "common/catalog.h"
#include "db/client.h"
#include "db/protocol.h"

namespace qor::ui {

namespace {

constexpr int kNoDatabase = 497, kDeleteFailed = 500;

// The Cancel side of ask_delete; the OK side must free the request itself.
void forget_delete(Widget*, void* client, void*) { delete static_cast<DeleteRequest*>(client); }

}  // namespace

bool open_list_screen(Widget* parent, ListScreen* s, int k, int title, const TopBarRow* rows, int nrows) {
    if (!may_use_class(k, defs::kRead)) {
        refuse_user(parent);
        return false;
    }
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &s->db); icc != db::ICC_OK) {
        show_status(parent, kNoDatabase, icc);
        return false;
    }
    s->frame = kvlCreateFrame(title, 24, 80, 0, 0, 1);
    if (!s->frame) {
        (void)kvldb_close(s->db);
        return false;
    }
    (void)kvlCreateTopBar(s->frame, rows, nrows);
    return true;
}

void show_list_screen(ListScreen* s, int row, int below, const int* columns, int ncolumns, int heading,
                      const DestroyRecord* record) {
    const std::string text = widget_text(heading, nullptr, nullptr);
    s->list = kvlCreateList(s->frame, 0, 0, 200, 200, row, 0, 0, -below, s->count, ncolumns, columns, s->entries,
                            text.c_str(), 0, 0, true);
    add_destroy_record(s->frame, record);
}

void close_list_screen(ListScreen* s) {
    (void)kvlDestroyWidget(s->frame);
    // The entries go after the frame, because the list widget on it was given the same array.
    kvlFreeListStrucDirect(s->entries, s->count);
    (void)kvldb_close(s->db);
}

const ListEntry* current_entry(ListScreen* s, Widget* w, int empty) {
    ListEntry* entries = nullptr;
    int index = -1;
    kvlGetCurrentList(s->list, &entries, &index);
    if (!entries || index < 0 || index >= s->count) {
        msgshowerror(w, kvlmessages, empty, msgargs);
        return nullptr;
    }
    // Points into the list's own array, so it is void once the list is rebuilt.
    return &entries[index];
}

std::string entry_name(const ListEntry* e) { return e->items.empty() ? std::string() : e->items[0].text; }

void ask_delete(Widget* w, DeleteRequest* request, int message, CallbackProc verified) {
    msgsetarg(0, request->name);
    // Both callbacks get the same request, and whichever answer is given must end its life.
    msgshowwarning(w, kvlmessages, message, msgargs, verified, forget_delete, request, request);
}

void delete_by_id(Widget* w, ListScreen* s, const IdRecord& kind, std::int32_t id, int unreadable) {
    std::vector<std::uint8_t> rec(kind.size);
    const auto key = defs::key_of({id});
    // The locked read comes first, so a record that cannot be locked is reported and never reaches
    // the delete.
    if (int icc = defs::first_record(s->db, kind.type, kind.version, kind.index, key, true, rec); icc != db::ICC_OK) {
        show_status(w, unreadable, icc);
    } else if (int del = kvldb_delete_record(s->db, kind.type, kind.version, kind.index, key.data(),
                                             static_cast<int>(key.size()));
               del != db::ICC_OK) {
        show_status(w, kDeleteFailed, del);
    }
    (void)kvldb_unlock_all(s->db);
}

}  // namespace qor::ui
