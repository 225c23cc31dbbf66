// A test program that gathers the tree of the backups whose index files it
// is given, as the main restore screen does, with the wait-for-index popup:
// `idxwaiter INDEX...` (the chosen backups in order).  Its bar's Gather
// (the default) starts it from the key loop, as a screen's set-up is
// started; the popup's Cancel asks the screen's leave question, which here
// is a line on the standard error; Quit ends the program.
#include <cstdio>
#include <string>
#include <vector>

#include "char/defs/texts.h"
#include "char/ui/restore/indexgather.h"
#include "char/ui/mainscrn.h"
#include <cstdlib>
#include "char/widgets/widgets.h"
#include "common/catalog.h"
#include "common/paths.h"

namespace {

std::vector<qor::ui::ChosenIndex> chosen;

void leave_question(Widget*, void*) {
    std::fputs("idxwaiter: the leave question\n", stderr);
    std::fflush(stderr);
}

void gather(Widget* w, void*, void*) {
    auto* frame = static_cast<Frame*>(w->parent);
    qor::ui::ProgressContext* ctx = qor::ui::kvlwiGetIndexInfo(frame, nullptr, chosen);
    ctx->leave_question = leave_question;
    qor::ui::kvlWaitIndex(frame, ctx);
}

void quit(Widget*, void*, void*) { std::exit(0); }

}  // namespace

int main(int argc, char** argv) {
    get_path(kvlDir);
    msguseuiargs();
    qor::defs::initmessages();
    kvlmessages = qor::defs::kvlmessages.get();
    qor::ui::initsharedmemory();
    if (kvlWidgetInit() != 0) return 1;
    for (int i = 1; i < argc; ++i) chosen.push_back({argv[i], "", i - 1});
    Frame* main_frame = kvlCreateFrame(0, 24, 80, 0, 0, 2);
    const BarItemDesc items[] = {{0, "Gather", nullptr, gather, 1, 1, 0}, {0, "Quit", nullptr, quit, 0, 1, 0}};
    (void)kvlCreateBar(main_frame, items, 2);
    if (kvlRealizeWidget(main_frame) != 0) return 1;
    std::fputs("idxwaiter: ready\n", stderr);
    std::fflush(stderr);
    const int loop = kvlMainLoop();
    std::fprintf(stderr, "idxwaiter: the key loop ended (%d)\n", loop);
    return 1;
}
