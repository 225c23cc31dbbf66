// The window library on a real terminal: the drawing program runs in a
// detached 80x24 tmux session; keys are typed with send-keys and the screen
// is read back with capture-pane.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <sys/stat.h>

#include "tests/fixture/fixture.h"
#include "tests/fixture/tmux.h"

namespace {

using qortest::read_file;
using qortest::Tmux;
using qortest::write_file;

const std::string windir = std::string(QOR_STAGE_DIR) + "/window";

// A drawing program run under tmux with a script, its log and a
// description.  `before` and `after` make a shell command around it;
// without them the program is started with exec.
class Drawing {
public:
    Drawing(const std::string& script, const std::string& description, const std::string& extra_args = "",
            const std::string& before = "", const std::string& after = "")
        : dir_("qorwterm") {
        write_file(dir_ / "script", script);
        std::string run = std::string(QOR_WDRAW) + " " + dir_ / "script" + " " + dir_ / "log" + extra_args;
        std::string command = before.empty() && after.empty() ? "exec " + run : before + run + after;
        tmux_ = std::make_unique<Tmux>(command, std::vector<std::string>{"WINDIR=" + windir, "WINDOW=" + description});
    }
    Tmux& t() { return *tmux_; }
    std::string path(const std::string& name) const { return dir_ / name; }
    std::string log() const { return read_file(dir_ / "log"); }
    bool logged(const std::string& line) const {
        return Tmux::wait_until([&] { return log().find(line + "\n") != std::string::npos; });
    }
    // Whether the screen shows `expected` once the program has reached its
    // n-th wait.
    bool shows_at(int n, const std::string& expected) {
        EXPECT_TRUE(logged("ready " + std::to_string(n))) << log();
        bool ok = t().screen_is(expected);
        EXPECT_EQ(t().screen(), expected);
        return ok;
    }
    pid_t pid() const {
        std::istringstream in(log());
        std::string word;
        pid_t p = 0;
        while (in >> word)
            if (word == "pid") in >> p;
        return p;
    }

private:
    qortest::TempDir dir_;
    std::unique_ptr<Tmux> tmux_;
};

// A whole screen from its non-blank rows.
std::string screen(const std::map<int, std::string>& rows) {
    std::string s;
    for (int r = 0; r < 24; ++r) s += (rows.count(r) ? rows.at(r) : std::string()) + "\n";
    return s;
}

TEST(Terminal, OverlappingWindowsDrawAsStacked) {
    Drawing d(
        "make 1 20 4 20 4 2 1\n"
        "puts 1 first window\n"
        "at 1 0 1\n"
        "atr 1 1\n"
        "puts 1 highlighted\n"
        "atr 1 0\n"
        "make 2 10 3 10 3 10 2\n"
        "puts 2 \\x83\\x82\\x82\\x84\n"
        "at 2 0 1\n"
        "puts 2 second\n"
        "wait 2\n"
        "top 1\n"
        "wait 1\n"
        "top 2\n"
        "wait 2\n"
        "move 2 40 10\n"
        "wait 2\n"
        "cls 1\n"
        "wait 1\n"
        "kill 2\n"
        "wait 1\n",
        "ascii");
    const std::string stacked = screen({{1, "  first window"}, {2, "  highligh+--+"}, {3, "          second"}});
    EXPECT_TRUE(d.shows_at(1, stacked));
    EXPECT_NE(d.t().screen(true).find("\x1b[7mhighligh"), std::string::npos) << d.t().screen(true);
    d.t().type("x");
    EXPECT_TRUE(d.shows_at(2, screen({{1, "  first window"}, {2, "  highlighted"}})));
    d.t().type("x");
    EXPECT_TRUE(d.shows_at(3, stacked));

    // A full redraw (the redraw key) gives the same screen again.
    d.t().copy_output(d.path("out"));
    d.t().keys({"C-l"});
    ASSERT_TRUE(Tmux::wait_until([&] { return read_file(d.path("out")).find("second") != std::string::npos; }));
    EXPECT_TRUE(d.t().screen_is(stacked)) << d.t().screen();
    d.t().stop_output();

    d.t().type("x");
    const std::string moved(40, ' ');
    EXPECT_TRUE(d.shows_at(
        4, screen({{1, "  first window"}, {2, "  highlighted"}, {10, moved + "+--+"}, {11, moved + "second"}})));
    d.t().type("x");
    EXPECT_TRUE(d.shows_at(5, screen({{10, moved + "+--+"}, {11, moved + "second"}})));
    d.t().type("x");
    EXPECT_TRUE(d.shows_at(6, screen({})));
    d.t().type("x");
    ASSERT_TRUE(d.logged("end"));
}

// Changing one cell of a full screen sends the cursor motion, the cell and
// the cursor styles around the update, nothing more.
TEST(Terminal, OneChangedCellIsAllThatIsSent) {
    std::string script = "make 1 80 24 80 24 0 0\n";
    for (int r = 0; r < 24; ++r)
        script += "at 1 0 " + std::to_string(r) + "\nputs 1 " + std::string(80, char('a' + r)) + "\n";
    script += "wait 1\nat 1 40 11\npc 1 35\nwait 1\n";
    Drawing d(script, "xterm");
    std::string full;
    for (int r = 0; r < 24; ++r) full += std::string(80, char('a' + r)) + "\n";
    EXPECT_TRUE(d.shows_at(1, full));
    d.t().copy_output(d.path("out"));
    d.t().type("x");
    ASSERT_TRUE(d.logged("ready 2"));
    full[11 * 81 + 40] = '#';
    EXPECT_TRUE(d.t().screen_is(full)) << d.t().screen();
    const std::string sent = "\x1b[?25l\x1b[12;41H#\x1b[?12l\x1b[?25h";
    (void)Tmux::wait_until([&] { return read_file(d.path("out")).size() >= sent.size(); });
    d.t().stop_output();
    EXPECT_EQ(read_file(d.path("out")), sent);
}

TEST(Terminal, KeysInBothFormsEscapeAloneAndReplay) {
    Drawing d("keys 0\n", "tmux-256color");
    ASSERT_TRUE(d.logged("reading"));
    d.t().bytes("1b 5b 41");  // cursor keys, normal form
    d.t().bytes("1b 4f 42");  // and application form
    d.t().bytes("1b 5b 31 31 7e");
    d.t().keys({"Up", "Left", "F1", "F5", "F12", "Home", "End", "PPage", "NPage", "C-a"});
    ASSERT_TRUE(d.logged("key 1"));
    d.t().keys({"Escape"});
    ASSERT_TRUE(d.logged("key 129"));
    d.t().type("q");
    ASSERT_TRUE(d.logged("end"));
    std::string keys;
    std::istringstream in(d.log());
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("key ")) keys += line.substr(4) + " ";
    // "\E[11~" is no key of the table: its bytes arrive as they are.
    EXPECT_EQ(keys, "130 131 27 91 49 49 126 130 133 141 145 152 134 135 136 137 1 129 113 ");
}

TEST(Terminal, ReplayFileThenTerminalWithTrace) {
    qortest::TempDir files("qorwkeys");
    write_file(files / "replay", "a\x1bOB");
    Drawing d("keys 0\n", "tmux-256color", " -in " + files / "replay" + " -out " + files / "trace");
    ASSERT_TRUE(d.logged("key 131")) << d.log();
    d.t().type("zq");
    ASSERT_TRUE(d.logged("end"));
    EXPECT_NE(d.log().find("key 97\nkey 131\nkey 122\nkey 113\n"), std::string::npos) << d.log();
    EXPECT_EQ(read_file(files / "trace"), "a\x1bOBzq");
    struct stat st {};
    ASSERT_EQ(stat((files / "trace").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The terminal's settings are the same after the program as before it,
// however it ends.
TEST(Terminal, SettingsRestoredAtEveryEnd) {
    enum class End { key, exit_call, sigterm };
    const struct {
        End how;
        const char* script;
        int status;
    } cases[] = {
        {End::key, "keys 0\n", 0},
        {End::exit_call, "wait 0\nexit 4\n", 4},
        {End::sigterm, "keys 0\n", 15},
    };
    for (const auto& c : cases) {
        qortest::TempDir files("qorwstty");
        std::string before = files / "before", after = files / "after", status = files / "status";
        Drawing d(c.script, "tmux-256color", "", "stty -a > " + before + "; ",
                  "; echo $? > " + status + "; stty -a > " + after);
        ASSERT_TRUE(d.logged(c.how == End::exit_call ? "ready 1" : "reading")) << d.log();
        EXPECT_NE(read_file(before), "");
        // While the program runs, the terminal has the description's settings.
        auto during = qortest::run("/bin/stty", {"-a", "-F", d.t().pane_tty()});
        EXPECT_NE(during.out.find("-icanon"), std::string::npos) << during.out;
        EXPECT_NE(during.out.find("-echo "), std::string::npos) << during.out;
        switch (c.how) {
        case End::key: d.t().type("q"); break;
        case End::exit_call: d.t().type("x"); break;
        case End::sigterm: {
            pid_t p = d.pid();
            ASSERT_GT(p, 1);
            ASSERT_EQ(kill(p, SIGTERM), 0);
            break;
        }
        }
        int shell = -1;
        ASSERT_TRUE(d.t().wait_exit(shell)) << d.log() << d.t().screen() << read_file(status);
        EXPECT_EQ(read_file(status), std::to_string(c.status) + "\n");
        EXPECT_EQ(read_file(after), read_file(before));
    }
}

}  // namespace
