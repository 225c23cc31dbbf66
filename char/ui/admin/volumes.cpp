// The volumes of one pool: the summary lists them with their use, and the
// volume dialog makes a new volume of the pool (with the pool's next name)
// or changes a stored one.  A stored volume open in the dialog holds its
// record lock; a volume that a job's records name is not deleted.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/ui/admin/admin.h"
#include "char/ui/admin/admin_lists.h"
#include "char/ui/admin/labelling.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/numbers.h"
#include "common/users.h"
#include "db/protocol.h"
#include "db/records_fields.h"
#include "engine/volrecords.h"
#include "engine/tapefile.h"

namespace qor::ui {

namespace pool = db::rec::pool;
namespace vol = db::rec::vol;
namespace voluse = db::rec::voluse;
namespace dev = db::rec::device;

namespace {

constexpr int kSummaryTitle = 659, kFileMenu = 133, kNew = 134, kOpen = 135, kDelete = 52, kQuit = 1, kHelp = 2,
              kSummaryHelp = 47, kListHeading = 665;
// Captions of the four values above the summary's list.
constexpr int kPoolLabel = 660, kMediaLabel = 999, kUsedLabel = 661, kAutomaticLabel = 632;
constexpr int kNewTitle = 670, kOldTitle = 664, kNewHeading = 652, kDialogMedia = 654, kSlotLabel = 667,
              kChangerTextLabel = 668, kNameLabel = 653, kUsesLabel = 656, kMaxUsesLabel = 666, kTextLabel = 657,
              kOk = 9, kCancel = 13, kDialogHelp = 48;
constexpr int kPoolMissing = 658, kNoVolume = 649, kInUse = 673, kConfirmDelete = 674, kUnreadable = 651,
              kSaveFailed = 499, kLookOnly = 768, kDeviceFailed = 614, kIncomplete = 669,
              kNameTaken = 672, kNoUses = 686;
// Volumes are guarded by the class of pools: the right to write pools is the right to make, change
// or delete their volumes.
constexpr int kPoolClass = 6;
// Goes with entry kind 3 for the name and the free texts; the maximum uses take kind 2 with the
// ten digits instead.
constexpr const char* kRefused = "*()!'<>=:;{}";
// One column in from the list's border.
constexpr int kColumns[] = {1, 16, 24, 40, 50};
// Captions start at column 2 and values at 18, so the two stand in line down the dialog.
constexpr int kFieldCol = 18, kValueWidth = 16;
// The results of the pool's next name besides 0.
constexpr int kNoDatabase = 1, kNoPool = 2, kSearchFailed = 3;


bool may(int wanted) { return may_use_class(kPoolClass, wanted); }

// Byte counts are held as doubles, since a pool's total can pass 32 bits. The text has no
// decimals: 2500000.0 gives "2500000".
std::string whole(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", bytes);
    return text;
}

std::string media_text(std::int32_t code) { return widget_text(dev::device_type(code).label, nullptr, nullptr); }

// One summary per open window, passed as client to its menu rows. It must outlive the volume
// dialogs, which point back to it, and is freed by vpvolsumQuit.
struct Summary : ListScreen {
    std::int32_t pool_id = 0;
    // Bytes used in the whole pool, worked out anew with each build of the list.
    double used = 0;
    // Set when vpvolsummary creates the labels, so vpvolsumUpdateScreen may run only after that.
    Label* used_label = nullptr;
    DestroyRecord closed;  // the pool list's refresh
};

// Makes one row per volume of the pool and adds up the use in the same pass. Freeing the earlier
// entries is left to the caller.
void vpvolsumbuildlist(Summary* s) {
    defs::Search search(s->db, vol::kType, vol::kVersion, vol::kPoolIndex, defs::key_of({s->pool_id}), false);
    // A failed search counts as no volumes: the list is then empty and the use 0.
    const int found = search.status() == db::ICC_OK ? search.count() : 0;
    s->entries = kvlNewListStruc(found);
    s->count = 0;
    double capacity = 0, free_space = 0;
    std::array<std::uint8_t, vol::kSize> rec{};
    for (int i = 0; i < found; ++i) {
        // A read that fails before the count is reached ends the list there; s->count and the
        // totals then cover the rows read so far.
        if (search.next(rec) != db::ICC_OK) break;
        const auto* r = rec.data();
        const std::string name = vol::name.str(r), media = media_text(vol::device_type.get(r)),
                          used = volume_used_text(volume_capacity(r), volume_free(r)),
                          date = volume_date_text(vol::expiry.get(r)), text = vol::pool_text.str(r);
        // The volume's id is the row's value, by which open and delete find the record. The five
        // cells follow the order of kColumns.
        kvlListAddEntry(s->entries, s->count++, vol::volume_id.get(r), 0, 2, 5,
                        {{reinterpret_cast<std::intptr_t>(name.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(media.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(used.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(date.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(text.c_str()), lp_column}});
        capacity += volume_capacity(r);
        free_space += volume_free(r);
    }
    // Two volumes of 100 and 50 bytes with 30 and 50 free give 150 - 80 = 70 used.
    s->used = capacity - free_space;
}

void vpvolsumUpdateScreen(Summary* s) {
    // The old entries must go first, because the build puts new ones in s->entries. The label
    // comes last, as it shows the total that the build works out.
    kvlFreeListStruc(s->list);
    vpvolsumbuildlist(s);
    kvlListChangeDisplay(s->list, s->count, -1, nullptr, s->entries, nullptr, nullptr, -1);
    const std::string used = whole(s->used);
    kvlChangeLabel(s->used_label, 2, reinterpret_cast<std::intptr_t>(used.c_str()));
}

// ---- the volume dialog ----

struct VolumeDialog {
    // Not owned; it gives the dialog its database connection and pool and is refreshed after a
    // save.
    Summary* summary = nullptr;
    // Below 1 means a volume not yet stored. The same test decides whether there is a record lock
    // to give back.
    std::int32_t id = -1;
    // The record as it will be written. Fields without an entry in the dialog keep the value they
    // were read with.
    std::array<std::uint8_t, vol::kSize> image{};
    // Filled for a new volume only, as the source of its defaults and of the media type that
    // devices must match.
    std::array<std::uint8_t, pool::kSize> pool_image{};
    // The entries write straight into these buffers. Each has one byte more than its entry's
    // length, such as 4 digits in slot[5] and 6 characters in name[7].
    char capacity[32] = {}, uses[4] = {}, max_uses[4] = {}, slot[5] = {}, name[7] = {}, text[15] = {},
         changer_text[15] = {};
    // The chosen device's id, or -1 when the pool's media type has no device.
    std::int32_t device = -1;
    std::vector<std::int32_t> device_ids;
    // Runs parallel to device_ids, and keeps the names alive for the option items that point to
    // them.
    std::vector<std::string> device_names;
    Label* media = nullptr;
    Widget *slot_label = nullptr, *slot_entry = nullptr, *changer_label = nullptr, *changer_entry = nullptr;
    // Stays null for a stored volume, whose name is shown as a label and cannot be changed.
    Entry* name_entry = nullptr;
    Frame* frame = nullptr;
    char changed = 0;
    bool is_new() const { return id < 1; }
};

void close_volume_dialog(VolumeDialog* d) {
    (void)kvlDestroyWidget(d->frame);
    // The stored volume's record lock goes with the dialog.
    if (!d->is_new()) (void)kvldb_unlock_all(d->summary->db);
    // The dialog is gone after this, so a caller that still needs the summary takes its pointer
    // beforehand.
    delete d;
}

// Returns the pool's next free name, or an empty string after showing why there is none. The
// message argument is the result's own number, so 1 and 2 share a text yet can be told apart.
std::string next_volid_or_box(Widget* parent, int db, std::int32_t pool_id) {
    std::string name;
    int icc = 0;
    const int result = dump::get_next_pool_vol_name(db, pool_id, name, icc);
    if (result == 0) return name;
    if (result == kNoDatabase || result == kNoPool) {
        msgsetarg(0, std::to_string(result));
        msgshowerror(parent, kvlmessages, kPoolMissing, msgargs);
    } else if (result == kSearchFailed) {
        msgsetarg(0, "3");
        msgshowerror(parent, kvlmessages, kUnreadable, msgargs);
    }
    return {};
}

// Sets the free space equal to the capacity, which is right only for a volume with nothing on it,
// so stored volumes must not pass through here.
void set_capacity(VolumeDialog* d, double megabytes) {
    std::int32_t high = 0, low = 0;
    fp_to_hl(megabytes * 1000000.0, high, low);
    auto* r = d->image.data();
    vol::capacity_millions.set(r, high);
    vol::capacity_rest.set(r, low);
    vol::remaining_millions.set(r, high);
    vol::remaining_rest.set(r, low);
    // The text counts in units of 1000000 bytes. 2.5 becomes "2.50", and OK turns that back into
    // 2500000 bytes.
    std::snprintf(d->capacity, sizeof d->capacity, "%.2f", megabytes);
}

// Fills the dialog for a new volume of the pool, or reads the stored one
// with its record lock: 0 or the database's status.
int kvlinitvoledit(Widget* parent, VolumeDialog* d) {
    auto* r = d->image.data();
    const int db = d->summary->db;
    if (d->is_new()) {
        // An empty name does not stop the dialog: the user can type one, and OK refuses until
        // there is one.
        const std::string name = next_volid_or_box(parent, db, d->summary->pool_id);
        if (int icc = defs::first_record(db, pool::kType, pool::kVersion, pool::kIdIndex,
                                         defs::key_of({d->summary->pool_id}), false, d->pool_image);
            icc != db::ICC_OK)
            return icc;
        const auto* p = d->pool_image.data();
        // The pool supplies the defaults. Media type and capacity may be replaced once a device is
        // chosen.
        vol::volume_id.set(r, -1);
        vol::pool_id.set(r, d->summary->pool_id);
        vol::device_type.set(r, pool::media_type.get(p));
        set_capacity(d, dump::medium_size(pool::media_type.get(p)));
        vol::max_uses.set(r, pool::max_uses.get(p));
        vol::name.set(r, name);
        // Cut to 14 characters, which is what the dialog's entry and buffer can hold.
        vol::pool_text.set(r, pool::text.str(p).substr(0, sizeof d->text - 1));
    } else {
        // The true asks for the lock, so whoever called must unlock when the dialog is given up.
        if (int icc = defs::first_record(db, vol::kType, vol::kVersion, vol::kIdIndex, defs::key_of({d->id}), true,
                                         d->image);
            icc != db::ICC_OK)
            return icc;
        std::snprintf(d->capacity, sizeof d->capacity, "%.2f", volume_capacity(r) / 1000000.0);
    }
    // New and stored volumes meet here: the texts are made from the record image, so the image
    // must be complete first.
    std::snprintf(d->uses, sizeof d->uses, "%d", vol::use_count.get(r));
    std::snprintf(d->max_uses, sizeof d->max_uses, "%d", vol::max_uses.get(r));
    std::snprintf(d->slot, sizeof d->slot, "%d", vol::slot.get(r));
    std::snprintf(d->name, sizeof d->name, "%s", vol::name.str(r).c_str());
    std::snprintf(d->text, sizeof d->text, "%s", vol::pool_text.str(r).c_str());
    std::snprintf(d->changer_text, sizeof d->changer_text, "%s", vol::changer_text.str(r).c_str());
    return 0;
}

// Slot and changer text mean something only for a changer, so their captions and entries appear
// and vanish together.
void show_changer_fields(VolumeDialog* d, bool shown) {
    for (Widget* w : {d->slot_label, d->slot_entry, d->changer_label, d->changer_entry}) {
        if (!w) continue;
        if (shown) kvlFrameRealize(d->frame, w);
        else kvlFrameUnrealize(d->frame, w);
    }
}

// A device chosen for a new volume: its type, its capacity and, for a
// changer, a slot.
void kvlvoleditdeviceverify(Widget* w, void* client, void* call) {
    auto* d = static_cast<VolumeDialog*>(client);
    // Called by the option with the choice made, or directly without call data, when the device
    // already held in the dialog is used.
    const std::int32_t id = call ? static_cast<OptionChoiceData*>(call)->value : d->device;
    std::array<std::uint8_t, dev::kSize> rec{};
    // If the device cannot be read, the dialog keeps the previous type, capacity and slot.
    if (int icc = defs::first_record(d->summary->db, dev::kType, dev::kVersion, dev::kIdIndex, defs::key_of({id}),
                                     false, rec);
        icc != db::ICC_OK) {
        show_status(w, kDeviceFailed, icc);
        return;
    }
    const auto* r = rec.data();
    auto* v = d->image.data();
    vol::device_type.set(v, dev::type.get(r));
    if (d->media) {
        const std::string text = media_text(dev::type.get(r));
        kvlChangeLabel(d->media, 2, reinterpret_cast<std::intptr_t>(text.c_str()));
    }
    // The device's own capacity wins when it is above 0; otherwise the usual size of its medium is
    // taken.
    const std::int32_t own = dev::capacity.get(r);
    set_capacity(d, own > 0 ? own : dump::medium_size(dev::type.get(r)));
    const bool changer = dev::changer_kind.get(r) != dev::kNoChanger;
    // A changer starts at slot 1, and slot 0 stands for no changer. Image and text are set
    // together so that they agree.
    vol::slot.set(v, changer ? 1 : 0);
    std::snprintf(d->slot, sizeof d->slot, "%d", changer ? 1 : 0);
    // Cleared without a changer, so that hidden text does not reach the record. Going from one
    // changer to another keeps what was typed.
    if (!changer) d->changer_text[0] = 0;
    if (auto* e = static_cast<Entry*>(d->slot_entry)) kvlChangeEntry(e, d->slot);
    if (auto* e = static_cast<Entry*>(d->changer_entry)) kvlChangeEntry(e, d->changer_text);
    show_changer_fields(d, changer);
}

// The key joins the name, padded with zero bytes to its full width, and the pool's id. The same
// name in another pool is therefore no clash.
bool name_taken(VolumeDialog* d) {
    std::vector<std::uint8_t> key(vol::kNameKeySize, 0);
    const std::string_view name(d->name);
    std::copy(name.begin(), name.end(), key.begin());
    layout::put_i32(&key[vol::kNameWidth], d->summary->pool_id);
    std::array<std::uint8_t, vol::kSize> rec{};
    return defs::first_record(d->summary->db, vol::kType, vol::kVersion, vol::kNameIndex, key, false, rec) ==
           db::ICC_OK;
}

// The labelling of the new volume writes its record; after each volume
// labelled the dialog proposes the pool's next name and slot, and the
// summary lists what was labelled.
void label_new_volume(Widget* w, VolumeDialog* d) {
    auto batch = std::make_shared<LabelBatch>();
    batch->pool_id = d->summary->pool_id;
    // Takes the record as it stands, so the dialog's values must have been stored in the image
    // before.
    batch->volume = d->image;
    batch->capacity = d->capacity;
    batch->uses = d->uses;
    batch->max_uses = d->max_uses;
    batch->slot = d->slot;
    batch->device_id = d->device;
    batch->name_entry = d->name_entry;
    Summary* s = d->summary;
    // Keeps pointers to the dialog and the summary, so both must still exist when it is called.
    // The list is refreshed first, then the next name and slot are put in the entries.
    batch->labelled = [d, s](const std::string& name, int slot) {
        vpvolsumUpdateScreen(s);
        std::snprintf(d->name, sizeof d->name, "%s", name.c_str());
        if (d->name_entry) kvlChangeEntry(d->name_entry, d->name);
        // The bounds fit slot[5]: 9999 fills four digits and the end mark, while 10000 would be
        // cut to "1000". Other values leave the slot as it was.
        if (slot > 0 && slot < 10000) {
            std::snprintf(d->slot, sizeof d->slot, "%d", slot);
            if (auto* e = static_cast<Entry*>(d->slot_entry)) kvlChangeEntry(e, d->slot);
        }
    };
    (void)kvlvollabel(w, std::move(batch));
}

void kvlvoleditquit(Widget*, void* client, void*) { close_volume_dialog(static_cast<VolumeDialog*>(client)); }

void kvlvoleditok(Widget* w, void* client, void*) {
    auto* d = static_cast<VolumeDialog*>(client);
    // Without the right to write, OK just closes the dialog and stores nothing.
    if (!may(defs::kWrite)) {
        close_volume_dialog(d);
        return;
    }
    if (d->is_new()) {
        // These four must be filled for a new volume. Slot and texts may stay empty; an empty slot
        // is stored as 0.
        if (!d->name[0] || !d->capacity[0] || !d->uses[0] || !d->max_uses[0]) {
            msgshowerror(w, kvlmessages, kIncomplete, msgargs);
            return;
        }
        // Checked before labelling starts, so a name already in the pool never reaches the medium
        // from here.
        if (name_taken(d)) {
            msgsetarg(0, d->name);
            msgshowerror(w, kvlmessages, kNameTaken, msgargs);
            return;
        }
    } else if (!d->max_uses[0]) {
        msgshowerror(w, kvlmessages, kIncomplete, msgargs);
        return;
    }
    // An empty text was refused above; this catches zero, such as "0" or "000".
    if (std::atoi(d->max_uses) < 1) {
        msgshowerror(w, kvlmessages, kNoUses, msgargs);
        return;
    }
    auto* r = d->image.data();
    const double capacity = std::atof(d->capacity) * 1000000.0;
    double free_space = capacity;
    // Must come before the capacity is set below, because it still reads the old capacity and free
    // space from the image.
    if (!d->is_new()) free_space = volume_free_after(capacity, volume_capacity(r), volume_free(r));
    std::int32_t high = 0, low = 0;
    fp_to_hl(capacity, high, low);
    vol::capacity_millions.set(r, high);
    vol::capacity_rest.set(r, low);
    fp_to_hl(free_space, high, low);
    vol::remaining_millions.set(r, high);
    vol::remaining_rest.set(r, low);
    // A stored volume has no entry for its uses, so this writes back the text made when it was
    // read.
    vol::use_count.set(r, std::atoi(d->uses));
    vol::max_uses.set(r, std::atoi(d->max_uses));
    vol::slot.set(r, std::atoi(d->slot));
    vol::pool_text.set(r, d->text);
    vol::changer_text.set(r, d->changer_text);
    if (d->is_new()) {
        vol::name.set(r, d->name);
        // Nothing is saved here for a new volume, and the dialog stays open for the next one.
        label_new_volume(w, d);
        return;
    }
    const auto key = defs::key_of({d->id});
    if (int icc = kvldb_modify_record(d->summary->db, vol::kType, vol::kVersion, vol::kIdIndex, key.data(),
                                      static_cast<int>(key.size()), r, static_cast<int>(d->image.size()));
        icc != db::ICC_OK) {
        // After a failed save the dialog stays open with its lock and what was typed, so the user
        // can try again.
        show_status(w, kSaveFailed, icc);
        return;
    }
    // Taken first, since closing frees the dialog. Closing also releases the lock before the
    // summary reads the volumes again.
    Summary* s = d->summary;
    close_volume_dialog(d);
    vpvolsumUpdateScreen(s);
}

// The devices of the pool's media type, the first of them chosen.
std::vector<BarItemDesc> device_choices(VolumeDialog* d) {
    const std::int32_t type = pool::media_type.get(d->pool_image.data());
    defs::Search devices(d->summary->db, dev::kType, dev::kVersion, dev::kNameIndex, {}, false);
    std::array<std::uint8_t, dev::kSize> rec{};
    while (devices.status() == db::ICC_OK && devices.next(rec) == db::ICC_OK) {
        // Devices of another media type could not take the pool's volumes, so they are not
        // offered.
        if (dev::type.get(rec.data()) != type) continue;
        d->device_ids.push_back(dev::device_id.get(rec.data()));
        d->device_names.push_back(dev::name.str(rec.data()));
    }
    std::vector<BarItemDesc> choices;
    // A second loop, because the items point into device_names: growing that vector while taking
    // pointers could move the strings and leave earlier items pointing at freed text.
    for (std::size_t i = 0; i < d->device_ids.size(); ++i)
        choices.push_back({0, d->device_names[i].c_str(), d, kvlvoleditdeviceverify, 0, 1, d->device_ids[i]});
    if (!d->device_ids.empty()) d->device = d->device_ids.front();
    return choices;
}

Label* caption(VolumeDialog* d, int row, int message) {
    return kvlCreateLabel(d->frame, 1, message, 0, 0, 0, 300, row, 2, 0, 1, true);
}

// Binds an entry to one of the dialog's buffers. The buffer needs at least maxlen + 1 bytes.
Entry* field(VolumeDialog* d, int row, int maxlen, int kind, const char* set, char* bound, bool shown = true) {
    return kvlCreateEntry(d->frame, 0, 0, 0, row, kFieldCol, maxlen, maxlen, kind, set, bound, bound, &d->changed,
                          shown);
}

// A value shown beside its caption, wide enough for the texts it takes.
Label* value(VolumeDialog* d, int row, const std::string& text, int width = kValueWidth) {
    return kvlCreateLabel(d->frame, 2, reinterpret_cast<std::intptr_t>(text.c_str()), -1, 0, 0, 0, row, kFieldCol,
                          width, 1, true);
}

void build_volume_dialog(VolumeDialog* d) {
    const bool fresh = d->is_new();
    const auto* r = d->image.data();
    int row = 1;
    // The heading and the device row exist for a new volume only; they push the media row from 1
    // to 3.
    if (fresh) {
        (void)caption(d, row++, kNewHeading);
        const std::vector<BarItemDesc> devices = device_choices(d);
        if (!devices.empty())
            (void)kvlCreateOption(d->frame, 0, 0, 300, row, kFieldCol, 0, devices.data(),
                                  static_cast<int>(devices.size()), d, &d->device, &d->changed, true);
        ++row;
    }
    (void)caption(d, row, kDialogMedia);
    d->media = value(d, row++, media_text(vol::device_type.get(r)));
    // A stored volume shows the changer rows if it has a slot. For a new one they start hidden,
    // and choosing a device decides.
    const bool slotted = !fresh && vol::slot.get(r) > 0;
    d->slot_label = kvlCreateLabel(d->frame, 1, kSlotLabel, 0, 0, 0, 300, row, 2, 0, 1, slotted);
    // The changer rows take their place even when hidden, so showing them later moves nothing
    // below.
    d->slot_entry = field(d, row++, 4, 0, nullptr, d->slot, slotted);
    d->changer_label = kvlCreateLabel(d->frame, 1, kChangerTextLabel, 0, 0, 0, 300, row, 2, 0, 1, slotted);
    d->changer_entry = field(d, row++, 14, 3, kRefused, d->changer_text, slotted);
    (void)caption(d, row, kNameLabel);
    if (fresh) d->name_entry = field(d, row++, 6, 3, kRefused, d->name);
    else (void)value(d, row++, d->name);
    (void)caption(d, row, kUsesLabel);
    if (fresh) (void)field(d, row++, 3, 0, nullptr, d->uses);
    else (void)value(d, row++, d->uses);
    (void)caption(d, row, kMaxUsesLabel);
    (void)field(d, row++, 3, 2, "0123456789", d->max_uses);
    (void)caption(d, row, kTextLabel);
    (void)field(d, row++, 14, 3, kRefused, d->text);
    // The second button reads as quit for a new volume, since several may be labelled in one go,
    // and as cancel for a stored one.
    const BarItemDesc items[] = {{kOk, nullptr, d, kvlvoleditok, 1, 0, 0},
                                 {fresh ? kQuit : kCancel, nullptr, d, kvlvoleditquit, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kDialogHelp), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(d->frame, items, 3);
}

// An id below 1 opens the dialog for a new volume. From here on the dialog belongs to its buttons,
// which free it.
void kvlvoledit(Widget* parent, Summary* s, std::int32_t id) {
    auto* d = new VolumeDialog;
    d->summary = s;
    d->id = id;
    if (int icc = kvlinitvoledit(parent, d); icc != 0) {
        show_status(parent, kUnreadable, icc);
        // Each early way out gives back the lock that reading a stored volume asked for.
        if (!d->is_new()) (void)kvldb_unlock_all(s->db);
        delete d;
        return;
    }
    d->frame = kvlCreateFrame(d->is_new() ? kNewTitle : kOldTitle, 15, 58, 8, 20, 2);
    if (!d->frame) {
        if (!d->is_new()) (void)kvldb_unlock_all(s->db);
        delete d;
        return;
    }
    // The widgets must exist before the first device is applied, because that step changes the
    // media label and the slot entries.
    build_volume_dialog(d);
    (void)kvlRealizeWidget(d->frame);
    // The first device's type, capacity and slot.
    if (d->is_new() && d->device >= 0) kvlvoleditdeviceverify(d->frame, d, nullptr);
    // A user who may only read gets the dialog with a notice; the check in OK is what keeps the
    // record unchanged.
    if (!may(defs::kWrite)) {
        msgsetarg(0, username);
        msgshowmessage(d->frame, kvlmessages, kLookOnly, msgargs);
    }
}

// ---- the summary's actions ----

void vpvolsumNew(Widget* w, void* client, void*) { kvlvoledit(w, static_cast<Summary*>(client), -1); }

void vpvolsumOpen(Widget* w, void* client, void*) {
    auto* s = static_cast<Summary*>(client);
    if (const ListEntry* e = current_entry(s, w, kNoVolume)) kvlvoledit(w, s, e->value);
}

void vpvolsumDeleteVerified(Widget* w, void* client, void*) {
    auto* d = static_cast<DeleteRequest*>(client);
    auto* s = static_cast<Summary*>(d->list);
    // Works on the id kept in the request, not on the row now selected. The list is read again
    // whatever the outcome.
    if (d->id > 0) delete_by_id(w, s, {vol::kType, vol::kVersion, vol::kIdIndex, vol::kSize}, d->id, kUnreadable);
    vpvolsumUpdateScreen(s);
    delete d;
}

void vpvolsumDelete(Widget* w, void* client, void*) {
    auto* s = static_cast<Summary*>(client);
    if (!may(defs::kWrite)) {
        refuse_user(w);
        return;
    }
    const ListEntry* e = current_entry(s, w, kNoVolume);
    if (!e) return;
    // Looks for use records that name this volume; a single one is enough to refuse, before the
    // user is asked anything.
    defs::Search uses(s->db, voluse::kType, voluse::kVersion, voluse::kVolumeIndex, defs::key_of({e->value}), false);
    if (uses.status() == db::ICC_OK && uses.count() > 0) {
        msgsetarg(0, entry_name(e));
        msgshowerror(w, kvlmessages, kInUse, msgargs);
        return;
    }
    // Passes ownership of the request on; vpvolsumDeleteVerified frees it.
    ask_delete(w, new DeleteRequest{s, e->value, entry_name(e)}, kConfirmDelete, vpvolsumDeleteVerified);
}

void vpvolsumQuit(Widget*, void* client, void*) {
    auto* s = static_cast<Summary*>(client);
    (void)kvlDestroyWidget(s->frame);
    // The frame is already destroyed, so the entries are freed through the pointer and count kept
    // here, not through the list widget.
    kvlFreeListStrucDirect(s->entries, s->count);
    // The connection is the pool list's: it stays open.
    delete s;
}

// The caption is made first because the value's column argument is the caption widget itself. With
// out given, the caller gets the value's label to change later.
void summary_label(Summary* s, int row, int col, int message, const std::string& text, Label** out = nullptr) {
    Label* l = kvlCreateLabel(s->frame, 1, message, 0, 0, 0, 300, row, col, 0, 1, true);
    Label* v = kvlCreateLabel(s->frame, 2, reinterpret_cast<std::intptr_t>(text.c_str()), -1, 0, 102, 0, row,
                              reinterpret_cast<std::intptr_t>(l), 20, 1, true);
    if (out) *out = v;
}

}  // namespace

std::string kvlGetNextVolid(Widget* parent, int db, std::int32_t pool_id) {
    return next_volid_or_box(parent, db, pool_id);
}

// Capacity and free space are each stored as two integers and joined here into one number of
// bytes.
double volume_capacity(const std::uint8_t* v) {
    return hl_to_fp(vol::capacity_millions.get(v), vol::capacity_rest.get(v));
}

double volume_free(const std::uint8_t* v) {
    return hl_to_fp(vol::remaining_millions.get(v), vol::remaining_rest.get(v));
}

// A volume without capacity shows "0%"; otherwise the text is the bytes used, so 1000 with 400
// free gives "600".
std::string volume_used_text(double capacity, double free_space) {
    return capacity <= 0 ? std::string("0%") : whole(capacity - free_space);
}

// Zero means no date and gives an empty cell. Other values are shown in local time as month, day
// and two digits of the year.
std::string volume_date_text(std::int32_t when) {
    if (when == 0) return {};
    const std::time_t t = when;
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return {};
    char text[16];
    (void)std::strftime(text, sizeof text, "%m/%d/%y", &tm);
    return text;
}

// Keeps the used amount when the capacity changes. From 80 with 30 free, 50 are used: a new
// capacity of 100 leaves 50 free, and one of 40 leaves 0, not -10. The upper bound holds if the
// old record had more free than its capacity.
double volume_free_after(double capacity, double old_capacity, double old_free) {
    const double left = capacity - (old_capacity - old_free);
    return left < 0 ? 0 : left > capacity ? capacity : left;
}

void vpvolsummary(Widget* parent, int db, std::int32_t pool_id, const DestroyRecord* record) {
    if (!may(defs::kRead)) {
        refuse_user(parent);
        return;
    }
    std::array<std::uint8_t, pool::kSize> p{};
    // The pool is read before anything is created, so a missing pool needs no tidying up.
    if (int icc = defs::first_record(db, pool::kType, pool::kVersion, pool::kIdIndex, defs::key_of({pool_id}), false,
                                     p);
        icc != db::ICC_OK) {
        show_status(parent, kPoolMissing, icc);
        return;
    }
    auto* s = new Summary;
    // The connection is borrowed from the caller and stays open when the summary closes.
    s->db = db;
    s->pool_id = pool_id;
    s->frame = kvlCreateFrame(kSummaryTitle, 24, 80, 0, 0, 1);
    if (!s->frame) {
        delete s;
        return;
    }
    const TopBarRow rows[] = {{kFileMenu, 0, nullptr, nullptr}, {kNew, 1, s, vpvolsumNew},
                              {kOpen, 1, s, vpvolsumOpen},       {kDelete, 1, s, vpvolsumDelete},
                              {kQuit, 1, s, vpvolsumQuit},       {kHelp, 0, help_topic_client(kSummaryHelp), hlphelp}};
    (void)kvlCreateTopBar(s->frame, rows, static_cast<int>(std::size(rows)));
    // The list is built before the labels, because the used label shows the total worked out
    // there.
    vpvolsumbuildlist(s);
    const auto* r = p.data();
    summary_label(s, 3, 2, kPoolLabel, pool::name.str(r));
    summary_label(s, 3, 40, kMediaLabel, media_text(pool::media_type.get(r)));
    // The one label whose pointer is kept, as its value changes when volumes are added, changed or
    // deleted.
    summary_label(s, 4, 2, kUsedLabel, whole(s->used), &s->used_label);
    summary_label(s, 4, 40, kAutomaticLabel, std::to_string(pool::automatic.get(r)));
    show_list_screen(s, 6, 0, kColumns, static_cast<int>(std::size(kColumns)), kListHeading, record);
    (void)kvlRealizeWidget(s->frame);
}

}  // namespace qor::ui
