// kvlmainscrn: the operator's full-screen program.  It loads the catalogues,
// checks the database and its administration record, shows the main menu
// and runs the key loop until Quit.  With -I as its first argument it never
// touches a terminal: it merges the pending restore indexes into the master
// index and exits, with a failing status when any could not be merged.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/guarded.h"
#include "char/defs/privilege.h"
#include "char/defs/texts.h"
#include "char/launch/cmdline.h"
#include "char/launch/jobs.h"
#include "char/ui/admin/admin.h"
#include "char/ui/shared/dirgather.h"
#include "char/ui/restore/indexgather.h"
#include "char/ui/mainscrn.h"
#include "char/ui/restore/restore.h"
#include "char/widgets/helpfile.h"
#include "char/widgets/widgets.h"
#include "common/catalog.h"
#include "common/fileio.h"
#include "common/paths.h"
#include "common/users.h"

namespace {

constexpr int kStartWaitSeconds = 10;

void set_signals() {
    for (int s : {SIGTERM, SIGINT, SIGALRM, SIGHUP, SIGILL, SIGABRT, SIGPIPE, SIGPROF, SIGTRAP, SIGUSR1, SIGUSR2,
                  SIGVTALRM, SIGXCPU, SIGXFSZ, SIGQUIT})
        std::signal(s, SIG_IGN);
    for (int s : {SIGBUS, SIGFPE, SIGPWR, SIGSEGV, SIGTTIN, SIGTTOU}) std::signal(s, SIG_DFL);
}

int start_message(int status) {
    if (status == 1000003 || status == 1000005) return 766;
    if (status == 1000007 || status == 1000008) return 1017;
    if (status == 1000010) return 1028;
    return 1018;
}

// The database or its administration record cannot be read: say so in a
// box until a key or the wait ends, then leave with a failing status.
[[noreturn]] void fail_start(int status) {
    msgsetarg(0, std::to_string(status));
    msgshowerror(nullptr, kvlmessages, start_message(status), msgargs);
    win_refresh();
    for (int waited = 0; waited < kStartWaitSeconds * 10 && !w_kbhit(); ++waited) usleep(100000);
    std::fprintf(stderr, "kvlmainscrn: the database %s cannot be used (status %d)\n",
                 qor::defs::database_path().c_str(), status);
    std::exit((status & 0xff) != 0 ? status & 0xff : 1);
}

// The launchers' errors in a box over the screen that started them.
void launcher_error_box(Widget* parent, int message, const std::vector<std::string>& args) {
    const std::size_t n = std::min(args.size(), static_cast<std::size_t>(qor::catalog::nargs));
    for (std::size_t i = 0; i < n; ++i) msgsetarg(static_cast<int>(i), args[i]);
    msgshowerror(parent, kvlmessages, message, msgargs);
}

// The -I run: no screens; SIGTERM ends it (and its list-index runs)
// through the exit clean-up.
int process_indexes() {
    if (qor::defs::kvlinitpriv() != 0) {
        std::fputs("Unable to get security info.\n", stderr);
        return 255;
    }
    return qor::ui::process_indexes_only() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const qor::ui::Switches sw = qor::ui::read_switches(args);
    // The guarded allocator neither walks its blocks nor clears freed ones.
    qor::defs::kvldemo = sw.demo;
    if (sw.debug_wait) {
        std::printf("mxdb\ndebug kvlmainscrn, pid %d\nbr hlphelp\ncont\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
    }
    qor::ui::debuglocaldir = sw.debuglocaldir;
    w_replay_name = sw.replay;
    w_trace_name = sw.trace;

    set_signals();
    // Previews and runs started from the screens are reaped as they end.
    qor::launch::reap_commands_as_they_end();
    qor::ui::become_group_leader();
    qor::ui::catch_fatal_signals();
    if (sw.debugval == 1) std::printf("process group=%d\n", static_cast<int>(getpgrp()));

    (void)chk_symlnk();
    get_path(kvlDir);
    if (kvlDir[0] == '\0') {
        std::fprintf(stderr, "kvlmainscrn: no install directory (set Qorvane or create /pelko)\n");
        return 1;
    }
    msguseuiargs();
    qor::defs::initmessages();
    kvlmessages = qor::defs::kvlmessages.get();
    qor::launch::set_error_box(launcher_error_box);
    (void)init_userinfo_globals();
    const std::string server = qor::ui::kvlGetServer(kvlDir, 35);
    qor::ui::kvlservhost = server;
    // The master index lies under the database host's install directory.
    if (const std::optional<std::string> server_path = qor::ui::kvlGetMyPath(server)) qor::ui::kvlservpath = *server_path;
    edithelp = sw.edithelp ? 1 : 0;
    hlpinit();
    qor::ui::initsharedmemory();

    if (sw.indexes_only) return process_indexes();
    if (kvlWidgetInit() != 0) {
        std::fprintf(stderr, "kvlmainscrn: the terminal cannot be used\n");
        return 1;
    }
    Frame* main_frame = qor::ui::createmain();
    if (!main_frame || kvlRealizeWidget(main_frame) != 0) {
        std::fprintf(stderr, "kvlmainscrn: the main menu cannot be shown\n");
        return 1;
    }
    if (int status = qor::defs::kvlinitpriv(); status != 0) fail_start(status);
    (void)kvlMainLoop();
    return 1;  // the terminal's input ended
}
