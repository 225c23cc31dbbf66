// The System V objects of a run: the search for a free key, making and
// attaching shared segments, semaphore sets and queues, and owners that
// remove at the end exactly the objects their process made.  Both engines,
// their workers and the front ends' clean-up go through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <sys/ipc.h>
#include <sys/types.h>

namespace qor::ipc {

// Every run object is readable and writable by its owner and group only.
inline constexpr int kRunMode = 0660;
inline constexpr int kCreateFlags = IPC_CREAT | IPC_EXCL | kRunMode;

// One System V "get" call with its size or count already bound: called with
// flags 0 to look a key up and with kCreateFlags to make the object.
using Getter = std::function<int(key_t key, int flags)>;

// The shmget segments are made with (tests put a stricter system in its
// place; nullptr restores the real call).
using ShmGetFn = int (*)(key_t key, std::size_t size, int flags);
void set_shmget(ShmGetFn f) noexcept;
int shm_get(key_t key, std::size_t size, int flags) noexcept;

struct Found {
    int id = -1;        // the object made, -1 when the search gave up
    key_t key = 0;      // its key (on failure: the key tried last)
    int failures = 0;   // creations that failed on a free-looking key
    int err = 0;        // errno of the last failure
    bool too_small = false;  // the system refused even the smallest request
};

// Counts up from `start` until `get` makes a fresh object.  A key whose
// object exists, or that is refused with EACCES (someone else's), is in use
// and passed over without counting.  A creation refused with EINVAL asks
// `shrink` (when given) to make the request smaller and tries the same key
// again, and when it cannot shrink any more the search ends (`too_small`);
// any other failure counts, and after `max_failures` the search gives up.
[[nodiscard]] Found find_free_key(key_t start, const Getter& get, int max_failures,
                                  const std::function<bool()>& shrink = {});

// The key search for each kind of object.  `size` is asked again after each
// shrink.
[[nodiscard]] Found create_segment(key_t start, const std::function<std::size_t()>& size, int max_failures,
                                   const std::function<bool()>& shrink = {}, int mode = kRunMode);
// A segment of a header and `units` data units of `unit` bytes: while the
// system refuses the size, `units` is halved, as long as the half is at
// least `min_units`.
[[nodiscard]] Found create_unit_segment(key_t start, std::size_t header, std::size_t unit, std::size_t& units,
                                        std::size_t min_units, int max_failures);
[[nodiscard]] Found create_semaphores(key_t start, int count, int max_failures, int mode = kRunMode);
[[nodiscard]] Found create_queue(key_t start, int max_failures);

// A segment made otherwise (the database's) takes the install directory's
// group too, as every run object does when it is made.
void segment_to_install_group(int id) noexcept;

// Sets every semaphore of a fresh set of `count` to 0.
[[nodiscard]] bool zero_semaphores(int id, int count) noexcept;
// Sets one semaphore of a set to zero, or to `value`.
[[nodiscard]] bool zero_semaphore(int id, int num) noexcept;
[[nodiscard]] bool set_semaphore(int id, int num, int value) noexcept;

// Look-ups of existing objects (never creating them): the id, or -1.
[[nodiscard]] int find_segment(key_t key, std::size_t size) noexcept;
[[nodiscard]] int find_semaphores(key_t key, int count) noexcept;
[[nodiscard]] int find_queue(key_t key) noexcept;

// Who owns and who made a queue or semaphore set, when that can be read.
struct Owners {
    uid_t uid = 0, cuid = 0;
};
[[nodiscard]] std::optional<Owners> queue_owners(int id) noexcept;
[[nodiscard]] std::optional<Owners> semaphore_owners(int id) noexcept;

// A published segment looked up by key and size and attached: id -1 when
// it is not there, addr nullptr when it could not be attached (errno set).
struct Attached {
    int id = -1;
    std::uint8_t* addr = nullptr;
};
[[nodiscard]] Attached attach_key(key_t key, std::size_t size) noexcept;

// The locations a worker reports when it cannot reach the run's objects.
namespace attach_at {
inline constexpr int main_segment = 79, main_attach = 80, semaphores = 81, buffers = 82, buffers_attach = 83,
                     queue = 84;
inline constexpr int index_segment = semaphores;  // the dump's index segment shares its location
}  // namespace attach_at

// Attaches a segment: its address, or nullptr (errno set).
[[nodiscard]] std::uint8_t* attach(int id) noexcept;
void detach(std::uint8_t* addr) noexcept;

// Removal by id; true when the object is gone (a negative id is nothing to
// remove).
bool remove_segment(int id) noexcept;
bool remove_semaphores(int id) noexcept;
bool remove_queue(int id) noexcept;

enum class Kind : std::uint8_t { segment, semaphores, queue };

// One run object as this process holds it: made here (and then removed by
// `release`, but only in the process that made it, never in a fork of it)
// or attached (only detached).
class Owned {
public:
    explicit Owned(Kind kind = Kind::segment) noexcept : kind_(kind) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { (void)release(); }

    void made(int id, std::uint8_t* addr = nullptr) noexcept;
    void attached(int id, std::uint8_t* addr = nullptr) noexcept;

    [[nodiscard]] int id() const noexcept { return id_; }
    [[nodiscard]] std::uint8_t* addr() const noexcept { return addr_; }
    [[nodiscard]] bool mine() const noexcept;
    [[nodiscard]] bool held() const noexcept { return id_ >= 0 || addr_; }

    // Detaches, removes what this process made, and forgets the object.
    // False when a removal the process owed failed.
    bool release() noexcept;
    // Forgets the object without touching it.
    void forget() noexcept;

private:
    Kind kind_;
    int id_ = -1;
    std::uint8_t* addr_ = nullptr;
    pid_t maker_ = 0;
};

}  // namespace qor::ipc
