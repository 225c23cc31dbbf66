// Keyboard input through a pipe standing in for the terminal: conversions,
// look-ahead, pushed-back keys, replay and trace files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/w/wtest.h"

namespace {

using wtest::Term;

std::vector<int> read_keys(std::size_t n) {
    std::vector<int> keys;
    while (keys.size() < n) {
        int k = fwqgc(def_win);
        keys.push_back(k);
        if (k < 0) break;
    }
    return keys;
}

TEST(Keys, ConversionsAndLookAhead) {
    Term t(wtest::ansi_description("\\E[A1|%d151|Up one|\n^L|%d128|Redraw|\n^B|xy|Two|\n"));
    ASSERT_EQ(t.status(), 0);
    t.type("\x1b[A");  // nothing follows in time: the shorter row
    EXPECT_EQ(read_keys(1), std::vector<int>{130});
    t.type("\x1b[A1");
    EXPECT_EQ(read_keys(1), std::vector<int>{151});
    t.type("\x1b");  // escape alone
    EXPECT_EQ(read_keys(1), std::vector<int>{129});
    t.type("\x1bx");  // no row: escape, then the byte
    EXPECT_EQ(read_keys(2), (std::vector<int>{27, 'x'}));
    t.type("\x1b[Z");
    EXPECT_EQ(read_keys(3), (std::vector<int>{27, '[', 'Z'}));
    t.type("\x02");  // an output of two bytes
    EXPECT_EQ(read_keys(2), (std::vector<int>{'x', 'y'}));
    (void)t.output();
    t.type("\x0c" "a");  // redraw never reaches the caller
    EXPECT_EQ(read_keys(1), std::vector<int>{'a'});
    EXPECT_NE(t.output().find("\x1b[H\x1b[J"), std::string::npos);
    t.type(std::string("\0", 1) + "\xc8");
    EXPECT_EQ(read_keys(2), (std::vector<int>{255, 72}));
    EXPECT_EQ(win_kdsc(151), "Up one");
    EXPECT_EQ(win_kdsc(99), "");
    t.end_input();
    EXPECT_EQ(read_keys(1), std::vector<int>{-1});
}

TEST(Keys, PushedBackKeysComeFirstLastInFirstOut) {
    Term t;
    ASSERT_EQ(t.status(), 0);
    for (int i = 0; i < 80; ++i) ASSERT_EQ(w_ungc(i), 0);
    EXPECT_EQ(w_ungc(80), -1);
    EXPECT_EQ(fwqgc(def_win), 79);
    EXPECT_EQ(fwqgc(def_win), 78);
}

TEST(Keys, ReplayThenTerminalAndTraceFile) {
    Term t;
    ASSERT_EQ(t.status(), 0);
    qortest::write_file(t.dir() / "replay", "ab\x1b[A");
    w_replay_name = t.dir() / "replay";
    w_trace_name = t.dir() / "trace";
    t.type("z");
    EXPECT_EQ(read_keys(4), (std::vector<int>{'a', 'b', 130, 'z'}));
    EXPECT_EQ(qortest::read_file(t.dir() / "trace"), "ab\x1b[Az");
    struct stat st {};
    ASSERT_EQ(stat((t.dir() / "trace").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Echoed reading of a line.
    t.type("hi\n");
    char buf[16];
    ASSERT_NE(fwgets(buf, sizeof buf, def_win), nullptr);
    EXPECT_STREQ(buf, "hi");
    EXPECT_EQ(fwgp(0, 0, def_win), 'h');
    t.end_input();
    EXPECT_EQ(fwgets(buf, sizeof buf, def_win), nullptr);
}

}  // namespace
