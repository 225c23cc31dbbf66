/*
 * Turns a vector of run items into a flat file and back. write_runlist encodes the count and the
 * items into one buffer and writes it to a newly created file. read_runlist tests the open file's
 * type, owner and size before it uses the count, then decodes each item and sorts it into accepted
 * or refused. Both directions share the field offsets at the top, so a layout change made there
 * reaches both. A fault yields no items at all, while a bad item costs only itself.
 */
#include "char/sched/runlist.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileio.h"
#include "common/layout.h"

namespace qor::sched {

namespace {

using W = layout::Field<std::int32_t>;
inline constexpr W w_count{0};
inline constexpr std::size_t kHeader = 4;
// Offsets are relative to the start of an item, so the run_time of item 2 lies at byte 4 + 2 x 32
// + 8 = 76 of the file.
inline constexpr W w_order{0}, w_object{4}, w_run_time{8}, w_schedule{12}, w_dependency{16}, w_job{20}, w_kind{24},
    w_state{28};
// The last field ends at 28 + 4 = 32, the stride both loops use; a field added behind it without
// raising kItemSize stops the build.
static_assert(w_state.end() == kItemSize);

void encode(std::uint8_t* p, const RunItem& i) {
    w_order.set(p, i.order);
    w_object.set(p, i.object);
    w_run_time.set(p, i.run_time);
    w_schedule.set(p, i.schedule);
    w_dependency.set(p, i.dependency);
    w_job.set(p, i.job_id);
    w_kind.set(p, i.kind);
    w_state.set(p, i.state);
}

RunItem decode(const std::uint8_t* p) {
    // The values fill RunItem by position and share one type, so reordering its members would
    // misplace them without a compile error.
    return {w_order.get(p),      w_object.get(p), w_run_time.get(p), w_schedule.get(p),
            w_dependency.get(p), w_job.get(p),    w_kind.get(p),     w_state.get(p)};
}

// Why an item cannot be run; empty when it can.
std::string check(const RunItem& i) {
    if (i.state != kItemPending) return "state " + std::to_string(i.state) + " is not pending";
    if (i.kind < kItemBackup || i.kind > kItemScript) return "kind " + std::to_string(i.kind) + " is unknown";
    // For restores any object value passes; backups, previews and scripts need an id of at least
    // 1.
    const bool restore = i.kind == kItemRestore || i.kind == kItemForeign;
    if (!restore && i.object < 1) return "object " + std::to_string(i.object) + " is not an id";
    if (i.job_id != -1 && i.job_id < 1) return "job " + std::to_string(i.job_id) + " is not an id";
    // The two indexes must be -1 together: run_time -1 with schedule 3 is not a queued job and
    // fails the next test as negative.
    const bool queued = i.run_time == -1 && i.schedule == -1;
    if (!queued && (i.run_time < 0 || i.schedule < 0)) return "schedule entry index is negative";
    if (i.dependency != 0 && i.dependency != 1) return "dependency " + std::to_string(i.dependency) + " is not 0 or 1";
    if (queued && i.dependency != 0) return "a queued job has no dependency";
    return {};
}

}  // namespace

std::string runlist_path() {
    const char* env = std::getenv("QOR_SKEDDEXEC");
    // A variable that is set but empty counts as not set.
    return env && *env ? env : "/tmp/skeddexec";
}

int write_runlist(const std::string& path, const std::vector<RunItem>& items) {
    std::vector<std::uint8_t> bytes(kHeader + items.size() * kItemSize);
    w_count.set(bytes.data(), static_cast<std::int32_t>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) encode(bytes.data() + kHeader + i * kItemSize, items[i]);
    // The O_EXCL open below fails on an existing name, so the old list has to go first; ENOENT
    // only means there was none.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    const int fd = kvlopen(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const auto n = writen(fd, bytes.data(), static_cast<int>(bytes.size()));
    // A short write need not set errno, so EIO stands in for a 0; otherwise a cut list would be
    // reported as written.
    int error = n == static_cast<std::int32_t>(bytes.size()) ? 0 : (errno ? errno : EIO);
    if (close(fd) != 0 && error == 0) error = errno;
    // A partly written list is removed, so the runner cannot find it under this name.
    if (error != 0) (void)unlink(path.c_str());
    return error;
}

ReadResult read_runlist(const std::string& path, unsigned uid) {
    ReadResult r;
    auto fail = [&r](ReadFault f, int error) {
        r.fault = f;
        r.error = error;
        r.items.clear();
        return r;
    };
    // Without O_NONBLOCK, opening a FIFO of this name would block until a writer came; this way
    // the open returns and the file type test refuses it.
    const int fd = kvlopen(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return fail(ReadFault::open, errno);
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat st {};
    // The descriptor is examined, not the path, so the tests concern the very file that is read
    // even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0) return fail(ReadFault::open, errno);
    if (!S_ISREG(st.st_mode)) return fail(ReadFault::not_regular, 0);
    if (st.st_uid != uid) return fail(ReadFault::not_owner, 0);
    std::array<std::uint8_t, kHeader> head{};
    if (readn(fd, head.data(), static_cast<int>(head.size())) != static_cast<int>(head.size()))
        return fail(ReadFault::count, errno);
    const std::int32_t count = w_count.get(head.data());
    // A count of 3 needs exactly 4 + 3 x 32 = 100 bytes. Testing this before the allocation below
    // keeps a wrong count from sizing the buffer.
    if (count < 0 || count > kMaxItems ||
        st.st_size != static_cast<off_t>(kHeader + static_cast<std::size_t>(count) * kItemSize))
        return fail(ReadFault::size, 0);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count) * kItemSize);
    if (!bytes.empty() && readn(fd, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
        return fail(ReadFault::items, errno);
    (void)unlink(path.c_str());
    // Accepted items keep their order in the file; the number in a refusal is the position in the
    // file, not in the accepted list.
    for (std::int32_t i = 0; i < count; ++i) {
        const RunItem item = decode(bytes.data() + static_cast<std::size_t>(i) * kItemSize);
        if (std::string why = check(item); why.empty())
            r.items.push_back(item);
        else
            r.refused.push_back("item " + std::to_string(i) + " refused: " + why);
    }
    return r;
}

std::string fault_text(const ReadResult& r) {
    const std::string err = ", err=" + std::to_string(r.error);
    switch (r.fault) {
    case ReadFault::none: return {};
    case ReadFault::open: return "Open on skeddexec failed" + err;
    case ReadFault::count: return "1st read on skeddexec failed" + err;
    case ReadFault::items: return "2nd read on skeddexec failed" + err;
    case ReadFault::not_regular: return "skeddexec is not a regular file: refused";
    case ReadFault::not_owner: return "skeddexec belongs to another user: refused";
    case ReadFault::size: return "skeddexec's count does not fit its size: refused";
    }
    return {};
}

}  // namespace qor::sched
