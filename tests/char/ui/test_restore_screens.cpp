// The restore entry and the list of restorable backups on a real terminal:
// the rights the entry asks for, the runs listed with their index checks,
// a run of another host refused when runs are chosen one by one, and the
// delete of a run with its index file and records.
// qor-test-class: slow
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/char/ui/restorejobs.h"
#include "tests/char/ui/uirun.h"

namespace {

using uitest::Db;
using uitest::Menu;
namespace job = qor::db::rec::job;

void open_restore(Menu& m) {
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("r");
}

TEST(RestoreScreens, TheEntryNeedsEveryRightOnTheRestoreClass) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    // Read only: the list could be built, but the screen does not open.
    uitest::share_with_other_user(db, {{4, 04}});
    Menu m(db.inst, "", uitest::kOtherUser);
    open_restore(m);
    ASSERT_TRUE(m.shows("may not use this screen.")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("may not use this screen.")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("-Restore-"), std::string::npos) << m.t().screen();
    m.t().type("q");
    EXPECT_EQ(m.status(), 0);
}

TEST(RestoreScreens, ListChoosesAndDeletesRuns) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    qortest::TempDir work("qorrs");
    const std::string kept = restoretest::index_file(work / "kept.idx");
    const std::string gone = restoretest::index_file(work / "gone.idx");
    std::int32_t here_run = 0, doomed = 0;
    {
        Db c(db.inst);
        doomed = restoretest::add_run(c.sock, {.start = 1000, .name = "doomed", .switches = {{87, gone}}});
        here_run = restoretest::add_run(c.sock, {.start = 2000, .name = "weekly", .switches = {{87, kept}}});
        (void)restoretest::add_run(c.sock, {.start = 3000, .name = "theirs", .switches = {{77, "otherhost"}}});
    }
    Menu m(db.inst);
    open_restore(m);
    ASSERT_TRUE(m.shows("-Restore-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Every indexed backup of the host")) << m.t().screen();
    // The popup that waits for the indexes goes once they are read.
    ASSERT_TRUE(qortest::Tmux::wait_until(
        [&] {
            const std::string s = m.t().screen();
            return s.find("Files") != std::string::npos && s.find("Reading indexes") == std::string::npos;
        },
        std::chrono::seconds(60)))
        << m.t().screen();
    m.t().keys({"C-b"});
    ASSERT_TRUE(m.shows("-Restorable backups-")) << m.t().screen();
    // This host's runs with an index are chosen; the other host's has none.
    std::string s = m.t().stable_screen();
    EXPECT_NE(s.find("theirs"), std::string::npos) << s;
    for (const char* name : {"weekly", "doomed"}) {
        const auto row = s.rfind('\n', s.find(name));
        EXPECT_EQ(s.substr(row + 2, 1), "*") << s;
    }
    EXPECT_NE(s.find("otherhost"), std::string::npos) << s;

    // One by one: the newest run, of the other host, is refused.
    m.t().keys({"Tab"});
    m.t().type("B");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("Backups one by one")) << m.t().screen();
    m.t().keys({"F1"});  // to the bar: '*' chooses in the list
    m.t().type("*");
    ASSERT_TRUE(m.shows("That backup is not of the chosen host.")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("That backup is not of the chosen host.")) << m.t().screen();

    // Delete the oldest run: its records and its index file go.
    m.t().keys({"End"});
    m.t().keys({"C-d"});
    ASSERT_TRUE(m.shows("its index file and its records?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("doomed")) << m.t().screen();
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(std::filesystem::exists(kept));
    {
        Db c(db.inst);
        std::vector<std::int32_t> ids;
        for (const auto& r : c.all(job::kType, job::kVersion, job::kIdIndex, job::kSize))
            ids.push_back(job::job_id.get(r.data()));
        EXPECT_EQ(std::count(ids.begin(), ids.end(), doomed), 0);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), here_run), 1);
    }
    // Choose the run left; OK gives the restore screen back.
    m.t().keys({"End"});
    m.t().type("*");
    ASSERT_TRUE(qortest::Tmux::wait_until([&] {
        const std::string s = m.t().screen();
        return s.substr(s.rfind('\n', s.find("weekly")) + 2, 1) == "*";
    })) << m.t().screen();
    m.t().keys({"C-o"});
    ASSERT_TRUE(m.gone("-Restorable backups-")) << m.t().screen();
    ASSERT_TRUE(m.shows("-Restore-")) << m.t().screen();
    // Options shows what is chosen in the restore definition screen.
    m.t().keys({"C-o"});
    ASSERT_TRUE(m.shows("-Restore definition-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Backups chosen:   1")) << m.t().screen();
    uitest::file_menu(m, "q");
    ASSERT_TRUE(m.gone("-Restore definition-")) << m.t().screen();
    ASSERT_TRUE(m.shows("-Restore-")) << m.t().screen();
    // Execute opens the dialog that runs the restore.
    m.t().keys({"C-e"});
    ASSERT_TRUE(m.shows("-Run the restore-")) << m.t().screen();
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("-Run the restore-")) << m.t().screen();
    restoretest::leave_restore(m);
}

// A backup whose run is going again by the time it is deleted (listed as
// finished, running at the Delete) goes only once it has been stopped:
// with no agent on the scheduler's host to stop it, that is said and its
// records stay.
TEST(RestoreScreens, ARunningBackupThatCannotBeStoppedIsNotDeleted) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    std::int32_t running = 0;
    {
        Db c(db.inst);
        std::vector<std::uint8_t> sched(qor::db::rec::scheduler::kSize, 0);
        qor::db::rec::scheduler::host.set(sched.data(), uitest::this_host());
        ASSERT_EQ(kvldb_write_record(c.sock, qor::db::rec::scheduler::kType, qor::db::rec::scheduler::kVersion,
                                     sched.data(), static_cast<int>(sched.size())),
                  0);
        running = restoretest::add_run(c.sock, {.name = "running", .run_id = 4242});
    }
    Menu m(db.inst);
    open_restore(m);
    ASSERT_TRUE(m.shows("-Restore-")) << m.t().screen();
    m.t().keys({"C-b"});
    ASSERT_TRUE(m.shows("-Restorable backups-")) << m.t().screen();
    ASSERT_TRUE(m.shows("running")) << m.t().screen();
    {
        Db c(db.inst);
        auto rec = c.all(job::kType, job::kVersion, job::kIdIndex, job::kSize).at(0);
        job::state.set(rec.data(), 1);
        const auto key = dbtest::host32(running);
        ASSERT_EQ(kvldb_modify_record(c.sock, job::kType, job::kVersion, job::kIdIndex, key.data(), 4, rec.data(),
                                      static_cast<int>(rec.size())),
                  0);
    }
    m.t().keys({"C-d"});
    ASSERT_TRUE(m.shows("has not ended.")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("The run 4242 on " + uitest::this_host() + " could not be reached:")) << m.t().screen();
    m.t().keys({"Enter"});
    EXPECT_TRUE(m.shows("running")) << m.t().screen();
    Db c(db.inst);
    std::vector<std::int32_t> ids;
    for (const auto& r : c.all(job::kType, job::kVersion, job::kIdIndex, job::kSize))
        ids.push_back(job::job_id.get(r.data()));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), running), 1);
}

// A chosen backup without an index leaves no tree: only the wide template
// list, which cannot be narrowed, and Delete without a template says so.
TEST(RestoreScreens, ABackupWithoutAnIndexShowsOnlyTheTemplates) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    {
        Db c(db.inst);
        (void)restoretest::add_run(c.sock, {.start = 1000, .name = "noindex", .switches = {}});
    }
    Menu m(db.inst);
    open_restore(m);
    ASSERT_TRUE(m.shows("-Restore-")) << m.t().screen();
    ASSERT_TRUE(m.shows("Choice: Every backup of the host")) << m.t().screen();
    ASSERT_TRUE(m.shows("(no templates)")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("Directories"), std::string::npos) << m.t().screen();
    for (int i = 0; i < 4 && m.t().screen().find("Add  Delete") == std::string::npos; ++i) m.t().keys({"Tab"});
    ASSERT_TRUE(m.shows("Add  Delete  Modify  Help")) << m.t().screen();
    m.t().keys({"C-d"});
    ASSERT_TRUE(m.shows("There is no template.")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("There is no template.")) << m.t().screen();
    restoretest::leave_restore(m);
}

}  // namespace
