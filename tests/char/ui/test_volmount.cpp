// The volume-mount dialog's reading and writing against a database in
// service: what it offers for a pool and a premount list, how a line's
// volume choices leave out the other lines', and what OK writes for the
// job, its devices and its volumes.
#include "char/ui/backup/volmount.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "char/defs/reclayouts.h"
#include "char/defs/texts.h"
#include "char/launch/jobs.h"
#include "tests/char/defs/defstest.h"

namespace {

namespace R = qor::db::rec;
namespace bd = qor::defs::bdefrec;
using qor::ui::MountChoice;
using qor::ui::MountPlan;
using Rec = std::vector<std::uint8_t>;

constexpr int kPremount = 75;

struct Bench {
    defstest::Connected db;
    std::int32_t pool_id = -1;

    // A pool of DDS volumes (type 2), partly written volumes allowed or not.
    explicit Bench(std::int32_t pool_type = R::device::kDds, std::int32_t used_allowed = 1) {
        qor::defs::initmessages();
        if (!db.ok()) return;
        Rec p(R::pool::kSize, 0);
        R::pool::pool_id.set(p.data(), -1);
        R::pool::used_allowed.set(p.data(), used_allowed);
        R::pool::media_type.set(p.data(), pool_type);
        R::pool::max_uses.set(p.data(), 5);
        R::pool::name.set(p.data(), "Mount");
        R::pool::prefix.set(p.data(), "VOL");
        EXPECT_EQ(write(R::pool::kType, R::pool::kVersion, p), 0);
        pool_id = R::pool::pool_id.get(p.data());
    }
    int write(int type, int version, Rec& r) {
        const int icc = kvldb_write_record(db.c, type, version, r.data(), static_cast<int>(r.size()));
        (void)kvldb_unlock_all(db.c);
        return icc;
    }
    // A volume of the pool: fresh, or partly written (60 of 100 left), with a job mark.
    std::int32_t volume(const std::string& name, bool partly = false, std::int32_t mark = 0) {
        Rec v(R::vol::kSize, 0);
        R::vol::volume_id.set(v.data(), -1);
        R::vol::pool_id.set(v.data(), pool_id);
        R::vol::capacity_millions.set(v.data(), 100);
        R::vol::remaining_millions.set(v.data(), partly ? 60 : 100);
        R::vol::max_uses.set(v.data(), 5);
        R::vol::job_mark.set(v.data(), mark);
        R::vol::name.set(v.data(), name);
        EXPECT_EQ(write(R::vol::kType, R::vol::kVersion, v), 0);
        return R::vol::volume_id.get(v.data());
    }
    std::int32_t device(const std::string& name, std::int32_t type) {
        Rec d(R::device::kSize, 0);
        R::device::type.set(d.data(), type);
        R::device::device_id.set(d.data(), -1);
        R::device::name.set(d.data(), name);
        R::device::path.set(d.data(), "/dev/" + name);
        EXPECT_EQ(write(R::device::kType, R::device::kVersion, d), 0);
        return R::device::device_id.get(d.data());
    }
    Rec volume_rec(std::int32_t id) {
        auto v = defstest::records_of(db.c, R::vol::kType, R::vol::kVersion, R::vol::kIdIndex, id, R::vol::kSize);
        return v.empty() ? Rec{} : v[0];
    }
    std::int32_t mark_of(std::int32_t id) { return R::vol::job_mark.get(volume_rec(id).data()); }
    std::vector<std::int32_t> job_values(int type, int index, std::int32_t job) {
        std::vector<std::int32_t> out;
        for (const auto& r : defstest::records_of(db.c, type, R::jobvol::kVersion, index, job, R::jobvol::kSize))
            out.push_back(R::jobvol::value.get(r.data()));
        return out;
    }
    // A definition of the pool on `device`, premounting `premount`.
    qor::defs::BackupDefinition definition(std::int32_t device, const std::vector<std::string>& premount = {}) {
        qor::defs::BackupDefinition def;
        def.connection = db.c;
        def.set_number(-1);
        EXPECT_EQ(qor::defs::kvlinitdump(0, def), 0);
        bd::name.set(def.record.data(), "pooled");
        bd::owner.set(def.record.data(), "root");
        bd::device_id.set(def.record.data(), device);
        qor::defs::putvolpool(def.switches, pool_id);
        for (const auto& p : premount) qor::defs::changeswitchval(def.switches, kPremount, p, -1);
        return def;
    }
};

std::vector<std::int32_t> values_of(const std::vector<MountChoice>& choices) {
    std::vector<std::int32_t> v;
    for (const auto& c : choices) v.push_back(c.value);
    return v;
}

}  // namespace

// The dialog does not open without a readable pool or a usable volume.
TEST(VolumeMount, NeedsAPoolWithAUsableVolume) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    MountPlan plan;
    auto def = b.definition(-2);
    qor::defs::offswitch(def.switches, qor::defs::code::volume_pool);
    auto o = qor::ui::plan_volume_mount(b.db.c, def, plan);
    EXPECT_EQ(o.message, 648);
    EXPECT_EQ(o.status, -1);
    qor::defs::putvolpool(def.switches, b.pool_id + 100);
    o = qor::ui::plan_volume_mount(b.db.c, def, plan);
    EXPECT_EQ(o.message, 648);
    EXPECT_NE(o.status, 0);
    def = b.definition(-2);
    (void)b.volume("VOL001", false, 7);  // held by another job
    o = qor::ui::plan_volume_mount(b.db.c, def, plan);
    EXPECT_EQ(o.message, 1013);
    EXPECT_NE(o.status, 0);
}

// One line for the definition's device and one per premount value; a
// volume name and a device of another type give lines without a device.
// Line 0 may start on a partly written volume, the others take fresh
// ones, each its own, none when there are too few.
TEST(VolumeMount, OffersALineForTheDeviceAndEachPremountValue) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    const std::int32_t zulu = b.device("zulu", R::device::kDds), alpha = b.device("alpha", R::device::kDds),
                       reel = b.device("reel", R::device::kReel);
    const std::int32_t partly = b.volume("VOL001", true), fresh = b.volume("VOL002"), held = b.volume("VOL003", false, 9);
    (void)held;
    MountPlan plan;
    ASSERT_TRUE(qor::ui::plan_volume_mount(b.db.c, b.definition(zulu), plan).ok());
    EXPECT_EQ(plan.pool_name, "Mount");
    EXPECT_EQ(values_of(plan.devices), (std::vector<std::int32_t>{alpha, zulu}));  // by name, DDS only
    ASSERT_EQ(plan.lines.size(), 1u);
    EXPECT_EQ(plan.lines[0].device, zulu);
    EXPECT_EQ(plan.lines[0].volume, partly);
    EXPECT_EQ(plan.lines[0].volume_name, "VOL001");

    const std::vector<std::string> premount = {std::to_string(alpha), "*TAPE7", std::to_string(reel)};
    ASSERT_TRUE(qor::ui::plan_volume_mount(b.db.c, b.definition(zulu, premount), plan).ok());
    ASSERT_EQ(plan.lines.size(), 4u);
    const std::int32_t devices[] = {zulu, alpha, 0, 0}, volumes[] = {partly, fresh, -1, -1};
    for (std::size_t i = 0; i < plan.lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plan.lines[i].device, devices[i]);
        EXPECT_EQ(plan.lines[i].volume, volumes[i]);
    }
}

// A pool of any device type offers every device and a disk file.
TEST(VolumeMount, APoolOfAnyTypeOffersEveryDeviceAndADiskFile) {
    Bench b(-1);
    ASSERT_TRUE(b.db.ok());
    const std::int32_t tape = b.device("tape", R::device::kDds), reel = b.device("reel", R::device::kReel);
    (void)b.volume("VOL001");
    MountPlan plan;
    ASSERT_TRUE(qor::ui::plan_volume_mount(b.db.c, b.definition(-2), plan).ok());
    EXPECT_EQ(values_of(plan.devices), (std::vector<std::int32_t>{reel, tape, -2}));
    EXPECT_EQ(plan.lines[0].device, -2);
}

// A volume field offers its own volume first and then the usable volumes
// no line holds; line 0 may take a partly written one; a line with
// nothing to offer keeps the blank choice.
TEST(VolumeMount, TwoLinesNeverOfferTheSameVolume) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    const std::int32_t tape = b.device("tape", R::device::kDds);
    const std::int32_t v1 = b.volume("VOL001"), v2 = b.volume("VOL002"), v3 = b.volume("VOL003", true),
                       v4 = b.volume("VOL004"), v5 = b.volume("VOL005", false, -1);
    MountPlan plan;
    ASSERT_TRUE(qor::ui::plan_volume_mount(b.db.c, b.definition(tape, {std::to_string(tape)}), plan).ok());
    ASSERT_EQ(plan.lines.size(), 2u);
    EXPECT_EQ(plan.lines[0].volume, v1);
    EXPECT_EQ(plan.lines[1].volume, v2);
    using V = std::vector<std::int32_t>;
    EXPECT_EQ(values_of(qor::ui::line_volume_choices(b.db.c, plan, 0)), (V{v1, v3, v4, v5}));
    EXPECT_EQ(values_of(qor::ui::line_volume_choices(b.db.c, plan, 1)), (V{v2, v4, v5}));
    plan.lines[0].volume = v4;
    plan.lines[1].volume = -1;
    EXPECT_EQ(values_of(qor::ui::line_volume_choices(b.db.c, plan, 1)), (V{v1, v2, v5}));
    for (std::int32_t v : {v1, v2, v4}) {
        auto r = b.volume_rec(v);
        R::vol::job_mark.set(r.data(), 3);
        ASSERT_EQ(kvldb_modify_record(b.db.c, R::vol::kType, R::vol::kVersion, R::vol::kIdIndex, r.data(), 4, r.data(),
                                      static_cast<int>(r.size())),
                  0);
    }
    (void)kvldb_unlock_all(b.db.c);
    plan.lines[1].volume = v5;  // its own volume stays offered
    EXPECT_EQ(values_of(qor::ui::line_volume_choices(b.db.c, plan, 1)), (V{v5}));
    plan.lines[0].volume = v5;
    plan.lines[1].volume = -1;
    EXPECT_EQ(values_of(qor::ui::line_volume_choices(b.db.c, plan, 1)), (V{-1}));
}

// OK writes a queued backup job of the definition (its name kept even
// with unsaved changes), a premount record per line with a device, and
// sets aside each chosen volume that is free or was made by a job (its
// mark negative), leaving another job's volume alone.
TEST(VolumeMount, OkWritesTheJobItsDevicesAndTheVolumesItMayHold) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    const std::int32_t tape = b.device("tape", R::device::kDds), second = b.device("second", R::device::kDds);
    const std::int32_t free_volume = b.volume("VOL001"), made = b.volume("VOL002", false, -1),
                       taken = b.volume("VOL003");
    auto def = b.definition(tape, {std::to_string(second), "*TAPE7"});
    def.changed = true;
    bd::perm_owner.set(def.record.data(), 7);
    bd::number.set(def.record.data(), 12);
    MountPlan plan;
    ASSERT_TRUE(qor::ui::plan_volume_mount(b.db.c, def, plan).ok());
    ASSERT_EQ(plan.lines.size(), 3u);
    plan.lines[0].volume = free_volume;
    plan.lines[1].volume = made;
    plan.lines[2].volume = taken;
    // Another job takes VOL003 while the dialog is open.
    auto r = b.volume_rec(taken);
    R::vol::job_mark.set(r.data(), 4444);
    ASSERT_EQ(kvldb_modify_record(b.db.c, R::vol::kType, R::vol::kVersion, R::vol::kIdIndex, r.data(), 4, r.data(),
                                  static_cast<int>(r.size())),
              0);
    (void)kvldb_unlock_all(b.db.c);

    std::int32_t job = -1;
    ASSERT_TRUE(qor::ui::write_mount_job(def, plan, job).ok());
    ASSERT_GT(job, 0);
    auto jobs = defstest::records_of(b.db.c, R::job::kType, R::job::kVersion, R::job::kIdIndex, job, R::job::kSize);
    ASSERT_EQ(jobs.size(), 1u);
    namespace jr = qor::defs::jobrec;
    const auto* j = jobs[0].data();
    EXPECT_EQ(jr::perm_owner.get(j), 7);
    EXPECT_EQ(jr::device_id.get(j), tape);
    EXPECT_EQ(jr::definition.get(j), 12);
    EXPECT_EQ(jr::word7.get(j), -1);
    EXPECT_EQ(jr::start_time.get(j), -2);
    EXPECT_EQ(jr::state.get(j), qor::launch::kQueued);
    EXPECT_EQ(jr::kind.get(j), qor::launch::kBackupRun);
    EXPECT_EQ(jr::pending.get(j), qor::launch::kNotPending);
    EXPECT_EQ(jr::name.str(j), "pooled");
    EXPECT_EQ(jr::owner.str(j), "root");

    using V = std::vector<std::int32_t>;
    EXPECT_EQ(b.job_values(R::jobvol::kPremountType, R::jobvol::kPremountIndex, job), (V{tape, second}));
    V held = b.job_values(R::jobvol::kType, R::jobvol::kIndex, job);
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (V{free_volume, made}));
    EXPECT_EQ(b.mark_of(free_volume), job);
    EXPECT_EQ(b.mark_of(made), -job);
    EXPECT_EQ(b.mark_of(taken), 4444);

    // A disk file output needs its path.
    auto file = b.definition(-2);
    ASSERT_TRUE(qor::ui::plan_volume_mount(b.db.c, file, plan).ok());
    EXPECT_EQ(qor::ui::write_mount_job(file, plan, job).message, 740);
}
