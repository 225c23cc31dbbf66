// Frames: boxed windows with a title, one button bar and a ring of managed
// children among which the focus moves; and the top bar of menu buttons.
#include "char/widgets/widgets.h"

#include <algorithm>

namespace {

void kvlDestroyFrame(Widget* w);
void kvlRealizeFrame(Widget* w);

void kvlInitializeFrame() {
    // The keys are filled in on first use, because the class object is built with an empty key
    // list; kvlCreateFrame calls this while initialised is still false. All focus keys share one
    // handler, which tells them apart through move_of.
    kvlFrameWidgetClass.keys = {
        {key_tab, kvlFrameChangeFocus}, {key_down, kvlFrameChangeFocus}, {key_up, kvlFrameChangeFocus},
        {key_up, kvlFrameChangeFocus},  {key_f1, kvlFrameChangeFocus},   {key_f1, kvlFrameChangeFocus},
        {key_enter, kvlFrameExecuteDefault},
    };
    kvlRegisterCallback(wt_frame, cr_destroy, cr_destroy);
    kvlFrameWidgetClass.initialised = true;
}

// The role of a key comes from the place of its binding in the class table.
enum class Move { next, previous, to_bar, from_bar, other };

// key_pass_focus counts as a step forward here, but kvlFrameChangeFocus1 tests for it once more:
// with that key the focus may not come back to the widget it started from.
Move move_of(int key) {
    if (key == key_tab || key == key_down || key == key_pass_focus) return Move::next;
    if (key == key_up) return Move::previous;
    if (key == key_f1) return Move::to_bar;  // row 5 while the focus is in the widgets
    return Move::other;
}

bool usable(const ManagedNode* n) { return n->focusable && n->shown; }

// The ring has no end marker, so the walk stops when it is back at the head. The empty ring is
// ruled out first because the loop reads a node before it tests.
ManagedNode* node_of(Frame* f, Widget* w) {
    if (!f->ring) return nullptr;
    ManagedNode* n = f->ring;
    do {
        if (n->widget == w) return n;
        n = n->next;
    } while (n != f->ring);
    return nullptr;
}

void kvlDestroyFrame(Widget* w) {
    auto* f = static_cast<Frame*>(w);
    // The callback runs before anything is taken apart, so it still finds the bar, the children
    // and the title in place.
    if (auto cb = f->slots[cr_destroy]; cb.proc) cb.proc(f, cb.client, nullptr);
    if (f->bar) {
        kvl_destroy_plain(f->bar);
        f->bar = nullptr;
        kvlBarDestroyWidget = true;
    }
    // kvl_remove_managed moves f->ring on or sets it to null, and that is what ends this loop; it
    // works only while each child's parent is this frame. Unlinking comes before destroying,
    // because the unlinking reads the child's parent and clears the frame's pointers to it.
    while (f->ring) {
        ManagedNode* n = f->ring;
        Widget* child = n->widget;
        kvl_remove_managed(child);
        kvl_destroy_plain(child);
    }
    f->accels.clear();
    f->title.clear();
}

void kvlRealizeFrame(Widget* w) {
    auto* f = static_cast<Frame*>(w);
    if (f->bar) kvlWidgetCallProc(f->bar, f->bar->cls->realize);
    if (!f->ring) return;
    ManagedNode* n = f->ring;
    do {
        // Hidden children are passed over; kvlFrameRealize realizes them when they are shown.
        if (n->shown) kvlWidgetCallProc(n->widget, n->widget->cls->realize);
        n = n->next;
    } while (n != f->ring);
}

// This does not take the focus from its present holder; callers have to unfocus that widget or the
// bar first.
void give_focus(Frame* f, ManagedNode* n) {
    f->focused = n;
    f->focus_on_bar = false;
    kvlWidgetFocus(n->widget);
}

// f->focused is kept while the bar has the focus, so that F1 can later return to the same widget.
void focus_bar(Frame* f) {
    f->focus_on_bar = true;
    if (f->bar) kvlWidgetFocus(f->bar);
}

}  // namespace

WidgetClass kvlFrameWidgetClass{wt_frame, {}, false, kvlDestroyFrame, kvlRealizeFrame};

// Frees the ring node but not the widget, which stays the caller's to destroy. A frame is its own
// parent and so leaves at the first test. If the widget had the focus, nothing else receives it
// here: focused just becomes null.
void kvl_remove_managed(Widget* w) {
    Frame* f = w->parent;
    if (!f || f == w) return;
    ManagedNode* n = node_of(f, w);
    if (!n) return;
    // A node that is its own neighbour is the last one, so the ring becomes empty instead of being
    // relinked.
    if (n->next == n) {
        f->ring = nullptr;
    } else {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        if (f->ring == n) f->ring = n->next;
    }
    if (f->focused == n) f->focused = nullptr;
    if (f->scroll_target == w) f->scroll_target = nullptr;
    std::erase_if(f->accels, [w](const FrameAccel& a) { return a.widget == w; });
    delete n;
}

Frame* kvlCreateFrame(int title, int rows, int cols, int top, int left, int style) {
    if (!kvlFrameWidgetClass.initialised) kvlInitializeFrame();
    Window* win = win_make(cols, rows, cols, rows, left, top);
    if (!win) return nullptr;
    auto* f = new Frame;
    f->cls = &kvlFrameWidgetClass;
    f->win = win;
    // A frame being its own parent marks it as the top of its widgets; kvl_remove_managed relies
    // on this to tell it from a child.
    f->parent = f;
    f->title = widget_text(title, nullptr, nullptr);
    f->title_len = static_cast<int>(f->title.size());
    f->style = style;
    // One junction cell for each place of the view, so 23 rows by 80 columns take 1840. The cast
    // comes before the product so that it is computed as size_t.
    f->junction.assign(static_cast<std::size_t>(win->view_rows) * win->view_cols, lc_none);
    kvlWidgetDrawFrame(f, 1);
    return f;
}

void kvlFrameAddManaged(Frame* f, Widget* w, bool focusable, bool shown) {
    auto* n = new ManagedNode{w, focusable, shown, nullptr, nullptr};
    bool was_empty = !f->ring;
    if (was_empty) {
        n->next = n->prev = n;
        f->ring = n;
    } else {
        // The head's prev is the tail, so appending needs no walk. With A and B in the ring,
        // adding C sets B's next to C, C's next to A and A's prev to C.
        ManagedNode* last = f->ring->prev;
        last->next = n;
        n->prev = last;
        n->next = f->ring;
        f->ring->prev = n;
    }
    // This only records which child is to have the focus; kvlWidgetFocus is not called here.
    if (focusable && shown && (was_empty || f->focus_on_bar)) {
        f->focused = n;
        f->focus_on_bar = false;
    }
    if (!shown) (void)fwbot(w->win);
}

void kvlFrameRealize(Frame* f, Widget* w) {
    ManagedNode* n = node_of(f, w);
    if (!n || n->shown) return;
    n->shown = true;
    kvlWidgetCallProc(w, w->cls->realize);
    (void)fwtop(w->win);
    if (n->focusable && f->focus_on_bar) (void)kvlFrameChangeFocus1(f, key_f1);
}

void kvlFrameUnrealize(Frame* f, Widget* w) {
    ManagedNode* n = node_of(f, w);
    if (!n || !n->shown) return;
    // The flag is cleared before the focus moves, so that usable() already refuses this node
    // during the search below.
    n->shown = false;
    (void)fwcls(w->win);
    (void)fwbot(w->win);
    if (!f->focus_on_bar && f->focused == n) (void)kvlFrameChangeFocus1(f, key_pass_focus);
}

void kvlFrameFocus(Widget* w) {
    Frame* f = w->parent;
    ManagedNode* n = node_of(f, w);
    if (!n || !n->shown || n == f->focused) return;
    if (f->focus_on_bar) {
        if (f->bar) (void)kvlWidgetUnfocus(f->bar, ur_bar_to_widget);
        f->focus_on_bar = false;
    } else if (f->focused && !kvlWidgetUnfocus(f->focused->widget, ur_direct)) {
        // The widget holding the focus may refuse to give it up, and then nothing has changed yet.
        // The bar's answer, in the branch above, is not asked for.
        return;
    }
    give_focus(f, n);
}

void kvlFrameChangeFocus(Widget* frame, int key) { (void)kvlFrameChangeFocus1(static_cast<Frame*>(frame), key); }

// Returns 0 when the move was made, 1 when it could not be (the bell rang or the focus fell to the
// bar), and 2 when the focused widget refused to let go.
int kvlFrameChangeFocus1(Frame* f, int key) {
    if (f->focus_on_bar) {
        if (key != key_f1 || !f->focused) {
            win_bell(1);
            return 1;
        }
        if (f->bar) (void)kvlWidgetUnfocus(f->bar, ur_bar_to_widget);
        give_focus(f, f->focused);
        return 0;
    }
    Move m = move_of(key);
    if (m == Move::to_bar) {
        if (!f->bar) {
            win_bell(1);
            return 1;
        }
        if (f->focused && !kvlWidgetUnfocus(f->focused->widget, ur_widget_to_bar)) return 2;
        focus_bar(f);
        return 0;
    }
    if (m != Move::next && m != Move::previous) {
        win_bell(1);
        return 1;
    }
    ManagedNode* from = f->focused;
    if (!from) {
        focus_bar(f);
        return 1;
    }
    if (!kvlWidgetUnfocus(from->widget, m == Move::next ? ur_next : ur_previous)) return 2;
    auto step = [m](ManagedNode* n) { return m == Move::next ? n->next : n->prev; };
    // The search goes once round and stops at the start. In a ring A, B, C with B hidden, Tab on A
    // steps over B and lands on C; Tab on C wraps to A.
    for (ManagedNode* n = step(from); n != from; n = step(n)) {
        if (usable(n)) {
            give_focus(f, n);
            return 0;
        }
    }
    // A sole usable widget takes the focus back, since it was already unfocused above. With
    // key_pass_focus it must not, so the focus goes to the bar.
    if (usable(from) && key != key_pass_focus) {
        give_focus(f, from);
        return 0;
    }
    focus_bar(f);
    return 1;
}

void kvlFrameExecuteDefault(Widget* frame, int key) {
    auto* f = static_cast<Frame*>(frame);
    if (!f->focus_on_bar && key == key_enter && f->bar) {
        kvlBarExecuteDefault(f->bar);
        return;
    }
    win_bell(1);
}

// The old bar's key bindings are removed before it is destroyed, because the list of codes to
// remove is held in the bar itself.
void kvlFrameAddBar(Frame* f, Bar* b) {
    if (f->bar && f->bar != b) {
        kvlFrameRemoveBarAccel(f, f->bar);
        kvl_destroy_plain(f->bar);
    }
    f->bar = b;
    kvlFrameAddBarAccel(f, b);
}

void kvlFrameAddBarAccel(Frame* f, Bar* b) {
    for (int code : b->codes) f->keys.push_back({code, kvlBarChooseAccel});
}

void kvlFrameRemoveBarAccel(Frame* f, Bar* b) {
    for (int code : b->codes) {
        // Searching from the end removes the newest binding of a code, so an older one for the
        // same key survives. The base() of the next reverse iterator points at the found element;
        // the base() of the iterator itself would point one past it.
        auto it = std::find_if(f->keys.rbegin(), f->keys.rend(), [code](const KeyBinding& k) { return k.key == code; });
        if (it != f->keys.rend()) f->keys.erase(std::next(it).base());
    }
}

void kvlFrameAddScroll(Frame* f, Widget* w, KeyProc proc) {
    // The first widget to ask keeps the scroll keys; later ones are ignored until that one leaves
    // the frame.
    if (f->scroll_target) return;
    for (int key : {key_up, key_down, key_pgup, key_pgdn, key_first, key_last}) f->keys.push_back({key, proc});
    f->scroll_target = w;
}

void kvlFrameAddAccel(Widget* w, int key, KeyProc proc) {
    Frame* f = w->parent;
    f->accels.push_back({w, key, proc});
    f->keys.push_back({key, kvlFrameChooseAccel});
}

void kvlFrameChooseAccel(Widget* frame, int key) {
    auto* f = static_cast<Frame*>(frame);
    for (const auto& a : f->accels) {
        if (a.key == key) {
            // The loop ends right after the call, so it does not touch accels again if the
            // procedure has changed the list.
            a.proc(a.widget, key);
            return;
        }
    }
}

// ---- top bar ----

namespace {

struct TopBarRows {
    std::vector<TopBarRow> rows;
};

void kvlTopBarDestroy(Widget*, void* client, void*) { delete static_cast<TopBarRows*>(client); }

void kvlTopBarCallback(Widget* bar, void* client, void* call) {
    auto* row = static_cast<const TopBarRow*>(client);
    auto* data = static_cast<BarCallData*>(call);
    // The client is a row inside the copied table, so the row after it can be read; the closing
    // row makes this valid for the last heading too. With rows File, Open, Save, Edit, where Open
    // and Save are entries, File opens a popup of two items, while Edit calls its own procedure.
    if (row[1].is_entry) {
        std::vector<BarItemDesc> items;
        for (const TopBarRow* r = row + 1; r->is_entry; ++r)
            items.push_back({r->number, nullptr, r->client, r->proc, 0, 0, 0});
        Popup* p = kvlCreatePopup(bar, 2, data->column, items.data(), static_cast<int>(items.size()), 0);
        if (p) (void)kvlRealizeWidget(p);
        return;
    }
    if (row->proc) row->proc(bar, row->client, call);
}

}  // namespace

Bar* kvlCreateTopBar(Widget* w, const TopBarRow* rows, int count) {
    // A negative count means the number left in kvlnxtm, taken as 0 if that is negative too.
    // kvlnxtm is reset on every call, so the number serves once.
    if (count < 0) count = std::max(kvlnxtm, 0);
    kvlnxtm = -1;
    auto* copy = new TopBarRows;
    copy->rows.assign(rows, rows + count);
    copy->rows.push_back({});  // the closing row is no entry
    std::vector<BarItemDesc> items;
    // The items keep the addresses of rows, so the vector must be complete by now: a later
    // push_back could move the rows and leave these pointers dangling.
    for (auto& r : copy->rows)
        if (!r.is_entry && &r != &copy->rows.back())
            items.push_back({r.number, nullptr, &r, kvlTopBarCallback, 0, 0, 0});
    Bar* b = kvlCreateBar(w->parent, items.data(), static_cast<int>(items.size()));
    if (!b) {
        delete copy;
        return nullptr;
    }
    // From here on the copied rows belong to the bar and are freed by its destroy callback; until
    // then a failure has to delete them here.
    kvlAddCallback(b, cr_destroy, kvlTopBarDestroy, copy);
    return b;
}
