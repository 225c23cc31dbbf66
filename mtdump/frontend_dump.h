// The backup front end's side of a run that ended without tearing itself
// down: the run's objects found through the registry and validated, the
// workers killed, the job record marked failed and its volumes released,
// the files and IPC objects removed.
#pragma once

#include <cstdint>
#include <span>
#include <sys/types.h>

#include "common/layout.h"

namespace qor::dump {

// The job record (type 30, version 1) fields the clean-up writes.
namespace jobrec {
inline constexpr int kType = 30, kVersion = 1, kIndex = 31;
inline constexpr std::size_t kSize = 1826;
inline constexpr layout::Field<std::int32_t> job_id{0};
inline constexpr layout::Field<std::int32_t> state{36};
inline constexpr layout::Text request_text{1282, 512};
static_assert(request_text.end() <= kSize);
}  // namespace jobrec

// The volume record (type 47, version 1) fields it writes.
namespace volrec {
inline constexpr int kType = 47, kVersion = 1, kNameIndex = 50, kIdIndex = 48;
inline constexpr std::size_t kSize = 106;
inline constexpr layout::Field<std::int32_t> capacity_rest{12}, capacity_millions{16};
inline constexpr layout::Field<std::int32_t> use_count{20}, max_uses{24};
inline constexpr layout::Field<std::int32_t> remaining_rest{28}, remaining_millions{32};
inline constexpr layout::Field<std::int32_t> job_mark{48};
inline constexpr std::size_t kNameWidth = 15;
}  // namespace volrec

// The pool record (type 44, version 0) fields the volume rules read.
namespace poolrec {
inline constexpr int kType = 44, kVersion = 0;
inline constexpr std::size_t kSize = 116;
inline constexpr layout::Field<std::int32_t> used_allowed{4};
}  // namespace poolrec

// Writes what a failed run leaves in its job record: state 126, the
// statistics words of the run's binary status block (when there is one),
// and the run's last operator message.
void mark_job_failed(std::span<std::uint8_t, jobrec::kSize> rec, const std::uint8_t* sm1,
                     const std::uint8_t* status_block);

// How often a locked or failing job record search is tried (once a second).
inline constexpr int kJobSearchTries = 30;

// The AfterEnd routine of the backup front end.
bool backup_after_end(std::int32_t run_id);

}  // namespace qor::dump
