// The administration screens on a real terminal over a database made by
// initialize_db: the administration screen with its privilege lines and
// summary, the date order dialog and the privilege editor, and the record
// written back at Quit (read back through the client library).
// qor-test-class: slow
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "char/ui/admin/admin.h"
#include "db/records_fields.h"
#include "tests/char/ui/uirun.h"
#include "tests/db/dbfixture.h"

namespace {

using uitest::Db;
using uitest::Menu;
using uitest::open_admin;
namespace adminrec = qor::db::rec::admin;

// Holidays {year, month 0-11, day 0-30}.
void add_holidays(const qortest::InstallDir& inst, const std::vector<std::array<std::int32_t, 3>>& days) {
    Db c(inst);
    for (const auto& [y, mo, d] : days) {
        auto h = dbtest::holiday(y, mo, d);
        ASSERT_EQ(kvldb_write_record(c.sock, 28, 0, h.data(), static_cast<int>(h.size())), 0);
    }
}

std::string row(const std::string& text) { return "|" + text + std::string(78 - text.size(), ' ') + "|"; }

// A class line: its label, owner and group, and permission digits.
std::string class_row(const std::string& label, const std::string& owner, const std::string& digits) {
    std::string r = " " + label;
    r.resize(21, ' ');
    r += owner;
    r.resize(66, ' ');
    return row(r + digits + " ");
}

// Date order dialog: the choice field, then the choice starting with the
// letter, then OK.
void choose_date_order(Menu& m, const std::string& letter) {
    m.t().type("e");
    ASSERT_TRUE(m.shows("|Date order  |")) << m.t().screen();
    m.t().type("o");
    ASSERT_TRUE(m.shows("Show and read dates as")) << m.t().screen();
    m.t().keys({"Tab"});
    m.t().type(letter);
    m.t().keys({"Enter", "Enter"});
    ASSERT_TRUE(m.gone("Show and read dates as")) << m.t().screen();
}

void quit_admin(Menu& m) {
    m.t().type("f");
    m.t().type("q");
}

std::string host_name() {
    char h[64] = {};
    (void)gethostname(h, sizeof h - 1);
    return h;
}

// The screen as the administrator sees it; the date order chosen in the
// dialog applies at once to the dates shown and is written at Quit.
TEST(Administration, ScreenShowsClassesAndDatesFollowTheOrder) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    add_holidays(db.inst, {{2003, 0, 4}, {2003, 11, 30}});
    Menu m(db.inst);
    open_admin(m);
    std::string date_line = " Date order: Month/Day/Year";
    date_line.resize(41, ' ');
    EXPECT_TRUE(m.t().row_is(3, row(date_line + "Database host: " + host_name()))) << m.t().screen();
    EXPECT_TRUE(m.t().row_is(4, row(std::string(21, ' ') + "Owner/Group" + std::string(34, ' ') + "Permissions ")));
    const char* const labels[] = {"Administration", "Backup definitions", "Restores",
                                  "Devices",        "Volume pools",       "Schedules"};
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(m.t().row_is(5 + i, class_row(labels[i], "root/root", "rwx/rwx/---"))) << m.t().screen();
    EXPECT_TRUE(m.t().row_is(14, row("Devices:")));
    EXPECT_TRUE(m.t().row_is(15, row("Volume pools:")));
    EXPECT_TRUE(m.t().row_is(17, row("Holidays: 01/05/03, 12/31/03"))) << m.t().screen();

    choose_date_order(m, "y");
    EXPECT_TRUE(m.t().row_is(17, row("Holidays: 03/01/05, 03/12/31"))) << m.t().screen();
    EXPECT_TRUE(m.shows("Date order: Year/Month/Day"));
    choose_date_order(m, "d");
    EXPECT_TRUE(m.t().row_is(17, row("Holidays: 05/01/03, 31/12/03"))) << m.t().screen();
    quit_admin(m);
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    {
        Db c(db.inst);
        const auto rec = c.admin();
        ASSERT_EQ(rec.size(), adminrec::kSize);
        EXPECT_EQ(adminrec::date_order.get(rec.data()), adminrec::kDayMonthYear);
    }
    // The next run reads the order back.
    m.t().type("q");
    EXPECT_EQ(m.status(), 0);
    Menu again(db.inst);
    open_admin(again);
    EXPECT_TRUE(again.t().row_is(17, row("Holidays: 05/01/03, 31/12/03"))) << again.t().screen();
}

// The privilege editor: digits chosen for the backup class show at once on
// the screen and are written at Quit; execute is shown and kept on every
// class, and can be given back to one that lost it.
TEST(Administration, PrivilegeEditorChangesTheClasses) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    {
        Db c(db.inst);
        auto rec = c.admin();
        ASSERT_EQ(rec.size(), adminrec::kSize);
        adminrec::mode(5).set(rec.data(), 0660);
        ASSERT_EQ(kvldb_modify_record(c.sock, adminrec::kType, adminrec::kVersion, adminrec::kIndex, rec.data(), 4,
                                      rec.data(), static_cast<int>(rec.size())),
                  0);
    }
    Menu m(db.inst);
    open_admin(m);
    m.t().type("e");
    m.t().type("p");
    ASSERT_TRUE(m.shows("Own Grp Oth")) << m.t().screen();
    // The focus starts on class 2's owner: past class 2's fields and class
    // 3's user and group to its owner digit.
    for (int i = 0; i < 7; ++i) m.t().keys({"Tab"});
    m.t().type("r");
    m.t().keys({"Down", "Down", "Down", "Enter", "Tab"});
    m.t().type("r");
    m.t().keys({"Down", "Enter", "Tab"});
    m.t().type("-");
    m.t().keys({"Enter"});
    // Past the restore class to the devices' owner digit: execute again.
    for (int i = 0; i < 8; ++i) m.t().keys({"Tab"});
    m.t().type("r");
    m.t().keys({"Down", "Down", "Down", "Enter"});
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Own Grp Oth")) << m.t().screen();
    EXPECT_TRUE(m.t().row_is(6, class_row("Backup definitions", "root/root", "rwx/r-x/---"))) << m.t().screen();
    EXPECT_TRUE(m.t().row_is(5, class_row("Administration", "root/root", "rwx/rwx/---"))) << m.t().screen();
    EXPECT_TRUE(m.t().row_is(8, class_row("Devices", "root/root", "rwx/rw-/---"))) << m.t().screen();
    quit_admin(m);
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    Db c(db.inst);
    const auto rec = c.admin();
    ASSERT_EQ(rec.size(), adminrec::kSize);
    EXPECT_EQ(adminrec::mode(3).get(rec.data()), 0750);
    EXPECT_EQ(adminrec::mode(5).get(rec.data()), 0760);
    for (int k : {2, 4, 6, 7}) EXPECT_EQ(adminrec::mode(k).get(rec.data()), 0770) << k;
    EXPECT_EQ(adminrec::owner(3).str(rec.data()), "root");
    EXPECT_EQ(adminrec::group(7).str(rec.data()), "root");
}

// A record that cannot be written at Quit is said so; the screen stays, the
// edit still in force.
TEST(Administration, FailedWriteKeepsTheScreenAndTheEdit) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    add_holidays(db.inst, {{2003, 0, 4}});
    Menu m(db.inst);
    open_admin(m);
    {
        Db c(db.inst);
        const auto rec = c.admin();
        ASSERT_EQ(rec.size(), adminrec::kSize);
        ASSERT_EQ(kvldb_delete_record(c.sock, adminrec::kType, adminrec::kVersion, adminrec::kIndex, rec.data(), 4), 0);
    }
    choose_date_order(m, "d");
    quit_admin(m);
    ASSERT_TRUE(m.shows("could not be saved (status 1000000)")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("could not be saved")) << m.t().screen();
    EXPECT_TRUE(m.shows("Date order: Day/Month/Year")) << m.t().screen();
    EXPECT_TRUE(m.shows("Holidays: 05/01/03")) << m.t().screen();
}


// A user who is neither the administrator nor in the classes' groups sees
// the class names but no owners or digits, and is refused the editors and
// the device and pool lists.
TEST(Administration, OtherUserIsRefused) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    uitest::share_with_other_user(db, {});
    {
        Db c(db.inst);
        namespace dev = qor::db::rec::device;
        std::vector<std::uint8_t> d(dev::kSize, 0);
        dev::name.set(d.data(), "dat1");
        ASSERT_EQ(kvldb_write_record(c.sock, dev::kType, dev::kVersion, d.data(), static_cast<int>(d.size())), 0);
    }
    Menu m(db.inst, "", uitest::kOtherUser);
    open_admin(m);
    EXPECT_TRUE(m.t().row_is(14, row("Devices:"))) << m.t().screen();  // the heading alone
    EXPECT_TRUE(m.t().row_is(5, class_row("Administration", "", ""))) << m.t().screen();
    EXPECT_TRUE(m.t().row_is(3, row(std::string(" Date order:") + std::string(29, ' ') + "Database host: " +
                                    host_name())))
        << m.t().screen();
    m.t().type("e");
    m.t().type("p");
    const std::string refused = "nobody may not use this screen.";
    ASSERT_TRUE(m.shows(refused)) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone(refused)) << m.t().screen();
    // The date order dialog, and the device and pool lists.
    for (const char* entry : {"o", "d", "v"}) {
        m.t().type("e");
        m.t().type(entry);
        ASSERT_TRUE(m.shows(refused)) << entry << "\n" << m.t().screen();
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.gone(refused)) << m.t().screen();
    }
}

// Read without write on the device class: the list and a definition open,
// the definition says that nothing will be saved, and OK saves nothing;
// Delete is refused.
TEST(Administration, ReaderOfDevicesSavesNothing) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    uitest::share_with_other_user(db, {{5, 0774}});
    Menu m(db.inst, "", uitest::kOtherUser);
    open_admin(m);
    m.t().type("e");
    m.t().type("d");
    ASSERT_TRUE(m.shows("-Devices-")) << m.t().screen();
    m.t().type("f");
    m.t().type("n");
    const std::string look = "nobody may look but not change: nothing will be saved.";
    ASSERT_TRUE(m.shows(look)) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone(look)) << m.t().screen();
    m.t().type("dat9");
    m.t().keys({"Tab"});
    m.t().type("/dev/nst9");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Device definition")) << m.t().screen();
    m.t().type("f");
    m.t().type("d");
    ASSERT_TRUE(m.shows("nobody may not use this screen.")) << m.t().screen();
    m.t().keys({"Enter"});
    Db c(db.inst);
    namespace dev = qor::db::rec::device;
    EXPECT_TRUE(c.all(dev::kType, dev::kVersion, dev::kNameIndex, dev::kSize).empty());
}

}  // namespace
