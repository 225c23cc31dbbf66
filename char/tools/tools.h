// The operator tools that need no windows: the script status command and the
// clean-up of a run's System V objects and /tmp files.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace qor::tools {

// A whole decimal number that fits 32 bits, or nothing (a word that is not
// one must not quietly read as 0).
std::optional<std::int32_t> decimal_word(std::string_view word);

// Exit statuses of kvlsetstatus.
inline constexpr int kStatusDone = 0, kStatusUsage = 1, kStatusNoDatabase = 2, kStatusNoRecord = 3,
                     kStatusNotWritten = 4;

// kvlsetstatus <script number> <status>: writes the status into the
// script's record, every other byte kept; failures are logged in
// schedule.log.  `args` is the whole argument vector (argument 0 included).
// `pause_ms` is the pause between attempts on a locked or missing record.
int set_script_status(const std::vector<std::string>& args, int pause_ms = 1000);

// What kvlipcrm did with one run.
enum class Release { released, skipped, alive, unreadable, bad_size };

// kvlipcrm's treatment of run `run_id`: reads its registry (a regular file
// owned by this user or root), shows what it will remove and asks unless
// quiet, then removes the run's segments (only those that carry the run's
// mark and id), its semaphore set and queue (only when one of its segments
// was the run's or this user owns them) and its /tmp files.  A run whose
// run-id process is still one of this system's programs is left alone.
Release release_run(std::int32_t run_id, bool quiet, std::istream& in, std::ostream& out);

// The whole command: options, run ids (or every registry in /tmp).
int ipcrm_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out);

}  // namespace qor::tools
