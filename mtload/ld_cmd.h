// The restore engine's switch processing: defaults, the per-user switch
// files, the two command-line passes, the checks after them, the contact
// file, the list/mail/error files, the banner and the deferred error report.
#pragma once

#include <string>
#include <vector>

#include "mtload/ld_switches.h"

namespace qor::ld {

// Outcome of process_cmd for the engine.
enum class CmdOutcome {
    go_on,      // the run goes on
    fail,       // everything is reported; the run ends with -1
    hand_over,  // the run goes to another host (the process is replaced)
};

struct CmdSetup {
    std::string install_dir;  // where the first .qorvanerc lives
    std::string home;         // $HOME ("" when not set: the root directory)
    std::string this_host;
    std::string cwd;
};

// Reads one switch file into the segment; every handler stores at once.
// Returns 0, or -1 when reading failed.
int read_switch_file(SwitchState& st, const std::string& path);

// Both passes over argv (argv[0] is the program name).  Returns the position
// where the device list is looked for.
std::size_t switch_passes(SwitchState& st, const Args& argv);

// The whole processing.  Templates found after the device list are
// returned in `templates`.
CmdOutcome process_cmd(SwitchState& st, const Args& argv, const CmdSetup& setup, std::vector<std::string>& templates);

// The command line as the engine echoes and logs it, with the -encrypt key
// replaced by asterisks.
std::string command_line_text(std::string_view head, const Args& argv);

// Prints the deferred errors in the order they were found.
void report_errors(SwitchState& st);

}  // namespace qor::ld
