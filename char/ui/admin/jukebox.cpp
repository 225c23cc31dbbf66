// The changer screens.  Pools belong to a changer through their media type
// (the database's pool index 70), so a changer's volumes are those of the
// pools of its device type.  Nothing here reaches a changer but through the
// changer layer: where it says that no changer can be worked from this
// machine, the screens say so and change no record.
#include "char/ui/admin/jukebox.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/ui/admin/admin.h"
#include "char/ui/admin/admin_lists.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/device.h"
#include "common/numbers.h"
#include "common/users.h"
#include "db/protocol.h"
#include "db/records_fields.h"
#include "engine/stacker.h"
#include "w/wlib.h"

namespace qor::ui {

namespace dev = db::rec::device;
namespace pool = db::rec::pool;
namespace vol = db::rec::vol;

namespace {

// Privilege classes for may_use_class: the volume list asks for read and the inventory for write
// on pools, the operations window for execute on devices.
constexpr int kDeviceClass = 5, kPoolClass = 6;
constexpr int kOk = 9, kCancel = 13, kHelp = 2, kFileMenu = 133, kQuit = 1;
constexpr int kDeviceUnreadable = 498, kNotAChanger = 985, kNoChangerHere = 1460, kChangerFailed = 1014,
              kListNoChanger = 1462;
// Names and paths are cut to this length before they go into a message.
constexpr int kNameChars = 59;


using DeviceImage = std::array<std::uint8_t, dev::kSize>;

// Reads the device with its record lock on the caller's connection; the
// failure box names the device as the opener listed it.
bool read_locked_device(Widget* parent, int db, std::int32_t id, const std::string& listed_name, DeviceImage& d) {
    // On success the record stays locked on this connection, and the window that asked for it must
    // release it when it closes. On failure all locks are dropped here, so the caller has only its
    // own structure to free.
    const int icc = defs::first_record(db, dev::kType, dev::kVersion, dev::kIdIndex, defs::key_of({id}), true, d);
    if (icc == db::ICC_OK) return true;
    (void)kvldb_unlock_all(db);
    msgsetarg(0, listed_name.substr(0, kNameChars));
    msgsetarg(1, std::to_string(icc));
    msgshowerror(parent, kvlmessages, kDeviceUnreadable, msgargs);
    return false;
}

// What the changer layer answers for a device's changer, as the operator
// is told it: true when the changer can be worked; otherwise the box says
// why (none on this machine, or the changer could not be asked).
bool changer_workable_or_box(Widget* w, const DeviceImage& d, int no_changer) {
    const std::string path = dev::changer_path.str(d.data());
    // The answer works like an errno value: 0 for workable, ENOENT or ENOTSUP for no changer here,
    // anything else a failure whose number is shown. The no_changer argument lets each screen word
    // the middle case its own way.
    const int r = dump::changer_workable(path);
    if (r == 0) return true;
    if (r == ENOENT || r == ENOTSUP) {
        msgsetarg(0, path.substr(0, kNameChars));
        msgshowmessage(w, kvlmessages, no_changer, msgargs);
    } else {
        msgsetarg(0, std::to_string(r));
        msgshowerror(w, kvlmessages, kChangerFailed, msgargs);
    }
    return false;
}

// The second argument of kvlCreateLabel tells what the third is: 1 for a catalog message number as
// here, 2 for a pointer to literal text as in captioned.
Label* caption(Frame* f, int row, int col, int message, bool shown = true) {
    return kvlCreateLabel(f, 1, message, 0, 0, 0, 300, row, col, 0, 1, shown);
}

// A caption and, right after it, a literal text.
Label* captioned(Frame* f, int row, int col, int message, const std::string& text, int width) {
    Label* l = caption(f, row, col, message);
    // The caption's own pointer goes where caption() passes a column, which ties the text's
    // position to that widget.
    return kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(text.c_str()), -1, 0, 102, 0, row,
                          reinterpret_cast<std::intptr_t>(l), width, 1, true);
}

// ---------------------------------------------------------------- changer volume list

constexpr int kListTitle = 968, kInventoryEntry = 969, kDeviceLabel = 970, kTypeLabel = 971, kSlotsLabel = 972,
              kCountLabel = 973, kBarCodeHeading = 966, kPlainHeading = 967, kListHelp = 71;
// One column in from the list's border.
constexpr int kBarCodeColumns[] = {1, 13, 35, 51, 62, 71};
// One column fewer than with bar codes. Both arrays must keep to the order in which changer_rows
// fills its texts.
constexpr int kPlainColumns[] = {3, 14, 37, 54, 63};

// State of the volume list window. It keeps a copy of the device record, whose lock is held until
// mcdvolstatquit, and it owns the entries. An open inventory form points back to it.
struct ChangerList {
    int db = -1;
    DeviceImage device{};
    int count = 0;
    ListEntry* entries = nullptr;
    List* list = nullptr;
    Frame* frame = nullptr;
    // Decides in one place whether there is a bar code column; changer_rows, the heading and the
    // column array all have to agree on it.
    bool bar_codes() const { return dev::multi_drive_model(dev::changer_model.get(device.data())); }
};

// The type is an index into the table, so 2 gives "4MM"; a value outside 0 to 4 gives an empty
// text instead of reading past the end.
const char* type_text(std::int32_t type) {
    static constexpr const char* texts[] = {"QIC", "8MM", "4MM", "9TRACK", "FLOPPY"};
    return type >= 0 && type < 5 ? texts[type] : "";
}

// One volume as the list shows it, with texts in column order. The slot must stay the first text,
// since mcdvolsortbycart reads it back from there.
struct VolumeRow {
    std::int32_t id, slot;
    std::vector<std::string> texts;
};

// The pools of the changer's device type, as {id, name}.
std::vector<std::pair<std::int32_t, std::string>> pools_of(int db, const DeviceImage& d) {
    // The result is a complete copy, so this search is over before a caller starts one on volumes.
    // A search that fails gives the same empty result as a type without pools.
    std::vector<std::pair<std::int32_t, std::string>> out;
    defs::Search pools(db, pool::kType, pool::kVersion, pool::kMediaIndex, defs::key_of({dev::type.get(d.data())}),
                       false);
    std::array<std::uint8_t, pool::kSize> p{};
    while (pools.status() == db::ICC_OK && pools.next(p) == db::ICC_OK)
        out.emplace_back(pool::pool_id.get(p.data()), pool::name.str(p.data()));
    return out;
}

// Goes pool by pool, so the rows come out grouped by pool; mcdvolbuildlist puts them into slot
// order afterwards.
std::vector<VolumeRow> changer_rows(const ChangerList* s) {
    std::vector<VolumeRow> rows;
    for (const auto& [pool_id, pool_name] : pools_of(s->db, s->device)) {
        defs::Search vols(s->db, vol::kType, vol::kVersion, vol::kPoolIndex, defs::key_of({pool_id}), false);
        std::array<std::uint8_t, vol::kSize> v{};
        while (vols.status() == db::ICC_OK && vols.next(v) == db::ICC_OK) {
            const auto* r = v.data();
            VolumeRow row{vol::volume_id.get(r), vol::slot.get(r), {}};
            row.texts = {std::to_string(row.slot), pool_name, vol::name.str(r)};
            // The only optional column. It comes fourth, so used space and expiry date move one
            // place along when it is present.
            if (s->bar_codes()) row.texts.push_back(vol::bar_code.str(r));
            row.texts.push_back(used_percent_text(volume_capacity(r), volume_free(r)));
            row.texts.push_back(volume_date_text(vol::expiry.get(r)));
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// Compares the slots as numbers: 2 against 10 gives -8, where a comparison of the texts would put
// "10" first. An entry without items counts as slot 0.
int mcdvolsortbycart(const ListEntry* a, const ListEntry* b) {
    auto slot = [](const ListEntry* e) { return e->items.empty() ? 0 : std::atoi(e->items[0].text.c_str()); };
    return slot(a) - slot(b);
}

// Collects all rows first, because the entry structure is created with their exact number. Each
// entry carries its volume id, so sorting does not separate a row from its record.
void mcdvolbuildlist(ChangerList* s) {
    const std::vector<VolumeRow> rows = changer_rows(s);
    s->entries = kvlNewListStruc(static_cast<int>(rows.size()));
    s->count = 0;
    for (const VolumeRow& row : rows) {
        std::vector<ListItemArg> items;
        for (const auto& t : row.texts) items.push_back({reinterpret_cast<std::intptr_t>(t.c_str()), lp_column});
        kvlListAddEntry(s->entries, s->count++, row.id, 0, 2, static_cast<int>(items.size()), items.data(),
                        static_cast<int>(items.size()));
    }
    (void)kvlSortListStruc(s->entries, s->count, mcdvolsortbycart, 1);
}

// Also the way out for mcdvolstat when no frame could be created. The frame goes before the
// entries, which its list was given.
void mcdvolstatquit(Widget*, void* client, void*) {
    auto* s = static_cast<ChangerList*>(client);
    (void)kvlDestroyWidget(s->frame);
    kvlFreeListStrucDirect(s->entries, s->count);
    // The device's lock goes; the connection is the device list's.
    (void)kvldb_unlock_all(s->db);
    delete s;
}

// ---------------------------------------------------------------- jukebox inventory

constexpr int kInventoryTitle = 989, kPoolLabel = 660, kFromLabel = 990, kToLabel = 991, kModeLabel = 1060,
              kLabelMode = 994, kAddMode = 995, kSlotsOnlyMode = 996, kScanning = 1015, kInventoryHelp = 72;
constexpr int kNoPools = 1012, kPoolUnreadable = 648, kBadRange = 992;
// Values the mode option stores in Inventory::mode. The third choice, slots only, uses 3.
constexpr std::int32_t kLabelUnrecorded = 1, kAddRecords = 2;

// The form's widgets write straight into pool, mode, from and to, so the structure has to live as
// long as the frame. pool_rows points at the names held in pools, so pools must not change once
// the rows are built.
struct Inventory {
    ChangerList* list = nullptr;
    std::vector<std::pair<std::int32_t, std::string>> pools;
    std::vector<BarItemDesc> pool_rows;
    std::int32_t pool = -1, mode = kLabelUnrecorded;
    // Each bound has room for three digits and the terminating zero.
    char from[4] = "1", to[4] = {}, changed = 0;
    Label* scanning = nullptr;
    Frame* frame = nullptr;
};

// Only a changer of this host whose slots can report what they hold is
// asked about them.
bool queryable(const DeviceImage& d) {
    // Both conditions must hold. The answer decides which modes mcdstatinventory offers and which
    // one is preset.
    return dev::changer_model.get(d.data()) == dev::kQueryableModel && dev::host.str(d.data()) == defs::this_host();
}

// Closes the form only; the volume list behind it and its device lock stay. mcdinventoryok calls
// it too, and d must not be used after that.
void mcdinventorycancel(Widget*, void* client, void*) {
    auto* d = static_cast<Inventory*>(client);
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

bool in_range(const char* text, std::int32_t slots) {
    // atoi gives 0 for an empty or non-numeric text, which falls below 1 and is refused like any
    // other bad slot.
    const int n = std::atoi(text);
    return n >= 1 && n <= slots;
}

void mcdinventoryok(Widget* w, void* client, void*) {
    auto* d = static_cast<Inventory*>(client);
    const int db = d->list->db;
    std::array<std::uint8_t, pool::kSize> p{};
    // The pool was read when the form opened and may have gone since, so it is looked up again,
    // without a lock, before anything else.
    if (int icc = defs::first_record(db, pool::kType, pool::kVersion, pool::kIdIndex, defs::key_of({d->pool}), false,
                                     p);
        icc != db::ICC_OK) {
        // Taken before the form is closed, because d is deleted by then; the box is put on the
        // list window, which stays.
        Widget* parent = d->list->frame;
        mcdinventorycancel(w, d, nullptr);
        show_status(parent, kPoolUnreadable, icc);
        return;
    }
    const std::int32_t slots = dev::slots.get(d->list->device.data());
    // A bad range leaves the form open, so the operator can correct it.
    if (!in_range(d->from, slots) || !in_range(d->to, slots)) {
        msgshowerror(w, kvlmessages, kBadRange, msgargs);
        return;
    }
    kvlFrameRealize(d->frame, d->scanning);
    win_refresh();
    // The device and the parent are copied out first, because mcdinventorycancel deletes d and the
    // changer is asked only after that.
    const DeviceImage device = d->list->device;
    Widget* parent = d->list->frame;
    mcdinventorycancel(w, d, nullptr);
    // No slot's record is touched before the changer has been found
    // workable, so nothing is half done when it is not.
    if (!changer_workable_or_box(parent, device, kNoChangerHere)) return;
    kvlNotImplemented(parent, "The slot scan of a changer that can be worked");
}

// Opens the inventory form with the first pool, slots 1 to the device's last and a suitable mode
// already filled in. Seeing the list needs only read rights; this asks for write.
void mcdstatinventory(Widget* w, void* client, void*) {
    auto* s = static_cast<ChangerList*>(client);
    if (!may_use_class(kPoolClass, defs::kWrite)) {
        refuse_user(w);
        return;
    }
    auto* d = new Inventory;
    d->list = s;
    d->pools = pools_of(s->db, s->device);
    // Without a pool of the changer's device type there is nothing to choose from, so the form is
    // not opened.
    if (d->pools.empty()) {
        delete d;
        msgshowerror(w, kvlmessages, kNoPools, msgargs);
        return;
    }
    // The loop must bind by reference: each row keeps the pointer from name.c_str(), and a copy
    // would be gone after its turn of the loop.
    for (const auto& [id, name] : d->pools) d->pool_rows.push_back({0, name.c_str(), d, nullptr, 0, 1, id});
    d->pool = d->pools.front().first;
    // Clamped so that it fits the three-digit buffer: 1200 slots are shown as 999, a negative
    // count as 0.
    std::snprintf(d->to, sizeof d->to, "%d", std::clamp(dev::slots.get(s->device.data()), 0, 999));
    const bool asks = queryable(s->device);
    d->mode = asks ? kAddRecords : kLabelUnrecorded;
    d->frame = kvlCreateFrame(kInventoryTitle, 12, 36, 12, 22, 2);
    if (!d->frame) {
        delete d;
        return;
    }
    (void)caption(d->frame, 2, 2, kPoolLabel);
    (void)kvlCreateOption(d->frame, 0, 0, 300, 2, 12, 0, d->pool_rows.data(), static_cast<int>(d->pool_rows.size()),
                          d, &d->pool, &d->changed, true);
    (void)caption(d->frame, 3, 2, kFromLabel);
    (void)kvlCreateEntry(d->frame, 0, 0, 0, 3, 13, 3, 3, 0, nullptr, d->from, d->from, &d->changed, true);
    (void)caption(d->frame, 3, 18, kToLabel);
    (void)kvlCreateEntry(d->frame, 0, 0, 0, 3, 23, 3, 3, 0, nullptr, d->to, d->to, &d->changed, true);
    (void)caption(d->frame, 4, 2, kModeLabel);
    // A changer that cannot be asked about its slots gets this one mode; the two that depend on
    // asking are added below.
    std::vector<BarItemDesc> modes{{kLabelMode, nullptr, d, nullptr, 0, 0, kLabelUnrecorded}};
    if (asks) {
        modes.push_back({kAddMode, nullptr, d, nullptr, 0, 0, kAddRecords});
        modes.push_back({kSlotsOnlyMode, nullptr, d, nullptr, 0, 0, 3});
    }
    (void)kvlCreateOption(d->frame, 0, 0, 300, 4, 12, 0, modes.data(), static_cast<int>(modes.size()), d, &d->mode,
                          &d->changed, true);
    // Created hidden; mcdinventoryok shows it.
    d->scanning = caption(d->frame, 6, 2, kScanning, false);
    const BarItemDesc items[] = {{kOk, nullptr, d, mcdinventoryok, 1, 0, 0},
                                 {kCancel, nullptr, d, mcdinventorycancel, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kInventoryHelp), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(d->frame, items, 3);
    (void)kvlRealizeWidget(d->frame);
}

// ---------------------------------------------------------------- device operations

constexpr int kOperTitle = 949, kOperLabel = 950, kSlotLabel = 958, kDriveLabel = 959, kElementLabel = 960,
              kMoving = 961, kEjecting = 962, kNoDrive = 963, kDriveUnopenable = 964, kNotOffLine = 1461,
              kBadSlot = 974, kBadDrive = 975, kBadElement = 976, kNotATapeDrive = 1058, kOtherHost = 1059,
              kNoRight = 898, kOperHelp = 70;

// The values other than f_none also index number, labels and fields in DeviceOps, so their order
// must match all three.
enum Field { f_none = -1, f_slot = 0, f_drive = 1, f_element = 2 };

// One choice in the operations window: its number, its catalog text, and the fields it takes from
// and moves to. Ejecting has only a source.
struct Operation {
    int value, text;
    Field source, destination;
};
// The numbers are repeated in device_operation_check, which knows that 2, 3, 6 and 7 use a slot, 1
// to 5 a drive and 4 to 7 the element. A change here must be made there as well.
constexpr Operation kOperations[] = {
    {1, 951, f_drive, f_none},     {2, 952, f_slot, f_drive},      {3, 953, f_drive, f_slot},
    {4, 954, f_element, f_drive},  {5, 955, f_drive, f_element},   {6, 956, f_element, f_slot},
    {7, 957, f_slot, f_element},
};

const Operation& operation(int value) {
    for (const auto& o : kOperations)
        if (o.value == value) return o;
    // An unknown number falls back to the first entry, so the reference is always valid.
    return kOperations[0];
}

// State of the operations window, deleted by kvloperexitbutton. The option writes op, while
// previous remembers whose fields are on the screen.
struct DeviceOps {
    int db = -1;
    DeviceImage device{};
    std::int32_t op = 1, previous = 1;
    // The entries edit these texts directly. The initial "1" matters for a field that is never
    // shown: with a single drive, number[f_drive] stays "1" and passes the check.
    char number[3][4] = {"1", "1", "1"};  // slot, drive, element
    char changed = 0;
    // One field of each kind: an operation names its source and its
    // destination, which are never of the same kind.
    std::array<Widget*, 3> labels{};
    std::array<Entry*, 3> fields{};
    Label *moving = nullptr, *ejecting = nullptr;
    Frame* frame = nullptr;
    // A record that gives no drive count is taken to have one drive, so drive 1 can still be
    // named.
    std::int32_t drives() const { return std::max<std::int32_t>(dev::drives.get(device.data()), 1); }
    bool changer() const { return dev::changer_kind.get(device.data()) == dev::kSlotChanger; }
};

// What an operation shows: drive fields only for two drives or more.
bool shows(const DeviceOps* d, Field f) { return f != f_none && (f != f_drive || d->drives() > 1); }

// Shows or hides what one operation needs, a label together with its entry. Sides that shows()
// rules out are left alone both ways, so hiding exactly undoes showing.
void show_fields(DeviceOps* d, int value, bool shown) {
    const Operation& o = operation(value);
    for (Field side : {o.source, o.destination}) {
        if (!shows(d, side)) continue;
        const auto f = static_cast<std::size_t>(side);
        for (Widget* w : {d->labels[f], static_cast<Widget*>(d->fields[f])}) {
            if (shown) kvlFrameRealize(d->frame, w);
            else kvlFrameUnrealize(d->frame, w);
        }
    }
}

void kvlopersetup(Widget*, void* client, void*) {
    auto* d = static_cast<DeviceOps*>(client);
    // Hiding comes first because two operations may share fields: going from 2 to 3 hides slot and
    // drive and shows both again. In the other order the shared fields would end up hidden.
    show_fields(d, d->previous, false);
    show_fields(d, d->op, true);
    d->previous = d->op;
}

// Releases the device lock taken by read_locked_device but leaves the connection open.
// kvldeviceoper also uses it when the frame could not be created.
void kvloperexitbutton(Widget*, void* client, void*) {
    auto* d = static_cast<DeviceOps*>(client);
    (void)kvlDestroyWidget(d->frame);
    (void)kvldb_unlock_all(d->db);
    delete d;
}

// At most one of the two is set, as a failed open returns before the drive is told to go off line.
// Both hold errno values, 0 meaning success.
struct EjectResult {
    int open_error = 0;     // the drive could not be opened
    int offline_error = 0;  // it opened but did not go off line
};

// Takes a tape drive off line, which ejects its tape.
EjectResult kvloperejecttape(const std::string& path) {
    // The drive layer is written ::qor::dev because plain dev in this file is the alias for the
    // device record.
    EjectResult r;
    ::qor::dev::Volume v(::qor::dev::dev_open(path.c_str(), O_RDWR | O_NONBLOCK));
    if (!v) {
        // errno is copied at once, since a later call may overwrite it.
        r.open_error = errno;
        return r;
    }
    if (::qor::dev::dev_mtop(v.get(), MTOFFL, 1) != 0) r.offline_error = errno;
    return r;
}

void take_off_line(Widget* w, DeviceOps* d, int drive) {
    // The label has to be drawn with win_refresh before the eject, which runs inside this callback
    // and returns only when it is done.
    kvlFrameRealize(d->frame, d->ejecting);
    win_refresh();
    const std::string path = dev::drive_path(drive).str(d->device.data());
    const EjectResult r = kvloperejecttape(path);
    kvlFrameUnrealize(d->frame, d->ejecting);
    msgsetarg(0, path.substr(0, kNameChars));
    if (r.open_error != 0) {
        // ENOENT means there is no such device file; any other error means the file is there but
        // could not be opened. Each has its own message.
        msgshowerror(w, kvlmessages, r.open_error == ENOENT ? kNoDrive : kDriveUnopenable, msgargs);
    } else if (r.offline_error != 0) {
        // The drive would stay loaded while the operator believes it ejected.
        msgsetarg(1, std::to_string(r.offline_error));
        msgshowerror(w, kvlmessages, kNotOffLine, msgargs);
    }
}

void kvloperokbutton(Widget* w, void* client, void*) {
    auto* d = static_cast<DeviceOps*>(client);
    // Checked on every OK, because kvldeviceoper opens the window even for a user without the
    // right and only says so.
    if (!may_use_class(kDeviceClass, defs::kExecute)) {
        msgsetarg(0, username);
        msgshowmessage(w, kvlmessages, kNoRight, msgargs);
        return;
    }
    const int slot = std::atoi(d->number[f_slot]), drive = std::atoi(d->number[f_drive]),
              element = std::atoi(d->number[f_element]);
    // The check returns the catalog number of the fitting message, so a nonzero result can be
    // shown directly. The window stays open for a correction.
    if (int message = device_operation_check(d->op, slot, drive, element, dev::slots.get(d->device.data()),
                                             d->drives());
        message != 0) {
        msgshowerror(w, kvlmessages, message, msgargs);
        return;
    }
    // Ejecting works on the drive itself and needs no changer, so it also serves a plain tape
    // drive and leaves before the changer is asked.
    if (d->op == 1) {
        take_off_line(w, d, drive);
        return;
    }
    kvlFrameRealize(d->frame, d->moving);
    win_refresh();
    const bool workable = changer_workable_or_box(w, d->device, kNoChangerHere);
    kvlFrameUnrealize(d->frame, d->moving);
    if (workable) kvlNotImplemented(w, "Moves of a changer that can be worked");
}

void build_operations(DeviceOps* d) {
    Frame* f = d->frame;
    const std::string name = dev::name.str(d->device.data());
    (void)kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(name.c_str()), -1, 0, 0, 200, 1, 1, -1, 3, true);
    // Both notices share row 2; they are created hidden and only one is shown at a time.
    d->ejecting = caption(f, 2, 2, kEjecting, false);
    d->moving = caption(f, 2, 2, kMoving, false);
    (void)caption(f, 3, 2, kOperLabel);
    std::vector<BarItemDesc> ops;
    const std::int32_t model = dev::changer_model.get(d->device.data());
    for (const auto& o : kOperations) {
        // Ejecting is offered for any device, slot and drive moves for a slot changer, and the
        // four element moves only when its model has several drives. An ordinary slot changer thus
        // gets operations 1 to 3.
        const bool offered = o.value == 1 || (d->changer() && (o.value <= 3 || dev::multi_drive_model(model)));
        if (offered) ops.push_back({o.text, nullptr, d, kvlopersetup, 0, 0, o.value});
    }
    (void)kvlCreateOption(f, 0, 0, 300, 3, 14, 0, ops.data(), static_cast<int>(ops.size()), d, &d->op, &d->changed,
                          true);
    // In the order of Field, since the loop uses k to index labels, fields and number alike.
    static constexpr int kFieldLabels[] = {kSlotLabel, kDriveLabel, kElementLabel};
    for (std::size_t k = 0; k < 3; ++k) {
        const int row = 5 + static_cast<int>(k);
        // Every field is created hidden on a row of its own, 5 to 7; show_fields then brings up
        // those the chosen operation needs.
        d->labels[k] = caption(f, row, 2, kFieldLabels[k], false);
        d->fields[k] = kvlCreateEntry(f, 0, 0, 0, row, 14, 3, 3, 0, nullptr, d->number[k], d->number[k], &d->changed,
                                      false);
    }
    const BarItemDesc items[] = {{kOk, nullptr, d, kvloperokbutton, 1, 0, 0},
                                 {kCancel, nullptr, d, kvloperexitbutton, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kOperHelp), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(f, items, 3);
}

}  // namespace

std::string used_percent_text(double capacity, double free_space) {
    // Without a known capacity there is no percentage, and the column stays empty instead of
    // dividing by zero.
    if (capacity <= 0) return {};
    // Used space is what is not free, rounded to a whole number: capacity 200 with 50 free gives
    // 100 - 25 = "75%".
    return std::to_string(static_cast<long>(std::lround(100.0 - free_space * 100.0 / capacity))) + "%";
}

// Returns 0 or the message for the first bad number, tested in the order slot, drive, element.
// With 10 slots, operation 2 on slot 12 gives kBadSlot even if the drive is wrong too.
int device_operation_check(int op, int slot, int drive, int element, std::int32_t slots, std::int32_t drives) {
    const bool uses_slot = op == 2 || op == 3 || op == 6 || op == 7;
    if (uses_slot && (slot < 1 || slot > slots)) return kBadSlot;
    // A drive count below 1 is treated as 1, in line with DeviceOps::drives().
    if (op >= 1 && op <= 5 && (drive < 1 || drive > std::max<std::int32_t>(drives, 1))) return kBadDrive;
    // The only element that can be named is number 1.
    if (op >= 4 && op <= 7 && element != 1) return kBadElement;
    return 0;
}

// Opens the volume list of one changer on the caller's connection. Once the frame exists, the
// structure and the device lock belong to the window and go with mcdvolstatquit.
void mcdvolstat(Widget* parent, int db, std::int32_t device_id, const std::string& listed_name) {
    if (!may_use_class(kPoolClass, defs::kRead)) {
        refuse_user(parent);
        return;
    }
    auto* s = new ChangerList;
    s->db = db;
    if (!read_locked_device(parent, db, device_id, listed_name, s->device)) {
        delete s;
        return;
    }
    if (dev::changer_kind.get(s->device.data()) != dev::kSlotChanger) {
        (void)kvldb_unlock_all(db);
        // The name is read out of s->device, so the message has to be built before s is deleted.
        msgsetarg(0, dev::name.str(s->device.data()).substr(0, kNameChars));
        msgshowerror(parent, kvlmessages, kNotAChanger, msgargs);
        delete s;
        return;
    }
    // Built before any widget, because the count label and the list are both created from its
    // result.
    mcdvolbuildlist(s);
    s->frame = kvlCreateFrame(kListTitle, 24, 80, 0, 0, 1);
    if (!s->frame) {
        mcdvolstatquit(parent, s, nullptr);
        return;
    }
    const TopBarRow rows[] = {{kFileMenu, 0, nullptr, nullptr},
                              {kInventoryEntry, 1, s, mcdstatinventory},
                              {kQuit, 1, s, mcdvolstatquit},
                              {kHelp, 0, help_topic_client(kListHelp), hlphelp}};
    (void)kvlCreateTopBar(s->frame, rows, static_cast<int>(std::size(rows)));
    const auto* r = s->device.data();
    (void)captioned(s->frame, 3, 1, kDeviceLabel, dev::name.str(r), 20);
    (void)captioned(s->frame, 3, 32, kTypeLabel, type_text(dev::type.get(r)), 7);
    (void)captioned(s->frame, 3, 46, kSlotsLabel, std::to_string(dev::slots.get(r)), 4);
    (void)captioned(s->frame, 3, 60, kCountLabel, std::to_string(s->count), 6);
    // One answer picks the heading, the number of columns and their positions, so they match the
    // rows that changer_rows built.
    const bool bar = s->bar_codes();
    const std::string heading = widget_text(bar ? kBarCodeHeading : kPlainHeading, nullptr, nullptr);
    s->list = kvlCreateList(s->frame, 0, 0, 200, 200, 4, 0, 0, 0, s->count, bar ? 6 : 5,
                            bar ? kBarCodeColumns : kPlainColumns, s->entries, heading.c_str(), 0, 0, true);
    (void)kvlRealizeWidget(s->frame);
    // The list shows the records' slots; whether the changer agrees can only
    // be asked of a changer this machine can work.
    (void)changer_workable_or_box(s->frame, s->device, kListNoChanger);
}

// Opens the operations window for one tape device, with the record locked until the window closes.
void kvldeviceoper(Widget* parent, int db, std::int32_t device_id, const std::string& listed_name) {
    auto* d = new DeviceOps;
    d->db = db;
    if (!read_locked_device(parent, db, device_id, listed_name, d->device)) {
        delete d;
        return;
    }
    const auto* r = d->device.data();
    const std::int32_t type = dev::type.get(r);
    int refusal = type == dev::k8mm || type == dev::kDds ? 0 : kNotATapeDrive;
    // The drive is opened by its path on this machine, so a device of another host is refused. The
    // type is tested first, and its refusal takes precedence.
    if (refusal == 0 && dev::host.str(r) != defs::this_host()) refusal = kOtherHost;
    if (refusal != 0) {
        (void)kvldb_unlock_all(db);
        msgsetarg(0, dev::name.str(r).substr(0, kNameChars));
        msgshowerror(parent, kvlmessages, refusal, msgargs);
        delete d;
        return;
    }
    const bool wide = dev::multi_drive_model(dev::changer_model.get(r));
    // Without a changer ejecting is the only operation, with at most the drive field to show, so a
    // smaller frame is enough.
    d->frame = d->changer() ? kvlCreateFrame(kOperTitle, 13, wide ? 55 : 50, 3, 18, 2)
                            : kvlCreateFrame(kOperTitle, 9, 30, 3, 18, 2);
    if (!d->frame) {
        kvloperexitbutton(parent, d, nullptr);
        return;
    }
    build_operations(d);
    (void)kvlRealizeWidget(d->frame);
    // All fields were created hidden, so those of the first operation are shown here; with a
    // single drive that is none.
    show_fields(d, d->op, true);
    if (!may_use_class(kDeviceClass, defs::kExecute)) {
        msgsetarg(0, username);
        msgshowmessage(d->frame, kvlmessages, kNoRight, msgargs);
    }
}

}  // namespace qor::ui
