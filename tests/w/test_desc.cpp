// Terminal descriptions: escapes, fields and arrays, the addressing and key
// table conversions, where a description is found, and the generated ones.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/paths.h"
#include "tests/fixture/fixture.h"
#include "tests/w/wtest.h"

namespace {

// One field as a description file writes it, with the bytes desc_fields must make of it.
struct EscapeCase {
    const char* field;
    std::string bytes;
};

TEST(DescFields, EscapesGiveTheirBytes) {
    // Digit counts are fixed: %x takes two, so %x4142 gives 0x41, an A, and leaves 42 as text. %d
    // takes three decimal digits (027 is 27, escape); %o033 and %0033 are the same value in octal.
    // Case matters: %X1b only loses its percent sign, and ^a stays as it is.
    const EscapeCase cases[] = {
        {"%x1b", "\x1b"},   {"%X1b", "X1b"},   {"%d027", "\x1b"}, {"%0033", "\x1b"}, {"%o033", "\x1b"},
        {"\\E", "\x1b"},    {"^A^Z", "\x01\x1a"}, {"^^", "^"},   {"^a", "^a"},       {"a\\|b", "a|b"},
        {"\\\\|", "|"},     {"\\\\x", "\\x"},  {"%%i", "%i"},     {"%q", "q"},        {"\\n\\r", "\n\r"},
        {"ab\\", "ab"},     {"\\x", "x"},      {"%x4142", "A42"},
    };
    for (const auto& c : cases) {
        auto f = desc_fields(c.field);
        // A backslash before a bar keeps the bar inside the field, so even those cases must yield
        // a single field; f[0] below relies on it.
        ASSERT_EQ(f.size(), 1u) << c.field;
        EXPECT_EQ(f[0], c.bytes) << c.field;
    }
}

TEST(DescFields, BarsSeparateFields) {
    EXPECT_EQ(desc_fields("a|b|c"), (std::vector<std::string>{"a", "b", "c"}));
    // A bar ends a field and does not open another: two bars after a give a and one empty field, a
    // lone bar gives one empty field, and empty text gives none.
    EXPECT_EQ(desc_fields("a||"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(desc_fields("|"), (std::vector<std::string>{""}));
    EXPECT_TRUE(desc_fields("").empty());
}

struct AddressCase {
    const char* format;
    int col, row;
    std::string sent;
};

TEST(DescAddressing, ConvertedFormatsPrintRowAndColumn) {
    // With column 7 and row 3, %i makes both count from 1, hence 4;8. A plus sign adds the code of
    // the character after it, here a space, 32. %r puts the column first, %2 and %3 pad with
    // zeros, and %. sends the raw byte. The unknown %y is copied and uses up no argument, so %d
    // still prints row 6.
    const AddressCase cases[] = {
        {"\x1b[%i%d;%dH", 7, 3, "\x1b[4;8H"},
        {"\x1b=%+ %+ ", 7, 3, std::string("\x1b=") + char(3 + 32) + char(7 + 32)},
        {"%r%d,%d", 7, 3, "7,3"},
        {"%2;%3", 7, 3, "03;007"},
        {"%.%.", 1, 2, std::string("\x02\x01")},
        {"x%y%d", 5, 6, "x%y6"},
    };
    for (const auto& c : cases) {
        prepcurs(c.format);
        // prepcurs leaves its results in the global term. Whoever prints must add the two offsets
        // and pass the column first when cur_order is set.
        int col = c.col + term.xplus_const, row = c.row + term.yplus_const;
        EXPECT_EQ(term.cur_order ? term.mov_cur.print(col, row) : term.mov_cur.print(row, col), c.sent) << c.format;
    }
    EXPECT_EQ(linefix("\x1b[%dA").print(12), "\x1b[12A");
    EXPECT_EQ(linefix("%3C").print(5), "005C");
    // term is shared by the whole program, so each test that fills it puts the defaults back.
    term = TermDesc{};
}

TEST(DescRead, ArraysTablesAndChecks) {
    // A row is the on text, the off text and three numbers. Only rows 0 to 2 are given, so 3 to 24
    // must stay empty.
    std::string attrs = "||0|0|0|\n\\E[7m|\\E[m|0|0|0|\n\\E[4m|\\E[24m|1|1|0|\n";
    std::string keys = "\\E[B|%d131|Down|\n^L|%d128|Redraw|\n";
    ASSERT_TRUE(read_description(wtest::ansi_description(keys, attrs)));
    EXPECT_EQ(term.size_x, 80);
    EXPECT_EQ(term.atrib_ary[1].on, "\x1b[7m");
    EXPECT_EQ(term.atrib_ary[2].before, 1);
    for (int a = 3; a < 25; ++a) EXPECT_TRUE(term.atrib_ary[a].on.empty()) << a;
    EXPECT_EQ(term.bad_atribs, std::string(1, '\x02'));
    // Sorted by input whatever the file order; first bytes in table order.
    ASSERT_EQ(term.kc_ary.size(), 4u);
    EXPECT_EQ(term.kc_ary[0].input, "\x0c");
    EXPECT_EQ(term.kc_ary[1].input, "\x1b");
    EXPECT_EQ(term.kc_ary[2].input, "\x1b[A");
    EXPECT_EQ(term.kc_ary[3].input, "\x1b[B");
    // Three of the four rows begin with escape, yet its byte is listed once.
    EXPECT_EQ(term.kc_fary, "\x0c\x1b");
    EXPECT_EQ(term.gd_ary[2], "-");
    EXPECT_EQ(term.curstyle[1], "<u>");
    EXPECT_EQ(term.bel_ary[1], "<bell1>");
    EXPECT_EQ(term.go_nl, "\r\n");

    // Entries past an array's size are dropped up to its end line.
    std::string many;
    // The array holds 25 entries: s0 to s24 are kept and s25 to s29 dropped. The fields read
    // afterwards must still land in their own places.
    for (int i = 0; i < 30; ++i) many += "s" + std::to_string(i) + "|";
    std::string d = wtest::ansi_description();
    d.replace(d.find("<n>|\n<u>|\n<o>|\n"), 15, many + "\n");
    ASSERT_TRUE(read_description(d));
    EXPECT_EQ(term.curstyle[24], "s24");
    EXPECT_EQ(term.sp_dest, "");
    EXPECT_EQ(term.bel_ary[0], "<bell0>");

    // Sizes beyond the screen tables are clamped; no addressing and no home
    // is no description.
    std::string big = wtest::ansi_description();
    big.replace(0, 5, "132|50");
    ASSERT_TRUE(read_description(big));
    EXPECT_EQ(term.size_x, 80);
    EXPECT_EQ(term.size_y, 24);
    std::string bare = wtest::ansi_description();
    auto line2 = bare.find('\n') + 1;
    // Only the text before the bar goes. The bar stays, leaving an empty field, so the fields
    // after it keep their positions.
    bare.erase(line2, bare.find('|', line2) - line2);
    bare.replace(bare.find("\\E[H|\\E[A"), 4, "");
    EXPECT_FALSE(read_description(bare));
    EXPECT_FALSE(read_description(""));
    term = TermDesc{};
}

// Gives each test an install directory with an empty window directory and an environment without
// the three variables that steer the search.
class DescFind : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"WINDOW", "WINDIR", "TERM"})
            if (const char* old = getenv(v)) saved_.emplace_back(v, old);
        unsetenv("WINDOW");
        unsetenv("WINDIR");
        unsetenv("TERM");
        mkdir((inst_ / "window").c_str(), 0755);
        get_path(kvlDir);
    }
    void TearDown() override {
        // Clearing first matters: a variable that was unset before the test has no saved entry and
        // must end up unset again.
        unsetenv("WINDOW");
        unsetenv("WINDIR");
        unsetenv("TERM");
        for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    }
    std::string found() {
        bool temp = false, hp = false;
        return find_description(temp, hp);
    }
    qortest::InstallDir inst_;
    qortest::TempDir windir_{"qorwindir"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(DescFind, OrderOfCandidates) {
    // WINDOW is tried before TERM, each name first in WINDIR and then in the install's window
    // directory, and DEFAULT comes last. The file vt exists in both directories to show which one
    // wins.
    std::string fixed = inst_ / "window";
    qortest::write_file(fixed + "/only", "x");
    qortest::write_file(fixed + "/vt", "x");
    qortest::write_file(windir_ / "vt", "x");
    qortest::write_file(fixed + "/DEFAULT", "x");
    setenv("WINDIR", windir_.path().c_str(), 1);
    setenv("WINDOW", "only", 1);
    EXPECT_EQ(found(), fixed + "/only");
    setenv("WINDOW", "vt", 1);
    EXPECT_EQ(found(), windir_ / "vt");
    setenv("WINDOW", "missing", 1);
    setenv("TERM", "vt", 1);
    EXPECT_EQ(found(), windir_ / "vt");
    unsetenv("WINDIR");
    EXPECT_EQ(found(), fixed + "/vt");
    setenv("TERM", "unknown", 1);
    EXPECT_EQ(found(), fixed + "/DEFAULT");
    unlink((fixed + "/DEFAULT").c_str());
    // With DEFAULT gone no candidate is left: the path comes back empty and temp is set.
    bool temp = false, hp = false;
    EXPECT_EQ(find_description(temp, hp), "");
    EXPECT_TRUE(temp);
}

TEST_F(DescFind, HpTerminalQuitsWithItsReset) {
    qortest::write_file(inst_ / "window/hp", wtest::ansi_description());
    setenv("TERM", "hp", 1);
    qortest::TempDir out("qorwout");
    // Output goes to a file so the bytes sent can be read back. w_outfd returns to 1 after the
    // close, or later output would go to a closed descriptor.
    w_outfd = open((out / "o").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(win_init(0), 0);
    win_quit();
    close(w_outfd);
    w_outfd = 1;
    std::string sent = qortest::read_file(out / "o");
    EXPECT_TRUE(sent.ends_with("\x1b&s0A")) << sent;
}

TEST_F(DescFind, GeneratedWhenNoneIsFoundAndRefusedWithoutTerminfo) {
    qortest::TempDir out("qorwout");
    w_outfd = open((out / "o").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    setenv("TERM", "vt100", 1);
    ASSERT_EQ(win_init(0), 0);
    EXPECT_EQ(term.go_home, "\x1b[H");
    EXPECT_NE(term.kc_fary.find('\x1b'), std::string::npos);
    win_quit();
    // The name carries the process id, and win_init runs inside this process, so getpid gives the
    // same number.
    std::string gen = "/tmp/win" + std::to_string(getpid());
    EXPECT_NE(access(gen.c_str(), F_OK), 0) << "generated description left behind";

    // A name terminfo does not know leaves nothing to generate from, so win_init fails, and its
    // message goes to w_outfd.
    setenv("TERM", "no-such-terminal-here", 1);
    EXPECT_EQ(win_init(0), -1);
    close(w_outfd);
    w_outfd = 1;
    EXPECT_NE(qortest::read_file(out / "o").find("THERE IS NO TERMINAL DEFINITION ..."), std::string::npos);
    EXPECT_NE(access(gen.c_str(), F_OK), 0);
}

// The generated descriptions address the cursor exactly as terminfo does.
TEST(DescGenerated, AddressingMatchesTput) {
    std::string dir = std::string(QOR_STAGE_DIR) + "/window/";
    // Row and column count from 0 here, as tput takes them; 5,12 is sent as 6;13. The list
    // includes the first and last cells of an 80x24 screen.
    const std::pair<int, int> places[] = {{0, 0}, {5, 12}, {23, 79}, {9, 0}, {0, 40}};
    for (const char* name : {"tmux-256color", "xterm"}) {
        ASSERT_TRUE(read_description(qortest::read_file(dir + name))) << name;
        for (auto [row, col] : places) {
            qortest::RunOptions opt;
            opt.env = {std::string("TERM=") + name};
            auto tput = qortest::run("/usr/bin/tput", {"cup", std::to_string(row), std::to_string(col)}, opt);
            ASSERT_EQ(tput.status, 0);
            // The row goes first without a look at cur_order, which suits these two terminals.
            std::string ours = term.mov_cur.print(row + term.yplus_const, col + term.xplus_const);
            EXPECT_EQ(ours, tput.out) << name << " " << row << "," << col;
        }
    }
    ASSERT_TRUE(read_description(qortest::read_file(dir + "ascii")));
    EXPECT_EQ(term.gd_ary[1], "|");
    EXPECT_EQ(term.gd_ary[2], "-");
    // Without line-drawing characters, all corners and joins become plus signs.
    for (int g = 3; g <= 11; ++g) EXPECT_EQ(term.gd_ary[g], "+") << g;
    EXPECT_EQ(term.gd_ary[12], "");
    term = TermDesc{};
}

// Backspace erases back and Delete deletes forward on the terminals whose
// Backspace key sends DEL: their descriptions turn the two keys into the
// entries' codes 8 and 127.
TEST(DescGenerated, BackspaceAndDeleteGiveTheEditingCodes) {
    const std::string dir = std::string(QOR_STAGE_DIR) + "/window/";
    for (const char* name : {"xterm", "tmux-256color", "screen", "linux", "ascii"}) {
        ASSERT_TRUE(read_description(qortest::read_file(dir + name))) << name;
        // Declared inside the loop so that a description lacking either row fails instead of
        // passing on the previous one's value.
        std::string backspace, del;
        for (const auto& row : term.kc_ary) {
            if (row.input == "\177") backspace = row.output;
            if (row.input == "\033[3~") del = row.output;
        }
        EXPECT_EQ(backspace, "\b") << name;
        EXPECT_EQ(del, "\177") << name;
    }
    term = TermDesc{};
}

}  // namespace
