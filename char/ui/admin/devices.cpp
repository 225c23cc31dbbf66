// The device list and the device definition screen: operators with the
// device class's rights list, create, change and delete the device records
// that backups and restores name.  A device open in the definition screen
// holds its record lock, so no second operator opens or deletes it
// meanwhile.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/ui/admin/admin.h"
#include "char/ui/admin/admin_lists.h"
#include "char/ui/admin/jukebox.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/users.h"
#include "db/protocol.h"
#include "db/records_fields.h"

namespace qor::ui {

namespace dev = db::rec::device;

namespace {

constexpr int kListTitle = 441, kListHeading = 442, kFileMenu = 133, kNew = 134, kOpen = 135, kDelete = 52,
              kQuit = 1, kHelp = 2, kListHelp = 32;
constexpr int kSpecTitle = 99, kNameLabel = 100, kPathLabel = 101, kTypeLabel = 102, kHostLabel = 104,
              kBufferLabel = 145, kBlockLabel = 146, kOk = 9, kCancel = 13, kSpecHelp = 13;
constexpr int kLocked = 498, kNoSlots = 1065, kNoRobot = 946, kNoDrivePath = 980,
              kIncomplete = 142, kNameTaken = 445, kConfirmChange = 144, kConfirmNew = 143, kSaveFailed = 499,
              kLeaveUnsaved = 140, kUsedByDefinitions = 610, kConfirmDelete = 444, kDeleteFailed = 500,
              kNoDevice = 443, kLookOnly = 768, kOperations = 949, kChangerVolumes = 968;
constexpr int kDeviceClass = 5;
// A name may hold blanks but no slash, a path slashes but no blanks, and a host neither.
constexpr const char* kNameRefused = "/*()!'<>=:;?{}";
constexpr const char* kPathRefused = " *()!'<>=:;?{}";
constexpr const char* kHostRefused = " /*()!'<>=:;?{}";
constexpr int kSizeDigits = 5, kFieldCol = 16;
// The choice order of the types.
constexpr std::int32_t kTypeOrder[] = {dev::kDds, dev::k8mm, dev::kQic, dev::kReel, dev::kDlt, dev::kFloppy};


bool may(int wanted) { return may_use_class(kDeviceClass, wanted); }

// The key of index 7: the name with its zero byte.
std::vector<std::uint8_t> name_key(std::string_view name) {
    std::vector<std::uint8_t> k(name.begin(), name.end());
    k.push_back(0);
    return k;
}

using DeviceList = ListScreen;

// One open definition screen. The typed texts and the type live beside the record image and reach
// it when save_refusal copies them, so the image alone is not what the screen shows. It is made by
// kvldevicespec and freed by close_spec; a failed opening frees it at once.
struct DeviceSpec {
    std::string stored_name;  // the name as read; empty for a new device
    std::array<std::uint8_t, dev::kSize> image{};
    DeviceList* list = nullptr;
    bool existing = false;
    // Shared by the fields and the type choice. It decides whether OK saves and whether Cancel
    // asks first.
    char changed = 0;
    std::string slot_text = "10";  // no field shows it
    // Each buffer is one byte longer than its field's maximum, for the closing zero: 31 characters
    // in 32 bytes, 33 in 34, 5 in 6.
    char name[32] = {}, path[32] = {}, host[34] = {}, buffer[kSizeDigits + 1] = {}, block[kSizeDigits + 1] = {};
    std::int32_t type = dev::kNewType;
    Entry *name_entry = nullptr, *buffer_entry = nullptr, *block_entry = nullptr;
    Frame* frame = nullptr;
};

// Reads the devices in name order into a fresh entry array. An entry's value is the device id,
// which open and delete use later, and its first column is the name that entry_name returns. A
// search that fails gives an empty list without a message.
void kvllistdevbuildlist(DeviceList* s) {
    namespace l = dev::list;
    defs::Search search(s->db, dev::kType, dev::kShortVersion, dev::kNameIndex, {}, false);
    const int found = search.status() == db::ICC_OK ? search.count() : 0;
    s->entries = kvlNewListStruc(found);
    // The array is sized for all that were found, but count grows with each record read. If 12 are
    // found and the eighth read fails, count stays at 7 and the list ends there.
    s->count = 0;
    std::array<std::uint8_t, l::kSize> rec{};
    for (int i = 0; i < found; ++i) {
        if (search.next(rec) != db::ICC_OK) break;  // the list holds what was read before
        const std::string name = l::name.str(rec.data()), path = l::path.str(rec.data()),
                          host = l::host.str(rec.data());
        const int label = dev::device_type(l::type.get(rec.data())).label;
        const std::string type = widget_text(label, nullptr, nullptr);
        kvlListAddEntry(s->entries, s->count++, l::device_id.get(rec.data()), 0, 2, 4,
                        {{reinterpret_cast<std::intptr_t>(name.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(path.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(type.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(host.c_str()), lp_column}});
    }
}

// The old entries are freed first, since building puts a new array in s->entries and the old
// pointer would be lost. The widget is then given the new array and count. A ListEntry taken from
// current_entry must not be used after this.
void kvllistdevrebuild(DeviceList* s) {
    kvlFreeListStruc(s->list);
    kvllistdevbuildlist(s);
    kvlListChangeDisplay(s->list, s->count, -1, nullptr, s->entries, nullptr, nullptr, -1);
}

// ---- definition screen ----

void kvlinitdevice(DeviceSpec* a) {
    auto* r = a->image.data();
    // Zeroes the whole record first, so that fields not set below, such as the name and the path,
    // start empty.
    a->image.fill(0);
    dev::type.set(r, dev::kNewType);
    dev::rewind.set(r, dev::kNewRewind);
    dev::buffer_size.set(r, dev::kNewBufferSize);
    dev::block_size.set(r, dev::kNewBlockSize);
    dev::capacity.set(r, dev::kNewCapacity);
    dev::word6.set(r, dev::kNewWord6);
    dev::changer_kind.set(r, dev::kNoChanger);
    dev::slots.set(r, dev::kNewSlots);
    dev::changer_model.set(r, dev::kNewChangerModel);
    dev::drives.set(r, dev::kNewDrives);
    dev::host.set(r, defs::this_host());
}

// Fills the buffers that the two size entries are bound to. Once the entries exist, the new texts
// must also be passed to them with kvlChangeEntry, as kvldvdeviceverify does.
void set_size_texts(DeviceSpec* a, std::int32_t buffer, std::int32_t block) {
    std::snprintf(a->buffer, sizeof a->buffer, "%d", buffer);
    std::snprintf(a->block, sizeof a->block, "%d", block);
}

// Puts the default buffer and block size of a type into both fields, replacing what was typed
// there. As the callback of the type choice it takes the type from the call data; kvldevicespec
// calls it with null to use the type already in the screen.
void kvldvdeviceverify(Widget*, void* client, void* call) {
    auto* a = static_cast<DeviceSpec*>(client);
    const std::int32_t type = call ? static_cast<OptionChoiceData*>(call)->value : a->type;
    const dev::DeviceType& t = dev::device_type(type);
    set_size_texts(a, t.buffer_size, t.block_size);
    kvlChangeEntry(a->buffer_entry, a->buffer);
    kvlChangeEntry(a->block_entry, a->block);
}

// The one way out of an open definition screen, after a save as well as after a cancel. The frame
// goes before the context because its fields are bound to buffers inside it. The list is rebuilt
// even when nothing was saved. Callers must not touch `a` afterwards.
void close_spec(DeviceSpec* a) {
    DeviceList* s = a->list;
    (void)kvlDestroyWidget(a->frame);
    // The device's record lock ends with the screen.
    (void)kvldb_unlock_all(s->db);
    kvllistdevrebuild(s);
    delete a;
}

void kvldvExitVerifyCB(Widget*, void* client, void*) { close_spec(static_cast<DeviceSpec*>(client)); }

void kvldvexitbutton(Widget* w, void* client, void*) {
    auto* a = static_cast<DeviceSpec*>(client);
    if (!a->changed) {
        close_spec(a);
        return;
    }
    // Only a confirmed warning closes the screen; there is no callback for the other answer, so
    // the edits stay as they are.
    msgshowwarning(w, kvlmessages, kLeaveUnsaved, msgargs, kvldvExitVerifyCB, nullptr, a, nullptr);
}

bool no_slots(const DeviceSpec* a) { return dev::slots.get(a->image.data()) == 0 && std::atoi(a->slot_text.c_str()) == 0; }

// Stores the image once the operator has confirmed. save_refusal has already filled it, so this
// must not be run without that step.
void kvldvAddModifyCB(Widget* w, void* client, void*) {
    auto* a = static_cast<DeviceSpec*>(client);
    if (std::atoi(a->slot_text.c_str()) == 0) {
        msgshowerror(w, kvlmessages, kNoSlots, msgargs);
        return;
    }
    const int db = a->list->db;
    int icc;
    if (a->existing) {
        // The record is looked up under the name it was read with, while the image already holds
        // the new one. Renaming "tape1" to "tape2" finds "tape1" and rewrites it as "tape2"; a key
        // made from a->name would miss it.
        const auto key = name_key(a->stored_name);
        icc = kvldb_modify_record(db, dev::kType, dev::kVersion, dev::kNameIndex, key.data(),
                                  static_cast<int>(key.size()), a->image.data(), static_cast<int>(a->image.size()));
    } else {
        icc = kvldb_write_record(db, dev::kType, dev::kVersion, a->image.data(), static_cast<int>(a->image.size()));
    }
    if (icc != db::ICC_OK) {
        show_status(w, kSaveFailed, icc);
        // The screen stays open and an existing device keeps its lock, so the operator can try
        // again or leave.
        return;
    }
    close_spec(a);
}

// The checks of a save, in order; the first that fails is said and the
// screen stays open with what was typed.
int save_refusal(DeviceSpec* a) {
    // The image is filled while the checks run, so a refused save can leave it partly updated. The
    // sizes, type, name, path and host are set again from the screen at the next try.
    auto* r = a->image.data();
    if (no_slots(a)) return kNoSlots;
    dev::buffer_size.set(r, std::atoi(a->buffer));
    dev::block_size.set(r, std::atoi(a->block));
    dev::type.set(r, a->type);
    // Types other than the floppy are saved with one fixed capacity; a floppy keeps the capacity
    // its record has.
    if (a->type != dev::kFloppy) dev::capacity.set(r, dev::kSavedCapacity);
    if (dev::changer_kind.get(r) != dev::kNoChanger && dev::changer_path.get(r).empty()) return kNoRobot;
    // Only the drives after the first are checked, and only as many as the record counts: with 1
    // drive no path is looked at, with 2 only that of drive 2.
    const std::int32_t drives = dev::drives.get(r);
    for (int d = 2; d <= dev::kMaxDrives; ++d)
        if (drives >= d && dev::drive_path(d).get(r).empty()) return kNoDrivePath;
    std::string host = a->host;
    // Hosts are stored in lower case, "TapeHost" as "tapehost"; the field keeps what was typed.
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!a->name[0] || !a->path[0] || host.empty()) return kIncomplete;
    dev::name.set(r, a->name);
    dev::path.set(r, a->path);
    dev::host.set(r, host);
    // An existing device that keeps its name skips this check, as the search would find its own
    // record and refuse each save. A new or renamed device is looked up without a lock, since the
    // other record is only tested for.
    if (!a->existing || a->stored_name != a->name) {
        std::array<std::uint8_t, dev::kSize> other{};
        if (defs::first_record(a->list->db, dev::kType, dev::kVersion, dev::kNameIndex, name_key(a->name), false,
                               other) == db::ICC_OK)
            return kNameTaken;
    }
    return 0;
}

// Saving takes two steps: the checks here, then the write in kvldvAddModifyCB if the operator
// confirms. Any other answer leaves the screen open.
void kvldvsavebutton(Widget* w, DeviceSpec* a) {
    if (int refusal = save_refusal(a); refusal != 0) {
        msgshowerror(w, kvlmessages, refusal, msgargs);
        return;
    }
    // A changed device is named as it was read, so in a rename the question shows the old name.
    msgsetarg(0, a->existing ? a->stored_name : std::string(a->name));
    msgshowwarning(w, kvlmessages, a->existing ? kConfirmChange : kConfirmNew, msgargs, kvldvAddModifyCB, nullptr, a,
                   nullptr);
}

// Without the write right OK only closes the screen, and whatever was typed is dropped. With it,
// an untouched screen also closes without a write, which holds for a new device too.
void kvldvokbutton(Widget* w, void* client, void*) {
    auto* a = static_cast<DeviceSpec*>(client);
    if (!may(defs::kWrite)) {
        close_spec(a);
        return;
    }
    if (no_slots(a)) {
        msgshowerror(w, kvlmessages, kNoSlots, msgargs);
        return;
    }
    if (a->changed) kvldvsavebutton(w, a);
    else close_spec(a);
}

// Makes one row, a caption and an entry bound to `bound`. That buffer needs maxlen + 1 bytes and
// must hold its starting text before the call. Edits are flagged in a->changed.
Entry* field(DeviceSpec* a, int row, int label, int width, int maxlen, int kind, const char* set, char* bound) {
    (void)kvlCreateLabel(a->frame, 1, label, 0, 0, 0, 300, row, 2, 0, 1, true);
    return kvlCreateEntry(a->frame, 0, 0, 0, row, kFieldCol, width, maxlen, kind, set, bound, bound, &a->changed,
                          true);
}

// Expects the texts and the type to be in place already, because the fields take their first
// contents from them.
void build_spec(DeviceSpec* a) {
    Frame* f = a->frame;
    a->name_entry = field(a, 2, kNameLabel, 31, 31, 3, kNameRefused, a->name);
    (void)field(a, 3, kPathLabel, 31, 31, 3, kPathRefused, a->path);
    (void)kvlCreateLabel(f, 1, kTypeLabel, 0, 0, 0, 300, 4, 2, 0, 1, true);
    // Each choice carries its type code as its value, which is what kvldvdeviceverify receives
    // when the operator picks it.
    std::vector<BarItemDesc> types;
    for (std::int32_t code : kTypeOrder)
        types.push_back({dev::device_type(code).label, nullptr, nullptr, kvldvdeviceverify, 0, 0, code});
    (void)kvlCreateOption(f, 0, 0, 300, 4, kFieldCol, 0, types.data(), static_cast<int>(types.size()), a, &a->type,
                          &a->changed, true);
    (void)field(a, 5, kHostLabel, 33, 33, 3, kHostRefused, a->host);
    a->buffer_entry = field(a, 6, kBufferLabel, kSizeDigits, kSizeDigits, 0, nullptr, a->buffer);
    // Both sizes share row 6. The block caption is given the buffer entry in place of a column,
    // and the block entry is given the caption, so the three must be created in this order.
    Label* l = kvlCreateLabel(f, 1, kBlockLabel, 0, 0, 102, 300, 6, reinterpret_cast<std::intptr_t>(a->buffer_entry),
                              0, 1, true);
    a->block_entry = kvlCreateEntry(f, 0, 102, 0, 6, reinterpret_cast<std::intptr_t>(l), kSizeDigits, kSizeDigits, 0,
                                    nullptr, a->block, a->block, &a->changed, true);
    const BarItemDesc items[] = {{kOk, nullptr, a, kvldvokbutton, 1, 0, 0},
                                 {kCancel, nullptr, a, kvldvexitbutton, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kSpecHelp), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(f, items, 3);
}

// Reads the device with its record lock into the working area.
int read_device(DeviceSpec* a, std::int32_t id) {
    const int icc = defs::first_record(a->list->db, dev::kType, dev::kVersion, dev::kIdIndex, defs::key_of({id}), true,
                                       a->image);
    // On a failure the screen's fields are left alone; the caller reports the status and releases
    // the locks.
    if (icc != db::ICC_OK) return icc;
    auto* r = a->image.data();
    // Kept apart from the editable name: it is the key of the later rewrite and shows whether the
    // name was changed.
    a->stored_name = dev::name.str(r);
    std::int32_t buffer = dev::buffer_size.get(r), block = dev::block_size.get(r);
    dev::getdevdefault(dev::type.get(r), buffer, block);
    set_size_texts(a, buffer, block);
    std::snprintf(a->name, sizeof a->name, "%s", a->stored_name.c_str());
    std::snprintf(a->path, sizeof a->path, "%s", dev::path.str(r).c_str());
    std::snprintf(a->host, sizeof a->host, "%s", dev::host.str(r).c_str());
    a->type = dev::type.get(r);
    return 0;
}

// Opens the screen for the device `id`, or for a new one when `id` is not positive. The defaults
// are set in either case, and read_device then replaces them for an existing device. The listed
// name serves the error message, as the record itself could not be read.
void kvldevicespec(Widget* parent, std::int32_t id, DeviceList* s, const std::string& listed_name) {
    auto* a = new DeviceSpec;
    a->list = s;
    kvlinitdevice(a);
    set_size_texts(a, dev::kNewBufferSize, dev::kNewBlockSize);
    std::snprintf(a->host, sizeof a->host, "%s", dev::host.str(a->image.data()).c_str());
    if (id > 0) {
        if (int icc = read_device(a, id); icc != 0) {
            msgsetarg(0, listed_name);
            msgsetarg(1, std::to_string(icc));
            msgshowerror(parent, kvlmessages, kLocked, msgargs);
            (void)kvldb_unlock_all(s->db);
            delete a;
            return;
        }
        a->existing = true;
    }
    a->frame = kvlCreateFrame(kSpecTitle, 16, 64, 3, 18, 2);
    if (!a->frame) {
        (void)kvldb_unlock_all(s->db);
        // No screen exists yet to end the lock, so this path releases it and frees the context
        // itself.
        delete a;
        return;
    }
    build_spec(a);
    (void)kvlRealizeWidget(a->frame);
    if (a->existing) kvldvdeviceverify(a->frame, a, nullptr);  // the type's default sizes
    // Cleared after the fields are built and filled, so that only what the operator does from here
    // on counts as a change.
    a->changed = 0;
    kvlFrameFocus(a->name_entry);
    // A user without the write right is told so but still gets the full screen; kvldvokbutton is
    // where the edits are held back.
    if (!may(defs::kWrite)) {
        msgsetarg(0, username);
        msgshowmessage(a->frame, kvlmessages, kLookOnly, msgargs);
    }
}

// ---- list actions ----

void kvllistdevnew(Widget* w, void* client, void*) { kvldevicespec(w, -1, static_cast<DeviceList*>(client), {}); }

void kvllistdevopen(Widget* w, void* client, void*) {
    auto* s = static_cast<DeviceList*>(client);
    if (const ListEntry* e = current_entry(s, w, kNoDevice)) kvldevicespec(w, e->value, s, entry_name(e));
}

// Runs when the delete is confirmed and owns the request. The device is first read by name with
// its lock, which fails if it is held in a definition screen elsewhere or was removed since the
// list was built. The list is rebuilt whatever the outcome, so it shows what the database now
// holds.
void kvllistdevdeleteverify(Widget* w, void* client, void*) {
    auto* d = static_cast<DeleteRequest*>(client);
    ListScreen* s = d->list;
    if (d->id > 0) {
        std::array<std::uint8_t, dev::kSize> rec{};
        if (int icc = defs::first_record(s->db, dev::kType, dev::kVersion, dev::kNameIndex, name_key(d->name), true,
                                         rec);
            icc != db::ICC_OK) {
            msgsetarg(0, d->name);
            msgsetarg(1, std::to_string(icc));
            msgshowerror(w, kvlmessages, kLocked, msgargs);
        } else {
            // The lock was taken through the name, but the delete goes by the listed id.
            const auto key = defs::key_of({d->id});
            if (int del = kvldb_delete_record(s->db, dev::kType, dev::kVersion, dev::kIdIndex, key.data(),
                                              static_cast<int>(key.size()));
                del != db::ICC_OK)
                show_status(w, kDeleteFailed, del);
        }
        (void)kvldb_unlock_all(s->db);
    }
    kvllistdevrebuild(s);
    delete d;
}

void kvllistdevdelete(Widget* w, void* client, void*) {
    auto* s = static_cast<DeviceList*>(client);
    if (!may(defs::kWrite)) {
        refuse_user(w);
        return;
    }
    const ListEntry* e = current_entry(s, w, kNoDevice);
    if (!e) return;
    std::array<std::uint8_t, defs::bdefrec::kSize> def{};
    // Looks for a backup definition that names this device. A hit only selects another warning;
    // the operator can still confirm the delete.
    const bool used = defs::first_record(s->db, defs::bdefrec::kType, defs::bdefrec::kVersion,
                                         defs::bdefrec::kDeviceIndex, defs::key_of({e->value}), false,
                                         def) == db::ICC_OK;
    ask_delete(w, new DeleteRequest{s, e->value, entry_name(e)}, used ? kUsedByDefinitions : kConfirmDelete,
               kvllistdevdeleteverify);
}

// The operations screen, like the changer volumes below, is given the list's own connection
// instead of opening another.
void kvllistdevoper(Widget* w, void* client, void*) {
    auto* s = static_cast<DeviceList*>(client);
    if (const ListEntry* e = current_entry(s, w, kNoDevice)) kvldeviceoper(w, s->db, e->value, entry_name(e));
}

void kvllistdevchanger(Widget* w, void* client, void*) {
    auto* s = static_cast<DeviceList*>(client);
    if (const ListEntry* e = current_entry(s, w, kNoDevice)) mcdvolstat(w, s->db, e->value, entry_name(e));
}

void kvllistdevquit(Widget*, void* client, void*) {
    auto* s = static_cast<DeviceList*>(client);
    close_list_screen(s);
    // The context goes last: the menu callbacks and close_list_screen both work through it.
    delete s;
}

}  // namespace

void kvllistdev(Widget* parent, const DestroyRecord* record, void*) {
    // Allocated before the menu rows because they carry it as their client data; from then on it
    // lives until Quit.
    auto* s = new DeviceList;
    const TopBarRow rows[] = {{kFileMenu, 0, nullptr, nullptr}, {kNew, 1, s, kvllistdevnew},
                              {kOpen, 1, s, kvllistdevopen},     {kDelete, 1, s, kvllistdevdelete},
                              {kOperations, 1, s, kvllistdevoper}, {kChangerVolumes, 1, s, kvllistdevchanger},
                              {kQuit, 1, s, kvllistdevquit},     {kHelp, 0, help_topic_client(kListHelp), hlphelp}};
    if (!open_list_screen(parent, s, kDeviceClass, kListTitle, rows, static_cast<int>(std::size(rows)))) {
        // open_list_screen has already closed whatever it opened, so only the context is left to
        // free.
        delete s;
        return;
    }
    // Must come before show_list_screen, which passes the entries and their count to the widget.
    kvllistdevbuildlist(s);
    // The starting columns of name, path, type and host, in the order kvllistdevbuildlist adds
    // them; the path, for example, has the 24 columns from 21 to 44.
    const int columns[] = {1, 21, 45, 60};
    show_list_screen(s, 2, 0, columns, 4, kListHeading, record);
    (void)kvlRealizeWidget(s->frame);
}

}  // namespace qor::ui
