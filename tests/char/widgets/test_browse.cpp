// The browsing widgets on a real terminal: a long list, a directory tree
// published in a directory segment and a month calendar, each run by the
// browse program in a detached 80x24 tmux session; keys are sent in and the
// screen and the program's log are read back.
#include <gtest/gtest.h>

#include <sys/shm.h>

#include "char/widgets/dirseg.h"
#include "common/runobjects.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/tmux.h"
#include "tests/char/widgets/screenprog.h"

namespace {

using qortest::read_file;
using qortest::Tmux;

class Browse : public wtest::ScreenProgram {
public:
    explicit Browse(const std::string& mode, const std::string& args = "") : ScreenProgram(QOR_WBROWSE, mode, args) {}
    // The last line the program logged that starts with `prefix`.
    std::string last(const std::string& prefix) const {
        const std::string l = log();
        const auto at = l.rfind("\n" + prefix);
        if (at == std::string::npos) return l.rfind(prefix, 0) == 0 ? l.substr(0, l.find('\n')) : "";
        return l.substr(at + 1, l.find('\n', at + 1) - at - 1);
    }
    bool last_is(const std::string& prefix, const std::string& line) const {
        return Tmux::wait_until([&] { return last(prefix) == line; });
    }
};

std::string list_row(const std::string& text) {
    return "||" + text + std::string(76 - text.size(), ' ') + "||";
}

// 1,000 entries "xy-NNN" (x = N/40, y = (N/4) mod 10 as letters); 17 lines
// show at a time.  Paging, type-ahead and backspace land on the entries the
// list's rules name; space and the added choose character mark entries,
// and the marks come back through the screen's OK.
TEST(Browse, LongListPagesTypesAheadAndMarks) {
    Browse b("list");
    EXPECT_TRUE(b.t().row_is(2, list_row(std::string(34, ' ') + "Entries" + std::string(35, ' ')))) << b.t().screen();
    EXPECT_TRUE(b.t().row_is(3, list_row("aa-000"))) << b.t().screen();
    EXPECT_TRUE(b.t().cursor_at(2, 3));

    const struct {
        std::vector<std::string> keys;
        std::string text;  // typed as it is, after the keys
        std::string moved;
        int top;  // the entry on the first body row
        int cursor_col, cursor_row;  // the column follows the letters typed
    } steps[] = {
        {{"NPage"}, "", "moved 16", 16, 2, 3},  // the last visible line, which becomes the top
        {{"NPage"}, "", "moved 32", 32, 2, 3},
        {{"PPage"}, "", "moved 16", 16, 2, 3},
        {{}, "k", "moved 400", 392, 2, 11},         // off screen: brought to the middle
        {{}, "c", "moved 408", 392, 3, 19},         // "kc": still in view
        {{"BSpace"}, "", "moved 400", 392, 2, 11},  // back to the first "k" entry
        {{"End"}, "", "moved 999", 991, 2, 11},
        {{"NPage"}, "", "moved 999", 991, 2, 11},   // on the last page: stays, at its distance from the top
        {{"Home"}, "", "moved 0", 0, 2, 3},
        {{"PPage"}, "", "moved 0", 0, 2, 3},
    };
    for (const auto& s : steps) {
        if (!s.keys.empty()) b.t().keys(s.keys);
        if (!s.text.empty()) b.t().type(s.text);
        ASSERT_TRUE(b.last_is("moved", s.moved)) << s.moved << "\n" << b.log();
        char name[16];
        std::snprintf(name, sizeof name, "%c%c-%03d", 'a' + s.top / 40, 'a' + (s.top / 4) % 10, s.top);
        EXPECT_TRUE(b.t().row_is(3, list_row(name))) << s.moved << "\n" << b.t().screen();
        EXPECT_TRUE(b.t().cursor_at(s.cursor_col, s.cursor_row)) << s.moved;
    }
    // A letter no entry has at that place rings and moves nothing.
    b.t().type("z");
    b.t().type("kc");
    ASSERT_TRUE(b.last_is("moved", "moved 408"));
    b.t().keys({"Space"});
    ASSERT_TRUE(b.logged("chosen 408 value 408"));
    EXPECT_TRUE(b.t().row_is(19, list_row("kc-408     *"))) << b.t().screen();
    b.t().keys({"End"});
    b.t().type("+");
    ASSERT_TRUE(b.logged("chosen 999 value 999"));
    b.t().keys({"Home", "Space", "Down", "Space", "Up", "Space"});  // 0 marked, 1 marked, 0 unmarked
    ASSERT_TRUE(Tmux::wait_until([&] { return b.log().find("chosen 0 value 0\nmoved 1\nchosen 1 value 1\nmoved 0\n"
                                                            "chosen 0 value 0\n") != std::string::npos; }))
        << b.log();
    b.t().keys({"Enter"});
    ASSERT_TRUE(b.logged("marks 1 408 999")) << b.log();
    b.t().keys({"C-q"});
    ASSERT_TRUE(b.logged("quit"));
}

// A private directory segment, removed whatever happens.
class Segment {
public:
    Segment() {
        const int id = shmget(IPC_PRIVATE, qor::dirseg::kSize, IPC_CREAT | 0600);
        owned_.made(id, id >= 0 ? qor::ipc::attach(id) : nullptr);
    }
    int id() const { return owned_.id(); }
    std::uint8_t* base() const { return owned_.addr(); }

private:
    qor::ipc::Owned owned_;
};

struct TreeRow {
    const char* name;
    int depth;
    bool last;
};

const TreeRow tree[] = {
    {"/data", 0, true}, {"alpha", 1, false}, {"one", 2, false}, {"two", 2, true},  {"beta", 1, false},
    {"big", 2, false},  {"deep", 3, true},   {"bin", 2, true},  {"gamma", 1, true}, {"g1", 2, true},
};

std::string dir_row(const std::string& inside) {
    return "||" + inside + std::string(38 - inside.size(), ' ') + "|" + std::string(38, ' ') + "|";
}

// The tree is drawn with its connectors; typing a path letter by letter,
// "/" and backspace walk it as the widget's rules say; space hands back the
// chosen path; End lands on the last row the helpers have published so far.
TEST(Browse, DirectoryTreeFromTheSegment) {
    Segment seg;
    ASSERT_GE(seg.id(), 0);
    ASSERT_NE(seg.base(), nullptr);
    qor::dirseg::Writer w(seg.base());
    for (int i = 0; i < 10; ++i) ASSERT_EQ(w.append(tree[i].name, tree[i].depth, 100 + i, tree[i].last), i);
    w.publish(8);  // the helpers have not written the last two yet
    Browse b("dir", std::to_string(seg.id()));
    const std::vector<std::string> drawn = {
        "/data/", " +-alpha", " |  +-one", " |  +-two", " +-beta", " |  +-big", " |  |  +-deep", " |  +-bin",
    };
    for (std::size_t i = 0; i < drawn.size(); ++i)
        EXPECT_TRUE(b.t().row_is(static_cast<int>(i) + 3, dir_row(drawn[i]))) << i << "\n" << b.t().screen();
    EXPECT_TRUE(b.t().cursor_at(7, 3));  // after the start directory's name

    const struct {
        std::string type;  // text, or a key name in brackets
        int cursor_col, cursor_row;
    } steps[] = {
        {"b", 6, 7},          // beta, among the children of the start directory
        {"/", 10, 7},         // "beta/"
        {"b", 9, 8},          // big, its first child with a "b"
        {"in", 11, 10},       // "bi" stays on big, "bin" moves on
        {"[BSpace]", 10, 8},  // back to big, the first sibling with "bi"
        {"[BSpace]", 9, 8},
        {"[BSpace]", 10, 7},  // the first letter: up to the parent, "/" shown
        {"[BSpace]", 10, 7},  // right after "/": only the slash goes
    };
    for (const auto& s : steps) {
        if (s.type[0] == '[') b.t().keys({s.type.substr(1, s.type.size() - 2)});
        else b.t().type(s.type);
        EXPECT_TRUE(b.t().cursor_at(s.cursor_col, s.cursor_row)) << s.type << "\n" << b.t().screen();
    }
    EXPECT_TRUE(b.t().row_is(7, dir_row(" +-beta"))) << b.t().screen();
    b.t().keys({"Space"});
    ASSERT_TRUE(b.logged("chosen /data/beta number 104")) << b.log();
    b.t().keys({"Right", "Right"});
    ASSERT_TRUE(b.last_is("moved", "moved 6"));
    b.t().keys({"Space"});
    ASSERT_TRUE(b.logged("chosen /data/beta/big/deep number 106")) << b.log();
    b.t().keys({"Right"});  // no subdirectory: bell, the row stays
    b.t().keys({"End"});
    ASSERT_TRUE(b.last_is("moved", "moved 7")) << b.log();  // the last row published so far
    w.publish(10);
    b.t().keys({"End"});
    ASSERT_TRUE(b.last_is("moved", "moved 9")) << b.log();
    // Row 9 was below the window: it is brought to the middle (top row 5).
    const std::vector<std::string> end = {" |  +-big", " |  |  +-deep", " |  +-bin", " +-gamma/", "    +-g1"};
    for (std::size_t i = 0; i < end.size(); ++i)
        EXPECT_TRUE(b.t().row_is(static_cast<int>(i) + 3, dir_row(end[i]))) << i << "\n" << b.t().screen();
    b.t().keys({"Space"});
    ASSERT_TRUE(b.logged("chosen /data/gamma/g1 number 109")) << b.log();
    b.t().keys({"C-q"});
    ASSERT_TRUE(b.logged("quit"));
}

std::string cal_row(const std::string& inside) {
    return "|   " + inside + std::string(75 - inside.size(), ' ') + "|";
}

// February 2024 starts on a Thursday and has 29 days: five week rows; the
// caller's next month (March, starting on a Friday) needs six, and the
// calendar is made again taller.  Arrows move the day, space returns it.
TEST(Browse, CalendarShowsTheMonthItsCallerSets) {
    Browse b("cal", "2024 2");
    ASSERT_TRUE(b.logged("rows 11"));
    const std::vector<std::string> grid = {
        "+----+----+----+----+----+----+----+",
        "|    |    |    |    |*  1|   2|   3|",
        "+----+----+----+----+----+----+----+",
        "|   4|   5|   6|   7|   8|   9|  10|",
    };
    for (std::size_t i = 0; i < grid.size(); ++i)
        EXPECT_TRUE(b.t().row_is(static_cast<int>(i) + 2, cal_row(grid[i]))) << i << "\n" << b.t().screen();
    EXPECT_TRUE(b.t().row_is(11, cal_row("|  25|  26|  27|  28|7 29|    |    |"))) << b.t().screen();
    EXPECT_TRUE(b.t().row_is(12, cal_row("+----+----+----+----+----+----+----+"))) << b.t().screen();
    EXPECT_TRUE(b.t().cursor_at(25, 3));  // on day 1's mark column

    b.t().keys({"Up"});  // the first week row: bell, the callback still hears
    b.t().keys({"Down", "Down", "Down", "Down"});
    b.t().keys({"Down"});  // 29 is the last: no further
    b.t().keys({"Space"});
    ASSERT_TRUE(b.logged("day 2024-2-29")) << b.log();
    b.t().keys({"Left", "Up", "Space"});
    ASSERT_TRUE(b.logged("day 2024-2-21")) << b.log();

    b.t().keys({"Enter"});  // Next: March 2024
    ASSERT_TRUE(b.logged("rows 13")) << b.log();
    EXPECT_TRUE(b.t().row_is(3, cal_row("|    |    |    |    |    |*  1|   2|"))) << b.t().screen();
    EXPECT_TRUE(b.t().row_is(13, cal_row("|7 31|    |    |    |    |    |    |"))) << b.t().screen();
    EXPECT_TRUE(b.t().row_is(14, cal_row("+----+----+----+----+----+----+----+"))) << b.t().screen();
    b.t().keys({"Space"});
    ASSERT_TRUE(b.logged("day 2024-3-21")) << b.log();  // the current day stays where it was
    b.t().keys({"Enter"});  // April: back to five rows, at the same place
    ASSERT_TRUE(b.logged("rows 11")) << b.log();
    EXPECT_TRUE(b.t().row_is(12, cal_row("+----+----+----+----+----+----+----+"))) << b.t().screen();
    EXPECT_TRUE(b.t().row_is(13, "|" + std::string(78, ' ') + "|")) << b.t().screen();
    b.t().keys({"C-q"});
    ASSERT_TRUE(b.logged("quit"));
}

}  // namespace
