// qor-test-class: slow
// A backup definition made on the screens, end to end: stored with its
// owner and rights, executed by the scheduler daemon, followed to its end
// in the job monitor, its volume restored equal to the tree, and deleted.
#include <gtest/gtest.h>

#include <filesystem>

#include "char/defs/reclayouts.h"
#include "char/defs/texts.h"
#include "common/paths.h"
#include "tests/char/sched/skedd_run.h"
#include "tests/char/ui/backuprun.h"
#include "tests/char/ui/uirun.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;

namespace {

using uitest::Db;
using uitest::Menu;
namespace bd = qor::defs::bdefrec;
namespace job = qor::db::rec::job;

// The waits come before the keys: "b" is typed once the main menu shows its version line, and
// callers type into the list once its title is there. A failed ASSERT returns from this helper
// alone, so the calling test goes on to its own next check.
void open_list(Menu& m) {
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("b");
    ASSERT_TRUE(m.shows("Backup definitions")) << m.t().screen();
}

// The new definition's output: a disk file on this host.
void to_disk_file(Menu& m, const std::string& path) {
    m.t().type("eo");
    ASSERT_TRUE(m.shows("-Output destination-")) << m.t().screen();
    // The dialog is filled by position: two Tabs go from the pool to the host, one more to the
    // path. A field added before the host would send both texts to the wrong places.
    m.t().keys({"Tab", "Tab"});  // pool, device, host
    m.t().type(uitest::this_host());
    m.t().keys({"Tab"});
    m.t().type(path);
    m.t().keys({"C-o"});
    ASSERT_TRUE(m.gone("-Output destination-")) << m.t().screen();
}

void medium_compression(Menu& m) {
    m.t().type("ey");
    ASSERT_TRUE(m.shows("-Output type-")) << m.t().screen();
    for (int i = 0; i < 4; ++i) m.t().keys({"Tab"});  // kind, source, append, identifier
    m.t().type("m");
    // The first Enter takes the entry that "m" picked, the second closes the dialog.
    m.t().keys({"Enter", "Enter"});
    ASSERT_TRUE(m.gone("-Output type-")) << m.t().screen();
    ASSERT_TRUE(m.shows("Medium compression")) << m.t().screen();
}

// The start directory, and no index, on the quick page.
void start_at(Menu& m, const std::string& tree) {
    m.t().type("eq");
    ASSERT_TRUE(m.shows("-Quick backup-")) << m.t().screen();
    for (int i = 0; i < 6; ++i) m.t().keys({"Tab"});  // format, device, premount, file, kind
    // The field is emptied before typing, or the new text would be added to the old. The count
    // covers the host name, a colon and a slash: a host name of six letters takes eight presses.
    for (std::size_t i = 0; i < uitest::this_host().size() + 2; ++i) m.t().keys({"BSpace"});
    m.t().type(uitest::this_host() + ":" + tree);
    for (int i = 0; i < 8; ++i) m.t().keys({"Tab"});  // templates, files, reports
    m.t().type("N");
    // Enter takes the choice "N"; C-o then accepts the whole page.
    m.t().keys({"Enter", "C-o"});
    ASSERT_TRUE(m.gone("-Quick backup-")) << m.t().screen();
}

TEST(DefinitionRoad, MadeOnTheScreensRunByTheDaemonRestoredEqualAndDeleted) {
    skeddtest::Install r;
    qortest::TempDir work{"qordefroad"};
    const std::string tree = work / "tree", volume = work / "out.vol", restored = work / "restored";
    qortest::make_file(tree + "/a", 3000);
    qortest::make_file(tree + "/sub/b", 70000);
    // The link target is relative to tree/sub, so it names tree/a here and the restored a in the
    // copy. With the hard link, the tree holds both kinds of link beside plain files.
    qortest::make_symlink("../a", tree + "/sub/link");
    qortest::make_hardlink(tree + "/a", tree + "/sub/hard");
    ASSERT_TRUE(r.made);
    ASSERT_EQ(r.start().status, 0) << r.log();
    ASSERT_TRUE(r.connect());
    // A start status of 0 is not enough here: the test polls until a pid above 1 is known, and
    // only then keeps it.
    ASSERT_TRUE(qortest::soon([&] { return r.scheduler_pid() > 1; })) << r.log();
    r.daemon = r.scheduler_pid();
    {
        Menu m(r.inst);
        open_list(m);
        m.t().type("fn");
        ASSERT_TRUE(m.shows("Start directory:")) << m.t().screen();
        to_disk_file(m, volume);
        medium_compression(m);
        start_at(m, tree);
        m.t().type("fa");
        uitest::save_as(m, "road", uitest::kRwx, uitest::kNothing, uitest::kNothing);
        m.t().type("fq");
        ASSERT_TRUE(m.gone("-Backup definition-")) << m.t().screen();
        // The editor is closed already; this quits the list, and "q" then leaves the main menu, so
        // the exit status can be read.
        m.t().type("fq");
        m.t().type("q");
        EXPECT_EQ(m.status(), 0);
    }
    std::int32_t number = -1;
    {
        Db c(r.inst);
        const auto recs = c.all(bd::kType, bd::kVersion, bd::kNameIndex, bd::kSize);
        ASSERT_EQ(recs.size(), 1u);
        number = bd::number.get(recs[0].data());
        EXPECT_EQ(bd::device_name.str(recs[0].data()), volume);
        // The medium compression chosen in the dialog must be stored as exactly one value of
        // switch 208.
        EXPECT_EQ(c.backup_switches()[208], std::vector<std::string>{"w/o dynamic"});
    }
    {
        Menu m(r.inst);
        open_list(m);
        // The empty second column is the last run: the definition is stored but has not run yet.
        ASSERT_TRUE(m.shows(uitest::listed("road", "", "root/root", "rwx/---/---"))) << m.t().screen();
        m.t().type("re");
        ASSERT_TRUE(m.shows("Backup Status")) << m.t().screen();
    }
    std::int32_t id = -1;
    // The job is found by the number of the stored definition, which ties the daemon's work to the
    // record read above.
    for (const auto& j : Db(r.inst).all(job::kType, job::kVersion, job::kIdIndex, job::kSize))
        if (qor::defs::jobrec::definition.get(j.data()) == number) id = job::job_id.get(j.data());
    ASSERT_GT(id, 0);
    // The daemon is another process, so the job record is read again on each poll, for up to 60
    // seconds; on a timeout both logs are printed.
    ASSERT_TRUE(qortest::soon([&] { return job::state.get(r.job_record(id).data()) == job::kCompleted; },
                              std::chrono::seconds(60)))
        << r.log() << qortest::read_file(r.inst / "log/schedrun.log");
    {
        Menu m(r.inst);
        ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
        m.t().type("m");
        ASSERT_TRUE(m.shows("road")) << m.t().screen();
        EXPECT_TRUE(m.shows("Completed")) << m.t().screen();
    }

    fs::create_directory(restored);
    auto rr = qortest::run(r.inst.program("qorrestore"), {"-omessagedev", "/dev/null", "-p", restored, volume});
    ASSERT_EQ(rr.status, 0) << rr.err;
    EXPECT_EQ(qortest::tree_differences(tree, restored, false), std::vector<std::string>{});

    Menu m(r.inst);
    open_list(m);
    m.t().type("fd");
    ASSERT_TRUE(m.shows("Delete the backup definition road?")) << m.t().screen();
    m.t().keys({"Enter"});
    // The database is read only after the question has closed, since an earlier look could still
    // find the record.
    ASSERT_TRUE(m.gone("Delete the backup definition")) << m.t().screen();
    Db c(r.inst);
    EXPECT_TRUE(c.all(bd::kType, bd::kVersion, bd::kNameIndex, bd::kSize).empty());
    EXPECT_TRUE(c.backup_switches().empty());
}

// A preview writes no backup: the list shows no last run for it, and an
// incremental whose base has had only a preview takes every file.
TEST(DefinitionRoad, APreviewIsNoLastRunAndTheIncrementalAfterItTakesEveryFile) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    get_path(kvlDir);
    qor::defs::initmessages();
    const std::string top = db.inst / "top";
    for (const char* f : {"/old", "/sub/older"}) {
        qortest::make_file(top + f, 100);
        // Both files are dated an hour back, well before the preview. If the preview counted as a
        // run of the base, an incremental going by modification time would leave them out, and the
        // last check would fail.
        fs::last_write_time(top + f, fs::last_write_time(top + f) - std::chrono::hours(1));
    }
    std::int32_t base = -1;
    {
        Db c(db.inst);
        base = uitest::store_tree_definition(c, "base", top, db.inst / "base.vol");
    }
    ASSERT_GT(base, 0);
    auto preview_done = [&] {
        // No job id is compared: the preview is the only job this test starts from the screens
        // before the wait ends.
        for (const auto& j : Db(db.inst).all(job::kType, job::kVersion, job::kIdIndex, job::kSize))
            if (job::kind.get(j.data()) == 2 && job::state.get(j.data()) == job::kCompleted) return true;
        return false;
    };
    {
        Menu m(db.inst);
        open_list(m);
        ASSERT_TRUE(m.shows("base")) << m.t().screen();
        m.t().type("fo");
        ASSERT_TRUE(m.shows("-Backup definition-")) << m.t().screen();
        m.t().type("rp");
        ASSERT_TRUE(m.shows("Backup Status")) << m.t().screen();
        ASSERT_TRUE(qortest::soon(preview_done, std::chrono::seconds(60))) << m.t().screen();
    }
    {
        Menu m(db.inst);
        open_list(m);
        EXPECT_TRUE(m.shows(uitest::listed("base", "", "root/root", "rwx/rwx/rwx"))) << m.t().screen();
    }

    Db c(db.inst);
    qor::defs::BackupDefinition incr;
    incr.connection = c.sock;
    incr.set_number(uitest::store_tree_definition(c, "incr", top, db.inst / "incr.vol"));
    // The stored record is loaded first and changed afterwards; loading it later would overwrite
    // the kind and base set below.
    ASSERT_EQ(qor::defs::kvlinitdump(0, incr), 0);
    bd::kind.set(incr.record.data(), 2);
    bd::base.set(incr.record.data(), base);
    ASSERT_EQ(qor::defs::kvlwrtdump(c.sock, incr), 0);
    (void)kvldb_unlock_all(c.sock);
    EXPECT_EQ(uitest::backed_up_files(c, incr, db.inst, db.inst / "incr.vol", db.inst / "restored"),
              qortest::files_below(top));
}

}  // namespace
