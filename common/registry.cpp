/*
 * Mirrors a run's table of 32-bit ids, process ids and sizes between this_process->sharedids and a
 * file under /tmp. A process calls set_registry_run first, because the run id gives the path and
 * the creator flag decides whether rdshared makes the file or only opens it. After that rdshared
 * copies file to table and wrtshared table to file, both through the one descriptor sharedfd.
 * read_registry_head, open_run_queue and the contact functions take a run id and open their own
 * descriptor, so they leave that shared state alone.
 */
#include "common/registry.h"

#include "common/fileio.h"
#include "common/runctl.h"
#include "common/safefile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/msg.h>
#include <unistd.h>

int sharedfd = -1;
int sharedopen = 0;

namespace qor {
namespace {

int reg_run_id = 0;
bool reg_creator = false;

// Runs during static initialisation, so this_process must already be usable then. Without it the
// table would not start as -1, the mark of an unset word.
struct InitTable {
    InitTable() { reset_registry(); }
} init_table;

std::string tmp_name(const char* prefix, int run_id) { return "/tmp/" + std::string(prefix) + std::to_string(run_id); }

}  // namespace

void set_registry_run(int run_id, bool creator) noexcept {
    reg_run_id = run_id;
    reg_creator = creator;
}

std::size_t registry_words() noexcept {
    return run_side() == RunSide::restore ? kRestoreRegistryWords : kDumpRegistryWords;
}

void reset_registry() noexcept {
    if (sharedfd >= 0) close(sharedfd);
    sharedfd = -1;
    sharedopen = 0;
    for (auto& w : this_process->sharedids) w = -1;
}

// Leaves sharedopen set, so a later rdshared looks for an existing file and does not create one;
// reset_registry must come first if this process is to start another registry.
void remove_registry() noexcept {
    if (sharedfd >= 0) close(sharedfd);
    sharedfd = -1;
    unlink(registry_path(reg_run_id).c_str());
}

std::string registry_path(int run_id) { return tmp_name("qors", run_id); }
std::string contact_path(int run_id) { return tmp_name("qorc", run_id); }
std::string dirfile_path(int run_id) { return tmp_name("qordir.", run_id); }

bool write_contact(int run_id, const ContactRecord& rec) {
    std::uint8_t b[kvlc::kSize] = {};
    kvlc::owner.set(b, rec.owner);
    kvlc::host.set(b, rec.host);
    kvlc::run_id.set(b, rec.run_id);
    int fd = excl_create(contact_path(run_id).c_str(), O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::pwrite_full(fd, b, sizeof b, 0) == static_cast<ssize_t>(sizeof b);
    close(fd);
    return ok;
}

std::optional<ContactRecord> read_contact(int run_id, uid_t trusted) {
    int fd = open_trusted(contact_path(run_id).c_str(), O_RDONLY | O_CLOEXEC, trusted);
    if (fd < 0) return std::nullopt;
    std::uint8_t b[kvlc::kSize];
    ssize_t n = ::pread_full(fd, b, sizeof b, 0);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof b)) return std::nullopt;
    return contact_of(b);
}

ContactRecord contact_of(const std::uint8_t* b) {
    return ContactRecord{kvlc::owner.get(b), kvlc::host.str(b), kvlc::run_id.get(b)};
}

std::optional<std::array<std::int32_t, kRegistryHeadWords>> read_registry_head(int run_id, uid_t trusted) {
    constexpr std::size_t kHead = 4 * kRegistryHeadWords;
    int fd = open_trusted(registry_path(run_id).c_str(), O_RDONLY | O_CLOEXEC, trusted);
    if (fd < 0) return std::nullopt;
    std::uint8_t b[kHead] = {};
    const ssize_t n = ::pread_full(fd, b, sizeof b, 0);
    // The buffer starts as zeros, so words past the end of a short file come back as 0, not -1. At
    // least 12 bytes are required, which is words 0 to 2.
    close(fd);
    // The words a reader needs: the main segment's key, the queue's key
    // and the main segment's size.
    if (n < static_cast<ssize_t>(4 * (regw::sm1_size + 1))) return std::nullopt;
    std::array<std::int32_t, kRegistryHeadWords> words{};
    for (std::size_t i = 0; i < kRegistryHeadWords; ++i) words[i] = layout::get_i32(b + 4 * i);
    return words;
}

std::optional<int> open_run_queue(int run_id, uid_t trusted) {
    const auto head = read_registry_head(run_id, trusted);
    if (!head) return std::nullopt;
    const std::int32_t key = (*head)[regw::queue_key];
    // Besides the unset -1 this keeps out 0, which is IPC_PRIVATE: msgget would make a new queue
    // for it instead of finding the run's.
    if (key <= 0) return std::nullopt;
    const int id = ::msgget(key, 0);
    if (id < 0) return std::nullopt;
    return id;
}

}  // namespace qor

using namespace qor;

int rdshared(int flag) {
    const std::size_t words = registry_words();
    if (sharedfd < 0) {
        std::string path = registry_path(reg_run_id);
        if (!sharedopen) {
            for (auto& w : this_process->sharedids) w = -1;
        }
        // Only the creator's first call with flag 0 gets a writable file. With another flag, or
        // once sharedopen is set, the file is opened read-only and wrtshared cannot write through
        // it.
        if (reg_creator && flag == 0 && !sharedopen) {
            // A file of an earlier run with the same id is never taken
            // over: the run starts its own, every word unset.
            sharedfd = excl_create(path.c_str(), O_RDWR | O_CLOEXEC, 0644);
            if (sharedfd < 0) std::exit(1);
            (void)wrtshared();
        } else {
            sharedfd = open_trusted(path.c_str(), O_RDONLY | O_CLOEXEC, geteuid());
        }
        // Set even when the open failed. The next call then tries to open the file again but keeps
        // the table as it is.
        sharedopen = 1;
        if (sharedfd < 0) return 0;
    }
    std::uint8_t b[kDumpRegistryWords * 4];
    ssize_t n = ::pread_full(sharedfd, b, words * 4, 0);
    // Replaces only words that were read whole: with n = 10, words 0 and 1 change and the rest
    // keep their values. A failed read changes none.
    for (std::size_t i = 0; i < words && static_cast<ssize_t>(i * 4 + 4) <= n; ++i)
        this_process->sharedids[i] = layout::get_i32(b + i * 4);
    return static_cast<int>(n);
}

int wrtshared() {
    if (sharedfd < 0) return -1;
    const std::size_t words = registry_words();
    std::uint8_t b[kDumpRegistryWords * 4];
    // The whole table goes out from offset 0, so a word that was changed in the file since the
    // last rdshared is overwritten with this process's copy.
    for (std::size_t i = 0; i < words; ++i) layout::put_i32(b + i * 4, this_process->sharedids[i]);
    ssize_t put = ::pwrite_full(sharedfd, b, words * 4, 0);
    return put > 0 || words == 0 ? static_cast<int>(put) : -1;
}
