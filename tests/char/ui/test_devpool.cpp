// The device and volume pool screens on a real terminal over a database
// made by initialize_db: definitions created, listed, changed and deleted
// from the screens, their records read back through the client library.
// qor-test-class: slow
#include <gtest/gtest.h>

#include <cctype>
#include <unistd.h>

#include "db/records_fields.h"
#include "db/records_search.h"
#include "char/defs/reclayouts.h"
#include "tests/char/ui/uirun.h"
#include "tests/db/dbfixture.h"

namespace {

using uitest::Db;
using uitest::Menu;
using uitest::open_admin;
using uitest::open_from_admin;
using uitest::file_menu;
using uitest::add_device;
using uitest::this_host;
namespace dev = qor::db::rec::device;
namespace pool = qor::db::rec::pool;
namespace vol = qor::db::rec::vol;

std::vector<std::vector<std::uint8_t>> devices(Db& c) { return c.all(dev::kType, dev::kVersion, dev::kNameIndex, dev::kSize); }
std::vector<std::vector<std::uint8_t>> pools_of(Db& c) { return c.all(pool::kType, pool::kVersion, pool::kNameIndex, pool::kSize); }

// New in the device list: the name and the path typed, then OK.
void new_device(Menu& m, const std::string& name, const std::string& path) {
    file_menu(m, "n");
    ASSERT_TRUE(m.shows("Device definition")) << m.t().screen();
    m.t().type(name);
    m.t().keys({"Tab"});
    m.t().type(path);
    m.t().keys({"Enter"});
}

TEST(Devices, CreatedChangedAndDeletedFromTheScreens) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    open_admin(m);
    open_from_admin(m, "d", "Devices");
    new_device(m, "dat1", "/dev/nst0");
    ASSERT_TRUE(m.shows("Add the device dat1?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Device definition")) << m.t().screen();
    ASSERT_TRUE(m.shows("dat1")) << m.t().screen();
    EXPECT_TRUE(m.shows("/dev/nst0")) << m.t().screen();
    std::int32_t id = 0;
    {
        Db c(db.inst);
        const auto recs = devices(c);
        ASSERT_EQ(recs.size(), 1u);
        const auto* r = recs[0].data();
        EXPECT_EQ(dev::name.str(r), "dat1");
        EXPECT_EQ(dev::path.str(r), "/dev/nst0");
        EXPECT_EQ(dev::host.str(r), this_host());
        const struct {
            const char* what;
            qor::layout::Field<std::int32_t> field;
            std::int32_t value;
        } words[] = {{"type", dev::type, dev::kDds},          {"buffer", dev::buffer_size, 32768},
                     {"block", dev::block_size, 32768},      {"capacity", dev::capacity, 8000},
                     {"slots", dev::slots, 10},              {"model", dev::changer_model, 1},
                     {"drives", dev::drives, 1},             {"changer", dev::changer_kind, 0},
                     {"rewind", dev::rewind, 1}};
        for (const auto& w : words) EXPECT_EQ(w.field.get(r), w.value) << w.what;
        id = dev::device_id.get(r);
        EXPECT_GT(id, 0);
    }

    // Opened, the record is locked for every other connection; the floppy
    // type brings its sizes and keeps the capacity.
    file_menu(m, "o");
    ASSERT_TRUE(m.shows("Device definition")) << m.t().screen();
    {
        Db c(db.inst);
        std::array<std::uint8_t, dev::kSize> rec{};
        EXPECT_EQ(qor::db::first_record(c.sock, dev::kType, dev::kVersion, dev::kIdIndex, dbtest::host32(id), true, rec),
                  1000005);
    }
    m.t().keys({"Tab", "Tab"});
    m.t().type("f");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("10240")) << m.t().screen();
    EXPECT_TRUE(m.shows("512")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("Save the changes to the device dat1?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Device definition")) << m.t().screen();
    ASSERT_TRUE(m.shows("Floppy")) << m.t().screen();
    {
        Db c(db.inst);
        const auto recs = devices(c);
        ASSERT_EQ(recs.size(), 1u);
        const auto* r = recs[0].data();
        EXPECT_EQ(dev::type.get(r), dev::kFloppy);
        EXPECT_EQ(dev::buffer_size.get(r), 10240);
        EXPECT_EQ(dev::block_size.get(r), 512);
        EXPECT_EQ(dev::capacity.get(r), 8000);
        // Closed, the lock is gone.
        std::array<std::uint8_t, dev::kSize> rec{};
        EXPECT_EQ(qor::db::first_record(c.sock, dev::kType, dev::kVersion, dev::kIdIndex, dbtest::host32(id), true, rec),
                  0);
    }

    // A device another connection holds open cannot be opened here.
    {
        Db c(db.inst);
        std::array<std::uint8_t, dev::kSize> rec{};
        ASSERT_EQ(qor::db::first_record(c.sock, dev::kType, dev::kVersion, dev::kIdIndex, dbtest::host32(id), true, rec),
                  0);
        file_menu(m, "o");
        ASSERT_TRUE(m.shows("The device dat1 cannot be opened now (status 1000005).")) << m.t().screen();
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.gone("cannot be opened now")) << m.t().screen();
        EXPECT_FALSE(m.t().screen().find("Device definition") != std::string::npos) << m.t().screen();
    }

    // A second device under the same name is refused.
    new_device(m, "dat1", "/dev/nst1");
    ASSERT_TRUE(m.shows("A device of that name exists already.")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("exists already")) << m.t().screen();
    m.t().keys({"C-c"});  // Cancel, and leave the typed values
    ASSERT_TRUE(m.shows("Leave without saving the changes?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Device definition")) << m.t().screen();
    {
        Db c(db.inst);
        EXPECT_EQ(devices(c).size(), 1u);
    }

    // Leaving the list refreshes the administration summary.
    file_menu(m, "q");
    ASSERT_TRUE(m.shows("|Devices: dat1")) << m.t().screen();

    // A device that a backup definition names is deleted after a warning
    // that says so.
    {
        Db c(db.inst);
        namespace bd = qor::defs::bdefrec;
        std::vector<std::uint8_t> def(bd::kSize, 0);
        bd::device_id.set(def.data(), id);
        bd::name.set(def.data(), "nightly");
        ASSERT_EQ(kvldb_write_record(c.sock, bd::kType, bd::kVersion, def.data(), static_cast<int>(def.size())), 0);
    }
    open_from_admin(m, "d", "Devices");
    ASSERT_TRUE(m.shows("dat1")) << m.t().screen();
    file_menu(m, "d");
    ASSERT_TRUE(m.shows("Backup definitions use the device dat1.")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("dat1")) << m.t().screen();
    {
        Db c(db.inst);
        EXPECT_TRUE(devices(c).empty());
    }
    // With nothing listed, Open and Delete say so.
    file_menu(m, "o");
    ASSERT_TRUE(m.shows("There is no device to choose.")) << m.t().screen();
    m.t().keys({"Enter"});
    file_menu(m, "q");
    ASSERT_TRUE(m.t().row_is(14, "|Devices:" + std::string(70, ' ') + "|")) << m.t().screen();
}

TEST(VolumePools, CreatedListedWithTheirVolumesAndDeleted) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    open_admin(m);
    open_from_admin(m, "v", "Volume pools");
    // No device yet: no pool can take its media type.
    file_menu(m, "n");
    ASSERT_TRUE(m.shows("There is no device yet")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("There is no device yet")) << m.t().screen();

    add_device(db.inst, "exa1", dev::k8mm);
    file_menu(m, "n");
    ASSERT_TRUE(m.shows("Volume name prefix:")) << m.t().screen();
    m.t().type("daily");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Volume name prefix:")) << m.t().screen();
    // The list shows the new pool empty before the test gives it a volume
    // (written earlier, the list would count it already).
    std::string line = "|daily";
    line.resize(23, ' ');
    EXPECT_TRUE(m.shows(line + "0       0.0")) << m.t().screen();
    EXPECT_TRUE(m.shows("Maximum uses: 5")) << m.t().screen();
    std::int32_t id = 0;
    {
        Db c(db.inst);
        const auto pools = pools_of(c);
        ASSERT_EQ(pools.size(), 1u);
        const auto* r = pools[0].data();
        EXPECT_EQ(pool::name.str(r), "daily");
        EXPECT_EQ(pool::media_type.get(r), dev::k8mm);
        EXPECT_EQ(pool::max_uses.get(r), 5);
        EXPECT_EQ(pool::count_field.get(r), 0);
        EXPECT_EQ(pool::automatic.get(r), 0);
        EXPECT_EQ(pool::used_allowed.get(r), 1);
        id = pool::pool_id.get(r);
        ASSERT_GT(id, 0);
        // One volume of 2,100,000,000 bytes with 100,000,000 free.
        auto v = dbtest::volume(id, "daily001");
        vol::capacity_millions.set(v.data(), 2100);
        vol::remaining_millions.set(v.data(), 100);
        ASSERT_EQ(kvldb_write_record(c.sock, vol::kType, vol::kVersion, v.data(), static_cast<int>(v.size())), 0);
    }

    // Reopened, the list counts the volume; a pool with volumes stays.
    file_menu(m, "q");
    ASSERT_TRUE(m.shows("|Volume pools: daily")) << m.t().screen();
    open_from_admin(m, "v", "Volume pools");
    EXPECT_TRUE(m.shows(line + "1       2000.0")) << m.t().screen();
    file_menu(m, "d");
    ASSERT_TRUE(m.shows("The pool daily still holds volumes")) << m.t().screen();
    m.t().keys({"Enter"});

    // An automatic field typed as "A..." is stored as -1 and shows empty;
    // OK then asks for it again.
    file_menu(m, "o");
    ASSERT_TRUE(m.shows("Volume name prefix:")) << m.t().screen();
    for (int i = 0; i < 6; ++i) m.t().keys({"Tab"});  // past the name, texts, media, uses and count
    for (int i = 0; i < 3; ++i) m.t().keys({"BSpace"});
    m.t().type("Auto");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Volume name prefix:")) << m.t().screen();
    {
        Db c(db.inst);
        const auto pools = pools_of(c);
        ASSERT_EQ(pools.size(), 1u);
        EXPECT_EQ(pool::automatic.get(pools[0].data()), -1);
    }
    file_menu(m, "o");
    ASSERT_TRUE(m.shows("Volume name prefix:")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("A pool needs a name")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("A pool needs a name")) << m.t().screen();
    // Maximum uses of 000 are refused.
    for (int i = 0; i < 6; ++i) m.t().keys({"Tab"});
    m.t().type("1");
    m.t().keys({"Up", "Up"});  // back to the maximum uses
    m.t().keys({"BSpace"});
    m.t().type("000");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("The maximum uses must be 1 or more.")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("The maximum uses must")) << m.t().screen();
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("Volume name prefix:")) << m.t().screen();

    // Without its volume the pool is deleted.
    {
        Db c(db.inst);
        const auto key = dbtest::host32(id);
        ASSERT_EQ(kvldb_delete_record(c.sock, vol::kType, vol::kVersion, vol::kPoolIndex, key.data(), 4), 0);
    }
    file_menu(m, "d");
    ASSERT_TRUE(m.shows("Delete the pool daily?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("|daily")) << m.t().screen();
    Db c(db.inst);
    EXPECT_TRUE(pools_of(c).empty());
}

}  // namespace
