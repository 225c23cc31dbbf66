// The save dialog of the backup definition editor: Save rewrites the stored
// definition under its own name, Save as stores a new definition under a
// new name; in both the operator chooses the owner user, the owner group
// and the three permission digits.  Nothing is shown as saved that the
// database did not take: a failed write keeps the dialog open.
#include <array>
#include <cstring>

#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/ui/backup/backupdefs.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "db/protocol.h"

namespace qor::ui {

namespace {

namespace bd = defs::bdefrec;

constexpr int kSaveAsTitle = 326, kSaveTitle = 888, kOk = 9, kCancel = 13, kHelp = 2,
              kHelpTopic = 20;
constexpr int kConfirmSave = 748, kSaveFailed = 21, kNoName = 343, kNameTaken = 557;
constexpr int kRows = 11, kCols = 55, kTop = 5, kLeft = 15;
// Limits only the text put into messages; the stored name is not cut to this length.
constexpr std::size_t kMaxArgument = 59;

// State of one open save dialog, passed as client data to its buttons and to the confirmation. It
// works on the editor's definition through the pointer and is freed only in close_dialog, or in
// kvldumpsaveas when no frame could be made.
struct SaveDialog {
    DumpEditor* editor = nullptr;
    bool save_as = false;
    char name[kSavedNameChars + 1] = {};
    OwnerChoice owner;
    char changed = 0;
    Frame* frame = nullptr;
};


// The frame goes first because its fields are bound to members of d. Callers must not touch d
// afterwards.
void close_dialog(SaveDialog* d) {
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

void kvldmpsvascancel(Widget*, void* client, void*) { close_dialog(static_cast<SaveDialog*>(client)); }

// The chosen owner, group and digits into the definition's record.
void take_choices(SaveDialog* d) {
    // The dialog works with numeric ids but the record stores names, so the ids are turned back
    // here; take_definition does the opposite on opening.
    auto* r = d->editor->def.record.data();
    bd::owner.set(r, name_of_user(d->owner.uid));
    bd::group.set(r, name_of_group(d->owner.gid));
    bd::perm_owner.set(r, d->owner.owner_digit);
    bd::perm_group.set(r, d->owner.group_digit);
    bd::perm_other.set(r, d->owner.other_digit);
}

// Writes the definition and returns true on failure, after showing the name and the database's
// code. Callers return at once on true, which keeps the dialog open for another try.
bool write_failed(Widget* w, SaveDialog* d, const std::string& name) {
    const int icc = defs::kvlwrtdump(d->editor->def.connection, d->editor->def);
    if (icc == db::ICC_OK) return false;
    msgsetarg(0, name.substr(0, kMaxArgument));
    msgsetarg(1, std::to_string(icc));
    msgshowerror(w, kvlmessages, kSaveFailed, msgargs);
    return true;
}

// Runs when the operator confirms the warning from kvldumpsaveOldOk. The changed mark is cleared
// only after the write succeeded, so a failed save still counts as unsaved work.
void kvldumpsaveverifycb(Widget* w, void* client, void*) {
    auto* d = static_cast<SaveDialog*>(client);
    take_choices(d);
    if (write_failed(w, d, d->editor->def.saved_name)) return;
    d->editor->def.changed = false;
    close_dialog(d);
}

void kvldumpsaveOldOk(Widget* w, void* client, void*) {
    auto* d = static_cast<SaveDialog*>(client);
    msgsetarg(0, d->editor->def.saved_name.substr(0, kMaxArgument));
    // Nothing is written yet: the write waits in kvldumpsaveverifycb, and no callback is given for
    // a refusal, so the save dialog just stays.
    msgshowwarning(w, kvlmessages, kConfirmSave, msgargs, kvldumpsaveverifycb, nullptr, d, nullptr);
}

bool name_taken(int db, const std::string& name) {
    std::vector<std::uint8_t> key(name.begin(), name.end());
    // The name index is searched with a zero-terminated key, so the name AB becomes the three
    // bytes 41 42 00.
    key.push_back(0);
    std::array<std::uint8_t, bd::v2::kSize> rec{};
    return defs::first_record(db, bd::kType, bd::kShortVersion, bd::kNameIndex, key, false, rec) == db::ICC_OK;
}

void kvldmpsvasokok(Widget* w, SaveDialog* d, const std::string& name) {
    DumpEditor* e = d->editor;
    // Checked before the record is touched, so a name already in use leaves the definition as it
    // was.
    if (name_taken(e->def.connection, name)) {
        msgsetarg(0, name.substr(0, kMaxArgument));
        msgshowerror(w, kvlmessages, kNameTaken, msgargs);
        return;
    }
    bd::name.set(e->def.record.data(), name);
    take_choices(d);
    // An empty saved name and the number -1 detach the record from the definition it was loaded
    // from. Both have to be set before the write, or it would carry the old definition's identity.
    e->def.saved_name.clear();
    e->def.set_number(-1);
    if (write_failed(w, d, name)) return;
    // Set only once the database took the record. From here on a plain Save finds a saved name and
    // rewrites this new definition.
    e->def.saved_name = name;
    e->def.changed = false;
    // The list is rebuilt so the new name appears in it; an editor without a list has a null
    // pointer here.
    if (e->list) kvllistdumprebuild(w, e->list, nullptr);
    close_dialog(d);
}

void kvldmpsvasok(Widget* w, void* client, void*) {
    auto* d = static_cast<SaveDialog*>(client);
    const std::string name = d->name;
    if (name.empty()) {
        msgshowerror(w, kvlmessages, kNoName, msgargs);
        return;
    }
    kvldmpsvasokok(w, d, name);
}

void take_definition(SaveDialog* d) {
    const auto* r = d->editor->def.record.data();
    // The name goes through a "%s" format, so a percent sign in it is copied as text, and it is
    // cut to the size of the field.
    std::snprintf(d->name, sizeof d->name, "%s", bd::name.str(r).c_str());
    d->owner.uid = user_id_of(bd::owner.str(r));
    d->owner.gid = group_id_of(bd::group.str(r));
    d->owner.owner_digit = bd::perm_owner.get(r);
    d->owner.group_digit = bd::perm_group.get(r);
    d->owner.other_digit = bd::perm_other.get(r);
}

void build_dialog(SaveDialog* d) {
    add_save_fields(d->frame, d->save_as, d->name, d, d->owner, &d->changed);
    // Only the OK callback differs between the two forms: Save as checks the name first, Save asks
    // for confirmation.
    const BarItemDesc items[] = {{kOk, nullptr, d, d->save_as ? kvldmpsvasok : kvldumpsaveOldOk, 1, 0, 0},
                                 {kCancel, nullptr, d, kvldmpsvascancel, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kHelpTopic), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(d->frame, items, 3);
}

void kvldumpsaveas(Widget* parent, DumpEditor* e, bool save_as) {
    // Both forms need write permission on the definition being edited, Save as included, and a
    // refusal comes before anything is allocated.
    if (!may_on_definition(e->def.connection, e->def.number(), defs::kWrite)) {
        refuse_user(parent);
        return;
    }
    auto* d = new SaveDialog;
    d->editor = e;
    d->save_as = save_as;
    // Has to run before build_dialog, whose fields are bound to these members and start from their
    // values.
    take_definition(d);
    d->frame = kvlCreateFrame(save_as ? kSaveAsTitle : kSaveTitle, kRows, kCols, kTop, kLeft, 2);
    if (!d->frame) {
        delete d;
        return;
    }
    build_dialog(d);
    (void)kvlRealizeWidget(d->frame);
}

}  // namespace

void kvldumpsaveOldName(Widget* w, void* client, void*) {
    auto* e = static_cast<DumpEditor*>(client);
    // A definition that was never stored has no saved name and nothing to rewrite, so Save becomes
    // Save as.
    kvldumpsaveas(w, e, e->def.saved_name.empty());
}

void kvldumpsaveNewName(Widget* w, void* client, void*) { kvldumpsaveas(w, static_cast<DumpEditor*>(client), true); }

}  // namespace qor::ui
