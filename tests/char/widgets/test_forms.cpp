// Screens of the widget toolkit on a real terminal: the form program runs in
// a detached 80x24 tmux session driven by send-keys; the screen and the
// cursor are read back after every step.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tests/fixture/fixture.h"
#include "tests/fixture/tmux.h"
#include "tests/char/widgets/screenprog.h"

namespace {

using qortest::read_file;
using qortest::Tmux;

class Form : public wtest::ScreenProgram {
public:
    explicit Form(const std::string& mode) : ScreenProgram(QOR_WFORM, mode) {}
};

std::string frame_row(const std::string& inside) {
    return "          |" + inside + std::string(58 - inside.size(), ' ') + "|";
}

TEST(Forms, EntriesOptionAndButtons) {
    Form f("form");
    const std::string edge = "          +" + std::string(58, '-') + "+";
    const std::map<int, std::string> start = {
        {2, "          +------------------------Entry form------------------------+"},
        {4, frame_row(" Name:")},
        {6, frame_row(" Host:")},
        {8, frame_row(" Path:")},
        {10, frame_row(" Format:  Tape")},
        {15, edge},
        {16, frame_row(" |OK|  Cancel")},
        {17, edge},
    };
    for (auto& [r, text] : start) EXPECT_TRUE(f.t().row_is(r, text)) << r << "\n" << f.t().screen();
    EXPECT_TRUE(f.t().cursor_at(21, 4));  // the first entry has the focus

    // Tab walks the entries and the option in order and comes round; up
    // goes back; the bar is never visited.
    const struct {
        const char* key;
        int col, row;
    } moves[] = {{"Tab", 21, 6}, {"Tab", 21, 8}, {"Tab", 21, 10}, {"Tab", 21, 4}, {"Up", 21, 10}, {"Up", 21, 8},
                 {"Down", 21, 10}, {"Tab", 21, 4}};
    for (const auto& m : moves) {
        f.t().keys({m.key});
        EXPECT_TRUE(f.t().cursor_at(m.col, m.row)) << m.key;
    }

    f.t().type("alice");
    f.t().keys({"Tab"});
    f.t().type("db host");  // the host entry refuses blanks
    f.t().keys({"Tab"});
    f.t().type("/var/backups/x");  // longer than its 10 columns: it scrolls
    f.t().keys({"Tab"});
    EXPECT_TRUE(f.t().row_is(4, frame_row(" Name:    alice"))) << f.t().screen();
    EXPECT_TRUE(f.t().row_is(6, frame_row(" Host:    dbhost"))) << f.t().screen();
    EXPECT_TRUE(f.t().row_is(8, frame_row(" Path:    backups/x"))) << f.t().screen();

    // The option opens its choices over itself; arrows and Enter choose.
    f.t().keys({"Right"});
    EXPECT_TRUE(f.t().row_is(9, frame_row("          +----+"))) << f.t().screen();
    EXPECT_TRUE(f.t().row_is(10, frame_row(" Format:  |Tape|"))) << f.t().screen();
    EXPECT_TRUE(f.t().row_is(11, frame_row("          |Disk|"))) << f.t().screen();
    EXPECT_TRUE(f.t().row_is(12, frame_row("          |Pipe|"))) << f.t().screen();
    EXPECT_TRUE(f.t().row_is(13, frame_row("          +----+"))) << f.t().screen();
    f.t().keys({"Down", "Enter"});
    ASSERT_TRUE(f.logged("format 8 -> 9"));
    EXPECT_TRUE(f.t().row_is(10, frame_row(" Format:  Disk"))) << f.t().screen();
    EXPECT_TRUE(f.t().row_is(11, frame_row(""))) << f.t().screen();
    EXPECT_TRUE(f.t().cursor_at(21, 10));
    // A letter opens it on the choice beginning with it; escape chooses nothing.
    f.t().type("p");
    EXPECT_TRUE(f.t().row_is(9, frame_row("          |Disk|"))) << f.t().screen();
    EXPECT_TRUE(f.t().row_is(10, frame_row(" Format:  |Pipe|"))) << f.t().screen();  // on the option's own row
    f.t().keys({"Escape"});
    EXPECT_TRUE(f.t().row_is(10, frame_row(" Format:  Disk"))) << f.t().screen();

    // Enter anywhere runs the default button with every text delivered.
    f.t().keys({"Enter"});
    ASSERT_TRUE(f.logged("ok alice|dbhost|/var/backups/x|9")) << f.log();
    // The control letter of a button runs it from a widget.
    f.t().keys({"C-c"});
    ASSERT_TRUE(f.logged("cancel")) << f.log();
}

TEST(Forms, TopBarMenus) {
    Form f("menu");
    const std::string top = "+------------------------------------Menus-------------------------------------+";
    EXPECT_TRUE(f.t().row_is(0, top)) << f.t().screen();
    EXPECT_TRUE(f.t().row_is(1, "| File  Help" + std::string(67, ' ') + "|")) << f.t().screen();
    EXPECT_TRUE(f.t().cursor_at(11, 5));

    f.t().keys({"C-f"});  // the File button's control letter opens its menu
    EXPECT_TRUE(f.t().row_is(3, "| |Open|" + std::string(71, ' ') + "|")) << f.t().screen();
    EXPECT_TRUE(f.t().row_is(4, "| |Save|" + std::string(71, ' ') + "|")) << f.t().screen();
    EXPECT_TRUE(f.t().row_is(5, "| |Quit|" + std::string(71, ' ') + "|")) << f.t().screen();
    EXPECT_TRUE(f.t().cursor_at(3, 3));
    f.t().keys({"Down"});
    EXPECT_TRUE(f.t().cursor_at(3, 4));
    f.t().keys({"Enter"});
    ASSERT_TRUE(f.logged("save"));
    EXPECT_TRUE(f.t().row_is(4, "|" + std::string(78, ' ') + "|")) << f.t().screen();
    EXPECT_TRUE(f.t().cursor_at(11, 5));  // back on the entry

    f.t().keys({"C-f"});
    f.t().type("s");  // chosen by its letter
    ASSERT_TRUE(Tmux::wait_until([&] { return f.log().find("save\nsave\n") != std::string::npos; })) << f.log();
    f.t().keys({"C-f"});
    EXPECT_TRUE(f.t().cursor_at(3, 3));
    f.t().keys({"Escape"});
    EXPECT_TRUE(f.t().row_is(3, "|" + std::string(78, ' ') + "|")) << f.t().screen();
    EXPECT_TRUE(f.t().cursor_at(11, 5));
    EXPECT_EQ(f.log().find("quit"), std::string::npos);

    // Open shows the form dialog over the menus; closing it gives the
    // keyboard back to the frame below, whose screen comes back unchanged.
    std::string menus = f.t().stable_screen();
    f.t().keys({"C-f"});
    f.t().type("o");
    const std::string over = "+---------+------------------------Entry form------------------------+---------+";
    EXPECT_TRUE(f.t().row_is(2, over)) << f.t().screen();
    EXPECT_TRUE(f.t().cursor_at(21, 4));
    f.t().type("bob");
    f.t().keys({"Enter"});
    ASSERT_TRUE(f.logged("ok bob|||8")) << f.log();
    f.t().keys({"C-c"});
    ASSERT_TRUE(f.logged("closed"));
    EXPECT_TRUE(f.t().screen_is(menus)) << f.t().screen();
    EXPECT_TRUE(f.t().cursor_at(11, 5));

    // Function key 1 moves to the bar, where plain letters run the buttons;
    // a button without entries runs its own procedure (here it starts a
    // background procedure that ticks while the loop waits for keys).
    f.t().keys({"F1"});
    EXPECT_TRUE(f.t().cursor_at(2, 1));
    f.t().type("h");
    ASSERT_TRUE(f.logged("help"));
    ASSERT_TRUE(f.logged("ticks 3"));
    EXPECT_TRUE(f.t().row_is(22, "| ticks 3" + std::string(70, ' ') + "|")) << f.t().screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(f.log().find("ticks 4"), std::string::npos);  // it stopped itself
    EXPECT_TRUE(f.t().cursor_at(8, 1));            // on the Help button it ran
    f.t().keys({"C-f"});
    f.t().type("q");
    ASSERT_TRUE(f.logged("cancel"));
}

// A yes/no box: its size and place follow its longest line and its line
// count; y and n (and Enter, the default Yes) close it and deliver the answer.
TEST(Forms, YesNoBox) {
    Form f("question");
    auto inside = [](const std::string& text) {
        return "|" + std::string(10, ' ') + "| " + text + std::string(55 - text.size(), ' ') + "|" +
               std::string(10, ' ') + "|";
    };
    auto edge = [](const std::string& middle) { return "|" + std::string(10, ' ') + middle + std::string(10, ' ') + "|"; };
    const std::map<int, std::string> box = {
        {7, "|" + std::string(78, ' ') + "|"},
        {8, edge("+------------------------Question------------------------+")},
        {9, inside("Replace the existing file in the target directory?")},
        {10, inside("Its old contents are lost.")},
        {11, inside("Answer y or n.")},
        {12, edge("+" + std::string(56, '-') + "+")},
        {13, inside("|Yes|  No")},
        {14, edge("+" + std::string(56, '-') + "+")},
    };
    for (auto& [r, text] : box) EXPECT_TRUE(f.t().row_is(r, text)) << r << "\n" << f.t().screen();
    const std::string asked = f.t().screen();
    f.t().type("y");
    ASSERT_TRUE(f.logged("answer yes")) << f.log();
    EXPECT_TRUE(f.t().screen_is(asked)) << f.t().screen();  // asked again
    f.t().keys({"Enter"});
    ASSERT_TRUE(f.logged("answer yes\nanswer yes")) << f.log();
    f.t().type("n");
    ASSERT_TRUE(f.logged("answer no")) << f.log();
    EXPECT_TRUE(f.t().row_is(9, "|" + std::string(78, ' ') + "|")) << f.t().screen();  // the box is gone
    f.t().type("q");
    ASSERT_TRUE(f.logged("cancel"));
}

}  // namespace
