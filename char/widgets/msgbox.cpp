// Modal message boxes built from catalogue texts: a frame with one literal
// label per line of the expanded message and a bar of one or two buttons.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "char/widgets/widgets.h"
#include "common/catalog.h"

namespace {

// Expands a catalogue message, breaks it into lines that fit the screen and shows them in a
// centred frame. msgshowanything only builds the frame; the one- and two-button helpers add the
// bar and then realize it, since the size depends on the text and the bar on the caller. The calls
// do not wait for an answer, so a two-button box carries its procedures in a linked pair of Choice
// records until msgverifywarning handles the press.
constexpr int kMinBoxWidth = 30;
constexpr int kTitleError = 180, kTitleMessage = 181, kTitleWarning = 182;
constexpr int kOkLabel = 9, kCancelLabel = 13, kYesLabel = 34, kNoLabel = 35;
constexpr int kNotImplementedMessage = 11;

// The result has at least one line: empty text gives one empty line, and a trailing newline gives
// an empty last line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (;;) {
        auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) return lines;
        start = nl + 1;
    }
}

// The widest line a box can show on an 80-column screen (its frame adds
// eight columns), and the most lines it has room for.
constexpr std::size_t kMaxLineChars = 72, kMaxLines = 20;

// Lines longer than a box can show are broken at their last blank that
// fits (a word longer than a line is cut).
std::vector<std::string> fitted_lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::string line : split_lines(text)) {
        while (line.size() > kMaxLineChars) {
            // The search starts at index 72, one past the last column, because a blank there still
            // leaves a full 72-character line before it.
            std::size_t cut = line.rfind(' ', kMaxLineChars);
            // A blank at index 0 would produce an empty line, so it counts as no blank.
            if (cut == std::string::npos || cut == 0) cut = kMaxLineChars;
            out.push_back(line.substr(0, cut));
            // The blank at the break is dropped, but a cut word loses nothing. An 80-character
            // line whose last fitting blank is at 72 gives 72 characters, then 7.
            line.erase(0, line[cut] == ' ' ? cut + 1 : cut);
        }
        out.push_back(line);
    }
    // Lines past the twentieth are dropped silently.
    if (out.size() > kMaxLines) out.resize(kMaxLines);
    return out;
}

// Any kind other than error or warning takes the message title.
int title_of(int kind) {
    return kind == box_error ? kTitleError : kind == box_warning ? kTitleWarning : kTitleMessage;
}

// A two-button box's button: what to call when it is pressed, and the
// record of the other button (both are freed together).
struct Choice {
    // Handed to proc as its widget; this is the caller's widget, not the box.
    Widget* parent;
    CallbackProc proc;
    void* data;
    Choice* other;
};

void close_box(Widget* w, void*, void*) { msgkillwindow(w); }

// A frame that cannot be realized is destroyed here, as no caller keeps a pointer to it.
void show(Frame* f) {
    if (kvlRealizeWidget(f) != 0) (void)kvlDestroyWidget(f);
}

void show_one_button(int kind, Widget* parent, const MsgCatalog* catalogue, int number, const char* const* args) {
    Frame* f = msgshowanything(kind, parent, catalogue, number, args);
    if (!f) return;
    BarItemDesc ok{kOkLabel, nullptr, nullptr, close_box, 1, 0, 0};
    (void)kvlCreateBar(f, &ok, 1);
    show(f);
}

void show_two_buttons(int kind, int first, int second, Widget* parent, const MsgCatalog* catalogue, int number,
                      const char* const* args, CallbackProc first_proc, CallbackProc second_proc, void* first_data,
                      void* second_data) {
    Frame* f = msgshowanything(kind, parent, catalogue, number, args);
    if (!f) return;
    auto* a = new Choice{parent, first_proc, first_data, nullptr};
    auto* b = new Choice{parent, second_proc, second_data, a};
    // The first record can only be linked once the second exists; each must reach the other so
    // that either button can free both.
    a->other = b;
    BarItemDesc buttons[] = {{first, nullptr, a, msgverifywarning, 1, 0, 0},
                             {second, nullptr, b, msgverifywarning, 0, 0, 0}};
    (void)kvlCreateBar(f, buttons, 2);
    // With the box never shown no button can be pressed, so the records are freed here instead of
    // in msgverifywarning.
    if (kvlRealizeWidget(f) != 0) {
        (void)kvlDestroyWidget(f);
        delete a;
        delete b;
    }
}

}  // namespace

Frame* msgshowanything(int kind, Widget*, const MsgCatalog* catalogue, int number, const char* const* args) {
    int mnemonic = 0;
    const auto lines = fitted_lines(msgretrievechar(catalogue, number, &mnemonic, nullptr, args));
    int width = kMinBoxWidth;
    // Four columns are added to the longest line, so 72 characters give a width of 76 and a frame
    // of 80.
    for (const auto& l : lines) width = std::max(width, static_cast<int>(l.size()) + 4);
    const int n = static_cast<int>(lines.size());
    // The offsets centre the frame on 24 by 80: one short line gives 5 rows at row 9 and 34
    // columns at column 23, while 20 lines fill all 24 rows from row 0.
    Frame* f = kvlCreateFrame(title_of(kind), n + 4, width + 4, (20 - n) / 2, (76 - width) / 2, 2);
    if (!f) return nullptr;
    for (int i = 0; i < n; ++i) {
        // The pointer passed below is valid only until this function returns, when lines is
        // destroyed.
        const auto& l = lines[static_cast<std::size_t>(i)];
        (void)kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(l.c_str()), static_cast<int>(l.size()), 0, 0, 300,
                             i + 1, 2, 0, 1, true);
    }
    return f;
}

void msgshowerror(Widget* parent, const MsgCatalog* catalogue, int number, const char* const* args) {
    show_one_button(box_error, parent, catalogue, number, args);
}

void msgshowmessage(Widget* parent, const MsgCatalog* catalogue, int number, const char* const* args) {
    show_one_button(box_message, parent, catalogue, number, args);
}

void msgshowwarning(Widget* parent, const MsgCatalog* catalogue, int number, const char* const* args,
                    CallbackProc ok, CallbackProc cancel, void* ok_data, void* cancel_data) {
    show_two_buttons(box_warning, kOkLabel, kCancelLabel, parent, catalogue, number, args, ok, cancel, ok_data,
                     cancel_data);
}

void msgshowyesno(Widget* parent, const MsgCatalog* catalogue, int number, const char* const* args, CallbackProc yes,
                  CallbackProc no, void* yes_data, void* no_data) {
    show_two_buttons(box_message, kYesLabel, kNoLabel, parent, catalogue, number, args, yes, no, yes_data, no_data);
}

void msgkillwindow(Widget* w) {
    // A frame is its own parent, so passing the frame itself works as well as passing its bar.
    if (w && w->parent) (void)kvlDestroyWidget(w->parent);
}

void msgverifywarning(Widget* w, void* choice, void* key) {
    auto* c = static_cast<Choice*>(choice);
    // Copied because the record is freed before its procedure runs.
    const Choice chosen = *c;
    msgkillwindow(w);
    // The other record goes first, since its address is read from c.
    delete c->other;
    delete c;
    // Runs last, with the box already closed, and gets the saved parent because w belonged to the
    // box.
    if (chosen.proc) chosen.proc(chosen.parent, chosen.data, key);
}

void kvlNotImplemented(Widget* w, const char* text) {
    // Must precede the call below, which expands the message with msgargs; a null text becomes an
    // empty argument.
    msgsetarg(0, text ? text : "");
    msgshowerror(w, kvlmessages, kNotImplementedMessage, msgargs);
}
