// The shared objects of a dump run: main segment sm1, per-drive buffer
// segments sm2 and compressor segments sm4, the index segment sm3, the
// semaphore set and the message queue.  The engine creates them with keys
// counted up from the run id and publishes them in the registry; workers
// attach them from there.
#pragma once

#include "common/kvlout.h"
#include "common/runobjects.h"

#include <cstddef>
#include <cstdint>
#include <sys/ipc.h>
#include <sys/types.h>

// The run's main segment as this process sees it (its private copy until
// the segment is shared).
extern std::uint8_t* sm1;

namespace qor::dump {

inline constexpr int kMaxKeyTries = 1001;

// The run objects a dump-side process holds: made by it (removed at its
// end) or attached.  The main segment starts as a private copy.
struct RunObjects {
    std::uint8_t* private_sm1 = nullptr;
    ipc::Owned main, index, queue{ipc::Kind::queue}, sems{ipc::Kind::semaphores};
    ipc::Owned buffers[32], compressor[32];
};
RunObjects& run_objects() noexcept;

// The message output fields of sm1.
const OutputFlavour& dump_output_flavour() noexcept;

}  // namespace qor::dump

// Resets the handles, opens a fresh registry for the run and makes a private
// zeroed sm1 with its start values; `init_switches` then gives every switch
// its default.
void kvlgetallocsm(int run_id, void (*init_switches)(std::uint8_t* sm1) = nullptr);
// Creates the run's message queue from `start_key` and puts the console
// lock token on it.
void kvlinitmq(key_t start_key);
// Makes sm1 shared (key search from the run id), then the semaphore set.
void initshared();
// Creates the semaphore set; stores its key in `key_word`.  0 or -1.
[[nodiscard]] int init_sem(std::int32_t& key_word);
// Creates the index segment.
void li_init();
// mode 1: creates drive s's buffer segment; mode 2: sets up its buffer
// queues (and, when compressing, creates and sets up its compressor segment).
void ps_init(int mode, int drive);

namespace qor::dump {

// Worker side: attaches the objects named in the registry.  false while a
// needed word is still unset or the object cannot be reached.
[[nodiscard]] bool attach_main();
[[nodiscard]] bool attach_queue_and_sems();
[[nodiscard]] bool attach_drive(int s, bool compressor);
[[nodiscard]] bool attach_index();

// Removes every object this process made, in the end routine's order (queue,
// buffer and compressor segments, sm3, sm1, semaphores), and releases a
// private sm1.  Safe to call more than once.
void remove_run_objects();

// Owns a run's objects in a scope: removes them and the registry file when
// it ends.
struct RunObjectsGuard {
    RunObjectsGuard() = default;
    RunObjectsGuard(const RunObjectsGuard&) = delete;
    RunObjectsGuard& operator=(const RunObjectsGuard&) = delete;
    ~RunObjectsGuard();
};

}  // namespace qor::dump
