// A dump worker's attach to its run: the main segment, the semaphore set,
// the buffer segments, the compressor and index segments when the run uses
// them, and the run's queue, all found through the IPC id registry.
#pragma once

namespace qor::dump {

// Drive -1 attaches no buffer segment; -2 every drive's (the first becomes
// the current one) and no compressor segment.  Words the engine has not
// published yet are waited for.  A failure is reported and the process
// exits with status 1; the result is the queue id.  With `quiet_queue` a
// failed queue lookup is not reported and its id is returned as it is.
int findshared(int drive, bool quiet_queue = false);

}  // namespace qor::dump
