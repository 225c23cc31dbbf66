// The backup template editor on a real terminal: the live tree of a
// fixture below a stored definition's start directory, two directories
// included and one file excluded by pointing at them, the marks following,
// and the saved definition's backup holding exactly those files.
// qor-test-class: slow
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "char/defs/backupdef.h"
#include "char/defs/switchset.h"
#include "char/defs/texts.h"
#include "char/launch/dumprun.h"
#include "common/paths.h"
#include "tests/char/ui/uirun.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/tree.h"

namespace {

namespace fs = std::filesystem;
namespace defs = qor::defs;
namespace bd = qor::defs::bdefrec;
namespace job = qor::db::rec::job;
using uitest::Db;
using uitest::Menu;

// The definition "tree" of `top` onto the disk file `volume`; its number.
std::int32_t store_definition(Db& c, const std::string& top, const std::string& volume) {
    defs::BackupDefinition def;
    def.connection = c.sock;
    def.set_number(-1);
    EXPECT_EQ(defs::kvlinitdump(0, def), 0);
    bd::name.set(def.record.data(), "tree");
    bd::owner.set(def.record.data(), "root");
    bd::group.set(def.record.data(), "root");
    for (const auto& d : {bd::perm_owner, bd::perm_group}) d.set(def.record.data(), 7);
    bd::device_id.set(def.record.data(), job::kDiskFile);
    bd::device_name.set(def.record.data(), volume);
    defs::changeswitchval(def.switches, defs::code::start_directory, top, 0);
    defs::offswitch(def.switches, defs::code::index_file);
    EXPECT_EQ(defs::kvlwrtdump(c.sock, def), 0);
    (void)kvldb_unlock_all(c.sock);
    return def.number();
}

std::set<std::string> files_below(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
    return out;
}

// The row of the screen that holds `text`, or "".
std::string row_with(Menu& m, const std::string& text) {
    for (const std::string& r : m.t().rows())
        if (r.find(text) != std::string::npos) return r;
    return {};
}

}  // namespace

TEST(TemplateEditorScreen, PointedDirectoriesAndFileAreWhatTheBackupHolds) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    get_path(kvlDir);
    defs::initmessages();
    const std::string top = db.inst / "top";
    for (const char* f : {"a/fa", "b/fb", "b/drop.txt", "c/fc", "rootfile"}) qortest::make_file(top + "/" + f, 100);
    const std::string volume = db.inst / "out.vol";
    std::int32_t number = -1;
    {
        Db c(db.inst);
        number = store_definition(c, top, volume);
    }
    ASSERT_GT(number, 0);

    Menu m(db.inst);
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("b");
    ASSERT_TRUE(m.shows("tree")) << m.t().screen();
    m.t().type("f");
    m.t().type("o");
    ASSERT_TRUE(m.shows("-Backup definition-")) << m.t().screen();
    m.t().type("e");
    ASSERT_TRUE(m.shows("|Templates")) << m.t().screen();
    m.t().type("e");
    ASSERT_TRUE(m.shows("-Backup templates-")) << m.t().screen();
    ASSERT_TRUE(m.shows("Start:    " + uitest::this_host())) << m.t().screen();
    // Without templates everything is selected.
    ASSERT_TRUE(m.shows("c")) << m.t().screen();
    EXPECT_NE(row_with(m, "* rootfile"), "") << m.t().screen();

    m.t().keys({"Right"});  // a
    m.t().keys({"C-u"});
    ASSERT_TRUE(m.shows("a/#")) << m.t().screen();
    m.t().keys({"Down"});  // b, not selected yet
    ASSERT_TRUE(m.shows("|  fb")) << m.t().screen();
    m.t().keys({"C-u"});
    ASSERT_TRUE(m.shows("Include: a/# b/#")) << m.t().screen();
    EXPECT_NE(row_with(m, "* fb"), "") << m.t().screen();
    m.t().keys({"Tab"});
    ASSERT_TRUE(m.shows("Incl")) << m.t().screen();
    m.t().keys({"C-x"});  // drop.txt, the first file of b
    ASSERT_TRUE(m.shows("Exclude: b/drop.txt")) << m.t().screen();
    EXPECT_TRUE(m.shows("  drop.txt")) << m.t().screen();
    EXPECT_NE(row_with(m, "* fb"), "") << m.t().screen();
    m.t().keys({"C-o"});
    ASSERT_TRUE(m.gone("-Backup templates-")) << m.t().screen();
    ASSERT_TRUE(m.shows("Include: a/# b/#")) << m.t().screen();
    EXPECT_TRUE(m.shows("Exclude: b/drop.txt")) << m.t().screen();
    m.t().type("f");
    m.t().type("s");
    ASSERT_TRUE(m.shows("Save the definition")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("Save the changes to the definition tree?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Save the definition")) << m.t().screen();

    Db c(db.inst);
    defs::BackupDefinition def;
    def.connection = c.sock;
    def.set_number(number);
    ASSERT_TRUE(qortest::soon([&] {
        (void)kvldb_unlock_all(c.sock);
        def.set_number(number);
        return defs::kvlinitdump(0, def) == 0 && def.include == "a/# b/#";
    })) << m.t().screen();
    EXPECT_EQ(def.exclude, "b/drop.txt");

    // The definition's backup, run at once, holds exactly those files.
    std::int32_t id = -1;
    ASSERT_GT(qor::launch::kvldumprun(nullptr, qor::launch::kRunNow, def, id), 0);
    ASSERT_TRUE(qortest::soon(
        [&] {
            auto recs = c.all(job::kType, job::kVersion, job::kIdIndex, job::kSize);
            for (const auto& r : recs)
                if (job::job_id.get(r.data()) == id) return job::state.get(r.data()) == job::kCompleted;
            return false;
        },
        std::chrono::seconds(60)));
    const std::string out = db.inst / "restored";
    fs::create_directory(out);
    const auto rr = qortest::run(db.inst.program("qorrestore"), {"-omessagedev", "/dev/null", "-p", out, volume});
    ASSERT_EQ(rr.status, 0) << rr.err;
    EXPECT_EQ(files_below(out), (std::set<std::string>{"a/fa", "b/fb"}));
}
