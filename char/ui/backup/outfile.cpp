// The output destination screen of the backup definition editor: the
// volume pool, the device or the output file on a host, the changer
// cartridge, the output format, the device's program buffer and tape block
// sizes and whether the run uses several drives with a premount list.  It
// works on a copy of the values and writes the definition only at OK.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/ui/admin/admin_lists.h"
#include "char/ui/backup/backupdefs.h"
#include "char/ui/backup/outfile.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "db/protocol.h"

namespace qor::ui {

namespace {

namespace bd = defs::bdefrec;
namespace sw = defs::code;
namespace dev = db::rec::device;
namespace pool = db::rec::pool;

constexpr int kTitle = 457, kPoolLabel = 660, kDeviceLabel = 25, kHostLabel = 233, kPathLabel = 462,
              kCartridgeLabel = 938, kFormatLabel = 42, kPremountLabel = 1129, kBufferLabel = 145, kBlockLabel = 146;
constexpr int kNone = 554, kTypedChoice = 232, kYes = 34, kNo = 35, kOk = 9, kPremountButton = 158, kCancel = 13,
              kHelp = 2, kHelpTopic = 35;
constexpr int kNoDevice = 614, kNoPool = 658, kDoesNotFit = 1066, kNoFile = 474, kNoCartridge = 477,
              kBadSlot = 300;
// The frame is 70 columns wide and fields start at column 22, so build_screen gives the path entry
// 70 - 22 - 3 = 45 columns; longer paths, up to kPathChars, are still accepted.
constexpr int kRows = 15, kCols = 70, kTop = 3, kLeft = 5, kFieldCol = 22;
constexpr int kBufferSwitch = 34, kBlockSwitch = 35, kParallel = 211, kSparse = 124;
// Saving turns these five switches off, but kvloutfilesavedevopt writes back no more than 34 and
// 35. A value left on one of the other three is therefore dropped at OK.
constexpr int kSizeSwitches[] = {34, 35, 36, 32, 33};
constexpr std::size_t kHostChars = 33, kPathChars = 1023, kCartChars = 4, kSizeChars = 5, kNumberChars = 16;
// The colon is refused here because host and path have separate fields. The quick page, which
// takes both in one text, has to let it through.
constexpr const char* kRefused = " *()!'<>=:;{}";

// Decides whether the several-drives choice is offered and stored. The archive formats and
// format10 give false.
bool carries_data(int format) { return format == sw::native || format == sw::raw || format == sw::fifo; }

// The screen's working copy, allocated by kvloutfile and freed by close_screen. The options and
// entries are created with pointers to its fields, so it must stay at one address for as long as
// the frame exists.
struct OutFile {
    DumpEditor* editor = nullptr;
    int db = -1;
    // A pool of -1 means none. The device is either a record id from 1 up or kVolumeLine for a
    // typed file, and the visibility and save code branch on just these two cases.
    std::int32_t pool = -1, device = kVolumeLine, format = sw::native, parallel = 0, device_type = -1;
    bool express = false, changer = false;
    // The sizes found in the device's record, -1 when there are none. They are kept apart from the
    // edited texts so that saving can tell an override from the device's own value.
    std::int32_t slots = 0, record_buffer = -1, record_block = -1;
    int retain_day = 0;
    // The number texts have 16 bytes although their entries accept fewer characters: they are also
    // filled from 32-bit integers, and the longest, -2147483648, needs 11 characters and the
    // terminator.
    char host[kHostChars + 1] = {}, path[kPathChars + 1] = {}, cart[kNumberChars] = {}, sub[kNumberChars] = {},
         buffer[kNumberChars] = {}, block[kNumberChars] = {};
    char changed = 0;
    PremountList premount;
    Frame* frame = nullptr;
    Option *pool_option = nullptr, *device_option = nullptr, *format_option = nullptr, *premount_option = nullptr;
    Label *host_label = nullptr, *path_label = nullptr, *cart_label = nullptr, *premount_label = nullptr,
          *buffer_label = nullptr, *block_label = nullptr;
    Entry *host_entry = nullptr, *path_entry = nullptr, *cart_entry = nullptr, *buffer_entry = nullptr,
          *block_entry = nullptr;
    // The choice rows hold pointers into these strings, so the lists live as long as the screen.
    std::vector<std::string> device_names, pool_names;
};

OutFile* screen_of(void* client) { return static_cast<OutFile*>(client); }

void show(Frame* f, Widget* w, bool shown) {
    if (!w) return;
    if (shown) kvlFrameRealize(f, w);
    else kvlFrameUnrealize(f, w);
}

// Fills the bound buffer first, cutting a text that is too long, and then redraws the entry from
// it. The entry may still be null: kvloutfileinit sets the size texts before any widget is built.
void set_text(Entry* e, char* bound, std::size_t size, const std::string& text) {
    std::snprintf(bound, size, "%s", text.c_str());
    if (e) kvlChangeEntry(e, bound);
}

// A cartridge can be named when a real device with a changer is chosen and no pool is. The
// visibility, the check at OK and the write share this test, so a hidden slot number is neither
// checked nor stored.
bool cartridge_shown(const OutFile* o) { return o->device >= 1 && o->changer && o->pool == -1; }

// Works out the visible fields from the current values alone, so a callback can change several
// values and call this once at its end. Host and path exclude the two size fields, because the
// device is either a typed file or a record.
void apply_visibility(OutFile* o) {
    Frame* f = o->frame;
    const bool file = o->device == kVolumeLine, device = o->device >= 1;
    for (Widget* w : std::initializer_list<Widget*>{o->host_label, o->host_entry, o->path_label, o->path_entry})
        show(f, w, file);
    show(f, o->cart_label, cartridge_shown(o));
    show(f, o->cart_entry, cartridge_shown(o));
    show(f, o->premount_label, carries_data(o->format));
    show(f, o->premount_option, carries_data(o->format));
    for (Widget* w : std::initializer_list<Widget*>{o->buffer_label, o->buffer_entry, o->block_label, o->block_entry})
        show(f, w, device);
}

void set_size_texts(OutFile* o, std::int32_t buffer, std::int32_t block) {
    // The sizes pass through the defaults for the device type before they become text, so
    // device_type must already be that of the chosen device.
    dev::getdevdefault(o->device_type, buffer, block);
    set_text(o->buffer_entry, o->buffer, sizeof o->buffer, std::to_string(buffer));
    set_text(o->block_entry, o->block, sizeof o->block, std::to_string(block));
}

void keep_facts(OutFile* o, const DeviceFacts& f) {
    o->device_type = f.type;
    o->changer = f.changer;
    o->slots = f.slots;
    o->record_buffer = f.buffer;
    o->record_block = f.block;
}

// The chosen device's facts; the database status when its record cannot
// be read.
int take_device(OutFile* o) {
    DeviceFacts f;
    const int icc = read_device_facts(o->db, o->device, f);
    // The facts are kept even after a failed read. read_device_facts resets them first, so the
    // screen then holds type -1, no changer and sizes of -1 instead of the previous device's
    // values.
    keep_facts(o, f);
    return icc;
}

void kvloutfileDevVerify(Widget* w, void* client, void* call);

void rebuild_devices(OutFile* o, bool restricted, std::int32_t type) {
    // The rows take their texts from device_names, which this call clears and fills again, so the
    // option must be given the new rows straight away.
    const auto rows = destination_devices(o->db, o->device_names, o, kvloutfileDevVerify, restricted, type);
    kvlOptionModifyChoices(o->device_option, rows.data(), static_cast<int>(rows.size()), o->device);
}

// Accepts or takes back a new device. The premount list is tested against it first, and a refusal
// restores the previous value before anything else on the screen has changed.
void kvloutfileDevVerify(Widget* w, void* client, void* call) {
    OutFile* o = screen_of(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    if (c->value == c->previous_value) return;
    if (!kvloutfilepmVerify(w, c->value, o->db, o->premount)) {
        o->device = c->previous_value;
        return;
    }
    o->device = c->value;
    (void)take_device(o);
    // This depends on take_device just above: the type, the record sizes and the changer flag used
    // from here on must belong to the new device.
    set_size_texts(o, o->record_buffer, o->record_block);
    if (o->device == kVolumeLine) {
        // Changing to a typed file proposes this host and an empty path. OK refuses an empty path,
        // so the user has to enter one.
        set_text(o->host_entry, o->host, sizeof o->host, defs::this_host());
        set_text(o->path_entry, o->path, sizeof o->path, "");
    }
    // A changer device without a pool starts at slot 1; in other cases the text is -1, which is
    // not written while the field is hidden.
    set_text(o->cart_entry, o->cart, sizeof o->cart, cartridge_shown(o) ? "1" : "-1");
    apply_visibility(o);
}

int read_pool(int db, std::int32_t id, std::array<std::uint8_t, pool::kSize>& p) {
    return defs::first_record(db, pool::kType, pool::kVersion, pool::kIdIndex, defs::key_of({id}), false, p);
}

// Choosing a pool narrows the device list to the pool's device type, and choosing none opens it
// again. The present device must already suit the pool, or the choice is taken back.
void kvloutfileVpoolVerify(Widget* w, void* client, void* call) {
    OutFile* o = screen_of(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    if (c->value == c->previous_value) return;
    if (c->value == -1) {
        o->pool = -1;
        rebuild_devices(o, false, -1);
        // Without the pool the cartridge field may appear again, still holding the -1 that
        // choosing the pool put there, so it is set to a valid slot.
        if (cartridge_shown(o)) set_text(o->cart_entry, o->cart, sizeof o->cart, "1");
        apply_visibility(o);
        return;
    }
    DeviceFacts f;
    // The facts go into a local copy because pool_fits can overwrite them and still fail; the
    // screen's own facts stay intact after a refusal.
    if (!pool_fits(w, o->db, c->value, o->device, o->format, f, o->retain_day)) {
        o->pool = c->previous_value;
        return;
    }
    keep_facts(o, f);
    o->pool = c->value;
    // pool_fits has shown that the device's type equals the pool's, so filtering by that type
    // keeps the current device among the choices.
    rebuild_devices(o, true, o->device_type);
    set_text(o->cart_entry, o->cart, sizeof o->cart, "-1");
    apply_visibility(o);
}

void kvloutfileFormatVerify(Widget* w, void* client, void* call) {
    OutFile* o = screen_of(client);
    o->format = static_cast<OptionChoiceData*>(call)->value;
    // Format10 is tested separately because is_archive_format does not cover it. With a pool, tar
    // brings the message and puts the format back to native.
    if (o->pool != -1 && (is_archive_format(o->format) || o->format == sw::format10)) {
        msgshowerror(w, kvlmessages, kDoesNotFit, msgargs);
        o->format = sw::native;
    }
    // This tests the format after a possible correction. A tar choice refused because of a pool
    // leaves the several-drives setting alone, while tar without a pool clears it in both the
    // value and the option.
    if (!carries_data(o->format)) {
        o->parallel = 0;
        kvlChangeOption(o->premount_option, 0);
    }
    apply_visibility(o);
}

void kvloutfilepremount(Widget* w, void* client, void*) {
    OutFile* o = screen_of(client);
    // A typed file has no device id, so the list is opened with -1.
    kvlpremount(w, o->db, o->premount, o->device >= 1 ? o->device : -1);
}

void kvloutfilepremountchoice(Widget* w, void* client, void* call) {
    // Choosing Yes opens the list at once. Choosing No keeps its entries, and OK stores the list
    // whichever way the choice stands.
    if (static_cast<OptionChoiceData*>(call)->value == 1) kvloutfilepremount(w, client, nullptr);
}

bool kvloutfileCartVerify(Widget* w, OutFile* o) {
    DeviceRecord d{};
    if (const int icc = read_device_record(o->db, o->device, d); icc != db::ICC_OK) {
        show_status(w, kNoDevice, icc);
        return true;
    }
    const long n = std::strtol(o->cart, nullptr, 10);
    const std::int32_t slots = dev::slots.get(d.data());
    // Slots count from 1. With 8 slots, 0 and 9 are refused and the message names 8; text without
    // leading digits converts to 0 and is refused too.
    if (n < 1 || n > slots) {
        msgsetarg(0, std::to_string(slots));
        msgshowerror(w, kvlmessages, kBadSlot, msgargs);
        return false;
    }
    return true;
}

// Leading digits of a size switch's value, or -1.
std::int32_t size_switch(const defs::SwitchSet& s, int code) {
    const std::string* v = defs::getswitch(s, code) ? defs::getswitchval(s, code, 0) : nullptr;
    // The first character must be a digit, so "64k" gives 64 while "-1" and an empty value give
    // -1. The cast keeps isdigit defined for characters with a negative value.
    if (!v || v->empty() || !std::isdigit(static_cast<unsigned char>((*v)[0]))) return -1;
    return static_cast<std::int32_t>(std::strtol(v->c_str(), nullptr, 10));
}

// Starts from the device record's sizes and lets the definition's switches override them. The
// facts must have been read before; a typed file starts from -1.
void kvloutfileinitdevopt(OutFile* o, const defs::SwitchSet& s) {
    std::int32_t buffer = o->device >= 1 ? o->record_buffer : -1, block = o->device >= 1 ? o->record_block : -1;
    if (const std::int32_t n = size_switch(s, kBufferSwitch); n >= 0) buffer = n;
    if (const std::int32_t n = size_switch(s, kBlockSwitch); n >= 0) block = n;
    set_size_texts(o, buffer, block);
}

void kvloutfilesavedevopt(OutFile* o, defs::SwitchSet& s) {
    // The switches are cleared first, so those present afterwards are real overrides. If the
    // record's buffer size is 64, an entry of 64 stores nothing and 128 stores switch 34 with
    // "128".
    for (int code : kSizeSwitches) defs::offswitch(s, code);
    if (o->device < 1) return;
    const std::int32_t buffer = std::atoi(o->buffer), block = std::atoi(o->block);
    const bool read = take_device(o) == db::ICC_OK;
    // An empty or zero entry writes no switch. If the record cannot be read there is nothing to
    // compare with, so a positive entry is stored as it is.
    if (buffer >= 1 && (!read || buffer != o->record_buffer))
        defs::changeswitchval(s, kBufferSwitch, std::to_string(buffer), 0);
    if (block >= 1 && (!read || block != o->record_block))
        defs::changeswitchval(s, kBlockSwitch, std::to_string(block), 0);
}

void close_screen(OutFile* o) {
    (void)kvlDestroyWidget(o->frame);
    // The frame goes first because its widgets point into this block. Callers must not use the
    // block after this call.
    delete o;
}

// The definition needs no restoring, since the edits were made in the screen's own copy.
void kvloutfileCancel(Widget*, void* client, void*) { close_screen(screen_of(client)); }

// The checks of OK; the device's record is read into `d`.
bool destination_ok(Widget* w, OutFile* o, DeviceRecord& d) {
    if (o->device >= 1) {
        if (const int icc = read_device_record(o->db, o->device, d); icc != db::ICC_OK) {
            show_status(w, kNoDevice, icc);
            return false;
        }
    } else if (o->host[0] == '\0' || o->path[0] == '\0') {
        msgshowerror(w, kvlmessages, kNoFile, msgargs);
        return false;
    }
    // A slot number is required only while its field is visible, so a leftover text for another
    // destination cannot block OK.
    if (!cartridge_shown(o)) return true;
    if (o->cart[0] == '\0') {
        msgshowerror(w, kvlmessages, kNoCartridge, msgargs);
        return false;
    }
    return kvloutfileCartVerify(w, o);
}

// Expects destination_ok to have passed. For a device, `d` then holds its record; for a typed file
// it is still zero and is not looked at.
void write_destination(OutFile* o, const DeviceRecord& d) {
    defs::BackupDefinition& def = o->editor->def;
    defs::SwitchSet& s = def.switches;
    auto* r = def.record.data();
    const bool device = o->device >= 1;
    // The stored sub number has no field here and is carried through, except that a floppy, a
    // typed file or a pool sets it to 0.
    bd::device_sub.set(r, device && o->device_type != dev::kFloppy && o->pool == -1 ? std::atoi(o->sub) : 0);
    bd::device_id.set(r, o->device);
    if (device) {
        bd::device_name.set(r, dev::name.str(d.data()));
    } else {
        // For a typed file the name field holds the path, and the host is stored beside it.
        // kvloutfileinit reads them back the same way.
        bd::device_name.set(r, o->path);
        bd::device_host.set(r, o->host);
    }
    // The pool is kept twice, in the switches and in the record, and both must be written together
    // to agree.
    defs::putvolpool(s, o->pool);
    bd::pool_id.set(r, o->pool);
    // A pool's retention days fill a gap and do not replace a retention the definition already
    // has.
    if (o->pool != -1 && o->retain_day > 0 && !defs::getswitch(s, sw::retention))
        defs::dmpputretention(s, o->retain_day);
    defs::putdumpformat(def, o->format);
    defs::offswitch(s, kParallel);
    if (device && o->parallel == 1 && carries_data(o->format)) defs::onswitch(s, kParallel);
    // Slot 3 is stored as "3", or as "express 3" when the definition was an express one. The else
    // branch removes a cartridge left from an earlier destination.
    if (cartridge_shown(o)) defs::dmpputcartridge(s, (o->express ? "express " : "") + std::string(o->cart));
    else defs::offswitch(s, sw::cartridge);
    kvloutfilepmSave(o->frame, def, o->premount);
}

void drop_unusable_switches(defs::SwitchSet& s, int format) {
    // Native keeps these settings. Tar loses the six in the list but keeps the link switch; the
    // other formats lose that as well.
    if (format == sw::native) return;
    for (int code : {kSparse, sw::compress_attr_high, sw::compress_attr_medium, sw::compress_attr_low, sw::encrypt,
                     sw::index_file})
        defs::offswitch(s, code);
    if (format != sw::tar) defs::offswitch(s, sw::links_softtohard);
}

void kvloutfileOk(Widget* w, void* client, void*) {
    OutFile* o = screen_of(client);
    DeviceRecord d{};
    // The checks run before the first write, so a refused OK leaves the definition untouched and
    // the screen open with its edits.
    if (!destination_ok(w, o, d)) return;
    write_destination(o, d);
    kvloutfilesavedevopt(o, o->editor->def.switches);
    drop_unusable_switches(o->editor->def.switches, o->format);
    kvlBuildDumpChangeScreenCB(w, o->editor, nullptr);
    // This must stay last: it destroys the frame and frees the block whose editor and format the
    // steps above use.
    close_screen(o);
}

void kvloutfileinit(OutFile* o) {
    const defs::BackupDefinition& def = o->editor->def;
    const defs::SwitchSet& s = def.switches;
    const auto* r = def.record.data();
    o->db = def.connection;
    o->pool = defs::getvolpool(s);
    if (o->pool >= 1) o->retain_day = pool_days(o->db, o->pool);
    o->device = bd::device_id.get(r);
    if (o->device < 1) o->device = kVolumeLine;  // the screen has no choice for none
    std::snprintf(o->host, sizeof o->host, "%s", bd::device_host.str(r).c_str());
    // The name field holds a path just for a typed file; for a device it holds the device's name,
    // which must not appear in the path entry.
    if (o->device == kVolumeLine) std::snprintf(o->path, sizeof o->path, "%s", bd::device_name.str(r).c_str());
    const int slot = defs::dmpgetcartridge(s);
    const std::string* cart = defs::getswitch(s, sw::cartridge) ? defs::getswitchval(s, sw::cartridge, 0) : nullptr;
    // The express form is recognised by its first letter, matching the "express 3" text that
    // write_destination produces. No field shows it, so it is remembered for the write.
    o->express = cart && !cart->empty() && (*cart)[0] == 'e';
    std::snprintf(o->cart, sizeof o->cart, "%d", std::abs(slot));
    std::snprintf(o->sub, sizeof o->sub, "%d", o->pool == -1 ? bd::device_sub.get(r) : 0);
    o->format = defs::getdmpfrmt(def);
    o->parallel = defs::getswitch(s, kParallel);
    o->premount = premount_from_switch(o->db, s, kPremountSwitch);
    (void)take_device(o);
    // Comes after take_device, whose record sizes are the starting values. A failed read is not
    // reported here, because kvloutfile reads the record again before it opens the screen.
    kvloutfileinitdevopt(o, s);
}

std::vector<BarItemDesc> format_rows(OutFile* o) {
    std::vector<BarItemDesc> rows;
    const std::pair<int, int> formats[] = {{28, sw::native}, {27, sw::tar}, {156, sw::cpio}, {157, sw::cpioc},
                                           {288, sw::cpiob}};
    for (const auto& [text, code] : formats) rows.push_back({text, nullptr, o, kvloutfileFormatVerify, 0, 0, code});
    // A raw or fifo source is chosen on the output type dialog; it stays.
    if (o->format == sw::raw) rows.push_back({615, nullptr, o, kvloutfileFormatVerify, 0, 0, sw::raw});
    // These rows are added from the format at opening, so a user who moves from fifo to native can
    // still choose fifo again.
    if (o->format == sw::fifo) rows.push_back({616, nullptr, o, kvloutfileFormatVerify, 0, 0, sw::fifo});
    return rows;
}

Label* caption(OutFile* o, int row, int message) {
    return kvlCreateLabel(o->frame, 1, message, 0, 0, 0, 300, row, 2, 0, 1, true);
}

Option* option(OutFile* o, int row, const std::vector<BarItemDesc>& rows, std::int32_t* bound, int width = 0) {
    return kvlCreateOption(o->frame, 0, 0, width ? 0 : 300, row, kFieldCol, width, rows.data(),
                           static_cast<int>(rows.size()), o, bound, &o->changed, true);
}

Entry* entry(OutFile* o, int row, int width, std::size_t chars, char* bound, int kind = 3) {
    return kvlCreateEntry(o->frame, 0, 0, 0, row, kFieldCol, width, static_cast<int>(chars), kind, kRefused, bound,
                          bound, &o->changed, true);
}

// Expects kvloutfileinit to have filled the values, since the options and entries are created on
// them. Widgets that can disappear are stored for apply_visibility; the other captions stay on
// view.
void build_screen(OutFile* o) {
    (void)caption(o, 1, kPoolLabel);
    o->pool_option = option(o, 1, pool_choices(o->db, o->pool_names, o, kvloutfileVpoolVerify), &o->pool);
    (void)caption(o, 2, kDeviceLabel);
    o->device_option = option(o, 2, destination_devices(o->db, o->device_names, o, kvloutfileDevVerify, o->pool != -1,
                                                  o->device_type), &o->device,
                              dev::name.width - 1);
    o->host_label = caption(o, 3, kHostLabel);
    o->host_entry = entry(o, 3, static_cast<int>(kHostChars), kHostChars, o->host);
    o->path_label = caption(o, 4, kPathLabel);
    o->path_entry = entry(o, 4, kCols - kFieldCol - 3, kPathChars, o->path);
    o->cart_label = caption(o, 5, kCartridgeLabel);
    o->cart_entry = entry(o, 5, static_cast<int>(kCartChars), kCartChars, o->cart, 0);
    (void)caption(o, 6, kFormatLabel);
    o->format_option = option(o, 6, format_rows(o), &o->format);
    o->premount_label = caption(o, 7, kPremountLabel);
    o->premount_option = option(o, 7,
                                {{kNo, nullptr, o, kvloutfilepremountchoice, 0, 0, 0},
                                 {kYes, nullptr, o, kvloutfilepremountchoice, 0, 0, 1}},
                                &o->parallel);
    o->buffer_label = caption(o, 8, kBufferLabel);
    o->buffer_entry = entry(o, 8, static_cast<int>(kSizeChars), kSizeChars, o->buffer, 0);
    o->block_label = caption(o, 9, kBlockLabel);
    o->block_entry = entry(o, 9, static_cast<int>(kSizeChars), kSizeChars, o->block, 0);
    // Three of the buttons receive the screen block, whereas Help receives its topic number packed
    // into the client pointer.
    const BarItemDesc items[] = {{kOk, nullptr, o, kvloutfileOk, 1, 0, 0},
                                 {kPremountButton, nullptr, o, kvloutfilepremount, 0, 0, 0},
                                 {kCancel, nullptr, o, kvloutfileCancel, 0, 0, 0},
                                 {kHelp, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(kHelpTopic)),
                                  hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(o->frame, items, 4);
}

}  // namespace

int pool_retention_days(const std::uint8_t*) { return 0; }

int pool_days(int db, std::int32_t id) {
    std::array<std::uint8_t, pool::kSize> p{};
    return read_pool(db, id, p) == db::ICC_OK ? pool_retention_days(p.data()) : 0;
}

// Native, raw, fifo and format10 give false; callers that must also refuse format10 test for it
// themselves.
bool is_archive_format(int format) {
    return format == sw::tar || format == sw::cpio || format == sw::cpioc || format == sw::cpiob;
}

bool pool_fits(Widget* w, int db, std::int32_t id, std::int32_t device, int format, DeviceFacts& facts,
               int& retention) {
    // The format is tested first because that needs no database access.
    if (is_archive_format(format)) {
        msgshowerror(w, kvlmessages, kDoesNotFit, msgargs);
        return false;
    }
    std::array<std::uint8_t, pool::kSize> p{};
    if (const int icc = read_pool(db, id, p); icc != db::ICC_OK) {
        show_status(w, kNoPool, icc);
        return false;
    }
    if (const int icc = read_device_facts(db, device, facts); icc != db::ICC_OK) {
        show_status(w, kNoDevice, icc);
        return false;
    }
    // A typed file takes part with kVolumeLine as its type, so it fits a pool whose media type is
    // that same value.
    if (facts.type != pool::media_type.get(p.data())) {
        msgshowerror(w, kvlmessages, kDoesNotFit, msgargs);
        return false;
    }
    // Written last, so the caller's retention survives a failure. The facts do not: they may have
    // been replaced before a later test failed.
    retention = pool_retention_days(p.data());
    return true;
}

void kvloutfileinitpm(Widget*, const defs::BackupDefinition& def, PremountList& list) {
    list = premount_from_switch(def.connection, def.switches, kPremountSwitch);
}

void kvloutfilepmSave(Widget*, defs::BackupDefinition& def, const PremountList& list) {
    premount_to_switch(def.switches, kPremountSwitch, list);
}

int read_device_facts(int db, std::int32_t id, DeviceFacts& facts) {
    facts = DeviceFacts{};
    if (id == kVolumeLine) facts.type = kVolumeLine;
    // Ids below 1 succeed without a read. kVolumeLine has its type by now, and other such ids keep
    // -1.
    if (id < 1) return db::ICC_OK;
    DeviceRecord d{};
    const int icc = read_device_record(db, id, d);
    if (icc != db::ICC_OK) return icc;
    facts.type = dev::type.get(d.data());
    facts.changer = dev::changer_kind.get(d.data()) != dev::kNoChanger;
    facts.slots = dev::slots.get(d.data());
    facts.buffer = dev::buffer_size.get(d.data());
    facts.block = dev::block_size.get(d.data());
    return icc;
}

std::vector<BarItemDesc> destination_devices(int db, std::vector<std::string>& names, void* client,
                                             CallbackProc proc, bool restricted, std::int32_t type) {
    std::vector<BarItemDesc> rows;
    std::vector<std::int32_t> ids;
    names.clear();
    defs::Search all(db, dev::kType, dev::kShortVersion, dev::kNameIndex, {}, false);
    std::array<std::uint8_t, dev::list::kSize> d{};
    // A read that fails ends the list in the same way as its end does, leaving the devices found
    // so far.
    while (all.status() == db::ICC_OK && all.next(d) == db::ICC_OK) {
        if (restricted && type != -1 && dev::list::type.get(d.data()) != type) continue;
        names.push_back(dev::list::name.str(d.data()));
        ids.push_back(dev::list::device_id.get(d.data()));
    }
    // The rows are made in a second pass because adding a name can move the earlier strings, and
    // pointers taken during the first loop would then dangle.
    for (std::size_t i = 0; i < ids.size(); ++i) rows.push_back({0, names[i].c_str(), client, proc, 0, 1, ids[i]});
    if (!restricted || type == -1 || type == kVolumeLine)
        rows.push_back({kTypedChoice, nullptr, client, proc, 0, 0, kVolumeLine});
    return rows;
}

std::vector<BarItemDesc> pool_choices(int db, std::vector<std::string>& names, void* client, CallbackProc proc) {
    std::vector<BarItemDesc> rows;
    std::vector<std::int32_t> ids;
    names.clear();
    defs::Search all(db, pool::kType, pool::kVersion, pool::kNameIndex, {}, false);
    std::array<std::uint8_t, pool::kSize> p{};
    while (all.status() == db::ICC_OK && all.next(p) == db::ICC_OK) {
        names.push_back(pool::name.str(p.data()));
        ids.push_back(pool::pool_id.get(p.data()));
    }
    // As with the devices, pointers are taken once the names have stopped moving.
    for (std::size_t i = 0; i < ids.size(); ++i) rows.push_back({0, names[i].c_str(), client, proc, 0, 1, ids[i]});
    rows.push_back({kNone, nullptr, client, proc, 0, 0, -1});
    return rows;
}

void kvloutfile(Widget* parent, void* client, void*) {
    auto* o = new OutFile;
    o->editor = static_cast<DumpEditor*>(client);
    kvloutfileinit(o);
    if (o->device >= 1) {
        DeviceRecord d{};
        if (const int icc = read_device_record(o->db, o->device, d); icc != db::ICC_OK) {
            // A definition whose device cannot be read is not opened here, because its type,
            // changer and sizes would be unknown.
            show_status(parent, kNoDevice, icc);
            delete o;
            return;
        }
    }
    o->frame = kvlCreateFrame(kTitle, kRows, kCols, kTop, kLeft, 2);
    if (!o->frame) {
        delete o;
        return;
    }
    build_screen(o);
    (void)kvlRealizeWidget(o->frame);
    // Runs after the frame is realized, to take away the fields that do not apply to the loaded
    // values. From here on OK or Cancel frees the block.
    apply_visibility(o);
}

}  // namespace qor::ui
