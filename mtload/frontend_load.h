// The restore front end's side of a run that ended without tearing itself
// down: the run's segments found through the registry and validated, the
// lock token given back, the run marked failed, the workers killed, the
// files and IPC objects removed.
#pragma once

#include <cstdint>

namespace qor::ld {

// The AfterEnd routine of the restore front end.
bool restore_after_end(std::int32_t run_id);

}  // namespace qor::ld
