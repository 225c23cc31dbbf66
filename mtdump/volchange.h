// Changing a drive's volume: finishing the full one, choosing the next (a
// premounted unit or one the operator mounts), opening and checking it, and
// the unit table of the run's devices.
#pragma once

#include "engine/tapefile.h"

#include <string>
#include <vector>

// The descriptor of the drive's open volume in this process (-1 closed).
extern int dumpfd;
// Number written into the next volume use record.
extern int dbvolnum;

// mode 0: the volume is full, go on to the next; 1: mount again for the same
// position; 2: the mounted volume could not be placed.  status in: non-zero
// when the caller already holds the operator dialogue semaphore; out: 0 the
// new volume is open in the drive's descriptor and `dumpfd`, -1 the operator
// quit, else an errno value.
void nextvolume(int& status, int mode);
// The volume list entry to ask for next (its name), empty without a volume
// list: mode 1 the drive's own, otherwise the first unused entry, or a
// volume taken from the pool or registered there.
[[nodiscard]] std::string nextvolume_id(int mode);

// The unit table routines (inituntstat, updunitstat, chkpremount, get_device)
// are the device opener's: engine/tapefile.h.

namespace qor::dump {

// What the device opener needs, taken from the run's main segment.
[[nodiscard]] DeviceSettings device_settings();

// Catalogue messages of the volume change.
namespace vcmsg {
inline constexpr int rewinding_reel = 41;
inline constexpr int mount_next = 42;
inline constexpr int finished_volume = 99;
inline constexpr int cannot_create = 102;
inline constexpr int not_a_device = 103;
inline constexpr int premounted = 105;
inline constexpr int operators_told = 144;
inline constexpr int mount_remote = 149;
inline constexpr int mount_here_or_kvlc = 4607;
inline constexpr int mounted = 150;
inline constexpr int first_block_failed = 201;
inline constexpr int mount_next_job = 306;
inline constexpr int no_permission = 311;
inline constexpr int go_on = 96;
inline constexpr int quit = 97;
}  // namespace vcmsg

}  // namespace qor::dump
