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
    std::string this_host;
    std::string cwd;
    // Switches whose feature is not built yet stop the run (tests of the
    // parsing alone turn this off).
    bool refuse_unbuilt = true;
};

// The whole processing.  Templates found after the device list are
// returned in `templates`.
CmdOutcome process_cmd(SwitchState& st, Args& argv, const CmdSetup& setup, std::vector<std::string>& templates);

// Queues a refusal for every switch, template or run kind of the parsed
// state whose feature is not built yet; returns how many.
int refuse_unbuilt_switches(SwitchState& st, const std::vector<std::string>& templates,
                            const std::string& install_dir);

// The command line as the engine echoes and logs it, with the -encrypt key
// replaced by asterisks.
std::string command_line_text(std::string_view head, const Args& argv);

// Prints the deferred errors in the order they were found.
void report_errors(SwitchState& st);

}  // namespace qor::ld
