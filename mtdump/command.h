// The dump engine's command processor: defaults, switch files and command
// line into the main segment, the checks and derived values, the device
// list and templates, the contact file, the hand-over to another host, and
// the run's output files.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout.h"
#include "engine/cmdline.h"
#include "engine/switches.h"
#include "engine/templates.h"

namespace qor::sw {

// The dump run's main segment, as the switch handlers fill it.
[[nodiscard]] const FieldMap& dump_fields();

}  // namespace qor::sw

namespace qor::dump {

// Every default of the switch fields and the run-state words they sit with.
void kvlinitswitches(qor::layout::Bytes sm1, bool tapecopy);

struct Command {
    // In: the argument vector (argument 0 the personality's name) and the
    // engine's identity.
    std::vector<std::string> argv;
    bool tapecopy = false;
    std::int32_t mainpid = 0;
    std::string install_dir;
    bool apply_signals = true;
    bool labelling = false;  // the volume-labelling personality (-SCRATCH)
    // Switches whose feature is not built yet stop the run (tests of the
    // parsing alone turn this off).
    bool refuse_unbuilt = true;
    // Releases the run's IPC objects and files before the hand-over's exec.
    std::function<void()> release_for_handover;
    // Out.
    std::string dirname;                      // the start directory
    std::vector<std::string> template_words;  // the template list
    Templates templates;
    std::string tapecopydevice;
    bool no_kill = false;
    std::size_t device_index = 0;             // index of the device list argument
    std::vector<std::size_t> not_handed_over;  // argv positions a hand-over leaves out
    std::string contact_path;                 // the contact file written
    std::vector<sw::QueuedError> reported;    // what step 18 reported
    std::string logged;                       // the command line as logged
    std::string key;                          // the -encrypt key (never in the segment)
};

// Status of the run after the command processor: 0 go on; otherwise the
// code the run ends with (-1 after queued errors).  A hand-over replaces the
// process and never comes back unless the exec fails (status 1).
[[nodiscard]] int process_cmd(qor::layout::Bytes sm1, Command& cmd);

// Queues a refusal for every switch of the switch fields in `sm1` whose
// feature is not built yet; returns how many.
int refuse_unbuilt_switches(qor::layout::Bytes sm1, const Command& cmd, sw::ErrorQueue& q);

// The hand-over vector (rqorio, remote program, host, run id, ik/ok, program
// word, -p, directory, arguments up to the device list but those
// `not_handed_over` names, template words); empty when it would exceed 512
// entries.
[[nodiscard]] std::vector<std::string> handover_vector(qor::layout::Bytes sm1, const Command& cmd);

}  // namespace qor::dump
