// What the device list and the volume pool list share: a full-screen list
// with its own database connection, opened only for a user who may read
// the list's privilege class, and a delete that asks first.
#pragma once

#include <cstdint>
#include <string>

#include "char/ui/admin/admin.h"
#include "char/ui/shared/dialogs.h"

namespace qor::ui {

struct ListScreen {
    int db = -1;
    int count = 0;
    ListEntry* entries = nullptr;
    List* list = nullptr;
    Frame* frame = nullptr;
};


// Refuses a user without read on class k (error 767), opens the database
// (error 497) and the frame with its top bar: false, with nothing left
// open, when one of them fails.
[[nodiscard]] bool open_list_screen(Widget* parent, ListScreen* s, int k, int title, const TopBarRow* rows, int nrows);
// The list from `row` to `below` rows above the frame's bottom, with the
// columns and heading given; and the opener's destroy record on the frame.
void show_list_screen(ListScreen* s, int row, int below, const int* columns, int ncolumns, int heading,
                      const DestroyRecord* record);
// Destroys the frame, frees the entries and closes the connection.
void close_list_screen(ListScreen* s);
// The current entry, or none (with the error box `empty`) when the list is
// empty.
[[nodiscard]] const ListEntry* current_entry(ListScreen* s, Widget* w, int empty);
[[nodiscard]] std::string entry_name(const ListEntry* e);

// A delete the operator confirms in a warning box: the listed record's id
// and name.
struct DeleteRequest {
    ListScreen* list;
    std::int32_t id;
    std::string name;
};
// Asks warning `message` (the name as its argument); OK runs `verified`
// with the request, which it then owns; Cancel forgets it.
void ask_delete(Widget* w, DeleteRequest* request, int message, CallbackProc verified);

// The record of one id of a type whose index `index` is its id: read
// with its lock (error `unreadable` with the status when that fails), then
// deleted (error 500 with the status); the list's locks are released.
struct IdRecord {
    int type, version, index;
    std::size_t size;
};
void delete_by_id(Widget* w, ListScreen* s, const IdRecord& kind, std::int32_t id, int unreadable);

}  // namespace qor::ui
