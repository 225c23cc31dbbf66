// rqorio: the remote agent, one process per connection started by the
// internet daemon with the connection as standard input and output.
#include "common/catalog.h"
#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/peer.h"
#include "common/registry.h"
#include "mtload/agent/agent.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kMsgNotAvailableYet = 1420, kMsgBackupIncomplete = 72, kMsgRestoreIncomplete = 21;

// The labeller runs on after its pid is answered; it is reaped when it ends.
void reap_children(int) {
    const int e = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = e;
}

void install_signals() {
    struct sigaction sa {};
    sa.sa_handler = reap_children;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Handing a run to another host is not built yet: the run's files are
// removed and the refusal reaches the user as any refused switch does.
int refuse_proxy(char** argv) {
    const std::string program = argv[1];
    if (program == "rqorrestore") qor::set_output_flavour(qor::restore_output_flavour());
    const int run_id = std::atoi(argv[3]);
    if (run_id > 1) {
        (void)unlink(qor::contact_path(run_id).c_str());
        (void)unlink(qor::registry_path(run_id).c_str());
    }
    const bool restore = program == "rqorrestore";
    qor::kvl_msg(dest::fatal | kEndsRun, 0, 1, kMsgNotAvailableYet, {"-remotehost"});
    qor::kvl_msg(dest::fatal | kEndsRun, 0, 1, restore ? kMsgRestoreIncomplete : kMsgBackupIncomplete, {});
    return 255;
}

}  // namespace

int main(int argc, char** argv) {
    qor::agent::Agent a;
    a.symlinks = chk_symlnk() != 0;
    a.own_id = static_cast<std::int32_t>(getpid());
    get_path(kvlDir);
    a.install_dir = kvlDir;
    msg = msggetmessages(1, kvlDirPath("cmd_switch").c_str());
    install_signals();
    if (argc >= 3) return refuse_proxy(argv);
    if (!qor::service_peer_allowed(0, a.install_dir, "rqorio")) return 0;
    return qor::agent::serve(a);
}
