// The backup job launcher: the one place where a backup definition becomes
// a job.  It writes or updates the job record and either queues the job for
// the scheduler daemon or starts the backup command at once.  The screens
// call it with their frame as the parent of its error boxes; the background
// runner calls it with none.
#pragma once

#include <cstdint>

#include "char/defs/backupdef.h"
#include "char/launch/jobs.h"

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

// A new job record of the definition as `mode` writes one: false, with
// nothing filled, when it has neither a device record nor a device path.
// The definition's name is taken when it has no unsaved changes, or
// always with `with_name`.
[[nodiscard]] bool new_job_record(int mode, const defs::BackupDefinition& def, bool with_name, JobRecord& rec);

// The volumes and devices the volume-mount dialog set aside for a job
// become the definition's volume list (switch 130) and its device and
// premount list (the first device record its device, the others switch
// 75); the records are deleted.  A job without such records leaves the
// definition as it was.  Every run the launcher starts takes them over.
void take_mount_choices(int connection, defs::BackupDefinition& def, std::int32_t job_id);

// The byte that ends the name of a temporary definition.
inline constexpr char kTemporaryMark = '\x01';

}  // namespace qor::launch
