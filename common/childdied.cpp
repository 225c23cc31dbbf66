#include "common/childdied.h"

#include "common/kvlout.h"
#include "common/runctl.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace qor {
void install_childdied() { defer_signal(SIGCHLD, childdied); }
}  // namespace qor

void childdied(int) {
    // Several deaths may have been folded into one recorded signal: reap
    // every child that has ended.
    for (;;) {
        int status = 0;
        pid_t p = waitpid(-1, &status, WNOHANG);
        if (p < 0 && errno == EINTR) continue;
        if (p <= 0) break;
        if (WIFSIGNALED(status) && !wearedying) {
            if (qor::kvl_has_segment() && qor::kvl_console_hold() != 2) qor::kvl_set_console_hold(0);
            qor::kvl_give_token_back();
            qor::kvl_msg(dest::operator_report, 114, 1, 221, {});
            qor::end_run(-2);
        }
    }
}
