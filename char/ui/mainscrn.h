// char/ui/: the user interface program `kvlmainscrn`: its start-up, main
// menu and exit clean-up here; the screens behind each menu entry in
// backup/, restore/, monitor/ and admin/, and in shared/ what the screens
// of several entries use.  Code here may include every one of them; no
// screen folder includes this one.
//
// The user interface's start-up: its command line, the database host, the
// main menu and the one exit clean-up every way out of the program runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct Frame;
struct Widget;

namespace qor::ui {

// What the command line asks for.
struct Switches {
    bool indexes_only = false;  // -I as the first argument
    bool debug_wait = false;    // -debug
    bool edithelp = false, demo = false, debuglocaldir = false;
    int debugval = 0;           // debug [n] as the first argument
    std::string replay, trace;  // -in FILE, -out FILE (at most 39 characters)
};
[[nodiscard]] Switches read_switches(const std::vector<std::string>& args);

// The first word of <install dir>/qordbhost (/pelko/qordbhost without an
// install directory), or this host's name; at most size-1 characters.
[[nodiscard]] std::string kvlGetServer(const std::string& install_dir, int size);

// The install directory on `host`: this host's from get_path, another
// host's from its agent.  None with errno ENOENT when there is none, EPIPE
// when the agent cannot be reached, EINVAL when it cannot answer.
[[nodiscard]] std::optional<std::string> kvlGetMyPath(const std::string& host);

// The version text the main menu shows.
inline constexpr const char* kVersion = "03.00.0004";

// Builds the main menu frame (not yet shown).
Frame* createmain();

// Installs the exit clean-up for every exit and SIGINT.
void initsharedmemory();
// The exit clean-up: runs once, restores the terminal and hands the
// terminal back to the process group that had it.
void die_now();
// Makes the process a group leader and, when the old group had the
// terminal, gives the terminal to the new group.
void become_group_leader();

// The fatal-signal handler: a line in <install dir>/log/abort.log, then the
// exit (with the signal's number) and its clean-up.
extern "C" void kvlaborterr(int signal);
// Sends the fatal signals (and the terminal stops) to kvlaborterr.
void catch_fatal_signals();

// Idle time-out, one at a time, on the toolkit's background procedure:
// kvl_dotout arms it (replacing any other background procedure), it runs
// only while the key loop waits for a key, kvl_chktout tells whether it
// ran, kvl_undotout cancels it.
extern int timedout;
void kvl_dotout(int seconds);
[[nodiscard]] int kvl_chktout();
void kvl_undotout();
void kvl_didtout(void*);

}  // namespace qor::ui
