// Putting a file's times back after the run has read it.  Kept apart from
// the plain file routines: it reports through the message output, which
// itself writes through those routines.
#pragma once

#include <sys/stat.h>

// Sets the file's access and modification times back to those of a status
// taken earlier.  A failure is reported (system error with the path) and the
// caller carries on.
void fix_tla(const char* path, const struct stat& status) noexcept;
