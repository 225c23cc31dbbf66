// The backup and restore command front ends: the engine's name and argument
// vector from the name the front end was started under, the start and
// supervision of the engine, and the pieces the clean-up after an abnormal
// end is made of (validated segment look-ups, worker kills, file removals).
//
// The front end's own pid is the run id: the engine, its workers, every IPC
// key and every /tmp file of the run are named after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qor::fe {

enum class Side { backup, restore };

// Room of the engine's argument vector, the terminating null included.
inline constexpr std::size_t kMaxEngineArgs = 512;

// Exit status after the front end's own clean-up of a run.
inline constexpr int kCleanedUpStatus = 255;

// The engine to start: its program file in the install directory and its
// argument vector (argument 0 the engine personality, the run id word last).
struct EngineCall {
    std::string program;
    std::vector<std::string> argv;
};

// Whether the front end started under this name is the remote half of a
// run handed over from another host (rqorbackup, rqorcopy, rqordcopy,
// rqorrestore).
[[nodiscard]] bool remote_personality(Side side, std::string_view argv0);

// Builds the call from the front end's own argument vector (argument 0
// included) and its pid.  Nothing when the vector would not fit its room.
[[nodiscard]] std::optional<EngineCall> engine_call(Side side, const std::vector<std::string>& args, pid_t run_id);

// One shared segment of an ended run, attached only when it is the run's.
struct RunSegment {
    int id = -1;
    std::uint8_t* addr = nullptr;
    [[nodiscard]] bool found() const noexcept { return id >= 0; }
};

// Looks the segment up by key and size (never creating it) and
// attaches it.  It counts as found only when its first bytes hold `magic`
// and its word at byte 8 is the run id; otherwise it is detached and left
// alone.  A negative key is passed over.
[[nodiscard]] RunSegment find_run_segment(std::int32_t key, std::int32_t size, std::string_view magic,
                                          std::int32_t run_id);
// Detaches and removes a found segment.
void remove_run_segment(RunSegment& s) noexcept;
// The run's queue and semaphore set by key (-1 when absent or the key is
// negative).
[[nodiscard]] int find_run_queue(std::int32_t key) noexcept;
[[nodiscard]] int find_run_sems(std::int32_t key, int nsems) noexcept;

// SIGKILL to a worker named in the run's segment or registry; only pids
// greater than 0 (never a process group, never every process).
void kill_worker(std::int32_t pid) noexcept;

// Removes a file the run named (its file list, its pipe) only when it is a
// regular file or a FIFO; a link, directory or device is left alone.
// True when it was removed.
bool remove_run_file(const std::string& path) noexcept;

// The run's own /tmp files: contact file, id registry, the dump's file
// list and the index builder's and restore's temporary files.
void remove_run_tmp_files(std::int32_t run_id) noexcept;

// The side's clean-up after the engine ended: reads the registry, looks for
// the run's main segment and, when it is still there, tears the run down.
// Returns true when it cleaned up (the front end then exits 255).
using AfterEnd = bool (*)(std::int32_t run_id);

// The whole front end: signals, trailing words, install directory and
// catalogue, start, wait, clean-up.  Returns the exit status.
[[nodiscard]] int frontend_main(Side side, int argc, char** argv, AfterEnd after_end);

}  // namespace qor::fe
