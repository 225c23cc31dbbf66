// The interaction dialog of both definition editors: who is told and asked
// while a run goes on (two device lists and two user lists with the delay
// between them, and whether any user may answer), on a backup definition's
// switches or on the restore switch set.  It copies the switches into its
// state and writes them back only at OK, then runs the opener's refresh.
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>

#include "char/defs/backupdef.h"
#include "char/ui/shared/dialogs.h"
#include "common/catalog.h"

namespace qor::ui {

namespace {

constexpr int kYes = 34, kNo = 35;
constexpr int kInteractTitle = 571, kInteractHelp = 42, kFirstDevices = 563, kFirstUsers = 564, kDelayLabel = 569,
              kSecondsLabel = 570, kSecondDevices = 565, kSecondUsers = 566, kAnyUserBackup = 599,
              kAnyUserRestore = 826;
constexpr int kUnknownUser = 601, kNotCharDevice = 602;
constexpr int kInteractRows = 19, kInteractCols = 76, kInteractTop = 2, kInteractLeft = 2, kInteractFieldCol = 28;
// The buffers below are one longer than these limits, for the closing null.
constexpr std::size_t kListChars = 511, kDelayChars = 7;
constexpr const char* kListRefused = "*()!'<>=;?{}";
constexpr const char* kDefaultDelay = "120";

// The codes of one side: the two device lists, the two user lists, the
// prompt delay and the any-user flag.
struct InteractCodes {
    int first_devices, first_users, delay, second_devices, second_users, any_user, any_user_label;
};
// The values follow the member order of InteractCodes, with the delay between the first and second
// lists; swapping two would store a field under another switch.
constexpr InteractCodes kBackupCodes{65, 86, 39, 66, 87, 53, kAnyUserBackup};
constexpr InteractCodes kRestoreCodes{70, 101, 80, 71, 102, 59, kAnyUserRestore};

// Lives on the heap from kvlinteract until kvlinteractCancel. The entries are bound to its
// character arrays by address, so it must not move or be freed while the frame exists.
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
    // On the backup side this is the opener's own set, so target.switches must not be null there;
    // edits stay in the field buffers until OK.
    [[nodiscard]] defs::SwitchSet& switches() { return side == kRestoreSide ? working : *target.switches; }
};

// Joins the values with ", ", the form list_words splits again: "a" and "b" become "a, b". Null
// values are skipped, and text longer than size - 1 is cut, still with its closing null.
void joined_values(const defs::SwitchSet& s, int code, char* buffer, std::size_t size) {
    std::string text;
    for (int i = 0; i < defs::getnumswitchvals(s, code); ++i)
        if (const std::string* v = defs::getswitchval(s, code, i)) text += (text.empty() ? "" : ", ") + *v;
    std::snprintf(buffer, size, "%s", text.c_str());
}

void take_interaction(Interaction* d) {
    // Has to come before switches() is read, which on the restore side refers to this copy.
    if (d->side == kRestoreSide) d->working = defs::loadswitches;
    const defs::SwitchSet& s = d->switches();
    const InteractCodes& c = d->codes();
    joined_values(s, c.first_devices, d->first_devices, sizeof d->first_devices);
    joined_values(s, c.first_users, d->first_users, sizeof d->first_users);
    joined_values(s, c.second_devices, d->second_devices, sizeof d->second_devices);
    joined_values(s, c.second_users, d->second_users, sizeof d->second_users);
    // A delay switch that is off shows the default of 120 in the field.
    if (defs::getswitch(s, c.delay)) joined_values(s, c.delay, d->delay, sizeof d->delay);
    else std::snprintf(d->delay, sizeof d->delay, "%s", kDefaultDelay);
    d->any_user = defs::getswitch(s, c.any_user) ? 1 : 0;
}

void kvlinteractCancel(Widget*, void* client, void*) {
    auto* d = static_cast<Interaction*>(client);
    (void)kvlDestroyWidget(d->frame);
    // Last, since the frame is reached through the record and its widgets are bound to the
    // record's fields.
    delete d;
}

// A word names something on this host when it has no host part.
bool local_word(const std::string& word, std::string& name) {
    const auto colon = word.find(':');
    // "host:/dev/tty1" names another host and is not checked here; ":/dev/tty1" and "/dev/tty1"
    // both give the name "/dev/tty1".
    if (colon != std::string::npos && colon != 0) return false;
    name = colon == 0 ? word.substr(1) : word;
    return true;
}

bool char_device(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a character device passes; a path that can't be
    // examined does not.
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool known_user(const std::string& name) { return getpwnam(name.c_str()) != nullptr; }

// The first word of a list that names nothing suitable here, shown with
// `message`; false when there is one.
bool list_checks(Widget* w, const char* list, bool devices) {
    for (const std::string& word : list_words(list)) {
        std::string name;
        // Words with a host part are passed over unchecked, because only this host's devices and
        // users can be looked up.
        if (!local_word(word, name) || (devices ? char_device(name) : known_user(name))) continue;
        dialog_arg(0, word);
        dialog_arg(1, defs::this_host());
        msgshowerror(w, kvlmessages, devices ? kNotCharDevice : kUnknownUser, msgargs);
        return false;
    }
    return true;
}

void put_list(defs::SwitchSet& s, int code, const char* list) {
    // Switched off before the words are added, so a field without words leaves the switch off.
    defs::offswitch(s, code);
    for (const std::string& word : list_words(list)) defs::changeswitchval(s, code, word, -1);
}

void kvlinteractOk(Widget* w, void* client, void*) {
    auto* d = static_cast<Interaction*>(client);
    // All four lists are checked before anything is written: a refused word leaves the switches as
    // they were and the dialog open for correction. The chain stops at the first bad list, so one
    // error box appears at most.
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
    // The default goes in as an empty value: "120" is passed as "", while "60" is passed as typed.
    defs::changeswitchval(s, c.delay, std::strcmp(d->delay, kDefaultDelay) == 0 ? "" : d->delay, 0);
    set_switch(s, c.any_user, d->any_user == 1);
    // Until here the restore side has changed only its copy; it is stored before the refresh, so
    // the opener's callback finds the new switches in loadswitches.
    if (d->side == kRestoreSide) defs::loadswitches = d->working;
    // Runs before the close because the callback and its client data are held in the record that
    // the close frees.
    if (d->target.refresh) d->target.refresh(w, d->target.client, nullptr);
    kvlinteractCancel(w, d, nullptr);
}

// The entry takes what the frame leaves beside the caption, 76 - 28 - 3 = 45 columns, although it
// accepts up to 511 characters.
void list_field(Interaction* d, int row, int label, char* bound) {
    (void)dialog_caption(d->frame, row, 2, label);
    (void)kvlCreateEntry(d->frame, 0, 0, 0, row, kInteractFieldCol, kInteractCols - kInteractFieldCol - 3,
                         static_cast<int>(kListChars), 3, kListRefused, bound, bound, &d->changed, true);
}

// Called by open_dialog once d->frame is set. The fields stand on every second row from 1 to 11,
// and the seconds label follows the delay entry at column 28 + 7 + 2 = 37.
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
    // The row is the same for both sides, but the label comes from the side's codes, 599 for
    // backup and 826 for restore.
    choice_field(f, d, 11, kInteractFieldCol, d->codes().any_user_label, any, 2, &d->any_user, &d->changed);
    (void)dialog_buttons(f, d, kvlinteractOk, kvlinteractCancel, kInteractHelp);
}

}  // namespace

void kvlinteract(Widget*, const DialogTarget& target) {
    auto* d = new Interaction;
    d->target = target;
    // Taken once at opening, so a later change of dumporload does not redirect the OK of this
    // dialog to the other switch set.
    d->side = dumporload;
    // Fills the buffers before the widgets are built on them. After open_dialog the record belongs
    // to the dialog, or is already freed if no frame could be made, so it is not touched again
    // here.
    take_interaction(d);
    (void)open_dialog(d, {kInteractTitle, kInteractRows, kInteractCols, kInteractTop, kInteractLeft},
                      build_interaction);
}

}  // namespace qor::ui
