/*
 * Starts and ends the user interface program: it reads the command line, finds the database host
 * and the install directory, builds the main menu and arranges signals and the terminal. Every
 * exit it handles meets in die_now, reached through the atexit hook that initsharedmemory
 * registers or directly from on_sigint. become_group_leader notes which process group held the
 * terminal, and die_now gives it back to that group. The idle time-out functions share one flag
 * and the toolkit's single background procedure, so arming or cancelling one displaces whatever
 * was there.
 */
#include "char/ui/mainscrn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <termios.h>
#include <unistd.h>

#include "char/ui/admin/admin.h"
#include "char/ui/backup/backupdefs.h"
#include "char/ui/shared/dirgather.h"
#include "char/ui/restore/indexgather.h"
#include "char/ui/monitor/jobmon.h"
#include "char/ui/restore/restore.h"
#include "char/widgets/helpview.h"
#include "char/widgets/widgets.h"
#include "common/rio.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/paths.h"
#include "common/services.h"

namespace qor::ui {

namespace {

constexpr std::size_t kMaxKeyFileName = 39;
constexpr int kMainTitle = 176, kMainLine1 = 177, kMainLine3 = 178, kMainLine4 = 179;
constexpr int kQuitLabel = 1, kHelpLabel = 2, kBackupLabel = 3, kRestoreLabel = 4, kMonitorLabel = 304,
              kAdminLabel = 706;
constexpr int kMainMenuHelp = 5;

// Set on the first entry to die_now, so that a later call, such as the atexit hook after a direct
// call, returns at once.
int exitting = 0;
pid_t terminal_group_before = -1;  // the group that had the terminal, when we took it

// A missing or too long name leaves `into` as it was. The name is not consumed: the loop of
// read_switches looks at it again, so "-in -demo" sets replay to "-demo" and demo to true.
void take_key_file(const std::vector<std::string>& args, std::size_t i, std::string& into) {
    if (i + 1 < args.size() && args[i + 1].size() <= kMaxKeyFileName) into = args[i + 1];
}

// Uses exit, not _exit, because the atexit hook is what runs die_now here.
void main_quit(Widget*, void*, void*) { std::exit(0); }

// Handles SIGTERM as well as SIGINT, so both end with status 130 (128 + 2). _exit skips the atexit
// hooks, which is why die_now is called by hand first.
void on_sigint(int) {
    die_now();
    _exit(128 + SIGINT);
}

}  // namespace

Switches read_switches(const std::vector<std::string>& args) {
    Switches s;
    // Counts only in first place and silences all the other switches.
    if (!args.empty() && args[0] == "-I") {
        s.indexes_only = true;
        return s;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-debug") s.debug_wait = true;
        else if (a == "-in") take_key_file(args, i, s.replay);
        else if (a == "-out") take_key_file(args, i, s.trace);
        else if (a == "-edithelp") s.edithelp = true;
        else if (a == "-demo") s.demo = true;
        else if (a == "-debuglocaldir") s.debuglocaldir = true;
    }
    // A bare "debug" gives 1 and "debug 3" gives 3. A second word that is no number gives 0, as
    // atoi does.
    if (!args.empty() && args[0] == "debug") s.debugval = args.size() > 1 ? std::atoi(args[1].c_str()) : 1;
    return s;
}

// `size` counts a terminating byte, so at most size-1 bytes of the file are looked at. A missing,
// empty or blank file falls through to this host's name.
std::string kvlGetServer(const std::string& install_dir, int size) {
    if (size <= 0) return {};
    const std::string file = (install_dir.empty() ? std::string("/pelko") : install_dir) + "/qordbhost";
    std::string text;
    if (std::ifstream in(file, std::ios::binary); in) {
        text.resize(static_cast<std::size_t>(size - 1));
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
    }
    constexpr std::string_view blanks = " \r\f\v\n\t";
    const auto start = text.find_first_not_of(blanks);
    // For "  db1\n" the word starts at 2 and the next blank is at 5, giving "db1". With no blank
    // after the word, find_first_of returns npos and substr simply runs to the end.
    if (start != std::string::npos) return text.substr(start, text.find_first_of(blanks, start) - start);
    char host[256] = {};
    (void)gethostname(host, sizeof host - 1);
    return std::string(host).substr(0, static_cast<std::size_t>(size - 1));
}

// The comparison is of exact text, with this host's name cut to 34 characters. Another spelling of
// this host's name therefore goes through the agent like a foreign host.
std::optional<std::string> kvlGetMyPath(const std::string& host) {
    constexpr std::size_t kHostSize = 35;
    char me[kHostSize] = {};
    (void)kvlGetHostNm(me, sizeof me);
    if (host != std::string(me).substr(0, kHostSize - 1)) {
        // Another host's agent tells its install directory.
        // The screens own the terminal: a failed connection is told by
        // the caller's message box, not by the client's reports.
        qor::rio::set_reports(false);
        const int agent = ::strt_rkvlio(host.c_str());
        if (agent < 0) {
            errno = EPIPE;
            return std::nullopt;
        }
        qor::rio::GenericReply reply;
        (void)remoteGenericRequest(agent, qor::rio::gen_install_dir, {}, reply);
        (void)kill_rkvlio(agent);
        if (reply.status != 0) {
            errno = EINVAL;
            return std::nullopt;
        }
        // Built from c_str so that the path ends at the first zero byte of the payload.
        const std::string dir(reply.payload.c_str());
        if (dir.empty()) {
            errno = ENOENT;
            return std::nullopt;
        }
        // Cleared on success, so that a value left behind by the calls above is not taken for a
        // failure.
        errno = 0;
        return dir;
    }
    char dir[kvl_path_size] = {};
    get_path(dir);
    if (dir[0] == '\0') {
        errno = ENOENT;
        return std::nullopt;
    }
    errno = 0;
    return std::string(dir);
}

// Returns null when the frame cannot be created. Each label after the first gets the previous
// label's pointer as an argument, so the order of creation matters.
Frame* createmain() {
    Frame* f = kvlCreateFrame(kMainTitle, 23, 80, 1, 0, 2);
    if (!f) return nullptr;
    const std::string version = std::string("Version ") + kVersion;
    Label* l = kvlCreateLabel(f, 1, kMainLine1, 0, 0, 0, 200, 8, 1, -1, 3, true);
    l = kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(version.c_str()), -1, 101, 0, 200,
                       reinterpret_cast<std::intptr_t>(l), 1, -1, 3, true);
    l = kvlCreateLabel(f, 1, kMainLine3, 0, 101, 0, 200, reinterpret_cast<std::intptr_t>(l), 1, -1, 3, true);
    (void)kvlCreateLabel(f, 1, kMainLine4, 0, 101, 0, 200, reinterpret_cast<std::intptr_t>(l), 1, -1, 3, true);
    // Gives kvllistmon no ids and a count of -1, which makes it list the jobs without a filter.
    static const auto monitor = [](Widget* w, void*, void*) { kvllistmon(w, nullptr, -1); };
    // The help topic number travels in the client pointer itself and is not an address. The count
    // given to kvlCreateBar must match the number of entries here.
    BarItemDesc items[] = {
        {kBackupLabel, nullptr, const_cast<char*>("BACKUP"), kvllistdump, 1, 0, 0},
        {kRestoreLabel, nullptr, const_cast<char*>("RESTORE"), kvlloadmain, 0, 0, 0},
        {kMonitorLabel, nullptr, nullptr, monitor, 0, 0, 0},
        {kAdminLabel, nullptr, nullptr, kvladmin, 0, 0, 0},
        {kHelpLabel, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(kMainMenuHelp)), hlphelp, 0, 0, 0},
        {kQuitLabel, nullptr, nullptr, main_quit, 0, 0, 0},
    };
    (void)kvlCreateBar(f, items, 6);
    return f;
}

void become_group_leader() {
    // Must be read before setpgid changes it, since this is the group die_now later gives the
    // terminal back to.
    const pid_t before = getpgrp();
    const bool had_terminal = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == before;
    (void)setpgid(0, 0);
    // An unchanged group means that the process led it already or that setpgid failed. In both
    // cases there is no terminal to move.
    if (!had_terminal || getpgrp() == before) return;
    // Taking the terminal from what is now another group would stop us.
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGTTOU, &ignore, &old);
    // Recorded only when the terminal was really taken, so die_now never hands over one that this
    // process did not get.
    if (tcsetpgrp(STDIN_FILENO, getpgrp()) == 0) terminal_group_before = before;
    (void)sigaction(SIGTTOU, &old, nullptr);
}

void initsharedmemory() {
    std::signal(SIGTERM, on_sigint);
    std::signal(SIGINT, on_sigint);
    std::atexit(die_now);
}

// A log that cannot be opened costs only the line; the exit follows regardless. SIGSEGV, for
// example, ends the program with status 11 on Linux.
extern "C" void kvlaborterr(int signal) {
    const std::string line =
        kvlstrftime("%m/%d/%y  %X", now32()) + ": aborted with signal " + std::to_string(signal) + "\n";
    const std::string path = kvlDirPath("log/abort.log");
    if (int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); fd >= 0) {
        (void)!write(fd, line.data(), line.size());
        (void)close(fd);
    }
    std::exit(signal);
}

// By default SIGTTIN and SIGTTOU would stop the process; here they end it with a log line.
void catch_fatal_signals() {
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGPWR, SIGTTIN, SIGTTOU}) std::signal(s, kvlaborterr);
}

int timedout = 0;

// Takes itself off the background slot, so one arming gives one expiry.
void kvl_didtout(void*) {
    timedout = 1;
    kvlAddBackgroundProc(nullptr, nullptr, 0);
}

void kvl_dotout(int seconds) {
    // Cleared before arming, so that an earlier expiry is not read as the new one.
    timedout = 0;
    kvlAddBackgroundProc(kvl_didtout, nullptr, seconds);
}

int kvl_chktout() { return timedout ? 1 : 0; }

void kvl_undotout() {
    timedout = 0;
    kvlAddBackgroundProc(nullptr, nullptr, 0);
}

// The flag and the ignored signals come first, so that a second Ctrl-C cannot cut the clean-up
// short. The screen is ended before anything is printed, and the terminal goes back last, because
// this group is in the background from then on.
void die_now() {
    if (exitting) return;
    exitting = 1;
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGCHLD, SIG_DFL);
    (void)kvlkillgetdirs();
    (void)kvlkilllgetdirs();
    remove_dir_segment();
    (void)win_quit();
    std::fputs("\n\n", stdout);
    std::fflush(stdout);
    if (edithelp) {
        if (int error = hlpcompress(); error != 0)
            std::fprintf(stderr, "kvlmainscrn: the help file could not be compacted: %s\n", std::strerror(error));
    }
    if (terminal_group_before > 0) {
        struct sigaction ignore{}, old{};
        // kvlaborterr may be the handler of SIGTTOU by now and would start an exit inside this
        // clean-up, so the signal is ignored during the call.
        ignore.sa_handler = SIG_IGN;
        (void)sigaction(SIGTTOU, &ignore, &old);
        (void)tcsetpgrp(STDIN_FILENO, terminal_group_before);
        (void)sigaction(SIGTTOU, &old, nullptr);
    }
}

}  // namespace qor::ui
