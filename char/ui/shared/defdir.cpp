// The directory and host dialog: the start directory and the host of a
// backup (switches 74 and 29), or the target directory and host of a
// restore (restore switches 90 and 77), after the editor that is open.  A
// directory on this host must exist and be readable; one on another host is
// taken as typed.
#include <dirent.h>

#include "char/defs/backupdef.h"
#include "char/ui/shared/dialogs.h"
#include "common/catalog.h"

namespace qor::ui {

namespace {

constexpr int kTitle = 186, kHostLabel = 185, kDirLabel = 187;
constexpr int kEmpty = 475, kNotAbsolute = 609, kCannotOpen = 608, kLeaveUnsaved = 188;
constexpr int kRows = 9, kCols = 55, kTop = 5, kLeft = 15, kFieldCol = 20;
// The limits count characters without the terminator; the buffers in DirDialog are one larger.
constexpr std::size_t kDirChars = 1023, kHostChars = 34;
// The two sets differ only in "/", which a directory needs and a host name may not contain.
constexpr const char* kHostRefused = " /*()!'<>=:;?{}";
constexpr const char* kDirRefused = " *()!'<>=:;?{}";

struct SideSwitches {
    int directory, host, help;
};
constexpr SideSwitches kBackup{74, 29, 22}, kRestore{90, 77, 21};

// Lives on the heap from kvlchangedir until close_dialog. The entry fields are given its character
// arrays directly, so it has to outlive the frame.
struct DirDialog {
    DialogTarget target;
    int side = kBackupSide;
    defs::SwitchSet working;  // restore side: the copy of loadswitches
    char directory[kDirChars + 1] = {}, host[kHostChars + 1] = {};
    char changed = 0;
    Frame* frame = nullptr;

    [[nodiscard]] const SideSwitches& codes() const { return side == kRestoreSide ? kRestore : kBackup; }
    // On the restore side edits go to the copy, on the backup side to the opener's own set, which
    // is therefore written only once OK has passed its checks.
    [[nodiscard]] defs::SwitchSet& switches() { return side == kRestoreSide ? working : *target.switches; }
};

DirDialog* dialog_of(void* client) { return static_cast<DirDialog*>(client); }

// A switch without a value gives an empty field. A value longer than the buffer is cut to size - 1
// characters, so a host of 40 characters would show its first 34.
void first_value(const defs::SwitchSet& s, int code, char* buffer, std::size_t size) {
    const std::string* v = defs::getswitchval(s, code, 0);
    std::snprintf(buffer, size, "%s", v ? v->c_str() : "");
}

// The side is stored first because codes() and switches() depend on it, and the restore copy is
// taken before the two fields are read from it.
void kvlinitchgdir(int side, DirDialog* d) {
    d->side = side;
    if (side == kRestoreSide) d->working = defs::loadswitches;
    d->changed = 0;
    first_value(d->switches(), d->codes().directory, d->directory, sizeof d->directory);
    first_value(d->switches(), d->codes().host, d->host, sizeof d->host);
}

// The frame goes first, as its entries still refer to the arrays in d.
void close_dialog(DirDialog* d) {
    (void)kvlDestroyWidget(d->frame);  // runs the opener's refresh
    delete d;
}

// Opening the directory tests in one step that it exists, is a directory and can be read by this
// process; whether it can be written to is not tested.
bool readable_directory(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return false;
    (void)closedir(dir);
    return true;
}

void kvlokbutton(Widget* w, void* client, void*) {
    DirDialog* d = dialog_of(client);
    const std::string directory = d->directory;
    // An empty field gets message 475 and a relative path such as "home/data" gets 609. Each
    // refusal returns with the dialog still open and no switch changed.
    if (directory.empty() || directory[0] != '/') {
        msgshowerror(w, kvlmessages, directory.empty() ? kEmpty : kNotAbsolute, msgargs);
        return;
    }
    std::string host = d->host;
    // Lower case is used both for the comparison with this host's name and for the stored value;
    // the entry's own buffer keeps what was typed.
    stringtolower(host);
    // An empty host means this host. For another host the test stops before readable_directory, so
    // a path there is never looked up locally.
    if ((host.empty() || host == defs::this_host()) && !readable_directory(directory)) {
        dialog_arg(0, directory);
        dialog_arg(1, defs::this_host());
        msgshowerror(w, kvlmessages, kCannotOpen, msgargs);
        return;
    }
    defs::SwitchSet& s = d->switches();
    defs::changeswitchval(s, d->codes().directory, directory, 0);
    // Clearing the host field turns the switch off instead of storing an empty value.
    if (host.empty()) defs::offswitch(s, d->codes().host);
    else defs::changeswitchval(s, d->codes().host, host, 0);
    // The copy must be written back before close_dialog, which runs the opener's refresh and then
    // frees the copy.
    if (d->side == kRestoreSide) defs::loadswitches = d->working;
    close_dialog(d);
}

void kvldirCancelVerifyCB(Widget*, void* client, void*) { close_dialog(dialog_of(client)); }

void kvlcancelbutton(Widget* w, void* client, void*) {
    DirDialog* d = dialog_of(client);
    if (!d->changed) {
        close_dialog(d);
        return;
    }
    // The dialog and d stay alive behind the question, since d is handed to the callback that
    // closes them.
    msgshowwarning(w, kvlmessages, kLeaveUnsaved, msgargs, kvldirCancelVerifyCB, nullptr, d, nullptr);
}

// The directory entry shows 55 - 20 - 3 = 32 columns but accepts up to 1023 characters. Both
// entries share the changed flag, which Cancel consults.
void build_dialog(DirDialog* d) {
    Frame* f = d->frame;
    // Closing the dialog, by OK or Cancel, refreshes its opener.
    if (d->target.refresh) kvlAddCallback(f, cr_destroy, d->target.refresh, d->target.client);
    (void)dialog_caption(f, 1, 2, kHostLabel);
    (void)kvlCreateEntry(f, 0, 0, 0, 1, kFieldCol, static_cast<int>(kHostChars), static_cast<int>(kHostChars), 3,
                         kHostRefused, d->host, d->host, &d->changed, true);
    (void)dialog_caption(f, 3, 2, kDirLabel);
    (void)kvlCreateEntry(f, 0, 0, 0, 3, kFieldCol, kCols - kFieldCol - 3, static_cast<int>(kDirChars), 3, kDirRefused,
                         d->directory, d->directory, &d->changed, true);
    (void)dialog_buttons(f, d, kvlokbutton, kvlcancelbutton, d->codes().help);
}

}  // namespace

void kvlchangedir(Widget*, const DialogTarget& target) {
    auto* d = new DirDialog;
    // The target has to be in place before kvlinitchgdir, which on the backup side reads the
    // current values through target.switches; that pointer must not be null there.
    d->target = target;
    kvlinitchgdir(dumporload, d);
    (void)open_dialog(d, {kTitle, kRows, kCols, kTop, kLeft}, build_dialog);
}

}  // namespace qor::ui
