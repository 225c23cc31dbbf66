// rqorio: the remote agent, one process per connection started by the
// internet daemon with the connection as standard input and output; with
// arguments, the proxy of a run handed to another host.
#include "common/catalog.h"
#include "common/fileio.h"
#include "common/paths.h"
#include "common/peer.h"
#include "remote/agent/agent.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    qor::agent::Agent a;
    a.symlinks = chk_symlnk() != 0;
    a.own_id = static_cast<std::int32_t>(getpid());
    get_path(kvlDir);
    a.install_dir = kvlDir;
    msg = msggetmessages(1, kvlDirPath("cmd_switch").c_str());
    install_signals();
    if (argc >= 2) return qor::agent::run_proxy(a, argc, argv);
    qor::PeerUser who;
    if (!qor::service_peer_user(0, a.install_dir, "rqorio", {}, who)) return 0;
    return qor::agent::serve_peer(a, who);
}
