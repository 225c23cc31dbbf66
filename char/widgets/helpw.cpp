// The help text widget: a text with attribute escapes wrapped to the
// window, stepped through reference by reference (or, without references,
// line by line in text mode), a reference chosen with space.
#include "char/widgets/widgets.h"

#include <algorithm>
#include <cstring>

namespace {

// Wraps a text into lines and keeps a cursor on it, either on one of its references or on a single
// byte. kvlHelpFigureEntries builds the line and reference tables from the text and the window
// width; cursor movement and drawing read those tables, so it has to run first after a change of
// text or references. Keys come in through kvlHelpMove, which changes top and the cursor fields
// according to the mode and then redraws with kvlRealizeHelp. Layout and drawing both step through
// the text with step_at, which keeps them agreed on the bytes that take a column.
constexpr int kPage = 15;
constexpr int kPagingLines = 17;  // fewer lines than this do not page

// What a text byte at `pos` is: how many bytes it takes, whether it takes
// a column, and how it changes the escape attribute in force (-1: none).
struct Step {
    int bytes = 1;
    bool shown = true;
    int attr = -1;
};

// With an attribute in force a '~' is one byte that ends it; otherwise it opens one together with
// the letter after it. In "~Uab~c" the first step takes 2 bytes and sets 2, a and b take a column
// each, the lone '~' takes 1 byte and sets 0, and c is plain again. A caller must therefore know
// the attribute in force where it starts. A '~' before another letter, or at the end of the text,
// is shown as itself.
Step step_at(const char* text, int pos, int n, int in_force) {
    if (text[pos] != '~') return {};
    if (in_force != 0) return {1, false, 0};
    const char next = pos + 1 < n ? text[pos + 1] : 0;
    if (next == 'U') return {2, false, 2};
    if (next == 'R') return {2, false, 1};
    if (next == 'B') return {2, false, 0};
    return {};
}

int text_len(const Help* h) { return h->text ? static_cast<int>(std::strlen(h->text)) : 0; }

int line_len(const Help* h, int line) { return h->line_len[static_cast<std::size_t>(line)]; }

// The cursor's line becomes the top line, so text mode scrolls with each line step. Columns count
// from 1, and the offset is held within the line while cursor_col keeps the column asked for: on a
// line starting at 40 with 10 bytes, column 25 gives offset 49. An empty line gives its own start.
void set_text_cursor(Help* h, int line, int col) {
    h->cursor_line = h->top = line;
    h->cursor_col = col;
    const int start = h->line_start[static_cast<std::size_t>(line)];
    h->cursor_offset = start + std::max(std::min(col, line_len(h, line)) - 1, 0);
}

// Reads the position from the tables, so they must be figured first. The clamp covers a reference
// list that has become shorter; top is left to the caller.
void to_reference(Help* h) {
    if (h->nrefs <= 0) return;
    h->current = std::clamp(h->current, 0, h->nrefs - 1);
    const auto c = static_cast<std::size_t>(h->current);
    h->cursor_line = h->ref_line[c];
    h->cursor_col = h->ref_col[c];
    h->cursor_offset = h->refs[c].offset;
}

int ref_at(const Help* h, int pos) {
    for (int r = 0; r < h->nrefs; ++r)
        if (pos >= h->refs[r].offset && pos < h->refs[r].offset + h->refs[r].length) return r;
    return -1;
}

void kvlRealizeHelp(Widget* w) {
    auto* h = static_cast<Help*>(w);
    Window* win = h->win;
    (void)fwcls(win);
    kvlWidgetDrawFrame(h, 1);
    const int n = text_len(h), width = win->view_cols, height = win->view_rows;
    int in_force = 0;
    for (int line = 0; line < h->nlines; ++line) {
        const int row = line - h->top + 1;
        const int start = h->line_start[static_cast<std::size_t>(line)], end = start + line_len(h, line);
        // Escapes between lines (none are there: breaks are at blanks and
        // newlines) keep their attribute across the break.
        int col = 2;
        for (int pos = start; pos < end && pos < n;) {
            const Step s = step_at(h->text, pos, n, in_force);
            if (s.attr >= 0) in_force = s.attr;
            if (s.shown && row >= 1 && row < height - 1 && col < width - 1) {
                // In text mode only the byte under the cursor is marked; otherwise a reference
                // overrides the escape attribute, with 1 for the current one and 0 for the others.
                int attr = in_force;
                if (h->text_mode) {
                    if (pos == h->cursor_offset) attr = 1;
                } else if (int r = ref_at(h, pos); r >= 0) {
                    attr = r == h->current ? 1 : 0;
                }
                fwatr(attr, win);
                (void)fwat(col, row, win);
                (void)fwpc(static_cast<unsigned char>(h->text[pos]), win);
                fwatr(0, win);
            }
            if (s.shown) ++col;
            pos += s.bytes;
        }
    }
}

// Drawing puts column 1 of a line at screen column 2, hence the + 1. The lower bounds matter when
// the cursor's line lies above top or its column is 0.
void kvlCursorHelp(Widget* w) {
    auto* h = static_cast<Help*>(w);
    (void)fwat(std::max(h->cursor_col + 1, 1), std::max(h->cursor_line - h->top + 1, 1), h->win);
}

// The callback runs before the tables are cleared, so a handler still finds them filled. The text
// and the references are not freed here.
void kvlDestroyHelp(Widget* w) {
    auto* h = static_cast<Help*>(w);
    kvl_call_back(h, cr_destroy, nullptr);
    h->line_start.clear();
    h->line_len.clear();
    h->ref_line.clear();
    h->ref_col.clear();
}

void kvlFocusHelp(Widget* w) {
    auto* h = static_cast<Help*>(w);
    HelpChooseData data{h->refs, h->current, h->cursor_offset};
    kvl_call_back(h, cr_focus, &data);
}

// Being covered does not count as leaving: no callback runs and *ok keeps its value. Otherwise the
// answer is what the callback leaves in data.ok.
void kvlUnfocusHelp(Widget* w, int* ok, int reason) {
    auto* h = static_cast<Help*>(w);
    if (reason == ur_covered) return;
    HelpUnfocusData data{h->refs, h->current, h->cursor_offset, reason, 1};
    kvl_call_back(h, cr_unfocus, &data);
    *ok = data.ok;
}

void kvlInitializeHelp() {
    kvlHelpWidgetClass.keys = {{key_right, kvlHelpMove}, {key_left, kvlHelpMove}, {key_up, kvlHelpMove},
                               {key_down, kvlHelpMove},  {key_pgup, kvlHelpMove}, {key_pgdn, kvlHelpMove},
                               {key_first, kvlHelpMove}, {key_last, kvlHelpMove}, {key_space, kvlHelpChoose}};
    for (int r : {cr_choose, cr_destroy, cr_focus, cr_unfocus}) kvlRegisterCallback(wt_help, r, r);
    kvlHelpWidgetClass.initialised = true;
}

// A text shorter than a page and a bit does not page: the bell rings.
bool can_page(const Help* h) {
    if (h->nlines >= kPagingLines) return true;
    win_bell(1);
    return false;
}

// Runs only with at least one reference, since both creation and kvlHelpChangeDisplay turn text
// mode on without any. Arrows go round from the last reference to the first and back.
void move_references(Help* h, int key) {
    const int old_top = h->top, visible = h->win->view_rows - 2;
    switch (key) {
    case key_up:
    case key_left:
        h->current = h->current > 0 ? h->current - 1 : h->nrefs - 1;
        to_reference(h);
        h->top = std::max(h->cursor_line - visible / 2, 0);
        return;
    case key_down:
    case key_right:
        h->current = h->current < h->nrefs - 1 ? h->current + 1 : 0;
        to_reference(h);
        h->top = std::max(h->cursor_line - visible / 2, 0);
        return;
    case key_pgup:
    case key_pgdn:
        if (!can_page(h)) return;
        // Paging down past the end returns to the start: with 40 lines top goes 0, 15, 30 and then
        // 0, as 45 is more than 40.
        if (key == key_pgup) h->top = std::max(h->top - kPage, 0);
        else h->top = h->top + kPage > h->nlines ? 0 : h->top + kPage;
        break;
    case key_first: h->top = 0; break;
    case key_last: h->top = std::max(h->nlines - kPage, 0); break;
    default: return;
    }
    // Paging takes the cursor's line along but leaves current alone, so the next arrow steps from
    // the reference selected before.
    if (h->top != old_top) h->cursor_line = h->top;
}

void move_text(Help* h, int key) {
    const int line = h->cursor_line, last = h->nlines - 1;
    switch (key) {
    case key_up:
    case key_down: {
        const int to = line + (key == key_up ? -1 : 1);
        if (to < 0 || to > last) {
            win_bell(1);
            return;
        }
        // The column shrinks to the new line's length and does not grow back on a longer one.
        set_text_cursor(h, to, std::min(h->cursor_col, line_len(h, to)));
        return;
    }
    case key_left:
        if (h->cursor_col > 1) set_text_cursor(h, line, h->cursor_col - 1);
        else if (line > 0) set_text_cursor(h, line - 1, line_len(h, line - 1));
        else win_bell(1);
        return;
    case key_right:
        if (h->cursor_col < line_len(h, line)) set_text_cursor(h, line, h->cursor_col + 1);
        else if (line < last) set_text_cursor(h, line + 1, 1);
        else win_bell(1);
        return;
    case key_pgup:
    case key_pgdn:
        if (!can_page(h)) return;
        if (key == key_pgup) set_text_cursor(h, h->top > 16 ? h->top - kPage : 0, h->cursor_col);
        else set_text_cursor(h, h->top + 16 > h->nlines ? 0 : h->top + kPage, h->cursor_col);
        return;
    case key_first: set_text_cursor(h, 0, 1); return;
    case key_last: set_text_cursor(h, last, 1); return;
    default: return;
    }
}

}  // namespace

WidgetClass kvlHelpWidgetClass{wt_help,        {},           false,         kvlDestroyHelp,
                               kvlRealizeHelp, kvlFocusHelp, kvlUnfocusHelp, kvlCursorHelp};

// Breaks at newlines, else at the last blank that came before the overflow, else in mid-word. With
// a width of 5, "ab cdef" gives "ab" and "cdef", and "abcdefg" gives "abcde" and "fg". The width
// is at least 1, so each line uses up at least one byte and the loop ends.
void kvlHelpFigureEntries(Help* h) {
    const int wrap = std::max(h->win->view_cols - 4, 1), n = text_len(h);
    h->line_start.clear();
    h->line_len.clear();
    int start = 0, count = 0, in_force = 0;
    int space = -1, space_force = 0;  // the last blank of the line, and the attribute after it
    auto end_line = [&](int len, int next, int force) {
        h->line_start.push_back(start);
        h->line_len.push_back(len);
        start = next;
        count = 0;
        space = -1;
        in_force = force;
    };
    for (int pos = 0; pos < n;) {
        if (h->text[pos] == '\n') {
            end_line(pos - start, pos + 1, in_force);
            pos = start;
            continue;
        }
        const Step s = step_at(h->text, pos, n, in_force);
        if (s.shown && count + 1 > wrap) {
            if (space >= start) {
                // The bytes after the blank are scanned again, so the attribute has to go back
                // too. With a width of 4, "ab ~Ucd" breaks when d overflows; were 2 still in
                // force, the second reading of '~' would close it and show the U as text.
                end_line(space - start, space + 1, space_force);
            } else {
                end_line(pos - start, pos, in_force);
            }
            pos = start;
            continue;
        }
        if (s.attr >= 0) in_force = s.attr;
        if (h->text[pos] == ' ' && s.shown) {
            space = pos;
            space_force = in_force;
        }
        if (s.shown) ++count;
        pos += s.bytes;
    }
    if (start < n || h->line_start.empty()) end_line(n - start, n, in_force);
    h->nlines = static_cast<int>(h->line_start.size());
    h->ref_line.assign(static_cast<std::size_t>(std::max(h->nrefs, 0)), 0);
    h->ref_col.assign(static_cast<std::size_t>(std::max(h->nrefs, 0)), 1);
    // A reference belongs to the last line starting at or before its offset: offset 12 on a line
    // starting at 10 gives column 3.
    for (int r = 0; r < h->nrefs; ++r) {
        const int off = h->refs[r].offset;
        int line = 0;
        while (line + 1 < h->nlines && h->line_start[static_cast<std::size_t>(line + 1)] <= off) ++line;
        h->ref_line[static_cast<std::size_t>(r)] = line;
        h->ref_col[static_cast<std::size_t>(r)] = off - h->line_start[static_cast<std::size_t>(line)] + 1;
    }
}

// Returns null when no window can be made. The text and references are kept as pointers, so they
// must outlive the widget or be replaced through kvlHelpChangeDisplay.
Help* kvlCreateHelp(Frame* f, int row_mode, int col_mode, int width_mode, int height_mode, std::intptr_t row,
                    std::intptr_t col, int width, int height, const char* text, int nrefs, HelpRef* refs,
                    bool text_mode, bool shown) {
    if (!kvlHelpWidgetClass.initialised) kvlInitializeHelp();
    int r = 0, c = 0, wd = width, ht = height;
    kvlWidgetAdjustDimensions(f, row_mode, col_mode, width_mode, height_mode, row, col, width, height, &r, &c, &wd,
                              &ht);
    auto* h = new Help;
    h->cls = &kvlHelpWidgetClass;
    h->parent = f;
    // At least 5 columns and 3 rows, which leaves one column to wrap to and one row inside the
    // frame.
    h->win = kvl_child_window(f, r, c, std::max(wd, 5), std::max(ht, 3));
    if (!h->win) {
        delete h;
        return nullptr;
    }
    h->text = text;
    h->nrefs = refs ? std::max(nrefs, 0) : 0;
    h->refs = refs;
    h->text_mode = text_mode || h->nrefs == 0;
    kvlHelpFigureEntries(h);
    if (!h->text_mode) to_reference(h);
    kvlFrameAddManaged(f, h, true, shown);
    kvlFrameAddScroll(f, h, kvlHelpMove);
    return h;
}

// A null pointer or a negative nrefs leaves that part as it is. Text mode switched on for lack of
// references stays on until a later call passes text_mode.
void kvlHelpChangeDisplay(Help* h, const char* text, int nrefs, HelpRef* refs, const std::uint8_t* text_mode) {
    if (text) h->text = text;
    if (nrefs >= 0) h->nrefs = nrefs;
    if (refs) h->refs = refs;
    if (!h->refs || h->nrefs <= 0) {
        h->nrefs = 0;
        h->refs = nullptr;
    }
    if (text_mode) h->text_mode = *text_mode != 0;
    if (h->nrefs == 0) h->text_mode = true;
    kvlHelpFigureEntries(h);
    if (h->text_mode) {
        h->cursor_line = h->cursor_col = 0;
        h->cursor_offset = 0;
    } else {
        to_reference(h);
    }
    h->top = 0;
    kvlRealizeHelp(h);
}

void kvlGetCurrentHelp(Help* h, HelpRef** refs, int* current, int* offset) {
    *refs = h->refs;
    *current = h->nrefs > 0 ? h->current : -1;
    *offset = h->cursor_offset;
}

// Also accepts the frame, which gets this procedure through kvlFrameAddScroll, and passes the key
// on to its scroll target.
void kvlHelpMove(Widget* w, int key) {
    if (w->cls->type == wt_frame) w = static_cast<Frame*>(w)->scroll_target;
    if (!w || w->cls->type != wt_help) return;
    auto* h = static_cast<Help*>(w);
    if (h->text_mode) move_text(h, key);
    else move_references(h, key);
    kvlRealizeHelp(h);
}

void kvlHelpChoose(Widget* w, int) {
    auto* h = static_cast<Help*>(w);
    if (h->text_mode) return;
    HelpChooseData data{h->refs, h->nrefs > 0 ? h->current : -1, h->cursor_offset};
    kvl_call_back(h, cr_choose, &data);
}
