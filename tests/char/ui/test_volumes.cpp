// A pool's volumes on a real terminal over a database made by
// initialize_db: the summary reached from the pool list, volumes changed
// and deleted from it, and new volumes labelled onto a simulated tape.
// qor-test-class: slow
#include <gtest/gtest.h>

#include <ctime>

#include "db/records_fields.h"
#include "tests/char/ui/uirun.h"
#include "tests/db/dbfixture.h"

namespace {

using uitest::Db;
using uitest::acknowledge;
using uitest::file_menu;
using uitest::Menu;
using uitest::open_admin;
using uitest::open_from_admin;
namespace dev = qor::db::rec::device;
namespace pool = qor::db::rec::pool;
namespace vol = qor::db::rec::vol;
namespace voluse = qor::db::rec::voluse;

std::int32_t add_pool(Db& c, const std::string& name, const std::string& prefix) {
    std::vector<std::uint8_t> p(pool::kSize, 0);
    auto* r = p.data();
    pool::pool_id.set(r, -1);
    pool::name.set(r, name);
    pool::prefix.set(r, prefix);
    pool::text.set(r, "weekly set");
    pool::media_type.set(r, dev::k8mm);
    pool::max_uses.set(r, 5);
    EXPECT_EQ(kvldb_write_record(c.sock, pool::kType, pool::kVersion, r, static_cast<int>(p.size())), 0);
    const auto pools = c.all(pool::kType, pool::kVersion, pool::kNameIndex, pool::kSize);
    for (const auto& q : pools)
        if (pool::name.str(q.data()) == name) return pool::pool_id.get(q.data());
    ADD_FAILURE() << "pool " << name << " not stored";
    return -1;
}

std::vector<std::vector<std::uint8_t>> volumes_of(Db& c, std::int32_t pool_id) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& v : c.all(vol::kType, vol::kVersion, vol::kIdIndex, vol::kSize))
        if (vol::pool_id.get(v.data()) == pool_id) out.push_back(v);
    return out;
}

// The pool list's Volumes entry for its current pool.
void open_volumes(Menu& m) {
    open_from_admin(m, "v", "Volume pools");
    m.t().type("v");
    ASSERT_TRUE(m.shows("|Volumes")) << m.t().screen();
    m.t().type("v");
    ASSERT_TRUE(m.shows("Bytes used:")) << m.t().screen();
}

TEST(PoolVolumes, ListedChangedAndDeletedUnlessAJobUsesThem) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    uitest::add_device(db.inst, "exa1", dev::k8mm);
    std::int32_t in_use = 0, empty_one = 0;
    const std::time_t stamp = 1700000000;  // 11/14/23 (local time may move the day)
    char date[16];
    (void)std::strftime(date, sizeof date, "%m/%d/%y", std::localtime(&stamp));
    {
        Db c(db.inst);
        const std::int32_t id = add_pool(c, "daily", "dly");
        // 2,100,000,000 bytes with 100,000,000 free, named by a job.
        auto v = dbtest::volume(id, "dly001");
        vol::device_type.set(v.data(), dev::k8mm);
        vol::capacity_millions.set(v.data(), 2100);
        vol::remaining_millions.set(v.data(), 100);
        vol::max_uses.set(v.data(), 5);
        vol::expiry.set(v.data(), static_cast<std::int32_t>(stamp));
        vol::pool_text.set(v.data(), "weekly set");
        ASSERT_EQ(kvldb_write_record(c.sock, vol::kType, vol::kVersion, v.data(), static_cast<int>(v.size())), 0);
        // A volume of no capacity.
        auto w = dbtest::volume(id, "dly002");
        vol::device_type.set(w.data(), dev::k8mm);
        ASSERT_EQ(kvldb_write_record(c.sock, vol::kType, vol::kVersion, w.data(), static_cast<int>(w.size())), 0);
        const auto vols = volumes_of(c, id);
        ASSERT_EQ(vols.size(), 2u);
        in_use = vol::volume_id.get(vols[0].data());
        empty_one = vol::volume_id.get(vols[1].data());
        std::vector<std::uint8_t> u(voluse::kSize, 0);
        voluse::job_id.set(u.data(), 77);
        voluse::volume_id.set(u.data(), in_use);
        ASSERT_EQ(kvldb_write_record(c.sock, voluse::kType, voluse::kVersion, u.data(), static_cast<int>(u.size())), 0);
    }
    Menu m(db.inst);
    open_admin(m);
    open_volumes(m);
    EXPECT_TRUE(m.shows("Pool: daily")) << m.t().screen();
    EXPECT_TRUE(m.shows("Media type: 8mm")) << m.t().screen();
    EXPECT_TRUE(m.shows("Bytes used: 2000000000")) << m.t().screen();
    EXPECT_TRUE(m.shows("|dly001         8mm     2000000000      " + std::string(date) + "  weekly set"))
        << m.t().screen();
    EXPECT_TRUE(m.shows("|dly002         8mm     0%")) << m.t().screen();

    // A job's volume stays.
    file_menu(m, "d");
    acknowledge(m, "Jobs use the volume dly001");

    // The maximum uses of a stored volume: 0 refused, 7 stored, the space
    // used kept.
    file_menu(m, "o");
    ASSERT_TRUE(m.shows("-Volume-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Volume name:    dly001")) << m.t().screen();
    m.t().keys({"BSpace"});
    m.t().type("0");
    m.t().keys({"Enter"});
    acknowledge(m, "The maximum uses must be 1 or more.");
    m.t().keys({"BSpace"});
    m.t().type("7");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Volume-")) << m.t().screen();
    {
        Db c(db.inst);
        const auto vols = c.all(vol::kType, vol::kVersion, vol::kIdIndex, vol::kSize);
        ASSERT_EQ(vols.size(), 2u);
        const auto* r = vols[0].data();
        EXPECT_EQ(vol::max_uses.get(r), 7);
        EXPECT_EQ(vol::capacity_millions.get(r), 2100);
        EXPECT_EQ(vol::remaining_millions.get(r), 100);
        EXPECT_EQ(vol::name.str(r), "dly001");
    }

    // The other one is deleted after the question.
    m.t().keys({"Down"});
    file_menu(m, "d");
    ASSERT_TRUE(m.shows("Delete the volume dly002?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("dly002")) << m.t().screen();
    {
        Db c(db.inst);
        const auto vols = c.all(vol::kType, vol::kVersion, vol::kIdIndex, vol::kSize);
        ASSERT_EQ(vols.size(), 1u);
        EXPECT_EQ(vol::volume_id.get(vols[0].data()), in_use);
        EXPECT_NE(vol::volume_id.get(vols[0].data()), empty_one);
    }
    // Back in the pool list, its volume count.
    file_menu(m, "q");
    ASSERT_TRUE(m.gone("Bytes used:")) << m.t().screen();
    EXPECT_TRUE(m.shows("|daily                 1")) << m.t().screen();
}

TEST(PoolVolumes, ANewVolumeTakesThePoolsNextNameAndItsDevice) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    uitest::add_device(db.inst, "exa1", dev::k8mm);
    {
        Db c(db.inst);
        (void)add_pool(c, "daily", "dly");
        (void)add_pool(c, "loose", "");
    }
    Menu m(db.inst);
    open_admin(m);
    open_volumes(m);
    // No volume: nothing used, nothing to open or delete.
    EXPECT_TRUE(m.shows("Bytes used: 0 ")) << m.t().screen();
    file_menu(m, "o");
    acknowledge(m, "There is no volume to choose.");
    file_menu(m, "d");
    acknowledge(m, "There is no volume to choose.");

    file_menu(m, "n");
    ASSERT_TRUE(m.shows("-New volume-")) << m.t().screen();
    EXPECT_TRUE(m.shows("exa1")) << m.t().screen();
    EXPECT_TRUE(m.shows("dly001")) << m.t().screen();
    EXPECT_TRUE(m.shows("Maximum uses:   5")) << m.t().screen();
    EXPECT_TRUE(m.shows("Volume text:    weekly set")) << m.t().screen();
    EXPECT_TRUE(m.gone("Slot:")) << m.t().screen();
    m.t().keys({"Enter"});
    // On a single drive the labelling waits for OK; nothing is written
    // before it starts.
    ASSERT_TRUE(m.shows("-Label volumes-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Labelling on device exa1")) << m.t().screen();
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("-Label volumes-")) << m.t().screen();
    m.t().keys({"C-q"});
    ASSERT_TRUE(m.gone("-New volume-")) << m.t().screen();
    {
        Db c(db.inst);
        EXPECT_TRUE(c.all(vol::kType, vol::kVersion, vol::kIdIndex, vol::kSize).empty());
    }

    // A pool without a name prefix gives no name, which OK refuses.
    file_menu(m, "q");
    ASSERT_TRUE(m.gone("Bytes used:")) << m.t().screen();
    m.t().keys({"Down"});
    m.t().type("v");
    ASSERT_TRUE(m.shows("|Volumes")) << m.t().screen();
    m.t().type("v");
    ASSERT_TRUE(m.shows("Pool: loose")) << m.t().screen();
    file_menu(m, "n");
    ASSERT_TRUE(m.shows("-New volume-")) << m.t().screen();
    m.t().keys({"Enter"});
    acknowledge(m, "A volume needs a name");
}

// The labelling of a new volume: the record is written, the labeller
// labels the tape and the dialog proposes the next name; a tape that holds
// the label of a volume still recorded is refused and its record removed.
TEST(PoolVolumes, ANewVolumeIsLabelledOntoATapeAndDeleted) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    qortest::write_file(db.inst / "simtape", "/dev/exa1 exa1.img\n");
    uitest::add_device(db.inst, "exa1", dev::k8mm);
    std::int32_t pool_id = -1;
    {
        Db c(db.inst);
        pool_id = add_pool(c, "daily", "dly");
    }
    Menu m(db.inst);
    open_admin(m);
    open_volumes(m);
    file_menu(m, "n");
    ASSERT_TRUE(m.shows("-New volume-")) << m.t().screen();
    ASSERT_TRUE(m.shows("dly001")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("-Label volumes-")) << m.t().screen();
    m.t().keys({"Enter"});
    // A blank tape is labelled without a question.
    ASSERT_TRUE(m.shows("Completed")) << m.t().screen() << qortest::read_file(db.inst / "log/backup.log");
    std::int32_t labelled = -1;
    {
        Db c(db.inst);
        const auto vols = volumes_of(c, pool_id);
        ASSERT_EQ(vols.size(), 1u);
        const auto* r = vols[0].data();
        EXPECT_EQ(vol::name.str(r), "dly001");
        EXPECT_EQ(vol::device_type.get(r), dev::k8mm);
        EXPECT_EQ(vol::capacity_millions.get(r), 2100);
        EXPECT_EQ(vol::remaining_millions.get(r), 2100);
        EXPECT_EQ(vol::max_uses.get(r), 5);
        labelled = vol::volume_id.get(r);
    }
    const std::string image = qortest::read_file(db.inst / "exa1.img");
    EXPECT_NE(image.find("dly001"), std::string::npos) << "the label names the volume";
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Label volumes-")) << m.t().screen();
    // The dialog stays with the pool's next name; the summary lists the new one.
    EXPECT_TRUE(m.shows("dly002")) << m.t().screen();

    // The same tape again, as dly002: it holds the label of dly001, which
    // the pool still records.
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("-Label volumes-")) << m.t().screen();
    m.t().keys({"Enter"});
    // The box's text is broken into lines that fit the screen.
    ASSERT_TRUE(m.shows("The volume holds the label of volume dly001 of pool daily")) << m.t().screen();
    EXPECT_EQ(uitest::broken_border(m.t().rows(), "Error", 6), "") << m.t().screen();
    acknowledge(m, "The volume holds the label of volume dly001 of pool daily");
    {
        Db c(db.inst);
        const auto vols = volumes_of(c, pool_id);
        ASSERT_EQ(vols.size(), 1u) << "the refused volume's record is removed";
        EXPECT_EQ(vol::volume_id.get(vols[0].data()), labelled);
    }
    m.t().keys({"C-q"});
    ASSERT_TRUE(m.gone("-New volume-")) << m.t().screen();
    EXPECT_TRUE(m.shows("|dly001")) << m.t().screen();

    // The labelled volume is deleted from the summary.
    file_menu(m, "d");
    ASSERT_TRUE(m.shows("Delete the volume dly001?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("|dly001")) << m.t().screen();
    Db c(db.inst);
    EXPECT_TRUE(volumes_of(c, pool_id).empty());
}

}  // namespace
