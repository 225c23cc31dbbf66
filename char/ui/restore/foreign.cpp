// The foreign-volume dialog and the records of a registered foreign run.
// Its switch and include records are written through the restore store, so
// that every value sits at its own value index and a long include path is
// kept whole in chunks; a key is stored with the method word its readers
// take the key after.
#include "char/ui/restore/foreign.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/restoredef.h"
#include "char/defs/switchset.h"
#include "char/ui/admin/admin_lists.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/users.h"
#include "db/protocol.h"
#include "db/records_fields.h"

namespace qor::ui {

namespace job = db::rec::job;
namespace dev = db::rec::device;
namespace pool = db::rec::pool;

namespace {

// These are numbers of texts in the message catalogue: captions in this group, error texts in the
// next, choices and buttons after that. foreign_check returns numbers from the error group, so 0
// has to stay free to mean that nothing was refused.
constexpr int kTitle = 776, kNameLabel = 777, kFormatLabel = 778, kKeyLabel = 1070, kIndexLabel = 779,
              kRawLabel = 780, kPipeLabel = 781, kPoolLabel = 782, kVolumeLabel = 783, kDeviceLabel = 784,
              kNumberLabel = 785, kIdentifierLabel = 1083, kDiskLabel = 787, kDirectoryLabel = 788,
              kHostLabel = 797, kBlockLabel = 789, kDateLabel = 790, kKindLabel = 791, kBaseLabel = 792;
constexpr int kNoName = 794, kNoDiskPath = 474, kNoRawPath = 635, kNoPipePath = 634, kNoDirectory = 475,
              kRelativeDirectory = 609, kBadDate = 796, kNotWritten = 499, kNoDatabase = 497, kNoDevice = 614,
              kNoPool = 658, kNoBase = 739;
constexpr int kOk = 9, kCancel = 13, kHelp = 2, kHelpTopic = 59, kNone = 554, kDiskFileChoice = 232, kNo = 35,
              kInFileOnly = 1074, kPlain = 728, kFull = 729, kIncremental = 730;
// A name may hold neither "/" nor ":", while the other text fields allow both, because their paths
// can start with a host, as in "hosta:/data".
constexpr const char* kNameRefused = "/*()!'<>=:;?{}";
constexpr const char* kTextRefused = "*()!'<>=;?{}";
constexpr int kFieldCol = 22;
// The disk file takes the place of a device under id -2; ids of real devices are tested with ">
// 0". The same -2 also serves offer_devices as "no type limit" and type_of as "no such device".
constexpr std::int32_t kDiskFile = -2, kFloppy = 4, kFormatOwn = 85, kFormatRaw = 106, kFormatPipe = 126;
constexpr std::int32_t kIncrementalKind = 2;
// Six months ahead, the default expiry shown.
constexpr std::time_t kDefaultKeep = 15552000;
// The method word a native key is stored behind.
constexpr const char* kNativeMethod = "Nat ";

// One row serves both ends: the dialog offers its message and stores its format, and
// kvlforeignwrite looks the format up again to find the restore switch to turn on.
struct FormatChoice {
    int message;
    std::int32_t format, restore_switch;  // 0: no switch for the format
};
// The rows appear in the dialog in this order. A run of format 8, for example, gets switch 9,
// while formats 85, 106, 126 and -1 turn on no switch from here.
constexpr FormatChoice kFormats[] = {{28, 85, 0},   {27, 8, 9},     {156, 9, 10},   {157, 12, 13},   {288, 107, 109},
                                     {1116, 210, 206}, {615, 106, 0}, {616, 126, 0}, {793, -1, 0}};

// Restore switches the run's records carry.
constexpr int kRemoteDevice = 76, kIndexSwitch = 87, kIndexOnVolumeSwitch = 201, kIdentifierSwitch = 202,
              kEncryptSwitch = 200, kDirectorySwitch = 90, kBlockSwitch = 78;
constexpr std::int32_t kIndexOnVolume = 2;

// A path that is empty or ends right after its host's ":".
bool no_path(const std::string& p) { return p.empty() || p.back() == ':'; }

// The month must already be known to lie in 1 to 12, since it indexes the table. Dividing by 4 is
// enough as a leap year test because two-digit years map to 1967 through 2066, where the one
// century year, 2000, is a leap year.
int days_in(int month, int year) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && year % 4 == 0 ? 29 : days[month - 1];
}


}  // namespace

// Returns the message number of the first rule the run breaks, or 0. The path rules depend on the
// device and the format, so a raw run on the disk file needs both its disk path and its raw path.
// The date comes as separate numbers because the run itself does not carry it.
int foreign_check(const ForeignRun& r, int year, int month, int day) {
    if (r.name.empty()) return kNoName;
    if (r.device_id == kDiskFile && no_path(r.disk_path)) return kNoDiskPath;
    if (r.format == kFormatRaw && no_path(r.raw_path)) return kNoRawPath;
    if (r.format == kFormatPipe && no_path(r.pipe_path)) return kNoPipePath;
    if (r.directory.empty()) return kNoDirectory;
    const std::size_t colon = r.directory.find(':');
    // The directory must be absolute after an optional host. For "hosta:/data" the colon is at 5
    // and the test looks at position 6, a "/". For "hosta:" position 6 is past the end, so the
    // size is compared first and the directory is refused.
    const std::size_t start = colon == std::string::npos ? 0 : colon + 1;
    if (start >= r.directory.size() || r.directory[start] != '/') return kRelativeDirectory;
    // Two-digit years below 67 are this century's.
    const int full_year = year < 67 ? 2000 + year : 1900 + year;
    // The month range is tested before days_in is called, which keeps its table index valid. 29
    // February of year 24 passes as 2024 has 29 days; of year 23 it is refused.
    if (month < 1 || month > 12 || day < 1 || day > days_in(month, full_year)) return kBadDate;
    return 0;
}

// Writes the job record first, because the switch and include records are stored under its id.
// Returns a database status. If the job record itself fails, job_id is left as the caller set it;
// if the later records fail, the job is deleted again and job_id becomes -1.
int kvlforeignwrite(int db, const ForeignRun& r, std::int32_t& job_id) {
    std::vector<std::uint8_t> rec(job::kSize, 0);
    auto* j = rec.data();
    job::perm_owner.set(j, r.permission[0]);
    job::perm_group.set(j, r.permission[1]);
    job::perm_other.set(j, r.permission[2]);
    job::device_id.set(j, r.device_id);
    job::first_tape_file.set(j, 0);
    defs::jobrec::definition.set(j, -1);
    defs::jobrec::word7.set(j, -1);
    job::start_time.set(j, static_cast<std::int32_t>(std::time(nullptr)));
    job::state.set(j, job::kCompleted);
    job::pool_id.set(j, r.pool_id);
    job::kind.set(j, kForeignJob);
    job::pending.set(j, -1);
    job::launcher_text.set(j, r.name);
    job::user.set(j, r.owner);
    job::group.set(j, r.group);
    // A disk path is split at its first colon: "hostb:/dir/f" stores "/dir/f" as the device name
    // here, and "hostb" follows below as the remote device switch. A path without a colon is
    // stored whole and sets no such switch.
    const std::size_t colon = r.disk_path.find(':');
    if (r.device_id == kDiskFile)
        job::device_name.set(j, colon == std::string::npos ? r.disk_path : r.disk_path.substr(colon + 1));
    job::host.set(j, r.host);
    if (int icc = kvldb_write_record(db, job::kType, job::kVersion, j, static_cast<int>(rec.size())); icc != db::ICC_OK)
        return icc;
    // The id was not set before the write; the write leaves it in the buffer, so it can be read
    // only after success.
    job_id = job::job_id.get(j);

    // The set starts from the built-in one with its switches turned off, so that what is stored
    // for the run comes from the lines below and not from defaults.
    defs::SwitchSet set = defs::builtin_load_set();
    defs::offallswitches(set);
    auto put = [&set](int code, const std::string& text) { defs::changeswitchval(set, code, text, 0); };
    // The colon was searched for in the disk path whatever the device is, so the device is tested
    // again: a disk path left over in a hidden field must not make a tape run look remote.
    if (r.device_id == kDiskFile && colon != std::string::npos) put(kRemoteDevice, r.disk_path.substr(0, colon));
    // Only the own format shows the index field: what a hidden field still
    // holds from another format is not the volume's index.
    if (!r.index_path.empty() && r.format == kFormatOwn) put(kIndexSwitch, r.index_path);
    if (r.format == kFormatOwn && r.on_volume == kIndexOnVolume) defs::onswitch(set, kIndexOnVolumeSwitch);
    if (r.format == kFormatOwn && !r.identifier.empty()) put(kIdentifierSwitch, r.identifier);
    if (r.format == kFormatOwn && !r.key.empty()) put(kEncryptSwitch, kNativeMethod + r.key);
    for (const auto& f : kFormats)
        if (f.format == r.format && f.restore_switch != 0) defs::onswitch(set, f.restore_switch);
    put(kDirectorySwitch, r.directory);
    if (!r.block_size.empty()) put(kBlockSwitch, r.block_size);
    // Only raw and pipe runs have an include path. The pointer refers to a string inside r, which
    // outlives the store call below; for other formats it stays null.
    const std::string* include = r.format == kFormatRaw ? &r.raw_path : r.format == kFormatPipe ? &r.pipe_path : nullptr;
    if (int icc = defs::kvlstoreload(db, job_id, set, include, nullptr); icc != db::ICC_OK) {
        // A run without its records would restore the wrong way: it goes.
        (void)defs::kvllddel(2, db, job_id);
        // The record this id named has just been deleted, so the caller must not be left holding
        // it.
        job_id = -1;
        return icc;
    }
    return 0;
}

namespace {

// The state of one open dialog, allocated by ldforeign and freed by ldforeignCancel. The widgets
// are bound directly to its buffers and numbers, so it must neither move nor go away while the
// frame exists. Each text buffer is one byte longer than its field's maximum length, for the
// closing null.
struct ForeignDialog {
    std::function<void(std::int32_t)> registered;
    int db = -1;
    Frame* frame = nullptr;
    char name[16] = {}, index[1024] = {}, identifier[16] = {}, key[9] = {}, raw[1024] = {}, pipe[1024] = {},
         volume[16] = {}, number[4] = "1", disk[1024] = {}, host[34] = {}, directory[1024] = "/", block[8] = "32768";
    char date[3][3] = {};  // in the configured date order
    std::int32_t format = kFormatOwn, on_volume = 0, pool = -1, device = kDiskFile, kind = 0, base = -1;
    // The last accepted choices. A callback finds the new choice already in pool or device,
    // compares it with these to see whether anything changed, and copies them back when it refuses
    // the choice.
    std::int32_t previous_pool = -1, previous_device = kDiskFile;
    char changed = 0;
    // Ids, types and names of the devices are parallel: index i is the same device in all three.
    // They are filled once by read_choices, and device_rows points into the name strings, so the
    // names must not change afterwards.
    std::vector<std::int32_t> device_ids, device_types;
    std::vector<std::string> device_names, pool_names, base_names;
    std::vector<std::int32_t> pool_ids, base_ids;
    std::vector<BarItemDesc> device_rows;
    Option *device_option = nullptr, *kind_option = nullptr, *pool_option = nullptr;
    Widget *key_l = nullptr, *key_e = nullptr, *onvol_l = nullptr, *onvol = nullptr, *index_l = nullptr,
           *index_e = nullptr, *raw_l = nullptr, *raw_e = nullptr, *pipe_l = nullptr, *pipe_e = nullptr,
           *volume_l = nullptr, *volume_e = nullptr, *number_l = nullptr, *number_e = nullptr, *ident_l = nullptr,
           *ident_e = nullptr, *disk_l = nullptr, *disk_e = nullptr, *kind_l = nullptr, *base_l = nullptr,
           *base_o = nullptr;
};

// Null widgets are skipped, which lets callers pass the base definition widgets even when there
// were no definitions and they were never created.
void show(ForeignDialog* d, std::initializer_list<Widget*> ws, bool shown) {
    for (Widget* w : ws) {
        if (!w) continue;
        if (shown) kvlFrameRealize(d->frame, w);
        else kvlFrameUnrealize(d->frame, w);
    }
}

int read_device(ForeignDialog* d, std::int32_t id, std::array<std::uint8_t, dev::kSize>& rec) {
    return defs::first_record(d->db, dev::kType, dev::kVersion, dev::kIdIndex, defs::key_of({id}), false, rec);
}

// An id not in the list, the disk file's own included, gives -2, so callers that care about the
// difference test for the disk file separately.
std::int32_t type_of(ForeignDialog* d, std::int32_t id) {
    for (std::size_t i = 0; i < d->device_ids.size(); ++i)
        if (d->device_ids[i] == id) return d->device_types[i];
    return kDiskFile;
}

void ldforeignDevVerify(Widget* w, void* client, void* call);

// The device choices: every device (and the disk file) without a pool,
// the devices of one type with one.
void offer_devices(ForeignDialog* d, std::int32_t only_type, bool with_disk_file) {
    // The rows are rebuilt from nothing each time. In the first call, from build_dialog, the
    // option does not exist yet and only the rows are prepared; later calls also hand them to the
    // option, with d->device as the current choice, so the device must be settled before calling.
    d->device_rows.clear();
    for (std::size_t i = 0; i < d->device_ids.size(); ++i)
        if (only_type == kDiskFile || d->device_types[i] == only_type)
            d->device_rows.push_back({0, d->device_names[i].c_str(), d, ldforeignDevVerify, 0, 1, d->device_ids[i]});
    if (with_disk_file) d->device_rows.push_back({kDiskFileChoice, nullptr, d, ldforeignDevVerify, 0, 0, kDiskFile});
    if (d->device_option)
        kvlOptionModifyChoices(d->device_option, d->device_rows.data(), static_cast<int>(d->device_rows.size()),
                               d->device);
}

// The fields that follow the device: the number for a device, the disk
// file path for the disk file, the identifier for a device not of type 4
// while no pool is chosen.
void show_device_fields(ForeignDialog* d) {
    const bool disk = d->device == kDiskFile;
    // The disk path and the identifier share row 10 of the dialog. Their conditions exclude each
    // other, as one needs the disk file and the other a real device, and with a pool chosen
    // neither is shown.
    show(d, {d->number_l, d->number_e}, !disk);
    show(d, {d->disk_l, d->disk_e}, disk && d->pool < 1);
    show(d, {d->ident_l, d->ident_e}, !disk && type_of(d, d->device) != kFloppy && d->pool < 1);
}

void ldforeignDevVerify(Widget* w, void* client, void*) {
    auto* d = static_cast<ForeignDialog*>(client);
    if (d->device == d->previous_device) return;
    // The device may have been removed since the list was read, so its record is looked up before
    // the choice is accepted. On failure the old device is put back and the fields stay as they
    // were. The disk file has no record to look up.
    if (d->device > 0) {
        std::array<std::uint8_t, dev::kSize> rec{};
        if (int icc = read_device(d, d->device, rec); icc != db::ICC_OK) {
            show_status(w, kNoDevice, icc);
            d->device = d->previous_device;
            return;
        }
    }
    d->previous_device = d->device;
    show_device_fields(d);
}

// A pool narrows the device choices to its media type and replaces the disk and identifier fields
// with the volume field. Nothing is changed on screen until the pool and a matching device are
// found, so a refusal only has to put the old pool number back.
void ldforeignVpoolVerify(Widget* w, void* client, void*) {
    auto* d = static_cast<ForeignDialog*>(client);
    if (d->pool == d->previous_pool) return;
    // Going back to no pool offers all devices and the disk file again. The device chosen under
    // the pool is kept, so only the fields around it change.
    if (d->pool < 1) {
        d->previous_pool = d->pool;
        offer_devices(d, kDiskFile, true);
        show(d, {d->volume_l, d->volume_e}, false);
        show_device_fields(d);
        return;
    }
    std::array<std::uint8_t, pool::kSize> p{};
    if (int icc = defs::first_record(d->db, pool::kType, pool::kVersion, pool::kIdIndex, defs::key_of({d->pool}),
                                     false, p);
        icc != db::ICC_OK) {
        show_status(w, kNoPool, icc);
        d->pool = d->previous_pool;
        return;
    }
    // The pool's volumes are read on a device of its media type.
    const std::int32_t type = pool::media_type.get(p.data());
    std::int32_t first = kDiskFile;
    // Finds the first device of the pool's type, with -2 standing for none found. With devices 1
    // (type 4), 2 (type 3) and 5 (type 3), a pool of type 3 gives device 2.
    for (std::size_t i = 0; i < d->device_ids.size() && first == kDiskFile; ++i)
        if (d->device_types[i] == type) first = d->device_ids[i];
    if (first == kDiskFile) {
        show_status(w, kNoDevice, db::ICC_NOTFOUND);
        d->pool = d->previous_pool;
        return;
    }
    d->previous_pool = d->pool;
    // A device that already fits is kept. In the example, device 5 stays chosen and device 1 is
    // replaced by 2. The disk file is tested by id as well, because type_of gives it the same -2
    // as an unknown device.
    if (type_of(d, d->device) != type || d->device == kDiskFile) d->device = first;
    // Keeps the device callback from taking this replacement for a new choice by the operator. It
    // also comes before offer_devices, which passes the device on as the current one.
    d->previous_device = d->device;
    offer_devices(d, type, false);
    show(d, {d->volume_l, d->volume_e}, true);
    show_device_fields(d);
}

void ldforeignFormatVerify(Widget*, void* client, void*) {
    auto* d = static_cast<ForeignDialog*>(client);
    const bool own = d->format == kFormatOwn;
    // The raw and pipe paths share row 6, so at most one of them may be shown. Hidden fields keep
    // their text, which is why the checks and the writer look at the format before using a path.
    show(d, {d->raw_l, d->raw_e}, d->format == kFormatRaw);
    show(d, {d->pipe_l, d->pipe_e}, d->format == kFormatPipe);
    show(d, {d->index_l, d->index_e, d->onvol_l, d->onvol, d->kind_l, d->kind_option}, own);
    show(d, {d->key_l, d->key_e}, own || d->format == kFormatRaw || d->format == kFormatPipe);
    // The backup kind is kept while its field is hidden. If it was incremental when another format
    // was chosen, returning to the own format brings the base choice back as well.
    if (!own) show(d, {d->base_l, d->base_o}, false);
    else show(d, {d->base_l, d->base_o}, d->kind == kIncrementalKind);
}

void ldforeigntypeverify(Widget* w, void* client, void* call) {
    auto* d = static_cast<ForeignDialog*>(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    // An incremental run needs a base definition to choose. Without one the kind goes back to the
    // previous value from the option's call data, or to 0 when there is no call data.
    if (d->kind == kIncrementalKind && d->base_ids.empty()) {
        msgshowerror(w, kvlmessages, kNoBase, msgargs);
        d->kind = c ? c->previous_value : 0;
        return;
    }
    show(d, {d->base_l, d->base_o}, d->kind == kIncrementalKind);
}

// Closes the dialog for both Cancel and a successful OK. The frame is destroyed first, since its
// widgets are bound to buffers in d, and d is freed last; after this call the caller's pointer is
// dead.
void ldforeignCancel(Widget*, void* client, void*) {
    auto* d = static_cast<ForeignDialog*>(client);
    (void)kvlDestroyWidget(d->frame);
    if (d->db >= 0) (void)kvldb_close(d->db);
    delete d;
}

// The three date fields as year, month and day.
void date_parts(const ForeignDialog* d, int& year, int& month, int& day) {
    // The fields are read by position and then named by the configured order. "03", "04", "25" is
    // 3 April 2025 with order 2, 25 April 2003 with order 3, and 4 March 2025 otherwise. An empty
    // field reads as 0, which foreign_check refuses as a month or day.
    const int a = std::atoi(d->date[0]), b = std::atoi(d->date[1]), c = std::atoi(d->date[2]);
    if (defs::dateorderind == 2) {
        day = a, month = b, year = c;
    } else if (defs::dateorderind == 3) {
        year = a, month = b, day = c;
    } else {
        month = a, day = b, year = c;
    }
}

// Copies the bound buffers into strings of their own, so the checks and the write work on one
// fixed set of values. The owner and group come from getusergrp, not from the dialog.
ForeignRun run_of(const ForeignDialog* d) {
    ForeignRun r;
    r.name = d->name;
    r.format = d->format;
    r.index_path = d->index;
    r.on_volume = d->on_volume;
    r.identifier = d->identifier;
    r.key = d->key;
    r.raw_path = d->raw;
    r.pipe_path = d->pipe;
    r.pool_id = d->pool;
    r.device_id = d->device;
    r.disk_path = d->disk;
    r.host = d->host;
    r.directory = d->directory;
    r.block_size = d->block;
    std::int32_t uid = 0, gid = 0;
    getusergrp(7, r.owner, uid, r.group, gid);
    return r;
}

void ldforeignOk(Widget* w, void* client, void*) {
    auto* d = static_cast<ForeignDialog*>(client);
    const ForeignRun r = run_of(d);
    // foreign_check tests the name too, but doing it here reports a missing name before any device
    // error.
    if (r.name.empty()) {
        msgshowerror(w, kvlmessages, kNoName, msgargs);
        return;
    }
    // The device is read again because the dialog may have been open for a long time since it was
    // chosen. As with the other refusals here, the dialog stays open with its fields intact.
    if (r.device_id > 0) {
        std::array<std::uint8_t, dev::kSize> rec{};
        if (int icc = read_device(d, r.device_id, rec); icc != db::ICC_OK) {
            show_status(w, kNoDevice, icc);
            return;
        }
    }
    int year = 0, month = 0, day = 0;
    date_parts(d, year, month, day);
    if (int message = foreign_check(r, year, month, day); message != 0) {
        msgshowerror(w, kvlmessages, message, msgargs);
        return;
    }
    std::int32_t id = -1;
    if (int icc = kvlforeignwrite(d->db, r, id); icc != db::ICC_OK) {
        show_status(w, kNotWritten, icc);
        return;
    }
    (void)kvldb_unlock_all(d->db);
    // Copied out because ldforeignCancel frees d, and the callback with it. It is called last,
    // when this dialog and its database connection are already closed; id is a local and survives.
    auto registered = d->registered;
    ldforeignCancel(w, d, nullptr);
    if (registered) registered(id);
}

Label* caption(ForeignDialog* d, int row, int message, bool shown = true, int col = 2) {
    return kvlCreateLabel(d->frame, 1, message, 0, 0, 0, 300, row, col, 0, 1, shown);
}

// The length limit must leave room in the buffer for the closing null, as 15 does for the 16-byte
// name.
Entry* text_field(ForeignDialog* d, int row, int width, int maxlen, char* bound, bool shown = true,
                  const char* refused = kTextRefused, int col = kFieldCol) {
    return kvlCreateEntry(d->frame, 0, 0, 0, row, col, width, maxlen, 3, refused, bound, bound, &d->changed, shown);
}

Option* choice(ForeignDialog* d, int row, int col, std::vector<BarItemDesc>& rows, std::int32_t* bound,
               bool shown = true) {
    return kvlCreateOption(d->frame, 0, 0, 300, row, col, 0, rows.data(), static_cast<int>(rows.size()), d, bound,
                           &d->changed, shown);
}

// The devices, pools and backup definitions offered.
void read_choices(ForeignDialog* d) {
    std::array<std::uint8_t, dev::kSize> drec{};
    defs::Search devices(d->db, dev::kType, dev::kVersion, dev::kNameIndex, {}, false);
    // A search that cannot start and one that runs out end the same way: the list keeps what was
    // read, possibly nothing. Empty lists are allowed, leaving the disk file, no pool, or no base
    // definition.
    while (devices.status() == db::ICC_OK && devices.next(drec) == db::ICC_OK) {
        d->device_ids.push_back(dev::device_id.get(drec.data()));
        d->device_types.push_back(dev::type.get(drec.data()));
        d->device_names.push_back(dev::name.str(drec.data()));
    }
    std::array<std::uint8_t, pool::kSize> prec{};
    defs::Search pools(d->db, pool::kType, pool::kVersion, pool::kNameIndex, {}, false);
    while (pools.status() == db::ICC_OK && pools.next(prec) == db::ICC_OK) {
        d->pool_ids.push_back(pool::pool_id.get(prec.data()));
        d->pool_names.push_back(pool::name.str(prec.data()));
    }
    namespace bd = defs::bdefrec;
    std::array<std::uint8_t, bd::v2::kSize> brec{};
    defs::Search defs_(d->db, bd::kType, bd::kShortVersion, bd::kNameIndex, {}, false);
    while (defs_.status() == db::ICC_OK && defs_.next(brec) == db::ICC_OK) {
        // Definitions of kind 0 are not offered as a base, so the list can be empty even when
        // definitions exist.
        if (bd::v2::kind.get(brec.data()) == 0) continue;
        d->base_ids.push_back(bd::v2::number.get(brec.data()));
        d->base_names.push_back(bd::v2::name.str(brec.data()));
    }
    // The default is the first device in name order; with no devices it remains the disk file.
    // previous_device is set to match below, so that the first callback does not see a change that
    // nobody made.
    if (!d->device_ids.empty()) d->device = d->device_ids.front();
    if (!d->base_ids.empty()) d->base = d->base_ids.front();
    d->previous_device = d->device;
}

// Creates the widgets row by row; read_choices must have run, as the rows use its names and
// defaults. Fields that depend on a choice are mostly created hidden, and ldforeign sets the right
// ones afterwards through ldforeignFormatVerify and show_device_fields.
void build_dialog(ForeignDialog* d) {
    (void)caption(d, 1, kNameLabel);
    (void)text_field(d, 1, 15, 15, d->name, true, kNameRefused);
    (void)caption(d, 2, kFormatLabel);
    std::vector<BarItemDesc> formats;
    for (const auto& f : kFormats) formats.push_back({f.message, nullptr, d, ldforeignFormatVerify, 0, 0, f.format});
    (void)choice(d, 2, kFieldCol, formats, &d->format);
    d->key_l = caption(d, 3, kKeyLabel);
    Entry* key = text_field(d, 3, 8, 8, d->key);
    // The entry may not have been created, so it is tested before the mask is set.
    if (key) key->mask = '*';  // a key is never shown
    d->key_e = key;
    d->onvol_l = caption(d, 4, kIndexLabel);
    std::vector<BarItemDesc> onvol{{kNo, nullptr, d, nullptr, 0, 0, 0}, {kInFileOnly, nullptr, d, nullptr, 0, 0, 1}};
    d->onvol = choice(d, 4, kFieldCol, onvol, &d->on_volume);
    d->index_l = caption(d, 5, kIndexLabel);
    d->index_e = text_field(d, 5, 40, 1023, d->index);
    d->raw_l = caption(d, 6, kRawLabel, false);
    d->raw_e = text_field(d, 6, 40, 1023, d->raw, false);
    d->pipe_l = caption(d, 6, kPipeLabel, false);
    d->pipe_e = text_field(d, 6, 40, 1023, d->pipe, false);
    (void)caption(d, 7, kPoolLabel);
    std::vector<BarItemDesc> pools;
    for (std::size_t i = 0; i < d->pool_ids.size(); ++i)
        pools.push_back({0, d->pool_names[i].c_str(), d, ldforeignVpoolVerify, 0, 1, d->pool_ids[i]});
    pools.push_back({kNone, nullptr, d, ldforeignVpoolVerify, 0, 0, -1});
    d->pool_option = choice(d, 7, kFieldCol, pools, &d->pool);
    d->volume_l = caption(d, 7, kVolumeLabel, false, 42);
    d->volume_e = text_field(d, 7, 10, 15, d->volume, false, kTextRefused, 52);
    (void)caption(d, 8, kDeviceLabel);
    // The rows have to exist before the option is created from them on the next line.
    offer_devices(d, kDiskFile, true);
    d->device_option = choice(d, 8, kFieldCol, d->device_rows, &d->device);
    d->number_l = caption(d, 9, kNumberLabel, false);
    d->number_e = kvlCreateEntry(d->frame, 0, 0, 0, 9, kFieldCol, 3, 3, 0, nullptr, d->number, d->number, &d->changed,
                                 false);
    d->ident_l = caption(d, 10, kIdentifierLabel, false);
    d->ident_e = text_field(d, 10, 15, 15, d->identifier, false);
    d->disk_l = caption(d, 10, kDiskLabel, false);
    d->disk_e = text_field(d, 10, 40, 1023, d->disk, false);
    (void)caption(d, 11, kDirectoryLabel);
    (void)text_field(d, 11, 40, 1023, d->directory);
    (void)caption(d, 12, kHostLabel);
    (void)text_field(d, 12, 33, 33, d->host);
    (void)caption(d, 13, kBlockLabel);
    (void)kvlCreateEntry(d->frame, 0, 0, 0, 13, kFieldCol, 7, 7, 0, nullptr, d->block, d->block, &d->changed, true);
    (void)caption(d, 14, kDateLabel);
    // The three two-digit entries start at columns 22, 25 and 28, and the slashes fill columns 24
    // and 27 between them.
    for (int i = 0; i < 3; ++i) {
        (void)kvlCreateEntry(d->frame, 0, 0, 0, 14, kFieldCol + 3 * i, 2, 2, 0, nullptr, d->date[i], d->date[i],
                             &d->changed, true);
        if (i < 2)
            (void)kvlCreateLabel(d->frame, 2, reinterpret_cast<std::intptr_t>("/"), -1, 0, 0, 0, 14,
                                 kFieldCol + 3 * i + 2, 1, 1, true);
    }
    d->kind_l = caption(d, 15, kKindLabel);
    std::vector<BarItemDesc> kinds{{kPlain, nullptr, d, ldforeigntypeverify, 0, 0, 0},
                                   {kFull, nullptr, d, ldforeigntypeverify, 0, 0, 1},
                                   {kIncremental, nullptr, d, ldforeigntypeverify, 0, 0, 2}};
    d->kind_option = choice(d, 15, kFieldCol, kinds, &d->kind);
    // Without definitions both base widgets stay null: show skips them, and ldforeigntypeverify
    // refuses the incremental kind.
    if (!d->base_ids.empty()) {
        d->base_l = caption(d, 15, kBaseLabel, false, 38);
        std::vector<BarItemDesc> bases;
        for (std::size_t i = 0; i < d->base_ids.size(); ++i)
            bases.push_back({0, d->base_names[i].c_str(), d, nullptr, 0, 1, d->base_ids[i]});
        d->base_o = choice(d, 15, 46, bases, &d->base, false);
    }
    const BarItemDesc items[] = {{kOk, nullptr, d, ldforeignOk, 1, 0, 0},
                                 {kCancel, nullptr, d, ldforeignCancel, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kHelpTopic), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(d->frame, items, 3);
}

// Six months ahead in the configured date order.
void default_date(ForeignDialog* d) {
    // The added 15552000 seconds are 180 days of 86400 seconds, so the date shown can differ from
    // the same day six calendar months on.
    const std::time_t t = std::time(nullptr) + kDefaultKeep;
    std::tm tm{};
    (void)localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0: for June 2025 they are 125 and 5, which become
    // 25 and 6.
    const unsigned y = static_cast<unsigned>(tm.tm_year) % 100u, m = static_cast<unsigned>(tm.tm_mon + 1),
                   dd = static_cast<unsigned>(tm.tm_mday);
    const std::array<unsigned, 3> mdy{m, dd, y}, dmy{dd, m, y}, ymd{y, m, dd};
    // The order codes must agree with date_parts, which reads these fields back: 2 puts the day
    // first, 3 the year, and anything else the month.
    const auto& order = defs::dateorderind == 2 ? dmy : defs::dateorderind == 3 ? ymd : mdy;
    for (std::size_t i = 0; i < 3; ++i) std::snprintf(d->date[i], sizeof d->date[i], "%02u", order[i] % 100u);
}

}  // namespace

// Opens the dialog and returns while it is still up; OK or Cancel later frees the state and closes
// the database. Until the frame exists nobody else would do so, so each early return here cleans
// up itself. The callback gets the new job's id, and is not called on Cancel.
void ldforeign(Widget* parent, std::function<void(std::int32_t)> registered) {
    auto* d = new ForeignDialog;
    d->registered = std::move(registered);
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &d->db); icc != db::ICC_OK) {
        delete d;
        show_status(parent, kNoDatabase, icc);
        return;
    }
    std::snprintf(d->host, sizeof d->host, "%s", defs::this_host().c_str());
    default_date(d);
    read_choices(d);
    // The default device did not come through the device callback, so its record is checked here
    // before the dialog is built around it.
    if (d->device > 0) {
        std::array<std::uint8_t, dev::kSize> rec{};
        if (int icc = read_device(d, d->device, rec); icc != db::ICC_OK) {
            (void)kvldb_close(d->db);
            delete d;
            show_status(parent, kNoDevice, icc);
            return;
        }
    }
    d->frame = kvlCreateFrame(kTitle, 20, 66, 2, 7, 2);
    if (!d->frame) {
        (void)kvldb_close(d->db);
        delete d;
        return;
    }
    build_dialog(d);
    (void)kvlRealizeWidget(d->frame);
    // The callbacks run only on a choice, so the first layout is set by hand once the frame is
    // realized: this call for the format's fields, the next for the device's, which were all
    // created hidden.
    ldforeignFormatVerify(d->frame, d, nullptr);
    show_device_fields(d);
}

}  // namespace qor::ui
