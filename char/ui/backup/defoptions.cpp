// The option dialogs of the backup definition editor: file control (links,
// flat names, access control lists, last access times, deleting the files
// backed up) and volume protection (retention, overwriting, hard errors,
// missing hardware), and its entries to the directory and host dialog and
// the interaction dialog it shares with the restore side (shared/).  Each
// copies its switches into a small state record and writes them back only
// at OK, then runs the opener's refresh.
#include <cstdlib>

#include "char/ui/backup/backupdefs.h"
#include "char/ui/shared/dialogs.h"
#include "common/catalog.h"

namespace qor::ui {

namespace {

namespace sw = defs::code;

constexpr int kYes = 34, kNo = 35;

// ---------------------------------------------------------------- file control

constexpr int kFileTitle = 584, kFileHelp = 43, kLinkLabel = 592, kKeepPathsLabel = 586, kAclLabel = 588,
              kAccessTimesLabel = 589, kDeleteLabel = 1081;
constexpr int kLinksAsTheyAre = 577, kResolve = 596, kHardToSoft = 597, kSoftToHard = 598, kAfterAsking = 1097;
constexpr int kFlat = 49, kSparse = 124, kNotSparse = 125, kNoAcl = 82, kUpdateAccess = 24, kDelete = 204,
              kDeleteConfirm = 203;
constexpr int kFileRows = 15, kFileCols = 51, kTop = 4, kLeft = 14, kFileFieldCol = 30;

// Working copy behind the file control dialog, allocated in kvlfilectl and freed in
// kvlfilectlCancel. The choice fields hold the addresses of its members, so it has to stay in one
// place for as long as the frame exists.
struct FileControl {
    DumpEditor* editor = nullptr;
    // In all of these but deletion a value is a switch code or link action, and -1 stands for no
    // switch on; deletion has its own numbering, 1 for switch 204 and 2 for switch 203.
    std::int32_t link = -1, flat = -1, access_times = -1, acl = -1, deletion = -1;
    int format = sw::native;
    char changed = 0;
    Frame* frame = nullptr;
};

// Turns a switch into the form a choice field can bind: the code itself when on, -1 when off. With
// switch 49 on, flat becomes 49 and the field shows the row carrying 49.
std::int32_t on_or_none(const defs::SwitchSet& s, int code) { return defs::getswitch(s, code) ? code : -1; }

void take_file_control(FileControl* d) {
    const defs::SwitchSet& s = d->editor->def.switches;
    d->format = defs::getdmpfrmt(d->editor->def);
    // The format is read first because the link action depends on it; kvlfilectlOk passes the same
    // stored format back when it writes.
    d->link = defs::getdmplinkaction(s, d->format);
    d->flat = on_or_none(s, kFlat);
    d->acl = on_or_none(s, kNoAcl);
    d->access_times = on_or_none(s, kUpdateAccess);
    // Switch 204 is tested first, so a definition with both 204 and 203 on shows as plain
    // deletion, not as deletion after asking.
    d->deletion = defs::getswitch(s, kDelete) ? 1 : defs::getswitch(s, kDeleteConfirm) ? 2 : -1;
}

// Also the last step of kvlfilectlOk. The frame goes before the record, since its fields point
// into the record.
void kvlfilectlCancel(Widget*, void* client, void*) {
    auto* d = static_cast<FileControl*>(client);
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

void kvlfilectlOk(Widget* w, void* client, void*) {
    auto* d = static_cast<FileControl*>(client);
    defs::SwitchSet& s = d->editor->def.switches;
    defs::putdmplinkaction(s, d->link, d->format);
    set_switch(s, kFlat, d->flat == kFlat);
    // Sparse files and the disk-error action (switches 124 and 57) stay as
    // they were; the "not sparse" switch goes.
    defs::offswitch(s, kNotSparse);
    set_switch(s, kNoAcl, d->acl == kNoAcl);
    set_switch(s, kUpdateAccess, d->access_times == kUpdateAccess);
    // Both deletion switches go off before either is put on, so at most one is on afterwards.
    // Changing from 2 to 1 clears 203 and sets 204; a value of -1 leaves both off.
    defs::offswitch(s, kDelete);
    defs::offswitch(s, kDeleteConfirm);
    if (d->deletion == 1) defs::onswitch(s, kDelete);
    if (d->deletion == 2) defs::onswitch(s, kDeleteConfirm);
    // The refresh has to come before the Cancel call, which frees d and with it the way to the
    // editor.
    kvlBuildDumpChangeScreenCB(w, d->editor, nullptr);
    kvlfilectlCancel(w, d, nullptr);
}

void build_file_control(FileControl* d) {
    Frame* f = d->frame;
    // Each row pairs a message number with the value stored in the bound member when the row is
    // chosen. Soft to hard has to stay the last row, because it is dropped by passing a count of 3
    // instead of 4.
    const BarItemDesc links[] = {choice_row(kLinksAsTheyAre, -1), choice_row(kResolve, sw::links_resolve),
                                 choice_row(kHardToSoft, sw::links_hardtosoft),
                                 choice_row(kSoftToHard, sw::links_softtohard)};
    const bool soft_to_hard = d->format == sw::native || d->format == sw::tar;
    choice_field(f, d, 1, kFileFieldCol, kLinkLabel, links, soft_to_hard ? 4 : 3, &d->link, &d->changed);
    // The question is whether paths are kept while the switch means flat names, so the code sits
    // on the No row. The access list field below is turned round in the same way.
    const BarItemDesc flat[] = {choice_row(kYes, -1), choice_row(kNo, kFlat)};
    choice_field(f, d, 3, kFileFieldCol, kKeepPathsLabel, flat, 2, &d->flat, &d->changed);
    const BarItemDesc acl[] = {choice_row(kYes, -1), choice_row(kNo, kNoAcl)};
    choice_field(f, d, 5, kFileFieldCol, kAclLabel, acl, 2, &d->acl, &d->changed);
    // Here the switch means Yes: choosing Yes stores 24 and No stores -1, the opposite of the two
    // fields above.
    const BarItemDesc access[] = {choice_row(kYes, kUpdateAccess), choice_row(kNo, -1)};
    choice_field(f, d, 7, kFileFieldCol, kAccessTimesLabel, access, 2, &d->access_times, &d->changed);
    const BarItemDesc deletion[] = {choice_row(kNo, -1), choice_row(kYes, 1), choice_row(kAfterAsking, 2)};
    choice_field(f, d, 9, kFileFieldCol, kDeleteLabel, deletion, 3, &d->deletion, &d->changed);
    (void)dialog_buttons(f, d, kvlfilectlOk, kvlfilectlCancel, kFileHelp);
}

// ---------------------------------------------------------------- volume protection

constexpr int kProtectTitle = 1088, kProtectHelp = 45, kRetentionLabel = 478, kDaysLabel = 479,
              kOverwriteLabel = 466, kHardErrorLabel = 483, kMissingLabel = 590;
constexpr int kNever = 467, kWhenAllowed = 468, kAsk = 484, kGoOn = 1100, kQuit = 1;
constexpr int kNoRetention = 480;
constexpr int kProtectRows = 13, kProtectCols = 51, kProtectFieldCol = 24;
// Nine digits make at most 999999999, which fits a 32-bit int, so the atoi in kvlprotectOk cannot
// overflow. Raising this limit would lose that guarantee.
constexpr std::size_t kRetentionChars = 9;

// Working copy behind the volume protection dialog, owned and freed in the same way as
// FileControl. Retention is kept as text because the entry field edits a character buffer.
struct Protection {
    DumpEditor* editor = nullptr;
    char retention[kRetentionChars + 1] = {};
    std::int32_t overwrite = -1, hard_error = -1, missing = -1;
    // The pool number, or -1 for none. It decides protect() and whether build_protection offers
    // the overwrite field at all.
    int pool = -1;
    char changed = 0;
    Frame* frame = nullptr;

    // The overwrite switches a definition with no pool chooses among are
    // those of a protected volume.
    [[nodiscard]] int protect() const { return pool == -1 ? 1 : 0; }
};

void take_protection(Protection* d) {
    const defs::SwitchSet& s = d->editor->def.switches;
    d->pool = defs::getvolpool(s);
    // A pool record holds no retention of its own, so a pool gives no
    // default: the definition's retention is its own.
    std::snprintf(d->retention, sizeof d->retention, "%d", defs::dmpgetretention(s, 0));
    // The pool has to be known before this line, since protect() is worked out from it: no pool
    // gives 1, a pool gives 0. kvlprotectOk passes the same flag, so reading and writing use the
    // same set of overwrite switches.
    d->overwrite = defs::dmpoverwriteaction(s, d->protect());
    d->hard_error = defs::dmpgetharderraction(s);
    d->missing = defs::dmpgetnohard(s);
}

// Frees the record after the frame whose fields are bound to it; kvlprotectOk ends here too.
void kvlprotectCancel(Widget*, void* client, void*) {
    auto* d = static_cast<Protection*>(client);
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

void kvlprotectOk(Widget* w, void* client, void*) {
    auto* d = static_cast<Protection*>(client);
    // The test stands before the first write, so a refused OK leaves the definition untouched and
    // the dialog open with its entries. A typed 0 is not empty and passes.
    if (d->retention[0] == '\0') {
        msgshowerror(w, kvlmessages, kNoRetention, msgargs);
        return;
    }
    defs::SwitchSet& s = d->editor->def.switches;
    defs::dmpputretention(s, std::atoi(d->retention));
    // With a pool there is no overwrite field, so the value written here is the one read when the
    // dialog opened.
    defs::dmpputoverwriteaction(s, d->protect(), d->overwrite);
    defs::dmpputnohard(s, d->missing);
    defs::dmpputharderraction(s, d->hard_error);
    kvlBuildDumpChangeScreenCB(w, d->editor, nullptr);
    kvlprotectCancel(w, d, nullptr);
}

void build_protection(Protection* d) {
    Frame* f = d->frame;
    (void)dialog_caption(f, 1, 2, kRetentionLabel);
    (void)kvlCreateEntry(f, 0, 0, 0, 1, kProtectFieldCol, static_cast<int>(kRetentionChars),
                         static_cast<int>(kRetentionChars), 0, nullptr, d->retention, d->retention, &d->changed, true);
    (void)dialog_caption(f, 1, kProtectFieldCol + static_cast<int>(kRetentionChars) + 1, kDaysLabel);
    // With a pool the field is left out and row 3 stays blank. Otherwise a switch that is already
    // on becomes the value of the second row, so that row shows as chosen and OK puts the same
    // switch back rather than a different one.
    if (d->pool == -1) {
        // The overwrite switch this definition would take, when none is on.
        const int allowed = d->overwrite != -1 ? d->overwrite
                            : d->protect()     ? sw::overwrite_protected
                                               : sw::overwrite_unprotected;
        const BarItemDesc overwrite[] = {choice_row(kNever, -1), choice_row(kWhenAllowed, allowed)};
        choice_field(f, d, 3, kProtectFieldCol, kOverwriteLabel, overwrite, 2, &d->overwrite, &d->changed);
    }
    // The numbers differ between this field and the next: -1 means ask for a hard error but go on
    // for missing hardware, and 1 means the reverse. Only 2, quit, is the same in both, so the two
    // row lists cannot be shared.
    const BarItemDesc hard[] = {choice_row(kAsk, -1), choice_row(kGoOn, 1), choice_row(kQuit, 2)};
    choice_field(f, d, 5, kProtectFieldCol, kHardErrorLabel, hard, 3, &d->hard_error, &d->changed);
    const BarItemDesc missing[] = {choice_row(kAsk, 1), choice_row(kGoOn, -1), choice_row(kQuit, 2)};
    choice_field(f, d, 7, kProtectFieldCol, kMissingLabel, missing, 3, &d->missing, &d->changed);
    (void)dialog_buttons(f, d, kvlprotectOk, kvlprotectCancel, kProtectHelp);
}

}  // namespace

// Opens the file control dialog. The record is on the heap because the button callbacks use it
// after this function has returned, and the editor has to be set before take_file_control reads
// through it.
void kvlfilectl(Widget*, void* editor, void*) {
    auto* d = new FileControl;
    d->editor = static_cast<DumpEditor*>(editor);
    take_file_control(d);
    (void)open_dialog(d, {kFileTitle, kFileRows, kFileCols, kTop, kLeft}, build_file_control);
}

void kvlprotect(Widget*, void* editor, void*) {
    auto* d = new Protection;
    d->editor = static_cast<DumpEditor*>(editor);
    // Loads the values before the dialog is built, because build_protection chooses its fields by
    // the pool and takes the first retention text from the record.
    take_protection(d);
    (void)open_dialog(d, {kProtectTitle, kProtectRows, kProtectCols, kTop, kLeft}, build_protection);
}

// Entry to the directory and host dialog. The two-argument call picks the shared overload, so this
// is not recursion.
void kvlchangedir(Widget* parent, void* editor, void*) {
    auto* e = static_cast<DumpEditor*>(editor);
    // Set before the shared dialog opens, because both sides use that dialog and this global tells
    // it which one is calling.
    dumporload = kBackupSide;
    kvlchangedir(parent, DialogTarget{&e->def.switches, kvlBuildDumpChangeScreenCB, e});
}

void kvlinteract(Widget* parent, void* editor, void*) {
    auto* e = static_cast<DumpEditor*>(editor);
    dumporload = kBackupSide;
    // The target carries a pointer to the editor's own switches, the refresh to run and the editor
    // as its argument, so the editor has to outlive the dialog.
    kvlinteract(parent, DialogTarget{&e->def.switches, kvlBuildDumpChangeScreenCB, e});
}

}  // namespace qor::ui
