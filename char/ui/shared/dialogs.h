// char/ui/shared/: what the screens of several menu entries use: the small
// pieces of the definition dialogs and the dialogs both definition editors
// open (here), the premount list and its editor (premount.h), the filter
// checks (filtercheck.h), the privilege checks (rights.h), the directory
// segment and its gatherers (dirgather.h) and the output options popup
// (ofoption.h).  It may include the widgets, the definition store, common/
// and db/, and no screen folder.
//
// Small pieces the definition screens' dialogs are built from: a caption
// of a field, a row of a choice field, a widget shown or hidden with its
// row, and the OK / Cancel / Help button bar.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "char/defs/switchset.h"
#include "char/widgets/widgets.h"

namespace qor::defs {
struct BackupDefinition;
}

namespace qor::ui {

// The client data of a Help button: its help topic.
[[nodiscard]] inline void* help_client(int topic) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(topic)); }

// A catalogue label at a frame-relative place, as wide as its text.
Label* dialog_caption(Frame* f, int row, int col, int message);

// One choice of a choice field: its message and value.
[[nodiscard]] inline BarItemDesc choice_row(int message, int value, CallbackProc proc = nullptr) {
    return {message, nullptr, nullptr, proc, 0, 0, value};
}

// Where a dialog stands: its title, size and place.
struct DialogPlace {
    int title, rows, cols, top, left;
};

// Gives the dialog record `d` its frame (d->frame), fills it with `build`
// and shows it; a record that gets no frame is freed.  True when shown.
template <class D>
bool open_dialog(D* d, const DialogPlace& at, void (*build)(D*)) {
    d->frame = kvlCreateFrame(at.title, at.rows, at.cols, at.top, at.left, 2);
    if (!d->frame) {
        delete d;
        return false;
    }
    build(d);
    (void)kvlRealizeWidget(d->frame);
    return true;
}

// A choice field with its caption in column 2 of `row`.
template <std::size_t N>
void choice_field(Frame* f, void* client, int row, int col, int label, const BarItemDesc (&choices)[N], int count,
                  std::int32_t* bound, char* changed) {
    (void)dialog_caption(f, row, 2, label);
    (void)kvlCreateOption(f, 0, 0, 300, row, col, 0, choices, count, client, bound, changed, true);
}

// Shows or hides a child of the frame (nothing for none).
void dialog_show(Frame* f, Widget* w, bool shown);

// OK (the default), Cancel and Help (with its topic).
Bar* dialog_buttons(Frame* f, void* client, CallbackProc ok, CallbackProc cancel, int help_topic);

// The pieces a dialog record is made of: its frame, its changed flag and
// the column its fields start in, with a caption in column 2, a choice
// field, an entry and the button bar.
struct Dialog {
    Frame* frame = nullptr;
    char changed = 0;
    int field_col = 0;

    Label* caption(int row, int message) { return dialog_caption(frame, row, 2, message); }
    template <std::size_t N>
    Option* option(int row, const std::array<BarItemDesc, N>& choices, std::int32_t* bound, void* client = nullptr) {
        return kvlCreateOption(frame, 0, 0, 300, row, field_col, 0, choices.data(), static_cast<int>(N), client, bound,
                               &changed, true);
    }
    Entry* entry(int row, int width, std::size_t chars, int kind, const char* set, char* bound) {
        return kvlCreateEntry(frame, 0, 0, 0, row, field_col, width, static_cast<int>(chars), kind, set, bound, bound,
                              &changed, true);
    }
    void bar(void* client, CallbackProc ok, CallbackProc cancel, int topic) {
        (void)dialog_buttons(frame, client, ok, cancel, topic);
    }
};

// A Cancel (or the end of an OK) of a dialog record of type D: its frame
// destroyed, the record freed.
template <class D>
void close_dialog(Widget*, void* client, void*) {
    auto* d = static_cast<D*>(client);
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

// An error box with a status as its argument.
void show_status(Widget* w, int message, int icc);

// A message argument as the catalogue takes it: cut to 59 characters.
void dialog_arg(int index, const std::string& text);

// Lower-cases a text in place (host names).
void stringtolower(std::string& text);

// A switch without values turned on or off.
void set_switch(defs::SwitchSet& s, int code, bool on);

// The words of a list field: separated by blanks and commas.
[[nodiscard]] std::vector<std::string> list_words(std::string_view list);

// The editor that is open, whose switches the shared dialogs (directory and
// host, interaction) edit: 1 the backup editor, 2 the restore editor.
inline constexpr int kBackupSide = 1, kRestoreSide = 2;
extern int dumporload;

// Where a shared dialog writes: the backup definition's switch set (on the
// restore side the restore switch set loadswitches, which the dialog edits
// through a copy of its own), and the opener's refresh, run when the dialog
// closes.
struct DialogTarget {
    defs::SwitchSet* switches = nullptr;
    CallbackProc refresh = nullptr;
    void* client = nullptr;
};

// The directory and host dialog (defdir.cpp) and the interaction dialog
// (interact.cpp) of the side `dumporload` names.
void kvlchangedir(Widget* parent, const DialogTarget& target);
void kvlinteract(Widget* parent, const DialogTarget& target);

// The report options (reports.cpp): `def` is the backup definition of the
// backup editor, or null for the restore definition (loadswitches); at OK
// the switches are written and `refresh(parent, refresh_client)` runs.
void kvlldrptopt(Widget* parent, defs::BackupDefinition* def, CallbackProc refresh, void* refresh_client);

}  // namespace qor::ui
