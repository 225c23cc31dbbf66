// Registering a foreign volume: the checks of the dialog's OK, the finished
// run and its records as a restore of it reads them, a tar volume made by
// another program restored through the restore launcher from its
// registered run, and the dialog on a real terminal.
// qor-test-class: slow
#include "char/ui/restore/foreign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/restoredef.h"
#include "char/defs/texts.h"
#include "char/launch/loadrun.h"
#include "db/records_fields.h"
#include "tests/char/defs/defstest.h"
#include "tests/char/ui/uirun.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;
namespace job = qor::db::rec::job;
using namespace qor::defs;
using qor::ui::ForeignRun;
using defstest::records_of;

namespace {

using Rec = std::vector<std::uint8_t>;

// The base that the tests vary: a tar volume, format 8, in a disk file. Fields not set here keep
// the defaults of ForeignRun, among them the target directory "/" and the block size 32768, which
// the expected switches below rely on.
ForeignRun tar_on_disk(const std::string& path) {
    ForeignRun r;
    r.name = "from afar";
    r.format = 8;
    r.device_id = job::kDiskFile;
    r.disk_path = path;
    r.host = "hosta";
    r.owner = "ann";
    r.group = "staff";
    return r;
}

// The run's switch records as code -> values in value order.
std::map<int, std::vector<std::string>> switches_of(int c, std::int32_t id) {
    // One switch can have several records, one for each value, and every record carries its place
    // in the list.
    std::map<int, std::vector<std::string>> out;
    for (const auto& s : records_of(c, kJobSwitchType, 0, kJobSwitchIndex, id, switchrec::kSize)) {
        auto& values = out[switchrec::code.get(s.data())];
        const auto at = static_cast<std::size_t>(switchrec::index.get(s.data()));
        // The list grows to the place the record names, so records may come in any order. A place
        // without a record stays an empty string.
        if (values.size() <= at) values.resize(at + 1);
        values[at] = switchrec::value.str(s.data());
    }
    return out;
}

// New on the list of restorable backups.
void open_dialog(uitest::Menu& m) {
    // Each key is sent only after the screen it belongs to is showing, since keys typed too early
    // would go to the screen before. The function returns void because the ASSERT macros leave it
    // with a plain return.
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("r");
    ASSERT_TRUE(m.shows("-Restore-")) << m.t().screen();
    m.t().keys({"C-b"});
    ASSERT_TRUE(m.shows("-Restorable backups-")) << m.t().screen();
    m.t().keys({"C-n"});
    ASSERT_TRUE(m.shows("-Register a foreign volume-")) << m.t().screen();
}

}  // namespace

TEST(ForeignVolume, OkRefusesWhatCannotBeRegistered) {
    struct Case {
        const char* what;
        // Each case spoils one field of a run that is otherwise complete, so the message can only
        // come from that field or from the date beside it.
        std::function<void(ForeignRun&)> change;
        int year, month, day, message;
    };
    // Years are given by their last two digits: 0 is 2000, a leap year, and 1 is 2001, which is
    // not. With a host in front, the part behind the colon is what counts, so "hostb:" has no
    // path, "hostb:restored" is relative and "hostb:/r" passes.
    const Case cases[] = {
        {"a complete run", [](ForeignRun&) {}, 26, 6, 30, 0},
        {"February 29 of 2000", [](ForeignRun&) {}, 0, 2, 29, 0},
        {"February 29 of 2001", [](ForeignRun&) {}, 1, 2, 29, 796},
        {"April 31", [](ForeignRun&) {}, 26, 4, 31, 796},
        {"month 13", [](ForeignRun&) {}, 26, 13, 1, 796},
        {"day 0", [](ForeignRun&) {}, 26, 1, 0, 796},
        {"no name", [](ForeignRun& r) { r.name.clear(); }, 26, 1, 1, 794},
        {"no disk file", [](ForeignRun& r) { r.disk_path.clear(); }, 26, 1, 1, 474},
        {"a host without a path", [](ForeignRun& r) { r.disk_path = "hostb:"; }, 26, 1, 1, 474},
        {"a raw device without its path", [](ForeignRun& r) { r.format = 106; }, 26, 1, 1, 635},
        {"a pipe without its path", [](ForeignRun& r) { r.format = 126; }, 26, 1, 1, 634},
        {"no target directory", [](ForeignRun& r) { r.directory.clear(); }, 26, 1, 1, 475},
        {"a relative target", [](ForeignRun& r) { r.directory = "restored"; }, 26, 1, 1, 609},
        {"a relative target on a host", [](ForeignRun& r) { r.directory = "hostb:restored"; }, 26, 1, 1, 609},
        {"an absolute target on a host", [](ForeignRun& r) { r.directory = "hostb:/r"; }, 26, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh run for each case, so that no change carries over to the next one.
        ForeignRun r = tar_on_disk("/vols/t.tar");
        c.change(r);
        EXPECT_EQ(qor::ui::foreign_check(r, c.year, c.month, c.day), c.message);
    }
}

TEST(ForeignVolume, TheRunIsAFinishedForeignRunWithTheRecordsItsFormatNeeds) {
    defstest::Connected db;
    ASSERT_TRUE(db.ok());
    struct Case {
        const char* what;
        ForeignRun run;
        // The whole map is compared, so a switch too many fails the test just as a missing one
        // does.
        std::map<int, std::vector<std::string>> switches;
        std::string device_name, include;
    };
    // The host in front of the colon is split off: hostb goes to switch 76 and only /vols/t.tar is
    // left as the device name.
    ForeignRun far_tar = tar_on_disk("hostb:/vols/t.tar");
    // A tar volume takes none of the own format's index, identifier or key.
    far_tar.index_path = "/idx/t";
    far_tar.identifier = "ident";
    far_tar.key = "secret";
    // This run has no host in its path, so switch 76 must be absent. It also lacks switch 9, which
    // the tar run has.
    ForeignRun own = tar_on_disk("/vols/own.vol");
    own.format = 85;
    own.index_path = "/idx/own";
    own.identifier = "ident";
    // The key is stored with a word in front: "secret" becomes "Nat secret" in switch 200.
    own.key = "secret";
    own.directory = "/restored";
    // An empty block size leaves switch 78 out altogether instead of storing an empty value.
    own.block_size = "";
    ForeignRun raw = tar_on_disk("/vols/raw.vol");
    raw.format = 106;
    // The raw device's path is kept as the run's include text, while the disk file stays the
    // device name. The index path set next is dropped, as it is for tar.
    raw.raw_path = "/dev/sdz1";
    raw.index_path = "/idx/raw";
    const Case cases[] = {
        {"tar on another host's disk file", far_tar,
         {{76, {"hostb"}}, {9, {""}}, {90, {"/"}}, {78, {"32768"}}}, "/vols/t.tar", ""},
        {"the own format with index, identifier and key", own,
         {{87, {"/idx/own"}}, {202, {"ident"}}, {200, {"Nat secret"}}, {90, {"/restored"}}}, "/vols/own.vol", ""},
        {"a raw device", raw, {{90, {"/"}}, {78, {"32768"}}}, "/vols/raw.vol", "/dev/sdz1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::int32_t id = -1;
        ASSERT_EQ(qor::ui::kvlforeignwrite(db.c, c.run, id), 0);
        (void)kvldb_unlock_all(db.c);
        ASSERT_GT(id, 0);
        // The job is read back by the id just handed out, and exactly one record may answer to it.
        const auto jobs = records_of(db.c, job::kType, job::kVersion, job::kIdIndex, id, job::kSize);
        ASSERT_EQ(jobs.size(), 1u);
        const auto* j = jobs[0].data();
        EXPECT_EQ(job::kind.get(j), qor::ui::kForeignJob);
        EXPECT_EQ(job::state.get(j), job::kCompleted);
        // The run counts as finished from the start, so its state is completed and its pending
        // field holds -1.
        EXPECT_EQ(job::pending.get(j), -1);
        EXPECT_EQ(job::device_id.get(j), job::kDiskFile);
        EXPECT_EQ(job::device_name.str(j), c.device_name);
        // The name typed for the volume ends up in the launcher text, and the owner in the user
        // field.
        EXPECT_EQ(job::launcher_text.str(j), "from afar");
        EXPECT_EQ(job::user.str(j), "ann");
        EXPECT_EQ(job::host.str(j), "hosta");
        EXPECT_EQ(switches_of(db.c, id), c.switches);
        const auto includes = records_of(db.c, kJobIncludeType, 0, kJobIncludeIndex, id, chunkrec::kSize);
        // A long text is spread over several chunk records, so the pieces are joined before they
        // are compared. Without any record the text stays empty, as the first two cases expect.
        std::string include;
        for (const auto& i : includes) include += chunkrec::text.str(i.data());
        EXPECT_EQ(include, c.include);
    }
}

// A tar volume written by another program, registered as a foreign run on a
// disk file, restores through a restore job made from that run.
TEST(ForeignVolume, ARegisteredTarVolumeRestoresEqual) {
    defstest::Connected db;
    ASSERT_TRUE(db.ok());
    initmessages();
    set_date_order(1);
    qortest::TempDir work{"qorforeign"};
    const std::string tree = work / "tree", volume = work / "afar.tar", out = work / "out";
    // Files at three depths, so that the restore has to make directories as well.
    for (const char* f : {"a", "sub/b", "sub/deeper/c"}) qortest::make_file(tree + "/" + f, 5000);
    // Changing into the tree and archiving "." stores relative names such as ./sub/b, which can be
    // restored below another directory.
    auto made = qortest::run("/usr/bin/tar", {"-C", tree, "-cf", volume, "."});
    ASSERT_EQ(made.status, 0) << made.err;
    fs::create_directory(out);

    ForeignRun r = tar_on_disk(volume);
    // The volume lies on this machine, so the run has to name this host and not the made-up hosta.
    r.host = this_host();
    // 10240 is tar's usual record size, 20 blocks of 512 bytes.
    r.block_size = "10240";
    std::int32_t foreign = -1;
    ASSERT_EQ(qor::ui::kvlforeignwrite(db.c, r, foreign), 0);
    (void)kvldb_unlock_all(db.c);

    // The restore screens start from the run's restore switches and send it
    // into their own target.
    ASSERT_EQ(kvlinitload(0, db.c, foreign), 0);
    // Switch 90 is the target directory. The run was registered with the default "/", so without
    // this line the files would go to the root instead of the out directory.
    changeswitchval(loadswitches, 90, out, 0);
    kvldumpfile.device = job::kDiskFile;
    (void)kvldb_unlock_all(db.c);
    std::int32_t restore = -1;
    // The launcher starts a child process and hands back its pid, with the new restore job's id in
    // restore. The last argument names the run to restore from.
    const int pid = qor::launch::kvlloadrun(nullptr, 0, 0, -1, restore, foreign);
    ASSERT_GT(pid, 0);
    // The child has to be waited for before the job's state and the restored tree mean anything.
    EXPECT_EQ(qortest::wait_child(pid, std::chrono::seconds(60)), 0)
        << qortest::read_file(db.env.inst / "log/restore.log");
    const auto jobs = records_of(db.c, job::kType, job::kVersion, job::kIdIndex, restore, job::kSize);
    ASSERT_EQ(jobs.size(), 1u);
    // An exit status of 0 is not taken as enough: the job's own record has to say completed too.
    EXPECT_EQ(job::state.get(jobs[0].data()), job::kCompleted);
    EXPECT_TRUE(qortest::tree_differences(tree, out, false).empty());
}

// The dialog registers a tar volume on a disk file; a key typed for the own
// format is never shown, and an unnamed volume is refused first.
TEST(ForeignVolume, TheDialogRegistersATarVolumeOnADiskFile) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    uitest::Menu m(db.inst);
    open_dialog(m);
    // Enter on the untouched dialog tries to register at once, and the missing name is the first
    // thing refused.
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("The volume needs a name.")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("The volume needs a name.")) << m.t().screen();
    m.t().type("afar");
    // Two steps from the name lead past the format to the key field, which is there while the own
    // format is chosen.
    m.t().keys({"Tab", "Tab"});
    m.t().type("s3cret");
    ASSERT_TRUE(m.shows("******")) << m.t().screen();
    // The stars alone would not prove the key hidden, so the whole screen is searched for its
    // text.
    EXPECT_EQ(m.t().screen().find("s3cret"), std::string::npos) << m.t().screen();
    // Back to the format, where t picks tar. The key field then goes away with the key already
    // typed in it, which must not reach the records.
    m.t().keys({"Up"});
    m.t().type("t");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("******")) << m.t().screen();
    // Pool, device (the disk file, there being no device), the disk file.
    m.t().keys({"Tab", "Tab", "Tab"});
    m.t().type("hostb:/vols/afar.tar");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Register a foreign volume-")) << m.t().screen();

    // The records are read through a separate connection, so the checks rest on what was stored
    // and not on what the screen shows.
    uitest::Db c(db.inst);
    const auto jobs = c.all(job::kType, job::kVersion, job::kIdIndex, job::kSize);
    ASSERT_EQ(jobs.size(), 1u);
    const auto* j = jobs[0].data();
    EXPECT_EQ(job::launcher_text.str(j), "afar");
    EXPECT_EQ(job::kind.get(j), qor::ui::kForeignJob);
    EXPECT_EQ(job::device_name.str(j), "/vols/afar.tar");
    const auto sw = switches_of(c.sock, job::job_id.get(j));
    EXPECT_EQ(sw.count(9), 1u) << "the tar switch";
    // The key was typed before the format changed, so this shows that the final format decides
    // what is written.
    EXPECT_EQ(sw.count(200), 0u) << "no key for a tar volume";
    EXPECT_EQ(sw.at(76), std::vector<std::string>{"hostb"});
}

// New on the list of restorable backups registers the volume, which the
// rebuilt list shows.
TEST(ForeignVolume, RegisteredFromTheRestorableListItIsListed) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    uitest::Menu m(db.inst);
    open_dialog(m);
    m.t().type("afar");
    // The format is one step from the name. It is set first because the fields after it depend on
    // it, and the three steps below count on the tar layout.
    m.t().keys({"Tab"});
    m.t().type("t");
    m.t().keys({"Enter"});
    m.t().keys({"Tab", "Tab", "Tab"});
    m.t().type("/vols/afar.tar");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Register a foreign volume-")) << m.t().screen();
    // A finished run of this host without an index.
    ASSERT_TRUE(m.shows("afar")) << m.t().screen();
    // One copy of the screen serves the search and the messages, so a redraw in between cannot
    // make them disagree.
    const std::string s = m.t().screen();
    // The row starts just after the last line break before the name. If the name is on the first
    // line, no break is found, and npos + 1 wraps round to 0, the start of the screen.
    const std::string row = s.substr(s.rfind('\n', s.find("afar")) + 1, 80);
    EXPECT_NE(row.find(uitest::this_host()), std::string::npos) << s;
    // The run was registered without an index, which the list shows as No.
    EXPECT_NE(row.find("No"), std::string::npos) << s;
    uitest::Db c(db.inst);
    const auto jobs = c.all(job::kType, job::kVersion, job::kIdIndex, job::kSize);
    // Only the registration may have added a job, so the row on the list and this record are the
    // same run.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(job::kind.get(jobs[0].data()), qor::ui::kForeignJob);
}
