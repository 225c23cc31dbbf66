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
#include "char/ui/backupdefs.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "db/protocol.h"

namespace qor::ui {

namespace {

namespace bd = defs::bdefrec;

constexpr int kSaveAsTitle = 326, kSaveTitle = 888, kNameLabel = 887, kOwnerLabel = 344, kOwnerDigitLabel = 345,
              kGroupLabel = 350, kGroupDigitLabel = 351, kOtherDigitLabel = 352, kOk = 9, kCancel = 13, kHelp = 2,
              kHelpTopic = 20;
constexpr int kConfirmSave = 748, kSaveFailed = 21, kNoName = 343, kNameTaken = 557;
constexpr int kNameWidth = 22, kFieldCol = 18, kRows = 11, kCols = 55, kTop = 5, kLeft = 15;
// The dialog's name buffer (31 characters and the terminator) and the name field are both sized
// from kNameChars. kMaxArgument cuts what is put into a message.
constexpr std::size_t kMaxArgument = 59, kNameChars = 31;
constexpr const char* kNameRefused = "<>";

// Lives on the heap from kvldumpsaveas to close_dialog. The fields are bound by address to its
// members, so it must neither move nor be freed while the frame exists.
struct SaveDialog {
    DumpEditor* editor = nullptr;
    bool save_as = false;
    char name[kNameChars + 1] = {};
    std::int32_t uid = 0, gid = 0;
    std::int32_t owner_digit = 0, group_digit = 0, other_digit = 0;
    char changed = 0;
    Frame* frame = nullptr;
};

void* as_client(int topic) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(topic)); }

// The frame goes first, because its widgets point into `d`. After this call `d` is gone, so
// callers make it their last step.
void close_dialog(SaveDialog* d) {
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

// Up to the first OK the choices live only in the dialog, so cancelling then leaves the
// definition's record as it was.
void kvldmpsvascancel(Widget*, void* client, void*) { close_dialog(static_cast<SaveDialog*>(client)); }

// The chosen owner, group and digits into the definition's record.
void take_choices(SaveDialog* d) {
    // The dialog works with ids, but the record keeps owner and group as names, so both are
    // translated here and back again in take_definition.
    auto* r = d->editor->def.record.data();
    bd::owner.set(r, name_of_user(d->uid));
    bd::group.set(r, name_of_group(d->gid));
    bd::perm_owner.set(r, d->owner_digit);
    bd::perm_group.set(r, d->group_digit);
    bd::perm_other.set(r, d->other_digit);
}

// True means that the write failed and the error, with the name and the database's code, is
// already on screen; the caller then returns without closing the dialog.
bool write_failed(Widget* w, SaveDialog* d, const std::string& name) {
    const int icc = defs::kvlwrtdump(d->editor->def.connection, d->editor->def);
    if (icc == db::ICC_OK) return false;
    msgsetarg(0, name.substr(0, kMaxArgument));
    msgsetarg(1, std::to_string(icc));
    msgshowerror(w, kvlmessages, kSaveFailed, msgargs);
    return true;
}

// Runs once the operator has agreed to the overwrite. The change flag is cleared only after a
// successful write, so a failed one still counts as unsaved.
void kvldumpsaveverifycb(Widget* w, void* client, void*) {
    auto* d = static_cast<SaveDialog*>(client);
    take_choices(d);
    if (write_failed(w, d, d->editor->def.saved_name)) return;
    d->editor->def.changed = false;
    close_dialog(d);
}

// Writes nothing itself: the question carries `d` on to kvldumpsaveverifycb. Declining needs no
// callback, as nothing has been changed or allocated yet.
void kvldumpsaveOldOk(Widget* w, void* client, void*) {
    auto* d = static_cast<SaveDialog*>(client);
    msgsetarg(0, d->editor->def.saved_name.substr(0, kMaxArgument));
    msgshowwarning(w, kvlmessages, kConfirmSave, msgargs, kvldumpsaveverifycb, nullptr, d, nullptr);
}

bool name_taken(int db, const std::string& name) {
    std::vector<std::uint8_t> key(name.begin(), name.end());
    // The key ends with a zero byte, so the name "abc" is looked up as four bytes.
    key.push_back(0);
    std::array<std::uint8_t, bd::v2::kSize> rec{};
    return defs::first_record(db, bd::kType, bd::kShortVersion, bd::kNameIndex, key, false, rec) == db::ICC_OK;
}

// The name is checked before the record is touched, so a taken name leaves the definition
// unchanged and the operator can type another.
void kvldmpsvasokok(Widget* w, SaveDialog* d, const std::string& name) {
    DumpEditor* e = d->editor;
    if (name_taken(e->def.connection, name)) {
        msgsetarg(0, name.substr(0, kMaxArgument));
        msgshowerror(w, kvlmessages, kNameTaken, msgargs);
        return;
    }
    bd::name.set(e->def.record.data(), name);
    take_choices(d);
    // The old name and number are dropped before the write, so that the record goes out as a new
    // definition and not over the one it was loaded from.
    e->def.saved_name.clear();
    e->def.set_number(-1);
    if (write_failed(w, d, name)) return;
    e->def.saved_name = name;
    e->def.changed = false;
    // An editor may have no list behind it. Where there is one, it is rebuilt only after the
    // write, when the new name can be found.
    if (e->list) kvllistdumprebuild(w, e->list, nullptr);
    close_dialog(d);
}

void kvldmpsvasok(Widget* w, void* client, void*) {
    auto* d = static_cast<SaveDialog*>(client);
    const std::string name = d->name;
    // An empty name is refused before any database access, and the dialog stays open.
    if (name.empty()) {
        msgshowerror(w, kvlmessages, kNoName, msgargs);
        return;
    }
    kvldmpsvasokok(w, d, name);
}

// Must run before build_dialog, since the fields are bound to these values. A stored name longer
// than 31 characters is cut to fit the buffer.
void take_definition(SaveDialog* d) {
    const auto* r = d->editor->def.record.data();
    std::snprintf(d->name, sizeof d->name, "%s", bd::name.str(r).c_str());
    d->uid = user_id_of(bd::owner.str(r));
    d->gid = group_id_of(bd::group.str(r));
    d->owner_digit = bd::perm_owner.get(r);
    d->group_digit = bd::perm_group.get(r);
    d->other_digit = bd::perm_other.get(r);
}

void option_row(SaveDialog* d, int row, int label, const MenuChoices& m, int width, std::int32_t* bound) {
    (void)kvlCreateLabel(d->frame, 1, label, 0, 0, 0, 300, row, 2, 0, 1, true);
    // With an empty menu only the label appears, and the bound value keeps what take_definition
    // loaded, which is then what gets saved.
    if (!m.rows.empty())
        (void)kvlCreateOption(d->frame, 0, 0, width ? 0 : 300, row, kFieldCol, width, m.rows.data(),
                              static_cast<int>(m.rows.size()), d, bound, &d->changed, true);
}

void build_dialog(SaveDialog* d) {
    Frame* f = d->frame;
    (void)kvlCreateLabel(f, 1, kNameLabel, 0, 0, 0, 300, 1, 2, 0, 1, true);
    // Only Save as lets the name be edited, directly in `d->name`; Save shows the same buffer as
    // plain text.
    if (d->save_as)
        (void)kvlCreateEntry(f, 0, 0, 0, 1, kFieldCol, static_cast<int>(kNameChars), static_cast<int>(kNameChars), 3,
                             kNameRefused, d->name, d->name, &d->changed, true);
    else
        (void)kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(d->name), -1, 0, 0, 0, 1, kFieldCol,
                             static_cast<int>(kNameChars), 1, true);
    const MenuChoices users = create_user_menu(kNameWidth, nullptr), groups = create_group_menu(kNameWidth, nullptr),
                      digits = create_privilege_menu(true, true, true, nullptr);
    option_row(d, 2, kOwnerLabel, users, kNameWidth, &d->uid);
    option_row(d, 3, kOwnerDigitLabel, digits, 0, &d->owner_digit);
    option_row(d, 4, kGroupLabel, groups, kNameWidth, &d->gid);
    option_row(d, 5, kGroupDigitLabel, digits, 0, &d->group_digit);
    option_row(d, 6, kOtherDigitLabel, digits, 0, &d->other_digit);
    // OK leads to the name checks for Save as and to the overwrite question for Save. Help takes
    // its topic number as client data instead of the dialog.
    const BarItemDesc items[] = {{kOk, nullptr, d, d->save_as ? kvldmpsvasok : kvldumpsaveOldOk, 1, 0, 0},
                                 {kCancel, nullptr, d, kvldmpsvascancel, 0, 0, 0},
                                 {kHelp, nullptr, as_client(kHelpTopic), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(f, items, 3);
}

void kvldumpsaveas(Widget* parent, DumpEditor* e, bool save_as) {
    // The write right on the definition is checked before anything is allocated, for Save as too.
    if (!may_on_definition(e->def.connection, e->def.number(), defs::kWrite)) {
        refuse_user(parent);
        return;
    }
    auto* d = new SaveDialog;
    d->editor = e;
    d->save_as = save_as;
    take_definition(d);
    d->frame = kvlCreateFrame(save_as ? kSaveAsTitle : kSaveTitle, kRows, kCols, kTop, kLeft, 2);
    // No widget refers to `d` yet, so it is deleted directly and not through close_dialog.
    if (!d->frame) {
        delete d;
        return;
    }
    build_dialog(d);
    (void)kvlRealizeWidget(d->frame);
}

}  // namespace

// A definition that has no saved name yet has nothing to overwrite, so plain Save opens the Save
// as form for it.
void kvldumpsaveOldName(Widget* w, void* client, void*) {
    auto* e = static_cast<DumpEditor*>(client);
    kvldumpsaveas(w, e, e->def.saved_name.empty());
}

void kvldumpsaveNewName(Widget* w, void* client, void*) { kvldumpsaveas(w, static_cast<DumpEditor*>(client), true); }

}  // namespace qor::ui
