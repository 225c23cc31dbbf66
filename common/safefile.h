// Files made under predictable names in world-writable directories
// (/tmp/qors<pid>, /tmp/qorc<pid>, mail scripts, spill files).
#pragma once

#include <sys/types.h>

namespace qor {

// Removes a stale entry of that name (never a directory), then creates the
// file with O_CREAT|O_EXCL|O_NOFOLLOW and the given mode, so that a link
// planted under the name can never redirect the write.  `flags` adds the
// access mode and anything else (O_WRONLY, O_RDWR, O_CLOEXEC...).
// Returns the descriptor, or -1 with errno set.
[[nodiscard]] int excl_create(const char* path, int flags, mode_t mode);

// Opens a file for writing, creating it when missing.  The mode (applied
// whatever the umask) is given only to a file this call makes: an existing
// file keeps its own, so naming a device such as /dev/null as a list file or
// pipe-name file never changes the device's permissions.
[[nodiscard]] int open_or_create(const char* path, int flags, mode_t mode);

// A list or error file of a run, opened for appending (made 0644 when
// missing).  The descriptor stays open across exec: the run's main segment
// names it by number, and every worker of the run writes its lines through
// that same descriptor, at the file's end.
[[nodiscard]] int open_run_output(const char* path);

// Opens an existing registry-style file for reading only when it is a regular
// file (not a symlink) owned by root or by `owner`.  Returns the descriptor,
// or -1 with errno set (ELOOP for a link, EPERM for a foreign owner).
[[nodiscard]] int open_trusted(const char* path, int flags, uid_t owner);

}  // namespace qor
