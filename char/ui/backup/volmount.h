// The volume-mount dialog: a pool backup on several drives.  For the
// definition's own device and each device of its premount list the
// operator picks the device and the pool volume to mount; OK writes a new
// queued job, records the chosen devices and sets the chosen volumes aside
// for it, queues it and opens its status screen.  The reading and writing
// are kept apart from the widgets so that they can be driven directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/ui/admin/admin.h"

namespace qor::ui {

// One row of a choice field: its value and its text.
struct MountChoice {
    std::int32_t value = 0;
    std::string text;
};

// A line of the dialog: a device id (0 or below: none) and a volume id
// (-1 none) with the volume's name.
struct MountLine {
    std::int32_t device = 0;
    std::int32_t volume = -1;
    std::string volume_name;
};

// What the dialog shows: the pool, the device choices every line offers
// (a disk file, value -2, has no text: the screen names it) and the lines (the definition's own device first, then the premount
// list's).
struct MountPlan {
    std::int32_t pool_id = -1;
    std::string pool_name;
    std::vector<MountChoice> devices;
    std::vector<MountLine> lines;
};

// A message that stops or keeps the dialog, with the status it shows (0:
// none, all went well).
struct MountOutcome {
    int message = 0;
    int status = 0;
    [[nodiscard]] bool ok() const { return message == 0; }
};

// The most lines the dialog's frame holds; premount values beyond them
// are not offered.
inline constexpr std::size_t kMaxMountLines = 16;
// The value of the blank volume choice.
inline constexpr std::int32_t kNoVolume = -1;

// The plan of the definition's dialog read through `db`, locks given back:
// message 648 (no pool or pool unreadable: the status, -1 when the pool
// switch is off), 1013 (the pool has no usable volume) or 689 (the device
// or volume list cannot be read).
[[nodiscard]] MountOutcome plan_volume_mount(int db, const defs::BackupDefinition& def, MountPlan& plan);

// The volume choices of a line getting the focus: its own volume (when it
// can still be read) and then the pool's usable volumes that no line holds
// (line 0 may take a partly written one); only the blank choice when there
// is none.
[[nodiscard]] std::vector<MountChoice> line_volume_choices(int db, const MountPlan& plan, std::size_t line);

// OK's writing, on a connection of its own: the job record (message 497:
// no connection, 740: a file output without a path, 499: the job record
// not written), the devices' premount records and, for every chosen volume
// still free or already the job's, its job mark and job volume record.
// The job's id comes back in `job_id`.
[[nodiscard]] MountOutcome write_mount_job(const defs::BackupDefinition& def, const MountPlan& plan,
                                           std::int32_t& job_id);

// Opens the dialog on `def`, which must outlive it; `on_close` is handed
// to the job's status screen after a successful OK.
void kvlaskvolmnt(Widget* parent, defs::BackupDefinition& def, const DestroyRecord* on_close);

}  // namespace qor::ui
