// Calls from the restore switch handlers into pieces that are built
// elsewhere.  Each is a named seam: where the real piece is still missing it
// fails loudly instead of pretending success.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mtload/load_sm1.h"

namespace qor::ld {

struct SwitchState;

// A date text read in the run's date order (1 mdy, 2 dmy, 3 ymd); 0 and the
// time, or -1 when the text does not read.
[[nodiscard]] int read_date(std::string_view text, std::int32_t order, std::int32_t& t);

// "<date>" and "<time>" replaced in place, other <...> groups dropped; -1
// when a '<' is never closed.
[[nodiscard]] int expand_path(std::string& path);

// Kind of a path on another host: 1 regular file, 4 directory, other values
// when missing; -1 when the host cannot be asked.
[[nodiscard]] int remote_path_kind(std::string_view host, std::string_view path);

// Appends one operator or user destination ([host:]device or [host:]user)
// to a destination list of the segment; 0 or -1.
[[nodiscard]] int add_message_destination(SwitchState& st, const load_sm1::DestList& list, std::string_view text,
                                          bool device);

}  // namespace qor::ld
