/*
 * Thin helpers over the widget, catalogue and switch-set calls that the definition dialogs share.
 * A dialog takes its captions and button bar from here, passes its own record through as `client`,
 * and at OK uses list_words and set_switch to turn its fields into switches. dumporload is the
 * only state: it tells a shared dialog which editor opened it, so it has to be right before that
 * dialog opens.
 */
#include "char/ui/shared/dialogs.h"

#include <cctype>

#include "char/widgets/helpview.h"
#include "common/catalog.h"

namespace qor::ui {

namespace {
constexpr int kOk = 9, kCancel = 13, kHelp = 2;
constexpr std::size_t kMaxArgument = 59;
}  // namespace

Label* dialog_caption(Frame* f, int row, int col, int message) {
    return kvlCreateLabel(f, 1, message, 0, 0, 0, 300, row, col, 0, 1, true);
}

void dialog_show(Frame* f, Widget* w, bool shown) {
    if (!w) return;
    if (shown) kvlFrameRealize(f, w);
    else kvlFrameUnrealize(f, w);
}

Bar* dialog_buttons(Frame* f, void* client, CallbackProc ok, CallbackProc cancel, int help_topic) {
    const BarItemDesc items[] = {{kOk, nullptr, client, ok, 1, 0, 0},
                                 {kCancel, nullptr, client, cancel, 0, 0, 0},
                                 {kHelp, nullptr, help_client(help_topic), hlphelp, 0, 0, 0}};
    return kvlCreateBar(f, items, 3);
}

void show_status(Widget* w, int message, int icc) {
    msgsetarg(0, std::to_string(icc));
    msgshowerror(w, kvlmessages, message, msgargs);
}

void dialog_arg(int index, const std::string& text) { msgsetarg(index, text.substr(0, kMaxArgument)); }

void stringtolower(std::string& text) {
    // tolower is undefined for negative values other than EOF, so a byte above 127 goes through
    // unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void set_switch(defs::SwitchSet& s, int code, bool on) {
    if (on) defs::onswitch(s, code);
    else defs::offswitch(s, code);
}

std::vector<std::string> list_words(std::string_view list) {
    std::vector<std::string> words;
    std::string word;
    for (char c : list) {
        if (c == ' ' || c == ',') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has unspecified content; clearing it starts the next word empty,
            // so "a, b" gives two words and no empty one between them.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

int dumporload = kBackupSide;

}  // namespace qor::ui
