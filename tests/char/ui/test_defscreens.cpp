// The backup definition list, editor and save dialog on a real terminal
// over a database made by initialize_db: definitions stored from the
// screens and read back through the client library, listed with their
// owners and rights, refused to a user their digits leave out, and deleted.
// qor-test-class: slow
#include <gtest/gtest.h>

#include <map>

#include "char/defs/reclayouts.h"
#include "char/launch/jobs.h"
#include "char/launch/wakeup.h"
#include "db/records_search.h"
#include "tests/char/ui/uirun.h"

namespace {

using uitest::Db;
using uitest::Menu;
using uitest::kNothing;
using uitest::kRwx;
using uitest::kRx;
using uitest::listed;
namespace bd = qor::defs::bdefrec;
namespace adminrec = qor::db::rec::admin;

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

// A user whom the class lets read, write and run definitions gets what each
// definition's digits give: look and run only, nothing at all, or a delete
// refused; a definition a schedule runs is not deleted.
TEST(BackupDefinitions, DigitsAndSchedulesRefuse) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    uitest::share_with_other_user(db, {{3, 0777}});
    {
        Menu m(db.inst);
        open_list(m);
        menu(m, "f", "n");
        menu(m, "f", "s");
        save_as(m, "looked", kRwx, kNothing, kRx);
        menu(m, "f", "a");
        save_as(m, "private", kRwx, kNothing, kNothing);
        menu(m, "f", "q");
        ASSERT_TRUE(m.shows(listed("private", "", "root/root", "rwx/---/---"))) << m.t().screen();
        menu(m, "f", "q");
        menu(m, "q", "");
        EXPECT_EQ(m.status(), 0);
    }
    {
        Menu m(db.inst, "", uitest::kOtherUser);
        open_list(m);
        ASSERT_TRUE(m.shows(listed("looked", "", "root/root", "rwx/---/r-x"))) << m.t().screen();
        // Read and execute: told that nothing will be saved, and offered no
        // Save and no options.
        menu(m, "f", "o");
        const std::string look = "nobody may look but not change: nothing will be saved.";
        ASSERT_TRUE(m.shows(look)) << m.t().screen();
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.gone(look)) << m.t().screen();
        EXPECT_TRUE(m.shows("| File  Run  Help ")) << m.t().screen();
        m.t().type("f");
        EXPECT_TRUE(m.shows("|Print as a script|")) << m.t().screen();
        EXPECT_EQ(m.t().screen().find("Save"), std::string::npos) << m.t().screen();
        m.t().type("q");
        ASSERT_TRUE(m.gone("-Backup definition-")) << m.t().screen();
        // Deleting needs write on the definition.
        const std::string refused = "nobody may not use this screen.";
        menu(m, "f", "d");
        ASSERT_TRUE(m.shows(refused)) << m.t().screen();
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.gone(refused)) << m.t().screen();
        // Nothing for others: not even opened.
        m.t().keys({"Down"});
        menu(m, "f", "o");
        ASSERT_TRUE(m.shows(refused)) << m.t().screen();
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.gone(refused)) << m.t().screen();
        EXPECT_EQ(m.t().screen().find("Start directory:"), std::string::npos) << m.t().screen();
    }
    // A schedule time row running "looked".
    std::int32_t looked = 0;
    {
        Db c(db.inst);
        for (const auto& r : definitions(c))
            if (bd::name.str(r.data()) == "looked") looked = bd::number.get(r.data());
        ASSERT_GT(looked, 0);
        namespace sr = qor::defs::schedrec;
        namespace tr = qor::defs::timerec;
        std::vector<std::uint8_t> sched(sr::kSize, 0), row(tr::kSize, 0);
        sr::name.set(sched.data(), "nightly");
        ASSERT_EQ(kvldb_write_record(c.sock, sr::kType, sr::kVersion, sched.data(), static_cast<int>(sched.size())), 0);
        const auto scheds = c.all(sr::kType, sr::kVersion, sr::kNameIndex, sr::kSize);  // its id is the server's
        ASSERT_EQ(scheds.size(), 1u);
        tr::schedule.set(row.data(), sr::id.get(scheds[0].data()));
        tr::reference.set(row.data(), looked);
        tr::time.set(row.data(), "0130");
        ASSERT_EQ(kvldb_write_record(c.sock, tr::kType, tr::kVersion, row.data(), static_cast<int>(row.size())), 0);
    }
    Menu m(db.inst);
    open_list(m);
    menu(m, "f", "d");
    // The box breaks the text at its width.
    const std::string used = "The definition looked is used by the schedule nightly and cannot be";
    ASSERT_TRUE(m.shows(used)) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone(used)) << m.t().screen();
    Db c(db.inst);
    EXPECT_EQ(definitions(c).size(), 2u);
}

// The output type dialog: medium compression and an encryption key chosen,
// the summary showing the method and never the key, and the switches
// stored; Cancel changes nothing.
TEST(BackupDefinitions, OutputTypeSetsCompressionAndEncryption) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    open_list(m);
    menu(m, "f", "n");
    ASSERT_TRUE(m.shows("Start directory:")) << m.t().screen();
    menu(m, "e", "y");
    ASSERT_TRUE(m.shows("-Output type-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Compression:          High")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("Key:"), std::string::npos) << m.t().screen();
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("-Output type-")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("High compression"), std::string::npos) << m.t().screen();

    menu(m, "e", "y");
    ASSERT_TRUE(m.shows("-Output type-")) << m.t().screen();
    // Kind, source, append, identifier, compression, dynamic, encryption, key.
    m.t().type("f");  // Full
    m.t().keys({"Enter", "Tab", "Tab", "Tab"});
    m.t().type("VOL01");
    m.t().keys({"Tab"});
    m.t().type("m");
    m.t().keys({"Enter", "Tab", "Tab"});
    m.t().type("a");  // AES, the one cipher the screen offers
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("Key:")) << m.t().screen();
    m.t().keys({"Tab"});
    m.t().type("s3cret");
    ASSERT_TRUE(m.shows("******")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("s3cret"), std::string::npos) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Output type-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Backup kind:      Full")) << m.t().screen();
    EXPECT_TRUE(m.shows("Medium compression, w/o dynamic")) << m.t().screen();
    EXPECT_TRUE(m.shows("Volume identifier, VOL01")) << m.t().screen();
    EXPECT_TRUE(m.shows("Encryption, AES ")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("s3cret"), std::string::npos) << m.t().screen();
    menu(m, "f", "s");
    save_as(m, "crypt", kRwx, kRx, kNothing);
    Db c(db.inst);
    const auto recs = definitions(c);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(bd::kind.get(recs[0].data()), 1);
    std::map<std::int32_t, std::string> values;
    for (const auto& s : switch_records(c))
        values[qor::defs::switchrec::code.get(s.data())] = qor::defs::switchrec::value.str(s.data());
    EXPECT_EQ(values[208], "w/o dynamic");
    EXPECT_EQ(values[202], "AES s3cret");
    EXPECT_EQ(values[201], "VOL01");
    EXPECT_EQ(values.count(207), 0u);
}

// Execute from the list queues the stored definition as a job for the
// scheduler daemon; with no daemon to wake the operator is told, and the job
// stays queued for the daemon's next look.
TEST(BackupDefinitions, ExecuteQueuesAJob) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    open_list(m);
    menu(m, "f", "n");
    menu(m, "f", "s");
    save_as(m, "queued", kRwx, kRx, kNothing);
    menu(m, "f", "q");
    ASSERT_TRUE(m.shows(listed("queued", "", "root/root", "rwx/r-x/---"))) << m.t().screen();
    Db c(db.inst);
    namespace job = qor::db::rec::job;
    auto defs = definitions(c);
    ASSERT_EQ(defs.size(), 1u);
    // Output to a disk file (its dialog is not on the screens yet).
    auto* d = defs[0].data();
    bd::device_id.set(d, job::kDiskFile);
    bd::device_name.set(d, db.inst / "out.qor");
    const auto key = qor::db::key_of({bd::number.get(d)});
    ASSERT_EQ(kvldb_modify_record(c.sock, bd::kType, bd::kVersion, bd::kNumberIndex, key.data(),
                                  static_cast<int>(key.size()), d, static_cast<int>(defs[0].size())),
              0);
    menu(m, "r", "e");
    EXPECT_TRUE(m.shows("The scheduler daemon cannot be woken.")) << m.t().screen();
    const auto jobs = c.all(job::kType, job::kVersion, job::kIdIndex, job::kSize);
    ASSERT_EQ(definitions(c).size(), 1u);  // no temporary definition for a stored one
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(qor::defs::jobrec::definition.get(jobs[0].data()), bd::number.get(d));
    EXPECT_EQ(job::pending.get(jobs[0].data()), qor::launch::kPending);

    // A daemon recorded as stopped needs no wake-up: the job's status
    // screen opens.
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("The scheduler daemon cannot be woken.")) << m.t().screen();
    ASSERT_EQ(qor::launch::write_scheduler_record(c.sock, qor::db::rec::scheduler::kNoDaemon,
                                                  uitest::this_host().c_str()),
              0);
    menu(m, "r", "e");
    EXPECT_TRUE(m.shows("Backup Status")) << m.t().screen();
    EXPECT_EQ(c.all(job::kType, job::kVersion, job::kIdIndex, job::kSize).size(), 2u);
}

// The list's Edit menu opens the schedule list over it; its Quit gives the
// backup list back.
TEST(BackupDefinitions, TheScheduleListOpensFromTheList) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    open_list(m);
    menu(m, "e", "s");
    ASSERT_TRUE(m.shows("-Schedules-")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("not built"), std::string::npos) << m.t().screen();
    menu(m, "f", "q");
    ASSERT_TRUE(m.gone("-Schedules-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Backup definitions")) << m.t().screen();
    menu(m, "f", "q");
    menu(m, "q", "");
    EXPECT_EQ(m.status(), 0);
}

}  // namespace
