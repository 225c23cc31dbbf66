// The command line as both engines read it: template words and template
// files, the line as logged with its secrets masked, and the words a run
// handed to another host passes on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/switches.h"
#include "engine/templates.h"

namespace qor::dump {

// The hand-over vector (rqorio, remote program, host, run id, ik/ok, program
// word, -p, directory, arguments up to the device list but those
// `not_handed_over` names, template words) for either engine; empty when it
// would exceed 512 entries.  `personality` is the remote program:
// rqorbackup, rqordcopy or rqorrestore.
[[nodiscard]] std::vector<std::string> handover_words(std::string_view personality, std::string_view host,
                                                      std::int32_t mainpid, bool no_kill,
                                                      const std::vector<std::string>& argv, std::size_t device_index,
                                                      const std::vector<std::size_t>& not_handed_over,
                                                      const std::vector<std::string>& templates,
                                                      const std::string& dirname);

// Collects the template words of `args` (a word "!file" reads a template
// file) and parses them; errors are queued.  Returns the number of words.
int collect_templates(std::span<const std::string> args, std::vector<std::string>& words, Templates& templates,
                      sw::ErrorQueue& q);

// The words of a command line from the second on, with -encrypt keys
// masked as the logs show them.
[[nodiscard]] std::vector<std::string> shown_words(const std::vector<std::string>& argv);
// The command line as logged: secrets after -encrypt/-C are masked.
[[nodiscard]] std::string command_line_text(const std::vector<std::string>& argv, bool tapecopy);

}  // namespace qor::dump
