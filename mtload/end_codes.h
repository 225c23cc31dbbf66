// End codes of a restore run.
#pragma once

namespace qor::ld {

inline constexpr int kEndDone = 0, kEndFailed = -1, kEndWorkerKilled = -2, kEndHandedOver = -3,
                     kEndCancelled = -4;

}  // namespace qor::ld
