// The background runner skedrun: takes the run list the scheduler daemon
// wrote and runs its items unattended, one order group after the other:
// backups through the backup launcher, restores through the restore
// launcher, scripts through the shell and the install directory's
// EXECSCRIPT.  An item that depends on the item of the order before it at
// the same schedule entry runs only when that one succeeded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "char/sched/runlist.h"

namespace qor::sched {

// Exit statuses.
inline constexpr int kRunnerDone = 0, kRunnerNoList = 1, kRunnerStopped = 2;

// The argument vector of a script run: the shell, the install directory's
// EXECSCRIPT, the script id and each word of the command text (words are
// separated by blanks or commas; a word is cut to 1,023 characters).
[[nodiscard]] std::vector<std::string> script_arguments(const std::string& shell, const std::string& wrapper,
                                                        std::int32_t script_id, const std::string& command);

// 1 when item i may run, 0 when it is skipped: an item without dependency
// runs; one with a dependency needs the item of order group - 1 at the
// same run time of the same schedule, and that one's success (a script's
// status 0, a job that completed).
[[nodiscard]] int skeddcheckdepend(int connection, const std::vector<RunItem>& items, std::size_t i);

// skedrun's main.
int skedrun_main();

}  // namespace qor::sched
