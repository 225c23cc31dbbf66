// Windows and the screen update, with the terminal's output read back from
// a file: stack order, writing rules, the ring scroll, and what the update
// sends for a change.
#include <gtest/gtest.h>

#include "tests/w/wtest.h"

namespace {

using wtest::image_row;
using wtest::Term;

TEST(Windows, SizesAreLimited) {
    Term t;
    ASSERT_EQ(t.status(), 0);
    Window* w = win_make(300, 300, 10, 5, 0, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->buf_cols, 255);
    EXPECT_EQ(w->buf_rows, 255);
    EXPECT_EQ(w->view_cols, 10);
    EXPECT_EQ(w->view_rows, 5);
    Window* big = win_make(10, 10, 200, 100, 30, 30);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->view_cols, 80);
    EXPECT_EQ(big->view_rows, 24);
    EXPECT_EQ(big->buf_cols, 80);
    EXPECT_EQ(big->scr_col, 0);
    EXPECT_EQ(big->scr_row, 0);
    EXPECT_EQ(win_dominant, big->index);
    // The stack holds 255 windows.
    while (win_sp < max_windows) ASSERT_NE(win_make(1, 1, 1, 1, 0, 0), nullptr);
    EXPECT_EQ(win_make(1, 1, 1, 1, 0, 0), nullptr);
}

TEST(Windows, StackOrderOwnsTheCells) {
    Term t;
    ASSERT_EQ(t.status(), 0);
    Window* a = win_make(10, 3, 10, 3, 0, 0);
    Window* b = win_make(10, 3, 10, 3, 5, 1);
    (void)fwputs("AAAAAAAAAA", a);
    (void)fwputs("BBBBBBBBBB", b);
    win_refresh();
    EXPECT_EQ(image_row(1), "     BBBBBBBBBB");
    EXPECT_EQ(image_row(0), "AAAAAAAAAA");
    ASSERT_EQ(fwbot(b), 0);  // under the default window now
    win_refresh();
    EXPECT_EQ(image_row(1), "");
    ASSERT_EQ(fwtop(b), 0);
    ASSERT_EQ(fwtop(a), 0);
    win_refresh();
    EXPECT_EQ(a->index, win_sp - 1);
    EXPECT_EQ(b->index, win_sp - 2);
    // Killing the window below lowers the one above; its cells stay.
    int above = a->index;
    ASSERT_EQ(fwkill(b), 0);
    EXPECT_EQ(a->index, above - 1);
    EXPECT_EQ(win_map[0], a->index);
    EXPECT_EQ(image_row(0), "AAAAAAAAAA");
    EXPECT_EQ(image_row(1), "");
    EXPECT_EQ(fwkill(b == a ? nullptr : def_win), -1);  // the default window stays
    Window stray;
    EXPECT_EQ(fwpc('x', &stray), -1);
    EXPECT_EQ(fwcls(&stray), 0);
}

TEST(Windows, WritingRules) {
    Term t;
    ASSERT_EQ(t.status(), 0);
    Window* w = win_make(80, 3, 80, 3, 0, 0);
    (void)fwputs(std::string(90, 'x'), w);
    EXPECT_EQ(w->cur_col, 79);
    EXPECT_EQ(w->cur_row, 0);
    EXPECT_EQ(fwgp(79, 0, w), 'x');
    EXPECT_EQ(fwgp(0, 1, w), ' ');

    Window* wrap = win_make(5, 3, 5, 3, 0, 5);
    wrap->flags |= wf_wrapline;
    (void)fwputs("abcdefg", wrap);
    EXPECT_EQ(fwgp(0, 1, wrap), 'f');
    EXPECT_EQ(wrap->cur_col, 2);
    (void)fwputs("\rZ\bY\n!", wrap);
    EXPECT_EQ(fwgp(0, 1, wrap), 'Y');
    EXPECT_EQ(fwgp(0, 2, wrap), '!');
    EXPECT_EQ(fwgp(99, 99, wrap), ' ');  // clamped into the buffer

    (void)fwat(1, 0, wrap);
    fwatr(2, wrap);
    (void)fwpc('Q', wrap);
    EXPECT_EQ(wrap->at(1, 0), cell_t('Q' | (2 << 8)));
    (void)fwat(0, 0, wrap);
    fwsetatr(1, 99, wrap);
    EXPECT_EQ(wrap->at(4, 0) >> 8, 1);
    fwcll(wrap);
    EXPECT_EQ(fwgp(0, 0, wrap), ' ');
    EXPECT_EQ(fwgp(0, 1, wrap), 'Y');
    (void)fwat(3, 1, wrap);
    fwcle(wrap);
    EXPECT_EQ(fwgp(0, 1, wrap), 'Y');
    EXPECT_EQ(fwgp(3, 1, wrap), ' ');
    EXPECT_EQ(fwgp(0, 2, wrap), ' ');
    EXPECT_EQ(wrap->cur_col, 3);
}

TEST(Windows, RingScrollShowsRowsInOrder) {
    Term t;
    ASSERT_EQ(t.status(), 0);
    Window* w = win_make(10, 3, 10, 3, 0, 0);
    (void)fwputs("one\ntwo\nthree", w);
    (void)fwputs("\nfour", w);
    EXPECT_EQ(w->rotation, 1);
    EXPECT_EQ(fwgp(0, 0, w), 'f');  // the oldest row holds the newest line
    (void)fwputs("\nfive\nsix", w);  // a full turn: in order again
    EXPECT_EQ(w->rotation, 0);
    (void)fwputs("\nseven", w);
    win_refresh();
    EXPECT_EQ(w->rotation, 0);
    EXPECT_EQ(image_row(0), "five");
    EXPECT_EQ(image_row(1), "six");
    EXPECT_EQ(image_row(2), "seven");
    EXPECT_EQ(w->cur_row, 2);

    Window* keep = win_make(10, 2, 10, 2, 0, 5);
    keep->flags |= wf_noscroll;
    (void)fwputs("a\nb\nc", keep);
    EXPECT_EQ(fwgp(0, 1, keep), 'c');
    EXPECT_EQ(fwgp(0, 0, keep), 'a');
}

TEST(Update, ChangedCellsOnly) {
    Term t;
    ASSERT_EQ(t.status(), 0);
    Window* w = win_make(80, 24, 80, 24, 0, 0);
    for (int r = 0; r < 24; ++r) {
        (void)fwat(0, r, w);
        (void)fwputs(std::string(80, char('a' + r % 26)), w);
    }
    win_refresh();
    (void)win_csset(0);  // as a key read leaves it
    (void)t.output();
    (void)fwat(40, 11, w);
    (void)fwpc('#', w);
    fwrefresh(w);
    EXPECT_EQ(t.output(), "<u>\x1b[12;41H#<n>");

    // A row that becomes blank is cleared with one clear-to-end-of-line.
    (void)fwat(0, 3, w);
    fwcll(w);
    fwrefresh(w);
    EXPECT_EQ(t.output(), "<u>\x1b[4;1H\x1b[K<n>");

    // Five blank rows at the bottom: one clear-to-end-of-screen.
    (void)fwat(0, 19, w);
    fwcle(w);
    fwrefresh(w);
    EXPECT_EQ(t.output(), "<u>\x1b[20;1H\x1b[J<n>");

    // Attribute 30 counts as 1; graphic 72 has no sequence: a space.
    (void)fwat(0, 0, w);
    fwatr(30, w);
    (void)fwpc('R', w);
    fwatr(0, w);
    (void)fwpc(128 + 72, w);
    (void)fwpc(128 + 2, w);
    fwrefresh(w);
    EXPECT_EQ(t.output(), "<u>\x1b[H\x1b[1;1H\x1b[7mR\x1b[m -<n>");

    // Nothing changed, nothing sent; a full redraw sends the same screen.
    fwrefresh(w);
    EXPECT_EQ(t.output(), "");
    std::vector<std::string> before;
    for (int r = 0; r < 24; ++r) before.push_back(image_row(r));
    win_redo();
    for (int r = 0; r < 24; ++r) EXPECT_EQ(image_row(r), before[r]) << r;
}

TEST(Update, CursorMotion) {
    Term t;
    ASSERT_EQ(t.status(), 0);
    W_curmove(10, 4);
    (void)t.output();
    W_curmove(0, 5);
    EXPECT_EQ(t.output(), "\r\n");
    W_curmove(0, 5);
    EXPECT_EQ(t.output(), "");
    W_curmove(99, 99);
    EXPECT_EQ(t.output(), "\x1b[24;80H");
    tcp_x = tcp_y = -1;
    W_curmove(0, 0);
    EXPECT_EQ(t.output(), "\x1b[H\x1b[1;1H");

    // A terminal without addressing moves step by step from home.
    std::string rel = wtest::ansi_description();
    auto line2 = rel.find('\n') + 1;
    rel.erase(line2, rel.find('|', line2) - line2);
    ASSERT_TRUE(read_description(rel));
    tcp_x = tcp_y = -1;
    W_curmove(0, 3);
    EXPECT_EQ(t.output(), "\x1b[H\x1b[3B");
    W_curmove(2, 3);
    EXPECT_EQ(t.output(), "\x1b[2C");
    W_curmove(1, 3);
    EXPECT_EQ(t.output(), "\b");
    W_curmove(5, 6);  // diagonal: nothing can be sent
    EXPECT_EQ(t.output(), "");
    EXPECT_EQ(tcp_x, 5);
    ASSERT_TRUE(read_description(wtest::ansi_description()));
}

TEST(Update, BellsAndCursorStyles) {
    Term t;
    ASSERT_EQ(t.status(), 0);
    tcp_x = 0;
    tcp_y = 23;
    (void)t.output();
    win_bell(12);
    EXPECT_EQ(t.output(), "<bell0>");
    win_bell(1);
    EXPECT_EQ(t.output(), "<bell1>");
    win_bell(5);
    EXPECT_EQ(t.output(), "<bell0>");
    term.bel_ary[3] = "a\001b";
    win_bell(3);
    EXPECT_EQ(t.output(), "ab");

    (void)win_csset(0);
    (void)t.output();
    for (int i = 0; i < 35; ++i) (void)win_cspush(i % 2 ? 1 : 2);
    (void)t.output();
    for (int i = 0; i < 35; ++i) EXPECT_EQ(win_cspop(), 0);
    EXPECT_EQ(win_cspop(), -1);
    // Only the first 31 pushes were saved: the pops restore those.
    std::string sent = t.output();
    EXPECT_TRUE(sent.ends_with("<n>")) << sent;
    EXPECT_EQ(win_csset(30), 0);  // beyond 24: style 0, already current
    EXPECT_EQ(t.output(), "");
}

TEST(Update, DominantWindowScrollsWithTheTerminal) {
    Term t;
    ASSERT_EQ(t.status(), 0);
    Window* w = win_make(80, 24, 80, 24, 0, 0);
    for (int r = 0; r < 24; ++r) {
        (void)fwat(0, r, w);
        (void)fwputs("row " + std::to_string(r), w);
    }
    win_refresh();
    (void)t.output();
    fwscroll(1, w);
    std::string sent = t.output();
    EXPECT_NE(sent.find("\x1b[24;80H\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("row 5"), std::string::npos) << "rows redrawn: " << sent;
    EXPECT_EQ(image_row(0), "row 1");
    EXPECT_EQ(image_row(22), "row 23");
    EXPECT_EQ(image_row(23), "");
}

}  // namespace
