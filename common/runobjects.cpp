/*
 * Searches for free System V keys and makes, looks up, attaches and removes segments, semaphore
 * sets and queues. Each create function binds its size or count into a getter, gives it to the one
 * key search, and passes the result through a step that sets the object's group. An Owned then
 * keeps the id together with the maker's process id, and its release goes through the same detach
 * and remove functions that callers can use by id.
 */
#include "common/runobjects.h"

#include "common/paths.h"

#include <cerrno>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

namespace qor::ipc {
namespace {

int real_shmget(key_t k, std::size_t size, int flags) { return ::shmget(k, size, flags); }
// Only creation goes through this pointer. find_segment calls ::shmget itself, so a replacement
// set here does not change how existing segments are looked up.
ShmGetFn shmget_fn = real_shmget;

}  // namespace

void set_shmget(ShmGetFn f) noexcept { shmget_fn = f ? f : real_shmget; }
int shm_get(key_t key, std::size_t size, int flags) noexcept { return shmget_fn(key, size, flags); }

Found find_free_key(key_t start, const Getter& get, int max_failures, const std::function<bool()>& shrink) {
    Found f;
    f.key = start;
    while (f.failures < max_failures) {
        // With flags 0 the call only looks. If 100 exists and 101 answers EACCES, the search
        // reaches 102 with `failures` still 0.
        if (get(f.key, 0) >= 0 || errno == EACCES) {
            ++f.key;
            continue;
        }
        // The flags hold IPC_EXCL, so when another process makes the object between the look and
        // this call, the creation fails and the key is left to that process instead of being
        // shared.
        int id = get(f.key, kCreateFlags);
        if (id >= 0) {
            f.id = id;
            return f;
        }
        // Kept at once, because `shrink` may change errno; it is put back when the search gives
        // up.
        f.err = errno;
        if (f.err == EINVAL && shrink) {
            // The same key is tried again and no failure is counted, so the loop relies on
            // `shrink` returning false in the end.
            if (shrink()) continue;
            f.too_small = true;
            break;
        }
        ++f.key;
        ++f.failures;
    }
    errno = f.err;
    return f;
}

namespace {
// The creation flags with another mode than a run object's.
int with_mode(int flags, int mode) noexcept { return flags ? (flags & ~0777) | mode : 0; }

// semctl's fourth argument, which the caller declares.
union SemArg {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

// A made object's group: the install directory's, when there is one.
long object_group() {
    // Asked for only while kvlDir is still empty, so a directory already set is kept.
    if (kvlDir[0] == '\0') get_path(kvlDir);
    return install_group(kvlDir);
}

Found segment_to_group(Found f) {
    shmid_ds ds{};
    // IPC_SET writes owner, group and mode together, so the present record must be read first and
    // only its gid replaced. A failed change is ignored: the object stays usable under the group
    // it was made with.
    if (const long g = object_group(); f.id >= 0 && g >= 0 && ::shmctl(f.id, IPC_STAT, &ds) == 0) {
        ds.shm_perm.gid = static_cast<gid_t>(g);
        (void)::shmctl(f.id, IPC_SET, &ds);
    }
    return f;
}

Found semaphores_to_group(Found f) {
    semid_ds ds{};
    SemArg arg{};
    arg.buf = &ds;
    if (const long g = object_group(); f.id >= 0 && g >= 0 && ::semctl(f.id, 0, IPC_STAT, arg) == 0) {
        ds.sem_perm.gid = static_cast<gid_t>(g);
        (void)::semctl(f.id, 0, IPC_SET, arg);
    }
    return f;
}

Found queue_to_group(Found f) {
    msqid_ds ds{};
    if (const long g = object_group(); f.id >= 0 && g >= 0 && ::msgctl(f.id, IPC_STAT, &ds) == 0) {
        ds.msg_perm.gid = static_cast<gid_t>(g);
        (void)::msgctl(f.id, IPC_SET, &ds);
    }
    return f;
}
}  // namespace

void segment_to_install_group(int id) noexcept {
    Found f;
    f.id = id;
    (void)segment_to_group(f);
}

Found create_segment(key_t start, const std::function<std::size_t()>& size, int max_failures,
                     const std::function<bool()>& shrink, int mode) {
    // The look-up asks for no size, so that a smaller segment under the key
    // counts as in use too.
    return segment_to_group(find_free_key(
        start, [&](key_t k, int flags) { return shm_get(k, flags ? size() : 0, with_mode(flags, mode)); }, max_failures,
        shrink));
}

// `units` is the caller's own variable, seen by both lambdas, and on return it holds the count
// last asked for. With header 512, unit 1024, units 8 and min_units 3 the first request is 8704
// bytes and the next 4608 with units 4; the half of that, 2, is below the minimum, so the search
// ends with units still 4.
Found create_unit_segment(key_t start, std::size_t header, std::size_t unit, std::size_t& units,
                          std::size_t min_units, int max_failures) {
    return create_segment(
        start, [&] { return header + units * unit; }, max_failures,
        [&] {
            if (units / 2 < min_units) return false;
            units /= 2;
            return true;
        });
}

Found create_semaphores(key_t start, int count, int max_failures, int mode) {
    return semaphores_to_group(find_free_key(
        start, [count, mode](key_t k, int flags) { return ::semget(k, flags ? count : 0, with_mode(flags, mode)); },
        max_failures));
}

Found create_queue(key_t start, int max_failures) {
    return queue_to_group(find_free_key(start, [](key_t k, int flags) { return ::msgget(k, flags); }, max_failures));
}

std::optional<Owners> queue_owners(int id) noexcept {
    msqid_ds ds{};
    if (::msgctl(id, IPC_STAT, &ds) != 0) return std::nullopt;
    return Owners{ds.msg_perm.uid, ds.msg_perm.cuid};
}

std::optional<Owners> semaphore_owners(int id) noexcept {
    semid_ds ds{};
    SemArg arg{};
    arg.buf = &ds;
    if (::semctl(id, 0, IPC_STAT, arg) != 0) return std::nullopt;
    return Owners{ds.sem_perm.uid, ds.sem_perm.cuid};
}

bool zero_semaphore(int id, int num) noexcept { return set_semaphore(id, num, 0); }

bool set_semaphore(int id, int num, int value) noexcept {
    SemArg arg{};
    arg.val = value;
    return ::semctl(id, num, SETVAL, arg) == 0;
}

bool zero_semaphores(int id, int count) noexcept {
    std::vector<unsigned short> zeros(static_cast<std::size_t>(count > 0 ? count : 0), 0);
    SemArg arg{};
    // SETALL reads one value for each semaphore in the set, so `count` must not be smaller than
    // the set's real size.
    arg.array = zeros.data();
    return ::semctl(id, 0, SETALL, arg) == 0;
}

int find_segment(key_t key, std::size_t size) noexcept { return ::shmget(key, size, 0); }
int find_semaphores(key_t key, int count) noexcept { return ::semget(key, count, 0); }
int find_queue(key_t key) noexcept { return ::msgget(key, 0); }

std::uint8_t* attach(int id) noexcept {
    void* p = ::shmat(id, nullptr, 0);
    // shmat reports failure as the address -1, not as null, so it is turned into nullptr here.
    return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<std::uint8_t*>(p);
}

Attached attach_key(key_t key, std::size_t size) noexcept {
    Attached a;
    a.id = find_segment(key, size);
    if (a.id >= 0) a.addr = attach(a.id);
    return a;
}

void detach(std::uint8_t* addr) noexcept {
    if (addr) (void)::shmdt(addr);
}

bool remove_segment(int id) noexcept { return id < 0 || ::shmctl(id, IPC_RMID, nullptr) == 0; }
bool remove_semaphores(int id) noexcept { return id < 0 || ::semctl(id, 0, IPC_RMID) == 0; }
bool remove_queue(int id) noexcept { return id < 0 || ::msgctl(id, IPC_RMID, nullptr) == 0; }

// Overwrites what was held without detaching or removing it, so an earlier object has to be
// released first.
void Owned::made(int id, std::uint8_t* addr) noexcept {
    id_ = id;
    addr_ = addr;
    maker_ = ::getpid();
}

void Owned::attached(int id, std::uint8_t* addr) noexcept {
    id_ = id;
    addr_ = addr;
    // No process has id 0 here, so mine() stays false and release leaves the object in the system.
    maker_ = 0;
}

bool Owned::mine() const noexcept { return maker_ != 0 && maker_ == ::getpid(); }

bool Owned::release() noexcept {
    bool ok = true;
    if (kind_ == Kind::segment) detach(addr_);
    if (mine()) {
        switch (kind_) {
            case Kind::segment: ok = remove_segment(id_); break;
            case Kind::semaphores: ok = remove_semaphores(id_); break;
            case Kind::queue: ok = remove_queue(id_); break;
        }
    }
    // Done even when the removal failed, so a second release, or the destructor after it, finds
    // nothing to do and does not try again.
    forget();
    return ok;
}

void Owned::forget() noexcept {
    id_ = -1;
    addr_ = nullptr;
    maker_ = 0;
}

}  // namespace qor::ipc
