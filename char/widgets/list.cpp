// The list: a boxed, scrolling list of entries made of column items, laid
// out one or several per display row, with a current entry moved by arrows,
// pages and type-ahead, and chosen with space or a choose character.
#include "char/widgets/widgets.h"

#include <algorithm>
#include <cstring>

namespace {

// Lays entries out in lines and slots, keeps a current entry in view and reports moves, typing and
// choices through callbacks. kvlListFigureColumns measures the entries and fills the first_line,
// slot and lines tables, on which scrolling, paging and drawing rely, so it must run after a
// change of entries, count or columns. place_entry serves both measuring and drawing, which keeps
// the two in step. A key changes current, then top, then redraws through kvlRealizeList, which
// also records where the cursor goes. The entries belong to the caller and are kept only as a
// pointer.
int inner_width(const List* l) { return l->win->view_cols - (l->boxed ? 2 : 0); }
// The first row for entries, below the box line and the heading when there are any; visible_lines
// takes the same rows off the height.
int body_offset(const List* l) { return (l->boxed ? 1 : 0) + (l->has_heading ? 1 : 0); }
int visible_lines(const List* l) { return l->win->view_rows - (l->boxed ? 2 : 0) - (l->has_heading ? 1 : 0); }

// A negative count stands for the list's own number of columns. The items actually present set the
// limit, so callers may index up to the result.
int item_count(const List* l, const ListEntry& e) {
    int n = e.count < 0 ? l->columns : e.count;
    return std::min(n, static_cast<int>(e.items.size()));
}

// An item's own position wins. Otherwise item i takes the list's column i, and items beyond the
// last column share it.
int column_of(const List* l, const ListItem& it, int i) {
    if (it.position >= 0) return it.position;
    if (l->column_pos.empty()) return 1;
    return l->column_pos[static_cast<std::size_t>(std::min(i, static_cast<int>(l->column_pos.size()) - 1))];
}

// Returns a reference into the entry, or to a static empty string when it has no items, so it
// stays valid only while the entries are unchanged.
const std::string& first_text(const List* l, int e) {
    static const std::string none;
    const ListEntry& entry = l->entries[e];
    return entry.items.empty() ? none : entry.items[0].text;
}

// Places an entry's items relative to its slot, line by line; `put` gets
// (line, column, text, item index or -1 for separators).  The lines used.
template <class Put>
int place_entry(const List* l, const ListEntry& e, Put&& put) {
    const int n = item_count(l, e), gap = l->boxed ? 2 : 0, inner = inner_width(l);
    int line = 0, end = 0, last_col = 0;
    bool any = false;
    for (int i = 0; i < n; ++i) {
        const ListItem& it = e.items[static_cast<std::size_t>(i)];
        if (it.position == lp_hidden) continue;
        const int len = static_cast<int>(it.text.size());
        // A continued item follows the one before after ", " while it fits. With an inner width of
        // 20 and "alpha" at column 1, end is 6, so "beta" goes to 8 and end becomes 12. A further
        // text of 10 would need 24, so a lone "," is put at 12 and the text starts the next line
        // at column 1.
        if (it.position == lp_continue && any) {
            if (end + 2 + len <= inner) {
                put(line, end, std::string_view(", "), -1);
                put(line, end + 2, std::string_view(it.text), i);
                end += 2 + len;
            } else {
                put(line, end, std::string_view(","), -1);
                ++line;
                put(line, last_col, std::string_view(it.text), i);
                end = last_col + len;
            }
            continue;
        }
        const int col = it.position == lp_continue ? 0 : column_of(l, it, i);
        // An item whose column is already covered goes to the next line and keeps its column. In a
        // boxed list two blanks are wanted: after a text ending at 9, column 11 stays on the line
        // while column 10 moves down.
        if (any && col < end + gap) ++line;
        put(line, col, std::string_view(it.text), i);
        last_col = col;
        end = col + len;
        any = true;
    }
    return line + 1;
}

// The last item that is not hidden decides the width. A continued one counts as the full width,
// since its place depends on the texts before it; that brings the list to one entry per row.
int entry_width(const List* l, const ListEntry& e) {
    const int n = item_count(l, e);
    if (n <= 1) return e.items.empty() ? 0 : static_cast<int>(e.items[0].text.size());
    for (int i = n - 1; i >= 0; --i) {
        const ListItem& it = e.items[static_cast<std::size_t>(i)];
        if (it.position == lp_hidden) continue;
        if (it.position == lp_continue) return inner_width(l) - 2;
        return column_of(l, it, i) + static_cast<int>(it.text.size());
    }
    return 0;
}

void kvlListFigureColumns(List* l) {
    const int n = l->entries ? l->count : 0;
    l->widest = 0;
    // Stops at inner width - 2, from which point only one entry fits in a row and a larger value
    // changes nothing.
    for (int e = 0; e < n && l->widest < inner_width(l) - 2; ++e)
        l->widest = std::max(l->widest, entry_width(l, l->entries[e]));
    // Two columns separate the slots: an inner width of 38 and a widest entry of 10 give 38 / 12 =
    // 3 per row.
    l->per_row = l->across ? std::max(inner_width(l) / (l->widest + 2), 1) : 1;
    const auto size = static_cast<std::size_t>(std::max(n, 1));
    l->first_line.assign(size, 0);
    l->slot.assign(size, 1);
    l->lines.assign(size, 1);
    int row_start = 0, row_height = 0;
    for (int e = 0; e < n; ++e) {
        const int s = e % l->per_row;
        if (s == 0 && e > 0) {
            row_start += row_height;
            row_height = 0;
        }
        const auto at = static_cast<std::size_t>(e);
        l->first_line[at] = row_start;
        l->slot[at] = s + 1;
        l->lines[at] = place_entry(l, l->entries[e], [](int, int, std::string_view, int) {});
        row_height = std::max(row_height, l->lines[at]);
    }
}

int line_of(const List* l, int e) { return l->first_line[static_cast<std::size_t>(e)]; }
int lines_of(const List* l, int e) { return l->lines[static_cast<std::size_t>(e)]; }
int slot_of(const List* l, int e) { return l->slot[static_cast<std::size_t>(e)]; }

// Leaves top alone while the current entry shows in full, so small moves do not scroll. An entry
// taller than the view goes to the top.
void kvlListAdjustTopEntry(List* l) {
    const int visible = visible_lines(l);
    if (l->current < 0) {
        l->top = 0;
        return;
    }
    const int cur = l->current;
    l->top = std::clamp(l->top, 0, cur);
    if (line_of(l, cur) + lines_of(l, cur) - line_of(l, l->top) <= visible) return;
    if (lines_of(l, cur) > visible) {
        l->top = cur;
        return;
    }
    // Walks back from the current entry to leave up to half a view above it. With 10 visible lines
    // and one-line entries, current 20 and top 5 do not fit together, and top becomes 15.
    for (int c = cur; c >= 0; --c) {
        const int gathered = line_of(l, cur) - line_of(l, c);
        if (gathered > visible / 2 || lines_of(l, cur) + gathered > visible) break;
        l->top = c;
    }
}

void kvlRealizeList(Widget* w) {
    auto* l = static_cast<List*>(w);
    Window* win = l->win;
    (void)fwcls(win);
    if (l->boxed) kvlWidgetDrawFrame(l, 1);
    const int width = win->view_cols, body_end = win->view_rows - (l->boxed ? 1 : 0);
    if (l->has_heading) {
        const int hl = static_cast<int>(l->heading.size());
        (void)fwat(std::max((width - hl - 2) / 2 + 1, 0), l->boxed ? 1 : 0, win);
        (void)fwputs(std::string_view(l->heading).substr(0, static_cast<std::size_t>(std::max(width - 2, 0))), win);
    }
    if (!l->entries || l->count <= 0) return;
    // Rows count from the first line of the top entry, so top must be a valid index by now.
    const int border = 0, base_line = line_of(l, l->top);
    for (int e = l->top; e < l->count; ++e) {
        const int first_row = body_offset(l) + line_of(l, e) - base_line;
        // First lines never decrease from one entry to the next, so no later entry can be visible
        // either.
        if (first_row >= body_end) break;
        // Slots count from 1: with a widest entry of 10, slot 3 starts at 24.
        const int base = border + (l->widest + 2) * (slot_of(l, e) - 1);
        const bool is_current = e == l->current;
        // Saved for kvlCursorList, which places the cursor from these fields without looking at
        // the entries.
        if (is_current) {
            l->cursor_row = first_row;
            l->cursor_base = base;
        }
        place_entry(l, l->entries[e], [&](int line, int col, std::string_view text, int item) {
            const int row = first_row + line;
            // An entry of several lines may begin in view and run past its end.
            if (row >= body_end) return;
            for (int k = 0; k < static_cast<int>(text.size()); ++k) {
                const int x = base + col + k;
                if (x >= width - 1) break;
                // The mark covers the characters typed so far and the next one: with 2 typed, the
                // first three characters of the first item are lit.
                const bool lit = is_current && item == 0 && k < l->typed + 1;
                fwatr(lit ? 1 : 0, win);
                (void)fwat(x, row, win);
                (void)fwpc(static_cast<unsigned char>(text[static_cast<std::size_t>(k)]), win);
            }
            fwatr(0, win);
        });
    }
}

void kvlCursorList(Widget* w) {
    auto* l = static_cast<List*>(w);
    const int row = std::max(l->cursor_row, body_offset(l));
    const int col = std::max(l->cursor_base + l->typed, l->boxed ? 1 : 0);
    (void)fwat(col, row, l->win);
}

// Handlers are told before the fields are cleared. The entries are not freed here;
// kvlFreeListStruc does that and needs the list, so it has to come earlier.
void kvlDestroyList(Widget* w) {
    auto* l = static_cast<List*>(w);
    kvl_call_back(l, cr_destroy, nullptr);
    l->heading.clear();
    l->column_pos.clear();
    l->first_line.clear();
    l->slot.clear();
    l->lines.clear();
}

void kvlFocusList(Widget* w) {
    auto* l = static_cast<List*>(w);
    ListFocusData data{l->entries, l->current};
    kvl_call_back(l, cr_focus, &data);
}

void kvlUnfocusList(Widget* w, int* ok, int reason) {
    auto* l = static_cast<List*>(w);
    if (reason == ur_covered) return;
    ListUnfocusData data{l->entries, l->current, reason, 1};
    kvl_call_back(l, cr_unfocus, &data);
    *ok = data.ok;
}

void kvlInitializeList() {
    kvlListWidgetClass.keys = {{key_bs, kvlListDeleteChar},    {key_del, kvlListDeleteChar},
                               {key_right, kvlListMove},       {key_left, kvlListMove},
                               {key_up, kvlListMove},          {key_down, kvlListMove},
                               {key_pgup, kvlListMove},        {key_pgdn, kvlListMove},
                               {key_first, kvlListMove},       {key_last, kvlListMove},
                               {key_space, kvlListChoose},     {key_printable, kvlListTypeChar}};
    for (int r : {cr_moved, cr_choose, cr_destroy, cr_char, cr_focus, cr_unfocus}) kvlRegisterCallback(wt_list, r, r);
    kvlListWidgetClass.initialised = true;
}

// Keys may arrive with the frame instead of the list, as its scroll target. Null means there is no
// list to act on, so callers must test for it.
List* list_of(Widget* w) {
    if (w && w->cls->type == wt_frame) w = static_cast<Frame*>(w)->scroll_target;
    return w && w->cls->type == wt_list ? static_cast<List*>(w) : nullptr;
}

// Whether two texts agree between `from` and `to` (characters past a
// text's end count as different from any character).
bool same_span(const std::string& a, const std::string& b, int from, int to) {
    for (int i = from; i < to; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (k >= a.size() || k >= b.size() || a[k] != b[k]) return false;
    }
    return true;
}

void moved(List* l, int index) {
    ListMovedData data{l->entries, index, l->typed};
    kvl_call_back(l, cr_moved, &data);
}

// The entry a page key lands on, walking from the current one toward the
// target line.
int page_target(const List* l, int key) {
    const int cur = l->current, last = l->count - 1, visible = visible_lines(l);
    const int target = key == key_pgup ? line_of(l, cur) + 1 - visible : line_of(l, cur) + visible - 1;
    if (target < 0) return 0;
    if (target > line_of(l, last)) return last;
    int found = cur;
    if (key == key_pgdn) {
        for (int e = cur + 1; e <= last; ++e) {
            if (line_of(l, e) > target || (line_of(l, e) == target && slot_of(l, e) > slot_of(l, cur))) break;
            found = e;
        }
    } else {
        for (int e = cur - 1; e >= 0; --e) {
            if (line_of(l, e) < target || (line_of(l, e) == target && slot_of(l, e) < slot_of(l, cur))) break;
            found = e;
        }
    }
    return found;
}

// After a page key the new current entry keeps its distance from the top.
void keep_distance(List* l, int old_top, int old_current) {
    const int distance = line_of(l, old_current) - line_of(l, old_top), visible = visible_lines(l);
    const int cur = l->current;
    l->top = cur;
    for (int c = cur - 1; c >= 0; --c) {
        const int taken = line_of(l, cur) - line_of(l, c);
        if (taken > distance || taken + lines_of(l, cur) > visible) break;
        l->top = c;
    }
}

}  // namespace

WidgetClass kvlListWidgetClass{wt_list,      {},           false,         kvlDestroyList,
                               kvlRealizeList, kvlFocusList, kvlUnfocusList, kvlCursorList};

// Gives at least one entry even for a count of 0; kvlFreeListStrucDirect is the matching release.
ListEntry* kvlNewListStruc(int count) { return new ListEntry[static_cast<std::size_t>(std::max(count, 1))]; }

// Returns null when no window can be made. column_pos, when given, must hold at least `columns`
// numbers; without it items go to column 1.
List* kvlCreateList(Frame* f, int row_mode, int col_mode, int width_mode, int height_mode, std::intptr_t row,
                    std::intptr_t col, int width, int height, int count, int columns, const int* column_pos,
                    ListEntry* entries, const char* heading, std::uint8_t flag, std::uint8_t across, bool shown) {
    if (!kvlListWidgetClass.initialised) kvlInitializeList();
    int r = 0, c = 0, wd = width, ht = height;
    kvlWidgetAdjustDimensions(f, row_mode, col_mode, width_mode, height_mode, row, col, width, height, &r, &c, &wd,
                              &ht);
    auto* l = new List;
    l->cls = &kvlListWidgetClass;
    l->parent = f;
    l->win = kvl_child_window(f, r, c, wd, ht);
    if (!l->win) {
        delete l;
        return nullptr;
    }
    l->count = std::max(count, 0);
    l->columns = std::max(columns, 1);
    if (column_pos) l->column_pos.assign(column_pos, column_pos + l->columns);
    else l->column_pos.assign(1, 1);
    l->entries = entries;
    if (heading) {
        l->heading = heading;
        l->has_heading = true;
    }
    l->flag = flag;
    l->across = across;
    // -1 marks a list without a current entry; the key procedures test for it before they touch an
    // entry.
    l->current = l->count > 0 && entries ? 0 : -1;
    kvlListFigureColumns(l);
    // In a frame of style 1 the list is also registered as a scroll target, which is how
    // kvlListMove comes to be called with the frame.
    if (f->style == 1) {
        kvlFrameAddManaged(f, l, false, shown);
        kvlFrameAddScroll(f, l, kvlListMove);
    } else {
        kvlFrameAddManaged(f, l, true, shown);
    }
    return l;
}

// Refills an entry, dropping its old items, so one array can be used again. The index is not
// checked and must lie within the array; items beyond the 45th are left out.
void kvlListAddEntry(ListEntry* entries, int index, int value, std::uint8_t flag, int source, int count,
                     const ListItemArg* items, int given) {
    constexpr int max_items = 45;
    ListEntry& e = entries[index];
    e.value = value;
    e.flag = flag;
    e.count = count;
    e.items.clear();
    for (int i = 0; i < std::min(given, max_items); ++i) {
        ListItem it;
        it.position = items[i].position;
        // Source 2 takes the argument as a pointer to text, with null giving an empty one; any
        // other source takes it as a number for widget_text.
        if (source == 2) {
            const char* t = reinterpret_cast<const char*>(items[i].text_or_number);
            it.text = t ? t : "";
        } else {
            it.text = widget_text(static_cast<int>(items[i].text_or_number), nullptr, nullptr);
        }
        e.items.push_back(std::move(it));
    }
}

void kvlListAddEntry(ListEntry* entries, int index, int value, std::uint8_t flag, int source, int count,
                     std::initializer_list<ListItemArg> items) {
    kvlListAddEntry(entries, index, value, flag, source, count, items.begin(), static_cast<int>(items.size()));
}

// Negative numbers and null pointers leave a part unchanged. The column count is set before the
// positions because it tells how many of them to copy, and the tables are figured before the top
// is adjusted because that reads them.
void kvlListChangeDisplay(List* l, int count, int columns, const int* column_pos, ListEntry* entries,
                          const std::uint8_t* flag, const std::uint8_t* across, int current) {
    if (count >= 0) l->count = count;
    if (columns >= 0) l->columns = std::max(columns, 1);
    if (column_pos) l->column_pos.assign(column_pos, column_pos + l->columns);
    if (entries) l->entries = entries;
    if (flag) l->flag = *flag;
    if (across) l->across = *across;
    kvlListFigureColumns(l);
    if (current >= 0) l->current = current;
    // Brings the current entry back into range: 7 in a list of 3 becomes 2, an empty list gives
    // -1, and a list that gains entries starts at 0.
    const int n = l->entries ? l->count : 0;
    if (l->current >= n) l->current = n - 1;
    if (l->current < 0 && n > 0) l->current = 0;
    l->typed = l->lead;
    kvlListAdjustTopEntry(l);
    kvlRealizeList(l);
}

void kvlGetCurrentList(List* l, ListEntry** entries, int* index) {
    *entries = l->entries;
    *index = l->entries ? l->current : -1;
}

// Keeps a 0 after the last character, which the strchr in kvlListTypeChar needs to find the end.
// Once the array is full, further characters are ignored.
void kvlListAddChooseChar(List* l, int c) {
    for (std::size_t i = 0; i + 1 < l->choose.size(); ++i) {
        if (l->choose[i] == 0) {
            l->choose[i] = static_cast<char>(c);
            l->choose[i + 1] = 0;
            kvlFrameAddAccel(l, c, kvlListChoose);
            return;
        }
    }
}

// Leading characters count as typed from the start: type-ahead compares from there on, and
// deleting stops there.
void kvlListNumLeadChars(List* l, int n) { l->lead = l->typed = n; }

void kvlListNoBox(List* l) { l->boxed = false; }

void kvlFreeListStrucDirect(ListEntry* entries, int) { delete[] entries; }

// Clears the pointer and the count, so a later redraw shows no entries and the key procedures ring
// the bell instead of reading freed ones.
void kvlFreeListStruc(List* l) {
    kvlFreeListStrucDirect(l->entries, l->count);
    l->entries = nullptr;
    l->count = 0;
}

// `item` counts from 1 and matters only without `compare`; entries lacking that item sort as empty
// text, and equal ones keep their order. Returns 1 for a null array. A list already laid out needs
// kvlListChangeDisplay afterwards, as its tables describe the old order.
int kvlSortListStruc(ListEntry* entries, int count, int (*compare)(const ListEntry*, const ListEntry*), int item) {
    if (!entries) return 1;
    const auto k = static_cast<std::size_t>(std::max(item - 1, 0));
    auto text = [k](const ListEntry& e) { return k < e.items.size() ? e.items[k].text.c_str() : ""; };
    std::stable_sort(entries, entries + std::max(count, 0), [&](const ListEntry& a, const ListEntry& b) {
        return compare ? compare(&a, &b) < 0 : std::strcmp(text(a), text(b)) < 0;
    });
    return 0;
}

void kvlListMove(Widget* w, int key) {
    List* l = list_of(w);
    if (!l) return;
    if (l->current < 0 || !l->entries) {
        win_bell(1);
        return;
    }
    const int last = l->count - 1, old_top = l->top, old_current = l->current;
    switch (key) {
    // Up and down step by a whole row and stop at the ends without a bell: with three per row and
    // last entry 10, down from 9 gives 10.
    case key_up: l->current = std::max(l->current - l->per_row, 0); break;
    case key_down: l->current = std::min(l->current + l->per_row, last); break;
    case key_left:
        if (l->current == 0) win_bell(1);
        else --l->current;
        break;
    case key_right:
        if (l->current == last) win_bell(1);
        else ++l->current;
        break;
    case key_first: l->current = 0; break;
    case key_last: l->current = last; break;
    case key_pgup:
    case key_pgdn: l->current = page_target(l, key); break;
    default: break;
    }
    // Page keys keep the entry at its height in the view, where the usual adjustment might leave
    // top alone or centre the entry.
    if (key == key_pgup || key == key_pgdn) keep_distance(l, old_top, old_current);
    else kvlListAdjustTopEntry(l);
    l->typed = l->lead;
    // Sent even when the entry did not change. The list is redrawn afterwards, so a handler must
    // not delete it.
    moved(l, l->current);
    kvlRealizeList(l);
}

void kvlListTypeChar(Widget* w, int key) {
    auto* l = static_cast<List*>(w);
    // Choose characters come before type-ahead, so they cannot be typed. Key 0 is kept out because
    // strchr would match it with the terminator.
    if (key != 0 && std::strchr(l->choose.data(), key)) {
        kvlListChoose(l, key);
        return;
    }
    if (l->current < 0 || !l->entries) {
        win_bell(1);
        return;
    }
    const std::string& current = first_text(l, l->current);
    const auto at = static_cast<std::size_t>(l->typed);
    int found = -1;
    // Searches forward from the current entry and gives up at the first one that differs in the
    // typed part, so entries with the same start must be adjacent. With "alpha", "alto" and
    // "beta", "al" typed on the first and no leading characters, 't' finds "alto" while 'b' rings
    // the bell.
    for (int e = l->current; e < l->count; ++e) {
        const std::string& t = first_text(l, e);
        if (!same_span(t, current, l->lead, l->typed)) break;
        if (key == key_right || (at < t.size() && static_cast<unsigned char>(t[at]) == key)) {
            found = e;
            break;
        }
    }
    if (found < 0) {
        win_bell(1);
        return;
    }
    ++l->typed;
    ListMovedData data{l->entries, found, l->typed};
    // Handlers learn the new index from data; l->current still holds the old one until both calls
    // are done.
    if (found != l->current) kvl_call_back(l, cr_moved, &data);
    kvl_call_back(l, cr_char, &data);
    l->current = found;
    kvlListAdjustTopEntry(l);
    kvlRealizeList(l);
}

void kvlListDeleteChar(Widget* w, int) {
    auto* l = static_cast<List*>(w);
    if (l->current < 0 || !l->entries || l->typed <= l->lead) {
        win_bell(1);
        return;
    }
    --l->typed;
    const std::string& current = first_text(l, l->current);
    // Goes back to the first entry of the run sharing the shortened start: on "alto" with 3 typed,
    // deleting leaves "al" and moves up to "alpha" just before it.
    int e = l->current;
    while (e > 0 && same_span(first_text(l, e - 1), current, l->lead, l->typed)) --e;
    ListMovedData data{l->entries, e, l->typed};
    kvl_call_back(l, cr_char, &data);
    if (e != l->current) {
        // Set between the two callbacks, so cr_char still sees the old current entry and cr_moved
        // the new one.
        l->current = e;
        kvl_call_back(l, cr_moved, &data);
        kvlListAdjustTopEntry(l);
    }
    kvlRealizeList(l);
}

// The callback runs for an empty list too, with index -1 and value 0, so handlers must check the
// index before using the entries.
void kvlListChoose(Widget* w, int) {
    List* l = list_of(w);
    if (!l) return;
    const bool empty = !l->entries || l->count <= 0 || l->current < 0;
    ListChooseData data{l->entries, empty ? -1 : l->current, empty ? 0 : l->entries[l->current].value};
    kvl_call_back(l, cr_choose, &data);
}
