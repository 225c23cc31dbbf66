// The backup filter menu on a real terminal: a size refused and then set,
// a lock filter turned off in its dialog, a path range and a time bound
// refused and then set, and the saved definition's backup holding exactly
// the files those filters let through.
// qor-test-class: slow
#include <gtest/gtest.h>

#include "char/defs/texts.h"
#include "common/paths.h"
#include "tests/char/ui/backuprun.h"

namespace {

namespace defs = qor::defs;
using uitest::Db;
using uitest::dismiss;
using uitest::Menu;
using uitest::row_shows;

// A choice field set by the first letter of its choice.
void choose(Menu& m, const std::string& letter) {
    m.t().type(letter);
    m.t().keys({"Enter"});
}

// A two-digit field emptied from its first character and typed anew.
void retype(Menu& m, const std::string& text) {
    m.t().keys({"BSpace", "BSpace"});
    m.t().type(text);
}

}  // namespace

TEST(BackupFiltersScreen, FiltersSetInTheirDialogsAreWhatTheBackupTakes) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    get_path(kvlDir);
    defs::initmessages();
    const std::string top = db.inst / "top";
    // The walk takes a directory's files before its subdirectories, so the
    // range from sub on leaves `one` out whatever order the names come in.
    qortest::make_file(top + "/one", 100);
    qortest::make_file(top + "/sub/big", 5000);
    qortest::make_file(top + "/sub/small", 100);
    const std::string volume = db.inst / "out.vol";
    std::int32_t number = -1;
    {
        Db c(db.inst);
        number = uitest::store_tree_definition(c, "filtered", top, volume);
    }
    ASSERT_GT(number, 0);

    Menu m(db.inst);
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("b");
    ASSERT_TRUE(m.shows("filtered")) << m.t().screen();
    m.t().type("fo");
    ASSERT_TRUE(m.shows("-Backup definition-")) << m.t().screen();
    m.t().type("e");
    ASSERT_TRUE(m.shows("|Filters")) << m.t().screen();
    m.t().type("f");
    ASSERT_TRUE(m.shows("-Backup filters-")) << m.t().screen();
    EXPECT_TRUE(row_shows(m, "File sizes:", "No")) << m.t().screen();

    // Sizes: one too large for the field's numbers, then 1000.
    m.t().keys({"Tab", "Tab", "Tab"});
    choose(m, "y");
    ASSERT_TRUE(m.shows("-Size filter-")) << m.t().screen();
    choose(m, "y");
    m.t().keys({"Tab"});
    for (int i = 0; i < 10; ++i) m.t().keys({"BSpace"});
    m.t().type("2147483648");
    m.t().keys({"Enter"});
    dismiss(m, "The number 2147483648 is too large.");
    for (int i = 0; i < 10; ++i) m.t().keys({"C-h"});
    m.t().type("1000");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Size filter-")) << m.t().screen();
    EXPECT_TRUE(row_shows(m, "File sizes:", "Yes")) << m.t().screen();

    // Locks: a dialog left with every flag off puts its choice back to no.
    m.t().keys({"Up", "Up"});
    choose(m, "y");
    ASSERT_TRUE(m.shows("-Lock filter-")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Lock filter-")) << m.t().screen();
    EXPECT_TRUE(row_shows(m, "File locks:", "No")) << m.t().screen();

    // The path range: a relative path is refused; from sub on.
    m.t().keys({"Down", "Down", "Down"});
    choose(m, "y");
    ASSERT_TRUE(m.shows("-Path range-")) << m.t().screen();
    choose(m, "y");
    m.t().keys({"Tab"});
    m.t().type("usr");
    m.t().keys({"Enter"});
    dismiss(m, "The path usr does not begin with /.");
    for (int i = 0; i < 3; ++i) m.t().keys({"C-h"});
    m.t().type(top + "/sub");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Path range-")) << m.t().screen();

    // Time: a first bound of access time; 02/29/01 is no date, and before
    // the end of 2029 every file is taken.
    m.t().keys({"Up", "Up", "Up", "Up"});
    choose(m, "y");
    ASSERT_TRUE(m.shows("-Time filter-")) << m.t().screen();
    EXPECT_TRUE(m.shows("(mm/dd/yy)")) << m.t().screen();
    choose(m, "y");
    m.t().keys({"Tab"});
    choose(m, "a");
    m.t().keys({"Tab"});
    retype(m, "02");
    m.t().keys({"Tab"});
    retype(m, "29");
    m.t().keys({"Tab"});
    retype(m, "01");
    m.t().keys({"Enter"});
    dismiss(m, "02/29/01 is not a date.");
    m.t().keys({"C-h", "C-h"});
    m.t().type("29");
    m.t().keys({"Up"});
    retype(m, "31");
    m.t().keys({"Up"});
    retype(m, "12");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Time filter-")) << m.t().screen();

    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Backup filters-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Largest file size, 1000")) << m.t().screen();
    // The summary rows stay inside the editor's frame.
    EXPECT_EQ(uitest::broken_border(m.t().rows(), "Backup definition", 24), "") << m.t().screen();
    m.t().type("fs");
    ASSERT_TRUE(m.shows("Save the definition")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("Save the changes to the definition filtered?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Save the definition")) << m.t().screen();

    Db c(db.inst);
    defs::BackupDefinition def;
    def.connection = c.sock;
    ASSERT_TRUE(qortest::soon([&] {
        (void)kvldb_unlock_all(c.sock);
        def.set_number(number);
        return defs::kvlinitdump(0, def) == 0 && defs::getswitch(def.switches, 43);
    })) << m.t().screen();
    auto value = [&](int code) {
        const std::string* v = defs::getswitchval(def.switches, code, 0);
        return v ? *v : std::string("(none)");
    };
    EXPECT_EQ(value(43), "1000");
    EXPECT_FALSE(defs::getswitch(def.switches, 44));
    EXPECT_FALSE(defs::getswitch(def.switches, 89));
    EXPECT_FALSE(defs::getswitch(def.switches, 90));
    EXPECT_EQ(value(6), top + "/sub");
    EXPECT_EQ(value(5).rfind("-TLA ", 0), 0u) << value(5);
    EXPECT_FALSE(defs::getswitch(def.switches, 1));

    // Run at once, the backup holds what comes after sub and is small.
    EXPECT_EQ(uitest::backed_up_files(c, def, db.inst, volume, db.inst / "restored"),
              (std::vector<std::string>{"sub/small"}));
}
