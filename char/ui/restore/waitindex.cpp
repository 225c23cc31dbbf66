// The wait-for-index popup: how many indexes are still being merged, a bar
// of 20 cells that fills as they are, and one button to give up.
#include "char/ui/restore/indexgather.h"

#include "char/widgets/widgets.h"
#include "w/wlib.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace qor::ui {

namespace {

constexpr int kTitle = 1002, kWaiting = 1003, kShownWhenDone = 1004, kCancel = 13;
constexpr int kRows = 13, kCols = 32, kCells = 20;
// The box takes columns 3 to 24 and rows 4 to 6, its 20 cells lie in columns 4 to 23 of row 5, and
// the five-character count starts at column 26, so everything fits the 32 columns. A change to
// kCells or kBoxCol has to keep that sum within kCols.
constexpr int kBoxRow = 4, kBoxCol = 3;
// The window library's line characters.
constexpr int kVert = 129, kHoriz = 130, kTopLeft = 131, kTopRight = 132, kBottomRight = 133, kBottomLeft = 134;

// The text is 20 characters long at any fill, so a new one covers the old one completely. With 8
// in total and 6 remaining it is 5 stars and 15 spaces. filled_cells keeps n within 0 to 20,
// without which the space count could go negative and turn into a huge size.
std::string cells_text(const ProgressContext& c) {
    const int n = filled_cells(c.total, c.remaining);
    return std::string(static_cast<std::size_t>(n), '*') + std::string(static_cast<std::size_t>(kCells - n), ' ');
}

void draw_box(Frame* f) {
    kvlWidgetDrawJunct(f, kBoxRow, kBoxCol, kTopLeft, 0);
    kvlWidgetDrawJunct(f, kBoxRow + 2, kBoxCol, kBottomLeft, 0);
    for (int i = 1; i <= kCells; ++i) {
        kvlWidgetDrawJunct(f, kBoxRow, kBoxCol + i, kHoriz, 0);
        kvlWidgetDrawJunct(f, kBoxRow + 2, kBoxCol + i, kHoriz, 0);
    }
    kvlWidgetDrawJunct(f, kBoxRow, kBoxCol + kCells + 1, kTopRight, 0);
    kvlWidgetDrawJunct(f, kBoxRow + 2, kBoxCol + kCells + 1, kBottomRight, 0);
    kvlWidgetDrawJunct(f, kBoxRow + 1, kBoxCol, kVert, 0);
    kvlWidgetDrawJunct(f, kBoxRow + 1, kBoxCol + kCells + 1, kVert, 0);
}

// Labels keep a copy of their text.
void set_text(Label* l, const std::string& text) {
    if (l) kvlChangeLabel(l, 2, reinterpret_cast<std::intptr_t>(text.c_str()));
}

// Clearing the label pointers together with the popup is what makes a later kvlwiUpdate return
// early. It also works when no popup was opened, as when kvlWaitIndex finds nothing left to wait
// for.
void close_popup(ProgressContext* c) {
    if (c->popup) (void)kvlDestroyWidget(c->popup);
    c->popup = nullptr;
    c->count_label = nullptr;
    c->progress_label = nullptr;
}

// The shared pointer is cleared only while it still names this context, so another context
// registered there stays in place. The context is freed here, and no caller may touch it
// afterwards.
void forget(ProgressContext* c) {
    if (gathering().context == c) gathering().context = nullptr;
    delete c;
}

}  // namespace

// A total of 0 gives an empty bar and avoids the division. The fraction is cut, not rounded: 3 in
// total with 1 remaining gives 13 cells, and 100 with 1 remaining gives 19, so the last cell waits
// until nothing remains.
int filled_cells(int total, int remaining) {
    if (total == 0) return 0;
    const double done = std::fabs(static_cast<double>(total - remaining) / static_cast<double>(total));
    return std::clamp(static_cast<int>(kCells * std::min(1.0, done)), 0, kCells);
}

// The caller does not delete the returned context: kvlwiOk or kvlwiCancel frees it.
ProgressContext* kvlwiGetIndexInfo(Frame* main_frame, void* client, const std::vector<ChosenIndex>& chosen) {
    auto* c = new ProgressContext;
    c->main_frame = main_frame;
    c->client = client;
    (void)kvlgetldirs(c, chosen);
    return c;
}

void kvlWaitIndex(Frame*, ProgressContext* c) {
    if (!c) return;
    if (c->remaining < 1) {
        c->count_label = nullptr;
        c->progress_label = nullptr;
        // kvlwiOk frees the context, so after this path the caller's pointer is dead.
        kvlwiOk(c);
        return;
    }
    Frame* f = kvlCreateFrame(kTitle, kRows, kCols, (24 - kRows) / 2, (80 - kCols) / 2, 2);
    (void)kvlCreateLabel(f, 1, kWaiting, 0, 0, 0, 300, 2, 2, 0, 1, true);
    const std::string cells = cells_text(*c), count = std::to_string(c->remaining);
    c->progress_label = kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(cells.c_str()), kCells, 0, 0, 0,
                                       kBoxRow + 1, kBoxCol + 1, kCells, 1, true);
    c->count_label = kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(count.c_str()), 5, 0, 0, 0, kBoxRow + 1,
                                    kBoxCol + kCells + 3, 5, 1, true);
    (void)kvlCreateLabel(f, 1, kShownWhenDone, 0, 0, 0, 300, kBoxRow + 4, 2, 0, 1, true);
    const BarItemDesc bar[] = {{kCancel, nullptr, c, kvlwiCancel, 1, 0, 0}};
    (void)kvlCreateBar(f, bar, 1);
    // When the frame cannot be shown, the context is kept but its labels are cleared, so updates
    // draw nothing.
    if (kvlRealizeWidget(f) != 0) {
        (void)kvlDestroyWidget(f);
        c->progress_label = c->count_label = nullptr;
        return;
    }
    c->popup = f;
    // The box is drawn straight onto the realized frame and is no widget of its own, which is why
    // kvlwiUpdate draws it again after changing the labels.
    draw_box(f);
    win_refresh();
}

void kvlwiUpdate(ProgressContext* c) {
    if (!c || !c->count_label) return;
    set_text(c->progress_label, cells_text(*c));
    set_text(c->count_label, std::to_string(c->remaining));
    if (c->popup) draw_box(c->popup);
    win_refresh();
}

void kvlwiOk(ProgressContext* c) {
    if (!c) return;
    close_popup(c);
    if (c->dir) {
        gathering().firstdirdisplay = true;
        kvlDirDisplayProc(c->dir);
        kvlSetCursor(c->dir);
        win_refresh();
    }
    forget(c);
}

void kvlwiCancel(Widget*, void* data, void*) {
    auto* c = static_cast<ProgressContext*>(data);
    // Merging stops; a list-index run already started is left to finish.
    kvlAddBackgroundProc(nullptr, nullptr, 0);
    // These three are copied out first because forget deletes the context, while the leave
    // question is asked only after the popup is gone.
    Frame* main = c->main_frame;
    auto* ask = c->leave_question;
    void* client = c->client;
    close_popup(c);
    forget(c);
    if (ask) ask(main, client);
}

}  // namespace qor::ui
