// The index file dialog of the restore definition: the index text and the
// index switch set by hand.  The restore screens choose the index of each
// chosen backup themselves, so no screen offers this dialog; it is kept
// for a screen that sets the index of a restore of its own.
#include <cstring>

#include "char/defs/restoredef.h"
#include "char/ui/restore/restoredefs.h"
#include "char/widgets/helpview.h"

namespace qor::ui {

namespace {

constexpr int kTitle = 238, kLabel = 237, kOk = 9, kCancel = 13, kHelp = 2, kHelpTopic = 9, kIndexSwitch = 87;
constexpr const char* kRefused = " *()!'<>=:;?{}";

struct IndexDialog {
    char curindex[defs::kLoadIndexMax + 2] = {};
    char changed = 0;
    Frame* frame = nullptr;
};

void close_dialog(IndexDialog* d) {
    (void)kvlDestroyWidget(d->frame);  // the definition screen relabels itself
    delete d;
}

void kvlindokbutton(Widget*, void* client, void*) {
    auto* d = static_cast<IndexDialog*>(client);
    kvlindex_store(d->curindex);
    close_dialog(d);
}

void kvlindcancelbutton(Widget*, void* client, void*) { close_dialog(static_cast<IndexDialog*>(client)); }

}  // namespace

void kvlindex_store(const std::string& text) {
    defs::kvlindex = text.substr(0, defs::kLoadIndexMax + 1);
    if (!defs::kvlindex.empty()) {
        defs::offswitch(defs::loadswitches, kIndexSwitch);
        defs::changeswitchval(defs::loadswitches, kIndexSwitch, defs::kvlindex, 0);
    }
}

void getindex(Widget*, void*, void*) {
    auto* d = new IndexDialog;
    std::snprintf(d->curindex, sizeof d->curindex, "%s", defs::kvlindex.c_str());
    d->frame = kvlCreateFrame(kTitle, 7, 60, 8, 10, 2);
    if (!d->frame) {
        delete d;
        return;
    }
    kvlAddCallback(d->frame, cr_destroy, kvlBuildLoadChangeDirCB, nullptr);
    (void)kvlCreateLabel(d->frame, 1, kLabel, 0, 0, 0, 300, 1, 2, 0, 1, true);
    (void)kvlCreateEntry(d->frame, 0, 0, 0, 1, 16, 60 - 16 - 3, static_cast<int>(defs::kLoadIndexMax + 1), 3, kRefused,
                         d->curindex, d->curindex, &d->changed, true);
    const BarItemDesc items[] = {
        {kOk, nullptr, d, kvlindokbutton, 1, 0, 0},
        {kCancel, nullptr, d, kvlindcancelbutton, 0, 0, 0},
        {kHelp, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(kHelpTopic)), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(d->frame, items, 3);
    (void)kvlRealizeWidget(d->frame);
}

}  // namespace qor::ui
