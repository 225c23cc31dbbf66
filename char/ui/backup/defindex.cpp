// The index file dialog of the backup definition editor: no index, the
// index on the backup volume only, in an index file only, or both; for a
// file its host and path.  The choice lives in switches 71 (the file, as
// host:path), 205 (on the volume) and 206 (a file wanted).
#include <string>

#include "char/ui/backup/backupdefs.h"
#include "char/ui/shared/dialogs.h"
#include "common/catalog.h"
#include "common/paths.h"

namespace qor::ui {

namespace {

namespace sw = defs::code;

// kvldumpindex turns the three switches into one choice plus host and path, held in an IndexDialog
// that the widgets edit directly. Each new choice runs kvldmpIndexUpdate, which shows or hides the
// two fields. The definition's switches change when Ok turns the choice back into them; Cancel
// leaves them alone. Both end in close_dialog, where destroying the frame runs the editor's
// refresh before the dialog is deleted.
constexpr int kTitle = 452, kChoiceLabel = 453, kPathLabel = 454, kHostLabel = 455, kHelpTopic = 34;
constexpr int kNotOwnFormat = 1057, kNotAbsolute = 456;
constexpr int kNoIndex = 35, kOnVolume = 1073, kBoth = 1089, kFileOnly = 1074;
constexpr int kOnTape = 205, kFileWanted = 206;
constexpr int kRows = 11, kCols = 55, kTop = 5, kLeft = 15, kFieldCol = 14;
constexpr std::size_t kPathChars = 95, kHostChars = 34;
// Both entries get this set; it holds the colon, which Ok puts between host and path.
constexpr const char* kRefused = " *()!'<>=:;{}";

// The four choices.
enum : std::int32_t { none = 0, volume_only = 1, volume_and_file = 2, file_only = 3 };

// The widgets are given pointers to the choice, the two buffers and `changed`, so the object must
// stay in place until the frame is gone.
struct IndexDialog {
    DumpEditor* editor = nullptr;
    std::int32_t choice = none;
    char path[kPathChars + 1] = {}, host[kHostChars + 1] = {};
    char changed = 0;
    Frame* frame = nullptr;
    Label *path_label = nullptr, *host_label = nullptr;
    Entry *path_entry = nullptr, *host_entry = nullptr;
};

IndexDialog* dialog_of(void* client) { return static_cast<IndexDialog*>(client); }

bool wants_file(std::int32_t choice) { return choice == volume_and_file || choice == file_only; }

// Switch 206 with 205 means both, 206 alone the file, 205 alone the volume. A file named in 71
// with neither of them counts as file only.
std::int32_t choice_of(const defs::SwitchSet& s) {
    const bool file = defs::getswitch(s, kFileWanted), on_volume = defs::getswitch(s, kOnTape);
    if (file) return on_volume ? volume_and_file : file_only;
    if (on_volume) return volume_only;
    return defs::getswitch(s, sw::index_file) ? file_only : none;
}

// The host and path of switch 71, or this host and the default index file.
void stored_place(const defs::SwitchSet& s, std::string& host, std::string& path) {
    host = defs::this_host();
    // The value is read without asking whether 71 is on. From "nodeb:/idx/a" come the host "nodeb"
    // and the path "/idx/a"; unless crackPath returns 1, this host stays.
    const std::string* value = defs::getswitchval(s, sw::index_file, 0);
    if (!value || value->empty()) {
        path = std::string(kvlDir) + "/index/i.<date><time>";
        return;
    }
    std::string h;
    if (crackPath(*value, h, path) == 1) host = h;
}

// Cuts a text that does not fit and still terminates it: a host of 40 characters keeps its first
// 34.
void put_text(char* buffer, std::size_t size, const std::string& text) {
    std::snprintf(buffer, size, "%s", text.c_str());
}

void show_place(IndexDialog* d) {
    const bool shown = wants_file(d->choice);
    for (Widget* w : std::initializer_list<Widget*>{d->path_label, d->path_entry, d->host_label, d->host_entry})
        dialog_show(d->frame, w, shown);
}

void kvldmpIndexUpdate(Widget*, void* client, void*) {
    IndexDialog* d = dialog_of(client);
    show_place(d);
    // While a file is wanted, what was typed stays. Otherwise the hidden fields go back to the
    // definition's stored place, so choosing a file again starts from there.
    if (wants_file(d->choice)) return;
    std::string host, path;
    stored_place(d->editor->def.switches, host, path);
    kvlChangeEntry(d->host_entry, host.c_str());
    kvlChangeEntry(d->path_entry, path.c_str());
}

void close_dialog(IndexDialog* d) {
    (void)kvlDestroyWidget(d->frame);  // runs the editor's refresh
    delete d;
}

void kvldmpIndexCancel(Widget*, void* client, void*) { close_dialog(dialog_of(client)); }

void kvldmpIndexOk(Widget* w, void* client, void*) {
    IndexDialog* d = dialog_of(client);
    defs::SwitchSet& s = d->editor->def.switches;
    // Returns before the path is checked, so a bad path cannot keep the user from choosing no
    // index.
    if (d->choice == none) {
        for (int code : {sw::index_file, kOnTape, kFileWanted}) defs::offswitch(s, code);
        close_dialog(d);
        return;
    }
    const std::string path = d->path, host = d->host;
    if (wants_file(d->choice) && (path.empty() || path[0] != '/')) {
        msgshowerror(w, kvlmessages, kNotAbsolute, msgargs);
        return;
    }
    // Must precede the cases below, because volume only turns 71 off after the place is stored.
    // Host "nodea" and path "/idx/a" give "nodea:/idx/a"; without a host the path stands alone.
    if (!path.empty()) defs::changeswitchval(s, sw::index_file, host.empty() ? path : host + ":" + path, 0);
    switch (d->choice) {
    case volume_only:
        defs::onswitch(s, kOnTape);
        defs::offswitch(s, kFileWanted);
        defs::offswitch(s, sw::index_file);
        break;
    case volume_and_file:
        defs::onswitch(s, kOnTape);
        defs::onswitch(s, kFileWanted);
        break;
    default:
        defs::onswitch(s, kFileWanted);
        defs::offswitch(s, kOnTape);
        break;
    }
    close_dialog(d);
}

void build_dialog(IndexDialog* d) {
    Frame* f = d->frame;
    // Each row carries its own enum value, so the screen order may differ from the enum's.
    const BarItemDesc choices[] = {choice_row(kNoIndex, none, kvldmpIndexUpdate),
                                   choice_row(kFileOnly, file_only, kvldmpIndexUpdate),
                                   choice_row(kOnVolume, volume_only, kvldmpIndexUpdate),
                                   choice_row(kBoth, volume_and_file, kvldmpIndexUpdate)};
    (void)dialog_caption(f, 1, 2, kChoiceLabel);
    (void)kvlCreateOption(f, 0, 0, 300, 1, kFieldCol, 0, choices, 4, d, &d->choice, &d->changed, true);
    d->path_label = dialog_caption(f, 3, 2, kPathLabel);
    d->path_entry = kvlCreateEntry(f, 0, 0, 0, 3, kFieldCol, kCols - kFieldCol - 3, static_cast<int>(kPathChars), 3,
                                   kRefused, d->path, d->path, &d->changed, true);
    d->host_label = dialog_caption(f, 4, 2, kHostLabel);
    d->host_entry = kvlCreateEntry(f, 0, 0, 0, 4, kFieldCol, static_cast<int>(kHostChars),
                                   static_cast<int>(kHostChars), 3, kRefused, d->host, d->host, &d->changed, true);
    (void)dialog_buttons(f, d, kvldmpIndexOk, kvldmpIndexCancel, kHelpTopic);
}

}  // namespace

void kvldumpindex(Widget* parent, void* client, void*) {
    auto* e = static_cast<DumpEditor*>(client);
    if (defs::getdmpfrmt(e->def) != sw::native) {
        msgshowerror(parent, kvlmessages, kNotOwnFormat, msgargs);
        return;
    }
    auto* d = new IndexDialog;
    d->editor = e;
    d->choice = choice_of(e->def.switches);
    std::string host, path;
    stored_place(e->def.switches, host, path);
    put_text(d->host, sizeof d->host, host);
    put_text(d->path, sizeof d->path, path);
    d->frame = kvlCreateFrame(kTitle, kRows, kCols, kTop, kLeft, 2);
    if (!d->frame) {
        delete d;
        return;
    }
    // Added once the frame exists, so a failed creation changes nothing in the editor.
    kvlAddCallback(d->frame, cr_destroy, kvlBuildDumpChangeScreenCB, e);
    build_dialog(d);
    (void)kvlRealizeWidget(d->frame);
    // The update callback has not run yet, so the fields for the starting choice are set here.
    show_place(d);
}

}  // namespace qor::ui
