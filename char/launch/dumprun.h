// The backup job launcher: the one place where a backup definition becomes
// a job.  It writes or updates the job record and either queues the job for
// the scheduler daemon or starts the backup command at once.  The screens
// call it with their frame as the parent of its error boxes; the background
// runner calls it with none.
#pragma once

#include <cstdint>

#include "char/defs/backupdef.h"

struct Widget;

namespace qor::launch {

enum DumpRunMode : int {
    kQueueJob = 1,    // Execute: queued for the scheduler daemon, which is woken
    kPreviewNow = 2,  // Preview: started at once, a job of kind 2
    kRunNow = 3,      // the background runner: started at once
};

// `job_id` below 0 makes a new job, else names the job to use; it holds the
// job's id afterwards.  Mode 1: 0 when queued; modes 2 and 3: the process id
// of the started backup command; -1 on failure (after the error box, when a
// parent is given).
//
// A definition with unsaved changes is queued as a temporary definition
// ("temp.", the date and time, byte 0x01) that the run deletes when it
// builds its command line; the caller's definition is given back as it was.
// A queueing that fails after storing it deletes it again, and takes back
// the job it made.
[[nodiscard]] int kvldumprun(Widget* parent, int mode, defs::BackupDefinition& def, std::int32_t& job_id);

// The byte that ends the name of a temporary definition.
inline constexpr char kTemporaryMark = '\x01';

}  // namespace qor::launch
