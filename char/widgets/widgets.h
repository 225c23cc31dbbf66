// The widget toolkit: frames holding widgets, a focus that moves between
// them, key tables binding key codes to procedures, callbacks through which
// the screens hear what the operator did, and the one key loop.  Every
// widget owns one window of the window library.
#pragma once

#include <array>
#include <cstdint>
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
