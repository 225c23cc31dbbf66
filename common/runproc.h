// What one process of a run holds of the run's shared objects: the segments
// of the drive it serves, the run's queue and semaphore set, its image of the
// IPC id registry, and where it puts its records.  One object per process;
// the one global is the pointer to it, through which the workers, the
// signal paths and the end routine reach it.
#pragma once

#include <cstdint>

namespace qor {

struct RunProcess {
    std::uint8_t* sm2 = nullptr;  // the drive's buffer segment
    std::uint8_t* sm3 = nullptr;  // the index segment
    std::uint8_t* sm4 = nullptr;  // the drive's compressor segment
    // Where this producer puts its records: 1 the buffer segment, 2 the
    // compressor segment.
    int pwhereto = 1;
    // The bytes a compressor has put into the buffer segment.
    double comptotalseen = 0.0;
    int msgid = -1;   // the run's message queue; -1 while the process has none
    int sem_id = -1;  // the run's semaphore set; -1 while the process has none
    // The image of the registry (232 words on the dump side, 16 on the
    // restore side; -1 while unset).
    std::int32_t sharedids[232]{};
};

}  // namespace qor

extern qor::RunProcess* const this_process;
