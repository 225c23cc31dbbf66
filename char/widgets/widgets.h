// The widget toolkit: frames holding widgets, a focus that moves between
// them, key tables binding key codes to procedures, callbacks through which
// the screens hear what the operator did, and the one key loop.  Every
// widget owns one window of the window library.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "w/wlib.h"

struct MsgCatalog;

// The main message catalogue (qor_msg) every screen text comes from.
extern const MsgCatalog* kvlmessages;

// ---- shared types ----------------------------------------------------------

enum WidgetType { wt_frame = 1, wt_bar, wt_label, wt_entry, wt_option, wt_popup, wt_dir, wt_list, wt_help, wt_cal };

enum CallbackReason { cr_focus = 1, cr_unfocus, cr_char, cr_destroy, cr_moved, cr_choose, cr_dir_before, cr_dir_after };

enum UnfocusReason {
    ur_destroy = 10000,
    ur_covered = 10001,
    ur_bar_to_widget = 10002,
    ur_widget_to_bar = 10003,
    ur_next = 10004,
    ur_previous = 10005,
    ur_direct = 10006,
};

// Key codes the toolkit gives roles (terminal conversions give those above 127).
enum Key {
    key_bs = 8,
    key_tab = 9,
    key_enter = 10,
    key_space = 32,
    key_del = 127,
    key_esc = 129,
    key_up = 130,
    key_down = 131,
    key_right = 132,
    key_left = 133,
    key_first = 134,
    key_last = 135,
    key_pgup = 136,
    key_pgdn = 137,
    key_f1 = 141,
};
inline constexpr int key_printable = -10000;  // binding for any of 32..126
inline constexpr int key_pass_focus = -99999;  // pseudo key: pass the focus on

// Line characters drawn through the description's graphics 1..12.
enum LineChar {
    lc_vert = 129,
    lc_horiz,
    lc_tl,
    lc_tr,
    lc_br,
    lc_bl,
    lc_btee,
    lc_ltee,
    lc_ttee,
    lc_rtee,
    lc_cross,
    lc_none,
};

struct Widget;
struct Frame;
struct Bar;

using KeyProc = void (*)(Widget* object, int key);
using CallbackProc = void (*)(Widget* widget, void* client, void* call);

struct KeyBinding {
    int key;
    KeyProc proc;
};

struct CallbackSlot {
    CallbackProc proc = nullptr;
    void* client = nullptr;
};

struct WidgetClass {
    int type;
    std::vector<KeyBinding> keys;
    bool initialised = false;
    void (*destroy)(Widget*) = nullptr;
    void (*realize)(Widget*) = nullptr;
    void (*focus)(Widget*) = nullptr;
    void (*unfocus)(Widget*, int* ok, int reason) = nullptr;
    void (*cursor)(Widget*) = nullptr;
};

// The instance header every widget starts with; type records derive from it.
struct Widget {
    WidgetClass* cls = nullptr;
    Window* win = nullptr;
    std::vector<KeyBinding> keys;  // instance key table
    Frame* parent = nullptr;       // a frame holds itself
    std::array<CallbackSlot, 9> slots{};  // by callback reason
    virtual ~Widget() = default;
};

// Item rows the screens fill for bars, popups, options and top bars
// (C++ records: the pointers they carry are full width).
struct BarItemDesc {
    int number = 0;              // catalogue message, unless literal
    const char* text = nullptr;  // literal text
    void* client = nullptr;
    CallbackProc proc = nullptr;
    std::uint8_t is_default = 0;
    std::uint8_t literal = 0;
    int value = 0;  // an option choice's value
};

struct TopBarRow {
    int number = 0;
    int is_entry = 0;
    void* client = nullptr;
    CallbackProc proc = nullptr;
};

// The running row index of rows being filled; a count of -1 takes it.
extern int kvlnxtm;

struct BarCallData {
    int column, index;
};
struct PopupCallData {
    int number, index;  // index + 1, index
};
struct EntryFocusData {
    const char* text;
};
struct EntryUnfocusData {
    const char* text;
    int reason, ok;
};
struct EntryCharData {
    int key, cursor;
    const char* text;
    int ok;
};
struct OptionFocusData {
    int value;
};
struct OptionUnfocusData {
    int value, reason, ok;
};
struct OptionChoiceData {
    int number, index, value, previous_value, previous_index;
};

// ---- widget core -----------------------------------------------------------

inline constexpr int framestack_size = 40;
extern Widget* curfocuswidget;
extern Frame* curfocusframe;
extern int curfocustype;
extern std::array<Frame*, framestack_size> framestack;
extern int topframestack;
extern std::array<std::array<std::uint8_t, 12>, 12> boxmap;
extern int kvlwaitingforinput;
extern bool kvlBarDestroyWidget;

[[nodiscard]] int kvlWidgetInit();
int kvlMainLoop();  // returns only at the end of terminal input
void kvlSetCursor(Widget* w);
int kvlRealizeWidget(Widget* w);  // -1: the frame stack is full
int kvlDestroyWidget(Widget* w);  // -1: vetoed
void kvlWidgetFocus(Widget* w);
int kvlWidgetUnfocus(Widget* w, int reason);
void kvlWidgetCallProc(Widget* w, void (*proc)(Widget*));
void kvlRegisterCallback(int type, int reason, int slot);
void kvlAddCallback(Widget* w, int reason, CallbackProc proc, void* client);
void kvlAddBackgroundProc(void (*proc)(void*), void* client, int seconds);
void kvlWidgetAdjustDimensions(Frame* frame, int row_mode, int col_mode, int width_mode, int height_mode,
                               std::intptr_t row, std::intptr_t col, int width, int height, int* out_row,
                               int* out_col, int* out_width, int* out_height);
void kvlWidgetDrawFrame(Widget* w, int mode);
void kvlWidgetDrawLine(Widget* w, int row, int col, int length, int direction, int mode);
void kvlWidgetDrawJunct(Widget* w, int row, int col, int ch, int mode);
[[nodiscard]] inline int kvlWidgetChartoMnemonic(int c) { return c - 64; }
// Frame-relative position of a widget's window.
[[nodiscard]] int widget_row(const Widget* w);
[[nodiscard]] int widget_col(const Widget* w);
// Runs the first binding of `table` that matches the key; false when none.
bool run_binding(const std::vector<KeyBinding>& table, Widget* object, int key);
// Unlinks a managed child from its frame's ring (and the frame's focus).
void kvl_remove_managed(Widget* w);
// Destroys a widget with no focus handling: a frame's bar and children.
void kvl_destroy_plain(Widget* w);
// A child widget's window at a frame-relative place (at least 1 x 1).
[[nodiscard]] Window* kvl_child_window(Frame* f, int row, int col, int width, int height);
// Forgets the line characters merged under the widget's window, so that a
// grid drawn again over a changed shape merges with nothing stale.
void kvl_clear_junctions(Widget* w);
// Runs the widget's callback for `reason`, when one is set.
void kvl_call_back(Widget* w, int reason, void* data);

// ---- frame -------------------------------------------------------------------

struct ManagedNode {
    Widget* widget;
    bool focusable, shown;
    ManagedNode *next, *prev;
};

struct FrameAccel {
    Widget* widget;
    int key;
    KeyProc proc;
};

struct Frame : Widget {
    std::string title;
    int title_len = 0;
    int style = 1;
    Bar* bar = nullptr;
    ManagedNode* ring = nullptr;
    ManagedNode* focused = nullptr;
    bool focus_on_bar = true;
    std::vector<std::uint8_t> junction;
    Widget* scroll_target = nullptr;
    std::vector<FrameAccel> accels;
};

extern WidgetClass kvlFrameWidgetClass;
Frame* kvlCreateFrame(int title, int rows, int cols, int top, int left, int style);
void kvlFrameAddManaged(Frame* f, Widget* w, bool focusable, bool shown);
void kvlFrameRealize(Frame* f, Widget* w);
void kvlFrameUnrealize(Frame* f, Widget* w);
void kvlFrameFocus(Widget* w);
void kvlFrameChangeFocus(Widget* frame, int key);
int kvlFrameChangeFocus1(Frame* f, int key);
void kvlFrameExecuteDefault(Widget* frame, int key);
void kvlFrameAddBar(Frame* f, Bar* b);
void kvlFrameAddBarAccel(Frame* f, Bar* b);
void kvlFrameRemoveBarAccel(Frame* f, Bar* b);
void kvlFrameAddScroll(Frame* f, Widget* w, KeyProc proc);
void kvlFrameAddAccel(Widget* w, int key, KeyProc proc);
void kvlFrameChooseAccel(Widget* frame, int key);
Bar* kvlCreateTopBar(Widget* w, const TopBarRow* rows, int count);

// ---- bar and popup -------------------------------------------------------------

struct BarItem {
    std::string text;
    int accel = 0;  // accelerator character, 0 none
    int ctrl = 0;   // its control code
    void* client = nullptr;
    CallbackProc proc = nullptr;
    bool is_default = false;
    int column = 0;
};

struct Bar : Widget {
    std::vector<BarItem> items;
    std::vector<int> codes;
    int highlight = -1;
};

struct PopupItem {
    std::string text;
    int accel = 0;
    void* client = nullptr;
    CallbackProc proc = nullptr;
};

struct Popup : Widget {
    std::vector<PopupItem> items;
    int visible = 0, row = 0, col = 0, highlight = 0, longest = 0, first = 0;
};

extern WidgetClass kvlBarWidgetClass, kvlPopupWidgetClass;
Bar* kvlCreateBar(Frame* f, const BarItemDesc* items, int count);
void kvlChangeBar(Bar* b, const BarItemDesc* items, int count);
void kvlBarChangeHighlight(Widget* bar, int key);
void kvlBarExecute(Widget* bar, int key);
void kvlBarExecuteDefault(Bar* b);
void kvlBarChooseAccel(Widget* object, int key);
void kvlDrawBar(Bar* b);
Popup* kvlCreatePopup(Widget* w, int row_offset, int col_offset, const BarItemDesc* items, int count, int highlight);
void kvlPopupChangeHighlight(Widget* popup, int key);
void kvlPopupExecute(Widget* popup, int key);
void kvlPopupChooseAccel(Widget* popup, int key);
void kvlPopupRedraw(Popup* p);

// ---- label, entry, option --------------------------------------------------

struct Label : Widget {
    std::string text;
    bool has_text = false;
    int width = 0, align = 1;
};

struct Entry : Widget {
    int row = 0, col = 0, width = 0, maxlen = 0, kind = 1;
    std::string set;
    char* bound = nullptr;
    char* changed = nullptr;
    std::string text;
    int cursor = 0, first = 0;
    char mask = 0;  // drawn in place of each character when set
};

struct Option : Widget {
    std::vector<BarItemDesc> choices;
    std::vector<std::string> texts;  // copies of literal texts
    std::int32_t* bound = nullptr;
    char* changed = nullptr;
    void* client = nullptr;
    int current = 0, width = 0;
    bool popup_return = false;
};

extern WidgetClass kvlLabelWidgetClass, kvlEntryWidgetClass, kvlOptionWidgetClass;
Label* kvlCreateLabel(Frame* f, int source, std::intptr_t number_or_text, int length, int row_mode, int col_mode,
                      int width_mode, std::intptr_t row, std::intptr_t col, int width, int align, bool shown);
void kvlChangeLabel(Label* l, int source, std::intptr_t number_or_text);
Entry* kvlCreateEntry(Frame* f, int row_mode, int col_mode, int width_mode, std::intptr_t row, std::intptr_t col,
                      int width, int maxlen, int kind, const char* set, const char* initial, char* bound,
                      char* changed, bool shown);
void kvlChangeEntry(Entry* e, const char* text);
void kvlChangeValidationEntry(Entry* e, int kind, const char* set);
void kvlFocusEntry(Entry* e);
Option* kvlCreateOption(Frame* f, int row_mode, int col_mode, int width_mode, std::intptr_t row, std::intptr_t col,
                        int width, const BarItemDesc* choices, int count, void* client, std::int32_t* bound,
                        char* changed, bool shown);
void kvlChangeOption(Option* o, int value);
void kvlOptionModifyChoices(Option* o, const BarItemDesc* choices, int count, int value);
void kvlEntryMoveCursor(Widget* e, int key);
void kvlEntryDeleteChar(Widget* e, int key);
void kvlEntryInsertChar(Widget* e, int key);
void kvlOptionShowOptions(Widget* o, int key);

// The text of a catalogue message with its mnemonic (0 none) and, when
// asked for, its accelerator key.
[[nodiscard]] std::string widget_text(int number, int* mnemonic, int* accelerator);

// ---- message boxes -----------------------------------------------------------

// Kinds of message box (the title they take).
enum BoxKind { box_error = 1, box_message = 2, box_warning = 3 };

// The frame of a box showing message `number` of `catalogue` expanded with
// `args`, one label per line, centred on the screen; the caller adds the
// buttons and shows it.
Frame* msgshowanything(int kind, Widget* parent, const MsgCatalog* catalogue, int number, const char* const* args);
// Boxes with one OK button that closes them.
void msgshowerror(Widget* parent, const MsgCatalog* catalogue, int number, const char* const* args);
void msgshowmessage(Widget* parent, const MsgCatalog* catalogue, int number, const char* const* args);
// Boxes with two buttons (OK/Cancel, Yes/No): pressing one closes the box
// and then calls its procedure, when there is one, with (parent, data, key).
// They are shown at once and take the focus; the calls do not wait.
void msgshowwarning(Widget* parent, const MsgCatalog* catalogue, int number, const char* const* args,
                    CallbackProc ok, CallbackProc cancel, void* ok_data, void* cancel_data);
void msgshowyesno(Widget* parent, const MsgCatalog* catalogue, int number, const char* const* args, CallbackProc yes,
                  CallbackProc no, void* yes_data, void* no_data);
// Destroys the box the widget belongs to.
void msgkillwindow(Widget* w);
// The button procedure of the two-button boxes.
void msgverifywarning(Widget* w, void* choice, void* key);
// An error box saying that `text` is not built yet.
void kvlNotImplemented(Widget* w, const char* text);

// ---- list --------------------------------------------------------------------

// Item positions besides a column (0 or more).
enum ListPosition { lp_column = -1, lp_continue = -2, lp_hidden = -3 };

struct ListItem {
    int position = lp_column;
    std::string text;
};

// One entry of a list: its column items, the screen's value for it and a
// flag the list does not read.  The screen owns the array of entries.
struct ListEntry {
    std::vector<ListItem> items;
    int count = 0;  // -1: as many as the list has columns
    int value = 0;
    std::uint8_t flag = 0;
};

// What kvlListAddEntry takes per item: a literal text (source 2) or a
// catalogue message number (any other source), and its position.
struct ListItemArg {
    std::intptr_t text_or_number;
    int position;
};

struct ListMovedData {
    ListEntry* entries;
    int index, typed;
};
struct ListChooseData {
    ListEntry* entries;
    int index, value;
};
struct ListFocusData {
    ListEntry* entries;
    int current;
};
struct ListUnfocusData {
    ListEntry* entries;
    int current, reason, ok;
};

struct List : Widget {
    int count = 0, columns = 1;
    std::vector<int> column_pos;
    ListEntry* entries = nullptr;
    std::string heading;
    bool has_heading = false;
    std::uint8_t flag = 0, across = 0;
    int current = -1;
    int cursor_row = 0, cursor_base = 0;
    int top = 0;
    int widest = 0, per_row = 1;
    int typed = 0;
    std::vector<int> first_line, slot, lines;
    std::array<char, 11> choose{' ', 0};
    int lead = 0;
    bool boxed = true;
};

extern WidgetClass kvlListWidgetClass;
// A new array of `count` empty entries, freed with kvlFreeListStrucDirect.
[[nodiscard]] ListEntry* kvlNewListStruc(int count);
List* kvlCreateList(Frame* f, int row_mode, int col_mode, int width_mode, int height_mode, std::intptr_t row,
                    std::intptr_t col, int width, int height, int count, int columns, const int* column_pos,
                    ListEntry* entries, const char* heading, std::uint8_t flag, std::uint8_t across, bool shown);
void kvlListAddEntry(ListEntry* entries, int index, int value, std::uint8_t flag, int source, int count,
                     std::initializer_list<ListItemArg> items);
void kvlListAddEntry(ListEntry* entries, int index, int value, std::uint8_t flag, int source, int count,
                     const ListItemArg* items, int given);
void kvlListChangeDisplay(List* l, int count, int columns, const int* column_pos, ListEntry* entries,
                          const std::uint8_t* flag, const std::uint8_t* across, int current);
void kvlGetCurrentList(List* l, ListEntry** entries, int* index);
void kvlListAddChooseChar(List* l, int c);
void kvlListNumLeadChars(List* l, int n);
void kvlListNoBox(List* l);
void kvlFreeListStruc(List* l);
void kvlFreeListStrucDirect(ListEntry* entries, int count);
int kvlSortListStruc(ListEntry* entries, int count, int (*compare)(const ListEntry*, const ListEntry*), int item);
void kvlListMove(Widget* w, int key);
void kvlListTypeChar(Widget* w, int key);
void kvlListDeleteChar(Widget* w, int key);
void kvlListChoose(Widget* w, int key);

// ---- directory ---------------------------------------------------------------

// The rows the directory widget browses: the 32-byte rows of a directory
// segment (see dirseg.h), found from the segment's base.
struct DirRows {
    const std::uint8_t* base = nullptr;
    explicit operator bool() const { return base != nullptr; }
};

struct DirMovedData {
    DirRows rows;
    int row, depth;
    const int* path;
    int typed;
};
struct DirChooseData {
    DirRows rows;
    int depth;
    const int* path;
    int typed, current, visible, top, count;
};
struct DirDisplayData {
    int visible, changed, top, count;
    DirRows rows;
    int current, typed, slash;
};
struct DirAfterData {
    int visible, top, count;
    DirRows rows;
    int current, typed, slash;
};
struct DirFocusData {
    DirRows rows;
    int current;
};
struct DirUnfocusData {
    DirRows rows;
    int depth;
    const int* path;
    int typed, current, visible, top, count, reason, ok;
};

struct Dir : Widget {
    int count = 0;
    DirRows rows;
    std::string title;
    std::uint8_t chosen_visible = 0;
    int current = 0, top = 0;
    int widest = 0, deepest = 0;
    std::vector<int> path;
    int depth = -1;
    int typed = 0;
    bool slash = false;
    std::vector<int> parents;
    int shift = 0;
    bool boxed_once = false;
};

extern WidgetClass kvlDirWidgetClass;
Dir* kvlCreateDir(Frame* f, int row_mode, int col_mode, int width_mode, int height_mode, std::intptr_t row,
                  std::intptr_t col, int width, int height, int count, DirRows rows, const char* title,
                  std::uint8_t chosen_visible, bool shown);
// {rows, path depth, path table, typed length, current, visible, top, count}.
void kvlGetCurrentDir(Dir* d, DirChooseData* out);
void kvlDirChosenVisible(Dir* d, std::uint8_t value);
void kvlDirDisplayProc(Dir* d);
void kvlDirAfterDisplayProc(Dir* d);
void kvlDirMove(Widget* w, int key);
void kvlDirTypeChar(Widget* w, int key);
void kvlDirDeleteChar(Widget* w, int key);
void kvlDirChoose(Widget* w, int key);

// ---- calendar ----------------------------------------------------------------

// One day: its text (at most 3 characters) and its mark ('~' shows '*',
// 127 nothing, another value the first digit of its decimal form).
struct CalDay {
    std::array<char, 4> text{};
    std::uint8_t mark = 127;
    std::array<std::uint8_t, 7> spare{};
};
static_assert(sizeof(CalDay) == 12);

struct CalData {
    CalDay* days;
    int current;
};
struct CalUnfocusData {
    CalDay* days;
    int current, reason, ok;
};

struct Cal : Widget {
    int count = 0;
    CalDay* days = nullptr;
    int first_weekday = 0;
    int current = 0;
};

extern WidgetClass kvlCalWidgetClass;
Cal* kvlCreateCal(Frame* f, int row_mode, int col_mode, std::intptr_t row, std::intptr_t col, int count, CalDay* days,
                  int first_weekday, bool shown);
void kvlCalChangeDisplay(Cal* c, int count, CalDay* days, int first_weekday, int current);
void kvlGetCurrentCal(Cal* c, CalDay** days, int* current);
void kvlCalMove(Widget* w, int key);
void kvlCalChoose(Widget* w, int key);

// ---- help ----------------------------------------------------------------------

// A reference of a help text (host order): where its text lies in the
// topic's text and the topic it leads to (65535: none yet).
struct HelpRef {
    std::int16_t offset = 0, length = 0;
    std::uint16_t target = 65535;
};

struct HelpChooseData {
    HelpRef* refs;
    int current, offset;
};
struct HelpUnfocusData {
    HelpRef* refs;
    int current, offset, reason, ok;
};

struct Help : Widget {
    const char* text = nullptr;
    int nrefs = 0;
    HelpRef* refs = nullptr;
    bool text_mode = false;
    int current = 0;
    int cursor_line = 0, cursor_col = 0, cursor_offset = 0;
    int top = 0;
    int nlines = 0;
    std::vector<int> line_start, line_len;
    std::vector<int> ref_line, ref_col;
};

extern WidgetClass kvlHelpWidgetClass;
Help* kvlCreateHelp(Frame* f, int row_mode, int col_mode, int width_mode, int height_mode, std::intptr_t row,
                    std::intptr_t col, int width, int height, const char* text, int nrefs, HelpRef* refs,
                    bool text_mode, bool shown);
void kvlHelpChangeDisplay(Help* h, const char* text, int nrefs, HelpRef* refs, const std::uint8_t* text_mode);
void kvlGetCurrentHelp(Help* h, HelpRef** refs, int* current, int* offset);
void kvlHelpFigureEntries(Help* h);
void kvlHelpMove(Widget* w, int key);
void kvlHelpChoose(Widget* w, int key);
