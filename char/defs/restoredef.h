// The restore definition being edited (the restore screens keep one at a
// time in these globals) and the store that reads it from a job record with
// its include, exclude and switch chunks and writes it back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "char/defs/switchset.h"

namespace qor::defs {

// The restore source: a device record's id (-2 a disk file, -1 none), the
// device or file path, the host of a disk file, and the words 266 to 273 of
// the screens (266 the tape file number, 267 the program buffer size, 268 the
// tape block size).
struct RestoreSource {
    std::int32_t device = -2;
    std::string path;  // at most 1023 characters
    std::string host;  // at most 35 characters
    static constexpr int kFirstWord = 266;
    std::array<std::int32_t, 8> words{};
    std::int32_t& word(int n) { return words[static_cast<std::size_t>(n - kFirstWord)]; }
    std::int32_t word(int n) const { return words[static_cast<std::size_t>(n - kFirstWord)]; }
};

inline constexpr std::size_t kLoadTextMax = 999;   // include and exclude texts
inline constexpr std::size_t kLoadIndexMax = 299;  // index file path

extern std::string loadinclude;
extern std::string loadexclude;
extern RestoreSource kvldumpfile;
extern std::string kvlindex;

// What a stored restore definition carries of the screen that saves it.
struct RestoreDefinition {
    std::int32_t job_id = -1;
    std::array<std::int32_t, 3> permission{7, 7, 7};  // owner, group, others
    std::string name, owner, group;
};

// Resets the globals; a job id above 0 is then read (kvlrdload) and its
// result returned; mode 1 sets switch 90 back to "/" after reading.
[[nodiscard]] int kvlinitload(int mode, int connection, std::int32_t job_id);

// Reads a stored restore definition into the globals: the database status
// (1000000 for a missing job), or the problem count (+1 device missing, +2
// pool missing).
[[nodiscard]] int kvlrdload(int connection, std::int32_t job_id, int lock);

// Stores the globals as a restore definition: a new job record for a job id
// below 1 or with `as_new`, else the stored one modified; then its chunks.
// 0 or the first failing status; chunks that cannot all be written remove
// the job again (definition job id -1).
[[nodiscard]] int kvlwrtload(int connection, RestoreDefinition& def, int as_new);

// Writes the include, exclude and switch chunks of a job: 0, or the first
// failing write's status.
[[nodiscard]] int kvlstoreload(int connection, std::int32_t job_id, const SwitchSet& set,
                               const std::string* include, const std::string* exclude);

// Deletes a job's include, exclude and switch records; mode 2 the job record
// too.  0, 1000000 for a missing job, or the status of that search.
[[nodiscard]] int kvllddel(int mode, int connection, std::int32_t job_id);

}  // namespace qor::defs
