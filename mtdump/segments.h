// The shared objects of a dump run: main segment sm1, per-drive buffer
// segments sm2 and compressor segments sm4, the index segment sm3, the
// semaphore set and the message queue.  The engine creates them with keys
// counted up from the run id and publishes them in the registry; workers
// attach them from there.
#pragma once

#include "common/kvlout.h"

#include <cstddef>
#include <cstdint>
#include <sys/ipc.h>
#include <sys/types.h>

// Process-wide handles of a dump-side process (ids -1 while the object does
// not exist).  sm1stat: 0 none, 1 private copy, 2 shared.
extern std::uint8_t* sm1;
extern int sm1stat;
extern int shmid;
extern std::uint8_t* sm2_para[32];
extern int shmid2[32];
extern std::uint8_t* sm4_para[32];
extern int shmid4[32];
extern int shmid3;

namespace qor::dump {

inline constexpr int kMaxKeyTries = 1001;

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
