// The operator's program on a real terminal: started from a shell in a
// detached 80x24 tmux session with its own install directory, it shows the
// main menu over a database made by initialize_db and in service, reaches every entry by
// arrows and by letter, and leaves the terminal as it found it.
#include <gtest/gtest.h>

#include "tests/db/dbfixture.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/tmux.h"

namespace {

using qortest::read_file;
using qortest::Tmux;

class Menu {
public:
    explicit Menu(qortest::InstallDir& inst) : inst_(inst) {
        const std::string d = inst.path();
        const std::string command = "stty -a > " + d + "/stty.before; " + inst.program("kvlmainscrn") + " 2> " + d +
                                    "/stderr; echo $? > " + d + "/rc; stty -a > " + d + "/stty.after";
        tmux_ = std::make_unique<Tmux>(command, std::vector<std::string>{
                                                    "Qorvane=" + d, "WINDIR=" + std::string(QOR_STAGE_DIR) + "/window",
                                                    "WINDOW=ascii"});
    }
    Tmux& t() { return *tmux_; }
    // The status the shell saw, once the program has ended.
    int status() {
        std::string rc;
        Tmux::wait_until([&] { return !(rc = read_file(inst_ / "stty.after")).empty(); });
        rc = read_file(inst_ / "rc");
        return rc.empty() ? -1 : std::stoi(rc);
    }
    std::string stty(const char* which) { return read_file(inst_ / (std::string("stty.") + which)); }
    bool shows(const std::string& text) {
        return Tmux::wait_until([&] { return t().screen().find(text) != std::string::npos; });
    }
    bool gone(const std::string& text) {
        return Tmux::wait_until([&] { return t().screen().find(text) == std::string::npos; });
    }

private:
    qortest::InstallDir& inst_;
    std::unique_ptr<Tmux> tmux_;
};

std::string centred(const std::string& text) {
    const std::size_t left = (78 - text.size()) / 2;
    return "|" + std::string(left, ' ') + text + std::string(78 - left - text.size(), ' ') + "|";
}

const char* const entries[] = {"Backup", "Restore", "Monitor", "Administration", "Help"};

TEST(MainMenu, EntriesByArrowAndLetterThenQuit) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    ASSERT_TRUE(m.t().row_is(10, centred("Version 03.00.0004"))) << m.t().screen();
    EXPECT_TRUE(m.t().row_is(9, centred("Qorvane backup and restore"))) << m.t().screen();
    EXPECT_TRUE(m.shows("|Backup|  Restore  Monitor  Administration  Help  Quit")) << m.t().screen();

    // Arrows: Enter runs the highlighted entry, whose screen is not built
    // yet and says so; closing the box gives the menu back with the default
    // entry highlighted again.
    for (int i = 0; i < 5; ++i) {
        for (int r = 0; r < i; ++r) m.t().keys({"Right"});
        m.t().keys({"Enter"});
        const std::string says = std::string(entries[i]) + ": this screen is not built yet.";
        ASSERT_TRUE(m.shows(says)) << entries[i] << "\n" << m.t().screen();
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.gone(says)) << m.t().screen();
    }
    // Letters.
    for (const char* e : entries) {
        m.t().type(std::string(1, static_cast<char>(std::tolower(e[0]))));
        const std::string says = std::string(e) + ": this screen is not built yet.";
        ASSERT_TRUE(m.shows(says)) << e << "\n" << m.t().screen();
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.gone(says)) << m.t().screen();
    }
    m.t().type("q");
    EXPECT_EQ(m.status(), 0);
    EXPECT_FALSE(m.stty("before").empty());
    EXPECT_EQ(m.stty("before"), m.stty("after"));
    EXPECT_EQ(m.status(), 0);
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

}  // namespace
