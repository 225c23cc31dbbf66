// The restore job builder: the restore templates and the chosen backup runs
// become restore jobs, one per chosen run and template group, each with its
// include and exclude texts, its target directory (made first) and the
// run's index and encryption key, handed to the restore launcher.  A
// group's runs come in the order of the version it asks for, and every job
// after the group's first keeps the files already there, so the version the
// group chose is the one left on disk.  Stored
// jobs are then marked pending in creation order for the scheduler daemon;
// special runs (listing, verify, statistics ...) are started at once.
//
// The chosen runs and the templates come in as plain tables, so that the
// screens that keep them hand them over as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Widget;

namespace qor::launch {

// One chosen backup run.  The table is sorted by start time ascending with
// start time 0 last.
struct ChosenBackup {
    std::optional<std::string> index;  // the run's usable index file
    std::optional<std::string> base;   // the run's restore root, "/" added when longer than one character
    std::int32_t job_id = 0;
    std::int32_t start = 0;
    // Empty when the run is not enciphered, else the four-character method
    // word ("DES " or another) followed by the key text.
    std::string encryption;
    bool key_verified = false;  // the operator typed the right key
    std::string name, host;
};

// One restore template row; consecutive rows with equal keys form a group.
// The key is "<M" (newest), "<O" (oldest), "<N" (one backup), "<" or ">"
// followed by a date, or the index path of one chosen run.
struct RestoreTemplate {
    std::string key, path;
    bool include = true;
    std::string extra;  // the base path of a particular run
};

// -1 the run is not enciphered, 0 its key was verified, 1 not verified.
[[nodiscard]] int check_encrypt(const ChosenBackup& b);

// The include and exclude texts (blank-separated words relative to the
// run's root `base`) of the rows that concern that root: 0 when no include
// row does, 1 when a "#" include row was met, 2 when an ordinary include
// row matched.
[[nodiscard]] int kvlldbldbuildtemplates(std::span<const RestoreTemplate> rows, std::string_view base,
                                         std::string& include, std::string& exclude);

// Makes every directory of target + base on `host` (this host directly,
// another through its agent); failures other than an existing directory
// are logged to restore.log and the work goes on.
void kvlldbldbuildfakedirs(std::string_view host, std::string_view target, std::string_view base);

// A "<" or ">" key's date and time in the configured date order: fields cut
// at "/", ":" and a blank after a field's first character, two characters
// each, a year below 30 in 2000-2029; the local time value.
[[nodiscard]] std::int32_t template_key_time(std::string_view text);

// The most jobs one execution makes.
inline constexpr std::size_t kMaxRestoreJobs = 1024;

// How an execution ended.
struct BuiltJobs {
    std::vector<std::int32_t> jobs;  // in creation order
    int status = 0;                  // 0, or the database status of opening or marking
    bool truncated = false;          // more jobs were due than kMaxRestoreJobs
};

// `when`: 0 queue to run now, above 10 queue for that time, 1 to 10 start
// at once with that launcher mode.  Works on the restore definition
// (loadswitches, kvldumpfile) and puts its directory and index back.
[[nodiscard]] BuiltJobs kvlldbldrun(Widget* parent, std::int32_t when, std::span<const ChosenBackup> chosen,
                                    std::span<const RestoreTemplate> templates);

}  // namespace qor::launch
