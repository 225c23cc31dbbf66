// kvlc, the engine control command: sends one command line to a running
// backup or restore engine's status server and prints the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::kvlc_cmd {

// The target of a command line: an optional host prefix and the run id or
// the path of the run's named pipe.
struct Target {
    std::string host;  // empty: no prefix
    std::string what;  // the run id (decimal) or a pipe path
    [[nodiscard]] bool is_pipe() const noexcept { return what.empty() || what[0] < '0' || what[0] > '9'; }
};
[[nodiscard]] Target split_target(std::string_view arg);

// A decimal run id; nothing unless the whole text is digits of a positive
// number.
[[nodiscard]] std::optional<int> parse_run_id(std::string_view text);

// The status command text: the own pid, a blank, then each word followed by
// one blank.
[[nodiscard]] std::string command_text(long own_pid, const std::vector<std::string>& words);

// How long an answer is waited for, in milliseconds.
inline constexpr int kAnswerWaitMs = 20000;

int kvlc_main(int argc, char** argv);

}  // namespace qor::kvlc_cmd
