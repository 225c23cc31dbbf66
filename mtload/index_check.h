// Whether a file is the index of a backup, and the backup's date.
#pragma once

#include <cstdint>

namespace qor {

inline constexpr int kIndexAccepted = 0, kNotAnIndex = -1, kIndexUnopenable = -2;

// An index file starts with its header record (type 62) followed by a
// start-of-dump record (type 1 or 63); `date` receives that record's start
// time.  0 accepted, -1 not an index, -2 the file cannot be opened.
[[nodiscard]] int check_index(const char* path, std::int32_t& date);

}  // namespace qor
