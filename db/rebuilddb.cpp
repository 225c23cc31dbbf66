#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/fileio.h"
#include "common/paths.h"
#include "db/client.h"
#include "db/dbfile.h"
#include "db/records.h"
#include "db/records_fields.h"
#include "db/tools.h"

namespace qor::db {

namespace {

volatile std::sig_atomic_t stop_signal = 0;
int newdb = -1;
int olddb = -1;
// Records of the old file that did not reach the new one.
int not_copied = 0;
// Exit status of a copy that left records behind.
constexpr int kIncompleteCopy = 4;

void on_signal(int sig) { stop_signal = sig; }

void set_signals() {
    for (int s : {SIGTERM, SIGINT, SIGBUS, SIGFPE, SIGPWR, SIGSEGV, SIGTTIN, SIGTTOU, SIGHUP, SIGILL, SIGABRT, SIGPIPE,
                  SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGTRAP, SIGUSR1, SIGUSR2}) {
        struct sigaction sa{};
        sa.sa_handler = on_signal;
        sigaction(s, &sa, nullptr);
    }
    signal(SIGALRM, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
}

int die_now(int status) {
    for (int s : {SIGTERM, SIGINT, SIGALRM, SIGHUP, SIGILL, SIGABRT, SIGPIPE, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGTRAP,
                  SIGUSR1, SIGUSR2, SIGQUIT})
        signal(s, SIG_IGN);
    for (int s : {SIGBUS, SIGFPE, SIGPWR, SIGSEGV, SIGTTIN, SIGTTOU}) signal(s, SIG_DFL);
    if (newdb >= 0) (void)kvldb_close(newdb);
    if (olddb >= 0) close(olddb);
    newdb = olddb = -1;
    // An interrupted copy is not a finished one.
    return stop_signal ? 128 + stop_signal : status;
}

// Records of which a database holds one, keyed by their first word: the new
// database's initialiser or its scheduler daemon may have written them
// already, so the old record takes the place of the new one.
struct SingleRecord {
    int rectype;
    int index;
};
constexpr SingleRecord kSingleRecords[] = {
    {kAdminRecType, kAdminIndex},
    {rec::scheduler::kType, rec::scheduler::kIndex},
    {26, 27},  // the scheduler's last-run record
};

const SingleRecord* single_record(int rectype) {
    for (const auto& s : kSingleRecords)
        if (s.rectype == rectype) return &s;
    return nullptr;
}

// Copies one such record: it replaces the new database's record (whose key
// it takes), or is written when the new database has none.
void copy_single(const SingleRecord& kind, const char* newpath, std::vector<std::uint8_t>& rec, int version, off_t at,
                 int slot) {
    std::vector<std::uint8_t> cond =
        index_condition(static_cast<std::uint16_t>(kind.index), {}, Words{!layout::host_is_big});
    int count = 0;
    KvlLoop* loop = nullptr;
    std::vector<std::uint8_t> current(kMaxRecord);
    int icc = kvldb_search_record(newdb, kind.rectype, 0, cond.data(), static_cast<int>(cond.size()), 0, &count, &loop);
    if (icc == ICC_OK) icc = count > 0 ? kvldb_get_next_record(loop, current.data()) : ICC_NOTFOUND;
    (void)kvldb_close_loop(loop);
    if (icc != ICC_OK) {
        if (kind.rectype == kAdminRecType) std::printf("no RTADMIN record in %s, icc=%d\n", newpath, icc);
        icc = kvldb_write_record(newdb, kind.rectype, version, rec.data(), static_cast<int>(rec.size()));
        if (icc != ICC_OK) {
            std::printf("unable to store, page=%d,rec=%d,icc=%d\n", static_cast<int>(at), slot, icc);
            ++not_copied;
        }
        (void)kvldb_unlock_all(newdb);  // a written record stays locked by its writer
        return;
    }
    if (rec.size() < 4) {
        std::printf("unable to modify, page=%d,rec=%d,icc=%d\n", static_cast<int>(at), slot, ICC_CONNFAIL);
        ++not_copied;
        return;
    }
    std::copy(current.begin(), current.begin() + 4, rec.begin());
    icc = kvldb_modify_record(newdb, kind.rectype, version, kind.index, rec.data(), 4, rec.data(),
                              static_cast<int>(rec.size()));
    if (icc != ICC_OK) {
        std::printf("unable to modify, page=%d,rec=%d,icc=%d\n", static_cast<int>(at), slot, icc);
        ++not_copied;
    }
}

// The file a server opens for `path`: the install directory's file of that
// name.  A path naming another directory is refused, since the copy would
// go into the install directory's file of the same name, which may be the
// database in service.
bool names_install_file(const char* path, std::string& file) {
    const std::string p(path);
    const std::size_t slash = p.rfind('/');
    file = kvlDirPath(slash == std::string::npos ? p : p.substr(slash + 1));
    return slash == std::string::npos || same_directory(p.substr(0, slash + 1), kvlDir);
}

// Whether two paths name one file.
bool same_file(const char* a, const std::string& b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int rebuilddb_main(int argc, char** argv) {
    set_signals();
    get_path(kvlDir);
    if (argc < 3) {
        std::printf("Syntax is rebuilddb <olddb> <newdb>\n");
        return die_now(1);
    }
    // Records go over exactly as the old file holds them: big-endian.
    kvldb_big_endian_wire = 1;
    std::string target;
    if (!names_install_file(argv[2], target)) {
        std::printf("Database %s must lie in the install directory %s; rebuilddb writes into %s\n", argv[2], kvlDir,
                    target.c_str());
        return die_now(2);
    }
    if (same_file(argv[1], target)) {
        std::printf("%s is the database rebuilddb writes into; move the old file aside first\n", argv[1]);
        return die_now(2);
    }
    int sock = -1;
    if (int icc = kvldb_open_database(argv[2], &sock); icc != ICC_OK) {
        std::printf("Unable to open %s, error is %d\n", argv[2], icc);
        return die_now(2);
    }
    newdb = sock;
    olddb = kvlopen(argv[1], O_RDONLY);
    if (olddb < 0) {
        std::printf("Unable to open %s, error is %d\n", argv[1], errno);
        return die_now(3);
    }
    std::uint8_t page[kPageSize];
    for (off_t at = static_cast<off_t>(kFirstPageSize); !stop_signal; at += static_cast<off_t>(kPageSize)) {
        if (kvllseek(olddb, at, SEEK_SET) != at) break;
        if (readn(olddb, page, static_cast<std::int32_t>(kPageSize)) != static_cast<std::int32_t>(kPageSize)) break;
        int rectype = dp::rectype.get(page);
        int slots = dp::slot_count.get(page);
        int freeb = dp::free_bytes.get(page);
        if (rectype <= 5) continue;
        if (slots == 0 && freeb == 0) {
            std::printf("Skipping page {numrecs=0 && free=0} at location %d\n", static_cast<int>(at));
            continue;
        }
        if (rectype > 255) {
            std::printf("Skipping page {backptr > 255} at location %d\n", static_cast<int>(at));
            continue;
        }
        for (int s = 0; s < slots && s < dp::kMaxSlots && !stop_signal; ++s) {
            if (dp::slot_at(s) + dp::kSlotSize > kPageSize) break;
            int off = dp::slot_off(s).get(page);
            if (off < 0) continue;
            int len = dp::slot_len(s).get(page);
            if (len == 0 || len > 2000 || off + len > static_cast<int>(kPageSize)) {
                std::printf("skipping partial page at %d, after rec %d\n", static_cast<int>(at), s);
                ++not_copied;
                break;
            }
            int version = dp::slot_ver(s).get(page);
            std::vector<std::uint8_t> rec(page + off, page + off + len);
            if (const SingleRecord* single = single_record(rectype)) {
                copy_single(*single, argv[2], rec, version, at, s);
                continue;
            }
            int icc = kvldb_rebuild_record(newdb, rectype, version, rec.data(), len);
            if (icc != ICC_OK) {
                std::printf("unable to store, page=%d,rec=%d,icc=%d\n", static_cast<int>(at), s, icc);
                ++not_copied;
            }
        }
    }
    // Every page was read, but a copy that lost records is not a rebuilt
    // database.
    if (not_copied > 0) {
        std::printf("%d records (or damaged pages) could not be copied.\n", not_copied);
        return die_now(kIncompleteCopy);
    }
    if (!stop_signal) std::printf("The records of %s were copied into %s\n", argv[1], target.c_str());
    return die_now(0);
}

}  // namespace qor::db
