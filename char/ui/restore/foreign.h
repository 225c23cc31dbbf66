// Registering a volume the database does not know (written elsewhere, in
// the system's own format, as tar or cpio, or a raw device or a pipe) as a
// finished "foreign" run: a job record of kind 4 in state 127 with the
// switch and include records a restore of it needs.  The run is then listed
// and restored like any finished backup.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "char/widgets/widgets.h"

namespace qor::ui {

// The job kind of a registered foreign run.
inline constexpr std::int32_t kForeignJob = 4;

// What the dialog registers.
struct ForeignRun {
    std::string name;
    std::int32_t format = 85;  // 85 own, 8 tar, 9 cpio, 12 cpioc, 107 cpiob, 210, 106 raw, 126 pipe, -1 unknown
    std::string index_path, identifier, key;
    std::int32_t on_volume = 0;  // 2: the index is on the volume (no choice offers it yet)
    std::string raw_path, pipe_path;  // what a raw device or pipe restore takes
    std::int32_t pool_id = -1;
    std::int32_t device_id = -2;  // -2 a disk file
    std::string disk_path;        // host:path allowed
    std::string host;
    std::string directory = "/";
    std::string block_size = "32768";
    std::array<std::int32_t, 3> permission{7, 7, 7};
    std::string owner, group;
};

// The first check of OK that fails, as its message number (0 when every
// check passes); the date is the three two-digit fields as typed, in the
// order year, month, day.  The device record's check needs the database
// and is the dialog's.
[[nodiscard]] int foreign_check(const ForeignRun& r, int year, int month, int day);

// Writes the run: its job record, then its switch and include records.  0
// with the new job's id, or the first failing status (the job's records are
// then removed again).
[[nodiscard]] int kvlforeignwrite(int db, const ForeignRun& r, std::int32_t& job_id);

// The dialog, opened by the list of restorable backups for a user with
// write on the restore class: `registered` gets the new run's job id after
// OK, so that the list shows it as its current entry.
void ldforeign(Widget* parent, std::function<void(std::int32_t job_id)> registered);

}  // namespace qor::ui
