// The screen update: windows' marks are merged into the screen image's
// change map, and only cells that differ from what the terminal shows are
// sent, with the cheapest cursor motions the description offers; trailing
// blanks become clear sequences.  Also bells and cursor styles.
#include "w/wlib.h"

#include <algorithm>

namespace {

// One bit per column gives 80 columns a row; cover() drops columns beyond that, while covered()
// trusts its caller to stay inside the row.
constexpr int cookie_row_bytes = 10;
constexpr int style_stack_size = 31;

// A row's flag is raised by w_fixmain when the row has marks and lowered by fixline once its
// changes are written out. A flag still up after fixline means the row's image is blank, and
// fixscn clears that row with a sequence.
std::array<std::uint8_t, max_rows> row_flags{};
// Bits stand for columns where a cell-taking sequence was put, or was tried without success. Such
// cells cannot be trusted to show their image cell, so fixline sends them again and
// wu_can_shortcut refuses to shift the screen.
std::array<std::array<std::uint8_t, cookie_row_bytes>, max_rows> cookie_map{};
// -1 means the terminal's style is unknown, so the next style_send goes out whatever its number.
int cs_current = -1;
std::array<int, style_stack_size> cs_stack{};
// May grow past style_stack_size: deeper levels are counted but not stored, which keeps pushes and
// pops paired.
int cs_depth = 0;
// -1 until the first cookie_repair works it out from the description; wu_reset_update sets it
// back.
int cookie_reach = -1;  // largest cells-before or after of a cell-taking attribute

int cols() { return term.size_x; }
int rows() { return term.size_y; }

// Dereferences main_win without a test, so callers must first know that it is set.
Window& img() { return *main_win; }
std::uint8_t* img_chrow(int r) { return &img().chmap[static_cast<std::size_t>(r) * img().chmap_len]; }

// Column 13 is bit 5 of byte 1 in its row. Places off the screen are ignored, so a window may hang
// over an edge.
void mark_screen(int x, int y) {
    if (x < 0 || y < 0 || x >= cols() || y >= rows()) return;
    img_chrow(y)[x / 8] |= static_cast<std::uint8_t>(1u << (x % 8));
}

void clear_chmap() { std::fill(img().chmap.begin(), img().chmap.end(), 0); }

// bad_atribs holds attribute numbers as characters, not as digits; 0 is plain text and never
// counts.
bool is_cookie_atr(int a) { return a > 0 && term.bad_atribs.find(static_cast<char>(a)) != std::string::npos; }

bool covered(int x, int r) { return cookie_map[r][x / 8] & (1u << (x % 8)); }
void cover(int x, int r) {
    if (x >= 0 && x < cookie_row_bytes * 8) cookie_map[r][x / 8] |= static_cast<std::uint8_t>(1u << (x % 8));
}
void empty_cookie_row(int r) { cookie_map[r].fill(0); }
bool cookies_on_screen() {
    for (int r = 0; r < rows(); ++r)
        for (auto b : cookie_map[r])
            if (b) return true;
    return false;
}

// Writing the bottom right cell would scroll a terminal with lc_scrolls set, so that cell is left
// out: on 80 x 24 the last row is 79 wide.
int row_width(int r) { return cols() - ((r == rows() - 1 && term.lc_scrolls) ? 1 : 0); }

bool row_blank(int r) {
    for (int x = 0; x < cols(); ++x)
        if (img().at(x, r) != blank_cell) return false;
    return true;
}

// What the screen cell (x, y) should show: its owner's cell, a border line,
// or a blank where no window is.
cell_t wanted_cell(int x, int y) {
    // The low seven bits are an index into win_stak and the high bit marks a border: 0x82 is the
    // border of window 2. The test for 0xff must come first, or an empty place would be taken for
    // the border of window 127.
    std::uint8_t owner = win_map[static_cast<std::size_t>(y) * cols() + x];
    if (owner == 0xff) return blank_cell;
    Window* w = win_stak[owner & 0x7f].get();
    if (!w) return blank_cell;
    if (owner & 0x80) {
        bool left = x < w->scr_col, right = x >= w->scr_col + w->view_cols;
        bool top = y < w->scr_row, bottom = y >= w->scr_row + w->view_rows;
        // Values from 128 up are graphics, which send_cell looks up in gd_ary: 129 is a side, 130
        // a top or bottom line, and 131 to 134 the corners clockwise from the top left.
        if (top) return left ? 131 : right ? 132 : 130;
        if (bottom) return left ? 134 : right ? 133 : 130;
        return 129;
    }
    // Screen place to buffer place: with scr_col 10 and org_col 5, screen column 12 shows buffer
    // column 7.
    return w->at(x - w->scr_col + w->org_col, y - w->scr_row + w->org_row);
}

// ---- sending cells ----

struct RowDraw {
    // While true, pr_char queues blanks in `held`. The first cell that is not blank releases them,
    // and if none comes fixline may drop them and let the whole row be cleared.
    bool hold = false;
    std::vector<int> held;  // columns of blanks held back
    // The attribute now switched on at the terminal by this drawer. It starts at 0, so whoever
    // finishes a row must switch it off before another RowDraw begins.
    int atr = 0;
    int row = 0;
};

// Keeps the result a valid index of atrib_ary: 30 becomes 1, and an attribute without an on
// sequence falls back to 1, or to 0 if 1 has none either.
int effective_atr(int a) {
    if (a == 0) return 0;
    if (a >= 25) a = 1;
    if (term.atrib_ary[a].on.empty()) return term.atrib_ary[1].on.empty() ? 0 : 1;
    return a;
}

void send_cell(RowDraw& d, int x, cell_t cell) {
    W_curmove(x, d.row);
    int a = effective_atr(cell >> 8);
    if (a != d.atr) {
        // The old attribute ends before the new one starts. Cell-taking attributes are passed over
        // here, since their sequences need cells of their own and cookie_repair places them.
        if (d.atr && !is_cookie_atr(d.atr)) w_puts(term.atrib_ary[d.atr].off);
        if (a && !is_cookie_atr(a)) w_puts(term.atrib_ary[a].on);
        d.atr = a;
    }
    int ch = cell & 0xff;
    if (ch >= 128) {
        int g = ch - 128;
        // Character 130 sends gd_ary[2]. A graphic without a sequence becomes a space, so that one
        // cell is still filled and the column count stays right.
        if (g < 127 && !term.gd_ary[g].empty()) w_puts(term.gd_ary[g]);
        else w_putc(' ');
    } else {
        w_putc(ch);
    }
    // A cursor pushed past the last column may have wrapped: its place is
    // no longer known.
    if (tcp_x >= 0 && ++tcp_x >= cols()) tcp_x = -1;
}

void release_held(RowDraw& d) {
    d.hold = false;
    // `hold` is already false, and send_cell is called directly, so the blanks cannot be queued
    // again.
    for (int x : d.held) send_cell(d, x, blank_cell);
    d.held.clear();
}

void pr_char(RowDraw& d, int x, cell_t cell) {
    if (d.hold) {
        if (cell == blank_cell) {
            d.held.push_back(x);
            return;
        }
        release_held(d);
    }
    send_cell(d, x, cell);
}

// ---- clearing ----

void clear_eol(int r) {
    empty_cookie_row(r);
    if (!term.do_eol.empty()) {
        w_puts(term.do_eol);
    } else {
        w_puts(std::string(static_cast<std::size_t>(row_width(r)), ' '));
    }
    tcp_x = -1;
}

void clear_eos() {
    // Clearing starts at the cursor's row, so callers move there first; an unknown row is taken as
    // the top.
    int from = std::max(tcp_y, 0);
    for (int r = from; r < rows(); ++r) empty_cookie_row(r);
    if (!term.do_eos.empty()) {
        w_puts(term.do_eos);
        tcp_x = tcp_y = -1;
        return;
    }
    // Without do_eos the rows are cleared one by one, and clear_eol chooses between its sequence
    // and spaces.
    for (int r = from; r < rows(); ++r) {
        W_curmove(0, r);
        clear_eol(r);
    }
}

void clear_screen() {
    if (!term.do_cls.empty()) {
        w_puts(term.do_cls);
        // The clear sequence is taken to leave the cursor at the top left, so no motion is needed
        // afterwards.
        tcp_x = tcp_y = 0;
        for (auto& row : cookie_map) row.fill(0);
        return;
    }
    W_curmove(0, 0);
    clear_eos();
}

// Looks for the largest block at the bottom that one clear can handle. Rows already blank may join
// it when a clear sequence exists: with 20 and 23 flagged, 21 and 22 blank and 19 holding text,
// count is 4 and one clear from row 20 does it.
void fixscn() {
    bool have_clear = !term.do_cls.empty() || !term.do_eos.empty();
    int count = 0;
    for (int r = rows() - 1; r >= 0; --r) {
        if (row_flags[r] || (have_clear && row_blank(r))) ++count;
        else break;
    }
    if (count == rows()) {
        clear_screen();
    } else if (count > 0) {
        W_curmove(0, rows() - count);
        clear_eos();
    }
    // Flagged rows above the block are cleared singly, because rows with text lie between them and
    // the bottom.
    for (int r = rows() - count - 1; r >= 0; --r) {
        if (!row_flags[r]) continue;
        W_curmove(0, r);
        clear_eol(r);
    }
    row_flags.fill(0);
}

// ---- cell-taking attributes ----

bool can_take(int x, int n, int r, int level) {
    if (x < 0 || x + n > row_width(r)) return false;
    for (int k = 0; k < n; ++k) {
        if (covered(x + k, r)) return false;
        cell_t c = img().at(x + k, r);
        int ch = c & 0xff;
        if (level == 0 && ch != ' ') return false;
        if (level == 1 && ch >= 128) return false;
    }
    return true;
}

void send_at(int x, int r, const std::string& seq) {
    W_curmove(x, r);
    w_puts(seq);
    // The sequence takes cells of its own, so the column it ends on is not relied on.
    tcp_x = -1;
}

// Works from the image, so fixline must have stored the row's new cells first. It paints over the
// old sequences, empties the row's map, then places sequences anew around each run of one
// cell-taking attribute.
void cookie_repair(int r) {
    if (cookie_reach < 0) {
        cookie_reach = 0;
        for (char a : term.bad_atribs) {
            const auto& row = term.atrib_ary[static_cast<unsigned char>(a)];
            cookie_reach = std::max({cookie_reach, int(row.before), int(row.after)});
        }
    }
    RowDraw d;
    d.row = r;
    for (int x = 0; x < row_width(r); ++x) {
        if (!covered(x, r)) continue;
        // A covered column may start a sequence, so the cells it could reach are painted too: with
        // a reach of 2, column 10 repaints 10 and 11.
        for (int k = x; k < std::min(x + cookie_reach, row_width(r)); ++k) send_cell(d, k, img().at(k, r));
    }
    if (d.atr && !is_cookie_atr(d.atr)) w_puts(term.atrib_ary[d.atr].off);
    empty_cookie_row(r);
    int width = row_width(r);
    for (int start = 0; start < width;) {
        int a = img().at(start, r) >> 8;
        if (!is_cookie_atr(a)) {
            ++start;
            continue;
        }
        // `end` is one past the run: cells 10 to 14 give start 10 and end 15.
        int end = start;
        while (end < width && (img().at(end, r) >> 8) == a) ++end;
        const auto& row = term.atrib_ary[a];
        int before = row.before, after = row.after;
        if (before && after) {
            int on_x = -1, off_x = -1;
            // Tries places from just before the run rightwards into it. For start 10 and before 1
            // these are columns 9 and 10.
            for (int t = 0, x = start - before; t < 2 * before; ++t, ++x) {
                if (can_take(x, before, r, row.cover)) {
                    on_x = x;
                    break;
                }
                // A place that could not be taken is covered as well, so a later change there
                // makes fixline run the repair again.
                cover(x, r);
            }
            // The off sequence is sought from behind the run leftwards: for end 15 and after 1,
            // column 15 and then 14.
            for (int t = 0, x = end + after - 1; t < 2 * after; ++t, --x) {
                if (can_take(x, after, r, row.cover)) {
                    off_x = x;
                    break;
                }
                cover(x, r);
            }
            // Both sequences must fit without overlapping, or the run stays plain. Off goes out
            // before on, so the end is already in place when the attribute starts.
            if (on_x >= 0 && off_x >= 0 && on_x + before <= off_x) {
                send_at(off_x, r, row.off);
                send_at(on_x, r, row.on);
                for (int k = 0; k < before; ++k) cover(on_x + k, r);
                for (int k = 0; k < after; ++k) cover(off_x + k, r);
            }
        }
        start = end;
    }
}

void fixline(int r) {
    RowDraw d;
    d.row = r;
    // Blanks are held back just when do_eol exists; otherwise the row is settled by writing and
    // leaves nothing for fixscn.
    d.hold = !term.do_eol.empty();
    bool cookies = !term.bad_atribs.empty(), repair = false;
    int width = row_width(r);
    const std::uint8_t* ch = img_chrow(r);
    for (int g = 0; g < img().chmap_len; ++g) {
        if (!ch[g]) continue;
        for (int bit = 0; bit < 8; ++bit) {
            int x = g * 8 + bit;
            // Bits past the usable width are skipped, among them the bottom right cell of a
            // scrolling terminal.
            if (x >= width) break;
            if (!(ch[g] & (1u << bit))) continue;
            cell_t want = wanted_cell(x, r);
            cell_t& have = img().at(x, r);
            if (cookies) {
                cell_t cw = want, chv = have;
                // When either side has a cell-taking attribute, only the characters are compared:
                // the attribute's change is shown by cookie_repair, not by sending the cell again.
                if (is_cookie_atr(want >> 8) || is_cookie_atr(have >> 8)) {
                    cw &= 0xff;
                    chv &= 0xff;
                    repair = true;
                }
                // A covered cell may show a sequence instead of its character, so it is sent even
                // if the image already agrees.
                bool always = covered(x, r);
                if (always) repair = true;
                if (always || cw != chv) pr_char(d, x, want);
                // The image is updated at once, since row_blank and cookie_repair below judge the
                // row by it.
                have = want;
            } else if (want != have) {
                pr_char(d, x, want);
                have = want;
            }
        }
    }
    // Held blanks must be written if the row still shows something. On a wholly blank row they are
    // dropped and the flag stays up for fixscn.
    if (d.hold && !row_blank(r)) release_held(d);
    d.held.clear();
    if (d.atr && !is_cookie_atr(d.atr)) w_puts(term.atrib_ary[d.atr].off);
    if (!d.hold) row_flags[r] = 0;
    // Comes last, after the ordinary attribute is switched off and the image holds the whole new
    // row.
    if (repair) cookie_repair(r);
}

// ---- cursor motion ----

void repeat(const std::string& seq, int n) {
    for (int i = 0; i < n; ++i) w_puts(seq);
}

// Takes places counted from 0. With strange_term 1 both go out as raw bytes counted from 1;
// otherwise the description's constants are added, so with both at 1, column 0 and row 4 print as
// 1 and 5, row first unless cur_order is set.
void absolute_move(int col, int row) {
    if (term.strange_term == 1) {
        w_putc('\033');
        w_putc('G');
        w_putc(col + 1);
        w_putc(row + 1);
        return;
    }
    int c = col + term.xplus_const, r = row + term.yplus_const;
    w_puts(term.cur_order ? term.mov_cur.print(c, r) : term.mov_cur.print(r, c));
}

void vertical(int from, int to) {
    int n = std::abs(to - from);
    // A motion that takes a count is preferred to repeating the single step.
    if (to < from) {
        if (!term.go_upx.empty()) w_puts(term.go_upx.print(n));
        else repeat(term.go_up, n);
    } else {
        if (!term.go_dnx.empty()) w_puts(term.go_dnx.print(n));
        else repeat(term.go_dn, n);
    }
}

void horizontal(int from, int to) {
    int n = std::abs(to - from);
    if (to > from) {
        if (!term.go_rtx.empty()) w_puts(term.go_rtx.print(n));
        else if (!term.go_rt.empty()) repeat(term.go_rt, n);
        else w_puts(std::string(static_cast<std::size_t>(n), ' '));
        return;
    }
    // With no way left, a carriage return gives column 0 and the rest is a move right: from 40 to
    // 3 sends the return and then three columns. The inner call has to > from, so it cannot come
    // back here.
    if (term.go_lft.empty() && term.go_lftx.empty()) {
        w_putc('\r');
        if (to > 0) horizontal(0, to);
    } else if (!term.go_lftx.empty()) {
        w_puts(term.go_lftx.print(n));
    } else {
        repeat(term.go_lft, n);
    }
}

void style_send(int n) {
    if (n != cs_current) w_puts(term.curstyle[n]);
    cs_current = n;
}

}  // namespace

// Works out anew who owns each cell of the rectangle and marks it for redrawing. Must follow a
// change in a window's place, size or order; returns -1 if no part of the rectangle is on the
// screen.
int wu_remap(int col, int row, int ncols, int nrows) {
    if (!main_win) return -1;
    int x0 = std::max(col, 0), y0 = std::max(row, 0);
    int x1 = std::min(col + ncols, cols()), y1 = std::min(row + nrows, rows());
    if (x0 >= x1 || y0 >= y1) return -1;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            std::uint8_t owner = 0xff;
            // Later windows lie on top, so the search runs from the end of the stack and stops at
            // the first whose view or border holds the cell.
            for (int i = win_sp - 1; i >= 0; --i) {
                const Window& w = *win_stak[i];
                int b = w.border();
                bool in_view = x >= w.scr_col && x < w.scr_col + w.view_cols && y >= w.scr_row &&
                               y < w.scr_row + w.view_rows;
                if (in_view) {
                    owner = static_cast<std::uint8_t>(i);
                    break;
                }
                if (b && x >= w.scr_col - 1 && x <= w.scr_col + w.view_cols && y >= w.scr_row - 1 &&
                    y <= w.scr_row + w.view_rows) {
                    owner = static_cast<std::uint8_t>(i + 128);
                    break;
                }
            }
            win_map[static_cast<std::size_t>(y) * cols() + x] = owner;
            mark_screen(x, y);
        }
    }
    // Without this w_fixmain would return before looking at the marks; a stronger state is kept.
    if (img().state == us_clean) img().state = us_marked;
    return 0;
}

// Moves a window's marks to the screen image and clears them. The image's state is left alone, so
// callers must raise it themselves.
void wu_update(Window* w) {
    if (w->state == us_clean) return;
    bool all = w->state == us_all;
    for (int vr = 0; vr < w->view_rows; ++vr) {
        auto* line = &w->chmap[static_cast<std::size_t>(vr) * w->chmap_len];
        for (int k = 0; k < w->chmap_len; ++k) {
            if (!all && !line[k]) continue;
            line[k] = 0;
            // One set bit marks its whole byte, which is harmless as fixline compares cells: with
            // scr_col 10, byte 1 marks screen columns 18 to 25.
            for (int c = 8 * k; c < std::min(8 * k + 8, w->view_cols); ++c)
                mark_screen(w->scr_col + c, w->scr_row + vr);
        }
    }
    w->state = us_clean;
}

// Brings the terminal up to the image's marks. Rows are written first, the blank ones left over
// are cleared by fixscn, and the change map is emptied last because fixline reads it. Cursor style
// 1 is asked for meanwhile and the former one afterwards.
void w_fixmain() {
    if (!main_win) return;
    Window& m = img();
    if (m.state == us_clean) return;
    if (m.state == us_clear) {
        m.state = us_clean;
        wu_clearscreen();
        return;
    }
    (void)win_cspush(1);
    if (m.state == us_all) {
        for (int r = 0; r < rows(); ++r) {
            // All bits are set, but fixline still sends just the cells that differ from the image.
            std::fill_n(img_chrow(r), m.chmap_len, 0xff);
            row_flags[r] = 1;
        }
    } else {
        for (int r = 0; r < rows(); ++r) {
            const auto* ch = img_chrow(r);
            row_flags[r] = std::any_of(ch, ch + m.chmap_len, [](std::uint8_t b) { return b != 0; }) ? 1 : 0;
        }
    }
    m.state = us_clean;
    for (int r = 0; r < rows(); ++r)
        if (row_flags[r]) fixline(r);
    if (std::any_of(row_flags.begin(), row_flags.begin() + rows(), [](std::uint8_t f) { return f != 0; })) fixscn();
    clear_chmap();
    (void)win_cspop();
}

// Blanks terminal and image together so that they agree. The windows keep their states, so a
// caller wanting their contents back must mark them, as win_redo does.
void wu_clearscreen() {
    clear_screen();
    clear_chmap();
    std::fill(img().cells.begin(), img().cells.end(), blank_cell);
}

void fwrefresh(Window* w) {
    if (!main_win) return;
    if (w->state != us_clean || w->rotation) {
        wu_unwrap_cells(w);
        wu_update(w);
        if (img().state == us_clean) img().state = us_marked;
    }
    // An unchanged window can still lead to output here, when wu_remap has left marks in the
    // image.
    if (img().state == us_clean) return;
    w_fixmain();
    w_flush();
}

void win_refresh() {
    if (!main_win) return;
    bool changed = img().state != us_clean;
    for (int i = 0; i < win_sp; ++i) {
        Window* w = win_stak[i].get();
        wu_unwrap_cells(w);
        if (w->state != us_clean) {
            wu_update(w);
            changed = true;
        }
    }
    if (!changed) return;
    if (img().state == us_clean) img().state = us_marked;
    // Forgetting the cursor makes W_curmove send a real motion, so drawing starts from a known
    // place.
    tcp_x = tcp_y = -1;
    W_curmove(0, 0);
    w_fixmain();
    w_flush();
}

void win_redo() {
    if (!main_win) return;
    // The clear must come before the windows are marked: only against a blank image does each cell
    // that is not blank count as different and get sent.
    img().state = us_clear;
    w_fixmain();
    for (int i = 0; i < win_sp; ++i) win_stak[i]->state = us_all;
    win_refresh();
}

void fwsetcursor(Window* w) {
    if (!main_win) return;
    int x = std::clamp(w->scr_col + w->cur_col - w->org_col, 0, cols() - 1);
    int y = std::clamp(w->scr_row + w->cur_row - w->org_row, 0, rows() - 1);
    W_curmove(x, y);
    // The map holds the plain index just in the window's view. Under another window, or on a
    // border, the entry differs and style 2 is used.
    bool own = win_map[static_cast<std::size_t>(y) * cols() + x] == w->index;
    (void)win_csset(own ? w->cstyle : 2);
}

void W_curmove(int col, int row) {
    col = std::clamp(col, 0, std::max(cols() - 1, 0));
    row = std::clamp(row, 0, std::max(rows() - 1, 0));
    if (col == tcp_x && row == tcp_y) return;
    bool lost = tcp_x < 0 || tcp_y < 0;
    // Neither mov_cur nor a strange_term is there, so home and step motions must do.
    bool relative_only = term.strange_term == 0 && term.mov_cur.empty();
    if (!term.go_home.empty() && col == 0 && row == 0) {
        w_puts(term.go_home);
        if (relative_only) {
            tcp_x = tcp_y = 0;
            return;
        }
    }
    if (!relative_only && lost) {
        absolute_move(col, row);
    } else {
        // Steps need a known start, and home provides one at column 0, row 0.
        if (relative_only && lost) {
            if (!term.go_home.empty()) {
                w_puts(term.go_home);
                tcp_x = tcp_y = 0;
                lost = false;
            }
        }
        if (lost) {
            // Nowhere to move from: the place is taken as reached.
        } else if (col == 0 && row == tcp_y + 1 && !term.go_nl.empty()) {
            w_puts(term.go_nl);
        } else if (!relative_only) {
            absolute_move(col, row);
        } else if (row != tcp_y && col != tcp_x) {
            // A relative-only terminal cannot make a diagonal step.
        } else if (row != tcp_y) {
            // The short single step is tried first; vertical() handles longer ways and a missing
            // step.
            if (row == tcp_y - 1 && !term.go_up.empty()) w_puts(term.go_up);
            else if (row == tcp_y + 1 && !term.go_dn.empty()) w_puts(term.go_dn);
            else vertical(tcp_y, row);
        } else if (col != tcp_x) {
            if (col == tcp_x - 1 && !term.go_lft.empty()) w_puts(term.go_lft);
            else if (col == tcp_x + 1 && !term.go_rt.empty()) w_puts(term.go_rt);
            else horizontal(tcp_x, col);
        }
    }
    tcp_x = col;
    tcp_y = row;
}

// Numbers outside 0 to 9 and bells without a sequence use bell 0; if that is empty too, nothing is
// sent and the cursor stays.
void win_bell(int n) {
    if (n < 0 || n > 9) n = 0;
    const std::string* seq = &term.bel_ary[n];
    if (seq->empty()) seq = &term.bel_ary[0];
    if (seq->empty()) return;
    W_curmove(0, rows() - 1);
    w_flush();
    for (char c : *seq) {
        // Byte 1 is not sent: it flushes what came before, splitting the sequence into separate
        // writes.
        if (c == 1) w_flush();
        else w_putc(c);
    }
    w_flush();
}

// A style that is out of range or not offered becomes 0. If 0 has no sequence either, nothing is
// sent and cs_current keeps its value.
int win_csset(int n) {
    if (n < 0 || n > 24) n = 0;
    if (term.curstyle[n].empty()) n = 0;
    if (term.curstyle[0].empty() && n == 0) return 0;
    style_send(n);
    return 0;
}

int win_cspush(int n) {
    if (cs_depth < style_stack_size) {
        cs_stack[cs_depth] = cs_current;
        (void)win_csset(n);
    }
    ++cs_depth;
    return 0;
}

int win_cspop() {
    if (cs_depth == 0) return -1;
    --cs_depth;
    // Nothing is sent for a level that was too deep to store, or when the saved style was unknown
    // (-1).
    if (cs_depth < style_stack_size && cs_stack[cs_depth] >= 0) (void)win_csset(cs_stack[cs_depth]);
    return 0;
}

// Forgets what was believed about the terminal, so the next output assumes nothing. Needed when
// the description changes, as cookie_reach was worked out from the old one.
void wu_reset_update() {
    cs_current = -1;
    cs_depth = 0;
    cookie_reach = -1;
    row_flags.fill(0);
    for (auto& row : cookie_map) row.fill(0);
    tcp_x = tcp_y = -1;
    win_dominant = -1;
}

bool wu_can_shortcut(Shortcut op, int n, Window* w) {
    if (!main_win || cookies_on_screen()) return false;
    switch (op) {
    case Shortcut::pan:
        if (term.do_pan.empty() || term.do_unpan.empty()) return false;
        break;
    case Shortcut::insline:
        if (term.do_insline.empty()) return false;
        break;
    case Shortcut::delline:
        if (term.do_delline.empty()) return false;
        break;
    case Shortcut::scroll:
        if (n < 0 && term.do_unscroll.empty()) return false;
        // A terminal without do_scroll can still scroll up if writing its last cell scrolls it.
        if (n > 0 && term.do_scroll.empty() && !term.lc_scrolls) return false;
        break;
    }
    // The window must own more than four fifths of the screen: on 80 x 24, fewer than 384 map
    // entries may differ. A found window is remembered, while -1 makes the next call count again.
    if (win_dominant == -1) {
        long others = std::count_if(win_map.begin(), win_map.end(), [w](std::uint8_t e) { return e != w->index; });
        if (others < static_cast<long>(0.2 * cols() * rows())) win_dominant = w->index;
    }
    return win_dominant == w->index;
}

// Shifts the image's cells as the terminal shifts its own, so the two still match. Image and
// terminal must agree beforehand, and wu_can_shortcut must have found the needed sequence.
void wu_terminal_shift(Shortcut op, int n, Window* w) {
    Window& m = img();
    auto row_it = [&m](int r) { return m.cells.begin() + static_cast<std::ptrdiff_t>(r) * m.buf_cols; };
    auto blank_rows = [&](int from, int to) { std::fill(row_it(from), row_it(to), blank_cell); };
    int sr = std::clamp(w->scr_row + w->cur_row - w->org_row, 0, rows() - 1);
    switch (op) {
    case Shortcut::pan:
        if (n > 0) {
            std::copy(m.cells.begin() + n, m.cells.end(), m.cells.begin());
            std::fill(m.cells.end() - n, m.cells.end(), blank_cell);
            repeat(term.do_pan, n);
        } else {
            std::copy_backward(m.cells.begin(), m.cells.end() + n, m.cells.end());
            std::fill(m.cells.begin(), m.cells.begin() - n, blank_cell);
            repeat(term.do_unpan, -n);
        }
        break;
    case Shortcut::insline:
        // Rows overlap and move to higher places, hence the backward copy: with sr 5 of 24, rows 5
        // to 22 become 6 to 23 and the old last row is lost.
        std::copy_backward(row_it(sr), row_it(rows() - 1), row_it(rows()));
        blank_rows(sr, sr + 1);
        W_curmove(0, sr);
        w_puts(term.do_insline);
        break;
    case Shortcut::delline:
        std::copy(row_it(sr + 1), row_it(rows()), row_it(sr));
        blank_rows(rows() - 1, rows());
        W_curmove(0, sr);
        w_puts(term.do_delline);
        break;
    case Shortcut::scroll:
        if (n > 0) {
            n = std::min(n, rows());
            std::copy(row_it(n), row_it(rows()), row_it(0));
            blank_rows(rows() - n, rows());
            for (int i = 0; i < n; ++i) {
                // Scrolling is triggered from the bottom right cell, so the cursor goes back there
                // for each line; forgetting its place afterwards forces that motion.
                W_curmove(cols() - 1, rows() - 1);
                if (!term.do_scroll.empty()) w_puts(term.do_scroll);
                else w_putc(' ');
                tcp_x = tcp_y = -1;
            }
        } else {
            n = std::min(-n, rows());
            std::copy_backward(row_it(0), row_it(rows() - n), row_it(rows()));
            blank_rows(0, n);
            repeat(term.do_unscroll, n);
        }
        break;
    }
    tcp_x = tcp_y = -1;
    // The windows' new contents are compared over the whole screen at the next update, but cells
    // the shift already put right are not sent.
    m.state = us_all;
}

bool wu_shortcut(Shortcut op, int n, Window* w) {
    if (!wu_can_shortcut(op, n, w)) return false;
    // Pending changes go out first, so that the shift starts with image and terminal in agreement.
    // On false nothing was sent.
    win_refresh();
    wu_terminal_shift(op, n, w);
    return true;
}
