// Message output and operator questions of the dump workers: the record
// builders' reports through kvlout, and the answers through getit.
#pragma once

#include "mtdump/builders.h"

namespace qor::dump {

// Chooses the dump side's answer fields of the main segment for getit.
void use_dump_answers();

// The worker's run-state hook: stores the state unless the run state is 2.
void worker_chgstat(int state);

class KvlReporter : public BuildReporter {
public:
    void syserr(int site, int err, std::string_view text) override;
    void syserr_args(int site, int err, std::string_view text, const std::vector<std::string>& args) override;
    void message(int site, int number, const std::vector<std::string>& args) override;
    void message_lines(int site, int number, const std::vector<std::string>& args, int newlines) override;
    // Shows the question and reads the answer; nothing when the run has no
    // way to reach an operator (not interactive, no operator destinations,
    // no job record), so that an unattended run never waits for ever.
    std::optional<std::string> ask(int site, int number, int max) override;
    // Adds the wait to the run's operator-wait time.
    void waited(double seconds) override;
};

}  // namespace qor::dump
