#include "common/filetimes.h"

#include <cerrno>
#include <fcntl.h>

#include "common/dest.h"
#include "common/fileio.h"
#include "common/report_seam.h"
#include "common/runctl.h"

void fix_tla(const char* path, const struct stat& status) noexcept {
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    // A final symbolic link gets its own times back, as kvlstat took them.
    const int flags = chk_symlnk() == 1 ? AT_SYMLINK_NOFOLLOW : 0;
    int r;
    do {
        errno = 0;
        r = ::utimensat(AT_FDCWD, path, times, flags);
    } while (r != 0 && qor::retry_interrupted());
    if (r != 0) report_system_error(dest::notice, 231, path);
}
