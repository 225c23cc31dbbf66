// Windows: a stack of rectangles with cell buffers of their own.  Drawing
// writes into a buffer and marks the 8-column groups it touched; the screen
// update later merges the marks and sends what differs.
#include "w/wlib.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <unistd.h>

// Keeps the window stack and the cell buffers, and turns requests for text, scrolling, moving and
// resizing into buffer changes plus marks. Text passes through put_char or fwputs into the cells,
// newline and scroll_bottom deal with the row ends, and fixwin then raises, re-aims and refreshes
// the window as its flags ask. Calls that alter the stacking or the screen area of a window keep
// win_map in step and hand the affected area to wu_remap. Scrolling at the bottom leaves a buffer
// rotated, so fwat, fwscroll and the line calls put its rows in order first.
std::array<std::unique_ptr<Window>, max_windows> win_stak;
// Number of windows in use. Slots 0 to win_sp - 1 are filled without gaps, and each window's index
// equals its slot, with the topmost window at win_sp - 1.
int win_sp = 0;
Window* def_win = nullptr;
Window* curr_win = nullptr;
// Owned apart from win_stak, so on_stack is false for it. New windows copy its flags, attribute
// and cursor style.
std::unique_ptr<Window> main_win;
// One byte per screen cell, row after row. The low seven bits hold the owner's stack index, so a
// change of index must be carried into the map as well.
std::vector<std::uint8_t> win_map;
int win_dominant = -1;
int tcp_x = -1, tcp_y = -1;

namespace {

int scr_cols() { return term.size_x; }
int scr_rows() { return term.size_y; }

// Reads w->index before comparing the slot, so w must be null or point to a living window.
bool on_stack(const Window* w) {
    return w && w->index < win_sp && win_stak[w->index].get() == w;
}

// Raises a clean window to us_marked but leaves us_all alone, since a full redraw already includes
// the marked groups.
void mark_state(Window* w) {
    if (w->state == us_clean) w->state = us_marked;
}

// Marks the buffer cell (col, row) when it is in the view.
void mark_cell(Window* w, int col, int row) {
    int vc = col - w->org_col, vr = row - w->org_row;
    if (vc < 0 || vr < 0 || vc >= w->view_cols || vr >= w->view_rows) return;
    w->chmap[static_cast<std::size_t>(vr) * w->chmap_len + vc / 8] = 0xff;
    mark_state(w);
}

// Marks a run of n buffer cells from (col, row).
void mark_run(Window* w, int col, int row, int n) {
    int vr = row - w->org_row;
    if (n <= 0 || vr < 0 || vr >= w->view_rows) return;
    int first = std::max(col - w->org_col, 0);
    if (first >= w->view_cols || col + n - w->org_col <= 0) return;
    // The extra group covers a run that starts inside a group: 2 cells from view column 7 touch
    // groups 0 and 1, and (2 + 7) / 8 + 1 gives 2. Marking a group too many costs little, and the
    // loop stops at the row's end.
    int bytes = (n + 7) / 8 + 1;
    auto* line = &w->chmap[static_cast<std::size_t>(vr) * w->chmap_len];
    for (int b = first / 8; b < std::min(first / 8 + bytes, w->chmap_len); ++b) line[b] = 0xff;
    mark_state(w);
}

void blank_row(Window* w, int row, int from = 0) {
    std::fill_n(&w->at(from, row), w->buf_cols - from, blank_cell);
}

// True above 80 percent of the screen's cells: on 80 by 24 the limit is 1536, so a view of 78 by
// 22 with 1716 cells counts as big.
bool big_enough(const Window* w) {
    return w->view_cols * w->view_rows > 0.8 * scr_cols() * scr_rows();
}

void remap_with_border(const Window* w, int border) {
    (void)wu_remap(w->scr_col - border, w->scr_row - border, w->view_cols + 2 * border, w->view_rows + 2 * border);
}

// Adds `delta` to the owner of every map entry for which `pick` holds.
template <class Pick>
void shift_map(int delta, Pick pick) {
    for (auto& e : win_map) {
        if (e == 0xff) continue;
        int owner = e & 0x7f;
        if (pick(owner)) e = static_cast<std::uint8_t>((e & 0x80) | (owner + delta));
    }
}

void newline(Window* w);

// Handles a line feed on the last row. With wf_wraptop the cursor goes to row 0 and the old text
// stays; with wf_noscroll it returns to column 0 of the same row; otherwise the ring turns by one
// row.
void scroll_bottom(Window* w) {
    w->cur_col = 0;
    if (w->flags & wf_wraptop) {
        w->cur_row = 0;
        return;
    }
    if (w->flags & wf_noscroll) return;
    // The buffer becomes a ring: the newest row replaces the oldest.  After
    // a full turn the rows are in order again.
    if (++w->rotation >= w->buf_rows) w->rotation = 0;
    // With 4 rows and the cursor on row 3, successive scrolls give rotation 1, 2, 3, 0 and cursor
    // rows 0, 1, 2, 3. The cursor stays on the newest row, and the oldest is at index rotation.
    w->cur_row = w->rotation == 1 ? 0 : std::min(w->cur_row + 1, w->buf_rows - 1);
    blank_row(w, w->cur_row);
    w->state = us_all;
}

void newline(Window* w) {
    // In a rotated buffer the cursor is on the newest row, whatever its index, so a line feed must
    // scroll even when cur_row is small.
    if (w->cur_row >= w->buf_rows - 1 || w->rotation) {
        scroll_bottom(w);
        return;
    }
    w->cur_col = 0;
    ++w->cur_row;
}

// Compares the whole map byte with the index, so an entry with bit 0x80 set does not count as
// owned.
bool owns_screen_cell(const Window* w, int col, int row) {
    int x = w->scr_col + col - w->org_col, y = w->scr_row + row - w->org_row;
    if (x < 0 || y < 0 || x >= scr_cols() || y >= scr_rows()) return false;
    return win_map[static_cast<std::size_t>(y) * scr_cols() + x] == w->index;
}

// Writes one character, or acts on bell, backspace, return and line feed; other control codes are
// stored as cells. It neither raises nor refreshes the window, which fixwin does once the caller
// has finished.
void put_char(int c, Window* w) {
    c &= 0xff;
    switch (c) {
    case 7: win_bell(10); return;
    case 8:
        if (w->cur_col > 0) --w->cur_col;
        return;
    case 13: w->cur_col = 0; return;
    case 10: newline(w); return;
    default: break;
    }
    // The character is in the low byte and the attribute above it: 0x41 with attribute 7 becomes
    // 0x0741.
    w->at(w->cur_col, w->cur_row) = static_cast<cell_t>(c | (w->atr << 8));
    if (owns_screen_cell(w, w->cur_col, w->cur_row)) mark_cell(w, w->cur_col, w->cur_row);
    // Without wf_wrapline the cursor stays on the last column, and further characters replace the
    // one there.
    if (w->cur_col < w->buf_cols - 1) ++w->cur_col;
    else if (w->flags & wf_wrapline) newline(w);
}

// Gives the view origin that shows the cursor, unchanged if it is already visible. With view 20,
// buffer 100 and origin 0, cursor 30 gives 20; cursor 95 gives 85, which is cut to 80 so the view
// stays inside the buffer.
int keep_visible(int cur, int org, int view, int buf) {
    if (cur < org) org = 0;
    else if (cur >= org + view) org = cur - view / 2;
    return std::clamp(org, 0, std::max(buf - view, 0));
}

void fixwin(Window* w) {
    if ((w->flags & (wf_keepcursor | wf_raise)) && w->index != win_sp - 1) (void)fwtop(w);
    if (w->flags & wf_keepcursor) {
        int oc = keep_visible(w->cur_col, w->org_col, w->view_cols, w->buf_cols);
        int orow = keep_visible(w->cur_row, w->org_row, w->view_rows, w->buf_rows);
        if (oc != w->org_col || orow != w->org_row) {
            w->org_col = oc;
            w->org_row = orow;
            // The whole view now shows other cells, so marks for single groups would not be
            // enough.
            w->state = us_all;
        }
    }
    if (w->flags & wf_autorefresh) fwrefresh(w);
}

}  // namespace

// Puts the rotated rows of a ring back in order (without refreshing).
void wu_unwrap_cells(Window* w) {
    if (!w->rotation) return;
    // An exit here still restores a started terminal, because win_init has registered win_quit to
    // run at exit.
    if (!on_stack(w)) {
        (void)!write(2, "BAD WINDOW in fwunwrap (SCROLLGRP)\n", 35);
        std::exit(1);
    }
    int k = w->rotation;
    if (k < w->buf_rows / 2 && wu_can_shortcut(Shortcut::scroll, k, w)) wu_terminal_shift(Shortcut::scroll, k, w);
    // Row k is the oldest, so turning the buffer left by k rows brings it to the top.
    std::rotate(w->cells.begin(), w->cells.begin() + static_cast<std::ptrdiff_t>(k) * w->buf_cols, w->cells.end());
    // The cursor follows its row: with 4 rows, rotation 1 and cursor row 0, 0 + 4 - 1 gives 3, the
    // bottom row.
    w->cur_row = w->cur_row + w->buf_rows - k;
    if (w->cur_row >= w->buf_rows) w->cur_row -= w->buf_rows;
    w->rotation = 0;
    w->state = us_all;
}

void fwunwrap(Window* w) {
    // A buffer already in order returns without the cost of a refresh, so callers can unwrap
    // freely.
    if (!w->rotation) return;
    wu_unwrap_cells(w);
    win_refresh();
}

// Builds a window and puts it on top of the stack, or returns null when the stack is full,
// win_init has not made main_win, or memory runs out. The result belongs to win_stak and is
// released through fwkill or win_quit, not by the caller. Nothing is refreshed here.
Window* win_make(int buf_cols, int buf_rows, int view_cols, int view_rows, int col, int row) {
    if (win_sp >= max_windows || !main_win) return nullptr;
    std::unique_ptr<Window> w;
    try {
        w = std::make_unique<Window>();
        w->view_cols = std::clamp(view_cols, 1, scr_cols());
        w->view_rows = std::clamp(view_rows, 1, scr_rows());
        // The buffer is limited to 255 columns and rows but is never smaller than the view; the
        // view's origin limits in fwamove depend on that.
        w->buf_cols = std::max(std::min(buf_cols, 255), w->view_cols);
        w->buf_rows = std::max(std::min(buf_rows, 255), w->view_rows);
        w->cells.assign(static_cast<std::size_t>(w->buf_cols) * w->buf_rows, blank_cell);
        // Rounds up to whole groups: 80 columns need 10 bytes, 81 need 11.
        w->chmap_len = (w->buf_cols + 7) / 8;
        w->chmap.assign(static_cast<std::size_t>(w->chmap_len) * w->buf_rows + 10, 0);
    } catch (const std::bad_alloc&) {
        // Nothing has been placed on the stack yet, so a failed allocation leaves the library's
        // state unchanged.
        return nullptr;
    }
    w->flags = main_win->flags;
    w->atr = main_win->atr;
    w->cstyle = main_win->cstyle;
    int b = w->border();
    w->view_cols = std::min(w->view_cols, scr_cols() - 2 * b);
    w->view_rows = std::min(w->view_rows, scr_rows() - 2 * b);
    // Pulls the window back onto the screen with room for its border: 80 columns, a view of 30,
    // border 1 and col 60 give 49.
    w->scr_col = std::max(std::min({col, scr_cols() - w->view_cols - b, scr_cols() - b}), b);
    w->scr_row = std::max(std::min({row, scr_rows() - w->view_rows - b, scr_rows() - b}), b);
    w->index = static_cast<std::uint8_t>(win_sp);
    Window* raw = w.get();
    win_stak[win_sp++] = std::move(w);
    win_dominant = big_enough(raw) ? raw->index : -1;
    remap_with_border(raw, b);
    return raw;
}

int fwkill(Window* w) {
    if (!on_stack(w) || w == def_win || w == main_win.get()) return -1;
    int b = w->border();
    // The area is copied out now because the reset below destroys the window, and w must not be
    // used after it.
    int x = w->scr_col - b, y = w->scr_row - b, cols = w->view_cols + 2 * b, rows = w->view_rows + 2 * b;
    int idx = w->index;
    win_stak[idx].reset();
    for (int i = idx + 1; i < win_sp; ++i) {
        // Only the owning pointers move, so addresses held by callers for the other windows stay
        // valid while their indexes drop by one.
        win_stak[i - 1] = std::move(win_stak[i]);
        win_stak[i - 1]->index = static_cast<std::uint8_t>(i - 1);
    }
    --win_sp;
    shift_map(-1, [idx](int owner) { return owner > idx; });
    // The current window falls back to def_win even when another window was killed.
    curr_win = def_win;
    (void)wu_remap(x, y, cols, rows);
    win_dominant = -1;
    win_refresh();
    return 0;
}

// Moves the window to the highest slot and lowers those above it by one. The map is renumbered
// before the remap, so its entries agree with the new indexes.
int fwtop(Window* w) {
    if (!on_stack(w)) return -1;
    int idx = w->index, top = win_sp - 1;
    auto keep = std::move(win_stak[idx]);
    for (int i = idx + 1; i <= top; ++i) {
        win_stak[i - 1] = std::move(win_stak[i]);
        win_stak[i - 1]->index = static_cast<std::uint8_t>(i - 1);
    }
    shift_map(-1, [idx](int owner) { return owner > idx; });
    keep->index = static_cast<std::uint8_t>(top);
    win_stak[top] = std::move(keep);
    remap_with_border(w, w->border());
    win_dominant = big_enough(w) ? w->index : -1;
    return 0;
}

int fwbot(Window* w) {
    if (!on_stack(w)) return -1;
    int idx = w->index;
    auto keep = std::move(win_stak[idx]);
    for (int i = idx - 1; i >= 0; --i) {
        win_stak[i + 1] = std::move(win_stak[i]);
        win_stak[i + 1]->index = static_cast<std::uint8_t>(i + 1);
    }
    // The windows that were below have moved up one slot, so their map entries grow by one.
    shift_map(1, [idx](int owner) { return owner < idx; });
    keep->index = 0;
    win_stak[0] = std::move(keep);
    remap_with_border(w, w->border());
    win_dominant = -1;
    return 0;
}

void fwmove(int col, int row, Window* w) {
    int b = w->border();
    int old_x = w->scr_col, old_y = w->scr_row;
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires.
    w->scr_col = std::clamp(col, b, std::max(b, scr_cols() - w->view_cols - b));
    w->scr_row = std::clamp(row, b, std::max(b, scr_rows() - w->view_rows - b));
    (void)wu_remap(old_x - b, old_y - b, w->view_cols + 2 * b, w->view_rows + 2 * b);
    // Both areas are remapped: the old one shows what the window covered, the new one takes the
    // window in.
    remap_with_border(w, b);
}

void fwamove(int col, int row, Window* w) {
    w->org_col = std::clamp(col, 0, w->buf_cols - w->view_cols);
    w->org_row = std::clamp(row, 0, w->buf_rows - w->view_rows);
    w->state = us_all;
}

// Changes the view but not the buffer, so the text survives and the view can be no larger than the
// buffer. The origin returns to 0, 0.
void fwsize(int cols, int rows, Window* w) {
    int b = w->border();
    int old_cols = w->view_cols, old_rows = w->view_rows, old_x = w->scr_col, old_y = w->scr_row;
    w->view_cols = std::clamp(cols, 1, std::min(w->buf_cols, scr_cols() - 2 * b));
    w->view_rows = std::clamp(rows, 1, std::min(w->buf_rows, scr_rows() - 2 * b));
    // A window that would stick out is shifted left: at column 60 with 30 columns and a border on
    // an 80-column screen it moves to 49.
    if (w->scr_col + w->view_cols + b > scr_cols()) w->scr_col = scr_cols() - w->view_cols - b;
    if (w->scr_row + w->view_rows + b > scr_rows()) w->scr_row = scr_rows() - w->view_rows - b;
    w->org_col = w->org_row = 0;
    // Old marks refer to the former view, and us_all below makes them needless.
    std::fill(w->chmap.begin(), w->chmap.end(), 0);
    w->state = us_all;
    (void)wu_remap(old_x - b, old_y - b, old_cols + 2 * b, old_rows + 2 * b);
    remap_with_border(w, b);
}

int fwbox(Window* w) {
    if (!w || w->index >= win_sp) return -1;
    w->flags |= wf_boxed;
    // A border takes one cell on each side, so the view gives way when it fills the screen; the
    // buffer keeps its size.
    w->view_cols = std::min(w->view_cols, scr_cols() - 2);
    w->view_rows = std::min(w->view_rows, scr_rows() - 2);
    w->scr_col = std::max(std::min(w->scr_col, scr_cols() - 1 - w->view_cols), 1);
    w->scr_row = std::max(std::min(w->scr_row, scr_rows() - 1 - w->view_rows), 1);
    w->view_cols = std::min(w->view_cols, scr_cols() - 1 - w->scr_col);
    w->view_rows = std::min(w->view_rows, scr_rows() - 1 - w->scr_row);
    w->state = us_all;
    remap_with_border(w, 1);
    return 0;
}

int fwunbox(Window* w) {
    if (!w || w->index >= win_sp) return -1;
    // The default window keeps its border while it is narrower than the screen.
    if (w == def_win && w->view_cols < scr_cols()) return -1;
    bool was = w->flags & wf_boxed;
    w->flags &= static_cast<std::uint8_t>(~wf_boxed);
    // Remaps with the border the window had, so that the freed ring of cells is included.
    remap_with_border(w, was ? 1 : 0);
    return 0;
}

int fwat(int col, int row, Window* w) {
    if (!on_stack(w)) return -1;
    // Rows must be in order before the position is set, since unwrapping also moves cur_row.
    fwunwrap(w);
    w->cur_col = std::clamp(col, 0, w->buf_cols - 1);
    w->cur_row = std::clamp(row, 0, w->buf_rows - 1);
    fixwin(w);
    return 0;
}

int fwpc(int c, Window* w) {
    if (!on_stack(w)) return -1;
    put_char(c, w);
    fixwin(w);
    return 0;
}

// Splits the text into control characters, handled by put_char, and printable runs, which are
// copied and marked as a whole. The window is raised and refreshed once at the end, not per
// character.
int fwputs(std::string_view text, Window* w) {
    if (!on_stack(w)) return -1;
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) <= 31) {
            put_char(text[i++], w);
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && static_cast<unsigned char>(text[end]) > 31) ++end;
        while (i < end) {
            // At least 1, because the cursor never passes the last column, so the loop always
            // advances. With 80 columns, cursor 75 and 10 characters, 5 are written here and 5
            // after the newline.
            int room = w->buf_cols - w->cur_col;
            int n = static_cast<int>(std::min<std::size_t>(end - i, static_cast<std::size_t>(room)));
            for (int k = 0; k < n; ++k)
                w->at(w->cur_col + k, w->cur_row) =
                    static_cast<cell_t>(static_cast<unsigned char>(text[i + k]) | (w->atr << 8));
            mark_run(w, w->cur_col, w->cur_row, n);
            w->cur_col = std::min(w->cur_col + n, w->buf_cols - 1);
            i += static_cast<std::size_t>(n);
            if (i < end) {
                if (!(w->flags & wf_wrapline)) {
                    i = end;  // what does not fit is dropped
                    break;
                }
                newline(w);
            }
        }
    }
    fixwin(w);
    return 0;
}

// Recolours up to n cells from the cursor without moving it, cut off at the row's end. The
// characters stay: 0x0741 with attribute 0x1e becomes 0x1e41.
void fwsetatr(int attribute, int n, Window* w) {
    n = std::min(n, w->buf_cols - w->cur_col);
    for (int k = 0; k < n; ++k) {
        cell_t& c = w->at(w->cur_col + k, w->cur_row);
        c = static_cast<cell_t>((c & 0xff) | ((attribute & 0xff) << 8));
    }
    mark_run(w, w->cur_col, w->cur_row, n);
}

// Returns 1 when cleared and 0 for a window not on the stack, unlike the -1 of its neighbours. The
// cursor goes home.
int fwcls(Window* w) {
    if (!on_stack(w)) return 0;
    fwunwrap(w);
    std::fill(w->cells.begin(), w->cells.end(), blank_cell);
    w->cur_col = w->cur_row = 0;
    w->state = us_all;
    return 1;
}

void fwcll(Window* w) {
    fwunwrap(w);
    blank_row(w, w->cur_row, w->cur_col);
    mark_run(w, w->cur_col, w->cur_row, w->buf_cols - w->cur_col);
}

void fwcle(Window* w) {
    fwcll(w);
    // fwcll has already unwrapped the buffer, so the rows after cur_row are those below the
    // cursor.
    for (int r = w->cur_row + 1; r < w->buf_rows; ++r) {
        blank_row(w, r);
        mark_run(w, 0, r, w->buf_cols);
    }
}

// Positive n moves the text up, negative down. With 25 rows and n = 3, rows 3 to 24 go to 0 to 21
// and rows 22 to 24 are blanked. A distance of the full height or more becomes fwcls, which also
// homes the cursor.
void fwscroll(int n, Window* w) {
    fwunwrap(w);
    if (n == 0) {
        fwrefresh(w);
        return;
    }
    if (std::abs(n) >= w->buf_rows) {
        (void)fwcls(w);
        win_refresh();
        return;
    }
    (void)wu_shortcut(Shortcut::scroll, n, w);
    auto row_start = [w](int r) { return w->cells.begin() + static_cast<std::ptrdiff_t>(r) * w->buf_cols; };
    if (n > 0) {
        std::copy(row_start(n), w->cells.end(), w->cells.begin());
        for (int r = w->buf_rows - n; r < w->buf_rows; ++r) blank_row(w, r);
    } else {
        // Source and target overlap, so a downward move has to copy from the end.
        std::copy_backward(w->cells.begin(), row_start(w->buf_rows + n), w->cells.end());
        for (int r = 0; r < -n; ++r) blank_row(w, r);
    }
    w->state = us_all;
    win_refresh();
}

void fwpan(int n, Window* w) {
    fwunwrap(w);
    if (n == 0) return;
    if (std::abs(n) >= w->buf_cols) {
        (void)fwcls(w);
        win_refresh();
        return;
    }
    (void)wu_shortcut(Shortcut::pan, n, w);
    // Shifts the buffer as one long array, so cells cross row ends: with n = 2 and 80 columns, the
    // first two cells of a row land in columns 78 and 79 of the row above. The loop below blanks
    // those columns.
    auto& c = w->cells;
    if (n > 0) std::copy(c.begin() + n, c.end(), c.begin());
    else std::copy_backward(c.begin(), c.end() + n, c.end());
    for (int r = 0; r < w->buf_rows; ++r) {
        if (n > 0) std::fill_n(&w->at(w->buf_cols - n, r), n, blank_cell);
        else std::fill_n(&w->at(0, r), -n, blank_cell);
    }
    w->state = us_all;
    win_refresh();
}

void fwinsline(Window* w) {
    fwunwrap(w);
    (void)wu_shortcut(Shortcut::insline, 1, w);
    // Works from the bottom up so that a row is read before it is overwritten; the last row is
    // lost.
    for (int r = w->buf_rows - 1; r > w->cur_row; --r) std::copy_n(&w->at(0, r - 1), w->buf_cols, &w->at(0, r));
    blank_row(w, w->cur_row);
    w->state = us_all;
    win_refresh();
}

void fwdelline(Window* w) {
    fwunwrap(w);
    (void)wu_shortcut(Shortcut::delline, 1, w);
    for (int r = w->cur_row; r < w->buf_rows - 1; ++r) std::copy_n(&w->at(0, r + 1), w->buf_cols, &w->at(0, r));
    blank_row(w, w->buf_rows - 1);
    w->state = us_all;
    win_refresh();
}

// Returns the character without its attribute; positions outside the buffer are moved to the
// nearest edge.
int fwgp(int col, int row, Window* w) {
    col = std::clamp(col, 0, w->buf_cols - 1);
    row = std::clamp(row, 0, w->buf_rows - 1);
    return w->at(col, row) & 0xff;
}

// Stores a cell in the window and, when it is in view, at the same screen place in main_win. No
// mark is set and the cursor stays put.
void wu_dirpc(cell_t cell, Window* w) {
    w->at(w->cur_col, w->cur_row) = cell;
    int vc = w->cur_col - w->org_col, vr = w->cur_row - w->org_row;
    if (vc < 0 || vr < 0 || vc >= w->view_cols || vr >= w->view_rows) return;
    int x = w->scr_col + vc, y = w->scr_row + vr;
    if (x < scr_cols() && y < scr_rows()) main_win->at(x, y) = cell;
}
