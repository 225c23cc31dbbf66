// The premount list: its storage as one switch's values, the check that
// every device it names still exists, and its editor.  The editor works on
// a copy and hands it back only at OK; the used lines and one free line
// below them are open, and only the last used line may be freed, so the
// list never has a gap.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/ui/shared/dialogs.h"
#include "char/ui/shared/premount.h"
#include "char/ui/shared/rights.h"
#include "common/catalog.h"
#include "common/users.h"
#include "db/protocol.h"

namespace qor::ui {

namespace dev = db::rec::device;

// Searches the id index; d is to be used only after ICC_OK.
int read_device_record(int db, std::int32_t id, DeviceRecord& d) {
    return defs::first_record(db, dev::kType, dev::kVersion, dev::kIdIndex, defs::key_of({id}), false, d);
}

PremountList premount_from_switch(int db, const defs::SwitchSet& set, int code) {
    PremountList list;
    const int values = defs::getswitch(set, code) ? defs::getnumswitchvals(set, code) : 0;
    // The limit is on lines kept, not values read, so a dropped device does not cost a later value
    // its place.
    for (int i = 0; i < values && list.count < kPremountLines; ++i) {
        const std::string* v = defs::getswitchval(set, code, i);
        if (!v) continue;
        PremountLine line;
        // "12" gives device 12; "*TAPE" has no leading number, gives 0 and becomes the volume
        // "TAPE".
        const long id = std::strtol(v->c_str(), nullptr, 10);
        if (id >= 1) {
            DeviceRecord d{};
            // Skipped without raising the count, so the following value takes this line and no gap
            // arises.
            if (read_device_record(db, static_cast<std::int32_t>(id), d) != db::ICC_OK) continue;
            line.device = static_cast<std::int32_t>(id);
            line.volume = dev::name.str(d.data());
        } else {
            line.device = kVolumeLine;
            // The test for empty is needed because substr(1) throws on an empty string.
            line.volume = v->empty() ? std::string() : v->substr(1);
        }
        list.lines[static_cast<std::size_t>(list.count++)] = line;
    }
    return list;
}

void premount_to_switch(defs::SwitchSet& set, int code, const PremountList& list) {
    // Turned off first because writing by index alone would not touch the later values of a longer
    // old list. An empty list leaves the switch off.
    defs::offswitch(set, code);
    for (int i = 0; i < list.count; ++i) {
        const PremountLine& l = list.lines[static_cast<std::size_t>(i)];
        // Anything negative is written as a volume, so the lines below the count must not be free
        // ones. The '*' keeps a volume named "12" from being read back as device 12.
        defs::changeswitchval(set, code, l.device >= 0 ? std::to_string(l.device) : "*" + l.volume, i);
    }
}

bool kvloutfilepmVerify(Widget* parent, std::int32_t device, int db, const PremountList& list) {
    // The destination's own device is checked first, then the lines in order; the first one that
    // cannot be read ends the check.
    std::vector<std::int32_t> ids{device};
    for (int i = 0; i < list.count; ++i) ids.push_back(list.lines[static_cast<std::size_t>(i)].device);
    for (const std::int32_t id : ids) {
        // Passes over volume lines (-2), free lines (-3) and a destination without a device.
        if (id < 1) continue;
        DeviceRecord d{};
        if (const int icc = read_device_record(db, id, d); icc != db::ICC_OK) {
            show_status(parent, 614, icc);
            return false;
        }
    }
    return true;
}

namespace {

constexpr int kTitle = 316, kDeviceHeading = 315, kVolumeHeading = 317, kTypedChoice = 232, kNotLast = 318,
              kNoVolume = 476, kLookOnly = 768, kHelpTopic = 8;
// The destination's own device sits on row 2 and the 17 lines on rows 3 to 19.
constexpr int kRows = 23, kCols = 80, kNumberCol = 2, kDeviceCol = 6, kDeviceWidth = 31, kVolumeCol = 40,
              kFirstRow = 2;
// Includes '*', the mark premount_to_switch puts before a stored volume.
constexpr const char* kVolumeRefused = " *()!=:;?{}";

struct PremountEditor;

// A callback gets a single client pointer, so this pairs the editor with the line that was
// changed.
struct LineRef {
    PremountEditor* editor;
    int index;
};

// Working copy and widgets of one open editor. It lives on the heap until close_editor, because
// the options and entries are bound to its arrays.
struct PremountEditor {
    // The caller's list: its device names are read at OK, and it is replaced only there.
    PremountList* target = nullptr;
    std::function<void()> confirmed;
    // Bound to the options, so a new choice is already here when kvlpremountdevcb runs.
    std::array<std::int32_t, kPremountLines> device{};
    std::array<std::array<char, kPremountVolumeChars + 1>, kPremountLines> volume{};
    std::array<LineRef, kPremountLines> refs{};
    std::array<Label*, kPremountLines> number{};
    std::array<Option*, kPremountLines> choice{};
    std::array<Entry*, kPremountLines> entry{};
    int count = 0;
    bool may_write = false;
    char changed = 0;
    Frame* frame = nullptr;
    // The choice rows point into these strings, so they must not change once the rows are built.
    std::vector<std::string> names;  // device choice texts
};

// Lines up to the count are open; a line's volume entry only on a volume line.
void show_lines(PremountEditor* p) {
    for (int i = 0; i < kPremountLines; ++i) {
        const bool open = i <= p->count;
        dialog_show(p->frame, p->number[static_cast<std::size_t>(i)], open);
        dialog_show(p->frame, p->choice[static_cast<std::size_t>(i)], open);
        dialog_show(p->frame, p->entry[static_cast<std::size_t>(i)], open && p->device[static_cast<std::size_t>(i)] == kVolumeLine);
    }
}

void clear_volume(PremountEditor* p, int i) {
    // The entry is null until kvlpremountmakeline has created it, which happens after the line's
    // option.
    if (Entry* e = p->entry[static_cast<std::size_t>(i)]) kvlChangeEntry(e, "");
    p->volume[static_cast<std::size_t>(i)][0] = '\0';
}

void kvlpremountdevcb(Widget* w, void* client, void* call) {
    auto* ref = static_cast<LineRef*>(client);
    PremountEditor* p = ref->editor;
    const int i = ref->index;
    const auto* c = static_cast<OptionChoiceData*>(call);
    auto& bound = p->device[static_cast<std::size_t>(i)];
    // Picking the same row again must not wipe the volume already typed.
    if (c->value == c->previous_value) return;
    if (c->value == kFreeLine) {
        // With three used lines only index 2 can be freed, and the count drops to 2; freeing index
        // 0 or 1 would leave a gap.
        const bool last = i == kPremountLines - 1 || i == p->count - 1;
        if (!last) {
            msgshowerror(w, kvlmessages, kNotLast, msgargs);
            // The option has already stored the free value, so the old one is put back.
            bound = c->previous_value;
            return;
        }
        clear_volume(p, i);
        p->count = i;
    } else {
        // The text belonged to the former choice; leaving it would send a volume along with a
        // device line.
        clear_volume(p, i);
        // Taking the free line makes it a used one, and show_lines then opens the next. Changing a
        // used line leaves the count alone.
        if (i == p->count) ++p->count;
    }
    show_lines(p);
}

// The frame is destroyed before the state its widgets are bound to.
void close_editor(PremountEditor* p) {
    (void)kvlDestroyWidget(p->frame);
    delete p;
}

void kvlpremountCancel(Widget*, void* client, void*) { close_editor(static_cast<PremountEditor*>(client)); }

void kvlpremountOk(Widget* w, void* client, void*) {
    auto* p = static_cast<PremountEditor*>(client);
    // Without write permission OK acts like Cancel: no list is written and confirmed does not run.
    if (!p->may_write) {
        close_editor(p);
        return;
    }
    // Built apart from the target, so a refusal halfway through leaves the caller's list whole.
    PremountList out;
    out.count = p->count;
    for (int i = 0; i < p->count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (p->device[at] == kVolumeLine && p->volume[at][0] == '\0') {
            msgshowerror(w, kvlmessages, kNoVolume, msgargs);
            return;
        }
        out.lines[at].device = p->device[at];
        // Empty for a device line, whose buffer was cleared. The name is then restored only if the
        // same line held the same device at opening; a newly chosen device goes back without one.
        out.lines[at].volume = p->volume[at].data();
        // A device line keeps the name it showed.
        if (p->device[at] >= 0 && p->device[at] == p->target->lines[at].device)
            out.lines[at].volume = p->target->lines[at].volume;
    }
    *p->target = out;
    // Runs after the list is replaced, so it sees the new lines, and before the close, which
    // deletes the function object itself.
    if (p->confirmed) p->confirmed();
    close_editor(p);
}

// A blank free choice; then the typed volume alone for a destination
// without a device, else every device on the destination device's host.
std::vector<BarItemDesc> device_choices(PremountEditor* p, int db, std::int32_t device, bool any_volume_line) {
    std::vector<BarItemDesc> rows{{0, "", nullptr, kvlpremountdevcb, 0, 1, kFreeLine}};
    DeviceRecord own{};
    const bool has_device = device >= 0 && read_device_record(db, device, own) == db::ICC_OK;
    // Also offered when some line already names a volume, as that line's value needs a row to
    // match.
    if (device < 0 || any_volume_line) rows.push_back({kTypedChoice, nullptr, nullptr, kvlpremountdevcb, 0, 0, kVolumeLine});
    // A device whose record cannot be read has no known host, so no devices are offered.
    if (device < 0 || !has_device) return rows;
    defs::Search all(db, dev::kType, dev::kVersion, dev::kNameIndex, {}, false);
    DeviceRecord d{};
    std::vector<std::int32_t> ids;
    while (all.status() == db::ICC_OK && all.next(d) == db::ICC_OK) {
        // The destination's own device passes this test too and is among the choices.
        if (dev::host.str(d.data()) != dev::host.str(own.data())) continue;
        p->names.push_back(dev::name.str(d.data()));
        ids.push_back(dev::device_id.get(d.data()));
    }
    // The rows are made in a second pass because names may move its strings while it grows, which
    // would leave earlier c_str pointers dangling.
    for (std::size_t i = 0; i < ids.size(); ++i)
        rows.push_back({0, p->names[i].c_str(), nullptr, kvlpremountdevcb, 0, 1, ids[i]});
    return rows;
}

std::string own_device_text(int db, std::int32_t device) {
    // A destination without a device shows the typed-volume text; one whose record is gone shows
    // blank.
    if (device < 0) return widget_text(kTypedChoice, nullptr, nullptr);
    DeviceRecord d{};
    return read_device_record(db, device, d) == db::ICC_OK ? dev::name.str(d.data()) : std::string();
}

void kvlpremountmakeline(PremountEditor* p, int i, const std::vector<BarItemDesc>& choices) {
    const auto at = static_cast<std::size_t>(i);
    const int row = kFirstRow + 1 + i;
    const std::string n = std::to_string(i + 2);
    // Set before the option is created, which takes its address as client.
    p->refs[at] = {p, i};
    p->number[at] = kvlCreateLabel(p->frame, 2, reinterpret_cast<std::intptr_t>(n.c_str()), -1, 0, 0, 0, row,
                                   kNumberCol, 3, 1, true);
    p->choice[at] = kvlCreateOption(p->frame, 0, 0, 0, row, kDeviceCol, kDeviceWidth, choices.data(),
                                    static_cast<int>(choices.size()), &p->refs[at], &p->device[at], &p->changed, true);
    p->entry[at] = kvlCreateEntry(p->frame, 0, 0, 0, row, kVolumeCol, kCols - kVolumeCol - 3,
                                  static_cast<int>(kPremountVolumeChars), 3, kVolumeRefused, p->volume[at].data(),
                                  p->volume[at].data(), &p->changed, true);
}

// Must run before the lines are made, as their widgets are created on these values.
void kvlpremountinit(PremountEditor* p, const PremountList& list) {
    p->count = list.count;
    for (int i = 0; i < kPremountLines; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const bool used = i < list.count;
        p->device[at] = used ? list.lines[at].device : kFreeLine;
        // A device line's name is left out: the buffer is for typed volumes only.
        const std::string text = used && list.lines[at].device == kVolumeLine ? list.lines[at].volume : "";
        std::snprintf(p->volume[at].data(), p->volume[at].size(), "%s", text.c_str());
    }
}

}  // namespace

void kvlpremount(Widget* parent, int db, PremountList& list, std::int32_t device, std::function<void()> confirmed) {
    if (!may_use_class(kBackupDefClass, defs::kRead)) {
        refuse_user(parent);
        return;
    }
    auto* p = new PremountEditor;
    // Only the address is kept, hence the caller's list has to outlive the editor.
    p->target = &list;
    p->confirmed = std::move(confirmed);
    p->may_write = may_use_class(kBackupDefClass, defs::kWrite);
    kvlpremountinit(p, list);
    p->frame = kvlCreateFrame(kTitle, kRows, kCols, 0, 0, 2);
    if (!p->frame) {
        delete p;
        return;
    }
    Frame* f = p->frame;
    (void)kvlCreateLabel(f, 1, kDeviceHeading, 0, 0, 0, 300, 1, kDeviceCol, 0, 1, true);
    (void)kvlCreateLabel(f, 1, kVolumeHeading, 0, 0, 0, 300, 1, kVolumeCol, 0, 1, true);
    (void)kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>("1"), -1, 0, 0, 0, kFirstRow, kNumberCol, 3, 1, true);
    const std::string own = own_device_text(db, device);
    (void)kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(own.c_str()), -1, 0, 0, 0, kFirstRow, kDeviceCol,
                         kDeviceWidth, 1, true);
    bool any_volume_line = false;
    // Scans the whole list first, because one set of choices serves all 17 lines.
    for (int i = 0; i < list.count; ++i) any_volume_line |= list.lines[static_cast<std::size_t>(i)].device == kVolumeLine;
    const std::vector<BarItemDesc> choices = device_choices(p, db, device, any_volume_line);
    for (int i = 0; i < kPremountLines; ++i) kvlpremountmakeline(p, i, choices);
    (void)dialog_buttons(f, p, kvlpremountOk, kvlpremountCancel, kHelpTopic);
    (void)kvlRealizeWidget(f);
    // All 17 lines exist by now; from here on they are only shown or hidden.
    show_lines(p);
    if (!p->may_write) {
        // Puts at most 59 characters of the user name into the message.
        msgsetarg(0, username.substr(0, 59));
        msgshowmessage(f, kvlmessages, kLookOnly, msgargs);
    }
}

}  // namespace qor::ui
