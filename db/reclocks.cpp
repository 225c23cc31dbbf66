/*
 * Settles who holds a record by atomic operations on words in a shared table, with fcntl byte
 * locks serving only to show that a holder is alive. The constructor claims a slot and a
 * generation, which mine() packs into the value that lock() swaps into a record's word and
 * unlock() swaps back to 0. held_by_other() decides whether a foreign word still counts. The
 * table's header also carries a mutex, which init_lock_table() must set up before a SharedMutex
 * takes it.
 */
#include "db/reclocks.h"

#include <fcntl.h>

#include <atomic>
#include <bitset>
#include <cerrno>

namespace qor::db {

namespace {

// The generations fill 255 * 4 = 1020 bytes, just below the mutex at 1024.
static_assert(kLockOwners * sizeof(std::uint32_t) <= kDictMutexOff);
static_assert(kDictMutexOff + sizeof(pthread_mutex_t) <= kChangesOff);
static_assert(kChangesOff % 8 == 0 && kChangesOff + 8 <= kLockHeader);

constexpr std::uint32_t kGenMask = 0x00FFFFFF;
constexpr int kSlotShift = 24;

// Owner slots this process claimed: its byte-range locks never conflict
// with each other, so two owners in one process must not share a slot.
std::bitset<kLockOwners> claimed;

int token_call(int fd, int slot, short type, int cmd, struct flock* out = nullptr) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kOwnerToken + slot;
    fl.l_len = 1;
    int rc;
    do {
        rc = ::fcntl(fd, cmd, &fl);
    } while (rc < 0 && errno == EINTR);
    // After F_GETLK, fl describes a conflicting lock, or has type F_UNLCK when there is none.
    if (out) *out = fl;
    return rc;
}

std::atomic_ref<std::uint32_t> atomic(std::uint32_t* p) noexcept { return std::atomic_ref<std::uint32_t>(*p); }

}  // namespace

RecordLocks::RecordLocks(int fd, Bytes table) : fd_(fd), table_(table) {
    if (table_.size() < kLockTableSize) table_ = {};
    if (!table_.empty()) (void)claim_slot();
}

RecordLocks::~RecordLocks() {
    unlock_all();
    if (slot_ >= 0) {
        (void)token_call(fd_, slot_, F_UNLCK, F_SETLK);
        claimed.reset(static_cast<std::size_t>(slot_));
    }
}

bool RecordLocks::claim_slot() {
    for (int k = 0; k < kLockOwners; ++k) {
        if (claimed.test(static_cast<std::size_t>(k))) continue;
        if (token_call(fd_, k, F_WRLCK, F_SETLK) != 0) {
            // These two errors mean another process has the slot, so the next is tried; any other
            // error ends the search.
            if (errno == EAGAIN || errno == EACCES) continue;
            return false;
        }
        claimed.set(static_cast<std::size_t>(k));
        slot_ = k;
        // A new generation: words left by an earlier holder of the slot,
        // which ended without releasing them, no longer name a holder.
        do {
            // The mask keeps 24 bits: a counter at 0x00FFFFFF steps to 0x01000000, which masks to
            // 0, so the loop steps again and gets 1.
            gen_ = (atomic(generation(k)).fetch_add(1, std::memory_order_acq_rel) + 1) & kGenMask;
        } while (gen_ == 0);
        return true;
    }
    return false;
}

std::uint32_t* RecordLocks::word(RecNum r) const noexcept {
    if (table_.empty() || r >= kLockWords) return nullptr;
    return reinterpret_cast<std::uint32_t*>(table_.data() + kLockHeader) + r;
}

std::uint32_t* RecordLocks::generation(int slot) const noexcept {
    return reinterpret_cast<std::uint32_t*>(table_.data()) + slot;
}

// Slot 2 with generation 5 gives 0x03000005. Adding 1 to the slot keeps the value from ever being
// 0, the mark of a free word, and the highest slot, 254, still fits the top byte as 255.
std::uint32_t RecordLocks::mine() const noexcept {
    return (static_cast<std::uint32_t>(slot_ + 1) << kSlotShift) | gen_;
}

bool RecordLocks::held_by_other(std::uint32_t w) const {
    if (w == 0 || w == mine()) return false;
    const int slot = static_cast<int>(w >> kSlotShift) - 1;
    // A word with this process's own slot but another generation is a leftover, hence free.
    if (slot < 0 || slot >= kLockOwners || slot == slot_) return false;
    if ((atomic(generation(slot)).load(std::memory_order_acquire) & kGenMask) != (w & kGenMask)) return false;
    struct flock fl{};
    // A query that fails counts the holder as live: a lock is never taken
    // from a process that may still have it.
    if (token_call(fd_, slot, F_WRLCK, F_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

int RecordLocks::lock(RecNum r) {
    if (table_.empty()) {
        held_.insert(r);
        return 0;
    }
    std::uint32_t* p = word(r);
    if (!p || slot_ < 0) return kLocked;
    auto a = atomic(p);
    std::uint32_t w = a.load(std::memory_order_acquire);
    for (;;) {
        if (w == mine()) break;
        if (held_by_other(w)) return kLocked;
        // A failed exchange reloads w, so the next round judges whatever word is there now. A dead
        // holder's word is simply overwritten.
        if (a.compare_exchange_weak(w, mine(), std::memory_order_acq_rel)) break;
    }
    held_.insert(r);
    return 0;
}

void RecordLocks::unlock(RecNum r) {
    held_.erase(r);
    if (std::uint32_t* p = word(r); p && slot_ >= 0) {
        // Clears the word only if it still carries this process's value; another holder's word
        // stays.
        std::uint32_t w = mine();
        (void)atomic(p).compare_exchange_strong(w, 0, std::memory_order_acq_rel);
    }
}

bool RecordLocks::free_of_others(RecNum r) const {
    std::uint32_t* p = word(r);
    return !p || !held_by_other(atomic(p).load(std::memory_order_acquire));
}

void RecordLocks::unlock_all() {
    if (slot_ >= 0) {
        for (RecNum r : held_) {
            // Set afresh for each record, because a failed exchange overwrites w.
            std::uint32_t w = mine();
            (void)atomic(word(r)).compare_exchange_strong(w, 0, std::memory_order_acq_rel);
        }
    }
    held_.clear();
}

}  // namespace qor::db

namespace qor::db {

bool init_lock_table(Bytes table) {
    if (table.size() < kLockTableSize) return false;
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0) return false;
    // Robust mode makes pthread_mutex_lock report EOWNERDEAD after a holder's death, which
    // SharedMutex::lock() relies on.
    bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(table.data() + kDictMutexOff), &a) == 0;
    pthread_mutexattr_destroy(&a);
    return ok;
}

std::uint64_t* change_counter(Bytes table) noexcept {
    if (table.size() < kLockTableSize) return nullptr;
    return reinterpret_cast<std::uint64_t*>(table.data() + kChangesOff);
}

SharedMutex::SharedMutex(Bytes table) noexcept {
    if (table.size() >= kLockTableSize) m_ = reinterpret_cast<pthread_mutex_t*>(table.data() + kDictMutexOff);
}

bool SharedMutex::lock() noexcept {
    if (!m_) return false;
    int rc = pthread_mutex_lock(m_);
    // With EOWNERDEAD the caller does own the mutex, but unlocking it before it is marked
    // consistent would make it unusable for everyone.
    if (rc != EOWNERDEAD) return false;
    (void)pthread_mutex_consistent(m_);
    return true;
}

void SharedMutex::unlock() noexcept {
    if (m_) (void)pthread_mutex_unlock(m_);
}

}  // namespace qor::db
