// Button bars along a frame's edge and popup menus over it, built from the
// same item rows.
#include "char/widgets/widgets.h"

#include <algorithm>

namespace {

// Values up to 90, which take in the digits and capitals, pass unchanged; a lower-case letter
// drops by 32, so 'f' (102) becomes 'F' (70).
int upper(int c) { return c > 90 ? c - 32 : c; }

// An item's text and accelerator: a literal copy (no accelerator) or the
// catalogue text with its mnemonic.
std::string item_text(const BarItemDesc& d, int& accel) {
    accel = 0;
    if (d.literal) return d.text ? d.text : "";
    int m = 0;
    std::string t = widget_text(d.number, &m, nullptr);
    // Without a mnemonic in the catalogue m stays 0 and so does accel, which build_items and
    // kvlCreatePopup read as "bind no key".
    if (m) accel = upper(m);
    return t;
}

// A negative count stands for the number left in kvlnxtm. Each call sets kvlnxtm back to -1, even
// when the count was given outright, so a number serves one bar or popup at most; a negative count
// with nothing left there gives 0 items.
int take_count(int count) {
    if (count < 0) count = std::max(kvlnxtm, 0);
    kvlnxtm = -1;
    return count;
}

// ---- bar ----

// The control letters of I, J, M and H are Tab, line feed, Enter and
// Backspace: an item whose accelerator is one of those letters keeps the
// letter alone, so that the frame's own keys still do what they do.
static bool frame_key(int ctrl) noexcept { return ctrl == '\t' || ctrl == '\n' || ctrl == '\r' || ctrl == '\b'; }

// Replaces items, codes and keys together, so any binding the bar held before is lost. An item
// without an accelerator gets no key and can be reached only by the highlight or as the default.
void build_items(Bar* b, const BarItemDesc* items, int count) {
    b->items.clear();
    b->codes.clear();
    b->keys.clear();
    for (int i = 0; i < count; ++i) {
        BarItem it;
        it.text = item_text(items[i], it.accel);
        it.ctrl = it.accel ? kvlWidgetChartoMnemonic(it.accel) : 0;
        if (frame_key(it.ctrl)) it.ctrl = 0;
        it.client = items[i].client;
        it.proc = items[i].proc;
        it.is_default = items[i].is_default != 0;
        if (it.accel) {
            b->keys.push_back({it.accel, kvlBarChooseAccel});
            // The accelerator is held in upper case and bound a second time 32 higher, so 'S'
            // answers to both 83 and 115.
            b->keys.push_back({it.accel + 32, kvlBarChooseAccel});
            if (it.ctrl) b->codes.push_back(it.ctrl);
        }
        b->items.push_back(std::move(it));
    }
}

void kvlDestroyBar(Widget* w) {
    auto* b = static_cast<Bar*>(w);
    // The callback comes first, while the items are still there for it to look at.
    if (auto cb = b->slots[cr_destroy]; cb.proc) cb.proc(b, cb.client, nullptr);
    b->items.clear();
    b->codes.clear();
}

void kvlRealizeBar(Widget* w) {
    auto* b = static_cast<Bar*>(w);
    // Key 0 is item 0 in the negated-index form that kvlBarChangeHighlight takes; that call draws
    // the bar itself, so both branches leave it drawn.
    if (b->parent->focus_on_bar) kvlBarChangeHighlight(b, 0);
    else kvlDrawBar(b);
}

void kvlFocusBar(Widget* w) {
    auto* b = static_cast<Bar*>(w);
    b->highlight = 0;
    kvlDrawBar(b);
}

// The ok flag is left alone, so a bar never refuses to give up the focus. A highlight of -1
// matches no item and the bar is drawn plain.
void kvlUnfocusBar(Widget* w, int*, int) {
    auto* b = static_cast<Bar*>(w);
    b->highlight = -1;
    kvlDrawBar(b);
}

void kvlCursorBar(Widget* w) {
    auto* b = static_cast<Bar*>(w);
    // The column was stored by the last kvlDrawBar. With no valid highlight the cursor goes to
    // column 0, on the border.
    int col = b->highlight >= 0 && b->highlight < static_cast<int>(b->items.size()) ? b->items[b->highlight].column : 0;
    (void)fwat(col, 1, b->win);
}

void kvlInitializeBar() {
    kvlBarWidgetClass.keys = {{key_right, kvlBarChangeHighlight},
                              {key_left, kvlBarChangeHighlight},
                              {key_space, kvlBarExecute},
                              {key_enter, kvlBarExecute}};
    // kvlAddCallback looks for this row; without it a destroy callback for a bar would be dropped
    // silently.
    kvlRegisterCallback(wt_bar, cr_destroy, cr_destroy);
    kvlBarWidgetClass.initialised = true;
}

// Marks only the first character that matches the accelerator in either case: with 'S' in "Reset"
// the small s (83 + 32 = 115) is marked. Highlighted text carries one attribute throughout and no
// mark. The attribute is put back to 0 at the end so that later output is plain.
void put_text(Window* w, const std::string& text, int accel, bool highlighted) {
    bool marked = false;
    for (char c : text) {
        int ch = static_cast<unsigned char>(c);
        bool is_accel = !highlighted && !marked && accel && (ch == accel || ch == accel + 32);
        fwatr(highlighted ? 1 : is_accel ? 2 : 0, w);
        if (is_accel) marked = true;
        (void)fwpc(ch, w);
    }
    fwatr(0, w);
}

// ---- popup ----

void kvlDestroyPopup(Widget* w) { static_cast<Popup*>(w)->items.clear(); }

void kvlRealizePopup(Widget* w) { kvlPopupRedraw(static_cast<Popup*>(w)); }

// The 1 added to the row skips the top border: highlight 12 with first 8 lies on window row 5.
void kvlCursorPopup(Widget* w) {
    auto* p = static_cast<Popup*>(w);
    (void)fwat(1, p->highlight - p->first + 1, p->win);
}

// Escape shares kvlPopupExecute with Enter and Space, because all three close the popup; the key
// decides there whether the item's procedure runs.
void kvlInitializePopup() {
    KeyProc h = kvlPopupChangeHighlight;
    kvlPopupWidgetClass.keys = {{key_down, h},           {key_up, h},
                                {key_pgup, h},           {key_pgdn, h},
                                {key_first, h},          {key_last, h},
                                {key_space, kvlPopupExecute}, {key_enter, kvlPopupExecute},
                                {key_esc, kvlPopupExecute}};
    kvlPopupWidgetClass.initialised = true;
}

// Scrolls only when the highlight has left the window, and then puts it near the middle: with 10
// lines shown from item 0, moving to item 10 makes item 5 the first.
void keep_shown(Popup* p) {
    if (p->highlight < p->first || p->highlight >= p->first + p->visible)
        p->first = std::max(p->highlight - p->visible / 2, 0);
}

}  // namespace

WidgetClass kvlBarWidgetClass{wt_bar, {}, false, kvlDestroyBar, kvlRealizeBar, kvlFocusBar, kvlUnfocusBar, kvlCursorBar};
// With no unfocus procedure kvlWidgetUnfocus answers 1, so a popup can't refuse to be closed. Both
// key tables stay empty until the first widget of the class is created.
WidgetClass kvlPopupWidgetClass{wt_popup, {}, false, kvlDestroyPopup, kvlRealizePopup, nullptr, nullptr, kvlCursorPopup};

Bar* kvlCreateBar(Frame* f, const BarItemDesc* items, int count) {
    if (!kvlBarWidgetClass.initialised) kvlInitializeBar();
    count = take_count(count);
    // Style 1 puts the bar on the frame's top three rows, any other style on the bottom three: a
    // frame of 20 rows at screen row 2 gets its bar at row 2 + 20 - 3 = 19.
    int top = f->style == 1 ? f->win->scr_row : f->win->scr_row + f->win->view_rows - 3;
    Window* win = win_make(f->win->view_cols, 3, f->win->view_cols, 3, f->win->scr_col, top);
    if (!win) return nullptr;
    auto* b = new Bar;
    b->cls = &kvlBarWidgetClass;
    b->win = win;
    // Window and parent must both be set before kvlDrawBar, since the border finds its junction
    // cells from the positions of the two windows.
    b->parent = f;
    build_items(b, items, count);
    b->highlight = f->focus_on_bar ? 0 : -1;
    kvlDrawBar(b);
    kvlFrameAddBar(f, b);
    return b;
}

void kvlChangeBar(Bar* b, const BarItemDesc* items, int count) {
    count = take_count(count);
    // The frame drops the accelerators while the bar still holds the old items, and takes the new
    // ones only after build_items has replaced them. The highlight is not adjusted to the new
    // count; kvlCursorBar and kvlBarExecute check its range themselves.
    kvlFrameRemoveBarAccel(b->parent, b);
    build_items(b, items, count);
    kvlFrameAddBarAccel(b->parent, b);
    kvlDrawBar(b);
}

// Lays the items out from column 2 with two blanks between them, and a vertical line on each side
// of a default item. A default "OK" followed by "Cancel" has its lines at columns 2 and 5, its
// text at 3, and "Cancel" at 8. The columns stored here serve the cursor and the call data.
void kvlDrawBar(Bar* b) {
    Window* w = b->win;
    (void)fwcls(w);
    kvlWidgetDrawFrame(b, 1);
    int col = 2;
    for (int i = 0; i < static_cast<int>(b->items.size()); ++i) {
        BarItem& it = b->items[i];
        (void)fwat(col, 1, w);
        if (it.is_default) {
            (void)fwpc(lc_vert, w);
            ++col;
        }
        it.column = col;
        (void)fwat(col, 1, w);
        put_text(w, it.text, it.accel, i == b->highlight);
        col += static_cast<int>(it.text.size());
        if (it.is_default) {
            (void)fwat(col, 1, w);
            (void)fwpc(lc_vert, w);
            ++col;
        }
        col += 2;
    }
}

// Takes an arrow key or an item's index negated, so -2 picks item 2 and 0 picks item 0. The ends
// do not wrap: a step past them, or an index outside the bar, rings the bell and keeps the
// highlight. On an empty bar every key rings.
void kvlBarChangeHighlight(Widget* bar, int key) {
    auto* b = static_cast<Bar*>(bar);
    int n = static_cast<int>(b->items.size());
    if (key == key_left) {
        if (b->highlight > 0) --b->highlight;
        else win_bell(1);
    } else if (key == key_right) {
        if (b->highlight < n - 1) ++b->highlight;
        else win_bell(1);
    } else if (-key >= 0 && -key <= n - 1) {
        b->highlight = -key;
    } else {
        win_bell(1);
    }
    kvlDrawBar(b);
}

void kvlBarExecute(Widget* bar, int key) {
    auto* b = static_cast<Bar*>(bar);
    Frame* f = b->parent;
    // When the bar is used by accelerator while a field has the focus, the field is asked to let
    // go first, and its refusal stops the action. The focus then returns to it, as the bar never
    // takes it over here.
    if (!f->focus_on_bar && f->focused) {
        Widget* w = f->focused->widget;
        if (!kvlWidgetUnfocus(w, key)) return;
        kvlWidgetFocus(w);
    }
    if (b->highlight < 0 || b->highlight >= static_cast<int>(b->items.size())) return;
    const BarItem& it = b->items[b->highlight];
    BarCallData data{it.column, b->highlight};
    // The procedure may destroy the bar, so the call data is a local copy and nothing here reads
    // the bar afterwards.
    if (it.proc) it.proc(b, it.client, &data);
}

// Runs the first default item and does nothing if there is none. The 0 it passes on becomes the
// reason given to the focused widget's unfocus procedure.
void kvlBarExecuteDefault(Bar* b) {
    for (int i = 0; i < static_cast<int>(b->items.size()); ++i) {
        if (b->items[i].is_default) {
            b->highlight = i;
            kvlBarExecute(b, 0);
            return;
        }
    }
}

void kvlBarChooseAccel(Widget* object, int key) {
    // The binding may have been found in the bar's own table or run for a frame, so either object
    // is accepted; a frame without a bar ignores the key.
    Bar* b = object->cls->type == wt_frame ? static_cast<Frame*>(object)->bar : static_cast<Bar*>(object);
    if (!b) return;
    for (int i = 0; i < static_cast<int>(b->items.size()); ++i) {
        const BarItem& it = b->items[i];
        if (!it.accel || (it.accel != key && it.accel + 32 != key && it.ctrl != key)) continue;
        Frame* f = b->parent;
        kvlBarChangeHighlight(b, -i);
        kvlBarExecute(b, key_enter);
        // The item's procedure may have destroyed the bar or its frame, so the flag is tested
        // before either is touched again. If the focus was not on the bar, the brief highlight is
        // taken off.
        if (!kvlBarDestroyWidget && !f->focus_on_bar) {
            b->highlight = -1;
            kvlDrawBar(b);
        }
        return;
    }
}

// Builds the popup without drawing it; kvlRealizeWidget draws it and gives it the focus. Offsets
// count from the window of w, and h is the item highlighted at first. Returns null if no window
// can be made.
Popup* kvlCreatePopup(Widget* w, int row_offset, int col_offset, const BarItemDesc* items, int count, int h) {
    if (!kvlPopupWidgetClass.initialised) kvlInitializePopup();
    count = take_count(count);
    auto* p = new Popup;
    p->cls = &kvlPopupWidgetClass;
    p->parent = w->parent;
    for (int i = 0; i < count; ++i) {
        PopupItem it;
        it.text = item_text(items[i], it.accel);
        it.client = items[i].client;
        it.proc = items[i].proc;
        p->longest = std::max(p->longest, static_cast<int>(it.text.size()));
        if (it.accel) {
            p->keys.push_back({it.accel, kvlPopupChooseAccel});
            p->keys.push_back({it.accel + 32, kvlPopupChooseAccel});
        }
        p->items.push_back(std::move(it));
    }
    // With no accelerator at all, one wildcard binding catches the printable keys, and
    // kvlPopupChooseAccel then goes by first letters.
    if (p->keys.empty()) p->keys.push_back({key_printable, kvlPopupChooseAccel});
    // Moving up by h keeps the starting item just below the requested row, however far down the
    // list it is, unless the limit of row 1 steps in.
    p->row = std::max(w->win->scr_row + row_offset - h, 1);
    p->col = std::max(w->win->scr_col + col_offset, 1);
    p->visible = count;
    // A list too long for the space below moves up: 15 items at row 10 exceed 13, so the row
    // becomes 8. If even row 1 is not enough, as with 30 items, 22 are shown and the rest scroll.
    if (count > 23 - p->row) {
        p->row = 23 - count;
        if (p->row < 1) {
            p->row = 1;
            p->visible = 22;
        }
    }
    p->highlight = std::clamp(h, 0, std::max(count - 1, 0));
    p->first = h >= p->visible ? h - p->visible / 2 : 0;
    p->win = win_make(p->longest + 2, p->visible + 2, p->longest + 2, p->visible + 2, p->col, p->row);
    if (!p->win) {
        delete p;
        return nullptr;
    }
    return p;
}

void kvlPopupRedraw(Popup* p) {
    Window* w = p->win;
    (void)fwcls(w);
    // Mode 2 leaves the frame's junction map alone, so the popup's box doesn't join the lines it
    // covers.
    kvlWidgetDrawFrame(p, 2);
    for (int k = 0; k < p->visible && p->first + k < static_cast<int>(p->items.size()); ++k) {
        const PopupItem& it = p->items[p->first + k];
        (void)fwat(1, k + 1, w);
        put_text(w, it.text, it.accel, p->first + k == p->highlight);
    }
}

// Besides the movement keys it takes an item's index negated, as the bar does. Single steps ring
// at the ends, while paging stops at the first or last item without a bell.
void kvlPopupChangeHighlight(Widget* popup, int key) {
    auto* p = static_cast<Popup*>(popup);
    int n = static_cast<int>(p->items.size());
    switch (key) {
    case key_up:
        if (p->highlight > 0) --p->highlight;
        else win_bell(1);
        break;
    case key_down:
        if (p->highlight < n - 1) ++p->highlight;
        else win_bell(1);
        break;
    case key_pgup: p->highlight = std::max(p->highlight - p->visible, 0); break;
    case key_pgdn: p->highlight = std::min(p->highlight + p->visible, n - 1); break;
    case key_first: p->highlight = 0; break;
    case key_last: p->highlight = n - 1; break;
    default:
        if (-key >= 0 && -key < n) p->highlight = -key;
        else win_bell(1);
    }
    keep_shown(p);
    kvlPopupRedraw(p);
}

void kvlPopupChooseAccel(Widget* popup, int key) {
    auto* p = static_cast<Popup*>(popup);
    // dispatch tries the popup's own keys before those of the class, so the wildcard binding can
    // catch a space meant for kvlPopupExecute; it is passed on here.
    if (key == key_space || key == key_enter) {
        kvlPopupExecute(p, key);
        return;
    }
    if (key >= 'a' && key <= 'z') key -= 32;
    bool wildcard_only = p->keys.size() == 1 && p->keys[0].key == key_printable;
    for (int i = 0; i < static_cast<int>(p->items.size()); ++i) {
        const PopupItem& it = p->items[i];
        // A first letter only moves the highlight, and the search starts at item 0 each time, so
        // the first of several items with that letter is the one reached. A real accelerator also
        // runs its item.
        if (wildcard_only) {
            int c = it.text.empty() ? 0 : static_cast<unsigned char>(it.text[0]);
            if (c == key || c == key + 32) {
                kvlPopupChangeHighlight(p, -i);
                return;
            }
        } else if (it.accel == key) {
            kvlPopupChangeHighlight(p, -i);
            kvlPopupExecute(p, key_enter);
            return;
        }
    }
    // The wildcard takes every printable key away from dispatch, so the bell for a key that fits
    // nothing must be rung here.
    if (wildcard_only) win_bell(1);
}

// Frame, procedure and client are copied out first because kvlDestroyWidget frees the popup.
// Closing before the call means the focus is back with the frame when the procedure runs, and the
// procedure gets the frame as its widget.
void kvlPopupExecute(Widget* popup, int key) {
    auto* p = static_cast<Popup*>(popup);
    Frame* f = p->parent;
    int index = p->highlight;
    CallbackProc proc = index >= 0 && index < static_cast<int>(p->items.size()) ? p->items[index].proc : nullptr;
    void* client = proc ? p->items[index].client : nullptr;
    if (kvlDestroyWidget(p) != 0) return;
    if (key == key_esc || !proc) return;
    // The call data carries the choice counted from 1 and from 0: the third item gives 3 and 2.
    PopupCallData data{index + 1, index};
    proc(f, client, &data);
}
