// char/ui/shared/: what the screens of several menu entries use: the small
// pieces of the definition dialogs (here), the directory segment and its
// gatherers (dirgather.h) and the output options popup (ofoption.h).  It
// may include the widgets, the definition store, common/ and db/, and no
// screen folder.  The two dialogs both definition editors open, declared
// below, are built with the backup editor's dialogs in backup/.
//
// Small pieces the definition screens' dialogs are built from: a caption
// of a field, a row of a choice field, a widget shown or hidden with its
// row, and the OK / Cancel / Help button bar.
#pragma once

#include <cstdint>
#include <string>

#include "char/defs/switchset.h"
#include "char/widgets/widgets.h"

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

// Shows or hides a child of the frame (nothing for none).
void dialog_show(Frame* f, Widget* w, bool shown);

// OK (the default), Cancel and Help (with its topic).
Bar* dialog_buttons(Frame* f, void* client, CallbackProc ok, CallbackProc cancel, int help_topic);

// A message argument as the catalogue takes it: cut to 59 characters.
void dialog_arg(int index, const std::string& text);

// Lower-cases a text in place (host names).
void stringtolower(std::string& text);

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

// The directory and host dialog and the interaction dialog of the side
// `dumporload` names.
void kvlchangedir(Widget* parent, const DialogTarget& target);
void kvlinteract(Widget* parent, const DialogTarget& target);

}  // namespace qor::ui
