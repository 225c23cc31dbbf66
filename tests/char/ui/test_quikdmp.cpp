// The quick backup editor on a real terminal: a definition made and changed
// on the one page is stored as typed and shows the change when reopened; a
// check that fails keeps the page open with its edits.
// qor-test-class: slow
#include <gtest/gtest.h>

#include "char/defs/backupdef.h"
#include "char/defs/reclayouts.h"
#include "db/records_search.h"
#include "tests/char/ui/uirun.h"

namespace {

using uitest::Db;
using uitest::Menu;
using uitest::dismiss_box;
using uitest::save_editor_as;
namespace bd = qor::defs::bdefrec;

std::vector<std::vector<std::uint8_t>> definitions(Db& c) {
    return c.all(bd::kType, bd::kVersion, bd::kNameIndex, bd::kSize);
}

// The one stored definition read back whole, texts and switches too.
qor::defs::BackupDefinition stored_definition(Db& c) {
    qor::defs::BackupDefinition def;
    def.connection = c.sock;
    const auto recs = definitions(c);
    EXPECT_EQ(recs.size(), 1u);
    if (recs.empty()) return def;
    def.set_number(bd::number.get(recs[0].data()));
    EXPECT_EQ(qor::defs::kvlinitdump(0, def), 0);
    return def;
}

void open_list(Menu& m) {
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("b");
    ASSERT_TRUE(m.shows("Backup definitions")) << m.t().screen();
}

// The quick page from the editor of a new definition (mode 1).
void quick_page_of_a_new_definition(Menu& m) {
    open_list(m);
    m.t().type("fn");
    ASSERT_TRUE(m.shows("Start directory:")) << m.t().screen();
    m.t().type("eq");
    ASSERT_TRUE(m.shows("-Quick backup-")) << m.t().screen();
}



void tab(Menu& m, int n) {
    for (int i = 0; i < n; ++i) m.t().keys({"Tab"});
}

// An entry's text replaced.  Backspace at the first character deletes
// forward; the cursor starts at the first character and stays where typing
// left it, and Right at the end goes back to the first.
void retype(Menu& m, std::size_t old_length, const std::string& text, bool typed_before = false) {
    if (typed_before) m.t().keys({"Right"});
    for (std::size_t i = 0; i < old_length; ++i) m.t().keys({"BSpace"});
    m.t().type(text);
}

// Focus order on a page without devices, from the pool: format, device,
// premount, output file, kind, start directory, include, exclude, list
// file, error file, statistics, positions, names, index.
constexpr int kToFile = 4, kToDirectory = 6, kDirectoryToIndex = 8;

TEST(QuickBackup, EditSavedAndReopenedShowsTheChange) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    const std::string out = db.inst / "out.qor", host = uitest::this_host();
    const std::string first_start = host + ":/";
    Menu m(db.inst);
    open_list(m);
    m.t().type("en");
    ASSERT_TRUE(m.shows("-Quick backup-")) << m.t().screen();
    // A new native definition keeps its index in a file under the install
    // directory.
    EXPECT_TRUE(m.shows("In a file")) << m.t().screen();
    EXPECT_TRUE(m.shows(db.inst / "index/i.<date><time>")) << m.t().screen();
    tab(m, kToFile);
    m.t().type(out);
    tab(m, kToDirectory - kToFile);
    retype(m, first_start.size(), "Home:/srv/data");
    tab(m, 1);
    m.t().type("a b");
    m.t().keys({"C-a"});
    ASSERT_TRUE(m.shows("Save the definition as")) << m.t().screen();
    m.t().type("quick");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Save the definition as")) << m.t().screen();
    m.t().keys({"C-q"});  // saved: Done asks nothing
    ASSERT_TRUE(m.gone("-Quick backup-")) << m.t().screen();
    ASSERT_TRUE(m.shows("quick ")) << m.t().screen();
    {
        Db c(db.inst);
        const auto recs = definitions(c);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(bd::device_id.get(recs[0].data()), qor::db::rec::job::kDiskFile);
        EXPECT_EQ(bd::device_name.str(recs[0].data()), out);
        EXPECT_EQ(bd::device_host.str(recs[0].data()), host);
        auto values = c.backup_switches();
        EXPECT_EQ(values[29], std::vector<std::string>{"home"});
        EXPECT_EQ(values[74], std::vector<std::string>{"/srv/data"});
        EXPECT_EQ(values.count(206), 1u);
        EXPECT_EQ(values.count(205), 0u);
        EXPECT_EQ(values[71], std::vector<std::string>{std::string(db.inst / "index/i.<date><time>")});
    }
    // Reopened: the stored values.  A start directory that is not absolute
    // is refused and the page keeps what was typed.
    m.t().type("eq");
    ASSERT_TRUE(m.shows("-Quick backup-")) << m.t().screen();
    EXPECT_TRUE(m.shows("home:/srv/data")) << m.t().screen();
    EXPECT_TRUE(m.shows(host + ":" + out)) << m.t().screen();
    EXPECT_TRUE(m.shows("a b")) << m.t().screen();
    tab(m, kToDirectory);
    retype(m, std::string("home:/srv/data").size(), "relative");
    tab(m, kDirectoryToIndex);
    m.t().type("O");  // On the volume
    m.t().keys({"Enter"});
    m.t().keys({"C-s"});
    dismiss_box(m, "The directory must begin with /.");
    EXPECT_TRUE(m.shows("-Quick backup-")) << m.t().screen();
    EXPECT_TRUE(m.shows("relative")) << m.t().screen();
    EXPECT_TRUE(m.shows("On the volume")) << m.t().screen();
    {
        Db c(db.inst);
        EXPECT_EQ(c.backup_switches()[74], std::vector<std::string>{"/srv/data"});
    }
    for (int i = 0; i < kDirectoryToIndex; ++i) m.t().keys({"Up"});
    retype(m, std::string("relative").size(), "/srv/other", true);
    m.t().keys({"C-s"});
    ASSERT_TRUE(m.shows("-Save the definition-")) << m.t().screen();
    m.t().keys({"Enter"});
    dismiss_box(m, "Save the changes to the definition quick?");
    ASSERT_TRUE(m.gone("-Save the definition-")) << m.t().screen();
    m.t().keys({"C-q"});
    ASSERT_TRUE(m.gone("-Quick backup-")) << m.t().screen();
    m.t().type("eq");
    ASSERT_TRUE(m.shows("-Quick backup-")) << m.t().screen();
    EXPECT_TRUE(m.shows("/srv/other")) << m.t().screen();
    EXPECT_TRUE(m.shows("On the volume")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("In a file"), std::string::npos) << m.t().screen();
    Db c(db.inst);
    auto values = c.backup_switches();
    EXPECT_EQ(values.count(29), 0u);
    EXPECT_EQ(values[74], std::vector<std::string>{"/srv/other"});
    EXPECT_EQ(values.count(205), 1u);
    EXPECT_EQ(values.count(206), 0u);
    EXPECT_EQ(values.count(71), 0u);
}

// From the list, the page is the whole editor: its first fields stand
// inside it, and saving a stored definition unchanged keeps its index file.
TEST(QuickBackup, FromTheListAStoredDefinitionKeepsItsIndexFile) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    std::vector<std::string> index_file;
    {
        // A definition as the full editor stores a new one: its index file
        // switch on, neither index choice switch.
        Db c(db.inst);
        qor::defs::BackupDefinition def;
        def.connection = c.sock;
        def.set_number(-1);
        ASSERT_EQ(qor::defs::kvlinitdump(0, def), 0);
        bd::name.set(def.record.data(), "plain");
        bd::owner.set(def.record.data(), "root");
        bd::group.set(def.record.data(), "root");
        for (const auto& d : {bd::perm_owner, bd::perm_group}) d.set(def.record.data(), 7);
        bd::device_id.set(def.record.data(), qor::db::rec::job::kDiskFile);
        bd::device_host.set(def.record.data(), uitest::this_host());
        bd::device_name.set(def.record.data(), db.inst / "out.qor");
        ASSERT_EQ(qor::defs::kvlwrtdump(c.sock, def), 0);
        (void)kvldb_unlock_all(c.sock);
        auto values = c.backup_switches();
        index_file = values[71];
        ASSERT_EQ(index_file.size(), 1u);
        EXPECT_EQ(values.count(205) + values.count(206), 0u);
    }
    Menu m(db.inst);
    open_list(m);
    ASSERT_TRUE(m.shows("plain ")) << m.t().screen();
    m.t().type("eq");
    ASSERT_TRUE(m.shows("-Quick backup-")) << m.t().screen();
    EXPECT_EQ(uitest::broken_border(m.t().rows(), "Quick backup", 24), "") << m.t().screen();
    const std::string top = m.t().rows()[1];
    EXPECT_NE(top.find("Pool:"), std::string::npos) << m.t().screen();
    EXPECT_NE(top.find("Output format:"), std::string::npos) << m.t().screen();
    EXPECT_NE(m.t().rows()[2].find("Device:"), std::string::npos) << m.t().screen();
    EXPECT_TRUE(m.shows("In a file only")) << m.t().screen();
    m.t().keys({"C-s"});
    ASSERT_TRUE(m.shows("-Save the definition-")) << m.t().screen();
    m.t().keys({"Enter"});
    dismiss_box(m, "Save the changes to the definition plain?");
    ASSERT_TRUE(m.gone("-Save the definition-")) << m.t().screen();
    m.t().keys({"C-q"});
    ASSERT_TRUE(m.gone("-Quick backup-")) << m.t().screen();
    Db c(db.inst);
    auto values = c.backup_switches();
    EXPECT_EQ(values[71], index_file);
    EXPECT_EQ(values.count(206), 1u);
}

// From the definition editor: an output file on another host needs a path
// after its colon and a start directory on a host must be absolute; each
// refusal keeps the page and what was typed, and OK hands the page to the
// editor, which stores it on Save as.
TEST(QuickBackup, FromTheEditorAHostNeedsItsPath) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    const std::string first_start = uitest::this_host() + ":/";
    Menu m(db.inst);
    quick_page_of_a_new_definition(m);
    tab(m, kToFile);
    m.t().type("srv2:");
    tab(m, kToDirectory - kToFile);
    retype(m, first_start.size(), "Srv2:home");
    m.t().keys({"C-o"});
    dismiss_box(m, "An output file needs a host and a path.");
    EXPECT_TRUE(m.shows("Srv2:home")) << m.t().screen();
    for (int i = 0; i < kToDirectory - kToFile; ++i) m.t().keys({"Up"});
    m.t().type("/backup/out");  // the cursor stays where the typing ended
    m.t().keys({"C-o"});
    dismiss_box(m, "The directory must begin with /.");
    tab(m, kToDirectory - kToFile);
    retype(m, std::string("Srv2:").size(), "Srv2:/", true);
    m.t().keys({"C-o"});
    ASSERT_TRUE(m.gone("-Quick backup-")) << m.t().screen();
    ASSERT_TRUE(m.shows("-Backup definition-")) << m.t().screen();
    EXPECT_TRUE(m.shows("/home")) << m.t().screen();
    save_editor_as(m, "remote");
    Db c(db.inst);
    const auto recs = definitions(c);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(bd::device_host.str(recs[0].data()), "srv2");
    EXPECT_EQ(bd::device_name.str(recs[0].data()), "/backup/out");
    auto values = c.backup_switches();
    EXPECT_EQ(values[29], std::vector<std::string>{"srv2"});
    EXPECT_EQ(values[74], std::vector<std::string>{"/home"});
    EXPECT_EQ(stored_definition(c).include, "#");  // no templates: the whole tree
}

// A raw source has no tree: its name is needed, and OK drops the backup
// kind, the exclude templates and the index, which only a tree has.
TEST(QuickBackup, ARawSourceDropsWhatOnlyATreeHas) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    const std::string out = db.inst / "raw.qor";
    Menu m(db.inst);
    quick_page_of_a_new_definition(m);
    tab(m, kToFile);
    m.t().type(out);
    tab(m, 1);
    m.t().type("F");  // Full
    m.t().keys({"Enter"});
    tab(m, 3);
    m.t().type("b");  // exclude
    for (int i = 0; i < 7; ++i) m.t().keys({"Up"});
    m.t().type("R");  // Raw
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Backup kind:")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("Exclude:"), std::string::npos) << m.t().screen();
    m.t().keys({"C-o"});
    dismiss_box(m, "A raw backup needs the name of its file.");
    tab(m, 3);  // device, output file, raw file
    m.t().type("/dev/raw0");
    m.t().keys({"C-o"});
    ASSERT_TRUE(m.gone("-Quick backup-")) << m.t().screen();
    save_editor_as(m, "raw");
    Db c(db.inst);
    const qor::defs::BackupDefinition def = stored_definition(c);
    EXPECT_EQ(bd::kind.get(def.record.data()), 0);
    EXPECT_EQ(def.include, "/dev/raw0");
    EXPECT_FALSE(def.exclude.has_value());
    auto values = c.backup_switches();
    EXPECT_EQ(values.count(106), 1u);
    for (int code : {205, 206, 71, 48, 76}) EXPECT_EQ(values.count(code), 0u) << code;
}

}  // namespace
