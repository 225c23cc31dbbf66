// Temporary file names unique within a process.
#pragma once

#include <string>
#include <string_view>

namespace qor::db {

// prefix + pid + "_" + count + suffix.
[[nodiscard]] std::string temp_name(std::string_view prefix, std::string_view suffix);

}  // namespace qor::db
