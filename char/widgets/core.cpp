// Widget core: class records and callbacks, focus, realizing and
// destroying, the key loop and its background procedure, placement, and
// box drawing with junctions.
#include "char/widgets/widgets.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/catalog.h"

const MsgCatalog* kvlmessages = nullptr;
// Item count for the next bar or popup that is created or changed with a negative count; -1 means
// none is waiting.
int kvlnxtm = -1;

// The widget that gets the keys. Null makes kvlMainLoop return.
Widget* curfocuswidget = nullptr;
Frame* curfocusframe = nullptr;
int curfocustype = -1;
std::array<Frame*, framestack_size> framestack{};
// Index of the top frame in framestack, -1 when it is empty.
int topframestack = -1;
// The line character that results when one is drawn over another, both indexed by their code less
// 129.
std::array<std::array<std::uint8_t, 12>, 12> boxmap{};
int kvlwaitingforinput = 0;
// Tells kvlBarChooseAccel that an item's procedure took the bar away; kvlMainLoop clears it before
// reading each key.
bool kvlBarDestroyWidget = false;

namespace {

constexpr int max_callbacks = 40;

struct CallbackRow {
    int type, reason, slot;
};
std::array<CallbackRow, max_callbacks> registered_callbacks{};
int numregisteredcallbacks = 0;

void (*backgroundproc)(void*) = nullptr;
void* backgroundcb = nullptr;
int backgroundwait = 0;
// Set in the signal handler and read in the main loop, hence volatile and of the type C allows for
// that.
volatile std::sig_atomic_t background_due = 0;

enum Arm : std::uint8_t { up = 1, down = 2, left = 4, right = 8 };
// Entry i gives the arms of line character 129 + i, so the order must follow the lc_ codes; the
// last entry, with no arms, is lc_none.
constexpr std::uint8_t arms_of[12] = {
    up | down,           // vertical
    left | right,        // horizontal
    right | down,        // top-left corner
    left | down,         // top-right corner
    left | up,           // bottom-right corner
    right | up,          // bottom-left corner
    left | right | up,   // bottom tee
    up | down | right,   // left tee
    left | right | down, // top tee
    up | down | left,    // right tee
    up | down | left | right,
    0,
};

// Every pair, triple and full set of arms is in the table, so joining two entries always finds a
// character; 11 comes back only when there are no arms.
int char_of_arms(std::uint8_t arms) {
    for (int i = 0; i < 12; ++i)
        if (arms_of[i] == arms) return i;
    return 11;
}

// Joins the arms of each pair: a top-left corner (right, down) with a vertical (up, down) gives
// up, down and right, the left tee. Joining with lc_none changes nothing.
void fill_boxmap() {
    for (int e = 0; e < 12; ++e)
        for (int d = 0; d < 12; ++d) boxmap[e][d] = static_cast<std::uint8_t>(char_of_arms(arms_of[e] | arms_of[d]));
    // Two left corners meet as a cross, not as the tee their arms make.
    boxmap[lc_tl - 129][lc_bl - 129] = boxmap[lc_bl - 129][lc_tl - 129] = lc_cross - 129;
}

// Does no work of its own, since a signal can arrive halfway through anything: it sets a flag for
// run_background.
extern "C" void kvlBackgroundExecute(int) {
    if (kvlwaitingforinput) background_due = 1;
    else if (backgroundwait > 0) alarm(static_cast<unsigned>(backgroundwait));  // busy: the tick is skipped
}

// The alarm fires once, so run_background must arm it again after each run.
void arm_background() {
    struct sigaction sa {};
    sa.sa_handler = kvlBackgroundExecute;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // the key read returns so the procedure runs at a safe point
    sigaction(SIGALRM, &sa, nullptr);
    alarm(static_cast<unsigned>(backgroundwait));
}

void run_background() {
    if (!background_due) return;
    // Cleared before the call, so that a tick arriving during the procedure is not wiped out
    // afterwards.
    background_due = 0;
    if (!backgroundproc) return;
    backgroundproc(backgroundcb);
    if (curfocuswidget) kvlSetCursor(curfocuswidget);
    win_refresh();
    // The procedure may have removed itself through kvlAddBackgroundProc, so it is looked up again
    // before the alarm is set.
    if (backgroundproc) arm_background();
}

// Tries the widget's own keys, its class, the frame's own keys and the frame class, in that order.
// A popup stops after the first two, so the frame beneath gets none of its keys. After a match it
// returns at once, as the procedure may have destroyed the widget.
void dispatch(int key) {
    Widget* w = curfocuswidget;
    if (run_binding(w->keys, w, key) || run_binding(w->cls->keys, w, key)) return;
    if (curfocustype != wt_popup && curfocusframe) {
        if (run_binding(curfocusframe->keys, curfocusframe, key)) return;
        if (run_binding(kvlFrameWidgetClass.keys, curfocusframe, key)) return;
    }
    win_bell(1);
}

// The frame's focus: its bar or the widget of its focused node.
Widget* frame_focus(Frame* f) {
    if (f->focus_on_bar) return f->bar ? static_cast<Widget*>(f->bar) : static_cast<Widget*>(f);
    return f->focused ? f->focused->widget : static_cast<Widget*>(f);
}

// The frame need not be on top: taking B from A, B, C leaves A, C and lowers the top from 2 to 1.
// A frame that was never realized is not found and changes nothing.
void pop_frame(Frame* f) {
    auto end = framestack.begin() + topframestack + 1;
    auto it = std::find(framestack.begin(), end, f);
    if (it == end) return;
    std::copy(it + 1, end, it);
    framestack[topframestack--] = nullptr;
}

}  // namespace

std::string widget_text(int number, int* mnemonic, int* accelerator) {
    int m = 0;
    std::string t = msgretrievechar(kvlmessages, number, &m, accelerator, msgargs);
    if (mnemonic) *mnemonic = m;
    return t;
}

bool run_binding(const std::vector<KeyBinding>& table, Widget* object, int key) {
    for (const auto& b : table) {
        if (b.key == key || (b.key == key_printable && key >= 32 && key <= 126)) {
            KeyProc proc = b.proc;  // the procedure may free the table
            proc(object, key);
            return true;
        }
    }
    return false;
}

// Turns a position within the frame into a screen position: row 3 in a frame at screen row 5 is
// row 8. Sizes below 1 are raised to 1.
Window* kvl_child_window(Frame* f, int row, int col, int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    return win_make(width, height, width, height, f->win->scr_col + col, f->win->scr_row + row);
}

// Resets the frame's junction cells under the widget. The area is cut to the frame, because a
// column past its edge would index a cell of the next row.
void kvl_clear_junctions(Widget* w) {
    Frame* f = w->parent;
    const int top = widget_row(w), left = widget_col(w), fw = f->win->view_cols, fh = f->win->view_rows;
    for (int r = std::max(top, 0); r < std::min(top + w->win->view_rows, fh); ++r)
        for (int c = std::max(left, 0); c < std::min(left + w->win->view_cols, fw); ++c)
            f->junction[static_cast<std::size_t>(r) * fw + c] = lc_none;
}

void kvl_call_back(Widget* w, int reason, void* data) {
    // The reason serves directly as the slot, which holds for classes that register each reason
    // under its own number, as the calendar does.
    if (auto cb = w->slots[static_cast<std::size_t>(reason)]; cb.proc) cb.proc(w, cb.client, data);
}

int widget_row(const Widget* w) { return w->win->scr_row - w->parent->win->scr_row; }
int widget_col(const Widget* w) { return w->win->scr_col - w->parent->win->scr_col; }

int kvlWidgetInit() {
    if (win_init(0) != 0) return -1;
    // Must precede any drawing in mode 1, which looks every character up in this table.
    fill_boxmap();
    topframestack = -1;
    return 0;
}

void kvlSetCursor(Widget* w) {
    if (!w) return;
    if (w->cls->cursor) w->cls->cursor(w);
    else (void)fwat(0, 0, w->win);
    fwsetcursor(w->win);
}

void kvlWidgetCallProc(Widget* w, void (*proc)(Widget*)) {
    if (proc) proc(w);
}

void kvlWidgetFocus(Widget* w) {
    // Only widgets of the current frame can take the focus; for others the call does nothing.
    if (!w || w->parent != curfocusframe) return;
    curfocuswidget = w;
    curfocustype = w->cls->type;
    kvlWidgetCallProc(w, w->cls->focus);
}

int kvlWidgetUnfocus(Widget* w, int reason) {
    // A widget without an unfocus procedure, or with one that leaves ok alone, agrees to lose the
    // focus.
    int ok = 1;
    if (w && w->cls->unfocus) w->cls->unfocus(w, &ok, reason);
    return ok;
}

void kvlRegisterCallback(int type, int reason, int slot) {
    if (numregisteredcallbacks >= max_callbacks) {
        std::fputs("Too many registered callbacks...increase the limit\n", stdout);
        std::fflush(stdout);
        std::exit(1);
    }
    registered_callbacks[numregisteredcallbacks++] = {type, reason, slot};
}

// Stores the callback in the slot its class registered for the reason, replacing an earlier one. A
// reason the class did not register is ignored without notice.
void kvlAddCallback(Widget* w, int reason, CallbackProc proc, void* client) {
    for (int i = 0; i < numregisteredcallbacks; ++i) {
        const auto& row = registered_callbacks[i];
        if (row.type == w->cls->type && row.reason == reason) {
            w->slots[row.slot] = {proc, client};
            return;
        }
    }
}

// There is one background procedure at a time: a new one replaces the old, and null cancels the
// alarm and forgets any tick still due.
void kvlAddBackgroundProc(void (*proc)(void*), void* client, int seconds) {
    if (!proc) {
        alarm(0);
        backgroundproc = nullptr;
        backgroundcb = nullptr;
        backgroundwait = 0;
        background_due = 0;
        return;
    }
    backgroundproc = proc;
    backgroundcb = client;
    backgroundwait = seconds;
    arm_background();
}

int kvlMainLoop() {
    // Entering the loop drops a procedure set earlier, so one must be added from within the loop.
    kvlAddBackgroundProc(nullptr, nullptr, 0);
    kvlwaitingforinput = 0;
    for (;;) {
        // Destroying the last frame clears the focus and so ends the loop with 0.
        if (!curfocuswidget) return 0;
        kvlSetCursor(curfocuswidget);
        win_refresh();
        kvlBarDestroyWidget = false;
        // The flag is up only around the key read, so ticks at other times just set the alarm
        // again.
        kvlwaitingforinput = 1;
        int key = fwqgc(curfocuswidget->win);
        kvlwaitingforinput = 0;
        // Runs before the key is looked at, because a read broken off by the alarm gives 0 and
        // would skip the rest of the loop.
        run_background();
        if (key == 0) continue;  // interrupted by a signal
        if (key < 0) return -1;  // the terminal's input has ended
        dispatch(key);
    }
}

// Draws the widget, then stacks it and moves the focus if it is a frame, or just moves the focus
// if it is a popup. Other widgets are only drawn. A frame refused for lack of room is neither
// drawn nor freed, and the caller gets -1.
int kvlRealizeWidget(Widget* w) {
    auto* f = w->cls->type == wt_frame ? static_cast<Frame*>(w) : nullptr;
    // One place stays free for the box that tells of a full stack.
    if (f && topframestack >= framestack_size - 2) {
        win_bell(1);
        return -1;
    }
    kvlWidgetCallProc(w, w->cls->realize);
    if (f) {
        framestack[++topframestack] = f;
        Widget* had = curfocuswidget;
        // Must be set before kvlWidgetFocus is called below, which turns away widgets of any other
        // frame.
        curfocusframe = f;
        // The answer is ignored: a widget that is merely covered can't stop a new frame from
        // opening.
        if (had) (void)kvlWidgetUnfocus(had, ur_covered);
        Widget* focus = frame_focus(f);
        if (focus == f) {
            // The frame is not a child of itself and kvlWidgetFocus would turn it away, so the
            // focus is set directly.
            curfocuswidget = f;
            curfocustype = wt_frame;
        } else {
            kvlWidgetFocus(focus);
        }
    } else if (w->cls->type == wt_popup) {
        kvlWidgetFocus(w);
    }
    return 0;
}

// Destroys a widget without any focus handling (a frame's children).
void kvl_destroy_plain(Widget* w) {
    kvlWidgetCallProc(w, w->cls->destroy);
    w->keys.clear();
    (void)fwcls(w->win);
    (void)fwkill(w->win);
    // Clears the focus without asking the widget, so that no pointer to freed memory is left
    // behind.
    if (curfocuswidget == w) {
        curfocuswidget = nullptr;
        curfocustype = -1;
    }
    delete w;
}

// Asks the focused widget first; a refusal returns -1 with nothing destroyed. After that the class
// procedure runs, the window goes and the widget is freed, so the caller must not use w after a 0.
int kvlDestroyWidget(Widget* w) {
    auto* f = w->cls->type == wt_frame ? static_cast<Frame*>(w) : nullptr;
    Widget* next = nullptr;
    if (f && f == curfocusframe && curfocuswidget) {
        if (!kvlWidgetUnfocus(curfocuswidget, ur_destroy)) return -1;
        curfocuswidget = nullptr;
        curfocustype = -1;
    }
    if (!f && w == curfocuswidget) {
        if (!kvlWidgetUnfocus(w, ur_destroy)) return -1;
        curfocuswidget = nullptr;
        curfocustype = -1;
        // A popup hands the focus back to its frame; this is worked out now because w is freed
        // before the focus is set.
        if (w->cls->type == wt_popup) next = frame_focus(w->parent);
    }
    kvlWidgetCallProc(w, w->cls->destroy);
    w->keys.clear();
    (void)fwcls(w->win);
    if (f) {
        // The frame leaves the stack before the next focus is looked up, so that the new top frame
        // is the one asked.
        pop_frame(f);
        if (topframestack < 0) {
            curfocusframe = nullptr;
            curfocuswidget = nullptr;
            curfocustype = -1;
        } else {
            curfocusframe = framestack[topframestack];
            next = frame_focus(curfocusframe);
        }
    } else {
        kvl_remove_managed(w);
    }
    (void)fwkill(w->win);
    delete w;
    // When the frame itself is to have the focus it is set directly, as in kvlRealizeWidget.
    if (next == curfocusframe && next) {
        curfocuswidget = next;
        curfocustype = wt_frame;
    } else if (next) {
        kvlWidgetFocus(next);
    }
    return 0;
}

// Works out a place and size from modes. Rows and columns are found first, because width and
// height in mode 200 run from them to the frame's far edge: 80 columns from column 10 with width
// -2 give 68. Mode 100 takes thousandths of the frame, so 500 of 80 is 40. The height may be left
// out by passing null.
void kvlWidgetAdjustDimensions(Frame* frame, int row_mode, int col_mode, int width_mode, int height_mode,
                               std::intptr_t row, std::intptr_t col, int width, int height, int* out_row,
                               int* out_col, int* out_width, int* out_height) {
    int fw = frame->win->view_cols, fh = frame->win->view_rows;
    auto place = [&](int mode, std::intptr_t value, bool rows) {
        if (mode == 0) return static_cast<int>(value);
        if (mode < 200) {
            // In these modes the value is a pointer to another widget, and the place follows its
            // end: after one at row 4 with 3 rows, mode 101 gives row 7 and mode 100 gives row 6,
            // on its last line.
            auto* other = reinterpret_cast<Widget*>(value);
            int pos = rows ? widget_row(other) : widget_col(other);
            int size = rows ? other->win->view_rows : other->win->view_cols;
            return pos + size + mode - 101;
        }
        // Counts from the frame's far edge: in 20 rows, 0 is the last row, 19, and -2 is row 17.
        return (rows ? fh : fw) + static_cast<int>(value) - 1;
    };
    *out_row = place(row_mode, row, true);
    *out_col = place(col_mode, col, false);
    if (width_mode == 0) *out_width = width;
    else if (width_mode == 100) *out_width = fw * width / 1000;
    else if (width_mode == 200) *out_width = fw - *out_col + width;
    else if (width_mode == 300) *out_width = -1;
    if (out_height) {
        if (height_mode == 0) *out_height = height;
        else if (height_mode == 100) *out_height = fh * height / 1000;
        else if (height_mode == 200) *out_height = fh - *out_row + height;
    }
}

void kvlWidgetDrawJunct(Widget* w, int row, int col, int ch, int mode) {
    if (mode == 1 && ch >= lc_vert && ch <= lc_none) {
        Frame* f = w->parent;
        int fr = widget_row(w) + row, fc = widget_col(w) + col;
        // A part of the widget outside the frame has no junction cell; its character is drawn as
        // it is.
        if (fr >= 0 && fc >= 0 && fr < f->win->view_rows && fc < f->win->view_cols) {
            auto& cell = f->junction[static_cast<std::size_t>(fr) * f->win->view_cols + fc];
            // A vertical (129) over a horizontal (130) looks up boxmap[1][0], which holds 10, and
            // 139 is the cross. The result is stored, so the next line through the cell joins onto
            // it.
            ch = boxmap[cell - 129][ch - 129] + 129;
            cell = static_cast<std::uint8_t>(ch);
        }
    }
    (void)fwat(col, row, w->win);
    (void)fwpc(ch, w->win);
}

// Direction 1 runs to the right, any other down. Each cell goes through kvlWidgetDrawJunct, so
// crossings are joined one by one.
void kvlWidgetDrawLine(Widget* w, int row, int col, int length, int direction, int mode) {
    for (int i = 0; i < length; ++i) {
        if (direction == 1) kvlWidgetDrawJunct(w, row, col + i, lc_horiz, mode);
        else kvlWidgetDrawJunct(w, row + i, col, lc_vert, mode);
    }
}

void kvlWidgetDrawFrame(Widget* w, int mode) {
    int cols = w->win->view_cols, rows = w->win->view_rows;
    kvlWidgetDrawJunct(w, 0, 0, lc_tl, mode);
    kvlWidgetDrawLine(w, 0, 1, cols - 2, 1, mode);
    kvlWidgetDrawJunct(w, 0, cols - 1, lc_tr, mode);
    for (int r = 1; r < rows - 1; ++r) {
        kvlWidgetDrawJunct(w, r, 0, lc_vert, mode);
        kvlWidgetDrawJunct(w, r, cols - 1, lc_vert, mode);
    }
    kvlWidgetDrawJunct(w, rows - 1, 0, lc_bl, mode);
    kvlWidgetDrawLine(w, rows - 1, 1, cols - 2, 1, mode);
    kvlWidgetDrawJunct(w, rows - 1, cols - 1, lc_br, mode);
    Frame* f = w->parent;
    // A widget on the frame's top row has just drawn its border over the title, so its share of
    // the title is written again.
    if (widget_row(w) != 0 || f->title.empty()) return;
    // The title is centred on the frame and then shifted into the widget's columns: 10 characters
    // in 80 start at 35, which is 15 in a widget at column 20. A negative start means the title
    // begins left of the widget, and the loop skips that many characters.
    int start = (f->win->view_cols - f->title_len) / 2 - widget_col(w);
    fwatr(1, w->win);
    for (int i = std::max(0, -start); i < f->title_len && start + i < cols; ++i) {
        (void)fwat(start + i, 0, w->win);
        (void)fwpc(static_cast<unsigned char>(f->title[i]), w->win);
    }
    fwatr(0, w->win);
}
