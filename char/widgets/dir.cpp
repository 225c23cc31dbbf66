// The directory browser: rows of a directory segment that helper processes
// may still be filling, drawn as a tree, walked with the arrows or by typing
// a path letter by letter ("/" descends, backspace goes back).
#include "char/widgets/widgets.h"

#include <algorithm>

#include "char/widgets/dirseg.h"

namespace {

namespace ds = qor::dirseg;

// Bounds the per-depth array in rebuild_tables, which has one slot for each depth from 0 to 99.
constexpr int kMaxDepth = 99;
// Lies beyond the 30,000 rows a segment can hold, so kvlDirMove keeps asking for rows until the
// count stops growing and then settles on the last one.
constexpr int kLastRow = 2000000000;

// The depth word comes from a segment that others write, and it is used as an array index, so it
// is clamped here and callers need no check of their own.
int depth_of(const Dir* d, int r) { return std::clamp(ds::row_word(d->rows.base, r, ds::kRowDepth), 0, kMaxDepth); }
bool is_last(const Dir* d, int r) { return ds::row_word(d->rows.base, r, ds::kRowLast) != 0; }
std::string_view name_of(const Dir* d, int r) { return ds::row_name(d->rows.base, r); }
int name_len(const Dir* d, int r) { return static_cast<int>(name_of(d, r).size()); }
int visible_rows(const Dir* d) { return d->win->view_rows - 3; }
bool has_rows(const Dir* d) { return d->rows && d->count > 0; }

// False when either name is shorter than n, and true for n = 0, which lets a search that has no
// letters yet accept every sibling.
bool same_prefix(std::string_view a, std::string_view b, int n) {
    const auto k = static_cast<std::size_t>(n);
    return a.size() >= k && b.size() >= k && a.substr(0, k) == b.substr(0, k);
}

void draw_title(Dir* d) {
    // Centres between the side borders: a title of 10 in a width of 40 starts at (40 - 10 - 2) / 2
    // + 1 = 15, with 14 blanks on either side. A longer title starts at column 1 and is cut to the
    // inner width.
    const int width = d->win->view_cols, len = static_cast<int>(d->title.size());
    (void)fwat(std::max((width - len - 2) / 2 + 1, 1), 1, d->win);
    (void)fwputs(std::string_view(d->title).substr(0, static_cast<std::size_t>(std::max(width - 2, 0))), d->win);
}

// Finds every parent in one pass. Because rows are in tree order, the parent of a row is the
// latest row seen one level up, which last_at remembers by depth. Depths 0, 1, 2, 1 give parents
// -1, 0, 1, 0.
void rebuild_tables(Dir* d) {
    std::array<int, kMaxDepth + 1> last_at{};
    last_at.fill(-1);
    d->parents.assign(static_cast<std::size_t>(d->count), -1);
    d->deepest = 0;
    // Starts at 1 and not 0, because kvlDirDisplayProc takes a width of 0 to mean that the tables
    // are still to be built.
    d->widest = 1;
    for (int r = 0; r < d->count; ++r) {
        const int dep = depth_of(d, r);
        if (r > 0 && dep > 0) d->parents[static_cast<std::size_t>(r)] = last_at[static_cast<std::size_t>(dep - 1)];
        last_at[static_cast<std::size_t>(dep)] = r;
        d->deepest = std::max(d->deepest, dep);
        d->widest = std::max(d->widest, name_len(d, r));
    }
    // One entry for each depth in use. The old path is lost here, so a caller that changes the
    // current row must fill it again with path_from.
    d->path.assign(static_cast<std::size_t>(d->deepest + 1), 0);
}

// The -1 for a root or for a row outside the table is what ends the loops that climb the tree.
int parent_of(const Dir* d, int r) {
    return r >= 0 && r < static_cast<int>(d->parents.size()) ? d->parents[static_cast<std::size_t>(r)] : -1;
}

// Climbs from r to its root, writing each row at its own depth. Entries deeper than r keep their
// old values, so the path is meaningful just up to d->depth.
void path_from(Dir* d, int r) {
    for (int x = r; x >= 0; x = parent_of(d, x)) {
        const auto at = static_cast<std::size_t>(depth_of(d, x));
        if (at < d->path.size()) d->path[at] = x;
    }
}

// The path is handed over as a pointer into d->path, which rebuild_tables reassigns. Depth, path
// and typed are taken as they stand, so callers update them first.
DirMovedData moved_data(Dir* d, int row) { return {d->rows, row, d->depth, d->path.data(), d->typed}; }

void after_display(Dir* d) {
    DirAfterData data{visible_rows(d), d->top, d->count, d->rows, d->current, d->typed, d->slash ? 1 : 0};
    kvl_call_back(d, cr_dir_after, &data);
}

// Each level is three columns wide: the connector of a row at depth 2 is in column 5, its dash in
// column 6 and its name starts in column 7, before the shift.
int connector_col(const Dir* d, int r) { return 3 * depth_of(d, r) - 1; }

// Takes a column of the unshifted tree and drops what falls on or outside the side borders, so
// drawing code needs no clipping.
void put_at(Dir* d, int x, int line, int ch) {
    const int col = x - d->shift;
    if (col < 1 || col >= d->win->view_cols - 1) return;
    (void)fwat(col, line, d->win);
    (void)fwpc(ch, d->win);
}

// Scrolls sideways just far enough to show the longest visible row, but not so far that the typing
// position of the current row is lost. With 38 inner columns and a row ending at 50, the excess is
// 12; if the current row has depth 2 and one letter typed, the shift stops at 2 * 3 + 1 - 1 = 6,
// which leaves the cursor in column 2.
void figure_shift(Dir* d) {
    const int inner = d->win->view_cols - 2;
    d->shift = 0;
    if (d->deepest * 3 + d->widest <= inner) return;
    int end = 0;
    for (int r = d->top; r < d->count && r < d->top + visible_rows(d); ++r)
        end = std::max(end, depth_of(d, r) * 3 + name_len(d, r));
    if (end > inner) d->shift = std::max(std::min(end - inner, depth_of(d, d->current) * 3 + d->typed - 1), 0);
}

void draw_row(Dir* d, int r, int line) {
    // An ancestor that has later siblings needs its vertical line carried through this row. The
    // climb stops before row 0, which has no connector.
    for (int a = parent_of(d, r); a > 0; a = parent_of(d, a))
        if (!is_last(d, a)) put_at(d, connector_col(d, a), line, lc_vert);
    const int dep = depth_of(d, r);
    if (r != 0) {
        put_at(d, 3 * dep - 1, line, is_last(d, r) ? lc_bl : lc_ltee);
        put_at(d, 3 * dep, line, lc_horiz);
    }
    const std::string_view name = name_of(d, r);
    const bool current = r == d->current;
    // The typed letters of the current row are highlighted, and at least the first one, so the row
    // can be found even when nothing has been typed.
    const int lit = current ? std::max(d->typed, 1) : 0;
    for (int k = 0; k < static_cast<int>(name.size()); ++k) {
        fwatr(k < lit ? 1 : 0, d->win);
        put_at(d, 3 * dep + 1 + k, line, static_cast<unsigned char>(name[static_cast<std::size_t>(k)]));
    }
    fwatr(0, d->win);
    // Rows on the way from the root to the current row get a slash after their names, so the
    // chosen path can be read down the tree. The current row gets one just when "/" has been
    // typed, and a name that already ends in a slash gets no second one.
    const bool on_path = !current && d->depth >= dep && static_cast<std::size_t>(dep) < d->path.size() &&
                         d->path[static_cast<std::size_t>(dep)] == r;
    if ((name.empty() || name.back() != '/') && ((current && d->slash) || on_path))
        put_at(d, 3 * dep + 1 + static_cast<int>(name.size()), line, '/');
}

void kvlRealizeDir(Widget* w) {
    auto* d = static_cast<Dir*>(w);
    (void)fwcls(d->win);
    kvlWidgetDrawFrame(d, 1);
    // Must run before anything is measured or drawn, since its callback can replace the rows, the
    // count and the top row.
    kvlDirDisplayProc(d);
    draw_title(d);
    if (!has_rows(d)) return;
    // The rows may have shrunk below the current one. kvlDirMove puts the current row back at 0
    // and calls this function again, so that inner call does the drawing.
    if (d->current >= d->count) {
        kvlDirMove(d, key_first);
        return;
    }
    figure_shift(d);
    for (int r = d->top, line = 2; r < d->count && line < d->win->view_rows - 1; ++r, ++line) draw_row(d, r, line);
    after_display(d);
}

void kvlCursorDir(Widget* w) {
    auto* d = static_cast<Dir*>(w);
    if (!has_rows(d) || d->current >= d->count) {
        (void)fwat(1, 2, d->win);
        return;
    }
    // The first letter of a name is at 3 * depth + 1, so adding typed puts the cursor just after
    // the last typed letter.
    const int col = 3 * depth_of(d, d->current) + d->typed - d->shift + 1;
    (void)fwat(std::clamp(col, 1, d->win->view_cols - 1), d->current - d->top + 2, d->win);
}

void kvlDestroyDir(Widget* w) {
    auto* d = static_cast<Dir*>(w);
    // Called before the fields are emptied, so the callback still finds the title and the path.
    kvl_call_back(d, cr_destroy, nullptr);
    d->title.clear();
    d->path.clear();
    d->parents.clear();
}

void kvlFocusDir(Widget* w) {
    auto* d = static_cast<Dir*>(w);
    DirFocusData data{d->rows, d->current};
    kvl_call_back(d, cr_focus, &data);
}

void kvlUnfocusDir(Widget* w, int* ok, int reason) {
    auto* d = static_cast<Dir*>(w);
    // Being covered by another window is no real loss of focus: no callback is made and *ok keeps
    // the caller's value.
    if (reason == ur_covered) return;
    // The last field, ok, starts as 1, so focus may leave unless the callback clears it.
    DirUnfocusData data{d->rows,      d->depth, d->path.data(), d->typed, d->current, visible_rows(d),
                        d->top,       d->count, reason,         1};
    kvl_call_back(d, cr_unfocus, &data);
    *ok = data.ok;
}

void kvlInitializeDir() {
    kvlDirWidgetClass.keys = {{key_bs, kvlDirDeleteChar}, {key_del, kvlDirDeleteChar}, {key_left, kvlDirMove},
                              {key_right, kvlDirMove},    {key_up, kvlDirMove},       {key_down, kvlDirMove},
                              {key_pgup, kvlDirMove},     {key_pgdn, kvlDirMove},     {key_first, kvlDirMove},
                              {key_last, kvlDirMove},     {key_space, kvlDirChoose},  {key_printable, kvlDirTypeChar}};
    for (int r : {cr_moved, cr_choose, cr_dir_before, cr_dir_after, cr_destroy, cr_char, cr_focus, cr_unfocus})
        kvlRegisterCallback(wt_dir, r, r);
    kvlDirWidgetClass.initialised = true;
}

// The top row stays put while the row is in view; otherwise the row is brought to about the
// middle. With 17 visible rows, going to row 50 makes the top row 50 - 8 = 42.
void keep_in_view(Dir* d, int row) {
    if (row < d->top || row >= d->top + visible_rows(d)) d->top = std::max(row - visible_rows(d) / 2, 0);
}

}  // namespace

WidgetClass kvlDirWidgetClass{wt_dir,        {},          false,        kvlDestroyDir,
                              kvlRealizeDir, kvlFocusDir, kvlUnfocusDir, kvlCursorDir};

Dir* kvlCreateDir(Frame* f, int row_mode, int col_mode, int width_mode, int height_mode, std::intptr_t row,
                  std::intptr_t col, int width, int height, int count, DirRows rows, const char* title,
                  std::uint8_t chosen_visible, bool shown) {
    if (!kvlDirWidgetClass.initialised) kvlInitializeDir();
    int r = 0, c = 0, wd = width, ht = height;
    kvlWidgetAdjustDimensions(f, row_mode, col_mode, width_mode, height_mode, row, col, width, height, &r, &c, &wd,
                              &ht);
    auto* d = new Dir;
    d->cls = &kvlDirWidgetClass;
    d->parent = f;
    // A height of at least 4 leaves one line for a row after the frame and the title have taken
    // three.
    d->win = kvl_child_window(f, r, c, wd, std::max(ht, 4));
    if (!d->win) {
        delete d;
        return nullptr;
    }
    d->count = std::clamp(count, 0, ds::kMaxRows);
    d->rows = rows;
    d->title = title ? title : "";
    d->chosen_visible = chosen_visible;
    kvlFrameAddManaged(f, d, true, shown);
    return d;
}

void kvlGetCurrentDir(Dir* d, DirChooseData* out) {
    // Without rows there is no current position, so the numbers are all -1 and the path is null.
    // Otherwise the path points into the widget and must not be kept across a redraw.
    if (!d->rows) {
        *out = {DirRows{}, -1, nullptr, -1, -1, -1, -1, -1};
        return;
    }
    *out = {d->rows, d->depth, d->path.data(), d->typed, d->current, visible_rows(d), d->top, d->count};
}

void kvlDirChosenVisible(Dir* d, std::uint8_t value) {
    d->chosen_visible = value;
    kvlRealizeDir(d);
}

// Brings the widget up to date before it is drawn or a key is acted on. The cr_dir_before callback
// may supply more rows or another position; then the tables are rebuilt if needed and the current
// row, depth and path are made to agree.
void kvlDirDisplayProc(Dir* d) {
    bool rebuild = d->widest == 0;
    int named = -1;
    if (d->slots[cr_dir_before].proc) {
        DirDisplayData data{visible_rows(d), 0, d->top, d->count, d->rows, d->current, d->typed, d->slash ? 1 : 0};
        kvl_call_back(d, cr_dir_before, &data);
        if (data.changed) {
            d->top = std::max(data.top, 0);
            d->count = std::clamp(data.count, 0, ds::kMaxRows);  // never past the segment's rows
            d->rows = data.rows;
            rebuild = true;
            // A current row of -1 asks for a fresh start. The depth of -1 marks this until the
            // rows are known to exist, and the branch below then selects the root.
            if (data.current == -1) {
                d->depth = -1;
                d->typed = 0;
                d->slash = false;
                d->shift = 0;
            } else if (data.current != d->current) {
                // Only noted here, because the path and depth of the new row need the rebuilt
                // tables.
                named = data.current;
            }
        }
    }
    if (!has_rows(d)) {
        d->depth = 0;
        // Forces a rebuild once rows appear.
        d->widest = 0;
        return;
    }
    if (rebuild) rebuild_tables(d);
    if (d->depth >= 0 && named >= 0 && named < d->count) {
        d->current = named;
        path_from(d, named);
        d->depth = depth_of(d, named);
    } else if (d->depth < 0) {
        d->current = 0;
        d->depth = 0;
        d->path[0] = 0;
        // The root starts as if "/" had been typed, so the first letter is looked up among its
        // children.
        d->slash = true;
    }
    // The root is not chosen by letters, so its whole name counts as typed.
    if (d->current == 0) d->typed = name_len(d, 0);
}

void kvlDirAfterDisplayProc(Dir* d) { after_display(d); }

void kvlDirMove(Widget* w, int key) {
    // A key may arrive at the frame instead of the browser; it then goes to the frame's scroll
    // target, and is ignored if that is not a directory.
    if (w->cls->type == wt_frame) w = static_cast<Frame*>(w)->scroll_target;
    if (!w || w->cls->type != wt_dir) return;
    auto* d = static_cast<Dir*>(w);
    kvlDirDisplayProc(d);
    if (!has_rows(d)) {
        win_bell(1);
        return;
    }
    // kvlRealizeDir calls this with a current row past the end, so it is clamped before any row is
    // read.
    const int cur = std::min(d->current, d->count - 1), dep = depth_of(d, cur), page = d->win->view_rows - 3;
    int target = cur;
    switch (key) {
    case key_left:
        if (cur == 0) win_bell(1);
        else target = std::max(parent_of(d, cur), 0);
        break;
    case key_right:
        // In tree order the first child, if there is one, is the very next row.
        if (cur + 1 < d->count && depth_of(d, cur + 1) > dep) target = cur + 1;
        else win_bell(1);
        break;
    // Looks for the nearest sibling: deeper rows are skipped and a shallower one ends the family.
    // With depths 0, 1, 2, 2, 1, moving down from row 1 passes rows 2 and 3 and stops at row 4.
    case key_up:
    case key_down: {
        const int step = key == key_up ? -1 : 1;
        for (int r = cur + step; r >= 0 && r < d->count; r += step) {
            if (depth_of(d, r) < dep) break;
            if (depth_of(d, r) == dep) {
                target = r;
                break;
            }
        }
        if (target == cur) win_bell(1);
        break;
    }
    case key_pgup: target = cur - page; break;
    case key_pgdn: target = cur + page; break;
    case key_first: target = 0; break;
    case key_last: target = kLastRow; break;
    default: break;
    }
    target = std::max(target, 0);
    // The target may be in rows that have not arrived, so the callback is asked again for as long
    // as the count changes.
    while (target >= d->count) {
        const int before = d->count;
        kvlDirDisplayProc(d);
        if (d->count == before) break;
    }
    target = std::min(target, d->count - 1);
    // Paging scrolls by the distance really moved, so the cursor stays on its screen line: top 10,
    // row 15 and a page of 17 give top 27, row 32. At the start of the list the top row stops at
    // 0.
    if (key == key_pgup || key == key_pgdn) d->top = std::max(d->top + target - cur, 0);
    else keep_in_view(d, target);
    d->current = target;
    path_from(d, target);
    d->depth = depth_of(d, target);
    // Moving drops what was typed and keeps one letter. This part runs even when the bell rang and
    // the row did not change, so cr_moved is called then too.
    d->typed = 1;
    d->slash = false;
    DirMovedData data = moved_data(d, target);
    kvl_call_back(d, cr_moved, &data);
    kvlRealizeDir(d);
}

void kvlDirTypeChar(Widget* w, int key) {
    auto* d = static_cast<Dir*>(w);
    kvlDirDisplayProc(d);
    if (!has_rows(d)) {
        win_bell(1);
        return;
    }
    const int cur = d->current;
    if (key == '/') {
        d->typed = name_len(d, cur) + 1;
        d->slash = true;
        DirMovedData data = moved_data(d, cur);
        kvl_call_back(d, cr_char, &data);
        kvlRealizeDir(d);
        return;
    }
    // Without a slash a letter extends a name among its siblings, and the root is not picked that
    // way.
    if (cur == 0 && !d->slash) {
        win_bell(1);
        return;
    }
    const int want = d->slash ? depth_of(d, cur) + 1 : depth_of(d, cur);
    const int typed = d->slash ? 0 : d->typed;
    // A copy, because name_of points into the segment and the callback in the loop below may
    // replace the rows.
    const std::string reference(name_of(d, cur));
    int found = -1;
    // After a slash the search starts with the first child, otherwise with the current row itself,
    // which may also match the longer prefix. With siblings lib, local and log, "o" typed on lib
    // after one letter finds local, and a "g" then finds log with three letters typed.
    for (int r = d->slash ? cur + 1 : cur;; ++r) {
        // The match may be in rows still to come, so more are asked for before giving up.
        if (r >= d->count) {
            const int before = d->count;
            kvlDirDisplayProc(d);
            after_display(d);
            if (d->count == before) break;
        }
        const int dep = depth_of(d, r);
        if (dep < want) break;
        if (dep > want) continue;
        const std::string_view name = name_of(d, r);
        // Names sharing a prefix are expected next to each other, so the first sibling that
        // differs in the typed letters ends the search.
        if (!same_prefix(name, reference, typed)) break;
        // The right arrow takes the candidate whatever its next letter is.
        if (key == key_right ||
            (static_cast<std::size_t>(typed) < name.size() && static_cast<unsigned char>(name[typed]) == key)) {
            found = r;
            break;
        }
    }
    if (found < 0 || static_cast<std::size_t>(want) >= d->path.size()) {
        win_bell(1);
        return;
    }
    d->typed = typed + 1;
    d->path[static_cast<std::size_t>(want)] = found;
    d->depth = want;
    d->slash = false;
    // The callbacks run before d->current changes: they get the new row in the data while the
    // widget still holds the old one.
    DirMovedData data = moved_data(d, found);
    if (found != cur) kvl_call_back(d, cr_moved, &data);
    kvl_call_back(d, cr_char, &data);
    d->current = found;
    // The search runs downwards, so the row can leave the view at the bottom only.
    if (found >= d->top + visible_rows(d)) d->top = std::max(found - visible_rows(d) / 2, 0);
    kvlRealizeDir(d);
}

void kvlDirDeleteChar(Widget* w, int) {
    auto* d = static_cast<Dir*>(w);
    kvlDirDisplayProc(d);
    const int cur = d->current;
    if (!has_rows(d) || cur == 0) {
        win_bell(1);
        return;
    }
    if (d->slash) {
        d->slash = false;
        DirMovedData data = moved_data(d, cur);
        kvl_call_back(d, cr_char, &data);
    } else if (d->typed <= 1) {
        // With its last letter gone, the choice goes back to the parent, whose name and slash
        // count as typed: for a parent usr, typed becomes 4. The next letter then picks among the
        // parent's children.
        const int p = std::max(parent_of(d, cur), 0);
        d->current = p;
        d->typed = name_len(d, p) + 1;
        d->slash = true;
        d->depth = depth_of(d, p);
        DirMovedData data = moved_data(d, p);
        kvl_call_back(d, cr_moved, &data);
        kvl_call_back(d, cr_char, &data);
        if (p < d->top) d->top = std::max(p - visible_rows(d) / 2, 0);
    } else {
        --d->typed;
        const int dep = depth_of(d, cur);
        const std::string reference(name_of(d, cur));
        // Goes back to the first sibling that still has the shorter prefix, the one typing it
        // would have found. On log with three letters typed, one backspace leaves "lo" and moves
        // up to local, while lib ends the search.
        int e = cur;
        for (int r = cur - 1; r >= 0; --r) {
            if (depth_of(d, r) < dep) break;
            if (depth_of(d, r) > dep) continue;
            if (!same_prefix(name_of(d, r), reference, d->typed)) break;
            e = r;
        }
        DirMovedData data = moved_data(d, e);
        kvl_call_back(d, cr_char, &data);
        if (e != cur) {
            if (e < d->top) d->top = std::max(e - visible_rows(d) / 2, 0);
            kvl_call_back(d, cr_moved, &data);
            d->current = e;
            if (static_cast<std::size_t>(dep) < d->path.size()) d->path[static_cast<std::size_t>(dep)] = e;
        }
    }
    kvlRealizeDir(d);
}

void kvlDirChoose(Widget* w, int) {
    auto* d = static_cast<Dir*>(w);
    auto cb = d->slots[cr_choose];
    if (!cb.proc) return;
    DirChooseData data{};
    kvlGetCurrentDir(d, &data);
    // The row's own number word takes the place of the client argument, or -1 when there are no
    // rows.
    const int number = has_rows(d) ? ds::row_word(d->rows.base, d->current, ds::kRowNumber) : -1;
    cb.proc(d, reinterpret_cast<void*>(static_cast<std::intptr_t>(number)), &data);
}
