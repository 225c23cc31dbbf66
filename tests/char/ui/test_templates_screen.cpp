// The backup template editor on a real terminal: the live tree of a
// fixture below a stored definition's start directory, two directories
// included and one file excluded by pointing at them, the marks following,
// and the saved definition's backup holding exactly those files; the
// agent of another run host that stops answering; and a hangup, after which
// nothing of the live tree's segment stays.
// qor-test-class: slow
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/sem.h>
#include <sys/shm.h>

#include "char/defs/texts.h"
#include "common/paths.h"
#include "tests/char/ui/backuprun.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/xinetd.h"

namespace {

namespace fs = std::filesystem;
namespace defs = qor::defs;
using uitest::Db;
using uitest::Menu;

// A database in service, and the screens' messages, for one test.
struct EditorDb : dbtest::InServiceDb {
    EditorDb() {
        get_path(kvlDir);
        defs::initmessages();
    }
};

void open_templates(Menu& m) {
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("b");
    ASSERT_TRUE(m.shows("tree")) << m.t().screen();
    m.t().type("f");
    m.t().type("o");
    ASSERT_TRUE(m.shows("-Backup definition-")) << m.t().screen();
    m.t().type("e");
    ASSERT_TRUE(m.shows("|Templates")) << m.t().screen();
    m.t().type("e");
}

// The row of the screen that holds `text`, or "".
std::string row_with(Menu& m, const std::string& text) {
    for (const std::string& r : m.t().rows())
        if (r.find(text) != std::string::npos) return r;
    return {};
}

}  // namespace

TEST(TemplateEditorScreen, PointedDirectoriesAndFileAreWhatTheBackupHolds) {
    EditorDb db;
    ASSERT_TRUE(db.ok);
    const std::string top = db.inst / "top";
    for (const char* f : {"a/fa", "b/fb", "b/drop.txt", "c/fc", "rootfile"}) qortest::make_file(top + "/" + f, 100);
    const std::string volume = db.inst / "out.vol";
    std::int32_t number = -1;
    {
        Db c(db.inst);
        number = uitest::store_tree_definition(c, "tree", top, volume);
    }
    ASSERT_GT(number, 0);

    Menu m(db.inst);
    open_templates(m);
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
    EXPECT_EQ(uitest::backed_up_files(c, def, db.inst, volume, db.inst / "restored"),
              (std::vector<std::string>{"a/fa", "b/fb"}));
}

// The run host's agent takes the connection and closes it without an
// answer: the file list stays empty, the failure is a box and a log line,
// and the dialog and the program go on.
TEST(TemplateEditorScreen, AnAgentThatStopsAnsweringIsABoxNotTheEnd) {
    EditorDb db;
    ASSERT_TRUE(db.ok);
    {
        Db c(db.inst);
        ASSERT_GT(uitest::store_tree_definition(c, "tree", "/top", db.inst / "out.vol", "localhost"), 0);
    }
    const std::string silent = db.inst / "silentagent";
    qortest::write_file(silent, "#!/bin/sh\nexit 0\n");
    fs::permissions(silent, fs::perms::owner_all);
    qortest::Xinetd agent(db.inst, {{"rqorio", silent, {}, {}}});

    Menu m(db.inst);
    open_templates(m);
    ASSERT_TRUE(m.shows("The agent of localhost stopped answering")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("stopped answering")) << m.t().screen();
    EXPECT_TRUE(m.shows("-Backup templates-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Start:    localhost:/top")) << m.t().screen();
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("-Backup templates-")) << m.t().screen();
    EXPECT_TRUE(m.shows("-Backup definition-")) << m.t().screen();
    const std::string log = qortest::read_file(db.inst / "log/mainscrn.log");
    EXPECT_NE(log.find("fillfilearray: bad readn #1"), std::string::npos) << log;
    m.t().type("fq");
    ASSERT_TRUE(m.shows("Backup definitions")) << m.t().screen();
}

// The terminal goes away while the template editor shows the live tree:
// the program ends and its directory segment and semaphore go with it.
TEST(TemplateEditorScreen, AHangupReleasesTheDirectorySegment) {
    EditorDb db;
    ASSERT_TRUE(db.ok);
    const std::string top = db.inst / "top";
    qortest::make_file(top + "/a/fa", 10);
    {
        Db c(db.inst);
        ASSERT_GT(uitest::store_tree_definition(c, "tree", top, db.inst / "out.vol"), 0);
    }
    Menu m(db.inst);
    open_templates(m);
    ASSERT_TRUE(m.shows("-Backup templates-")) << m.t().screen();
    const std::vector<pid_t> program = qortest::children_named(m.t().pane_pid(), "kvlmainscrn");
    ASSERT_EQ(program.size(), 1u);
    const key_t key = static_cast<key_t>(program[0]);
    ASSERT_GE(shmget(key, 0, 0), 0);
    ASSERT_EQ(kill(program[0], SIGHUP), 0);
    EXPECT_TRUE(qortest::soon([&] { return kill(program[0], 0) != 0 || qortest::read_file("/proc/" + std::to_string(program[0]) + "/stat").find(") Z") != std::string::npos; }));
    EXPECT_LT(shmget(key, 0, 0), 0);
    EXPECT_LT(semget(key, 0, 0), 0);
}
