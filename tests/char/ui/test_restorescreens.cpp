// The restore definition screen, its dialogs, the restore source screen and
// the execute dialog on a real terminal, opened as the restore screens open
// them: the summary after each dialog, the checks that keep a dialog open,
// and keys asked for before a restore of enciphered backups is queued.
// qor-test-class: slow
#include <gtest/gtest.h>

#include "common/cipher.h"

#include <ctime>
#include <pwd.h>
#include <unistd.h>

#include "char/defs/reclayouts.h"
#include "char/launch/jobs.h"
#include "char/launch/wakeup.h"
#include "tests/char/launch/standin.h"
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

// A two-character field retyped: what it holds deleted first.
void retype(Menu& m, const std::string& text, std::size_t holds = 2) {
    for (std::size_t i = 0; i < holds; ++i) m.t().keys({"DC"});
    m.t().type(text);
}

// The filters set in their dialog show in the summary and reach the restore
// command line in the order of the restore switches: the time bound, the
// size, the path range, and the templates file after the device.
TEST(RestoreDefinitionScreen, FiltersReachTheRestoreCommandLine) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m = opener(db.inst, " build");
    ASSERT_TRUE(m.shows("-Restore definition-")) << m.t().screen() << qortest::read_file(db.inst / "stderr");
    menu(m, "e", "f");
    ASSERT_TRUE(m.shows("-Restore filters-")) << m.t().screen();
    EXPECT_TRUE(m.shows("2147483647")) << m.t().screen();
    // Changed before 02/28/01 10:00:00, by the last access.
    choose(m, "Y");
    m.t().keys({"Tab"});
    choose(m, "A");
    for (const char* field : {"02", "28", "01", "10", "00", "00"}) {
        m.t().keys({"Tab"});
        retype(m, field);
    }
    for (int i = 0; i < 9; ++i) m.t().keys({"Tab"});  // past the second bound
    choose(m, "Y");  // no file larger than 5000 bytes
    m.t().keys({"Tab"});
    retype(m, "5000", 10);
    for (int i = 0; i < 5; ++i) m.t().keys({"Tab"});  // to the last path
    choose(m, "Y");
    m.t().keys({"Tab"});
    m.t().type("/usr/z");
    m.t().keys({"Tab"});
    choose(m, "Y");  // more templates from a file
    m.t().keys({"Tab"});
    m.t().type("tfile");
    EXPECT_EQ(uitest::broken_border(m.t().rows(), "Restore filters", 22), "") << m.t().screen();
    m.t().keys({"C-o"});
    ASSERT_TRUE(m.gone("-Restore filters-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Files changed before  -TLA 02/28/01:10:00:00")) << m.t().screen();
    EXPECT_TRUE(m.shows("Largest file size  5000")) << m.t().screen();
    EXPECT_TRUE(m.shows("Last file  /usr/z")) << m.t().screen();
    EXPECT_TRUE(m.shows("Templates left out  tfile")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("Smallest file size"), std::string::npos) << m.t().screen();
    // The summary rows stay inside the screen's frame.
    EXPECT_EQ(uitest::broken_border(m.t().rows(), "Restore definition", 24), "") << m.t().screen();
    quit(m);
    const std::string err = qortest::read_file(db.inst / "stderr");
    const std::size_t at = err.find("command: qorrestore ");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    std::size_t last = 0;
    for (const char* words : {" -lastaccess lt 02/28/01:10:00:00 ", " -filesize Max 5000 ", " -filerange endbyte /usr/z ",
                              " !tfile"}) {
        const std::size_t here = line.find(words);
        ASSERT_NE(here, std::string::npos) << words << " in " << line;
        EXPECT_GT(here, last) << words << " in " << line;
        last = here;
    }
    EXPECT_EQ(line.find("filesize min"), std::string::npos) << line;
}

// The Premount button edits the restore's further volumes; they reach the
// restore's switch 91 only with the source screen's OK.
TEST(RestoreSourceScreen, PremountedVolumesAreKeptAtOk) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m = opener(db.inst, " build");
    ASSERT_TRUE(m.shows("-Restore definition-")) << m.t().screen();
    menu(m, "e", "s");
    ASSERT_TRUE(m.shows("-Restore source-")) << m.t().screen();
    m.t().keys({"C-p"});
    ASSERT_TRUE(m.shows("-Premounted volumes-")) << m.t().screen();
    m.t().type("(");  // line 2: a typed volume
    m.t().keys({"Enter", "Tab"});
    m.t().type("VOL9");
    m.t().keys({"C-o"});
    ASSERT_TRUE(m.gone("-Premounted volumes-")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("VOL9"), std::string::npos) << m.t().screen();
    m.t().keys({"C-o"});
    ASSERT_TRUE(m.gone("-Restore source-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Premounted volumes  VOL9")) << m.t().screen();
    // Opened again, the editor shows the line; Cancel there and on the
    // screen changes nothing.
    menu(m, "e", "s");
    ASSERT_TRUE(m.shows("-Restore source-")) << m.t().screen();
    m.t().keys({"C-p"});
    ASSERT_TRUE(m.shows("-Premounted volumes-")) << m.t().screen();
    EXPECT_TRUE(m.shows("VOL9")) << m.t().screen();
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("-Premounted volumes-")) << m.t().screen();
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("-Restore source-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Premounted volumes  VOL9")) << m.t().screen();
    quit(m);
}

// A finished backup run of the database's own, enciphered with
// `encryption` (method word and key) when it is given.
std::int32_t finished_run(Db& c, const std::string& encryption = "") {
    namespace sw = qor::defs::switchrec;
    std::vector<std::uint8_t> j(job::kSize, 0);
    for (const auto& p : {job::perm_owner, job::perm_group, job::perm_other}) p.set(j.data(), 7);
    job::device_id.set(j.data(), job::kDiskFile);
    job::state.set(j.data(), job::kCompleted);
    job::start_time.set(j.data(), 1700000000);
    job::device_name.set(j.data(), "/nowhere.vol");
    EXPECT_EQ(kvldb_write_record(c.sock, job::kType, job::kVersion, j.data(), static_cast<int>(j.size())), 0);
    const std::int32_t id = job::job_id.get(j.data());
    if (!encryption.empty()) {
        std::vector<std::uint8_t> s(sw::kSize, 0);
        sw::code.set(s.data(), 200);
        sw::owner.set(s.data(), id);
        sw::value.set(s.data(), encryption);
        EXPECT_EQ(kvldb_write_record(c.sock, 41, 0, s.data(), static_cast<int>(s.size())), 0);
    }
    return id;
}

// The restore jobs of the database: {source run, encryption switch value}.
std::vector<std::pair<std::int32_t, std::string>> restore_jobs(Db& c) {
    std::vector<std::pair<std::int32_t, std::string>> out;
    for (const auto& r : c.all(job::kType, job::kVersion, job::kIdIndex, job::kSize)) {
        if (job::kind.get(r.data()) != qor::launch::kRestoreJob) continue;
        const std::int32_t id = job::job_id.get(r.data());
        std::string key;
        (void)qor::launch::read_job_switch(c.sock, id, 200, key);
        out.emplace_back(qor::defs::jobrec::definition.get(r.data()), key);
    }
    return out;
}

struct Executing {
    dbtest::InServiceDb db;
    qortest::TempDir work{"qorexec"};
    std::unique_ptr<launchtest::StandIn> daemon;
    std::vector<std::int32_t> runs;
    // Runs with these encryption texts ("" none), oldest first, and a
    // stand-in scheduler daemon that the stored jobs wake.
    explicit Executing(const std::vector<std::string>& keys) {
        if (!db.ok) return;
        daemon = std::make_unique<launchtest::StandIn>(db.inst / "skedd", work / "hangups");
        Db c(db.inst);
        EXPECT_EQ(qor::launch::write_scheduler_record(c.sock, daemon->pid, uitest::this_host().c_str()), 0);
        for (const auto& k : keys) runs.push_back(finished_run(c, k));
    }
    Menu open() {
        std::string args = " execute -d " + std::string(work / "out");
        for (const auto id : runs) args += " " + std::to_string(id);
        return opener(db.inst, args);
    }
};

// What a backup's job switch record 200 holds: four blanks and an AES
// backup's key record, or an older backup's verifier.
std::string aes_record_text(std::string_view key) {
    qor::cipher::DataKey k;
    return "    " + qor::cipher::key_record_text(*qor::cipher::new_key_record(key, k));
}

TEST(RestoreExecuteDialog, KeysAreAskedForFirstAndASkippedBackupGetsNoJob) {
    Executing x({"", aes_record_text("secret1"), "    " + qor::cipher::key_verifier("secret2")});
    ASSERT_TRUE(x.db.ok);
    Menu m = x.open();
    ASSERT_TRUE(m.shows("-Run the restore-")) << m.t().screen() << qortest::read_file(x.db.inst / "stderr");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("-Encryption key-")) << m.t().screen();
    EXPECT_TRUE(m.shows("<none>")) << m.t().screen();
    // A wrong key is refused and never shown.
    m.t().type("secret2");
    m.t().keys({"Enter"});
    close_box(m, "That is not the key of this backup.");
    EXPECT_EQ(m.t().screen().find("secret"), std::string::npos) << m.t().screen();
    m.t().type("secret1");
    m.t().keys({"Enter"});
    // The second enciphered backup is skipped: the dialog closes after it.
    m.t().keys({"C-s"});
    ASSERT_TRUE(m.gone("-Encryption key-")) << m.t().screen();
    {
        Db c(x.db.inst);
        EXPECT_TRUE(restore_jobs(c).empty());
    }
    m.t().keys({"Enter"});
    // Two jobs: the job monitor opens on them.
    ASSERT_TRUE(m.shows("-Job Monitor-")) << m.t().screen();
    Db c(x.db.inst);
    const auto jobs = restore_jobs(c);
    ASSERT_EQ(jobs.size(), 2u);
    // The job is given the key typed, never the stored record.
    EXPECT_EQ(jobs[0], std::make_pair(x.runs[1], std::string("AES secret1")));
    EXPECT_EQ(jobs[1], std::make_pair(x.runs[0], std::string()));
    EXPECT_TRUE(qortest::soon([&] { return x.daemon->hangups() >= 1; }));
}

// A listing run starts at once: its job is not queued for the daemon, and
// its status screen follows it.
TEST(RestoreExecuteDialog, AListingRunOfOneBackupStartsAtOnce) {
    Executing x({""});
    ASSERT_TRUE(x.db.ok);
    Menu m = x.open();
    ASSERT_TRUE(m.shows("-Run the restore-")) << m.t().screen() << qortest::read_file(x.db.inst / "stderr");
    choose(m, "A", 1);
    ASSERT_TRUE(m.shows("As a listing")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("-Restore Status-")) << m.t().screen();
    Db c(x.db.inst);
    const auto jobs = c.all(job::kType, job::kVersion, job::kIdIndex, job::kSize);
    std::vector<std::int32_t> pending;
    for (const auto& r : jobs) {
        if (job::kind.get(r.data()) != qor::launch::kRestoreJob) continue;
        pending.push_back(job::pending.get(r.data()));
        // Its switches went on its command line, none into its records.
        std::string listing;
        EXPECT_FALSE(qor::launch::read_job_switch(c.sock, job::job_id.get(r.data()), 95, listing));
    }
    EXPECT_EQ(pending, std::vector<std::int32_t>{qor::launch::kNotPending});
    EXPECT_EQ(x.daemon->hangups(), 0);
}

TEST(RestoreExecuteDialog, ABadOrPastMomentKeepsTheDialogOpenAndStoresNothing) {
    Executing x({""});
    ASSERT_TRUE(x.db.ok);
    const struct {
        std::vector<std::string> fields;  // month, day, year, hour, minute, second
        std::string message;
    } cases[] = {{{"02", "29", "01", "10", "00", "00"}, "02/29/01 is not a date."},
                 {{"02", "29", "04", "10", "00", "00"}, "That time has passed."},
                 {{"12", "24", "29", "24", "00", "00"}, "That is not a time of day."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Menu m = x.open();
        ASSERT_TRUE(m.shows("-Run the restore-")) << m.t().screen() << qortest::read_file(x.db.inst / "stderr");
        // One backup without an index: listing and verify runs are offered,
        // the runs that need an index are not.
        m.t().type("A");
        ASSERT_TRUE(m.shows("As a verify run")) << m.t().screen();
        EXPECT_TRUE(m.shows("As a listing")) << m.t().screen();
        EXPECT_EQ(m.t().screen().find("End points"), std::string::npos) << m.t().screen();
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.shows("Date and time:")) << m.t().screen();
        for (const auto& f : c.fields) {
            m.t().keys({"Tab"});
            uitest::retype_pair(m, f);
        }
        m.t().keys({"Enter"});
        close_box(m, c.message);
        EXPECT_TRUE(m.shows("-Run the restore-")) << m.t().screen();
    }
    Db c(x.db.inst);
    EXPECT_TRUE(restore_jobs(c).empty());
}

// The stored restore definitions of that name.
std::vector<std::vector<std::uint8_t>> definitions_named(Db& c, const std::string& name) {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& r : c.all(job::kType, job::kVersion, job::kIdIndex, job::kSize))
        if (qor::defs::jobrec::name.str(r.data()) == name) out.push_back(r);
    return out;
}

TEST(RestoreSaveDialog, ARestoreIsStoredUnderItsNameOnlyOnceConfirmed) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    {
        Menu m = opener(db.inst, " saveas");
        ASSERT_TRUE(m.shows("-Save the definition as-")) << m.t().screen() << qortest::read_file(db.inst / "stderr");
        m.t().keys({"Enter"});
        close_box(m, "The restore definition needs a name.");
        m.t().type("nightly");
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.shows("Store the restore as a new definition named nightly?")) << m.t().screen();
        m.t().type("c");
        ASSERT_TRUE(m.gone("Store the restore")) << m.t().screen();
        {
            Db c(db.inst);
            EXPECT_TRUE(definitions_named(c, "nightly").empty());
        }
        m.t().keys({"Enter"});
        close_box(m, "Store the restore as a new definition named nightly?");
        ASSERT_TRUE(m.gone("-Save the definition as-")) << m.t().screen();
    }
    std::int32_t id = -1;
    {
        Db c(db.inst);
        const auto stored = definitions_named(c, "nightly");
        ASSERT_EQ(stored.size(), 1u);
        const auto* r = stored.front().data();
        id = job::job_id.get(r);
        EXPECT_EQ(job::state.get(r), job::kCompleted);
        EXPECT_EQ(job::perm_owner.get(r), 7);
        EXPECT_EQ(job::perm_group.get(r), 5);
        EXPECT_EQ(job::perm_other.get(r), 4);
        EXPECT_EQ(qor::defs::jobrec::owner.str(r), std::string(getpwuid(getuid())->pw_name));
    }
    // Stored again under its name: the same definition, not a second one.
    {
        Menu m = opener(db.inst, " save -n nightly -j " + std::to_string(id));
        ASSERT_TRUE(m.shows("-Save the definition-")) << m.t().screen();
        m.t().keys({"Enter"});
        close_box(m, "Store the restore under the name nightly?");
        ASSERT_TRUE(m.gone("-Save the definition-")) << m.t().screen();
    }
    Db c(db.inst);
    const auto stored = definitions_named(c, "nightly");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(job::job_id.get(stored.front().data()), id);
}

// A finished run with its first volume, named `volume`.
std::int32_t run_on_volume(Db& c, const std::string& volume) {
    namespace R = qor::db::rec;
    const std::int32_t run = finished_run(c);
    std::vector<std::uint8_t> v(R::vol::kSize, 0);
    R::vol::name.set(v.data(), volume);
    EXPECT_EQ(kvldb_write_record(c.sock, R::vol::kType, R::vol::kVersion, v.data(), static_cast<int>(v.size())), 0);
    std::vector<std::uint8_t> u(R::voluse::kSize, 0);
    R::voluse::job_id.set(u.data(), run);
    R::voluse::volume_id.set(u.data(), R::vol::volume_id.get(v.data()));
    R::voluse::sequence.set(u.data(), 1);
    EXPECT_EQ(kvldb_write_record(c.sock, R::voluse::kType, R::voluse::kVersion, u.data(), static_cast<int>(u.size())),
              0);
    return run;
}

TEST(RestoreVersionsDialog, AVersionIsChosenShownInDetailAndIncluded) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    std::string runs;
    {
        Db c(db.inst);
        for (const char* volume : {"VOL100", "VOL101", "VOL102"}) runs += " " + std::to_string(run_on_volume(c, volume));
    }
    Menu m = opener(db.inst, " versions" + runs);
    ASSERT_TRUE(m.shows("-File versions-")) << m.t().screen() << qortest::read_file(db.inst / "stderr");
    EXPECT_TRUE(m.shows("Version 1 of 3")) << m.t().screen();
    EXPECT_TRUE(m.shows("VOL101")) << m.t().screen();
    EXPECT_TRUE(m.shows("1,234,567")) << m.t().screen();
    EXPECT_TRUE(m.shows("-->/target/x")) << m.t().screen();
    // Choosing marks a version; choosing it again clears the mark.
    m.t().keys({"Space"});
    ASSERT_TRUE(m.shows("~VOL100")) << m.t().screen();
    m.t().keys({"Space"});
    ASSERT_TRUE(m.gone("~VOL100")) << m.t().screen();
    m.t().keys({"Down"});
    ASSERT_TRUE(m.shows("Version 2 of 3")) << m.t().screen();
    // The detail of the highlighted version, then of the next, a link.
    m.t().keys({"C-d"});
    ASSERT_TRUE(m.shows("-Version detail-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Size: 2,469,134")) << m.t().screen();
    EXPECT_TRUE(m.shows("Owner: 100/50    rw-/r--/---")) << m.t().screen();
    // The backup date is the start of the version's own run.
    char started[32];
    const std::time_t start = 1700000000;
    std::tm tm{};
    (void)localtime_r(&start, &tm);
    (void)std::strftime(started, sizeof started, "%m/%d/%y  %X", &tm);
    EXPECT_TRUE(m.shows(std::string("Volume: VOL101  backed up ") + started)) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("Link to: /target/x")) << m.t().screen();
    EXPECT_TRUE(m.gone("Size:")) << m.t().screen();
    EXPECT_TRUE(m.shows("Version 3 of 3")) << m.t().screen();
    m.t().keys({"C-p"});
    ASSERT_TRUE(m.shows("Size: 2,469,134")) << m.t().screen();
    m.t().keys({"C-q"});
    ASSERT_TRUE(m.gone("-Version detail-")) << m.t().screen();
    // Include without a chosen version takes the highlighted one.
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-File versions-")) << m.t().screen();
    EXPECT_TRUE(qortest::soon([&] {
        return qortest::read_file(db.inst / "stderr").find("included /idx/run1 /home/") != std::string::npos;
    })) << qortest::read_file(db.inst / "stderr");
}

// The rows of the table the opener wrote last.
std::vector<std::string> last_table(const qortest::InstallDir& inst) {
    const std::string text = qortest::read_file(inst / "stderr");
    const std::size_t end = text.rfind("end of table");
    if (end == std::string::npos) return {};
    const std::size_t before = text.rfind("end of table", end == 0 ? 0 : end - 1);
    std::vector<std::string> rows;
    std::size_t at = before == std::string::npos || before == end ? 0 : before;
    while ((at = text.find("template: ", at)) != std::string::npos && at < end) {
        const std::size_t stop = text.find('\n', at);
        rows.push_back(text.substr(at, stop - at));
        at = stop;
    }
    return rows;
}

// Empties the focused field of `chars` characters, its cursor at the start
// (Backspace there deletes the character under the cursor).
void clear_field(Menu& m, std::size_t chars) {
    for (std::size_t i = 0; i < chars; ++i) m.t().keys({"BSpace"});
}

TEST(RestoreTemplateEditor, WithOneBackupAnEntryHasNoVersionRule) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m = opener(db.inst, " templates 1");
    ASSERT_TRUE(m.shows("-Restore templates-")) << m.t().screen() << qortest::read_file(db.inst / "stderr");
    EXPECT_TRUE(m.shows("(no templates)")) << m.t().screen();
    // Delete with nothing to delete asks nothing.
    m.t().keys({"C-d"});
    m.t().keys({"C-a"});
    ASSERT_TRUE(m.shows("-Add a restore template-")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("Delete the template"), std::string::npos) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("Version:"), std::string::npos) << m.t().screen();
    EXPECT_TRUE(m.shows("Path:") && m.shows("/#")) << m.t().screen();
    m.t().keys({"Tab"});
    clear_field(m, 2);
    m.t().type("dir/*");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Add a restore template-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Include /dir/+/#")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Restore templates-")) << m.t().screen();
    EXPECT_TRUE(qortest::soon([&] { return !last_table(db.inst).empty(); }));
    EXPECT_EQ(last_table(db.inst), std::vector<std::string>{"template: 1 <N /dir/+/# "});
}

TEST(RestoreTemplateEditor, AnEntryIsCheckedBeforeItIsStoredAndCancelKeepsTheTable) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m = opener(db.inst, " templates -t '<M' /keep/# / 1 2 3");
    ASSERT_TRUE(m.shows("-Restore templates-")) << m.t().screen() << qortest::read_file(db.inst / "stderr");
    EXPECT_TRUE(m.shows("Include /keep/# <newest>")) << m.t().screen();
    m.t().keys({"C-a"});
    ASSERT_TRUE(m.shows("-Add a restore template-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Version:")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("Date and time:"), std::string::npos) << m.t().screen();
    m.t().keys({"Tab"});
    clear_field(m, 2);
    m.t().type("/a#/b");
    m.t().keys({"Enter"});
    close_box(m, "A # in a template component stands alone.");
    // Still in the path field, which keeps what was typed (Right at its end
    // goes to its start).
    m.t().keys({"Right"});
    clear_field(m, 5);
    m.t().type("dir/x");
    m.t().keys({"Tab"});
    choose(m, "N", 2);
    ASSERT_TRUE(m.shows("Date and time:")) << m.t().screen();
    for (const char* f : {"02", "29", "01", "00", "00", "00"}) {
        m.t().keys({"Tab"});
        uitest::retype_pair(m, f);
    }
    m.t().keys({"Enter"});
    close_box(m, "02/29/01 is not a date.");
    m.t().keys({"Up", "Up", "Up"});
    uitest::retype_pair(m, "04");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Add a restore template-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Include /dir/x <not after 02/29/04  00:00:00>")) << m.t().screen();
    // The first entry is deleted once confirmed.
    m.t().keys({"C-d"});
    close_box(m, "Delete the template Include /keep/# <newest>?");
    EXPECT_TRUE(m.gone("Include /keep/#")) << m.t().screen();
    // Cancel: the table is as it was.
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("-Restore templates-")) << m.t().screen();
    m.t().type("q");
    EXPECT_EQ(m.status(), 0);
    EXPECT_EQ(last_table(db.inst), std::vector<std::string>{"template: 1 <M /keep/# /"});
}

}  // namespace
