// The status screen of one job, shared by the backup and the restore
// flavour, and the answer popup it opens over itself.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

#include "char/ui/monitor/engine_link.h"
#include "char/ui/monitor/jobmon.h"
#include "common/bstat.h"

struct Frame;
struct Bar;
struct Label;
struct Widget;

namespace qor::ui {

// The value labels, in the order of their captions.
enum ValueLabel {
    vl_status,
    vl_run_id,
    vl_owner,
    vl_start,
    vl_name,
    vl_directory,
    vl_file_name,
    vl_volume,
    vl_file,
    vl_block,
    vl_directories,
    vl_files_accessed,
    vl_files_dumped,
    vl_bytes_read,
    vl_bytes_written,
    vl_file_system,
    vl_internal,
    vl_throughput,
    vl_compression,
    vl_dead_time,
    vl_elapsed,
    vl_count
};

struct StatusScreen {
    bool restore = false;
    int db = -1;
    std::int32_t job_id = 0;
    std::array<std::uint8_t, bstat::kSize> image{};  // host order
    EngineLink link;
    std::int32_t run_id = -1;
    bool preview = false;
    bool may_respond = false;
    std::string directory;
    ContactPlace place;
    std::time_t opened = 0;
    bool told_no_scheduler = false;
    Frame* frame = nullptr;
    Bar* bar = nullptr;
    std::array<Label*, vl_count> values{};
    BackgroundRefresh caller;
    DestroyRecord on_close;
};

// One refresh of the screen (also its background procedure).
void refresh_status(void* screen);

// The answer popup over a status screen; `after` runs when it closes.
void dumprespond(Widget* w, StatusScreen& screen, void (*after)(void*), void* after_data);

}  // namespace qor::ui
