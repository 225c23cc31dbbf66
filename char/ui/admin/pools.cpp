// The volume pool list and the pool definition dialog: each pool with the
// number of its volumes and the megabytes they hold, the details of the
// current pool, and the dialog that creates or changes a pool record.  A
// pool open in the dialog holds its record lock; a pool that still has
// volumes is not deleted.
#include <cstdio>
#include <cstdlib>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/ui/admin/admin.h"
#include "char/ui/admin/admin_lists.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/numbers.h"
#include "common/users.h"
#include "db/protocol.h"
#include "db/records_fields.h"

namespace qor::ui {

namespace pool = db::rec::pool;
namespace vol = db::rec::vol;
namespace dev = db::rec::device;

namespace {

// These are message numbers for titles, captions and menu texts, as are those of the next groups;
// kListHelp and kDialogHelp are help topics instead and go to help_topic_client.
constexpr int kListTitle = 619, kListHeading = 623, kFileMenu = 133, kNew = 134, kOpen = 135, kDelete = 52,
              kQuit = 1, kVolumes = 620, kHelp = 2, kListHelp = 45;
constexpr int kVolumeTextLabel = 624, kMaxUsesLabel = 625, kSecondLabel = 627, kCountLabel = 628,
              kPrefixLabel = 629, kThirdLabel = 630, kDefinitionsLabel = 631, kAutomaticLabel = 632;
constexpr int kDialogTitle = 637, kNameLabel = 638, kDialogVolumeText = 639, kDialogSecond = 640, kMediaLabel = 642,
              kDialogCount = 643, kDialogAutomatic = 645, kDialogThird = 644, kDialogPrefix = 646, kOk = 9,
              kCancel = 13, kDialogHelp = 46;
constexpr int kNoDatabase = 497, kNoPool = 633, kNoDevices = 650, kLocked = 648, kIncomplete = 685,
              kNoUses = 686, kHoldsVolumes = 675, kConfirmDelete = 676, kSaveFailed = 499,
              kLookOnly = 768;
constexpr int kPoolClass = 6;
// The three texts named Refused list characters a field does not take: a blank is refused in the
// name but allowed in the texts that use kTextRefused. kAutomaticChars works the other way round
// and lists what may be typed, the digits and the letters of the word automatic.
constexpr const char* kNameRefused = " *()!'<>=:;{}";
constexpr const char* kTextRefused = "*()!'<>=:;{}";
constexpr const char* kThirdRefused = "<> ";
constexpr const char* kPrefixRefused = "*()!'<>=:;{} ";
constexpr const char* kAutomaticChars = "0123456789Aautomatic";
// The order the media types are offered in.
constexpr std::int32_t kTypeOrder[] = {dev::kDds, dev::k8mm, dev::kQic, dev::kReel, dev::kFloppy, dev::kDlt};
constexpr int kDetailRow = 20, kSecondColumn = 39, kThirdColumn = 59, kFieldCol = 22;


bool may(int wanted) { return may_use_class(kPoolClass, wanted); }

// A number as the pool screens show it: nothing for a negative one.
std::string number_text(std::int32_t v) { return v < 0 ? std::string() : std::to_string(v); }

// The database handle, the entries, their count and the list widget come from ListScreen. Menu
// handlers and callbacks get this object as their client pointer, so it has to live as long as the
// screen; kvlvolumepoolquit frees it.
struct PoolList : ListScreen {
    // Filled by position: build_details creates the labels in the same order in which
    // kvlvolumepoolshowpool passes the texts, so a new detail has to be added at the same place in
    // both.
    std::array<Label*, 8> values{};  // the details of the current pool
    // Kept here and not in a local variable, because vpvolsummary gets its address and the
    // callback comes after kvlvolumepoolEdit has returned.
    DestroyRecord volumes_record;       // refreshes the list when a pool's volumes close
};

// The pool's volumes: how many, and the bytes of their capacities and of
// their free space.
struct PoolUse {
    int volumes = 0;
    // Doubles, because the sum over a pool's volumes soon outgrows a 32-bit integer.
    double capacity = 0, free_space = 0;
};

// Walks the volume records through the pool index, so just the volumes of this pool are read. If
// the search does not open, the zeros of a fresh PoolUse are returned.
PoolUse pool_use(int db, std::int32_t pool_id) {
    PoolUse u;
    defs::Search search(db, vol::kType, vol::kVersion, vol::kPoolIndex, defs::key_of({pool_id}), false);
    if (search.status() != db::ICC_OK) return u;
    std::array<std::uint8_t, vol::kSize> v{};
    while (search.next(v) == db::ICC_OK) {
        ++u.volumes;
        // A volume record keeps each byte count in two fields, the millions and the rest; hl_to_fp
        // joins them into one number before it is added.
        u.capacity += hl_to_fp(vol::capacity_millions.get(v.data()), vol::capacity_rest.get(v.data()));
        u.free_space += hl_to_fp(vol::remaining_millions.get(v.data()), vol::remaining_rest.get(v.data()));
    }
    return u;
}

// Fills s->entries with a newly allocated array and does not free the one before. A caller that
// already has a list must release it first, as kvlvolumepoolrebuild does. Every pool costs one
// more search, through pool_use.
void kvlvolumepoolbuildlist(PoolList* s) {
    defs::Search search(s->db, pool::kType, pool::kVersion, pool::kNameIndex, {}, false);
    const int found = search.status() == db::ICC_OK ? search.count() : 0;
    s->entries = kvlNewListStruc(found);
    // Counts the entries really added. It can end below found when a read fails early, so the
    // other functions check an index against s->count.
    s->count = 0;
    std::array<std::uint8_t, pool::kSize> rec{};
    for (int i = 0; i < found; ++i) {
        if (search.next(rec) != db::ICC_OK) break;
        const std::int32_t id = pool::pool_id.get(rec.data());
        const PoolUse use = pool_use(s->db, id);
        const std::string name = pool::name.str(rec.data()), volumes = std::to_string(use.volumes),
                          used = used_megabytes(use.capacity, use.free_space);
        // The pool id becomes the value of the entry; opening, deleting and showing details all
        // find the pool again by it, not by its name or its place in the list.
        kvlListAddEntry(s->entries, s->count++, id, 0, 2, 3,
                        {{reinterpret_cast<std::intptr_t>(name.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(volumes.c_str()), lp_column},
                         {reinterpret_cast<std::intptr_t>(used.c_str()), lp_column}});
    }
}

// Texts left out are empty strings, so passing {} blanks all eight labels.
void set_details(PoolList* s, const std::array<std::string, 8>& texts) {
    for (std::size_t i = 0; i < s->values.size(); ++i)
        kvlChangeLabel(s->values[i], 2, reinterpret_cast<std::intptr_t>(texts[i].c_str()));
}

// Declared ahead because this function and kvlvolumepoolshowpool call each other. With details
// false it does not call back, which keeps a pool that has vanished from sending the two round in
// a circle.
void kvlvolumepoolrebuild(PoolList* s, bool details = true);

// Reads the pool record anew each time, since the list entry holds no more than id, name, volumes
// and megabytes. An index outside the list, such as the -1 from current_index or any index in an
// empty list, blanks the details.
void kvlvolumepoolshowpool(PoolList* s, int index) {
    if (index < 0 || index >= s->count) {
        set_details(s, {});
        return;
    }
    const std::int32_t id = s->entries[index].value;
    std::array<std::uint8_t, pool::kSize> rec{};
    if (defs::first_record(s->db, pool::kType, pool::kVersion, pool::kIdIndex, defs::key_of({id}), false, rec) !=
        db::ICC_OK) {
        // Gone meanwhile: the list shows what is there now.
        kvlvolumepoolrebuild(s, false);
        // The rebuild above was told to leave the details alone, so the labels of the vanished
        // pool are blanked here.
        set_details(s, {});
        return;
    }
    const auto* r = rec.data();
    // Counts the backup definitions that name this pool, through their pool index; the number is
    // worked out for the display and is not a field of the pool record.
    defs::Search uses(s->db, defs::bdefrec::kType, defs::bdefrec::kVersion, defs::bdefrec::kPoolIndex,
                      defs::key_of({id}), false);
    const int definitions = uses.status() == db::ICC_OK ? uses.count() : 0;
    // The order must be that of the fields table in build_details: volume text, maximum uses,
    // second text, count, prefix, third text, definitions, automatic.
    set_details(s, {pool::text.str(r), number_text(pool::max_uses.get(r)), pool::second_text.str(r),
                    number_text(pool::count_field.get(r)), pool::prefix.str(r), pool::third_text.str(r),
                    std::to_string(definitions), number_text(pool::automatic.get(r))});
}

void pool_moved(Widget*, void* client, void* call) {
    kvlvolumepoolshowpool(static_cast<PoolList*>(client), static_cast<ListMovedData*>(call)->index);
}

// Asks the list widget which entry is current. Without entries, or with an index beyond s->count,
// the answer is -1, which kvlvolumepoolshowpool takes as no pool.
int current_index(PoolList* s) {
    ListEntry* entries = nullptr;
    int index = -1;
    kvlGetCurrentList(s->list, &entries, &index);
    return entries && index < s->count ? index : -1;
}

void kvlvolumepoolrebuild(PoolList* s, bool details) {
    // The old entries are released through the widget before the next call overwrites s->entries;
    // in the other order their address would be lost.
    kvlFreeListStruc(s->list);
    kvlvolumepoolbuildlist(s);
    kvlListChangeDisplay(s->list, s->count, -1, nullptr, s->entries, nullptr, nullptr, -1);
    // Comes last because current_index asks the widget, which has to hold the new entries by then.
    if (details) kvlvolumepoolshowpool(s, current_index(s));
}

// Creates a caption and an empty value label for each detail, over three rows from kDetailRow. The
// values stay empty until kvlvolumepoolshowpool fills them.
void build_details(PoolList* s) {
    const struct {
        int row, col, label, width;
    } fields[] = {{kDetailRow, 2, kVolumeTextLabel, 16},       {kDetailRow, kSecondColumn, kMaxUsesLabel, 3},
                  {kDetailRow + 1, 2, kSecondLabel, 16},       {kDetailRow + 1, kSecondColumn, kCountLabel, 4},
                  {kDetailRow + 1, kThirdColumn, kPrefixLabel, 7}, {kDetailRow + 2, 2, kThirdLabel, 16},
                  {kDetailRow + 2, kSecondColumn, kDefinitionsLabel, 5},
                  {kDetailRow + 2, kThirdColumn, kAutomaticLabel, 4}};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        const auto& f = fields[i];
        Label* l = kvlCreateLabel(s->frame, 1, f.label, 0, 0, 0, 300, f.row, f.col, 0, 1, true);
        // The column argument carries the caption's pointer instead of a column number, so the
        // value is placed relative to its caption, whatever the length of the message text.
        s->values[i] = kvlCreateLabel(s->frame, 2, reinterpret_cast<std::intptr_t>(""), -1, 0, 102, 0, f.row,
                                      reinterpret_cast<std::intptr_t>(l), f.width, 1, true);
    }
}

// ---- the pool dialog ----

struct PoolDialog {
    // The dialog's own connection, opened in kvlbuildvolumepool and separate from that of the
    // list. The locking read and the save both go over it, and it is closed with the dialog.
    int db = -1;
    PoolList* list = nullptr;
    // Above zero for an existing pool, -1 for a new one; it decides between reading and defaults
    // at the start, and between changing and adding at the end.
    std::int32_t id = -1;
    // The whole record. OK changes the fields the dialog shows and writes all of it back, so
    // fields without a place in the dialog, such as used_allowed, keep what was read.
    std::array<std::uint8_t, pool::kSize> image{};
    // Each text buffer is one byte longer than the length its entry field allows, for the closing
    // zero: three digits of max_uses need four bytes. Change a field length and its buffer
    // together.
    char max_uses[4] = {}, count[5] = {}, automatic[10] = {};
    char name[21] = {}, text[16] = {}, second[16] = {}, third[32] = {}, prefix[4] = {};
    std::int32_t media = 0;
    char changed = 0;
    Frame* frame = nullptr;
};

// The frame goes first, because its fields are bound to the buffers inside d. After this call d
// must not be used.
void close_dialog(PoolDialog* d) {
    (void)kvlDestroyWidget(d->frame);
    (void)kvldb_close(d->db);
    delete d;
}

// The image and texts of a new pool, or of the pool read with its record
// lock: 0, or the message that refuses the dialog.
int kvlinitvolumepool(PoolDialog* d, int& icc) {
    // The image first gets the defaults of a new pool; for an existing pool the record then
    // replaces them all, and the texts are taken from whichever is there at the end.
    auto* r = d->image.data();
    pool::pool_id.set(r, -1);
    pool::used_allowed.set(r, pool::kNewFlag);
    std::array<std::uint8_t, dev::list::kSize> first{};
    // The first device by name supplies the media type a new pool starts with. Without any device
    // the dialog is refused, for an existing pool too.
    if (defs::first_record(d->db, dev::kType, dev::kShortVersion, dev::kNameIndex, {}, false, first) != db::ICC_OK)
        return kNoDevices;
    pool::media_type.set(r, dev::list::type.get(first.data()));
    pool::max_uses.set(r, pool::kNewMaxUses);
    pool::count_field.set(r, pool::kNewCount);
    pool::automatic.set(r, pool::kNewAutomatic);
    if (d->id > 0) {
        // This read takes the record lock. Any failure returns kLocked, and icc carries the actual
        // status to the caller for the message; on the other paths icc is not set.
        icc = defs::first_record(d->db, pool::kType, pool::kVersion, pool::kIdIndex, defs::key_of({d->id}), true,
                                 d->image);
        if (icc != db::ICC_OK) return kLocked;
    }
    std::snprintf(d->max_uses, sizeof d->max_uses, "%s", number_text(pool::max_uses.get(r)).c_str());
    std::snprintf(d->count, sizeof d->count, "%s", number_text(pool::count_field.get(r)).c_str());
    std::snprintf(d->automatic, sizeof d->automatic, "%s", number_text(pool::automatic.get(r)).c_str());
    std::snprintf(d->name, sizeof d->name, "%s", pool::name.str(r).c_str());
    std::snprintf(d->text, sizeof d->text, "%s", pool::text.str(r).c_str());
    std::snprintf(d->second, sizeof d->second, "%s", pool::second_text.str(r).c_str());
    std::snprintf(d->third, sizeof d->third, "%s", pool::third_text.str(r).c_str());
    std::snprintf(d->prefix, sizeof d->prefix, "%s", pool::prefix.str(r).c_str());
    d->media = pool::media_type.get(r);
    return 0;
}

// The media types a device exists for; only the pool's own type when the
// pool already holds volumes.
std::vector<BarItemDesc> media_choices(PoolDialog* d) {
    // Volumes already in the pool fix its media type, so the other types are dropped from the
    // choice.
    bool only_own = false;
    if (d->id > 0) {
        defs::Search volumes(d->db, vol::kType, vol::kVersion, vol::kPoolIndex, defs::key_of({d->id}), false);
        only_own = volumes.status() == db::ICC_OK && volumes.count() > 0;
    }
    // One flag for each place in kTypeOrder, so several devices of one type give one choice and
    // the order is that of the table. Devices of type kDlt, k8mm and kDlt again offer k8mm, then
    // kDlt.
    std::vector<bool> present(std::size(kTypeOrder), false);
    defs::Search devices(d->db, dev::kType, dev::kShortVersion, dev::kNameIndex, {}, false);
    std::array<std::uint8_t, dev::list::kSize> rec{};
    while (devices.status() == db::ICC_OK && devices.next(rec) == db::ICC_OK) {
        const std::int32_t type = dev::list::type.get(rec.data());
        if (only_own && type != d->media) continue;
        for (std::size_t i = 0; i < std::size(kTypeOrder); ++i)
            if (kTypeOrder[i] == type) present[i] = true;
    }
    // Can come out empty, for example when the pool holds volumes but no device of its type is
    // left.
    std::vector<BarItemDesc> choices;
    for (std::size_t i = 0; i < std::size(kTypeOrder); ++i)
        if (present[i]) choices.push_back({dev::device_type(kTypeOrder[i]).label, nullptr, nullptr, nullptr, 0, 0,
                                           kTypeOrder[i]});
    return choices;
}

void kvlbuildvolumepoolcancel(Widget*, void* client, void*) { close_dialog(static_cast<PoolDialog*>(client)); }

// Checks the right and the fields before touching the image, then saves. A refused field or a
// failed save leaves the dialog open; success closes it and refreshes the list.
void kvlbuildvolumepoolok(Widget* w, void* client, void*) {
    auto* d = static_cast<PoolDialog*>(client);
    // Closes without a message, because a user without the write right was already told on opening
    // that the pool can only be looked at.
    if (!may(defs::kWrite)) {
        close_dialog(d);
        return;
    }
    // The name and the three numbers are required; the other texts may stay empty.
    if (!d->name[0] || !d->max_uses[0] || !d->count[0] || !d->automatic[0]) {
        msgshowerror(w, kvlmessages, kIncomplete, msgargs);
        return;
    }
    // A zero, as from 0 or 000, is refused here, while the count has no such check.
    if (std::atoi(d->max_uses) <= 0) {
        msgshowerror(w, kvlmessages, kNoUses, msgargs);
        return;
    }
    auto* r = d->image.data();
    pool::name.set(r, d->name);
    pool::text.set(r, d->text);
    pool::second_text.set(r, d->second);
    pool::third_text.set(r, d->third);
    pool::prefix.set(r, d->prefix);
    pool::media_type.set(r, d->media);
    pool::max_uses.set(r, std::atoi(d->max_uses));
    pool::count_field.set(r, std::atoi(d->count));
    // The first letter is enough: a, A or automatic all store kAutomatic, while 12 stores the
    // number 12.
    pool::automatic.set(r, d->automatic[0] == 'a' || d->automatic[0] == 'A' ? pool::kAutomatic : std::atoi(d->automatic));
    int icc;
    // An existing pool is changed under its id. A new one is added as a record that still carries
    // the id -1 set by kvlinitvolumepool.
    if (d->id > 0) {
        const auto key = defs::key_of({d->id});
        icc = kvldb_modify_record(d->db, pool::kType, pool::kVersion, pool::kIdIndex, key.data(),
                                  static_cast<int>(key.size()), r, static_cast<int>(d->image.size()));
    } else {
        icc = kvldb_write_record(d->db, pool::kType, pool::kVersion, r, static_cast<int>(d->image.size()));
    }
    if (icc != db::ICC_OK) {
        // Said, and the dialog keeps what was typed: nothing was saved.
        show_status(w, kSaveFailed, icc);
        return;
    }
    // Taken out first, because close_dialog frees d and the rebuild still needs the list.
    PoolList* s = d->list;
    close_dialog(d);
    kvlvolumepoolrebuild(s);
}

// Creates a caption and the entry field beside it. The buffer behind bound serves both as the
// first text and as the place for typed input, so it needs room for maxlen characters and a
// closing zero.
Entry* dialog_field(PoolDialog* d, int row, int col, int label, int maxlen, int kind, const char* set, char* bound) {
    Label* l = kvlCreateLabel(d->frame, 1, label, 0, 0, 0, 300, row, col, 0, 1, true);
    const int at = col == 2 ? kFieldCol : 0;
    return kvlCreateEntry(d->frame, 0, col == 2 ? 0 : 102, 0, row, col == 2 ? at : reinterpret_cast<std::intptr_t>(l),
                          maxlen, maxlen, kind, set, bound, bound, &d->changed, true);
}

void build_dialog(PoolDialog* d) {
    (void)dialog_field(d, 2, 2, kNameLabel, 20, 3, kNameRefused, d->name);
    (void)dialog_field(d, 3, 2, kDialogVolumeText, 15, 3, kTextRefused, d->text);
    (void)dialog_field(d, 4, 2, kDialogSecond, 15, 3, kTextRefused, d->second);
    (void)kvlCreateLabel(d->frame, 1, kMediaLabel, 0, 0, 0, 300, 5, 2, 0, 1, true);
    const std::vector<BarItemDesc> media = media_choices(d);
    // Without choices the option is left out, and d->media goes back into the record as it was.
    if (!media.empty())
        (void)kvlCreateOption(d->frame, 0, 0, 300, 5, kFieldCol, 0, media.data(), static_cast<int>(media.size()), d,
                              &d->media, &d->changed, true);
    // The entry is kept because the caption of the count is placed relative to it, and the count's
    // field relative to that caption; all four share row 6.
    Entry* uses = dialog_field(d, 6, 2, kMaxUsesLabel, 3, 0, nullptr, d->max_uses);
    Label* l = kvlCreateLabel(d->frame, 1, kDialogCount, 0, 0, 102, 300, 6, reinterpret_cast<std::intptr_t>(uses), 0,
                              1, true);
    (void)kvlCreateEntry(d->frame, 0, 102, 0, 6, reinterpret_cast<std::intptr_t>(l), 4, 4, 0, nullptr, d->count,
                         d->count, &d->changed, true);
    (void)dialog_field(d, 7, 2, kDialogAutomatic, 9, 2, kAutomaticChars, d->automatic);
    (void)dialog_field(d, 8, 2, kDialogThird, 31, 3, kThirdRefused, d->third);
    (void)dialog_field(d, 9, 2, kDialogPrefix, 3, 3, kPrefixRefused, d->prefix);
    const BarItemDesc items[] = {{kOk, nullptr, d, kvlbuildvolumepoolok, 1, 0, 0},
                                 {kCancel, nullptr, d, kvlbuildvolumepoolcancel, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kDialogHelp), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(d->frame, items, 3);
}

// Takes -1 for a new pool or the id of an existing one. It opens the connection, reads the record
// and then builds the frame, and each failure gives back what was taken so far.
void kvlbuildvolumepool(Widget* parent, PoolList* s, std::int32_t id) {
    auto* d = new PoolDialog;
    d->list = s;
    d->id = id;
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &d->db); icc != db::ICC_OK) {
        show_status(parent, kNoDatabase, icc);
        delete d;
        return;
    }
    int icc = 0;
    if (int refusal = kvlinitvolumepool(d, icc); refusal != 0) {
        // A failed locking read has a database status worth showing; the refusal for missing
        // devices is a plain message.
        if (refusal == kLocked) show_status(parent, refusal, icc);
        else msgshowerror(parent, kvlmessages, refusal, msgargs);
        (void)kvldb_close(d->db);
        delete d;
        return;
    }
    // The dialog is 71 columns wide: it starts where it fits the screen.
    d->frame = kvlCreateFrame(kDialogTitle, 17, 71, 1, 4, 2);
    if (!d->frame) {
        (void)kvldb_close(d->db);
        delete d;
        return;
    }
    build_dialog(d);
    (void)kvlRealizeWidget(d->frame);
    // Such a user may still open the dialog to look; OK then closes it without saving.
    if (!may(defs::kWrite)) {
        msgsetarg(0, username);
        msgshowmessage(d->frame, kvlmessages, kLookOnly, msgargs);
    }
}

// ---- list actions ----

void kvlvolumepoolnew(Widget* w, void* client, void*) { kvlbuildvolumepool(w, static_cast<PoolList*>(client), -1); }

void kvlvolumepoolopen(Widget* w, void* client, void*) {
    auto* s = static_cast<PoolList*>(client);
    if (const ListEntry* e = current_entry(s, w, kNoPool)) kvlbuildvolumepool(w, s, e->value);
}

// Volumes may have been added or removed meanwhile, so the numbers and megabytes are worked out
// again.
void volumes_closed(Widget*, void* client, void*) { kvlvolumepoolrebuild(static_cast<PoolList*>(client)); }

void kvlvolumepoolEdit(Widget* w, void* client, void*) {
    auto* s = static_cast<PoolList*>(client);
    if (const ListEntry* e = current_entry(s, w, kNoPool)) {
        s->volumes_record = {cr_destroy, volumes_closed, s};
        vpvolsummary(w, s->db, e->value, &s->volumes_record);
    }
}

// Owns the request and frees it on every path. The list is rebuilt whether or not a record was
// deleted, so it shows what the database holds now.
void kvlvolumepoolDeleteVerify(Widget* w, void* client, void*) {
    auto* d = static_cast<DeleteRequest*>(client);
    auto* s = static_cast<PoolList*>(d->list);
    if (d->id > 0)
        delete_by_id(w, s, {pool::kType, pool::kVersion, pool::kIdIndex, pool::kSize}, d->id, kLocked);
    kvlvolumepoolrebuild(s);
    delete d;
}

void kvlvolumepoolDelete(Widget* w, void* client, void*) {
    auto* s = static_cast<PoolList*>(client);
    if (!may(defs::kWrite)) {
        refuse_user(w);
        return;
    }
    const ListEntry* e = current_entry(s, w, kNoPool);
    if (!e) return;
    // Counted afresh from the database, because the number in the list dates from its last
    // rebuild.
    if (pool_use(s->db, e->value).volumes > 0) {
        msgsetarg(0, entry_name(e));
        msgshowerror(w, kvlmessages, kHoldsVolumes, msgargs);
        return;
    }
    // The request takes the pool id and not the entry, since a rebuild can replace the entries
    // while the question is open.
    ask_delete(w, new DeleteRequest{s, e->value, entry_name(e)}, kConfirmDelete, kvlvolumepoolDeleteVerify);
}

void kvlvolumepoolquit(Widget*, void* client, void*) {
    auto* s = static_cast<PoolList*>(client);
    // Closed before the delete, because the widgets hold s as the client of their callbacks.
    close_list_screen(s);
    delete s;
}

}  // namespace

// Bytes in, megabytes of one million bytes out, with one decimal: a capacity of 5000000 with
// 1200000 free gives 3.8.
std::string used_megabytes(double capacity, double free_space) {
    const double used = (capacity - free_space) / 1000000.0;
    // Written as a negation so that it also catches a value that is not a number, besides zero and
    // a free space larger than the capacity.
    if (!(used > 0)) return "0.0";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", used);
    return text;
}

// Creates the list object, which belongs to the screen once open_list_screen has succeeded; before
// that a failure frees it here.
void mainvolumepool(Widget* parent, const DestroyRecord* record, void*) {
    auto* s = new PoolList;
    const TopBarRow rows[] = {{kFileMenu, 0, nullptr, nullptr},  {kNew, 1, s, kvlvolumepoolnew},
                              {kOpen, 1, s, kvlvolumepoolopen},    {kDelete, 1, s, kvlvolumepoolDelete},
                              {kQuit, 1, s, kvlvolumepoolquit},    {kVolumes, 0, nullptr, nullptr},
                              {kVolumes, 1, s, kvlvolumepoolEdit}, {kHelp, 0, help_topic_client(kListHelp), hlphelp}};
    if (!open_list_screen(parent, s, kPoolClass, kListTitle, rows, static_cast<int>(std::size(rows)))) {
        delete s;
        return;
    }
    // Called directly, because kvlvolumepoolrebuild works through the list widget and there is no
    // old list to release.
    kvlvolumepoolbuildlist(s);
    // One start column for each of the three texts of an entry: name, volumes and megabytes.
    const int columns[] = {1, 23, 31};
    show_list_screen(s, 2, 4, columns, 3, kListHeading, record);
    kvlAddCallback(s->list, cr_moved, pool_moved, s);
    build_details(s);
    (void)kvlRealizeWidget(s->frame);
    // No move has been reported yet, so the first details are filled in by hand, after
    // build_details has created their labels.
    kvlvolumepoolshowpool(s, current_index(s));
}

}  // namespace qor::ui
