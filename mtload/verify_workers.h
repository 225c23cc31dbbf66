// What the two workers of a verify run share: their start (signals, run
// side, catalogue) and the attachment of the run's segments.
#pragma once

#include <cstdint>

#include "mtload/verify_seg.h"

namespace qor::restore {

struct VerifySegments {
    std::uint8_t* sm1 = nullptr;
    std::uint8_t* cmp = nullptr;
    std::uint8_t* opn = nullptr;
    std::uint8_t* dd = nullptr;
};

// The workers' locks and waits on the run's semaphores and queue.  They
// ignore the stopping signals (the engine ends them), so no wait needs a
// ticker to reach a safe point: a wait sleeps until its wake-up comes, and
// a queue that is gone ends the worker as sleepy does.
class WorkerSync : public vseg::Sync {
public:
    void lock(int sem) override;
    void unlock(int sem) override;
    void sleep(long type) override;
    void wake(long type) override;
};

// Signals, run side, message output, registry, install directory and the
// cmd_switch catalogue of a verify worker.  SIGUSR1 is left alone: the disk
// reader's restart signal must not be thrown away.
void start_verify_worker(std::int32_t run_id);

// Attaches the main segment, the semaphores, cmp, opn, dd and the queue of
// the run.  False after reporting which step failed.
[[nodiscard]] bool findcshared(VerifySegments& out);

}  // namespace qor::restore
