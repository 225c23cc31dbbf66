// The restore source screen: where a restore reads from, a defined device
// (with the backup identifier to look for, the cartridge of a changer and
// the program buffer and tape block sizes, and a premount list of further
// devices or volumes) or a disk file on a host.  It edits a working copy of
// the restore source and writes it back, with the identifier switch and the
// device and volume list (switch 91), only at OK.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "char/defs/dbsearch.h"
#include "char/defs/restoredef.h"
#include "char/ui/shared/premount.h"
#include "char/ui/restore/restoredefs.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "db/protocol.h"
#include "db/records_fields.h"

namespace qor::ui {

namespace {

namespace dev = db::rec::device;
using defs::loadswitches;

constexpr int kTitle = 226, kDeviceLabel = 228, kDiskFile = 232, kHostLabel = 233, kPathLabel = 230,
              kIdentifierLabel = 460, kBufferLabel = 145, kBlockLabel = 146, kCartridgeLabel = 286, kOk = 9,
              kPremount = 158, kCancel = 13, kHelp = 2, kHelpTopic = 10;
constexpr int kNoPath = 301, kSlotRange = 300, kLeaveChanged = 140;
constexpr int kIdentifier = 202, kCrossVolumes = 39, kAskEachVolume = 113, kDeviceList = 91;
// Stands for the disk file in the device option, next to real device ids. kvlinitdumpfile maps
// each stored device below 1 to it, so the rest of the screen can compare with this one value.
constexpr std::int32_t kDiskFileDevice = -2;
constexpr std::size_t kHostChars = 35, kPathChars = 1024, kIdentifierChars = 11, kCartridgeChars = 4,
                      kSizeChars = 5;
constexpr const char* kHostRefused = " /*()!'<>=:;?{}";
constexpr const char* kPathRefused = " *()!'<>=:;?{}";
constexpr int kFieldCol = 20, kCols = 55;

struct SourceScreen {
    int connection = -1;
    bool cross_volumes = false, ask_each_volume = false;
    // Buttons and choices change this copy, and kvldfokbutton alone carries it to
    // defs::kvldumpfile. Leaving the screen by Cancel therefore needs no undoing.
    defs::RestoreSource curdumpfile;
    std::int32_t device = kDiskFileDevice;  // the device choice's bound word
    std::int32_t device_type = -1, slots = 0;
    bool cartridges = false;
    char host[kHostChars + 1] = {}, path[kPathChars + 1] = {}, identifier[kIdentifierChars + 1] = {},
         cartridge[kCartridgeChars + 1] = {}, buffer[kSizeChars + 1] = {}, block[kSizeChars + 1] = {};
    char dumpfilechanged = 0;
    PremountList ld_pm;  // the further devices and volumes of switch 91
    // The rows of the device option point into these strings, so the list is kept with the screen
    // and not in the function that builds it.
    std::vector<std::string> names;  // texts of the device choices
    Frame* frame = nullptr;
    Option* devices = nullptr;
    std::vector<Widget*> disk_fields, device_fields, cartridge_fields;
};

void show(Frame* f, const std::vector<Widget*>& ws, bool shown) {
    for (Widget* w : ws) {
        if (shown) kvlFrameRealize(f, w);
        else kvlFrameUnrealize(f, w);
    }
}

// Each failure of the lookup comes back as false, whether the id is unknown or the database call
// failed.
bool read_device(int connection, std::int32_t id, std::array<std::uint8_t, dev::kSize>& d) {
    return defs::first_record(connection, dev::kType, dev::kVersion, dev::kIdIndex, defs::key_of({id}), false, d) ==
           db::ICC_OK;
}

// The text cut to what the field holds.
void set_text(char* buffer, std::size_t size, const std::string& text) {
    // One byte is kept for the closing zero, so size must be at least 1.
    const std::size_t n = std::min(size - 1, text.size());
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Words 267 and 268 are the buffer and block sizes. They go through getdevdefault with the device
// type as local copies, so the result appears in the fields while the working copy keeps its own
// values until OK reads the fields back. The device type must be set before this is called.
void show_sizes(SourceScreen* s) {
    std::int32_t buffer = s->curdumpfile.word(267), block = s->curdumpfile.word(268);
    dev::getdevdefault(s->device_type, buffer, block);
    set_text(s->buffer, sizeof s->buffer, std::to_string(buffer));
    set_text(s->block, sizeof s->block, std::to_string(block));
}

// The working copy takes a chosen device's record.
void take_device(SourceScreen* s, const std::array<std::uint8_t, dev::kSize>& d) {
    // Name and host of the device take the place of path and host in the source, and its sizes and
    // capacity fill words 267 to 269.
    defs::RestoreSource& c = s->curdumpfile;
    const auto* r = d.data();
    s->device_type = dev::type.get(r);
    s->cartridges = dev::changer_kind.get(r) != dev::kNoChanger;
    s->slots = dev::slots.get(r);
    c.path = dev::name.str(r);
    c.host = dev::host.str(r);
    c.word(266) = 0;
    c.word(267) = dev::buffer_size.get(r);
    c.word(268) = dev::block_size.get(r);
    c.word(269) = dev::capacity.get(r);
    c.word(270) = 0;
    // The record keeps no partition file size or density of its own.
    c.word(271) = -1;
    c.word(272) = -1;
    // Word 273 is the cartridge: a changer starts at its first, and a device without one is marked
    // -1.
    c.word(273) = s->cartridges ? 1 : -1;
}

// The disk and device fields share rows 3 and 4, so one group has to be hidden while the other is
// shown. The cartridge row needs a device that is also a changer. Call this after each change of
// device or cartridges.
void show_mode(SourceScreen* s) {
    const bool disk = s->device == kDiskFileDevice;
    show(s->frame, s->disk_fields, disk);
    show(s->frame, s->device_fields, !disk);
    show(s->frame, s->cartridge_fields, !disk && s->cartridges);
}

// Runs when a row of the device option is chosen. s->device is the option's bound word, so writing
// the previous value back is how a refused choice is undone. An accepted choice refills the
// working copy and the fields, then switches the visible group.
void kvldfdumpfileverify(Widget*, void* client, void* call) {
    auto* s = static_cast<SourceScreen*>(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    if (c->value == c->previous_value) return;
    // The premount list belongs to the device chosen so far, so the new choice is first checked
    // against it and may be turned down.
    if (!kvloutfilepmVerify(s->frame, c->value, s->connection, s->ld_pm)) {
        s->device = c->previous_value;  // the option shows it again
        return;
    }
    defs::RestoreSource& w = s->curdumpfile;
    if (c->value == kDiskFileDevice) {
        s->cartridges = false;
        // A disk file has no tape sizes, capacity or cartridge, so what an earlier device left in
        // these words is wiped.
        for (int n : {267, 268, 269, 271, 272, 273}) w.word(n) = -1;
        w.word(270) = 0;
        w.host = defs::this_host();
        set_text(s->host, sizeof s->host, w.host);
        // The group is shown before the host entry is refreshed and given the focus, since until
        // now that entry may have been hidden.
        show_mode(s);
        kvlChangeEntry(static_cast<Entry*>(s->disk_fields[1]), s->host);
        kvlFrameFocus(s->disk_fields[1]);
        return;
    }
    std::array<std::uint8_t, dev::kSize> d{};
    if (!read_device(s->connection, c->value, d)) {
        msgsetarg(0, std::to_string(db::ICC_NOTFOUND));
        msgshowerror(s->frame, kvlmessages, 614, msgargs);
        s->device = c->previous_value;
        return;
    }
    take_device(s, d);
    s->dumpfilechanged = 0;
    show_sizes(s);
    set_text(s->cartridge, sizeof s->cartridge, "1");
    // The list mixes captions and entries, hence the class test. Each entry is reloaded from its
    // own bound buffer, which show_sizes has just filled for the two sizes.
    for (Widget* e : s->device_fields)
        if (e->cls == &kvlEntryWidgetClass) kvlChangeEntry(static_cast<Entry*>(e), static_cast<Entry*>(e)->bound);
    if (s->cartridges) kvlChangeEntry(static_cast<Entry*>(s->cartridge_fields[1]), s->cartridge);
    show_mode(s);
}

// The cartridge must be one of the changer's slots.
bool cartridge_ok(SourceScreen* s, Widget* over) {
    // An empty field converts to 0 and is refused like any number below 1. With 10 slots, 1 and 10
    // pass while 0 and 11 bring up the message, which names the number of slots.
    const long n = std::strtol(s->cartridge, nullptr, 10);
    if (n >= 1 && n <= s->slots) return true;
    msgsetarg(0, std::to_string(s->slots));
    msgshowerror(over, kvlmessages, kSlotRange, msgargs);
    return false;
}

void getdumpfilecartridgecb(Widget* w, void* client, void* call) {
    auto* s = static_cast<SourceScreen*>(client);
    auto* u = static_cast<EntryUnfocusData*>(call);
    // Only when the operator moves to another field; OK checks it too.
    if (u->reason != ur_next && u->reason != ur_previous && u->reason != ur_direct) return;
    // Clearing ok is how the callback tells the entry that the move is refused; cartridge_ok has
    // shown the reason by then.
    if (!cartridge_ok(s, w)) u->ok = 0;
}

void close_screen(SourceScreen* s) {
    (void)kvlDestroyWidget(s->frame);  // the definition screen relabels itself
    delete s;
}

// Both refusals, an empty path and a cartridge out of range, come before the first write to the
// shared source or the switches, so a refused OK leaves them as they were and the screen open.
void kvldfokbutton(Widget* w, void* client, void*) {
    auto* s = static_cast<SourceScreen*>(client);
    defs::RestoreSource& c = s->curdumpfile;
    const bool disk = s->device == kDiskFileDevice;
    if (disk) {
        c.path = s->path;
        c.host = s->host;
        if (c.path.empty()) {
            msgshowerror(w, kvlmessages, kNoPath, msgargs);
            return;
        }
    } else {
        if (s->cartridges && !cartridge_ok(s, w)) return;
        c.word(267) = std::atoi(s->buffer);
        c.word(268) = std::atoi(s->block);
    }
    defs::RestoreSource& out = defs::kvldumpfile;
    out.device = s->device;
    out.path = c.path;
    out.host = c.host;
    // The range stops at 272 because word 273 is worked out separately from the cartridge field:
    // its number for a changer, -1 for a disk file or a device without one.
    for (int n = 267; n <= 272; ++n) out.word(n) = c.word(n);
    out.word(273) = !disk && s->cartridges ? std::atoi(s->cartridge) : -1;
    for (auto [code, on] : {std::pair{kCrossVolumes, s->cross_volumes}, std::pair{kAskEachVolume, s->ask_each_volume}}) {
        if (on) defs::onswitch(loadswitches, code);
        else defs::offswitch(loadswitches, code);
    }
    if (s->identifier[0] != '\0') {
        defs::offswitch(loadswitches, kIdentifier);
        defs::changeswitchval(loadswitches, kIdentifier, s->identifier, 0);
    }
    premount_to_switch(loadswitches, kDeviceList, s->ld_pm);
    // Closing comes last because destroying the frame runs the callback that getdumpfile
    // registered, and the definition screen should by then find the new source in place.
    close_screen(s);
}

void kvldfCancelVerifyCB(Widget*, void* client, void*) { close_screen(static_cast<SourceScreen*>(client)); }

void kvldfcancelbutton(Widget* w, void* client, void*) {
    auto* s = static_cast<SourceScreen*>(client);
    // The mark is set through the entries and the option, which are bound to it, and by the
    // premount editor. Without it the screen closes at once; with it the operator is asked first.
    if (!s->dumpfilechanged) {
        close_screen(s);
        return;
    }
    msgshowwarning(w, kvlmessages, kLeaveChanged, msgargs, kvldfCancelVerifyCB, nullptr, s, nullptr);
}

// The premount list editor on the screen's own list, beside the chosen
// device; its OK counts as a change of the screen.
void getdumpfilePremount(Widget* w, void* client, void*) {
    auto* s = static_cast<SourceScreen*>(client);
    // The editor works directly on ld_pm, so its result stays within this screen until OK writes
    // switch 91. The callback keeps the pointer s, which must still be valid when the editor
    // reports its OK.
    kvlpremount(w, s->connection, s->ld_pm, s->device, [s] { s->dumpfilechanged = 1; });
}

// Gathers what the screen needs from shared state. It has to run before kvlinitdumpfile, which
// uses both the connection and the working copy.
void kvlgdcbInit(SourceScreen* s, int connection) {
    s->connection = connection;
    s->cross_volumes = defs::getswitch(loadswitches, kCrossVolumes);
    s->ask_each_volume = defs::getswitch(loadswitches, kAskEachVolume);
    s->curdumpfile = defs::kvldumpfile;
    s->ld_pm = premount_from_switch(connection, loadswitches, kDeviceList);
}

// The working copy, the mode and the field texts from the restore source.
void kvlinitdumpfile(SourceScreen* s) {
    defs::RestoreSource& c = s->curdumpfile;
    s->device = c.device < 1 ? kDiskFileDevice : c.device;
    if (s->device != kDiskFileDevice) {
        std::array<std::uint8_t, dev::kSize> d{};
        // Just the type, the changer mark and the slots come from the record here. Host, path and
        // sizes stay as the restore source has them, so earlier settings survive reopening the
        // screen; take_device, by contrast, replaces them. If the record cannot be read, the
        // screen falls back to disk-file mode.
        if (read_device(s->connection, s->device, d)) {
            s->device_type = dev::type.get(d.data());
            s->cartridges = dev::changer_kind.get(d.data()) != dev::kNoChanger;
            s->slots = dev::slots.get(d.data());
        } else {
            s->device = kDiskFileDevice;
        }
    }
    c.device = s->device;
    set_text(s->host, sizeof s->host, c.host);
    set_text(s->path, sizeof s->path, c.path);
    show_sizes(s);
    std::string id;
    if (defs::getswitch(loadswitches, kIdentifier))
        if (const std::string* v = defs::getswitchval(loadswitches, kIdentifier, 0)) id = *v;
    set_text(s->identifier, sizeof s->identifier, id);
    // Anything up to 1, including the -1 that marks no cartridge, is shown as 1, so the field
    // starts with a valid slot if a changer is chosen later.
    set_text(s->cartridge, sizeof s->cartridge, c.word(273) > 1 ? std::to_string(c.word(273)) : "1");
}

// Disk-file mode offers every device and, last, the disk file; device mode
// only the devices of the current device's type.
std::vector<BarItemDesc> device_choices(SourceScreen* s) {
    std::vector<std::pair<std::string, std::int32_t>> found;
    {
        // The inner block ends the search as soon as the devices are collected, before the rows
        // are built. The loop stops at the first status other than ICC_OK, so the end of the list
        // and an error both leave what was found so far.
        defs::Search search(s->connection, dev::kType, dev::kShortVersion, dev::kNameIndex, {}, false);
        std::array<std::uint8_t, dev::list::kSize> r{};
        while (search.status() == db::ICC_OK && search.next(r) == db::ICC_OK) {
            if (s->device != kDiskFileDevice && dev::list::type.get(r.data()) != s->device_type) continue;
            found.emplace_back(dev::list::name.str(r.data()), dev::list::device_id.get(r.data()));
        }
    }
    s->names.clear();
    // The rows take c_str() pointers into names while it is still growing. Reserving the full
    // count keeps the vector from moving its strings, which would leave the earlier rows with
    // dangling pointers.
    s->names.reserve(found.size());
    std::vector<BarItemDesc> rows;
    for (const auto& [name, id] : found) {
        s->names.push_back(name);
        rows.push_back({0, s->names.back().c_str(), nullptr, kvldfdumpfileverify, 0, 1, id});
    }
    if (s->device == kDiskFileDevice) rows.push_back({kDiskFile, nullptr, nullptr, kvldfdumpfileverify, 0, 0, kDiskFileDevice});
    return rows;
}

// Creates the label without deciding its visibility; show_mode does that for the captions kept in
// the field groups.
Widget* caption(SourceScreen* s, int row, int message) {
    return kvlCreateLabel(s->frame, 1, message, 0, 0, 0, 300, row, 2, 0, 1, true);
}

// All entries of the screen share dumpfilechanged, so typing in one of them is enough to make
// Cancel ask.
Entry* entry(SourceScreen* s, int row, int width, std::size_t chars, int kind, const char* set, char* bound) {
    return kvlCreateEntry(s->frame, 0, 0, 0, row, kFieldCol, width, static_cast<int>(chars), kind, set, bound, bound,
                          &s->dumpfilechanged, true);
}

void build_screen(SourceScreen* s) {
    const std::vector<BarItemDesc> rows = device_choices(s);
    (void)caption(s, 1, kDeviceLabel);
    s->devices = kvlCreateOption(s->frame, 0, 0, 300, 1, kFieldCol, 0, rows.data(), static_cast<int>(rows.size()), s,
                                 &s->device, &s->dumpfilechanged, true);
    const int wide = kCols - kFieldCol - 3;
    // The order within the groups matters: kvldfdumpfileverify takes element 1 of disk_fields as
    // the host entry and element 1 of cartridge_fields as the cartridge entry.
    s->disk_fields = {caption(s, 3, kHostLabel), entry(s, 3, wide, kHostChars, 3, kHostRefused, s->host),
                      caption(s, 4, kPathLabel), entry(s, 4, wide, kPathChars, 3, kPathRefused, s->path)};
    s->device_fields = {caption(s, 3, kIdentifierLabel),
                        entry(s, 3, static_cast<int>(kIdentifierChars), kIdentifierChars, 3, kHostRefused,
                              s->identifier),
                        caption(s, 4, kBufferLabel), entry(s, 4, static_cast<int>(kSizeChars), kSizeChars, 0, "", s->buffer),
                        caption(s, 5, kBlockLabel), entry(s, 5, static_cast<int>(kSizeChars), kSizeChars, 0, "", s->block)};
    Entry* cart = entry(s, 7, static_cast<int>(kCartridgeChars), kCartridgeChars, 0, "", s->cartridge);
    kvlAddCallback(cart, cr_unfocus, getdumpfilecartridgecb, s);
    s->cartridge_fields = {caption(s, 7, kCartridgeLabel), cart};
    const BarItemDesc items[] = {
        {kOk, nullptr, s, kvldfokbutton, 1, 0, 0},
        {kPremount, nullptr, s, getdumpfilePremount, 0, 0, 0},
        {kCancel, nullptr, s, kvldfcancelbutton, 0, 0, 0},
        {kHelp, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(kHelpTopic)), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(s->frame, items, 4);
}

}  // namespace

// The state is complete before the frame exists, because device_choices needs the device and its
// type to pick the rows, and the entries are bound to buffers that must already be filled.
void getdumpfile(Widget*, void* client, void*) {
    auto* s = new SourceScreen;
    // The client is the opener's database connection.
    kvlgdcbInit(s, client ? *static_cast<const int*>(client) : -1);
    kvlinitdumpfile(s);
    s->frame = kvlCreateFrame(kTitle, 15, kCols, 4, 12, 2);
    if (!s->frame) {
        delete s;
        return;
    }
    kvlAddCallback(s->frame, cr_destroy, kvlBuildLoadChangeDirCB, nullptr);
    build_screen(s);
    (void)kvlRealizeWidget(s->frame);
    // build_screen creates the fields of both modes, so the groups that do not fit the current
    // device are hidden once the frame has been realized.
    show_mode(s);
}

}  // namespace qor::ui
