// The restore definition screen, its dialogs, the restore source screen and
// the execute dialog on a real terminal, opened as the restore screens open
// them: the summary after each dialog, the checks that keep a dialog open,
// and keys asked for before a restore of enciphered backups is queued.
// qor-test-class: slow
#include <gtest/gtest.h>

#include "char/defs/reclayouts.h"
#include "char/launch/jobs.h"
#include "tests/char/ui/uirun.h"

namespace {

using uitest::Db;
using uitest::Menu;
namespace job = qor::db::rec::job;

Menu opener(qortest::InstallDir& inst, const std::string& args) { return Menu(inst, args, "", QOR_LDOPENER); }

void menu(Menu& m, const std::string& title, const std::string& entry) {
    m.t().type(title);
    m.t().type(entry);
}

// An option field's choice: the first whose text begins with `letter`,
// then `downs` rows further.
void choose(Menu& m, const std::string& letter, int downs = 0) {
    m.t().type(letter);
    for (int i = 0; i < downs; ++i) m.t().keys({"Down"});
    m.t().keys({"Enter"});
}

void close_box(Menu& m, const std::string& text) {
    ASSERT_TRUE(m.shows(text)) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone(text)) << m.t().screen();
}

void quit(Menu& m) {
    menu(m, "f", "q");
    ASSERT_TRUE(m.gone("-Restore definition-")) << m.t().screen();
    m.t().type("q");
    EXPECT_EQ(m.status(), 0);
}

TEST(RestoreDefinitionScreen, DialogsChangeTheSummaryOnlyAtOk) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m = opener(db.inst, " build");
    ASSERT_TRUE(m.shows("-Restore definition-")) << m.t().screen() << qortest::read_file(db.inst / "stderr");
    EXPECT_TRUE(m.shows("Start directory:  /")) << m.t().screen();
    EXPECT_TRUE(m.shows("All indexed:      Yes")) << m.t().screen();

    // Rule 6: older files replaced, asking first.
    menu(m, "e", "c");
    ASSERT_TRUE(m.shows("-File control-")) << m.t().screen();
    choose(m, "R", 5);
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-File control-")) << m.t().screen();
    EXPECT_TRUE(m.shows("File handling")) << m.t().screen();
    EXPECT_TRUE(m.shows("Replace older files")) << m.t().screen();
    EXPECT_TRUE(m.shows("Ask before replacing")) << m.t().screen();

    // A byte range whose first byte comes after its last stays open.
    menu(m, "e", "p");
    ASSERT_TRUE(m.shows("-Partial restore-")) << m.t().screen();
    choose(m, "Y");
    m.t().keys({"Tab"});
    m.t().type("500");
    m.t().keys({"Tab"});
    choose(m, "Y");
    m.t().keys({"Tab"});
    m.t().type("100");
    m.t().keys({"Enter"});
    close_box(m, "The first byte comes after the last byte.");
    EXPECT_TRUE(m.shows("-Partial restore-")) << m.t().screen();
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("-Partial restore-")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("From byte"), std::string::npos) << m.t().screen();
    quit(m);
}

TEST(RestoreSourceScreen, DeviceFieldsFollowTheChoiceAndTheSlotIsChecked) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    {
        namespace dev = qor::db::rec::device;
        Db c(db.inst);
        std::vector<std::uint8_t> d(dev::kSize, 0);
        dev::type.set(d.data(), dev::kDds);
        dev::changer_kind.set(d.data(), dev::kSlotChanger);
        dev::slots.set(d.data(), 5);
        dev::name.set(d.data(), "CHANGER");
        dev::path.set(d.data(), "/dev/nst7");
        dev::host.set(d.data(), uitest::this_host());
        ASSERT_EQ(kvldb_write_record(c.sock, dev::kType, dev::kVersion, d.data(), static_cast<int>(d.size())), 0);
    }
    Menu m = opener(db.inst, " build");
    ASSERT_TRUE(m.shows("-Restore definition-")) << m.t().screen();
    menu(m, "e", "s");
    ASSERT_TRUE(m.shows("-Restore source-")) << m.t().screen();
    // A disk file of this host to begin with: host and path, no sizes.
    EXPECT_TRUE(m.shows("(a name typed below)")) << m.t().screen();
    EXPECT_TRUE(m.shows("Host:") && m.shows(uitest::this_host())) << m.t().screen();
    // The entry shows the start of the path.
    EXPECT_TRUE(m.shows(db.inst.path() + "/backup/")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("Buffer size:"), std::string::npos) << m.t().screen();
    // The changer: its sizes and a cartridge, which must be one of its slots.
    choose(m, "C");
    ASSERT_TRUE(m.shows("Buffer size:")) << m.t().screen();
    EXPECT_TRUE(m.shows("32768")) << m.t().screen();
    EXPECT_TRUE(m.shows("Cartridge:")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("Name:"), std::string::npos) << m.t().screen();
    for (int i = 0; i < 4; ++i) m.t().keys({"Tab"});
    m.t().keys({"BSpace"});
    m.t().type("9");
    m.t().keys({"Enter"});
    close_box(m, "Give a slot number from 1 to 5.");
    // Leaving with changes asks first.
    m.t().keys({"C-c"});
    close_box(m, "Leave without saving the changes?");
    ASSERT_TRUE(m.gone("-Restore source-")) << m.t().screen();
    quit(m);
}

}  // namespace
