// char/ui/monitor/: the Monitor entry: the job monitor (here), a job's
// status screen with its answer popup (jobshow.h), the status screens'
// line to a running engine (engine_link.h) and the job texts they show
// (monitor_text.h).  It may include shared/ (the privilege checks), admin/
// (the destroy records), the widgets, the definition store, common/, db/
// and the job records the engines share; not backup/ nor restore/.
//
// The job monitor: the full-screen list of the jobs recorded in the
// database, rebuilt every 5 seconds, from which a job's live status screen
// is opened and a finished job is deleted with its index file, its volume
// bookkeeping and its dependent records.  The status screens of running
// backups and restores, and the answers given to a waiting engine.
#pragma once

#include <cstdint>
#include <string>

#include "char/ui/admin/admin.h"

namespace qor::ui {

// What a screen runs when a screen it opened closes: the opener's
// background procedure, run once and armed again with its period.
struct BackgroundRefresh {
    void (*proc)(void*) = nullptr;
    void* client = nullptr;
    int period = 0;
};

// Opens the job monitor over `parent`: every job when `count` is below 1,
// else only the jobs whose ids are among the `count` ids (copied).
void kvllistmon(Widget* parent, const std::int32_t* ids, int count);

// The backup status screen of a job (a negative id: a preview run of this
// host); `refresh` or else `on_close` is what runs when it closes.
void kvldumpshow(Widget* parent, std::int32_t job_id, const BackgroundRefresh* refresh,
                 const DestroyRecord* on_close);
// The restore status screen of a job.
void kvlloadshow(Widget* parent, std::int32_t job_id, const BackgroundRefresh* refresh);

// Stops run `run_id` with SIGTERM through the agent of the scheduler's host
// `host`; when that fails it says so over `parent` and answers false.
[[nodiscard]] bool stop_run(Widget* parent, const std::string& host, std::int32_t run_id);

// The period of every screen's refresh, in seconds.
inline constexpr int kRefreshSeconds = 5;

}  // namespace qor::ui
