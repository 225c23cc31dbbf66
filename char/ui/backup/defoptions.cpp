// The option dialogs of the backup definition editor: file control (links,
// flat names, access control lists, last access times, deleting the files
// backed up), volume protection (retention, overwriting, hard errors,
// missing hardware) and interaction (who is told and asked while the run goes on),
// the latter also on the restore side over the restore switch set.  Each
// copies its switches into a small state record and writes them back only
// at OK, then runs the opener's refresh.
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>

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

struct FileControl {
    DumpEditor* editor = nullptr;
    std::int32_t link = -1, flat = -1, access_times = -1, acl = -1, deletion = -1;
    int format = sw::native;
    char changed = 0;
    Frame* frame = nullptr;
};

std::int32_t on_or_none(const defs::SwitchSet& s, int code) { return defs::getswitch(s, code) ? code : -1; }

void set_switch(defs::SwitchSet& s, int code, bool on) {
    if (on) defs::onswitch(s, code);
    else defs::offswitch(s, code);
}

void take_file_control(FileControl* d) {
    const defs::SwitchSet& s = d->editor->def.switches;
    d->format = defs::getdmpfrmt(d->editor->def);
    d->link = defs::getdmplinkaction(s, d->format);
    d->flat = on_or_none(s, kFlat);
    d->acl = on_or_none(s, kNoAcl);
    d->access_times = on_or_none(s, kUpdateAccess);
    d->deletion = defs::getswitch(s, kDelete) ? 1 : defs::getswitch(s, kDeleteConfirm) ? 2 : -1;
}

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
    defs::offswitch(s, kDelete);
    defs::offswitch(s, kDeleteConfirm);
    if (d->deletion == 1) defs::onswitch(s, kDelete);
    if (d->deletion == 2) defs::onswitch(s, kDeleteConfirm);
    kvlBuildDumpChangeScreenCB(w, d->editor, nullptr);
    kvlfilectlCancel(w, d, nullptr);
}

template <std::size_t N>
void choice_field(Frame* f, void* client, int row, int col, int label, const BarItemDesc (&choices)[N], int count,
                  std::int32_t* bound, char* changed) {
    (void)dialog_caption(f, row, 2, label);
    (void)kvlCreateOption(f, 0, 0, 300, row, col, 0, choices, count, client, bound, changed, true);
}

void build_file_control(FileControl* d) {
    Frame* f = d->frame;
    const BarItemDesc links[] = {choice_row(kLinksAsTheyAre, -1), choice_row(kResolve, sw::links_resolve),
                                 choice_row(kHardToSoft, sw::links_hardtosoft),
                                 choice_row(kSoftToHard, sw::links_softtohard)};
    const bool soft_to_hard = d->format == sw::native || d->format == sw::tar;
    choice_field(f, d, 1, kFileFieldCol, kLinkLabel, links, soft_to_hard ? 4 : 3, &d->link, &d->changed);
    const BarItemDesc flat[] = {choice_row(kYes, -1), choice_row(kNo, kFlat)};
    choice_field(f, d, 3, kFileFieldCol, kKeepPathsLabel, flat, 2, &d->flat, &d->changed);
    const BarItemDesc acl[] = {choice_row(kYes, -1), choice_row(kNo, kNoAcl)};
    choice_field(f, d, 5, kFileFieldCol, kAclLabel, acl, 2, &d->acl, &d->changed);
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
constexpr std::size_t kRetentionChars = 9;

struct Protection {
    DumpEditor* editor = nullptr;
    char retention[kRetentionChars + 1] = {};
    std::int32_t overwrite = -1, hard_error = -1, missing = -1;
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
    d->overwrite = defs::dmpoverwriteaction(s, d->protect());
    d->hard_error = defs::dmpgetharderraction(s);
    d->missing = defs::dmpgetnohard(s);
}

void kvlprotectCancel(Widget*, void* client, void*) {
    auto* d = static_cast<Protection*>(client);
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

void kvlprotectOk(Widget* w, void* client, void*) {
    auto* d = static_cast<Protection*>(client);
    if (d->retention[0] == '\0') {
        msgshowerror(w, kvlmessages, kNoRetention, msgargs);
        return;
    }
    defs::SwitchSet& s = d->editor->def.switches;
    defs::dmpputretention(s, std::atoi(d->retention));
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
    if (d->pool == -1) {
        // The overwrite switch this definition would take, when none is on.
        const int allowed = d->overwrite != -1 ? d->overwrite
                            : d->protect()     ? sw::overwrite_protected
                                               : sw::overwrite_unprotected;
        const BarItemDesc overwrite[] = {choice_row(kNever, -1), choice_row(kWhenAllowed, allowed)};
        choice_field(f, d, 3, kProtectFieldCol, kOverwriteLabel, overwrite, 2, &d->overwrite, &d->changed);
    }
    const BarItemDesc hard[] = {choice_row(kAsk, -1), choice_row(kGoOn, 1), choice_row(kQuit, 2)};
    choice_field(f, d, 5, kProtectFieldCol, kHardErrorLabel, hard, 3, &d->hard_error, &d->changed);
    const BarItemDesc missing[] = {choice_row(kAsk, 1), choice_row(kGoOn, -1), choice_row(kQuit, 2)};
    choice_field(f, d, 7, kProtectFieldCol, kMissingLabel, missing, 3, &d->missing, &d->changed);
    (void)dialog_buttons(f, d, kvlprotectOk, kvlprotectCancel, kProtectHelp);
}

// ---------------------------------------------------------------- interaction

constexpr int kInteractTitle = 571, kInteractHelp = 42, kFirstDevices = 563, kFirstUsers = 564, kDelayLabel = 569,
              kSecondsLabel = 570, kSecondDevices = 565, kSecondUsers = 566, kAnyUserBackup = 599,
              kAnyUserRestore = 826;
constexpr int kUnknownUser = 601, kNotCharDevice = 602;
constexpr int kInteractRows = 19, kInteractCols = 76, kInteractTop = 2, kInteractLeft = 2, kInteractFieldCol = 28;
constexpr std::size_t kListChars = 511, kDelayChars = 7;
constexpr const char* kListRefused = "*()!'<>=;?{}";
constexpr const char* kDefaultDelay = "120";

// The codes of one side: the two device lists, the two user lists, the
// prompt delay and the any-user flag.
struct InteractCodes {
    int first_devices, first_users, delay, second_devices, second_users, any_user, any_user_label;
};
constexpr InteractCodes kBackupCodes{65, 86, 39, 66, 87, 53, kAnyUserBackup};
constexpr InteractCodes kRestoreCodes{70, 101, 80, 71, 102, 59, kAnyUserRestore};

struct Interaction {
    DialogTarget target;
    int side = kBackupSide;
    defs::SwitchSet working;  // restore side: the copy of loadswitches
    char first_devices[kListChars + 1] = {}, first_users[kListChars + 1] = {}, delay[kDelayChars + 1] = {},
         second_devices[kListChars + 1] = {}, second_users[kListChars + 1] = {};
    std::int32_t any_user = 0;
    char changed = 0;
    Frame* frame = nullptr;

    [[nodiscard]] const InteractCodes& codes() const { return side == kRestoreSide ? kRestoreCodes : kBackupCodes; }
    [[nodiscard]] defs::SwitchSet& switches() { return side == kRestoreSide ? working : *target.switches; }
};

void joined_values(const defs::SwitchSet& s, int code, char* buffer, std::size_t size) {
    std::string text;
    for (int i = 0; i < defs::getnumswitchvals(s, code); ++i)
        if (const std::string* v = defs::getswitchval(s, code, i)) text += (text.empty() ? "" : ", ") + *v;
    std::snprintf(buffer, size, "%s", text.c_str());
}

void take_interaction(Interaction* d) {
    if (d->side == kRestoreSide) d->working = defs::loadswitches;
    const defs::SwitchSet& s = d->switches();
    const InteractCodes& c = d->codes();
    joined_values(s, c.first_devices, d->first_devices, sizeof d->first_devices);
    joined_values(s, c.first_users, d->first_users, sizeof d->first_users);
    joined_values(s, c.second_devices, d->second_devices, sizeof d->second_devices);
    joined_values(s, c.second_users, d->second_users, sizeof d->second_users);
    if (defs::getswitch(s, c.delay)) joined_values(s, c.delay, d->delay, sizeof d->delay);
    else std::snprintf(d->delay, sizeof d->delay, "%s", kDefaultDelay);
    d->any_user = defs::getswitch(s, c.any_user) ? 1 : 0;
}

void kvlinteractCancel(Widget*, void* client, void*) {
    auto* d = static_cast<Interaction*>(client);
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

// A word names something on this host when it has no host part.
bool local_word(const std::string& word, std::string& name) {
    const auto colon = word.find(':');
    if (colon != std::string::npos && colon != 0) return false;
    name = colon == 0 ? word.substr(1) : word;
    return true;
}

bool char_device(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool known_user(const std::string& name) { return getpwnam(name.c_str()) != nullptr; }

// The first word of a list that names nothing suitable here, shown with
// `message`; false when there is one.
bool list_checks(Widget* w, const char* list, bool devices) {
    for (const std::string& word : list_words(list)) {
        std::string name;
        if (!local_word(word, name) || (devices ? char_device(name) : known_user(name))) continue;
        dialog_arg(0, word);
        dialog_arg(1, defs::this_host());
        msgshowerror(w, kvlmessages, devices ? kNotCharDevice : kUnknownUser, msgargs);
        return false;
    }
    return true;
}

void put_list(defs::SwitchSet& s, int code, const char* list) {
    defs::offswitch(s, code);
    for (const std::string& word : list_words(list)) defs::changeswitchval(s, code, word, -1);
}

void kvlinteractOk(Widget* w, void* client, void*) {
    auto* d = static_cast<Interaction*>(client);
    if (!list_checks(w, d->first_devices, true) || !list_checks(w, d->first_users, false) ||
        !list_checks(w, d->second_devices, true) || !list_checks(w, d->second_users, false))
        return;
    defs::SwitchSet& s = d->switches();
    const InteractCodes& c = d->codes();
    put_list(s, c.first_devices, d->first_devices);
    put_list(s, c.first_users, d->first_users);
    put_list(s, c.second_devices, d->second_devices);
    put_list(s, c.second_users, d->second_users);
    defs::offswitch(s, c.delay);
    defs::changeswitchval(s, c.delay, std::strcmp(d->delay, kDefaultDelay) == 0 ? "" : d->delay, 0);
    set_switch(s, c.any_user, d->any_user == 1);
    if (d->side == kRestoreSide) defs::loadswitches = d->working;
    if (d->target.refresh) d->target.refresh(w, d->target.client, nullptr);
    kvlinteractCancel(w, d, nullptr);
}

void list_field(Interaction* d, int row, int label, char* bound) {
    (void)dialog_caption(d->frame, row, 2, label);
    (void)kvlCreateEntry(d->frame, 0, 0, 0, row, kInteractFieldCol, kInteractCols - kInteractFieldCol - 3,
                         static_cast<int>(kListChars), 3, kListRefused, bound, bound, &d->changed, true);
}

void build_interaction(Interaction* d) {
    Frame* f = d->frame;
    list_field(d, 1, kFirstDevices, d->first_devices);
    list_field(d, 3, kFirstUsers, d->first_users);
    (void)dialog_caption(f, 5, 2, kDelayLabel);
    (void)kvlCreateEntry(f, 0, 0, 0, 5, kInteractFieldCol, static_cast<int>(kDelayChars),
                         static_cast<int>(kDelayChars), 0, nullptr, d->delay, d->delay, &d->changed, true);
    (void)dialog_caption(f, 5, kInteractFieldCol + static_cast<int>(kDelayChars) + 2, kSecondsLabel);
    list_field(d, 7, kSecondDevices, d->second_devices);
    list_field(d, 9, kSecondUsers, d->second_users);
    const BarItemDesc any[] = {choice_row(kYes, 0), choice_row(kNo, 1)};
    choice_field(f, d, 11, kInteractFieldCol, d->codes().any_user_label, any, 2, &d->any_user, &d->changed);
    (void)dialog_buttons(f, d, kvlinteractOk, kvlinteractCancel, kInteractHelp);
}

}  // namespace

std::vector<std::string> list_words(std::string_view list) {
    std::vector<std::string> words;
    std::string word;
    for (char c : list) {
        if (c == ' ' || c == ',') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

void kvlfilectl(Widget*, void* editor, void*) {
    auto* d = new FileControl;
    d->editor = static_cast<DumpEditor*>(editor);
    take_file_control(d);
    (void)open_dialog(d, {kFileTitle, kFileRows, kFileCols, kTop, kLeft}, build_file_control);
}

void kvlprotect(Widget*, void* editor, void*) {
    auto* d = new Protection;
    d->editor = static_cast<DumpEditor*>(editor);
    take_protection(d);
    (void)open_dialog(d, {kProtectTitle, kProtectRows, kProtectCols, kTop, kLeft}, build_protection);
}

void kvlinteract(Widget*, const DialogTarget& target) {
    auto* d = new Interaction;
    d->target = target;
    d->side = dumporload;
    take_interaction(d);
    (void)open_dialog(d, {kInteractTitle, kInteractRows, kInteractCols, kInteractTop, kInteractLeft},
                      build_interaction);
}

void kvlinteract(Widget* parent, void* editor, void*) {
    auto* e = static_cast<DumpEditor*>(editor);
    dumporload = kBackupSide;
    kvlinteract(parent, DialogTarget{&e->def.switches, kvlBuildDumpChangeScreenCB, e});
}

}  // namespace qor::ui
