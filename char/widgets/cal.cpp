// The calendar: a run of days in a grid of seven columns and one row per
// week, each day with a one-character mark; the screen supplies the days
// and the column of the first one, the widget computes no dates.
#include "char/widgets/widgets.h"

#include <algorithm>
#include <cstring>

namespace {

// Seven cells of five columns, each a border and four places, plus the closing border: 7 * 5 + 1.
constexpr int kWidth = 36;

// The blank cells before the first day count too: 31 days starting in column 5 give 35 / 7 + 1 = 6
// weeks, hence a height of 13. No days at all still give one week.
int weeks_of(int count, int first_weekday) { return (count + first_weekday - 1) / 7 + 1; }
int height_of(int count, int first_weekday) { return weeks_of(count, first_weekday) * 2 + 1; }
// With the first day in column 5, day 0 stands at column 26, row 1, and day 2 wraps to column 1,
// row 3. Days are counted from 0.
int cell_col(const Cal* c, int day) { return 5 * ((day + c->first_weekday) % 7) + 1; }
int cell_row(const Cal* c, int day) { return 2 * ((day + c->first_weekday) / 7) + 1; }

// Other marks show the first digit of their decimal value: 5 gives '5' and 12 gives '1'. A return
// of 0 tells kvlRealizeCal to draw no mark.
char mark_char(std::uint8_t mark) {
    if (mark == '~') return '*';
    if (mark == 127) return 0;
    return std::to_string(static_cast<int>(mark))[0];
}

void kvlRealizeCal(Widget* w) {
    auto* c = static_cast<Cal*>(w);
    Window* win = c->win;
    (void)fwcls(win);
    // Clears what an earlier draw left in the frame's junction map; otherwise lines of the old
    // grid would merge into the new one.
    kvl_clear_junctions(c);
    kvlWidgetDrawFrame(c, 1);
    const int width = win->view_cols, height = win->view_rows;
    for (int x = 5; x < width - 1; x += 5) {
        kvlWidgetDrawJunct(c, 0, x, lc_ttee, 1);
        kvlWidgetDrawJunct(c, height - 1, x, lc_btee, 1);
        kvlWidgetDrawLine(c, 1, x, height - 2, 2, 1);
    }
    // These lines run over the vertical ones already drawn, and mode 1 joins each meeting into a
    // cross.
    for (int y = 2; y < height - 1; y += 2) kvlWidgetDrawLine(c, y, 0, width, 1, 1);
    for (int day = 0; day < c->count; ++day) {
        const CalDay& d = c->days[day];
        const int col = cell_col(c, day), row = cell_row(c, day);
        if (char m = mark_char(d.mark)) {
            (void)fwat(col, row, win);
            (void)fwpc(static_cast<unsigned char>(m), win);
        }
        // The text needs no terminator if it fills three places. It is set flush right in the
        // cell: two characters go to col + 2 and col + 3, leaving col for the mark.
        const int len = static_cast<int>(strnlen(d.text.data(), 3));
        (void)fwat(col + 4 - len, row, win);
        (void)fwputs(std::string_view(d.text.data(), static_cast<std::size_t>(len)), win);
    }
}

void kvlCursorCal(Widget* w) {
    auto* c = static_cast<Cal*>(w);
    (void)fwat(cell_col(c, c->current), cell_row(c, c->current), c->win);
}

// Only the callback runs: the array of days belongs to the caller and is not freed.
void kvlDestroyCal(Widget* w) { kvl_call_back(w, cr_destroy, nullptr); }

void kvlFocusCal(Widget* w) {
    auto* c = static_cast<Cal*>(w);
    CalData data{c->days, c->current};
    kvl_call_back(c, cr_focus, &data);
}

void kvlUnfocusCal(Widget* w, int* ok, int reason) {
    auto* c = static_cast<Cal*>(w);
    // Being covered by another frame is not a real leaving, so the screen is not asked. For any
    // other reason its callback can refuse by clearing ok, which starts at 1.
    if (reason == ur_covered) return;
    CalUnfocusData data{c->days, c->current, reason, 1};
    kvl_call_back(c, cr_unfocus, &data);
    *ok = data.ok;
}

void kvlInitializeCal() {
    kvlCalWidgetClass.keys = {{key_right, kvlCalMove}, {key_left, kvlCalMove}, {key_up, kvlCalMove},
                              {key_down, kvlCalMove},  {key_space, kvlCalChoose}};
    for (int r : {cr_moved, cr_destroy, cr_choose, cr_focus, cr_unfocus}) kvlRegisterCallback(wt_cal, r, r);
    kvlCalWidgetClass.initialised = true;
}

}  // namespace

WidgetClass kvlCalWidgetClass{wt_cal,        {},          false,        kvlDestroyCal,
                              kvlRealizeCal, kvlFocusCal, kvlUnfocusCal, kvlCursorCal};

// Keeps the pointer to the days without copying them, so the array must outlive the widget and
// hold at least count entries. A negative count becomes 0 and the starting column is held to 0 to
// 6, so that the cell arithmetic stays inside the grid.
Cal* kvlCreateCal(Frame* f, int row_mode, int col_mode, std::intptr_t row, std::intptr_t col, int count, CalDay* days,
                  int first_weekday, bool shown) {
    if (!kvlCalWidgetClass.initialised) kvlInitializeCal();
    count = std::max(count, 0);
    first_weekday = std::clamp(first_weekday, 0, 6);
    const int height = height_of(count, first_weekday);
    int r = 0, c = 0, wd = kWidth, ht = height;
    kvlWidgetAdjustDimensions(f, row_mode, col_mode, 0, 0, row, col, kWidth, height, &r, &c, &wd, &ht);
    auto* cal = new Cal;
    cal->cls = &kvlCalWidgetClass;
    cal->parent = f;
    cal->win = kvl_child_window(f, r, c, kWidth, height);
    if (!cal->win) {
        delete cal;
        return nullptr;
    }
    cal->count = count;
    cal->days = days;
    cal->first_weekday = first_weekday;
    kvlFrameAddManaged(f, cal, true, shown);
    return cal;
}

// A negative number or a null array leaves that setting as it was, so a caller can change one
// thing alone. The calendar is redrawn in any case.
void kvlCalChangeDisplay(Cal* c, int count, CalDay* days, int first_weekday, int current) {
    if (count >= 0) c->count = count;
    if (days) c->days = days;
    if (first_weekday >= 0) c->first_weekday = std::min(first_weekday, 6);
    if (current >= 0) c->current = current;
    const int height = height_of(c->count, c->first_weekday);
    if (height != c->win->view_rows) {
        // The grid's height changed: a window of the new height at the same place.
        const int col = c->win->scr_col, row = c->win->scr_row;
        (void)fwcls(c->win);
        (void)fwkill(c->win);
        c->win = win_make(kWidth, height, kWidth, height, col, row);
    }
    // A shorter run of days may leave the current day beyond its end; it falls back to the last
    // day, or to 0 when there is none.
    if (c->current >= c->count) c->current = std::max(c->count - 1, 0);
    kvlRealizeCal(c);
}

void kvlGetCurrentCal(Cal* c, CalDay** days, int* current) {
    *days = c->days;
    *current = c->current;
}

void kvlCalMove(Widget* w, int key) {
    // The key may be bound on the frame, in which case it acts on the frame's scroll target,
    // provided that is a calendar.
    if (w->cls->type == wt_frame) w = static_cast<Frame*>(w)->scroll_target;
    if (!w || w->cls->type != wt_cal) return;
    auto* c = static_cast<Cal*>(w);
    const int last = c->count - 1;
    switch (key) {
    case key_up:
        if ((c->current + c->first_weekday) / 7 == 0) win_bell(1);
        else c->current = std::max(c->current - 7, 0);
        break;
    case key_down:
        if (c->current >= last) win_bell(1);
        else c->current = std::min(c->current + 7, last);
        break;
    case key_right:
        if (c->current >= last) win_bell(1);
        else ++c->current;
        break;
    case key_left:
        if (c->current == 0) win_bell(1);
        else --c->current;
        break;
    default: break;
    }
    // The callback runs after a bell as well, and before the redraw, so marks it changes in the
    // array are shown at once.
    CalData data{c->days, c->current};
    kvl_call_back(c, cr_moved, &data);
    kvlRealizeCal(c);
}

void kvlCalChoose(Widget* w, int) {
    auto* c = static_cast<Cal*>(w);
    // An empty calendar reports -1 as the chosen day.
    CalData data{c->days, c->count > 0 ? c->current : -1};
    kvl_call_back(c, cr_choose, &data);
}
