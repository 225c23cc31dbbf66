// The operator's program on a real terminal: started from a shell in a
// detached 80x24 tmux session with its own install directory, it shows the
// main menu over a database made by initialize_db and in service, reaches every entry by
// arrows and by letter, and leaves the terminal as it found it.
#include <gtest/gtest.h>

#include <csignal>

#include "char/widgets/helpfile.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/paths.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/tmux.h"
#include "tests/char/ui/uirun.h"

namespace {

using qortest::read_file;
using qortest::Tmux;

using uitest::Menu;

std::string centred(const std::string& text) {
    const std::size_t left = (78 - text.size()) / 2;
    return "|" + std::string(left, ' ') + text + std::string(78 - left - text.size(), ' ') + "|";
}

// The restore screen opens over the menu (no backups here) and leaving
// it, confirmed, gives the menu back.
void restore_opens_and_closes(Menu& m) {
    ASSERT_TRUE(m.shows("-Restore-")) << m.t().screen();
    m.t().type("q");
    ASSERT_TRUE(m.shows("Leave without saving the changes?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Restore-")) << m.t().screen();
}

// The backup definition list opens over the menu and its Quit gives the
// menu back.
void backup_opens_and_closes(Menu& m) {
    ASSERT_TRUE(m.shows("Backup definitions")) << m.t().screen();
    m.t().type("f");
    m.t().type("q");
    ASSERT_TRUE(m.gone("Backup definitions")) << m.t().screen();
}

// The job monitor opens over the menu and its Quit gives the menu back.
void monitor_opens_and_closes(Menu& m) {
    ASSERT_TRUE(m.shows("Job Monitor")) << m.t().screen();
    m.t().keys({"Enter", "Down", "Down", "Enter"});
    ASSERT_TRUE(m.gone("Job Monitor")) << m.t().screen();
}

// The help viewer on the main menu's topic; without a help file it shows
// the placeholder texts.  Enter runs its default button, Quit.
void help_opens_and_closes(Menu& m) {
    const std::string none = "There is no help text for this topic yet.";
    ASSERT_TRUE(m.t().row_is(1, "+" + std::string(37, '-') + "Help" + std::string(37, '-') + "+")) << m.t().screen();
    EXPECT_TRUE(m.t().row_is(3, centred(none))) << m.t().screen();
    EXPECT_TRUE(m.shows("|Quit|  Help")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone(none)) << m.t().screen();
}

TEST(MainMenu, EntriesByArrowAndLetterThenQuit) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    ASSERT_TRUE(m.t().row_is(10, centred("Version 03.00.0004"))) << m.t().screen();
    EXPECT_TRUE(m.t().row_is(9, centred("Qorvane backup and restore"))) << m.t().screen();
    EXPECT_TRUE(m.shows("|Backup|  Restore  Monitor  Administration  Help  Quit")) << m.t().screen();

    // Arrows: Enter runs the highlighted entry; closing its screen gives
    // the menu back with the default entry highlighted again.
    m.t().keys({"Enter"});
    backup_opens_and_closes(m);
    m.t().keys({"Right", "Enter"});
    restore_opens_and_closes(m);
    m.t().keys({"Right", "Right", "Enter"});
    monitor_opens_and_closes(m);
    m.t().keys({"Right", "Right", "Right", "Right", "Enter"});
    help_opens_and_closes(m);
    // Letters.
    m.t().type("b");
    backup_opens_and_closes(m);
    m.t().type("r");
    restore_opens_and_closes(m);
    m.t().type("m");
    monitor_opens_and_closes(m);
    m.t().type("h");
    help_opens_and_closes(m);
    m.t().type("q");
    EXPECT_EQ(m.status(), 0);
    EXPECT_FALSE(m.stty("before").empty());
    EXPECT_EQ(m.stty("before"), m.stty("after"));
    EXPECT_EQ(m.status(), 0);
}

// Screens that read the database, opened and closed again and again, leave
// no ended database server unreaped behind the program.
TEST(MainMenu, ScreensLeaveNoZombieServers) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    ASSERT_TRUE(m.shows("|Backup|  Restore")) << m.t().screen();
    for (int i = 0; i < 4; ++i) {
        m.t().type("b");
        backup_opens_and_closes(m);
        m.t().type("m");
        monitor_opens_and_closes(m);
    }
    // The shell of the pane runs the program as its child.
    const std::vector<pid_t> program = qortest::children_named(m.t().pane_pid(), "kvlmainscrn");
    ASSERT_EQ(program.size(), 1u);
    EXPECT_TRUE(qortest::soon([&] { return qortest::zombies_named(program[0], "qordbserver").empty(); }))
        << qortest::zombies_named(program[0], "qordbserver").size() << " zombie servers";
    m.t().type("q");
    EXPECT_EQ(m.status(), 0);
}

// A fatal signal is logged in abort.log and ends the program with its
// number, the terminal restored.
TEST(MainMenu, FatalSignalIsLogged) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    const std::string shell = std::to_string(m.t().pane_pid());
    std::string child = read_file("/proc/" + shell + "/task/" + shell + "/children");
    ASSERT_FALSE(child.empty());
    ASSERT_EQ(kill(std::stoi(child), SIGSEGV), 0);
    EXPECT_EQ(m.status(), SIGSEGV);
    const std::string log = read_file(db.inst / "log/abort.log");
    EXPECT_NE(log.find(": aborted with signal 11\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one line
    EXPECT_EQ(m.stty("before"), m.stty("after"));
}

TEST(MainMenu, NoDatabaseSaysSoAndFails) {
    qortest::InstallDir inst;
    Menu m(inst);
    ASSERT_TRUE(m.shows("Error")) << m.t().screen();
    EXPECT_TRUE(m.shows("status")) << m.t().screen();
    m.t().keys({"Enter"});
    EXPECT_NE(m.status(), 0);
    EXPECT_NE(read_file(inst / "stderr").find("kvlmainscrn: the database"), std::string::npos);
    EXPECT_EQ(m.stty("before"), m.stty("after"));
}

// The help file of an install directory, opened by this process: for
// writing while `edit`, else read as it is now.
class HelpOf {
public:
    HelpOf(const qortest::InstallDir& inst, bool edit) {
        msguseuiargs();
        catalogue_ = msggetmessages(1, (inst / "qor_msg").c_str());
        kvlmessages = catalogue_.get();
        std::snprintf(kvlDir, sizeof kvlDir, "%s", inst.path().c_str());
        edithelp = edit ? 1 : 0;
        hlpinit();
    }
    ~HelpOf() {
        hlpclose();
        edithelp = 0;
        kvlDir[0] = 0;
        kvlmessages = nullptr;
    }

private:
    std::unique_ptr<MsgCatalog> catalogue_;
};

std::string row_text(const std::string& text) { return "|" + text + std::string(78 - text.size(), ' ') + "|"; }

// Help editing through the main menu's Help button: references lead to
// their topics and back, a topic exported and imported unchanged stays the
// same, a reference gets a new topic as its target, and the file is
// compacted at the end (the previous one kept as oldhelp).
TEST(MainMenu, HelpTopicsFollowedExportedImportedAndAssigned) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    const std::string text = "Start with backups, or read nothing yet.\nThe bar below leaves.";
    {
        HelpOf h(db.inst, true);
        const HelpRef back{22, 7, 5};
        ASSERT_EQ(hlpputhelp(20, "backups", "Backing up files", 1, &back, "Backups copy files to volumes."), 20);
        const HelpRef refs[] = {{11, 7, 20}, {28, 7, kHelpNoTarget}};
        ASSERT_EQ(hlpputhelp(5, "menu", "The main menu", 2, refs, text.c_str()), 5);
    }
    Menu m(db.inst, " -edithelp");
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("h");
    ASSERT_TRUE(m.t().row_is(3, centred("The main menu"))) << m.t().screen();
    EXPECT_TRUE(m.shows("|Quit|  Export  Import  Assign  Mark  Help")) << m.t().screen();
    EXPECT_TRUE(m.t().row_is(5, row_text(" Start with backups, or read nothing yet."))) << m.t().screen();
    EXPECT_TRUE(m.t().cursor_at(13, 5));  // on the first reference

    m.t().keys({"Space"});  // follows "backups"
    ASSERT_TRUE(m.t().row_is(3, centred("Backing up files"))) << m.t().screen();
    EXPECT_TRUE(m.t().row_is(2, row_text("From: The main menu"))) << m.t().screen();
    EXPECT_TRUE(m.shows("|Back|  Quit  Export  Import  Assign  Mark  Help")) << m.t().screen();
    m.t().keys({"Enter"});  // Back
    ASSERT_TRUE(m.t().row_is(3, centred("The main menu"))) << m.t().screen();
    // A chain of three viewers: Quit in the third closes them all.
    m.t().keys({"Space"});
    ASSERT_TRUE(m.t().row_is(3, centred("Backing up files"))) << m.t().screen();
    m.t().keys({"Space"});
    ASSERT_TRUE(m.t().row_is(2, row_text("From: Backing up files"))) << m.t().screen();
    EXPECT_TRUE(m.t().row_is(3, centred("The main menu"))) << m.t().screen();
    m.t().keys({"C-q"});
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("h");
    ASSERT_TRUE(m.t().row_is(3, centred("The main menu"))) << m.t().screen();
    EXPECT_TRUE(m.shows("|Quit|  Export  Import  Assign  Mark  Help")) << m.t().screen();
    m.t().keys({"Right", "Space"});  // "nothing" leads nowhere yet
    ASSERT_TRUE(m.shows("This reference leads to no topic yet.")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("This reference leads to no topic yet.")) << m.t().screen();

    const std::string file = db.inst / "menu.txt";
    m.t().keys({"C-e"});
    ASSERT_TRUE(m.shows("Export a help topic")) << m.t().screen();
    m.t().type(file);
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Export a help topic")) << m.t().screen();
    EXPECT_EQ(read_file(file), "menu\nThe main menu\nStart with ~Hbackups~backups~, or read ~Hnothing~~ yet.\n"
                               "The bar below leaves.");
    m.t().keys({"C-p"});
    ASSERT_TRUE(m.shows("Import a help topic")) << m.t().screen();
    m.t().type(file);
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Import a help topic")) << m.t().screen();
    {
        HelpOf h(db.inst, false);
        EXPECT_EQ(hlpreadshorttitle(5), "menu");
        EXPECT_EQ(hlpreadlongtitle(5), "The main menu");
        EXPECT_EQ(hlpreadtext(5), text);
        const auto refs = hlpreadentries(5);
        ASSERT_EQ(refs.size(), 2u);
        EXPECT_EQ(refs[0].offset, 11);
        EXPECT_EQ(refs[0].length, 7);
        EXPECT_EQ(refs[0].target, 20);
        EXPECT_EQ(refs[1].offset, 28);
        EXPECT_EQ(refs[1].target, kHelpNoTarget);
    }

    // Assign: the list's first row makes a new topic for the current
    // reference ("nothing").
    m.t().keys({"C-a"});
    ASSERT_TRUE(m.shows("(new topic)")) << m.t().screen();
    EXPECT_TRUE(m.shows("backups               Backing up files")) << m.t().screen();
    EXPECT_TRUE(m.shows("menu                  The main menu")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("New help topic")) << m.t().screen();
    m.t().type("restores");
    m.t().keys({"Enter"});  // the long title is missing
    ASSERT_TRUE(m.shows("Both titles are needed.")) << m.t().screen();
    m.t().keys({"Enter"});
    m.t().keys({"Tab"});
    m.t().type("Restoring files");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("New help topic")) << m.t().screen();
    m.t().keys({"Space"});
    ASSERT_TRUE(m.t().row_is(3, centred("Restoring files"))) << m.t().screen();
    m.t().keys({"C-q"});
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("q");
    EXPECT_EQ(m.status(), 0);
    EXPECT_EQ(read_file(db.inst / "stderr"), "");
    EXPECT_FALSE(read_file(db.inst / "oldhelp").empty());
    HelpOf h(db.inst, false);
    EXPECT_EQ(hlpreadentries(5).at(1).target, 1001);
    EXPECT_EQ(hlpreadshorttitle(1001), "restores");
    EXPECT_EQ(hlpreadtext(1001), "There is no help text for this topic yet.");
    EXPECT_EQ(hlpreadtext(20), "Backups copy files to volumes.");
}

// Backspace erases the character before the cursor and Delete the one
// under it, on the terminals whose Backspace key sends DEL.
TEST(MainMenu, BackspaceErasesBackAndDeleteForward) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    for (const char* term : {"xterm", "tmux-256color"}) {
        SCOPED_TRACE(term);
        Menu m(db.inst, "", std::string("env -u WINDOW TERM=") + term + " ");
        ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen() << read_file(db.inst / "stderr");
        m.t().type("b");
        ASSERT_TRUE(m.shows("Backup definitions")) << m.t().screen();
        m.t().type("fn");
        ASSERT_TRUE(m.shows("Start directory:")) << m.t().screen();
        m.t().type("fa");
        ASSERT_TRUE(m.shows("Save the definition as")) << m.t().screen();
        for (int i = 0; i < 31; ++i) m.t().keys({"DC"});  // the name it has
        m.t().type("abcd");
        m.t().keys({"BSpace"});
        ASSERT_TRUE(m.shows(" abc ")) << m.t().screen();
        // Two to the left stands on the b.
        m.t().keys({"Left", "Left", "DC"});
        ASSERT_TRUE(m.shows(" ac ")) << m.t().screen();
        m.t().keys({"BSpace"});
        ASSERT_TRUE(m.shows(" c ")) << m.t().screen();
        m.t().keys({"C-c"});
        ASSERT_TRUE(m.gone("Save the definition as")) << m.t().screen();
        m.t().type("fq");
        ASSERT_TRUE(m.shows_any({"Leave", "Backup definitions"})) << m.t().screen();
        m.t().keys({"C-c"});
    }
}

// -demo only quiets the guarded allocator: the menu comes up as ever.
TEST(MainMenu, DemoModeStartsTheMenu) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst, " -demo");
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen() << read_file(db.inst / "stderr");
    EXPECT_TRUE(m.shows("|Backup|  Restore  Monitor  Administration  Help  Quit")) << m.t().screen();
    m.t().type("q");
    EXPECT_EQ(m.status(), 0);
}

}  // namespace
