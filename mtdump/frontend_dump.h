// The backup front end's side of a run that ended without tearing itself
// down: the run's objects found through the registry and validated, the
// workers killed, the job record marked failed and its volumes released,
// the files and IPC objects removed.
#pragma once

#include <cstdint>
#include <span>
#include <sys/types.h>

#include "db/records_fields.h"

namespace qor::dump {

// Writes what a failed run leaves in its job record: state 126, the
// statistics words of the run's binary status block (when there is one),
// and the run's last operator message.
void mark_job_failed(std::span<std::uint8_t, db::rec::job::kSize> rec, const std::uint8_t* sm1,
                     const std::uint8_t* status_block);

// How often a locked or failing job record search is tried (once a second).
inline constexpr int kJobSearchTries = 30;

// The AfterEnd routine of the backup front end.
bool backup_after_end(std::int32_t run_id);

}  // namespace qor::dump
