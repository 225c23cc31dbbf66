// The widget core without a terminal: junctions, placement, the frame
// stack's limit and clean-up, focus movement and key dispatch.
#include <gtest/gtest.h>

#include "char/widgets/dirseg.h"
#include "char/widgets/widgets.h"
#include "common/catalog.h"
#include "tests/fixture/child.h"
#include "tests/w/wtest.h"

namespace {

class Toolkit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(term_.status(), 0);
        msguseuiargs();
        catalogue_ = msggetmessages(1, QOR_WIDGET_MSG);
        kvlmessages = catalogue_.get();
        ASSERT_EQ(kvlWidgetInit(), 0);
    }
    void TearDown() override {
        while (topframestack >= 0) ASSERT_EQ(kvlDestroyWidget(framestack[topframestack]), 0);
        kvlmessages = nullptr;
    }
    wtest::Term term_;
    std::unique_ptr<MsgCatalog> catalogue_;
};

int junction(int existing, int drawn) { return boxmap[existing - 129][drawn - 129] + 129; }

TEST_F(Toolkit, JunctionsJoinTheArmsOfBothLines) {
    const struct {
        int existing, drawn, result;
    } cases[] = {
        {lc_none, lc_tl, lc_tl},        {lc_vert, lc_none, lc_vert},   {lc_horiz, lc_horiz, lc_horiz},
        {lc_vert, lc_horiz, lc_cross},  {lc_horiz, lc_tl, lc_ttee},    {lc_vert, lc_tl, lc_ltee},
        {lc_tl, lc_bl, lc_cross},       {lc_bl, lc_tl, lc_cross},      {lc_tr, lc_br, lc_rtee},
        {lc_tl, lc_br, lc_cross},       {lc_btee, lc_ttee, lc_cross},  {lc_horiz, lc_br, lc_btee},
    };
    for (const auto& c : cases) EXPECT_EQ(junction(c.existing, c.drawn), c.result) << c.existing << " " << c.drawn;
}

TEST_F(Toolkit, PlacementModes) {
    Frame* f = kvlCreateFrame(1, 20, 60, 2, 10, 2);
    ASSERT_NE(f, nullptr);
    Label* l = kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>("twelve chars"), 12, 0, 0, 300, 3, 4, 0, 1, true);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(widget_row(l), 3);
    EXPECT_EQ(widget_col(l), 4);
    EXPECT_EQ(l->win->view_cols, 12);
    int row = 0, col = 0, width = 0, height = 0;
    auto at = reinterpret_cast<std::intptr_t>(l);
    kvlWidgetAdjustDimensions(f, 101, 102, 200, 100, at, at, -2, 500, &row, &col, &width, &height);
    EXPECT_EQ(row, 4);           // the row below the label
    EXPECT_EQ(col, 4 + 12 + 1);  // one blank column after it
    EXPECT_EQ(width, 60 - col - 2);
    EXPECT_EQ(height, 10);
    kvlWidgetAdjustDimensions(f, 200, 0, 100, 200, -1, 7, 500, -1, &row, &col, &width, &height);
    EXPECT_EQ(row, 18);  // counted from the bottom border
    EXPECT_EQ(width, 30);
    EXPECT_EQ(height, 20 - 18 - 1);
    (void)kvlRealizeWidget(f);
}

TEST_F(Toolkit, FrameStackIsBoundedAndCleanedUp) {
    int windows = win_sp;
    int realized = 0;
    for (;;) {
        Frame* f = kvlCreateFrame(17, 5, 20, 1 + realized % 10, 1, 2);
        ASSERT_NE(f, nullptr);
        BarItemDesc ok[] = {{2, nullptr, nullptr, nullptr, 1, 0, 0}};
        ASSERT_NE(kvlCreateBar(f, ok, 1), nullptr);
        (void)kvlCreateEntry(f, 0, 0, 0, 1, 1, 5, 5, 1, nullptr, "", nullptr, nullptr, true);
        if (kvlRealizeWidget(f) != 0) {
            EXPECT_EQ(kvlDestroyWidget(f), 0);  // never stacked: destroyed all the same
            break;
        }
        ++realized;
        ASSERT_LT(realized, framestack_size);
    }
    EXPECT_EQ(realized, framestack_size - 1);
    EXPECT_EQ(topframestack, framestack_size - 2);
    while (topframestack >= 0) ASSERT_EQ(kvlDestroyWidget(framestack[topframestack]), 0);
    EXPECT_EQ(curfocustype, -1);
    EXPECT_EQ(curfocuswidget, nullptr);
    EXPECT_EQ(win_sp, windows);
}

struct Seen {
    std::vector<std::string> events;
};

void record_focus(Widget* w, void* client, void*) {
    static_cast<Seen*>(client)->events.push_back("focus " + std::to_string(w->win->scr_row));
}

void refuse_unfocus(Widget*, void*, void* call) { static_cast<EntryUnfocusData*>(call)->ok = 0; }

TEST_F(Toolkit, FocusRingSkipsHiddenAndRespectsAVeto) {
    Frame* f = kvlCreateFrame(1, 12, 40, 0, 0, 2);
    char a[6] = "", b[6] = "", c[6] = "";
    Entry* e1 = kvlCreateEntry(f, 0, 0, 0, 1, 1, 5, 5, 1, nullptr, "", a, nullptr, true);
    Entry* e2 = kvlCreateEntry(f, 0, 0, 0, 2, 1, 5, 5, 1, nullptr, "", b, nullptr, false);
    Entry* e3 = kvlCreateEntry(f, 0, 0, 0, 3, 1, 5, 5, 1, nullptr, "", c, nullptr, true);
    Seen seen;
    for (Entry* e : {e1, e2, e3}) kvlAddCallback(e, cr_focus, record_focus, &seen);
    ASSERT_EQ(kvlRealizeWidget(f), 0);
    EXPECT_EQ(curfocuswidget, e1);
    kvlFrameChangeFocus(f, key_tab);
    EXPECT_EQ(curfocuswidget, e3);  // the hidden one is passed over
    kvlFrameChangeFocus(f, key_tab);
    EXPECT_EQ(curfocuswidget, e1);
    kvlFrameRealize(f, e2);
    kvlFrameChangeFocus(f, key_down);
    EXPECT_EQ(curfocuswidget, e2);
    kvlFrameChangeFocus(f, key_up);
    EXPECT_EQ(curfocuswidget, e1);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"focus 1", "focus 3", "focus 1", "focus 2", "focus 1"}));

    // Typed text reaches the bound buffer when the entry lets go.
    kvlEntryInsertChar(e1, 'h');
    kvlEntryInsertChar(e1, 'i');
    EXPECT_STREQ(a, "");
    kvlFrameChangeFocus(f, key_tab);
    EXPECT_STREQ(a, "hi");

    // An entry that refuses keeps the focus, and its buffer the old text.
    kvlAddCallback(e2, cr_unfocus, refuse_unfocus, nullptr);
    kvlEntryInsertChar(e2, 'x');
    EXPECT_EQ(kvlFrameChangeFocus1(f, key_tab), 2);
    EXPECT_EQ(curfocuswidget, e2);
    EXPECT_STREQ(b, "");
    EXPECT_EQ(kvlDestroyWidget(f), -1);  // nor can its frame go
    kvlAddCallback(e2, cr_unfocus, nullptr, nullptr);

    // Hiding the focused entry passes the focus on; destroying one alone
    // takes it out of the ring.
    kvlFrameUnrealize(f, e2);
    EXPECT_EQ(curfocuswidget, e3);
    ASSERT_EQ(kvlDestroyWidget(e1), 0);
    kvlFrameChangeFocus(f, key_tab);
    EXPECT_EQ(curfocuswidget, e3);
    EXPECT_EQ(kvlDestroyWidget(f), 0);  // before its buffers go
}

TEST_F(Toolkit, EntryEditingAndValidation) {
    Frame* f = kvlCreateFrame(1, 6, 40, 0, 0, 2);
    char buf[21] = "";
    char changed = 0;
    Entry* e = kvlCreateEntry(f, 0, 0, 0, 1, 1, 10, 20, 1, nullptr, "", buf, &changed, true);
    ASSERT_EQ(kvlRealizeWidget(f), 0);
    for (char ch : std::string("abcdefghijkl")) kvlEntryInsertChar(e, ch);
    EXPECT_EQ(e->cursor, 12);
    EXPECT_EQ(e->first, 3);  // the cursor stays in the last column
    EXPECT_EQ(changed, 1);
    kvlEntryMoveCursor(e, key_left);
    EXPECT_EQ(e->first, 2);
    EXPECT_EQ(e->cursor - e->first, 9);
    for (int i = 0; i < 11; ++i) kvlEntryMoveCursor(e, key_left);
    EXPECT_EQ(e->cursor, 0);
    EXPECT_EQ(e->first, 0);
    kvlEntryDeleteChar(e, key_bs);  // at 0 it deletes the first character
    EXPECT_EQ(e->text, "bcdefghijkl");

    const struct {
        int kind;
        const char* set;
        std::string typed, kept;
    } kinds[] = {
        {0, nullptr, "1a2", "12"},
        {0, nullptr, "0-123456789.", "0123456789"},  // every digit, nothing else
        {2, "0123456789:", "12:3x0", "12:30"},
        {3, " /", "a b/c", "abc"},
    };
    for (const auto& k : kinds) {
        kvlChangeEntry(e, "");
        kvlChangeValidationEntry(e, k.kind, k.set);
        for (char ch : k.typed) kvlEntryInsertChar(e, ch);
        EXPECT_EQ(e->text, k.kept) << k.kind;
    }
    kvlChangeValidationEntry(e, 1, nullptr);
    kvlChangeEntry(e, "xxxxxxxxxxxxxxxxxxxx");
    kvlEntryInsertChar(e, 'y');  // already at its maximum length
    EXPECT_EQ(e->text.size(), 20u);
    EXPECT_EQ(kvlDestroyWidget(f), 0);  // before its buffers go
}

int runs = 0;
void count_run(Widget*, void*, void*) { ++runs; }

TEST_F(Toolkit, BarsDefaultsAndAccelerators) {
    Frame* f = kvlCreateFrame(1, 10, 40, 0, 0, 2);
    (void)kvlCreateEntry(f, 0, 0, 0, 1, 1, 5, 5, 1, nullptr, "", nullptr, nullptr, true);
    BarItemDesc items[] = {{2, nullptr, nullptr, count_run, 1, 0, 0}, {3, nullptr, nullptr, count_run, 0, 0, 0}};
    Bar* b = kvlCreateBar(f, items, 2);
    ASSERT_EQ(kvlRealizeWidget(f), 0);
    auto frame_keys = [f](int key) {
        return std::count_if(f->keys.begin(), f->keys.end(), [key](auto& k) { return k.key == key; });
    };
    EXPECT_EQ(frame_keys('O' - 64), 1);
    EXPECT_EQ(frame_keys('C' - 64), 1);
    runs = 0;
    kvlFrameExecuteDefault(f, key_enter);  // Enter from a widget runs the default
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(b->highlight, 0);
    kvlBarChooseAccel(f, 'C' - 64);  // a control letter from a widget
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(b->highlight, -1);  // shown while it ran, not after

    // Changing the items takes away exactly the old items' bindings.
    f->keys.insert(f->keys.begin(), {'C' - 64, kvlFrameChooseAccel});  // an earlier binding of the key stays
    BarItemDesc other[] = {{16, nullptr, nullptr, count_run, 0, 0, 0}};
    kvlChangeBar(b, other, 1);
    EXPECT_EQ(frame_keys('O' - 64), 0);
    EXPECT_EQ(frame_keys('C' - 64), 1);
    EXPECT_EQ(frame_keys('Q' - 64), 1);
    (void)term_.output();
    kvlFrameExecuteDefault(f, key_enter);  // no default item: nothing, not even a bell
    EXPECT_EQ(term_.output().find("<bell1>"), std::string::npos);
    EXPECT_EQ(runs, 2);

    // An item with the accelerator I, M or H leaves Tab, Enter and
    // Backspace to the frame.
    BarItemDesc editing[] = {{901, nullptr, nullptr, count_run, 0, 0, 0}, {902, nullptr, nullptr, count_run, 0, 0, 0},
                             {903, nullptr, nullptr, count_run, 0, 0, 0}};
    kvlChangeBar(b, editing, 3);
    for (int key : {'\t', '\r', '\b'}) EXPECT_EQ(frame_keys(key), 0) << key;
    kvlBarChooseAccel(f, '\t');
    EXPECT_EQ(runs, 2);
    kvlBarChooseAccel(f, 'i');
    EXPECT_EQ(runs, 3);

    Frame* bare = kvlCreateFrame(1, 5, 20, 12, 0, 2);
    (void)kvlCreateEntry(bare, 0, 0, 0, 1, 1, 5, 5, 1, nullptr, "", nullptr, nullptr, true);
    ASSERT_EQ(kvlRealizeWidget(bare), 0);
    (void)term_.output();
    kvlFrameExecuteDefault(bare, key_enter);  // a frame without a bar rings
    EXPECT_NE(term_.output().find("<bell1>"), std::string::npos);
}

TEST_F(Toolkit, LongPopupScrollsAndLettersOnlyHighlight) {
    Frame* f = kvlCreateFrame(1, 24, 80, 0, 0, 1);
    (void)kvlCreateEntry(f, 0, 0, 0, 5, 1, 5, 5, 1, nullptr, "", nullptr, nullptr, true);
    ASSERT_EQ(kvlRealizeWidget(f), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) names.push_back(std::string(1, char('a' + i % 26)) + std::to_string(i));
    std::vector<BarItemDesc> items;
    for (auto& n : names) items.push_back({0, n.c_str(), nullptr, count_run, 0, 1, 0});
    Popup* p = kvlCreatePopup(f, 3, 2, items.data(), 30, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->row, 1);
    EXPECT_EQ(p->visible, 22);
    ASSERT_EQ(kvlRealizeWidget(p), 0);
    EXPECT_EQ(curfocuswidget, p);
    kvlPopupChangeHighlight(p, key_last);
    EXPECT_EQ(p->highlight, 29);
    EXPECT_EQ(p->first, 29 - 11);
    runs = 0;
    run_binding(p->keys, p, 'D');  // no accelerators: the first item beginning with d
    EXPECT_EQ(p->highlight, 3);
    EXPECT_EQ(p->first, 0);
    EXPECT_EQ(runs, 0);
    kvlPopupExecute(p, key_esc);  // closes, runs nothing, gives the focus back
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(curfocustype, wt_entry);
}

// The characters of a widget's window row inside its box, from column
// `from` on.
std::string cells(const Widget* w, int row, int from = 0) {
    std::string s;
    for (int x = from; x < w->win->view_cols - 1; ++x) s += static_cast<char>(w->win->at(x, row) & 0xff);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
int attribute(const Widget* w, int col, int row) { return w->win->at(col, row) >> 8; }

void add_literal(ListEntry* e, int i, std::initializer_list<std::pair<const char*, int>> items) {
    std::vector<ListItemArg> args;
    for (const auto& [text, pos] : items) args.push_back({reinterpret_cast<std::intptr_t>(text), pos});
    kvlListAddEntry(e, i, i, 0, 2, static_cast<int>(args.size()), args.data(), static_cast<int>(args.size()));
}

int chosen_value = -2;
void remember_choice(Widget*, void*, void* call) { chosen_value = static_cast<ListChooseData*>(call)->value; }

TEST_F(Toolkit, ListLayouts) {
    Frame* f = kvlCreateFrame(1, 20, 40, 0, 0, 2);
    // Several entries across: up and down move by a display row, left and
    // right by one entry.
    ListEntry* across = kvlNewListStruc(10);
    const char* names[] = {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"};
    for (int i = 0; i < 10; ++i) add_literal(across, i, {{names[i], 1}});
    List* l = kvlCreateList(f, 0, 0, 0, 0, 1, 1, 30, 10, 10, 1, nullptr, across, nullptr, 0, 1, true);
    ASSERT_EQ(kvlRealizeWidget(f), 0);
    EXPECT_EQ(l->per_row, 7);  // 28 columns inside, 4 per entry
    EXPECT_EQ(cells(l, 1, 1), "e0  e1  e2  e3  e4  e5  e6");
    EXPECT_EQ(cells(l, 2, 1), "e7  e8  e9");
    const struct {
        int key, current;
    } moves[] = {{key_down, 7}, {key_right, 8}, {key_up, 1}, {key_left, 0}, {key_left, 0}, {key_down, 7},
                 {key_down, 9}, {key_right, 9}, {key_first, 0}, {key_last, 9}};
    for (const auto& m : moves) {
        kvlListMove(l, m.key);
        EXPECT_EQ(l->current, m.current) << m.key;
    }

    // Continued items follow on the line after ", " while they fit, else
    // the line ends in "," and they go on at the last placed column; the
    // next entry moves down.
    ListEntry* wrapped = kvlNewListStruc(2);
    add_literal(wrapped, 0, {{"first", 1}, {"alpha", -2}, {"beta", -2}, {"gamma-long-text", -2}});
    add_literal(wrapped, 1, {{"second", 1}});
    const std::uint8_t one = 0;
    kvlListChangeDisplay(l, 2, -1, nullptr, wrapped, nullptr, &one, 5);
    EXPECT_EQ(l->current, 1);  // beyond the new count: the last entry
    EXPECT_EQ(cells(l, 1, 1), "first, alpha, beta,");
    EXPECT_EQ(cells(l, 2, 1), "gamma-long-text");
    EXPECT_EQ(cells(l, 3, 1), "second");
    kvlFreeListStrucDirect(across, 10);

    // With two lead characters the type-ahead starts at the third, and the
    // highlight covers the lead and the next character.
    ListEntry* led = kvlNewListStruc(3);
    add_literal(led, 0, {{"a-b", 1}});
    add_literal(led, 1, {{"b-x", 1}});
    add_literal(led, 2, {{"c-x", 1}});
    kvlListNumLeadChars(l, 2);
    kvlListChangeDisplay(l, 3, -1, nullptr, led, nullptr, nullptr, 0);
    kvlListTypeChar(l, 'x');
    EXPECT_EQ(l->current, 1);
    EXPECT_EQ(l->typed, 3);
    kvlListDeleteChar(l, key_bs);
    EXPECT_EQ(l->current, 0);  // all agree on nothing after the lead
    kvlListTypeChar(l, 'a');   // nothing has "a" third: no move
    EXPECT_EQ(l->current, 0);
    EXPECT_EQ(attribute(l, 1, 1), 1);
    EXPECT_EQ(attribute(l, 3, 1), 1);
    EXPECT_EQ(attribute(l, 4, 1), 0);
    kvlFreeListStruc(l);
    kvlFreeListStrucDirect(wrapped, 2);

    // In a frame with its bar on top the list never has the focus: the
    // frame's scroll keys move it and an added choose character chooses
    // from anywhere; an empty list reports index -1 and value 0.
    Frame* top = kvlCreateFrame(1, 20, 40, 0, 0, 1);
    ListEntry* three = kvlNewListStruc(3);
    for (int i = 0; i < 3; ++i) add_literal(three, i, {{names[i], 1}});
    List* scrolled = kvlCreateList(top, 0, 0, 0, 0, 4, 1, 30, 10, 3, 1, nullptr, three, "Head", 0, 0, true);
    kvlAddCallback(scrolled, cr_choose, remember_choice, nullptr);
    kvlListAddChooseChar(scrolled, 'x');
    BarItemDesc quit{2, nullptr, nullptr, nullptr, 1, 0, 0};
    (void)kvlCreateBar(top, &quit, 1);
    ASSERT_EQ(kvlRealizeWidget(top), 0);
    EXPECT_EQ(curfocustype, wt_bar);
    EXPECT_TRUE(run_binding(top->keys, top, key_last));
    EXPECT_EQ(scrolled->current, 2);
    EXPECT_TRUE(run_binding(top->keys, top, 'x'));
    EXPECT_EQ(chosen_value, 2);
    kvlListChangeDisplay(scrolled, 0, -1, nullptr, nullptr, nullptr, nullptr, -1);
    EXPECT_EQ(scrolled->current, -1);
    EXPECT_TRUE(run_binding(top->keys, top, 'x'));
    EXPECT_EQ(chosen_value, 0);
    kvlFreeListStrucDirect(three, 3);
}

int help_chosen = -2;
void remember_reference(Widget*, void*, void* call) { help_chosen = static_cast<HelpChooseData*>(call)->current; }

TEST_F(Toolkit, HelpTextLayoutAndReferences) {
    Frame* f = kvlCreateFrame(1, 20, 40, 0, 0, 2);
    // 24 wide: the text wraps at 20 columns.
    const std::string text = "abcdefghijklmnopqrstuvwxyz one ~Uunder~ plain";
    HelpRef refs[] = {{27, 3, 5}, {40, 5, 6}};
    Help* h = kvlCreateHelp(f, 0, 0, 0, 0, 1, 1, 24, 10, text.c_str(), 2, refs, false, true);
    kvlAddCallback(h, cr_choose, remember_reference, nullptr);
    ASSERT_EQ(kvlRealizeWidget(f), 0);
    EXPECT_EQ(cells(h, 1, 2), "abcdefghijklmnopqrst");  // a word too long is cut at the width
    EXPECT_EQ(cells(h, 2, 2), "uvwxyz one under");       // the escapes take no column
    EXPECT_EQ(cells(h, 3, 2), "plain");
    EXPECT_EQ(attribute(h, 13, 2), 2);  // "under" underlined...
    EXPECT_EQ(attribute(h, 9, 2), 1);   // ...and "one", the current reference, highlighted
    EXPECT_EQ(attribute(h, 2, 3), 0);   // the next "~" ended the underline
    EXPECT_EQ(h->ref_line[1], 2);
    kvlHelpMove(h, key_left);  // from the first to the last
    EXPECT_EQ(h->current, 1);
    kvlHelpMove(h, key_right);  // from the last to the first
    EXPECT_EQ(h->current, 0);
    const int top = h->top;
    kvlHelpMove(h, key_pgdn);  // fewer than 17 lines: no paging
    EXPECT_EQ(h->top, top);
    kvlHelpChoose(h, key_space);
    EXPECT_EQ(help_chosen, 0);

    // Without references: text mode, where space chooses nothing.
    const std::uint8_t text_mode = 0;
    kvlHelpChangeDisplay(h, "just text", 0, nullptr, &text_mode);
    EXPECT_TRUE(h->text_mode);
    help_chosen = -2;
    kvlHelpChoose(h, key_space);
    EXPECT_EQ(help_chosen, -2);
    kvlHelpMove(h, key_right);
    EXPECT_EQ(h->cursor_col, 1);
}

TEST_F(Toolkit, CalendarWeekRows) {
    Frame* f = kvlCreateFrame(1, 20, 40, 0, 0, 2);
    std::vector<CalDay> days(31);
    Cal* c = kvlCreateCal(f, 0, 0, 1, 1, 31, days.data(), 5, true);
    EXPECT_EQ(c->win->view_rows, 13);  // 31 days from weekday 5: six week rows
    kvlCalChangeDisplay(c, 28, nullptr, 0, -1);
    EXPECT_EQ(c->win->view_rows, 9);
    kvlCalChangeDisplay(c, 30, nullptr, 6, 1);  // day 2 lies in the second week row
    kvlCalMove(c, key_up);
    EXPECT_EQ(c->current, 0);
    days[0].mark = '~';
    days[1].mark = 127;
    days[2].mark = 42;
    std::snprintf(days[0].text.data(), 4, "1");
    kvlCalChangeDisplay(c, -1, nullptr, -1, -1);
    EXPECT_EQ(cells(c, 1, 31).substr(0, 4), "*  1");
    EXPECT_EQ(static_cast<char>(c->win->at(1, 3) & 0xff), ' ');
    EXPECT_EQ(static_cast<char>(c->win->at(6, 3) & 0xff), '4');
}

// A tree deeper than the window is wide scrolls left so that the current
// name stays in view.
TEST_F(Toolkit, DeepDirectoryShiftsLeft) {
    std::vector<std::uint8_t> segment(qor::dirseg::kSize);
    qor::dirseg::Writer w(segment.data());
    for (int i = 0; i < 13; ++i) ASSERT_EQ(w.append("dir" + std::to_string(10 + i), i, i, true), i);
    w.publish(13);
    Frame* f = kvlCreateFrame(1, 20, 40, 0, 0, 2);
    Dir* d = kvlCreateDir(f, 0, 0, 0, 0, 1, 1, 20, 18, 13, DirRows{segment.data()}, "T", 0, true);
    ASSERT_EQ(kvlRealizeWidget(f), 0);
    // Whole lines do not fit: the shift keeps the typed part of the current
    // name (all of the start directory's) in view and no more.
    EXPECT_EQ(d->shift, 5 - 1);
    EXPECT_EQ(cells(d, 2, 1), "0/");
    kvlDirMove(d, key_last);
    EXPECT_EQ(d->current, 12);
    // The widest line ends at column 12 x 3 + 5 = 41 of an 18-column inside.
    EXPECT_EQ(d->shift, 41 - 18);
    EXPECT_EQ(cells(d, 14, 1).substr(13), "dir22");
    EXPECT_EQ(d->win->at(12, 14) & 0xff, lc_bl);
    kvlSetCursor(d);
    EXPECT_EQ(d->win->cur_col, 3 * 12 + 1 - d->shift + 1);
    // A count beyond the segment's rows is cut to them.
    Dir* wild = kvlCreateDir(f, 0, 0, 0, 0, 1, 21, 18, 18, 40000, DirRows{segment.data()}, "W", 0, true);
    EXPECT_EQ(wild->count, qor::dirseg::kMaxRows);
}

TEST(ToolkitLimits, TooManyCallbacksEndTheProgram) {
    auto r = qortest::in_child([] {
        for (int i = 0; i < 41; ++i) kvlRegisterCallback(99, 1, 1);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Too many registered callbacks...increase the limit"), std::string::npos);
}

}  // namespace
