// wform MODE CATALOGUE LOG: a screen of the widget toolkit for the terminal
// tests.  MODE "form": a dialog with three entries, an option and an OK
// (default) / Cancel bar; "menu": a full-screen frame with a top bar whose
// File button opens a menu and whose Help button runs at once, and one
// entry; "question": a yes/no box over a frame, asked again after each
// yes.  What the callbacks hear goes to LOG, one line each.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "char/widgets/widgets.h"
#include "common/catalog.h"

namespace {

int log_fd = -1;
// Room for 30 characters and a null, matching the 30 given when the entries are created. The menu
// screen's entry and the form's first one both use name.
char name[31], host[31], path[31];
std::int32_t format = 8;

void log_line(const std::string& s) {
    std::string l = s + "\n";
    (void)!write(log_fd, l.data(), l.size());
}

// Reads the variables the widgets were created on, not the widgets themselves. With a, b and c
// typed and the option untouched, the line is "ok a|b|c|8".
void on_ok(Widget*, void*, void*) {
    log_line(std::string("ok ") + name + "|" + host + "|" + path + "|" + std::to_string(format));
}

[[noreturn]] void on_quit(Widget*, void*, void*) {
    log_line("cancel");
    win_quit();
    std::exit(0);
}

Frame* dialog = nullptr;

// Without a dialog the form is the program's own screen, and cancelling ends the program. With
// one, only that frame is destroyed, and clearing the pointer lets "open" build a new form.
void on_cancel(Widget* w, void* client, void* call) {
    if (!dialog) on_quit(w, client, call);
    log_line("closed");
    (void)kvlDestroyWidget(dialog);
    dialog = nullptr;
}

Label* ticks = nullptr;
int tick_count = 0;

void on_tick(void*) {
    std::string text = "ticks " + std::to_string(++tick_count);
    kvlChangeLabel(ticks, 2, reinterpret_cast<std::intptr_t>(text.c_str()));
    log_line(text);
    // At the third tick a null procedure is registered in place of on_tick.
    if (tick_count == 3) kvlAddBackgroundProc(nullptr, nullptr, 0);
}

void on_host_char(Widget*, void*, void* call) {
    auto* d = static_cast<EntryCharData*>(call);
    if (d->key == ' ') d->ok = 0;  // no blanks in a host name
}

void on_format(Widget*, void*, void* call) {
    auto* d = static_cast<OptionChoiceData*>(call);
    log_line("format " + std::to_string(d->previous_value) + " -> " + std::to_string(d->value));
}

void build_form();

// The client data is the text given in the rows of build_menu and must not be null here. "open"
// does nothing more than log while a dialog is up, so there is one form at a time; "save" is only
// logged.
void on_menu(Widget*, void* client, void*) {
    std::string what = static_cast<const char*>(client);
    log_line(what);
    if (what == "open" && !dialog) build_form();
    if (what == "help") kvlAddBackgroundProc(on_tick, nullptr, 1);
}

void build_form() {
    Frame* f = kvlCreateFrame(1, 16, 60, 2, 10, 2);
    const int labels[] = {4, 5, 6, 7};
    // Labels go to 2, 4, 6 and 8, the same positions the three entries and the option use below,
    // so that each label stands beside its field.
    for (int i = 0; i < 4; ++i) (void)kvlCreateLabel(f, 1, labels[i], 0, 0, 0, 300, 2 + 2 * i, 2, 0, 1, true);
    (void)kvlCreateEntry(f, 0, 0, 0, 2, 11, 20, 30, 1, nullptr, "", name, nullptr, true);
    Entry* h = kvlCreateEntry(f, 0, 0, 0, 4, 11, 20, 30, 3, " ", "", host, nullptr, true);
    kvlAddCallback(h, cr_char, on_host_char, nullptr);
    (void)kvlCreateEntry(f, 0, 0, 0, 6, 11, 10, 30, 1, nullptr, "", path, nullptr, true);
    // format starts at 8, the number of the first choice; picking the second one then logs "format
    // 8 -> 9".
    BarItemDesc choices[] = {{8, nullptr, nullptr, on_format, 0, 0, 8},
                             {9, nullptr, nullptr, on_format, 0, 0, 9},
                             {10, nullptr, nullptr, on_format, 0, 0, 10}};
    (void)kvlCreateOption(f, 0, 0, 300, 8, 11, 0, choices, 3, nullptr, &format, nullptr, true);
    BarItemDesc buttons[] = {{2, nullptr, nullptr, on_ok, 1, 0, 0}, {3, nullptr, nullptr, on_cancel, 0, 0, 0}};
    (void)kvlCreateBar(f, buttons, 2);
    (void)kvlRealizeWidget(f);
    // dialog is set only when the new frame has the focus and topframestack is above 0. In the
    // other cases it stays null, which is how on_cancel knows to end the program instead of
    // closing a form.
    if (curfocusframe != f) return;
    if (topframestack > 0) dialog = f;
}

void build_menu() {
    Frame* f = kvlCreateFrame(11, 24, 80, 0, 0, 1);
    // Static, so the table stays valid after build_menu returns. Rows with 1 in the second place
    // are the menu of the row with 0 before them; the last row has no such followers, so its
    // button calls on_menu directly.
    static const TopBarRow rows[] = {
        {12, 0, nullptr, nullptr},
        {14, 1, const_cast<char*>("open"), on_menu},
        {15, 1, const_cast<char*>("save"), on_menu},
        {16, 1, const_cast<char*>("quit"), on_quit},
        {13, 0, const_cast<char*>("help"), on_menu},
    };
    (void)kvlCreateTopBar(f, rows, 5);
    (void)kvlCreateLabel(f, 1, 4, 0, 0, 0, 300, 5, 2, 0, 1, true);
    (void)kvlCreateEntry(f, 0, 0, 0, 5, 11, 20, 30, 1, nullptr, "", name, nullptr, true);
    // on_tick changes this label, and the "help" row that starts the ticks exists on this screen
    // alone, so ticks is set before the first tick.
    ticks = kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>("ticks 0"), 7, 200, 0, 0, -1, 2, 10, 1, true);
    (void)kvlRealizeWidget(f);
}

void ask(Widget* parent);

// Serves both buttons, told apart by the text handed over as data. A "yes" opens the next box from
// inside the callback, on the same parent; a "no" leaves the frame with its Quit button.
void on_answer(Widget* parent, void* data, void*) {
    const std::string answer = static_cast<const char*>(data);
    log_line("answer " + answer);
    if (answer == "yes") ask(parent);
}

void ask(Widget* parent) {
    // The argument is set afresh before each box, so a repeated question does not depend on what
    // msgargs held in between.
    msgsetarg(0, "y or n");
    msgshowyesno(parent, kvlmessages, 19, msgargs, on_answer, on_answer, const_cast<char*>("yes"),
                 const_cast<char*>("no"));
}

void build_question() {
    Frame* f = kvlCreateFrame(11, 24, 80, 0, 0, 1);
    BarItemDesc quit{16, nullptr, nullptr, on_quit, 1, 0, 0};
    (void)kvlCreateBar(f, &quit, 1);
    (void)kvlRealizeWidget(f);
    ask(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    std::string mode = argv[1];
    log_fd = open(argv[3], O_WRONLY | O_CREAT | O_APPEND, 0600);
    msguseuiargs();
    auto catalogue = msggetmessages(1, argv[2]);
    // The pointer is borrowed: catalogue owns the messages and lives until main returns, after the
    // main loop is over.
    kvlmessages = catalogue.get();
    if (kvlWidgetInit() != 0) return 3;
    if (mode == "form") build_form();
    else if (mode == "menu") build_menu();
    else if (mode == "question") build_question();
    else return 2;
    log_line("ready");
    int rc = kvlMainLoop();
    log_line("input ended " + std::to_string(rc));
    win_quit();
    return 0;
}
