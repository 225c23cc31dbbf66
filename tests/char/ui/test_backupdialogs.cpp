// The backup editor's dialogs on a real terminal: Print as a script (run
// with bash against the test's install directory), the index file dialog
// and the directory and host dialog, each read back through the editor's
// labels and the switch records stored.
// qor-test-class: slow
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sys/stat.h>

#include "char/defs/backupdef.h"
#include "char/defs/reclayouts.h"
#include "char/defs/texts.h"
#include "char/launch/jobs.h"
#include "char/launch/wakeup.h"
#include "char/ui/backup/backupdefs.h"
#include "tests/char/ui/uirun.h"
#include "tests/fixture/tree.h"

namespace {

namespace fs = std::filesystem;
namespace bd = qor::defs::bdefrec;
using uitest::Db;
using uitest::Menu;
using Words = std::vector<std::string>;

// A definition stored through the definition store, as root's with rwx.
void store(const qortest::InstallDir& inst, const std::string& name,
           const std::function<void(qor::defs::BackupDefinition&)>& setup) {
    qor::defs::initmessages();
    Db c(inst);
    qor::defs::BackupDefinition def;
    def.connection = c.sock;
    def.set_number(-1);
    ASSERT_EQ(qor::defs::kvlinitdump(0, def), 0);
    auto* r = def.record.data();
    bd::name.set(r, name);
    bd::owner.set(r, "root");
    bd::group.set(r, "root");
    setup(def);
    ASSERT_EQ(qor::defs::kvlwrtdump(c.sock, def), 0);
}

// A disk file output, started from `tree`, no index, no operator.
void from_tree_to(qor::defs::BackupDefinition& def, const std::string& tree, const std::string& volume) {
    bd::device_id.set(def.record.data(), qor::db::rec::job::kDiskFile);
    bd::device_name.set(def.record.data(), volume);
    qor::defs::changeswitchval(def.switches, qor::defs::code::start_directory, tree, 0);
    qor::defs::offswitch(def.switches, qor::defs::code::index_file);
    qor::defs::changeswitchval(def.switches, 65, "/dev/null", 0);
}

std::map<std::int32_t, Words> stored_switches(const qortest::InstallDir& inst) {
    namespace sr = qor::defs::switchrec;
    Db c(inst);
    std::map<std::int32_t, Words> out;
    for (const auto& s : c.all(qor::defs::kBackupSwitchType, 0, qor::defs::kBackupSwitchIndex, sr::kSize))
        out[sr::code.get(s.data())].push_back(sr::value.str(s.data()));
    return out;
}


mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void open_list(Menu& m) {
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("b");
    ASSERT_TRUE(m.shows("Backup definitions")) << m.t().screen();
}

void open_new(Menu& m) {
    open_list(m);
    m.t().type("fn");
    ASSERT_TRUE(m.shows("Start directory:")) << m.t().screen();
}

// File, Print as a script, the file name typed and OK.
void print_to(Menu& m, const std::string& path) {
    m.t().type("fp");
    ASSERT_TRUE(m.shows("-Print as a script-")) << m.t().screen();
    m.t().type(path);
    m.t().keys({"Enter"});
}

// Some row shows `label` and, after it, `value`.
bool row_shows(Menu& m, const std::string& label, const std::string& value) {
    return qortest::Tmux::wait_until([&] {
        for (const std::string& row : m.t().rows()) {
            const auto at = row.find(label);
            if (at != std::string::npos && row.find(value, at + label.size()) != std::string::npos) return true;
        }
        return false;
    });
}

void dismiss(Menu& m, const std::string& text) {
    ASSERT_TRUE(m.shows(text)) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone(text)) << m.t().screen();
}

}  // namespace

// Words the shell reads back unchanged, whatever they hold.
TEST(BackupScript, EveryWordComesBackFromTheShellAsItWas) {
    const Words words = {"qorbackup", "-index", "/a b/i.<date><time>", "$(touch${IFS}x)", "a;b&c|d", "`id`",
                         "it's", "\"q\"", "*", "~root", "", "tab\there", "new\nline", "\\x", "!1"};
    std::string command = "printf '%s\\0'";
    for (const auto& w : words) command += " " + qor::ui::shell_word(w);
    const auto r = qortest::run("/bin/bash", {"-c", command});
    ASSERT_EQ(r.status, 0) << r.err;
    Words back;
    for (std::size_t at = 0, nul; (nul = r.out.find('\0', at)) != std::string::npos; at = nul + 1)
        back.push_back(r.out.substr(at, nul - at));
    EXPECT_EQ(back, words);
    EXPECT_EQ(qor::ui::shell_word("-dateformat"), "-dateformat");  // plain words stay readable
}

TEST(BackupScript, HasItsHeaderTheWordsAndTheBackgroundMark) {
    const std::time_t when = 0;
    char stamp[32] = {};
    (void)ctime_r(&when, stamp);
    EXPECT_EQ(qor::ui::backup_script_text({"qorbackup", "a b"}, when),
              ":\n# Qorvane command line script: " + std::string(stamp) + "\nqorbackup 'a b' &\n\n");
}

// Templates that would run commands if a shell read them unquoted: the
// printed script backs up exactly those names and runs nothing.  The
// script file takes the digits chosen whatever the creation mask, writes
// over an existing longer file only when asked and leaves nothing of it;
// a script holding a key is the owner's alone and replaces a link planted
// in its place without touching the link's target.
TEST(BackupScript, PrintedDefinitionRunsTheSameBackupAndNothingElse) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    qortest::TempDir work("qorprint");
    const std::string tree = work / "tree", volume = work / "out.vol";
    const Words hostile = {"$(touch${IFS}" + work.path() + "/x)", "a;touch${IFS}" + work.path() + "/y", "`id`"};
    for (const auto& t : hostile) qortest::make_file(tree + "/" + t, 100);
    qortest::make_file(tree + "/other.c", 100);
    store(db.inst, "hostile", [&](qor::defs::BackupDefinition& d) {
        from_tree_to(d, tree, volume);
        d.include = hostile[0] + " " + hostile[1] + "  " + hostile[2];
    });
    store(db.inst, "keyed", [&](qor::defs::BackupDefinition& d) {
        from_tree_to(d, tree, work / "keyed.vol");
        (void)qor::defs::dmpputencrypt(d.switches, qor::defs::code::native, "DES k3y");
    });
    const std::string script = work / "hostile.sh", keyed = work / "keyed.sh", victim = work / "victim";
    qortest::write_file(script, std::string(4000, '#') + "\n");
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    qortest::write_file(victim, "left alone\n");
    ASSERT_EQ(symlink(victim.c_str(), keyed.c_str()), 0);
    {
        Menu m(db.inst, "", "umask 077; ");
        open_list(m);
        m.t().type("fo");  // "hostile", first by name
        ASSERT_TRUE(m.shows("Start directory:  " + tree.substr(0, 20))) << m.t().screen();
        m.t().type("fp");
        m.t().keys({"Enter"});
        dismiss(m, "The script needs a file name.");
        m.t().keys({"C-c"});
        ASSERT_TRUE(m.gone("-Print as a script-")) << m.t().screen();
        print_to(m, script);
        ASSERT_TRUE(m.shows("exists already. Write over it?")) << m.t().screen();
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.gone("-Print as a script-")) << m.t().screen();
        print_to(m, work / "fresh.sh");
        ASSERT_TRUE(m.gone("-Print as a script-")) << m.t().screen();
        m.t().type("fs");
        ASSERT_TRUE(m.shows("-Save the definition-")) << m.t().screen();
        m.t().keys({"Enter"});
        dismiss(m, "Save the changes to the definition hostile?");
        m.t().type("fq");
        ASSERT_TRUE(m.gone("-Backup definition-")) << m.t().screen();
        m.t().keys({"Down"});
        m.t().type("fo");
        ASSERT_TRUE(m.shows("Encryption, DES")) << m.t().screen();
        print_to(m, keyed);
        ASSERT_TRUE(m.shows("exists already. Write over it?")) << m.t().screen();
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.gone("-Print as a script-")) << m.t().screen();
    }
    EXPECT_EQ(mode_of(script), 0700u);  // an existing file keeps its mode
    EXPECT_EQ(mode_of(work / "fresh.sh"), 0711u);
    EXPECT_EQ(mode_of(keyed), 0600u);
    EXPECT_FALSE(fs::is_symlink(keyed));
    EXPECT_EQ(qortest::read_file(victim), "left alone\n");
    const std::string text = qortest::read_file(script);
    EXPECT_EQ(text.find('#' + std::string(100, '#')), std::string::npos);
    EXPECT_EQ(text.rfind(":\n# Qorvane command line script: ", 0), 0u) << text;
    ASSERT_GE(text.size(), 4u);
    EXPECT_EQ(text.substr(text.size() - 4), " &\n\n") << text;
    EXPECT_EQ(text.find("-quiet"), std::string::npos) << text;
    const auto after_stamp = [](const std::string& t) { return t.substr(t.find("\n\n") + 2); };
    EXPECT_EQ(after_stamp(text), after_stamp(qortest::read_file(work / "fresh.sh")));
    // Print leaves switches 20 and 122 on in the definition it saves.
    const auto saved = stored_switches(db.inst);
    EXPECT_EQ(saved.count(20), 1u);
    EXPECT_EQ(saved.count(122), 1u);

    qortest::RunOptions in_work;
    in_work.cwd = work.path();
    const auto r =
        qortest::run("/bin/bash", {"-c", "PATH=" + db.inst.path() + ":$PATH; . \"$1\"; wait", "-", script}, in_work);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(work / "x"));
    EXPECT_FALSE(fs::exists(work / "y"));
    const std::string out = work / "restored";
    fs::create_directory(out);
    const auto restored = qortest::run(db.inst.program("qorrestore"), {"-omessagedev", "/dev/null", "-p", out, volume});
    ASSERT_EQ(restored.status, 0) << restored.err;
    Words want = hostile;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(qortest::files_below(out), want);
}

namespace {

// An entry's text deleted: from the cursor onwards, with the key that
// deletes under the cursor (a fresh entry's cursor is on its first
// character), or back from the cursor after typing.
void clear_entry(Menu& m, int n) {
    for (int i = 0; i < n; ++i) m.t().keys({"BSpace"});
}
void erase_typed(Menu& m, int n) {
    for (int i = 0; i < n; ++i) m.t().keys({"C-h"});
}

// Save as under `name` with the digits the dialog offers.
void save_new(Menu& m, const std::string& name) {
    m.t().type("fa");
    ASSERT_TRUE(m.shows("Save the definition as")) << m.t().screen();
    m.t().type(name);
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Save the definition as")) << m.t().screen();
}

}  // namespace

// The index file dialog: a new definition's index is a file on this host;
// on the volume only drops the file; a relative path is refused; and the
// editor counts even a Cancel as a change.
TEST(BackupIndexDialog, ChoicesBecomeTheIndexSwitches) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    const std::string host = uitest::this_host();
    Menu m(db.inst);
    open_new(m);
    m.t().type("ex");
    ASSERT_TRUE(m.shows("-Index file-")) << m.t().screen();
    EXPECT_TRUE(row_shows(m, "Index:", "In a file only")) << m.t().screen();
    EXPECT_TRUE(row_shows(m, "Host:", host)) << m.t().screen();
    EXPECT_TRUE(row_shows(m, "File name:", db.inst.path() + "/index/i.")) << m.t().screen();
    m.t().type("o");  // on the volume only
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Host:")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Index file-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Index file:       (none)")) << m.t().screen();
    save_new(m, "onvolume");
    auto stored = stored_switches(db.inst);
    EXPECT_EQ(stored.count(205), 1u);
    EXPECT_EQ(stored.count(206), 0u);
    EXPECT_EQ(stored.count(71), 0u);

    m.t().type("ex");
    ASSERT_TRUE(row_shows(m, "Index:", "On the volume only")) << m.t().screen();
    m.t().type("i");  // in a file only
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("Host:")) << m.t().screen();
    m.t().keys({"Tab"});
    clear_entry(m, 95);
    m.t().type("index/x");
    m.t().keys({"Enter"});
    dismiss(m, "The index file path must begin with /.");
    erase_typed(m, 7);
    m.t().type("/var/ix");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Index file-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Index file:       " + host + ":/var/ix")) << m.t().screen();
    m.t().type("fs");
    ASSERT_TRUE(m.shows("-Save the definition-")) << m.t().screen();
    m.t().keys({"Enter"});
    dismiss(m, "Save the changes to the definition onvolume?");
    stored = stored_switches(db.inst);
    EXPECT_EQ(stored.count(205), 0u);
    EXPECT_EQ(stored.count(206), 1u);
    EXPECT_EQ(stored[71], Words{host + ":/var/ix"});

    m.t().type("ex");
    ASSERT_TRUE(row_shows(m, "Index:", "In a file only")) << m.t().screen();
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("-Index file-")) << m.t().screen();
    m.t().type("fq");
    EXPECT_TRUE(m.shows("Leave without saving the changes?")) << m.t().screen();
}

// The directory and host dialog: another host takes any absolute directory
// and is stored in lower case; this host needs a directory it can open; a
// relative one is refused; Cancel after typing asks and stores nothing.
TEST(BackupDirectoryDialog, SetsTheStartDirectoryAndRunHost) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    const std::string host = uitest::this_host();
    Menu m(db.inst);
    open_new(m);
    m.t().type("ed");
    ASSERT_TRUE(m.shows("-Directory and host-")) << m.t().screen();
    clear_entry(m, 34);
    m.t().type("SERVER1");
    m.t().keys({"Tab"});
    clear_entry(m, 2);
    m.t().type("/no/such/dir");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Directory and host-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Start directory:  /no/such/dir")) << m.t().screen();
    EXPECT_TRUE(m.shows("Run host:         server1")) << m.t().screen();

    m.t().type("ed");
    ASSERT_TRUE(m.shows("-Directory and host-")) << m.t().screen();
    clear_entry(m, 7);
    m.t().keys({"Enter"});
    dismiss(m, "The directory /no/such/dir cannot be opened on " + host + ".");
    m.t().keys({"Tab"});
    clear_entry(m, 12);
    m.t().type("rel");
    m.t().keys({"Enter"});
    dismiss(m, "The directory must begin with /.");
    erase_typed(m, 3);
    m.t().type(db.inst.path());
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Directory and host-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Start directory:  " + db.inst.path())) << m.t().screen();
    EXPECT_TRUE(m.shows("Run host:         (none)")) << m.t().screen();

    m.t().type("ed");
    ASSERT_TRUE(m.shows("-Directory and host-")) << m.t().screen();
    m.t().type("elsewhere");
    m.t().keys({"C-c"});
    dismiss(m, "Leave without saving the changes?");
    ASSERT_TRUE(m.gone("-Directory and host-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Run host:         (none)")) << m.t().screen();
    save_new(m, "moved");
    const auto stored = stored_switches(db.inst);
    EXPECT_EQ(stored.count(29), 0u);
    EXPECT_EQ(stored.at(74), Words{db.inst.path()});
}

// The option dialogs write their switches at OK: links resolved and flat
// names; a retention, overwriting and the error actions; message lists
// whose local devices and users are checked on this host (a device on
// another host is not), and a prompt delay of 120 left empty.
TEST(BackupOptionDialogs, WriteTheirSwitchesAtOk) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    const std::string host = uitest::this_host();
    Menu m(db.inst);
    open_new(m);
    m.t().type("ec");
    ASSERT_TRUE(m.shows("-File control-")) << m.t().screen();
    EXPECT_TRUE(row_shows(m, "Links:", "As they are")) << m.t().screen();
    m.t().type("r");
    m.t().keys({"Enter", "Tab"});
    m.t().type("n");
    m.t().keys({"Enter", "Enter"});
    ASSERT_TRUE(m.gone("-File control-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Resolve symbolic links")) << m.t().screen();
    EXPECT_TRUE(m.shows("Flat names")) << m.t().screen();

    m.t().type("ep");
    ASSERT_TRUE(m.shows("-Volume protection-")) << m.t().screen();
    clear_entry(m, 1);
    m.t().keys({"Enter"});
    dismiss(m, "The retention needs a number of days.");
    m.t().type("30");
    m.t().keys({"Tab"});
    m.t().type("w");
    m.t().keys({"Enter", "Tab"});
    m.t().type("q");
    m.t().keys({"Enter", "Tab"});
    m.t().type("a");
    m.t().keys({"Enter", "Enter"});
    ASSERT_TRUE(m.gone("-Volume protection-")) << m.t().screen();

    m.t().type("ei");
    ASSERT_TRUE(m.shows("-Interaction-")) << m.t().screen();
    EXPECT_TRUE(row_shows(m, "Prompt delay:", "120")) << m.t().screen();
    m.t().type("/dev/null hostb:/dev/x");
    m.t().keys({"Tab"});
    m.t().type("nosuchuserq");
    m.t().keys({"Enter"});
    dismiss(m, "nosuchuserq is not a user known on " + host + ".");
    erase_typed(m, 11);
    m.t().type("root");
    m.t().keys({"Tab", "Tab"});
    m.t().type(db.inst.path());
    m.t().keys({"Enter"});
    dismiss(m, db.inst.path() + " is not a character device on " + host + ".");
    erase_typed(m, static_cast<int>(db.inst.path().size()));
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Interaction-")) << m.t().screen();
    m.t().type("ei");
    ASSERT_TRUE(m.shows("/dev/null, hostb:/dev/x")) << m.t().screen();
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("-Interaction-")) << m.t().screen();

    save_new(m, "options");
    auto stored = stored_switches(db.inst);
    EXPECT_EQ(stored.count(56), 1u);
    EXPECT_EQ(stored.count(49), 1u);
    EXPECT_EQ(stored[37], Words{"30"});
    EXPECT_EQ(stored.count(54), 1u);
    EXPECT_EQ(stored[92], Words{"quit"});
    EXPECT_EQ(stored[57], Words{"ask"});
    EXPECT_EQ(stored[65], (Words{"/dev/null", "hostb:/dev/x"}));
    EXPECT_EQ(stored[86], Words{"root"});
    EXPECT_EQ(stored[39], Words{""});
    EXPECT_EQ(stored.count(66), 0u);
}

namespace {

namespace R = qor::db::rec;

// A record written through the client library; its id comes back in it.
template <class Id>
std::int32_t write_new(Db& c, int type, int version, std::vector<std::uint8_t>& r, Id id) {
    id.set(r.data(), -1);
    EXPECT_EQ(kvldb_write_record(c.sock, type, version, r.data(), static_cast<int>(r.size())), 0);
    (void)kvldb_unlock_all(c.sock);
    return id.get(r.data());
}

// The editor's Run menu, Mount volumes and execute.
void mount_and_execute(Menu& m) {
    m.t().type("r");
    ASSERT_TRUE(m.shows("Mount volumes and execute")) << m.t().screen();
    m.t().type("m");
}

}  // namespace

// Mount volumes and execute: a definition without a pool is refused; one
// with a pool shows a line for its device and one for its premounted
// drive, each with its own volume; a volume field offers what no other
// line holds; OK queues a job holding the lines' drives and volumes and
// opens its status screen.
TEST(BackupVolumeMount, QueuesAJobOnTheChosenDrivesAndVolumes) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    std::int32_t pool_id = -1, zulu = -1, alpha = -1;
    std::vector<std::int32_t> volumes;
    {
        Db c(db.inst);
        std::vector<std::uint8_t> p(R::pool::kSize, 0);
        R::pool::media_type.set(p.data(), R::device::kDds);
        R::pool::max_uses.set(p.data(), 5);
        R::pool::name.set(p.data(), "Mount");
        pool_id = write_new(c, R::pool::kType, R::pool::kVersion, p, R::pool::pool_id);
        for (const char* name : {"zulu", "alpha"}) {
            std::vector<std::uint8_t> d(R::device::kSize, 0);
            R::device::type.set(d.data(), R::device::kDds);
            R::device::name.set(d.data(), name);
            R::device::path.set(d.data(), std::string("/dev/") + name);
            (name[0] == 'z' ? zulu : alpha) = write_new(c, R::device::kType, R::device::kVersion, d, R::device::device_id);
        }
        for (const char* name : {"VOL001", "VOL002", "VOL003"}) {
            std::vector<std::uint8_t> v(R::vol::kSize, 0);
            R::vol::pool_id.set(v.data(), pool_id);
            R::vol::capacity_millions.set(v.data(), 100);
            R::vol::remaining_millions.set(v.data(), 100);
            R::vol::max_uses.set(v.data(), 5);
            R::vol::name.set(v.data(), name);
            volumes.push_back(write_new(c, R::vol::kType, R::vol::kVersion, v, R::vol::volume_id));
        }
        ASSERT_EQ(qor::launch::write_scheduler_record(c.sock, R::scheduler::kNoDaemon, uitest::this_host().c_str()),
                  0);
    }
    store(db.inst, "plain", [&](qor::defs::BackupDefinition& d) { bd::device_id.set(d.record.data(), zulu); });
    store(db.inst, "pooled", [&](qor::defs::BackupDefinition& d) {
        bd::device_id.set(d.record.data(), zulu);
        qor::defs::putvolpool(d.switches, pool_id);
        qor::defs::changeswitchval(d.switches, 75, std::to_string(alpha), 0);
    });
    Menu m(db.inst);
    open_list(m);
    m.t().type("fo");  // "plain", first by name
    ASSERT_TRUE(m.shows("-Backup definition-")) << m.t().screen();
    mount_and_execute(m);
    dismiss(m, "The pool cannot be opened now (status -1).");
    m.t().type("fq");
    ASSERT_TRUE(m.gone("-Backup definition-")) << m.t().screen();
    m.t().keys({"Down"});
    m.t().type("fo");
    ASSERT_TRUE(m.shows("-Backup definition-")) << m.t().screen();
    mount_and_execute(m);
    ASSERT_TRUE(m.shows("-Mount volumes-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Pool: Mount")) << m.t().screen();
    EXPECT_TRUE(row_shows(m, "zulu", "VOL001")) << m.t().screen();
    EXPECT_TRUE(row_shows(m, "alpha", "VOL002")) << m.t().screen();
    // The second line's volume field: its own volume and the one no line holds.
    m.t().keys({"Tab", "Tab", "Tab"});
    m.t().type("v");
    ASSERT_TRUE(m.shows("VOL003")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("VOL001"), m.t().screen().rfind("VOL001")) << m.t().screen();
    m.t().keys({"Enter", "Enter"});
    ASSERT_TRUE(m.shows("Backup Status")) << m.t().screen();

    Db c(db.inst);
    const auto jobs = c.all(R::job::kType, R::job::kVersion, R::job::kIdIndex, R::job::kSize);
    ASSERT_EQ(jobs.size(), 1u);
    const std::int32_t job = R::job::job_id.get(jobs[0].data());
    EXPECT_EQ(R::job::pending.get(jobs[0].data()), qor::launch::kPending);
    EXPECT_EQ(qor::defs::jobrec::name.str(jobs[0].data()), "pooled");
    const auto values = [&](int type, int index) {
        std::vector<std::int32_t> out;
        for (const auto& r : c.all(type, R::jobvol::kVersion, index, R::jobvol::kSize))
            if (R::jobvol::job_id.get(r.data()) == job) out.push_back(R::jobvol::value.get(r.data()));
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::int32_t> drives = {zulu, alpha};
    std::sort(drives.begin(), drives.end());
    EXPECT_EQ(values(R::jobvol::kPremountType, R::jobvol::kPremountIndex), drives);
    EXPECT_EQ(values(R::jobvol::kType, R::jobvol::kIndex), (std::vector<std::int32_t>{volumes[0], volumes[1]}));
    for (const auto& v : c.all(R::vol::kType, R::vol::kVersion, R::vol::kIdIndex, R::vol::kSize))
        EXPECT_EQ(R::vol::job_mark.get(v.data()), R::vol::volume_id.get(v.data()) == volumes[2] ? 0 : job);
}
