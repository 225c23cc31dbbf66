// The restore definition screen: where the restore goes (host and target
// directory), what is chosen (how many backups, whether all have an index,
// the choice mode), and every restore template and every listed restore
// switch that is on as a grouped summary; its menu leads to the dialogs that
// change those switches, and the summary is rebuilt after each of them.
#include <array>
#include <cstdlib>

#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/restoredef.h"
#include "char/launch/cmdline.h"
#include "char/ui/shared/dialogs.h"
#include "char/ui/restore/restoredefs.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "db/protocol.h"
#include "db/records_fields.h"

namespace qor::ui {

// Shows the restore definition screen and keeps it in step with the global restore switch set.
// kvlbuildload allocates a LoadBuild, fills its frame and records it in open_screen. The dialogs
// behind the menu come back through callbacks that carry no screen of their own, so these find it
// in open_screen, relabel host and directory and rebuild the summary. The summary text comes from
// the template hook above the switches that are on. Leaving the screen clears open_screen before
// anything is freed.
TemplateLines restore_template_lines = nullptr;

namespace {

constexpr int kTitle = 189, kSummaryTitle = 38, kHostLabel = 185, kChosenLabel = 1050, kDirLabel = 187,
              kIndexedLabel = 1051, kModeLabel = 1038, kNone = 554, kYes = 34, kNo = 35;
constexpr int kFileMenu = 133, kClose = 1, kOptionsMenu = 137, kDirHost = 205, kSource = 207, kFilters = 211,
              kPartial = 214, kFileControl = 213, kInteraction = 212, kReports = 209, kHelp = 2, kHelpTopic = 23;
constexpr int kDirectory = 90, kRunHost = 77, kDeviceList = 91, kTimeAfter = 1, kTimeBefore = 5;
constexpr int kValueCol = 19, kFirstRow = 3, kWidth = 80, kSummaryRow = 9;
constexpr std::size_t kMaxValues = 32;

// Every mode without a case of its own, 1 included, is shown with message 1042.
int mode_message(int mode) {
    switch (mode) {
    case 3: return 1039;
    case 2: return 1040;
    case 0: return 1041;
    default: return 1042;
    }
}

// Allocated in kvlbuildload and deleted in kvlBuildLoadExitCB. entries and count describe one
// array and must change together, because count is what the list calls and the final free are
// given.
struct LoadBuild {
    int connection = -1;
    ChosenSummary chosen;
    defs::BackupDefinition lcb;  // the shared dialogs' view of the restore set
    Frame* frame = nullptr;
    Label *host = nullptr, *directory = nullptr;
    List* summary = nullptr;
    ListEntry* entries = nullptr;
    int count = 0;
};

// Null while no screen is recorded. It is how the argument-free refresh callbacks reach the
// screen, so it must not outlive the LoadBuild it points to.
LoadBuild* open_screen = nullptr;

std::string text_of(int message) { return widget_text(message, nullptr, nullptr); }

// Pads on the left only: a text of 20 characters gets (80 - 20) / 2 = 30 blanks. The length test
// also keeps the unsigned subtraction from wrapping for texts wider than the screen.
std::string centred(const std::string& text) {
    const std::size_t pad = text.size() < static_cast<std::size_t>(kWidth) ? (kWidth - text.size()) / 2 : 0;
    return std::string(pad, ' ') + text;
}

// A switch that is off, one without a first value and one with an empty value all give the kNone
// text, so the labels never go blank.
std::string first_value_or_none(int code) {
    const std::string* v = defs::getswitch(defs::loadswitches, code) ? defs::getswitchval(defs::loadswitches, code, 0)
                                                                      : nullptr;
    return v && !v->empty() ? *v : text_of(kNone);
}

// A device or volume of the restore's further list: a device id above 0 is
// shown by the device's name (empty when its record is gone), a volume by
// its name after the leading mark.
std::string device_list_text(int connection, const std::string& value) {
    // Text that does not start with a number parses as 0 and takes the volume path below, where
    // its first character is cut off. The text "7" is instead looked up as device 7.
    const long id = std::strtol(value.c_str(), nullptr, 10);
    if (id <= 0) return value.empty() ? value : value.substr(1);
    namespace dev = db::rec::device;
    std::array<std::uint8_t, dev::list::kSize> rec{};
    if (defs::first_record(connection, dev::kType, dev::kShortVersion, dev::kIdIndex,
                           defs::key_of({static_cast<std::int32_t>(id)}), false, rec) != db::ICC_OK)
        return {};
    return dev::list::name.str(rec.data());
}

// A time bound: its kind word, a blank and the date in the configured order.
std::string time_bound_text(const std::string& value) {
    // Two words have a case of their own; any other kind word is shown as -TLM.
    const launch::TimeFilter f = launch::time_filter(value, defs::dateorderind);
    const char* kind = f.word == "lastaccess" ? "-TLA" : f.word == "lastfschange" ? "-TLFSC" : "-TLM";
    return std::string(kind) + " " + f.date;
}

std::string value_text(int connection, int code, const std::string& value) {
    if (code == kDeviceList) return device_list_text(connection, value);
    if (code == kTimeAfter || code == kTimeBefore) return time_bound_text(value);
    return value;
}

// The label is followed by two blanks and the values with commas between them, so a switch with
// the values a and b reads as label, two blanks, then "a, b".
std::string switch_line(int connection, const defs::SwitchSlot& slot) {
    std::string line = text_of(slot.label);
    // The smallest of the three limits wins: the loop never indexes past the vector even if count
    // is larger, and shows at most 32 values.
    const int n = std::min<int>({slot.count, static_cast<int>(slot.values.size()), static_cast<int>(kMaxValues)});
    for (int v = 0; v < n; ++v)
        if (const auto& value = slot.values[static_cast<std::size_t>(v)])
            line += (v == 0 ? "  " : ", ") + value_text(connection, slot.code, *value);
    return line;
}

// Overwrites entries and count without freeing them, so a refresh has to release the old array
// first. At least one entry is allocated, which gives the list an array even when there are no
// lines.
void fill_summary(LoadBuild* b) {
    const auto lines = kvlBuildLoadBuildOptions(b->connection);
    b->count = static_cast<int>(lines.size());
    b->entries = kvlNewListStruc(b->count > 0 ? b->count : 1);
    for (int i = 0; i < b->count; ++i)
        kvlListAddEntry(b->entries, i, i, 0, 2, 1,
                        {{reinterpret_cast<std::intptr_t>(lines[static_cast<std::size_t>(i)].c_str()), lp_column}});
}

// Only these two labels follow the switches. The number of backups, the index answer and the
// choice mode come from the chosen summary and stay as first drawn.
void relabel(LoadBuild* b) {
    const std::string host = first_value_or_none(kRunHost), dir = first_value_or_none(kDirectory);
    kvlChangeLabel(b->host, 2, reinterpret_cast<std::intptr_t>(host.c_str()));
    kvlChangeLabel(b->directory, 2, reinterpret_cast<std::intptr_t>(dir.c_str()));
}

void kvlBuildLoadExitCB(Widget*, void* client, void*) {
    auto* b = static_cast<LoadBuild*>(client);
    // Cleared before the frame goes, so a refresh callback arriving later finds no screen instead
    // of freed memory. The comparison leaves a different recorded screen alone.
    if (open_screen == b) open_screen = nullptr;
    (void)kvlDestroyWidget(b->frame);
    // The entries are released after the frame whose list shows them, and b last, because both
    // calls still read its fields.
    kvlFreeListStrucDirect(b->entries, b->count);
    delete b;
}

// The dialogs shared with the backup editor, on the restore switch set.
void change_dir(Widget* w, void*, void*) {
    // Set on each opening, so the shared dialog does not depend on what an earlier one left in
    // this global.
    dumporload = kRestoreSide;
    kvlchangedir(w, DialogTarget{nullptr, kvlBuildLoadChangeDirCB, nullptr});
}
void interact(Widget* w, void*, void*) {
    dumporload = kRestoreSide;
    kvlinteract(w, DialogTarget{nullptr, kvlBuildLoadChangeDirCB, nullptr});
}

void summary_changed(Widget*, void*, void*) { kvlBuildLoadOptionsChangeCB(); }
void reports(Widget* w, void*, void*) { kvlldrptopt(w, nullptr, summary_changed, nullptr); }

// The rows hold pointers to b and, for the source dialog, to its connection field, so b must live
// as long as the menu.
std::vector<TopBarRow> menu_rows(LoadBuild* b) {
    return {{kFileMenu, 0, nullptr, nullptr},
            {kClose, 1, b, kvlBuildLoadExitCB},
            {kOptionsMenu, 0, nullptr, nullptr},
            {kDirHost, 1, b, change_dir},
            {kSource, 1, &b->connection, getdumpfile},
            {kFilters, 1, b, kvlldfilter},
            {kPartial, 1, b, kvlldpartial},
            {kFileControl, 1, b, kvlldfilectl},
            {kInteraction, 1, b, interact},
            {kReports, 1, b, reports},
            {kHelp, 0, reinterpret_cast<void*>(static_cast<std::intptr_t>(kHelpTopic)), hlphelp}};
}

// Draws caption and value as two labels and returns only the value, the part a caller may need to
// change later. The value starts at column 19 and is 80 - 19 - 1 = 60 wide.
Label* value_label(LoadBuild* b, int row, int caption, const std::string& text) {
    (void)kvlCreateLabel(b->frame, 1, caption, 0, 0, 0, 300, row, 1, 0, 1, true);
    return kvlCreateLabel(b->frame, 2, reinterpret_cast<std::intptr_t>(text.c_str()), -1, 0, 0, 0, row, kValueCol,
                          kWidth - kValueCol - 1, 1, true);
}

void build_screen(LoadBuild* b) {
    const auto rows = menu_rows(b);
    (void)kvlCreateTopBar(b->frame, rows.data(), static_cast<int>(rows.size()));
    // The index row says yes only when both counts agree: 3 of 3 gives yes, 2 of 3 gives no.
    const ChosenSummary& c = b->chosen;
    b->host = value_label(b, kFirstRow, kHostLabel, c.host);
    (void)value_label(b, kFirstRow + 1, kChosenLabel, std::to_string(c.backups));
    b->directory = value_label(b, kFirstRow + 2, kDirLabel, "");
    (void)value_label(b, kFirstRow + 3, kIndexedLabel, text_of(c.backups == c.indexed ? kYes : kNo));
    (void)value_label(b, kFirstRow + 4, kModeLabel, text_of(mode_message(c.mode)));
    // The directory label shows "/" for a directory without a value.
    const std::string* dir = defs::getswitch(defs::loadswitches, kDirectory)
                                 ? defs::getswitchval(defs::loadswitches, kDirectory, 0)
                                 : nullptr;
    const std::string shown = dir && !dir->empty() ? *dir : "/";
    kvlChangeLabel(b->directory, 2, reinterpret_cast<std::intptr_t>(shown.c_str()));
    // Must come before the list is created, which takes b->count and b->entries as they stand.
    fill_summary(b);
    const std::string title = text_of(kSummaryTitle);
    const int column[] = {1};  // inside the list's left border
    b->summary = kvlCreateList(b->frame, 0, 0, 200, 200, kSummaryRow, 0, 0, 0, b->count, 1, column, b->entries,
                               title.c_str(), 0, 0, true);
}

}  // namespace

// A heading is added each time the group differs from that of the last line shown. Slots with the
// groups 5, 5, 7 give heading 5, two lines, heading 7, one line; slots of one group must therefore
// be adjacent to share a heading.
std::vector<std::string> kvlBuildLoadBuildOptions(int connection) {
    std::vector<std::string> lines;
    // The hook is optional; without it the summary holds switches only.
    if (restore_template_lines) lines = restore_template_lines();
    const defs::SwitchSet& s = defs::loadswitches;
    // -1 can never equal the group of a shown slot, since such slots are skipped, so the first
    // line shown always gets a heading.
    int group = -1;
    for (int i = 0; i < s.used; ++i) {
        const defs::SwitchSlot& slot = s.slots[static_cast<std::size_t>(i)];
        if (!slot.on || slot.group == -1) continue;
        if (slot.group != group) {
            lines.push_back(centred(text_of(slot.group)));
            group = slot.group;
        }
        lines.push_back(switch_line(connection, slot));
    }
    return lines;
}

// Does nothing when no screen is open.
void kvlBuildLoadOptionsChangeCB() {
    LoadBuild* b = open_screen;
    if (!b) return;
    // The old entries are freed through the list before fill_summary replaces the pointer; the new
    // array is then handed to the list.
    kvlFreeListStruc(b->summary);
    fill_summary(b);
    kvlListChangeDisplay(b->summary, b->count, -1, nullptr, b->entries, nullptr, nullptr, -1);
}

// Ignores its arguments, so it can serve both as a dialog's target and as a widget callback.
void kvlBuildLoadChangeDirCB(Widget*, void*, void*) {
    if (!open_screen) return;
    relabel(open_screen);
    kvlBuildLoadOptionsChangeCB();
}

void kvlbuildload(Widget* parent, int connection, const ChosenSummary& chosen) {
    (void)parent;
    auto* b = new LoadBuild;
    b->connection = connection;
    b->chosen = chosen;
    b->lcb.switches = defs::loadswitches;
    b->frame = kvlCreateFrame(kTitle, 24, 80, 0, 0, 1);
    if (!b->frame) {
        delete b;
        return;
    }
    build_screen(b);
    // Recorded only once the widgets exist; when the frame cannot be created, open_screen keeps
    // its former value.
    open_screen = b;
    (void)kvlRealizeWidget(b->frame);
}

}  // namespace qor::ui
