// The restore launcher: the restore being defined (the restore switch set,
// the include and exclude texts and the restore source) becomes a restore
// job record, which is either stored for the scheduler daemon or started at
// once as a restore or verify command with its whole command line.  The
// screens call it with a parent for its error boxes, the background runner
// with none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "char/launch/cmdline.h"
#include "char/launch/jobs.h"

struct Widget;

namespace qor::launch {

// The restore switch words: kind 0 no engine word, 1 the word, 2 the word
// and one further argument, 3 the word, a fixed word and the value (the
// value moves to `second`).  `value` holds the switch's value on entry.
[[nodiscard]] int get_ldsw_val(int code, std::string& name, std::string& value, std::string& second);

// The device switches of the restore source (kvldumpfile): "remotedevice"
// for a disk file on another host; for a device record "devtype",
// "progbuffer", "tapeblock" and "remotedevice".
void kvlloadAddDeviceSwitches(int connection, std::string_view run_host, ArgVector& v);

// The volumes of a backup run in sequence order and the pool they belong to:
// their number, or -1 when the volume use records cannot be searched.
[[nodiscard]] int kvlldGetVolumeInfo(int connection, std::int32_t job_id, std::vector<std::string>& names,
                                     std::string& pool);

// Modes of kvlloadrun.
inline constexpr int kStoreJob = -1;     // stored, not pending
inline constexpr int kVerifyNow = 4;     // a verify run started at once
inline constexpr int kFirstPendingMode = 7;  // 7 and above: stored, pending

// `connection` -1 makes the launcher open (and close) its own; `job_id` -1
// makes a new job (its id comes back), another value names a stored one.
// The process id of the started command; -1 after storing a job (whether
// or not it worked) or on a failure.
[[nodiscard]] int kvlloadrun(Widget* parent, int mode, std::int32_t start_time, int connection, std::int32_t& job_id,
                             std::int32_t source_job);

// The command line of a start (modes other than storing), ended by the null
// element: the restore globals, the job record and its source backup run.
void kvlloadMakeArgs(int connection, int mode, const JobRecord& job, std::int32_t source_job, ArgVector& v);

// The job the launcher worked on last.
extern std::int32_t kvlldloadrecid;

}  // namespace qor::launch
