/*
 * Prints the revision number stored in the first page of a database file, reading the file
 * directly, and exits with 0 on success, 1 for a missing argument or an incomplete read, and 2
 * when the open fails.
 */
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "common/fileio.h"
#include "db/dbseg.h"
#include "db/tools.h"

namespace qor::db {

int qordbver_main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("Syntax is \"qordbver <dbpath>\"\n");
        return 1;
    }
    int fd = kvlopen(argv[1], O_RDONLY);
    if (fd < 0) {
        std::printf("Unable to open DB file %s, error is %d\n", argv[1], errno);
        return 2;
    }
    static std::uint8_t page[seg::kFirstPage];
    std::int32_t got = readn(fd, page, static_cast<std::int32_t>(sizeof page));
    // close() may change errno, so the read's error is kept first.
    int err = errno;
    close(fd);
    if (got != static_cast<std::int32_t>(sizeof page)) {
        std::printf("Unable to read DB file %s, numbytes=%d, error=%d\n", argv[1], got, got < 0 ? err : 0);
        return 1;
    }
    std::printf("DB revision is %d\n", page0::revision.get(page));
    return 0;
}

}  // namespace qor::db
