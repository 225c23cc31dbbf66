// The report options of both definition editors: the two report files,
// the two mail lists and the three report flags, on a backup definition's
// switches or on the restore switch set.  The dialog copies the switches
// into its state and at OK turns them off, sets them anew and runs the
// opener's refresh; Cancel writes nothing.
#include <array>

#include "char/defs/backupdef.h"
#include "char/ui/shared/dialogs.h"
#include "common/catalog.h"

namespace qor::ui {

namespace {

using defs::getswitch;
using defs::loadswitches;
using defs::offswitch;

constexpr int kYes = 34, kNo = 35;
constexpr int kReportTitle = 305, kReportTopic = 17, kFilesHeading = 306, kFirstFileLabel = 307,
              kSecondFileLabel = 308, kFirstListLabel = 309, kSecondListLabel = 310, kMailHeading = 311;
constexpr int kFlagLabels[] = {313, 312, 314};
constexpr std::size_t kFileChars = 300, kListChars = 511;
// Blanks and the characters a shell would act on.
constexpr const char* kFileRefused = " *()!'\"<>=;?{}|&$`\\";
constexpr const char* kListRefused = "*()!'<>=;?{}";

// The switches of the two sides, in the dialog's order: the two files, the
// two mail lists, the three flags.
constexpr std::array<int, 7> kBackupReportSwitches{73, 72, 67, 68, 48, 81, 76};
constexpr std::array<int, 7> kRestoreReportSwitches{89, 88, 72, 73, 16, 97, 106};

struct Report : Dialog {
    defs::SwitchSet* set = nullptr;
    const std::array<int, 7>* codes = nullptr;
    CallbackProc refresh = nullptr;
    void* refresh_client = nullptr;
    char files[2][kFileChars + 1] = {};
    char lists[2][kListChars + 1] = {};
    std::array<std::int32_t, 3> flags{};
};

std::string joined_values(const defs::SwitchSet& s, int code) {
    std::string out;
    if (!getswitch(s, code)) return out;
    for (int i = 0; i < defs::getnumswitchvals(s, code); ++i)
        if (const std::string* v = defs::getswitchval(s, code, i)) out += (out.empty() ? "" : ", ") + *v;
    return out;
}

void kvlinitrptoptfile(Report* d) {
    const defs::SwitchSet& s = *d->set;
    const auto& c = *d->codes;
    for (int i = 0; i < 2; ++i) {
        const std::string* v = getswitch(s, c[static_cast<std::size_t>(i)])
                                   ? defs::getswitchval(s, c[static_cast<std::size_t>(i)], 0)
                                   : nullptr;
        std::snprintf(d->files[i], sizeof d->files[i], "%s", v ? v->c_str() : "");
        std::snprintf(d->lists[i], sizeof d->lists[i], "%s", joined_values(s, c[static_cast<std::size_t>(2 + i)]).c_str());
    }
    for (std::size_t i = 0; i < 3; ++i) d->flags[i] = getswitch(s, c[4 + i]);
}

void kvllrptokbutton(Widget* w, void* client, void*) {
    auto* d = static_cast<Report*>(client);
    defs::SwitchSet& s = *d->set;
    const auto& c = *d->codes;
    for (std::size_t i = 0; i < 2; ++i) {
        offswitch(s, c[i]);
        if (d->files[i][0] != '\0') defs::changeswitchval(s, c[i], d->files[i], 0);
        offswitch(s, c[2 + i]);
        for (const std::string& word : list_words(d->lists[i])) defs::changeswitchval(s, c[2 + i], word, -1);
    }
    for (std::size_t i = 0; i < 3; ++i) set_switch(s, c[4 + i], d->flags[i] != 0);
    if (d->refresh) d->refresh(w, d->refresh_client, nullptr);
    close_dialog<Report>(nullptr, d, nullptr);
}

}  // namespace

void kvlldrptopt(Widget*, defs::BackupDefinition* def, CallbackProc refresh, void* refresh_client) {
    auto* d = new Report;
    d->set = def ? &def->switches : &loadswitches;
    d->codes = def ? &kBackupReportSwitches : &kRestoreReportSwitches;
    d->refresh = refresh;
    d->refresh_client = refresh_client;
    kvlinitrptoptfile(d);
    d->frame = kvlCreateFrame(kReportTitle, 16, 55, 4, 12, 2);
    if (!d->frame) {
        delete d;
        return;
    }
    d->field_col = 22;
    const int width = 55 - d->field_col - 3;
    (void)d->caption(1, kFilesHeading);
    (void)d->caption(2, kFirstFileLabel);
    (void)d->entry(2, width, kFileChars, 3, kFileRefused, d->files[0]);
    (void)d->caption(3, kSecondFileLabel);
    (void)d->entry(3, width, kFileChars, 3, kFileRefused, d->files[1]);
    (void)d->caption(5, kMailHeading);
    (void)d->caption(6, kFirstListLabel);
    (void)d->entry(6, width, kListChars, 3, kListRefused, d->lists[0]);
    (void)d->caption(7, kSecondListLabel);
    (void)d->entry(7, width, kListChars, 3, kListRefused, d->lists[1]);
    const std::array yes_no{choice_row(kNo, 0), choice_row(kYes, 1)};
    for (std::size_t i = 0; i < 3; ++i) {
        const int row = 9 + static_cast<int>(i);
        (void)d->caption(row, kFlagLabels[i]);
        (void)d->option(row, yes_no, &d->flags[i]);
    }
    d->bar(d, kvllrptokbutton, close_dialog<Report>, kReportTopic);
    (void)kvlRealizeWidget(d->frame);
}

}  // namespace qor::ui
