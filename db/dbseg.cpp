/*
 * Prepares and takes down the shared memory segment through which the server processes of a
 * database share its first page. Preparing locks and reads the first page of the file, stops if a
 * live segment is already recorded there, and otherwise creates one, copies the page into it and
 * writes its id back to the file. Taking down works on the segment that preparing left in
 * kvlopeninfo, so it belongs in the same process: it writes the image back with id -1 and then
 * removes the segment.
 */
#include "db/dbseg.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/shm.h>
#include <unistd.h>

#include "common/fileio.h"
#include "common/runobjects.h"
#include "db/dblog.h"
#include "db/protocol.h"
#include "db/reclocks.h"

KvlOpenInfo kvlopeninfo;

namespace qor::db {

int page0_lock(int fd, short type) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = static_cast<off_t>(seg::kFirstPage);
    // A signal can interrupt the wait with EINTR, which only means to wait again; another errno
    // ends the call without the lock.
    while (fcntl(fd, F_SETLKW, &fl) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

namespace {

bool has_ident(const std::uint8_t* segment) {
    return std::memcmp(segment, seg::kIdent, sizeof seg::kIdent) == 0;
}

}  // namespace

int write_first_page(int fd, const std::uint8_t* page) {
    return ::pwrite_full(fd, page, seg::kFirstPage, 0) == static_cast<ssize_t>(seg::kFirstPage) ? 0 : errno;
}

}  // namespace qor::db

using namespace qor::db;

int kvldb_init_db(int strict, const char* path, int* segid) {
    int fd;
    do {
        fd = open(path, O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int e = errno;
        dblog_line("Database " + std::string(path) + " unable to open, errno=" + std::to_string(e));
        return e;
    }
    int icc = ICC_OK;
    (void)page0_lock(fd, F_WRLCK);
    std::uint8_t page[seg::kFirstPage];
    // The body runs once: a break from any step lands on the unlock and close below, with icc
    // telling the outcome.
    do {
        ssize_t got = ::pread_full(fd, page, sizeof page, 0);
        if (got == 0 && errno != 0) got = -1;
        if (got < static_cast<ssize_t>(sizeof page)) {
            dblog_raw("%s: First page too small, size=%d, errno=%d\n\n", log_date().c_str(), static_cast<int>(got), errno);
            icc = ICC_PAGEERR;
            break;
        }
        std::int32_t rev = page0::revision.get(page);
        if (rev == 0 && strict) {
            dblog_raw("%s: Database %s has early revision.\nDB revision is %d, expected %d\n\n", log_date().c_str(), path, rev, 1);
            icc = ICC_EARLYREV;
            break;
        }
        std::int32_t old = page0::segment_id.get(page);
        if (segid) *segid = old;
        if (page0::openers.get(page) != 0)
            dblog_line("Database " + std::string(path) + " crashed with db open.  If problems occur rebuild the database.");
        // -1 is what kvldb_deinit_db leaves behind and means no segment. Any other id may be stale
        // or reused by the system, so the segment is attached read-only and counts as live only if
        // it carries the ident.
        if (old != -1) {
            void* a = shmat(old, nullptr, SHM_RDONLY);
            if (a != reinterpret_cast<void*>(-1)) {
                bool valid = has_ident(static_cast<std::uint8_t*>(a));
                shmdt(a);
                if (valid) {
                    dblog_line("Database " + std::string(path) + " initted when shared memory already initted");
                    icc = ICC_INITTED;
                    break;
                }
                dblog_raw("%s: Database %s had invalid shared id...Initting new shared memory,id=%d\n\n", log_date().c_str(), path, old);
            }
        }
        // The lock table is reserved, not filled: only the words of record
        // numbers that get locked ever take memory.
        int id = shmget(IPC_PRIVATE, seg::kLockTableOff + kLockTableSize, IPC_CREAT | IPC_EXCL | SHM_NORESERVE | 0660);
        if (id < 0) {
            icc = errno;
            dblog_line("Database " + std::string(path) + " unable to create shared memory,err=" + std::to_string(icc));
            break;
        }
        qor::ipc::segment_to_install_group(id);
        void* a = shmat(id, nullptr, 0);
        if (a == reinterpret_cast<void*>(-1)) {
            icc = errno;
            dblog_line("Database " + std::string(path) + " unable to attach shared memory,err=" + std::to_string(icc));
            shmctl(id, IPC_RMID, nullptr);
            break;
        }
        auto* s = static_cast<std::uint8_t*>(a);
        // Clears only the part before the lock table; touching the table here would make its
        // reserved pages take memory.
        std::memset(s, 0, seg::kSize);
        if (!init_lock_table(Bytes(s + seg::kLockTableOff, kLockTableSize))) {
            icc = ICC_BADSEG;
            dblog_line("Database " + std::string(path) + " unable to prepare the record lock table");
            shmdt(a);
            shmctl(id, IPC_RMID, nullptr);
            break;
        }
        seg::ident.set(s, seg::kIdent);
        seg::path.set(s, path);
        // Both words are set in the page before it is copied, so the segment's image and the file
        // start out equal.
        page0::openers.set(page, 0);
        page0::segment_id.set(page, id);
        std::memcpy(image(s), page, sizeof page);
        if (int e = write_first_page(fd, image(s)); e != 0) {
            icc = e;
            dblog_raw("%s: Database %s unable to write first page during init,err=%d,\n\n", log_date().c_str(), path, e);
            shmdt(a);
            shmctl(id, IPC_RMID, nullptr);
            break;
        }
        // Set on success only and left attached; kvldb_deinit_db returns -1 while this is null.
        kvlopeninfo.seg = s;
    } while (false);
    (void)page0_lock(fd, F_UNLCK);
    close(fd);
    return icc;
}

int kvldb_deinit_db() {
    std::uint8_t* s = kvlopeninfo.seg;
    if (!s) return -1;
    std::string path = seg::path.str(s);
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) dblog_raw("%s: Error opening db on deinit: %d\n\n", log_date().c_str(), errno);
    if (fd >= 0) (void)page0_lock(fd, F_WRLCK);
    std::uint8_t* img = image(s);
    if (page0::openers.get(img) != 0) dblog_raw("%s: coming down with processes still open\n\n", log_date().c_str());
    // The id is needed for shmctl below, so it is read before -1 replaces it in the image.
    std::int32_t id = page0::segment_id.get(img);
    page0::segment_id.set(img, -1);
    // Without an open file the write is reported as EBADF, yet the segment is still detached and
    // removed; the call then returns -1.
    int e = fd >= 0 ? write_first_page(fd, img) : EBADF;
    if (e != 0) dblog_raw("%s: Error writing db on deinit: %d\n\n", log_date().c_str(), e);
    shmdt(s);
    shmctl(id, IPC_RMID, nullptr);
    kvlopeninfo.seg = nullptr;
    if (fd < 0) return -1;
    (void)page0_lock(fd, F_UNLCK);
    return close(fd);
}
