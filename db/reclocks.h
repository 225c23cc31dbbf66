// Record locks of the server processes of one database.
//
// A record lock belongs to one server process: it keeps the other server
// processes from fetching the record with the lock flag and from reusing
// its slot, and it ends with an unlock, an unlock all, or the end of the
// process.  The locks are a table of one 32-bit word per record number in
// the database's memory segment; a word names its holder by owner slot and
// by that slot's generation.  A server process claims an owner slot with a
// byte-range write lock on the database file, past every byte the file can
// have, and keeps it while the file is open: the kernel drops that lock when
// the process ends, so the words of a process that is gone count as free.
//
// The table replaces one kernel byte-range lock per record: those merge only
// within a page, so a client that keeps what it wrote locked puts an entry
// per page on the file's lock list, and every fcntl call on the file walks
// the whole list.
#pragma once

#include "db/dbfile.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <unordered_set>

namespace qor::db {

// Owner slots, one per server process that has the database open.
inline constexpr int kLockOwners = 255;
// The table: the slots' generations, then a word per record number.
// Record numbers stay below 2^28, since the file ends before page 2^20.
inline constexpr std::size_t kLockHeader = 4096;
inline constexpr std::size_t kLockWords = std::size_t{1} << 28;
inline constexpr std::size_t kLockTableSize = kLockHeader + sizeof(std::uint32_t) * kLockWords;
// Byte of the database file whose lock claims owner slot k: kOwnerToken + k.
inline constexpr off_t kOwnerToken = (off_t{1} << 31) + 4096;
// The header also holds the mutex that orders the server processes' use of
// the dictionary caches.
inline constexpr std::size_t kDictMutexOff = 1024;
// And a counter that every request raises before it changes the file: while
// it stands still, index pages a process keeps cached are still the file's.
inline constexpr std::size_t kChangesOff = 1088;
// The counter of a table; none for an empty one.
std::uint64_t* change_counter(Bytes table) noexcept;

// Prepares the header of a new, zero-filled table; false when the mutex
// cannot be made.
[[nodiscard]] bool init_lock_table(Bytes table);

// The dictionary mutex of a table prepared by init_lock_table.  Taking it
// waits while another process holds it; a holder that dies hands it on, and
// the next one learns that what the mutex guards may be half changed.
class SharedMutex {
public:
    explicit SharedMutex(Bytes table) noexcept;
    // Without a table (a database no other process reaches) it guards
    // nothing and never waits.
    SharedMutex() noexcept = default;
    // True when the last holder ended while it held the mutex.
    bool lock() noexcept;
    void unlock() noexcept;

private:
    pthread_mutex_t* m_ = nullptr;
};

class RecordLocks {
public:
    // `table`: the shared table of the database (kLockTableSize bytes), or
    // empty for a database no other process reaches (one being created),
    // whose locks are this process's alone.
    RecordLocks(int fd, Bytes table);
    ~RecordLocks();
    RecordLocks(const RecordLocks&) = delete;
    RecordLocks& operator=(const RecordLocks&) = delete;

    // False when no owner slot could be claimed.
    bool usable() const noexcept { return table_.empty() || slot_ >= 0; }

    // Locks a record for this process without waiting: 0, or kLocked when
    // another live server process holds it.
    [[nodiscard]] int lock(RecNum r);
    // Releases this process's lock on a record (nothing when it has none).
    void unlock(RecNum r);
    // True when no other live server process holds the record.
    [[nodiscard]] bool free_of_others(RecNum r) const;
    // Releases every record lock of this process.
    void unlock_all();

private:
    std::uint32_t* word(RecNum r) const noexcept;
    std::uint32_t* generation(int slot) const noexcept;
    std::uint32_t mine() const noexcept;
    // True when `w` names a live holder other than this process.
    bool held_by_other(std::uint32_t w) const;
    bool claim_slot();

    int fd_;
    Bytes table_;
    int slot_ = -1;
    std::uint32_t gen_ = 0;
    std::unordered_set<RecNum> held_;
};

}  // namespace qor::db
