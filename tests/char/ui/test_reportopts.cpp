// The report options dialog on a real terminal, from the backup editor it
// shares with the restore side: OK stores the files, one value per word of
// a mail list and the flags; Cancel stores nothing.
// qor-test-class: slow
#include <gtest/gtest.h>

#include "tests/char/ui/uirun.h"

namespace {

using uitest::Menu;

void open_reports(Menu& m) {
    m.t().type("e");
    m.t().type("r");
    ASSERT_TRUE(m.shows("-Report options-")) << m.t().screen();
}

TEST(ReportOptions, OkStoresEachWordAndCancelNothing) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("b");
    ASSERT_TRUE(m.shows("Backup definitions")) << m.t().screen();
    m.t().type("f");
    m.t().type("n");
    ASSERT_TRUE(m.shows("-Backup definition-")) << m.t().screen();

    open_reports(m);
    m.t().type("out.lst");
    m.t().keys({"Tab", "Tab"});
    m.t().type("ann, bob carl");
    m.t().keys({"Tab", "Tab"});
    m.t().type("y");  // the first flag: the position report
    m.t().keys({"Enter"});
    m.t().keys({"Enter"});  // OK
    ASSERT_TRUE(m.gone("-Report options-")) << m.t().screen();
    EXPECT_TRUE(m.shows("List file, out.lst")) << m.t().screen();
    EXPECT_TRUE(m.shows("Mail a summary to, ann, bob, carl")) << m.t().screen();
    EXPECT_TRUE(m.shows("Report the position of each file")) << m.t().screen();

    // The dialog shows what is stored; Cancel leaves it.
    open_reports(m);
    EXPECT_TRUE(m.shows("ann, bob, carl")) << m.t().screen();
    m.t().keys({"BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace"});
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("-Report options-")) << m.t().screen();
    EXPECT_TRUE(m.shows("List file, out.lst")) << m.t().screen();
    m.t().type("f");
    m.t().type("q");
    ASSERT_TRUE(m.shows("Leave without saving the changes?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("Backup definitions")) << m.t().screen();
    m.t().type("f");
    m.t().type("q");
    m.t().type("q");
    EXPECT_EQ(m.status(), 0);
}

}  // namespace
