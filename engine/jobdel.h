// Releasing what a job left behind: its volumes, its index file and its
// records.  The volume check uses them on an expired volume, the job list
// of the user interface on a job the operator deletes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qor::dump {

// Deletes the job's include, exclude and switch records (mode 2 also the job
// record): 0, or 1000000 when the job record does not exist.
[[nodiscard]] int kvllddel(int mode, int db, std::int32_t job_id);
// Releases the job's volumes: its volume use, job volume and premount
// records go, its marks leave the volume records, and a volume no other job
// uses becomes empty.  0, or the status of reading the job record.
[[nodiscard]] int kvlldVolDel(int db, std::int32_t job_id);
// Deletes the job's index file (flag 0: nothing): 0, or the failure (1000
// refused by a remote host, -1 no remote agent, else the unlink's -1).  Only
// a regular file that begins with an index header is deleted.
[[nodiscard]] int kvlldFileDel(int db, std::int32_t job_id, int flag);
// Cleans every job of a volume and resets the volume record (with scratch:
// deletes it).  0; 1000000 when a job could not be cleaned; another status
// when the volume record could not be read, reset or deleted.
[[nodiscard]] int kvlClnVolInDb(std::int32_t volume_id, int db, int scratch);

// The value of one of a job's switch records (the first value of that
// code), or none; `lock` reads it with the record lock.
[[nodiscard]] std::optional<std::string> job_switch(int db, std::int32_t job_id, int code, bool lock);

// The first record type of an index file.
inline constexpr std::int32_t kIndexHeaderType = 62;

}  // namespace qor::dump
