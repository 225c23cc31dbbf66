// A test program that opens the foreign-volume dialog over the main menu
// of an install directory, as the list of restorable backups does with
// New.  Quitting the main menu ends it.
#include "char/defs/privilege.h"
#include "char/defs/restoredef.h"
#include "char/defs/texts.h"
#include "char/launch/cmdline.h"
#include "char/ui/foreign.h"
#include "char/ui/mainscrn.h"
#include "common/catalog.h"
#include "common/paths.h"
#include "common/users.h"

namespace {

void error_box(Widget* parent, int message, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size() && i < 5; ++i) msgsetarg(static_cast<int>(i), args[i]);
    msgshowerror(parent, kvlmessages, message, msgargs);
}

}  // namespace

int main() {
    get_path(kvlDir);
    msguseuiargs();
    qor::defs::initmessages();
    kvlmessages = qor::defs::kvlmessages.get();
    qor::launch::set_error_box(error_box);
    (void)init_userinfo_globals();
    qor::ui::initsharedmemory();
    if (kvlWidgetInit() != 0) return 1;
    Frame* main_frame = qor::ui::createmain();
    if (!main_frame || kvlRealizeWidget(main_frame) != 0) return 1;
    if (qor::defs::kvlinitpriv() != 0) return 1;
    qor::ui::ldforeign(main_frame, {});
    (void)kvlMainLoop();
    return 1;
}
