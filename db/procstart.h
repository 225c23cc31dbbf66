// Starting another program of the system as a child process.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qor::db {

// Starts `path` with the argument vector; 0 with the child's pid, or the
// errno of the failure.  A child that cannot run the program logs the failure
// to log/proc.log and exits with the errno.
[[nodiscard]] int start_program(const std::string& path, const std::vector<std::string>& argv, pid_t& pid);

}  // namespace qor::db
