/*
 * Lets the user match backup devices with volumes from a definition's pool before a dump, and
 * reserves the chosen volumes for the new job. The plan is worked out first from the definition,
 * its pool and the device list, and the dialog opens only if that succeeds. The dialog's fields
 * are bound straight to the plan's lines, so OK has nothing to collect: it writes the job from the
 * plan and passes the job id to the dump run. One heap block holds the plan, the connection and
 * the field clients, and it is freed on closing or when planning fails.
 */
#include "char/ui/backup/volmount.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "char/defs/dbsearch.h"
#include "char/defs/reclayouts.h"
#include "char/launch/dumprun.h"
#include "char/launch/jobs.h"
#include "char/ui/backup/backupdefs.h"
#include "char/ui/shared/dialogs.h"
#include "common/catalog.h"
#include "db/protocol.h"
#include "engine/volrecords.h"

namespace qor::ui {

namespace {

namespace bdef = defs::bdefrec;
namespace pool = db::rec::pool;
namespace vol = db::rec::vol;
namespace dev = db::rec::device;
namespace jv = db::rec::jobvol;

constexpr int kNoPool = 648, kNoUsableVolume = 1013, kListsUnreadable = 689;
constexpr int kTitle = 688, kPoolLabel = 660, kDeviceHeading = 687, kVolumeHeading = 653, kTypedDevice = 232;
constexpr int kHelpTopic = 53, kPremount = 75;
constexpr int kRows = 24, kCols = 60, kTop = 0, kLeft = 10;
constexpr int kDeviceCol = 2, kDeviceWidth = 30, kVolumeCol = 36, kVolumeWidth = 15, kFirstLineRow = 5;
constexpr std::size_t kRoomyLines = 9;  // fewer lines stand two rows apart
// Pool device types: any device, or a disk file as well.
constexpr std::int32_t kAnyType = -1, kFileType = -2;
// Same number as kFileType but used as a choice value. Being below 1, it makes write_mount_job
// store no premount device for the line.
constexpr std::int32_t kFileDevice = -2;
const std::string kBlankVolume(14, ' ');

using PoolRecord = std::array<std::uint8_t, pool::kSize>;
using VolumeRecord = std::array<std::uint8_t, vol::kSize>;

// The devices a line may choose: those of the pool's type in name order
// (every device for a pool of any type), and a disk file for the pools
// that take one.  False when the list cannot be read.
bool read_device_choices(int db, std::int32_t pool_type, std::vector<MountChoice>& out) {
    namespace l = dev::list;
    // An empty device list is not a failure here: ICC_NOTFOUND passes, the loop is skipped, and
    // the disk file may still be offered below.
    defs::Search search(db, dev::kType, dev::kShortVersion, dev::kNameIndex, {}, false);
    if (search.status() != db::ICC_OK && search.status() != db::ICC_NOTFOUND) return false;
    std::array<std::uint8_t, l::kSize> r{};
    for (int i = 0; search.status() == db::ICC_OK && i < search.count(); ++i) {
        // A read that fails midway fails the whole call, so that a partial list is not shown as
        // the full one.
        if (search.next(r) != db::ICC_OK) return false;
        if (pool_type == kAnyType || l::type.get(r.data()) == pool_type)
            out.push_back({l::device_id.get(r.data()), l::name.str(r.data())});
    }
    if (pool_type == kAnyType || pool_type == kFileType)
        out.push_back({kFileDevice, {}});  // its text is the screen's
    return true;
}

// A premount value names a device by its id; a volume name (a value
// beginning with '*') names none.
std::int32_t premount_device(const std::string* value) {
    // "12" gives device 12, while "*12", an empty value and a null pointer give 0, which stands
    // for no device.
    if (!value || value->empty() || (*value)[0] == '*') return 0;
    return std::atoi(value->c_str());
}

// The first line is the definition's own device, followed by one line per premount value up to
// kMaxMountLines. Device 3 with premounts "5" and "*A" gives devices 3, 5 and 0. Volumes are left
// at kNoVolume for plan_volume_mount to fill.
std::vector<MountLine> lines_of(const defs::BackupDefinition& def) {
    std::vector<MountLine> lines{{bdef::device_id.get(def.record.data()), kNoVolume, {}}};
    const int premounts = defs::getswitch(def.switches, kPremount) ? defs::getnumswitchvals(def.switches, kPremount) : 0;
    for (int i = 0; i < premounts && lines.size() < kMaxMountLines; ++i)
        lines.push_back({premount_device(defs::getswitchval(def.switches, kPremount, i)), kNoVolume, {}});
    return lines;
}

bool offered(const std::vector<MountChoice>& choices, std::int32_t value) {
    return std::any_of(choices.begin(), choices.end(), [&](const MountChoice& c) { return c.value == value; });
}

// Lines without a volume add nothing. The result covers all lines of the plan, including the one
// whose choices are being built.
std::vector<std::int32_t> chosen_volumes(const MountPlan& plan) {
    std::vector<std::int32_t> ids;
    for (const MountLine& l : plan.lines)
        if (l.volume >= 1) ids.push_back(l.volume);
    return ids;
}

// The mark of a volume held by a job (negative for one a job made) and the
// mark it gets back when the hold is taken back.
std::int32_t held_by(std::int32_t mark, std::int32_t job_id) { return mark < 0 ? -job_id : job_id; }
// With job 42, a mark of 0 becomes 42 and goes back to 0, and a mark of -1 becomes -42 and goes
// back to -1. The sign therefore survives both steps.
std::int32_t given_back(std::int32_t mark) { return mark < 0 ? -1 : 0; }

// The record is found again by the volume id inside r, so callers may change other fields but not
// the id.
int modify_volume(int db, VolumeRecord& r) {
    const auto key = defs::key_of({vol::volume_id.get(r.data())});
    return kvldb_modify_record(db, vol::kType, vol::kVersion, vol::kIdIndex, key.data(), static_cast<int>(key.size()),
                               r.data(), static_cast<int>(r.size()));
}

// One layout serves two record types: under jv::kType the value is a volume id, under
// jv::kPremountType a device id.
int write_job_value(int db, int type, std::int32_t job_id, std::int32_t value) {
    std::array<std::uint8_t, jv::kSize> r{};
    jv::job_id.set(r.data(), job_id);
    jv::value.set(r.data(), value);
    return kvldb_write_record(db, type, jv::kVersion, r.data(), static_cast<int>(r.size()));
}

// Sets the volume aside for the job, unless another job holds it: its job
// mark, then the job volume record (the mark taken back when that fails).
void hold_volume(int db, std::int32_t volume_id, std::int32_t job_id) {
    VolumeRecord r{};
    // Each way out after this read calls kvldb_unlock_all, so no lock outlives the call.
    if (defs::first_record(db, vol::kType, vol::kVersion, vol::kIdIndex, defs::key_of({volume_id}), true, r) !=
        db::ICC_OK) {
        (void)kvldb_unlock_all(db);
        return;
    }
    const std::int32_t mark = vol::job_mark.get(r.data());
    // A mark equal to job_id passes, so a job may take a volume it already holds.
    if (mark >= 1 && mark != job_id) {
        (void)kvldb_unlock_all(db);
        return;
    }
    vol::job_mark.set(r.data(), held_by(mark, job_id));
    // The mark goes first. If it cannot be stored, no job volume record is written, so no new
    // record names a volume this call failed to mark.
    if (modify_volume(db, r) == db::ICC_OK && write_job_value(db, jv::kType, job_id, volume_id) != db::ICC_OK) {
        vol::job_mark.set(r.data(), given_back(mark));
        (void)modify_volume(db, r);
    }
    (void)kvldb_unlock_all(db);
}

}  // namespace

// Fills the plan from scratch, so whatever it held is lost. A failure returns at once and may
// leave the plan half filled; use it only when the outcome is ok.
MountOutcome plan_volume_mount(int db, const defs::BackupDefinition& def, MountPlan& plan) {
    plan = MountPlan{};
    plan.pool_id = defs::getvolpool(def.switches);
    if (plan.pool_id == -1) return {kNoPool, -1};
    PoolRecord p{};
    if (const int icc = defs::first_record(db, pool::kType, pool::kVersion, pool::kIdIndex,
                                           defs::key_of({plan.pool_id}), false, p);
        icc != db::ICC_OK)
        return {kNoPool, icc};
    plan.pool_name = pool::name.str(p.data());
    VolumeRecord first{};
    const int icc = dump::kvlgetpoolvol(db, plan.pool_id, 0, first);
    (void)kvldb_unlock_all(db);
    // One usable volume is the least a plan needs. Further lines may go without, but the first may
    // not.
    if (icc != db::ICC_OK) return {kNoUsableVolume, icc};
    if (!read_device_choices(db, pool::media_type.get(p.data()), plan.devices)) return {kListsUnreadable, 0};
    plan.lines = lines_of(def);
    plan.lines[0].volume = vol::volume_id.get(first.data());
    plan.lines[0].volume_name = vol::name.str(first.data());
    std::vector<VolumeRecord> fresh;
    // The first line's volume is excluded from the second request, so that two lines do not start
    // with the same volume.
    const std::int32_t taken[] = {plan.lines[0].volume};
    const int found = dump::kvlgetpoolvolumes(db, 1, plan.pool_id, static_cast<int>(plan.lines.size()) - 1, taken, fresh);
    (void)kvldb_unlock_all(db);
    if (found < 0) return {kListsUnreadable, 0};
    for (std::size_t i = 1; i < plan.lines.size() && i - 1 < fresh.size(); ++i) {
        plan.lines[i].volume = vol::volume_id.get(fresh[i - 1].data());
        plan.lines[i].volume_name = vol::name.str(fresh[i - 1].data());
    }
    // A device the pool's volumes do not fit is shown as none, and written
    // as none.
    for (MountLine& l : plan.lines)
        if (!offered(plan.devices, l.device)) l.device = 0;
    return {};
}

// Puts the line's present volume first, then the pool's usable ones. The list is never empty,
// which the focus callback relies on when it takes the front entry. A line number outside the plan
// throws.
std::vector<MountChoice> line_volume_choices(int db, const MountPlan& plan, std::size_t line) {
    std::vector<MountChoice> choices;
    const MountLine& l = plan.lines.at(line);
    if (l.volume >= 1) {
        VolumeRecord r{};
        // If the record can no longer be read, the volume drops out of the choices and the caller
        // falls back to the first one left.
        if (defs::first_record(db, vol::kType, vol::kVersion, vol::kIdIndex, defs::key_of({l.volume}), false, r) ==
            db::ICC_OK)
            choices.push_back({l.volume, vol::name.str(r.data())});
    }
    int volumes = 0;
    {
        // The count of all volumes in the pool serves as the upper limit for the request below. If
        // the search fails the limit stays 0. The inner block ends the search before the next
        // database call.
        defs::Search all(db, vol::kType, vol::kVersion, vol::kPoolIndex, defs::key_of({plan.pool_id}), false);
        if (all.status() == db::ICC_OK) volumes = all.count();
    }
    std::vector<VolumeRecord> usable;
    // This includes the line's own volume, which was added above and would otherwise be listed
    // twice.
    const std::vector<std::int32_t> taken = chosen_volumes(plan);
    (void)dump::kvlgetpoolvolumes(db, line == 0 ? 0 : 1, plan.pool_id, volumes, taken, usable);
    (void)kvldb_unlock_all(db);
    for (const VolumeRecord& r : usable) choices.push_back({vol::volume_id.get(r.data()), vol::name.str(r.data())});
    if (choices.empty()) choices.push_back({kNoVolume, kBlankVolume});
    return choices;
}

// Works on a connection of its own, not the dialog's. job_id is set only once the job record is
// written, so after a failure the caller's value stands.
MountOutcome write_mount_job(const defs::BackupDefinition& def, const MountPlan& plan, std::int32_t& job_id) {
    launch::Connection db;
    if (const int icc = db.open(); icc != db::ICC_OK) return {launch::kMsgNoDatabase, icc};
    launch::JobRecord rec{};
    if (!launch::new_job_record(launch::kQueueJob, def, true, rec)) return {launch::kMsgNoDevice, 0};
    if (const int icc = launch::write_job(db.fd(), rec); icc != db::ICC_OK) return {launch::kMsgJobRecord, icc};
    job_id = launch::job::job_id.get(rec.data());
    // Device 0 (none) and the disk file (-2) are skipped. From here on the outcome is ok whatever
    // happens to the single writes, so a volume that another job has taken meanwhile is simply not
    // held.
    for (const MountLine& l : plan.lines)
        if (l.device >= 1) (void)write_job_value(db.fd(), jv::kPremountType, job_id, l.device);
    for (const MountLine& l : plan.lines)
        if (l.volume >= 1) hold_volume(db.fd(), l.volume, job_id);
    return {};
}

// ---------------------------------------------------------------- the dialog

namespace {

struct VolMount;

// The client of a line's volume field.
struct LineField {
    // The focus callback gets a pointer to this struct, so it must not move while the dialog is
    // open.
    VolMount* dialog = nullptr;
    std::size_t line = 0;
    Option* volume = nullptr;
};

// The option fields point into plan.lines and the callbacks into fields, so neither vector may be
// resized once the lines are built.
struct VolMount {
    Widget* parent = nullptr;
    // Belongs to the caller and must outlive the dialog, since OK still reads it.
    defs::BackupDefinition* def = nullptr;
    // A copy, because the caller's record is not kept; closes_with tells whether one was given at
    // all.
    DestroyRecord on_close;
    bool closes_with = false;
    // Stays open as long as the dialog, for the volume lists read again on each focus.
    launch::Connection db;
    MountPlan plan;
    std::vector<LineField> fields;
    char changed = 0;
    Frame* frame = nullptr;
};

VolMount* dialog_of(void* client) { return static_cast<VolMount*>(client); }

// The rows point into the strings of choices, so that vector must stay alive and unchanged while
// the rows are in use. Do not pass a temporary.
std::vector<BarItemDesc> choice_rows(const std::vector<MountChoice>& choices) {
    std::vector<BarItemDesc> rows;
    for (const MountChoice& c : choices) rows.push_back({0, c.text.c_str(), nullptr, nullptr, 0, 1, c.value});
    return rows;
}

void show_outcome(Widget* w, const MountOutcome& o) {
    dialog_arg(0, std::to_string(o.status));
    msgshowerror(w, kvlmessages, o.message, msgargs);
}

// The frame goes first because its widgets point into the block. After this call d is gone, and
// whatever is still needed must have been copied.
void close_dialog(VolMount* d) {
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

void kvlaskvolmntCancel(Widget*, void* client, void*) { close_dialog(dialog_of(client)); }

void kvlaskvolmntOk(Widget* w, void* client, void*) {
    VolMount* d = dialog_of(client);
    std::int32_t job_id = -1;
    // On failure the dialog stays open with the plan intact, so the user can press OK again or
    // cancel.
    if (const MountOutcome o = write_mount_job(*d->def, d->plan, job_id); !o.ok()) {
        show_outcome(w, o);
        return;
    }
    // Copied out before close_dialog frees the block. def refers to the caller's object, not to
    // the block, and so stays valid.
    Widget* parent = d->parent;
    defs::BackupDefinition& def = *d->def;
    const DestroyRecord on_close = d->on_close;
    const bool closes_with = d->closes_with;
    close_dialog(d);
    kvlBuildDumpRunDump(parent, launch::kQueueJob, def, closes_with ? &on_close : nullptr, job_id);
}

// A volume field got the focus: its choices are read again, leaving out
// what the other lines hold.
void kvlaskvolmntUpdateVols(Widget*, void* client, void*) {
    auto* field = static_cast<LineField*>(client);
    VolMount* d = field->dialog;
    MountLine& line = d->plan.lines[field->line];
    const std::vector<MountChoice> choices = line_volume_choices(d->db.fd(), d->plan, field->line);
    // A volume that is still offered stays selected. Otherwise the first choice is taken, which is
    // the blank one if the pool has nothing left.
    const std::int32_t keep = offered(choices, line.volume) ? line.volume : choices.front().value;
    const std::vector<BarItemDesc> rows = choice_rows(choices);
    kvlOptionModifyChoices(field->volume, rows.data(), static_cast<int>(rows.size()), keep);
}

void kvlaskvolmntMakeLine(VolMount* d, std::size_t i, int row) {
    Frame* f = d->frame;
    MountLine& line = d->plan.lines[i];
    // A copy, so that the disk file's label is filled in here without changing the plan's list.
    std::vector<MountChoice> devices = d->plan.devices;
    for (MountChoice& c : devices)
        if (c.value == kFileDevice) c.text = widget_text(kTypedDevice, nullptr, nullptr);
    // The blank entry exists only for a line that starts without a device, so its field has a
    // choice matching 0. A line that starts with a device offers no way back to none.
    if (line.device == 0) devices.insert(devices.begin(), {0, std::string(kDeviceWidth, ' ')});
    const std::vector<BarItemDesc> device_rows = choice_rows(devices);
    (void)kvlCreateOption(f, 0, 0, 0, row, kDeviceCol, kDeviceWidth, device_rows.data(),
                          static_cast<int>(device_rows.size()), d, &line.device, &d->changed, true);
    // Just the blank and the planned volume to begin with; the full list is read when the field
    // gets the focus, against what the other lines hold by then.
    std::vector<MountChoice> volumes{{kNoVolume, kBlankVolume}};
    if (line.volume >= 1) volumes.push_back({line.volume, line.volume_name});
    const std::vector<BarItemDesc> volume_rows = choice_rows(volumes);
    LineField& field = d->fields[i];
    field = {d, i, kvlCreateOption(f, 0, 0, 0, row, kVolumeCol, kVolumeWidth, volume_rows.data(),
                                   static_cast<int>(volume_rows.size()), d, &line.volume, &d->changed, true)};
    if (field.volume) kvlAddCallback(field.volume, cr_focus, kvlaskvolmntUpdateVols, &field);
}

void build_dialog(VolMount* d) {
    Frame* f = d->frame;
    const std::string pool = widget_text(kPoolLabel, nullptr, nullptr) + " " + d->plan.pool_name;
    (void)kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(pool.c_str()), -1, 0, 0, 0, 1, 1, kCols - 4, 3, true);
    (void)dialog_caption(f, 3, kDeviceCol, kDeviceHeading);
    (void)dialog_caption(f, 3, kVolumeCol, kVolumeHeading);
    // Eight lines stand on rows 5, 7 and so on to 19; nine lines stand on rows 5 to 13 without
    // gaps.
    const int step = d->plan.lines.size() < kRoomyLines ? 2 : 1;
    // Sized once before the loop, because each line hands the address of its entry to a callback
    // and later growth would move the entries.
    d->fields.resize(d->plan.lines.size());
    for (std::size_t i = 0; i < d->plan.lines.size(); ++i)
        kvlaskvolmntMakeLine(d, i, kFirstLineRow + step * static_cast<int>(i));
    (void)dialog_buttons(f, d, kvlaskvolmntOk, kvlaskvolmntCancel, kHelpTopic);
}

}  // namespace

// Returns without waiting for the user: the buttons do the rest. on_close is used only when OK
// leads to the dump run; a cancel or a failed plan does not touch it.
void kvlaskvolmnt(Widget* parent, defs::BackupDefinition& def, const DestroyRecord* on_close) {
    auto* d = new VolMount;
    d->parent = parent;
    d->def = &def;
    if (on_close) {
        d->on_close = *on_close;
        d->closes_with = true;
    }
    MountOutcome o;
    if (const int icc = d->db.open(); icc != db::ICC_OK) o = {launch::kMsgNoDatabase, icc};
    else o = plan_volume_mount(d->db.fd(), def, d->plan);
    if (!o.ok()) {
        show_outcome(parent, o);
        // Deleted directly and not through close_dialog, as there is no frame yet to destroy.
        delete d;
        return;
    }
    (void)open_dialog(d, {kTitle, kRows, kCols, kTop, kLeft}, build_dialog);
}

}  // namespace qor::ui
