// The dump's records in the database: its job record and job switch records,
// the volumes it takes from its pool or registers there, and the volume use
// records that say which volumes hold the job.  One connection per process
// (engine or volume writer) and the records it has read.
#pragma once

#include <array>
#include <set>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records_fields.h"
#include "engine/volrecords.h"

namespace qor::dump {

namespace rec = qor::db::rec;

// The process's connection (-1 none) and its copies of the job record, the
// run's pool record and the volume being written; a record not read yet
// has id -1.
extern int kvldbfd;
extern std::array<std::uint8_t, rec::job::kSize> kvlloadrec;
extern std::array<std::uint8_t, rec::pool::kSize> kvlpoolrec;
extern std::array<std::uint8_t, rec::vol::kSize> kvlvolrec;

[[nodiscard]] bool database_open() noexcept;
// Whether a database can be there: a file "db" in the install directory, or
// a database host named in its "qordbhost".
[[nodiscard]] bool database_may_exist();

// Set when the volume change registered a new volume for the next check
// to take as its entry.
extern bool needtolabelvolume;

// The job record's bookkeeping: 1 engine start with a job record number,
// 2 labelling run start, 3 start of each volume writer, 4 end of the run.
// A failure ends the run unless it is already ending.
void kvldmpinitdb(int phase);
// Stores the run's end into the job record (1, the engine) or the written
// volume into its record (2, a volume writer, with the bytes written on the
// volume); failures are reported and the end goes on.
void kvlmenusetup(int mode, double volume_bytes = 0);
// Closes the connection.
void close_dump_db();

// The job id this run's records carry: its job record number, or the id of
// the record it made.
[[nodiscard]] std::int32_t run_job_id();

// Takes a free volume of the run's pool for this job and appends it to the
// volume list; the icc (1000000: the pool has none).
int kvlgetnewvol();
// Registers a new volume of the run's pool for this job and appends it to
// the volume list; ends the run when it cannot.
void kvlmupvolid();
// Reads the named volume of the run's pool with a lock into kvlvolrec.
[[nodiscard]] int read_run_volume(std::string_view name);

// A new volume of the run began: its record gets the job's mark, use count
// and expiry, and a volume use record is written (numbered by `use_number`,
// which counts up).
void record_volume_start(int& use_number);
// The volume just filled: nothing left on it, the next file after the
// drive's last.
void record_volume_full();
// The run state and counters into the loaded job record (the volume
// writer's state hook).
void record_run_state(int state);

// Expiry time of a volume of the named pool: 0 not registered, -1 error.
[[nodiscard]] std::int32_t volume_expiry(std::string_view pool, std::string_view volume);

// Copies the run counters of a binary status block into a job record.
void copy_run_counters(std::span<std::uint8_t, rec::job::kSize> job, const std::uint8_t* status_block);

}  // namespace qor::dump
