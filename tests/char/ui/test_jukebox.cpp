// The changer screens from the device list on a real terminal: a changer's
// volumes by slot, the jukebox inventory and the device operations, on a
// machine where no changer can be worked, so that they say so and change
// no record; and the numbers their checks and columns take.
// qor-test-class: slow
#include "char/ui/admin/jukebox.h"

#include <gtest/gtest.h>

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

// A three-drive changer of this host whose changer node does not exist
// (its third drive is no tape), with one 8mm pool of two volumes in slots 7
// and 3.
struct Jukebox {
    dbtest::InServiceDb db;
    std::int32_t pool_id = -1;

    Jukebox() {
        if (!db.ok) return;
        qortest::write_file(db.inst / "simtape", "/dev/exa1 exa1.img\n");
        Db c(db.inst);
        std::vector<std::uint8_t> d(dev::kSize, 0);
        auto* r = d.data();
        dev::type.set(r, dev::k8mm);
        dev::changer_kind.set(r, dev::kSlotChanger);
        dev::changer_model.set(r, dev::kQueryableModel);
        dev::slots.set(r, 54);
        dev::drives.set(r, 3);
        dev::name.set(r, "juke");
        dev::path.set(r, "/dev/exa1");
        dev::drive2_path.set(r, db.inst / "exa2");
        dev::drive3_path.set(r, "/dev/null");
        dev::changer_path.set(r, db.inst / "changer0");
        dev::host.set(r, uitest::this_host());
        EXPECT_EQ(kvldb_write_record(c.sock, dev::kType, dev::kVersion, r, static_cast<int>(d.size())), 0);
        std::vector<std::uint8_t> p(pool::kSize, 0);
        pool::pool_id.set(p.data(), -1);
        pool::name.set(p.data(), "daily");
        pool::prefix.set(p.data(), "dly");
        pool::media_type.set(p.data(), dev::k8mm);
        pool::max_uses.set(p.data(), 5);
        EXPECT_EQ(kvldb_write_record(c.sock, pool::kType, pool::kVersion, p.data(), static_cast<int>(p.size())), 0);
        pool_id = pool::pool_id.get(p.data());
        volume(c, "dly002", 7, "BC000002");
        volume(c, "dly001", 3, "BC000001");
    }
    void volume(Db& c, const std::string& name, std::int32_t slot, const std::string& bar_code) {
        std::vector<std::uint8_t> v(vol::kSize, 0);
        auto* r = v.data();
        vol::volume_id.set(r, -1);
        vol::pool_id.set(r, pool_id);
        vol::device_type.set(r, dev::k8mm);
        vol::capacity_millions.set(r, 2000);
        vol::remaining_millions.set(r, 500);
        vol::slot.set(r, slot);
        vol::name.set(r, name);
        vol::bar_code.set(r, bar_code);
        EXPECT_EQ(kvldb_write_record(c.sock, vol::kType, vol::kVersion, r, static_cast<int>(v.size())), 0);
    }
    std::map<std::string, std::int32_t> slots() {
        Db c(db.inst);
        std::map<std::string, std::int32_t> out;
        for (const auto& v : c.all(vol::kType, vol::kVersion, vol::kIdIndex, vol::kSize))
            out[vol::name.str(v.data())] = vol::slot.get(v.data());
        return out;
    }
};

void open_devices(Menu& m) {
    open_admin(m);
    open_from_admin(m, "d", "Devices");
    ASSERT_TRUE(m.shows("juke")) << m.t().screen();
}

}  // namespace

TEST(ChangerScreens, OperationNumbersOutOfRangeAreRefusedInOrder) {
    struct Case {
        int op, slot, drive, element, message;
    };
    // A changer of 12 slots and 2 drives.
    const Case cases[] = {
        {1, 0, 1, 0, 0},     {1, 0, 2, 0, 0},    {1, 1, 3, 1, 975},  {1, 1, 0, 1, 975},   {2, 12, 2, 0, 0},
        {2, 13, 1, 1, 974},  {3, 0, 1, 1, 974},  {2, 13, 9, 1, 974}, {4, 0, 1, 1, 0},     {4, 0, 1, 2, 976},
        {5, 1, 3, 1, 975},   {6, 1, 9, 1, 0},    {6, 1, 9, 0, 976},  {7, 13, 1, 1, 974},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "operation " << c.op << " s" << c.slot << " d" << c.drive << " e"
                                        << c.element);
        EXPECT_EQ(qor::ui::device_operation_check(c.op, c.slot, c.drive, c.element, 12, 2), c.message);
    }
    // A drive without a changer has one drive, whatever its record says.
    EXPECT_EQ(qor::ui::device_operation_check(1, 0, 1, 0, 0, 0), 0);
    EXPECT_EQ(qor::ui::device_operation_check(1, 0, 2, 0, 0, 0), 975);
}

TEST(ChangerScreens, TheUsedShareIsAWholePercentageAndNothingWithoutACapacity) {
    EXPECT_EQ(qor::ui::used_percent_text(2000e6, 500e6), "75%");
    EXPECT_EQ(qor::ui::used_percent_text(3, 2), "33%");
    EXPECT_EQ(qor::ui::used_percent_text(3, 1), "67%");
    EXPECT_EQ(qor::ui::used_percent_text(10, 10), "0%");
    EXPECT_EQ(qor::ui::used_percent_text(0, 0), "");
    EXPECT_EQ(qor::ui::used_percent_text(-1, 5), "");
}

// The list shows the pool's volumes by slot with their bar codes and says
// that the changer cannot be asked; the inventory refuses a range outside
// the changer, then says that no changer can be worked and changes no slot.
TEST(ChangerScreens, TheListShowsTheSlotsAndTheInventoryChangesNothing) {
    Jukebox j;
    ASSERT_TRUE(j.db.ok);
    Menu m(j.db.inst);
    open_devices(m);
    file_menu(m, "c");
    acknowledge(m, "No changer can be asked from this machine");
    ASSERT_TRUE(m.shows("-Changer volumes-")) << m.t().screen();
    const std::string screen = m.t().screen();
    const auto first = screen.find("dly001"), second = screen.find("dly002");
    ASSERT_NE(first, std::string::npos) << screen;
    ASSERT_NE(second, std::string::npos) << screen;
    EXPECT_LT(first, second) << "slot 3 before slot 7";
    EXPECT_NE(screen.find("BC000001"), std::string::npos) << screen;
    EXPECT_NE(screen.find("75%"), std::string::npos) << screen;
    EXPECT_NE(screen.find("8MM"), std::string::npos) << screen;

    file_menu(m, "i");
    ASSERT_TRUE(m.shows("-Jukebox inventory-")) << m.t().screen();
    ASSERT_TRUE(m.shows("Add their records")) << m.t().screen();
    // From slot 0.
    m.t().keys({"Tab", "BSpace"});
    m.t().type("0");
    m.t().keys({"Enter"});
    acknowledge(m, "Both slots must be between 1 and the changer's number of slots.");
    // The terminal's erase key deletes under the cursor.
    m.t().keys({"Left", "BSpace"});
    m.t().type("10");
    m.t().keys({"Enter"});
    acknowledge(m, "No changer can be worked from this machine");
    ASSERT_TRUE(m.gone("-Jukebox inventory-")) << m.t().screen();
    EXPECT_EQ(j.slots(), (std::map<std::string, std::int32_t>{{"dly001", 3}, {"dly002", 7}}));
}

// A simulated drive goes off line; a drive whose node is missing, or that
// does not go off line, is said; a move says that no changer can be worked.
TEST(ChangerScreens, ADriveGoesOffLineAndAMoveSaysThereIsNoChanger) {
    Jukebox j;
    ASSERT_TRUE(j.db.ok);
    Menu m(j.db.inst);
    open_devices(m);
    file_menu(m, "p");
    ASSERT_TRUE(m.shows("-Device operations-")) << m.t().screen();
    ASSERT_TRUE(m.shows("Drive off line")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Taking the drive off line")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("Error"), std::string::npos) << m.t().screen();

    // Drive 2.
    m.t().keys({"Tab", "BSpace"});
    m.t().type("2");
    m.t().keys({"Enter"});
    acknowledge(m, "does not exist");
    // A drive that opens but takes no tape request is not said to be off line.
    m.t().keys({"Left", "BSpace"});
    m.t().type("3");
    m.t().keys({"Enter"});
    acknowledge(m, "The drive /dev/null did not go off line");
    m.t().keys({"Left", "BSpace"});
    m.t().type("4");
    m.t().keys({"Enter"});
    acknowledge(m, "The drive must be between 1 and the device's number of drives.");

    // Move slot 5 to drive 1.
    m.t().keys({"Up"});
    m.t().type("s");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("Slot to drive")) << m.t().screen();
    m.t().keys({"Tab", "BSpace"});
    m.t().type("5");
    m.t().keys({"Tab", "Left", "BSpace"});
    m.t().type("1");
    m.t().keys({"Enter"});
    acknowledge(m, "No changer can be worked from this machine");
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("-Device operations-")) << m.t().screen();
    EXPECT_EQ(j.slots(), (std::map<std::string, std::int32_t>{{"dly001", 3}, {"dly002", 7}}));
}

// Without the execute right on the device class the dialog says so over
// itself and its OK does nothing.
TEST(ChangerScreens, DeviceOperationsNeedTheExecuteRight) {
    Jukebox j;
    ASSERT_TRUE(j.db.ok);
    // Everyone may read the devices; only the class's owner runs their
    // operations.
    uitest::share_with_other_user(j.db, {{5, 0774}});
    Menu m(j.db.inst, "", uitest::kOtherUser);
    open_devices(m);
    file_menu(m, "p");
    acknowledge(m, "may not run");
    ASSERT_TRUE(m.shows("-Device operations-")) << m.t().screen();
    m.t().keys({"Enter"});
    acknowledge(m, "may not run");
    EXPECT_EQ(m.t().screen().find("Taking the drive"), std::string::npos) << m.t().screen();
}
