// Print as a script: the definition being edited written as a shell script
// that runs the same backup from the command line.  Every word of the
// command line is quoted for the shell where it needs it, so no text of the
// definition (a template, a device, a user) can run a command; a script
// that holds an encryption key is readable by its owner only and is always
// made anew, never written through a link or into a file someone else may
// already hold open.
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "char/launch/cmdline.h"
#include "char/ui/backup/backupdefs.h"
#include "char/ui/shared/dialogs.h"
#include "common/catalog.h"
#include "common/fileio.h"

namespace qor::ui {

namespace {

namespace sw = defs::code;

constexpr int kTitle = 449, kNameLabel = 448, kOwnerLabel = 345, kGroupLabel = 351, kOtherLabel = 352,
              kHelpTopic = 33;
constexpr int kNoName = 451, kExists = 450, kCannotCreate = 21, kWriteFailed = 122;
constexpr int kRows = 11, kCols = 55, kTop = 5, kLeft = 15, kFieldCol = 18;
constexpr std::size_t kNameChars = 127;
constexpr const char* kNameRefused = " <>";
constexpr int kScriptName = 122;
constexpr mode_t kKeyMode = 0600;

struct PrintDialog {
    DumpEditor* editor = nullptr;
    char name[kNameChars + 1] = {};
    std::int32_t owner = 7, group = 1, other = 1;
    char changed = 0;
    Frame* frame = nullptr;
};

PrintDialog* dialog_of(void* client) { return static_cast<PrintDialog*>(client); }

void kvldmpPrntCancel(Widget*, void* client, void*) {
    PrintDialog* d = dialog_of(client);
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

bool holds_key(const defs::SwitchSet& s) {
    const std::string* key = defs::getswitch(s, sw::encrypt) ? defs::getswitchval(s, sw::encrypt, 0) : nullptr;
    return key && !key->empty();
}

mode_t chosen_mode(const PrintDialog* d) {
    if (holds_key(d->editor->def.switches)) return kKeyMode;
    return static_cast<mode_t>((d->owner << 6) | (d->group << 3) | d->other);
}

// The file opened with the process's creation mask cleared, so the chosen
// digits are the file's mode.
int open_unmasked(const char* path, int flags, mode_t mode) {
    const mode_t mask = umask(0);
    const int fd = open(path, flags, mode);
    const int err = errno;
    (void)umask(mask);
    errno = err;
    return fd;
}

// The script file, emptied: a key script is made anew (an old file, or a
// link in its place, removed first).
int open_script(const PrintDialog* d) {
    if (holds_key(d->editor->def.switches)) {
        if (unlink(d->name) != 0 && errno != ENOENT) return -1;
        return open_unmasked(d->name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kKeyMode);
    }
    return open_unmasked(d->name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, chosen_mode(d));
}

void show_cannot_create(Widget* w, const PrintDialog* d, int err) {
    dialog_arg(0, d->name);
    dialog_arg(1, std::to_string(err));
    msgshowerror(w, kvlmessages, kCannotCreate, msgargs);
}

// The command line in its script form, with switches 20 and 122 out of it
// for the while and on again afterwards.
std::vector<std::string> script_words(defs::BackupDefinition& def, Widget* w) {
    defs::SwitchSet& s = def.switches;
    defs::offswitch(s, sw::quiet);
    const std::string* name = defs::getswitchval(s, kScriptName, 0);
    const std::optional<std::string> script_name = name ? std::optional<std::string>(*name) : std::nullopt;
    defs::offswitch(s, kScriptName);
    const std::string* host = defs::getswitch(s, sw::run_host) ? defs::getswitchval(s, sw::run_host, 0) : nullptr;
    const std::string run_host = host ? *host : defs::this_host();
    launch::ArgVector v(30);
    std::string index;
    launch::kvldumpMakeArgs(def, v, launch::kScriptForm, index, run_host, nullptr, w);
    defs::onswitch(s, sw::quiet);
    if (script_name) defs::changeswitchval(s, kScriptName, *script_name, 0);
    else defs::onswitch(s, kScriptName);
    return v.words();
}

void savescriptOK(Widget* w, void* client, void*) {
    PrintDialog* d = dialog_of(client);
    const int fd = open_script(d);
    if (fd < 0) {
        show_cannot_create(w, d, errno);
        return;
    }
    const std::string text = backup_script_text(script_words(d->editor->def, w), std::time(nullptr));
    const auto size = static_cast<std::int32_t>(text.size());
    const bool written = writen(fd, text.data(), size) == size;
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
        msgshowerror(w, kvlmessages, kWriteFailed, msgargs);
        return;
    }
    kvldmpPrntCancel(w, d, nullptr);
}

void kvldmpPrntOk(Widget* w, void* client, void*) {
    PrintDialog* d = dialog_of(client);
    if (d->name[0] == '\0') {
        msgshowerror(w, kvlmessages, kNoName, msgargs);
        return;
    }
    const int fd = open_unmasked(d->name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, chosen_mode(d));
    if (fd >= 0) {
        (void)close(fd);
        savescriptOK(w, d, nullptr);
        return;
    }
    if (errno == EEXIST) {
        dialog_arg(0, d->name);
        msgshowwarning(w, kvlmessages, kExists, msgargs, savescriptOK, nullptr, d, nullptr);
        return;
    }
    show_cannot_create(w, d, errno);
}

void digit_row(PrintDialog* d, int row, int label, std::int32_t* bound) {
    const BarItemDesc digits[] = {choice_row(digit_message(0), 0), choice_row(digit_message(1), 1),
                                  choice_row(digit_message(5), 5), choice_row(digit_message(7), 7)};
    (void)dialog_caption(d->frame, row, 2, label);
    (void)kvlCreateOption(d->frame, 0, 0, 300, row, kFieldCol, 0, digits, 4, d, bound, &d->changed, true);
}

}  // namespace

std::string shell_word(std::string_view word) {
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                                "0123456789_@%+=:,./-") == std::string_view::npos;
    if (plain) return std::string(word);
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string backup_script_text(const std::vector<std::string>& words, std::time_t now) {
    char stamp[32] = {};
    (void)ctime_r(&now, stamp);
    std::string text = ":\n# Qorvane command line script: ";
    text += stamp;
    text += "\n";
    for (const std::string& word : words) text += shell_word(word) + " ";
    return text + "&\n\n";
}

void kvldumpprint(Widget* parent, void* client, void*) {
    auto* d = new PrintDialog;
    d->editor = static_cast<DumpEditor*>(client);
    d->frame = kvlCreateFrame(kTitle, kRows, kCols, kTop, kLeft, 2);
    if (!d->frame) {
        delete d;
        return;
    }
    (void)dialog_caption(d->frame, 1, 2, kNameLabel);
    (void)kvlCreateEntry(d->frame, 0, 0, 0, 2, 2, kCols - 6, static_cast<int>(kNameChars), 3, kNameRefused, d->name,
                         d->name, &d->changed, true);
    digit_row(d, 4, kOwnerLabel, &d->owner);
    digit_row(d, 5, kGroupLabel, &d->group);
    digit_row(d, 6, kOtherLabel, &d->other);
    (void)dialog_buttons(d->frame, d, kvldmpPrntOk, kvldmpPrntCancel, kHelpTopic);
    (void)kvlRealizeWidget(d->frame);
    (void)parent;
}

}  // namespace qor::ui
