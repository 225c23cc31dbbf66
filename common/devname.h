// The longest volume or device name a run takes: what a drive's own
// device-name field holds.  Longer names are refused, never cut.
#pragma once

#include <cstddef>

namespace qor {

inline constexpr std::size_t kDeviceNameMax = 255;

}  // namespace qor
