// What the two workers of a verify run share: their start (signals, run
// side, catalogue) and the attachment of the run's segments.
#pragma once

#include <cstdint>

namespace qor::restore {

struct VerifySegments {
    std::uint8_t* sm1 = nullptr;
    std::uint8_t* cmp = nullptr;
    std::uint8_t* opn = nullptr;
    std::uint8_t* dd = nullptr;
};

// Signals, run side, message output, registry, install directory and the
// cmd_switch catalogue of a verify worker.  SIGUSR1 is left alone: the disk
// reader's restart signal must not be thrown away.
void start_verify_worker(std::int32_t run_id);

// Attaches the main segment, the semaphores, cmp, opn, dd and the queue of
// the run.  False after reporting which step failed.
[[nodiscard]] bool findcshared(VerifySegments& out);

}  // namespace qor::restore
