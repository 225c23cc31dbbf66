// Starting another program of the system as a child process.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Starts `program` with `argv` (null-terminated; the environment is
// inherited).  0 with the child's pid stored, or the error number when the
// program is not executable or no child can be made.  A child whose exec
// fails appends "execv failed on <program>, errno = <n>" to log/proc.log of
// the install directory and exits with the error number as its status.
[[nodiscard]] std::int32_t kvlproc(const char* program, char* const* argv, pid_t& pid) noexcept;
