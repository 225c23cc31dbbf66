// The save dialog of the restore being defined: it is stored as a named
// restore definition with its owner user, owner group and permission
// digits, as a new definition or under its current name.  The definition
// takes the operator's choices only once the database has taken them, so a
// failed store leaves it as it was and the dialog open.
#include <cstring>

#include "char/defs/restoredef.h"
#include "char/ui/admin/admin.h"
#include "char/ui/restore/restoredefs.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "db/protocol.h"

namespace qor::ui {

namespace {

constexpr int kNewTitle = 326, kOldTitle = 888, kOk = 9, kCancel = 13, kHelp = 2, kHelpTopic = 67;
constexpr int kNoName = 891, kConfirmNew = 889, kConfirmOld = 931, kStoreFailed = 21;
constexpr int kRows = 11, kCols = 55, kTop = 5, kLeft = 15;
constexpr std::size_t kMaxArgument = 59;

// The definition behind save.def is read again at OK and written after the store, so it has to
// exist as long as the dialog does.
struct SaveDialog {
    RestoreSave save;
    bool as_new = false;
    char name[kSavedNameChars + 1] = {};
    OwnerChoice owner;
    char changed = 0;
    Frame* frame = nullptr;
};


// The widgets are bound to the name, the owner and the changed mark inside d, so the frame goes
// before the memory. Callers must not use d afterwards.
void close_dialog(SaveDialog* d) {
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

void kvlloadsaveCancel(Widget*, void* client, void*) { close_dialog(static_cast<SaveDialog*>(client)); }

// Works on a copy, so the fields that this dialog does not offer are stored unchanged. The owner
// and group are held as ids while the dialog is open and become names here, cut to
// kSavedNameChars.
defs::RestoreDefinition with_choices(const SaveDialog* d) {
    defs::RestoreDefinition def = *d->save.def;
    def.name = d->name;
    def.owner = name_of_user(d->owner.uid).substr(0, kSavedNameChars);
    def.group = name_of_group(d->owner.gid).substr(0, kSavedNameChars);
    def.permission = {d->owner.owner_digit, d->owner.group_digit, d->owner.other_digit};
    return def;
}

// Reached through the confirmation that kvlloadsaveOk asks for. It builds the definition from the
// fields, stores it, and on success hands it back and closes.
void kvlloadsaveOkVerified(Widget* w, void* client, void*) {
    auto* d = static_cast<SaveDialog*>(client);
    defs::RestoreDefinition def = with_choices(d);
    if (const int icc = defs::kvlwrtload(d->save.connection, def, d->as_new ? 1 : 0); icc != db::ICC_OK) {
        msgsetarg(0, def.name.substr(0, kMaxArgument));
        msgsetarg(1, std::to_string(icc));
        msgshowerror(w, kvlmessages, kStoreFailed, msgargs);
        return;
    }
    *d->save.def = def;
    // Called after the caller's definition has been updated, so the callback finds the new values
    // there, and before the dialog is closed, because the callback and its client are kept in d.
    if (d->save.stored) d->save.stored(d->save.client, d->as_new);
    close_dialog(d);
}

// Stores nothing itself: it refuses an empty name, then asks a question that depends on whether
// the definition is new. d goes along as the client of the confirmed step.
void kvlloadsaveOk(Widget* w, void* client, void*) {
    auto* d = static_cast<SaveDialog*>(client);
    if (d->name[0] == '\0') {
        msgshowerror(w, kvlmessages, kNoName, nullptr);
        return;
    }
    msgsetarg(0, std::string(d->name).substr(0, kMaxArgument));
    msgshowwarning(w, kvlmessages, d->as_new ? kConfirmNew : kConfirmOld, msgargs, kvlloadsaveOkVerified, nullptr, d,
                   nullptr);
}

void build_dialog(SaveDialog* d) {
    add_save_fields(d->frame, d->as_new, d->name, d, d->owner, &d->changed);
    const BarItemDesc items[] = {{kOk, nullptr, d, kvlloadsaveOk, 1, 0, 0},
                                 {kCancel, nullptr, d, kvlloadsaveCancel, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kHelpTopic), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(d->frame, items, 3);
}

}  // namespace

void kvlloadsaveas(Widget*, const RestoreSave& save, bool as_new) {
    if (!save.def) return;
    auto* d = new SaveDialog;
    d->save = save;
    d->as_new = as_new;
    std::snprintf(d->name, sizeof d->name, "%s", save.def->name.c_str());
    // The names in the definition become ids for the owner fields; with_choices turns them back.
    d->owner.uid = user_id_of(save.def->owner);
    d->owner.gid = group_id_of(save.def->group);
    d->owner.owner_digit = save.def->permission[0];
    d->owner.group_digit = save.def->permission[1];
    d->owner.other_digit = save.def->permission[2];
    d->frame = kvlCreateFrame(as_new ? kNewTitle : kOldTitle, kRows, kCols, kTop, kLeft, 2);
    if (!d->frame) {
        delete d;
        return;
    }
    build_dialog(d);
    (void)kvlRealizeWidget(d->frame);
}

void kvlloadsaveNewName(Widget* w, const RestoreSave& save) { kvlloadsaveas(w, save, true); }

void kvlloadsaveOldName(Widget* w, const RestoreSave& save) {
    // A definition without a name has none to be saved under, so it is saved as new. The null test
    // comes first to keep the name from being read through a null pointer; kvlloadsaveas then
    // returns without a dialog.
    kvlloadsaveas(w, save, !save.def || save.def->name.empty());
}

}  // namespace qor::ui
