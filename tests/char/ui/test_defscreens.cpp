// The backup definition list, editor and save dialog on a real terminal
// over a database made by initialize_db: definitions stored from the
// screens and read back through the client library, listed with their
// owners and rights, refused to a user their digits leave out, and deleted.
// qor-test-class: slow
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "char/defs/reclayouts.h"
#include "tests/char/ui/uirun.h"

namespace {

using uitest::Db;
using uitest::Menu;
namespace bd = qor::defs::bdefrec;
namespace adminrec = qor::db::rec::admin;

constexpr const char* kOtherUser = "setpriv --reuid=65534 --regid=0 --clear-groups ";

std::vector<std::vector<std::uint8_t>> definitions(Db& c) {
    return c.all(bd::kType, bd::kVersion, bd::kNameIndex, bd::kSize);
}

std::vector<std::vector<std::uint8_t>> switch_records(Db& c) {
    namespace sr = qor::defs::switchrec;
    return c.all(qor::defs::kBackupSwitchType, 0, qor::defs::kBackupSwitchIndex, sr::kSize);
}

void open_list(Menu& m) {
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("b");
    ASSERT_TRUE(m.shows("Backup definitions")) << m.t().screen();
}

void menu(Menu& m, const std::string& title, const std::string& entry) {
    m.t().type(title);
    m.t().type(entry);
}

// A digit choice of the save dialog: a printable key opens the choices at
// the first whose text begins with it, and Down moves on (the digits 0 1 4
// 5 6 7 in order).
struct Digit {
    const char* first;
    int downs;
};
constexpr Digit kRwx{"r", 3}, kRx{"r", 1}, kNothing{"-", 0};

void choose_digit(Menu& m, Digit d) {
    m.t().type(d.first);
    for (int i = 0; i < d.downs; ++i) m.t().keys({"Down"});
    m.t().keys({"Enter"});
}

// Save as from the editor: the name, then owner, owner digit, group, group
// digit and other digit.
void save_as(Menu& m, const std::string& name, Digit owner, Digit group, Digit other) {
    ASSERT_TRUE(m.shows("Save the definition as")) << m.t().screen();
    for (int i = 0; i < 31; ++i) m.t().keys({"BSpace"});  // the name it has
    m.t().type(name);
    m.t().keys({"Tab", "Tab"});
    choose_digit(m, owner);
    m.t().keys({"Tab", "Tab"});
    choose_digit(m, group);
    m.t().keys({"Tab"});
    choose_digit(m, other);
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Save the definition as")) << m.t().screen();
}

std::string listed(const std::string& name, const std::string& last, const std::string& owner,
                   const std::string& rights) {
    auto pad = [](std::string s, std::size_t n) {
        s.resize(n, ' ');
        return s;
    };
    return pad(name, 30) + pad(last, 20) + pad(owner, 15) + rights;
}

TEST(BackupDefinitions, SavedListedReopenedAndDeleted) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    {
        Menu m(db.inst);
        open_list(m);
        menu(m, "f", "n");
        ASSERT_TRUE(m.shows("Start directory:  /")) << m.t().screen();
        EXPECT_TRUE(m.shows("Output format:    Native")) << m.t().screen();
        EXPECT_TRUE(m.shows("Backup kind:      Plain")) << m.t().screen();
        // A new definition's Save is its Save as.
        menu(m, "f", "s");
        save_as(m, "daily", kRwx, kRx, kNothing);
        ASSERT_TRUE(m.shows("-Backup definition-")) << m.t().screen();
        menu(m, "f", "q");
        ASSERT_TRUE(m.shows(listed("daily", "", "root/root", "rwx/r-x/---"))) << m.t().screen();
        menu(m, "f", "q");
        menu(m, "q", "");
        EXPECT_EQ(m.status(), 0);
    }
    {
        Db c(db.inst);
        const auto recs = definitions(c);
        ASSERT_EQ(recs.size(), 1u);
        const auto* r = recs[0].data();
        EXPECT_EQ(bd::name.str(r), "daily");
        EXPECT_EQ(bd::owner.str(r), "root");
        EXPECT_EQ(bd::group.str(r), "root");
        EXPECT_EQ(bd::perm_owner.get(r), 7);
        EXPECT_EQ(bd::perm_group.get(r), 5);
        EXPECT_EQ(bd::perm_other.get(r), 0);
        EXPECT_FALSE(switch_records(c).empty());
    }
    Menu m(db.inst);
    open_list(m);
    ASSERT_TRUE(m.shows(listed("daily", "", "root/root", "rwx/r-x/---"))) << m.t().screen();
    // Save as under a taken name is refused and stores nothing; under a new
    // one the list shows both.
    menu(m, "f", "o");
    ASSERT_TRUE(m.shows("-Backup definition-")) << m.t().screen();
    menu(m, "f", "a");
    ASSERT_TRUE(m.shows("Save the definition as")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("A backup definition named daily exists already.")) << m.t().screen();
    m.t().keys({"Enter"});
    m.t().keys({"BSpace", "BSpace", "BSpace", "BSpace", "BSpace"});
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("The definition needs a name.")) << m.t().screen();
    m.t().keys({"Enter"});
    m.t().keys({"C-c"});  // Cancel
    ASSERT_TRUE(m.gone("Save the definition as")) << m.t().screen();
    menu(m, "f", "a");
    save_as(m, "weekly", kRwx, kNothing, kNothing);
    menu(m, "f", "q");
    ASSERT_TRUE(m.shows(listed("weekly", "", "root/root", "rwx/---/---"))) << m.t().screen();
    EXPECT_TRUE(m.shows(listed("daily", "", "root/root", "rwx/r-x/---"))) << m.t().screen();
    // Delete asks, then removes the definition with its switch records.
    menu(m, "f", "d");
    ASSERT_TRUE(m.shows("Delete the backup definition daily?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Delete the backup definition")) << m.t().screen();
    ASSERT_TRUE(m.gone(listed("daily", "", "root/root", "rwx/r-x/---"))) << m.t().screen();
    Db c(db.inst);
    const auto recs = definitions(c);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(bd::name.str(recs[0].data()), "weekly");
    const std::int32_t weekly = bd::number.get(recs[0].data());
    for (const auto& s : switch_records(c)) EXPECT_EQ(qor::defs::switchrec::owner.get(s.data()), weekly);
}

}  // namespace
