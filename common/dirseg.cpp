/*
 * Builds a directory listing in one fixed block of memory that other processes may be reading.
 * Rows grow up from the header while names grow down from the end, and the listing is full when
 * the two would meet. A writer calls attach, then begin, then add for each row, then finish; the
 * last three each take and release the semaphore themselves. The lowest name position is kept in
 * the Segment object and not in the shared memory, so one listing must be written through one
 * object.
 */
#include "common/dirseg.h"

#include "common/safefile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

namespace qor::dirseg {

namespace {

namespace ly = qor::layout;
using I32 = ly::Field<std::int32_t>;

constexpr I32 row_name_pointer{0}, row_name_offset{4}, row_level{8}, row_number{12}, row_last{16}, row_index_pos{20};

// write_row leaves these two fields alone, so what a reader stored in them survives both begin and
// add.
constexpr I32 row_chosen_stamp{24};
constexpr ly::Field<std::uint8_t> row_display_flag{28};

// Moves a field of row 0 to row n: the level of row 2 is at 8 + 12 + 2 * 32 = 84.
constexpr I32 at(I32 f, int n) noexcept { return I32{f.off + row_offset(n)}; }

}  // namespace

void write_row(ly::Bytes seg, int n, const Row& r) noexcept {
    at(row_name_pointer, n).set(seg, r.name_pointer);
    at(row_name_offset, n).set(seg, r.name_offset);
    at(row_level, n).set(seg, r.level);
    at(row_number, n).set(seg, r.number);
    at(row_last, n).set(seg, r.last);
    at(row_index_pos, n).set(seg, r.index_pos);
}

Row read_row(ly::CBytes seg, int n) noexcept {
    return {at(row_name_pointer, n).get(seg), at(row_name_offset, n).get(seg), at(row_level, n).get(seg),
            at(row_number, n).get(seg),       at(row_last, n).get(seg),        at(row_index_pos, n).get(seg)};
}

std::int32_t chosen_stamp(ly::CBytes seg, int n) noexcept { return at(row_chosen_stamp, n).get(seg); }
void set_chosen_stamp(ly::Bytes seg, int n, std::int32_t stamp) noexcept { at(row_chosen_stamp, n).set(seg, stamp); }
std::uint8_t display_flag(ly::CBytes seg, int n) noexcept {
    return ly::Field<std::uint8_t>{row_display_flag.off + row_offset(n)}.get(seg);
}
void set_display_flag(ly::Bytes seg, int n, std::uint8_t flag) noexcept {
    ly::Field<std::uint8_t>{row_display_flag.off + row_offset(n)}.set(seg, flag);
}

std::string_view row_name(ly::CBytes seg, int n) noexcept {
    const std::int32_t off = at(row_name_offset, n).get(seg);
    // Names can't start before the end of the used rows: with 3 rows used, an offset below 12 + 3
    // * 32 = 108 is refused. The length is bounded too, in case the zero byte is missing. The view
    // points into the segment and is valid only while that stays attached.
    const std::size_t first = row_offset(std::max(used.get(seg), 1));
    if (off < 0 || static_cast<std::size_t>(off) < first || static_cast<std::size_t>(off) >= seg.size()) return {};
    const char* p = reinterpret_cast<const char*>(seg.data()) + off;
    return {p, strnlen(p, seg.size() - static_cast<std::size_t>(off))};
}

Segment::~Segment() {
    if (held_) (void)uiunlockit();
    if (base_ && !private_) shmdt(base_);
}

// A private image keeps semid_ at -1, which turns locking and unlocking into successful no-ops.
// For a shared one, shmget refuses an existing segment smaller than segment_size, so offsets
// checked against that size stay inside the mapping.
AttachError Segment::attach(key_t shm_key, key_t sem_key, bool private_for_zero, int& err) {
    err = 0;
    if (shm_key == 0 && private_for_zero) {
        private_ = std::make_unique<std::uint8_t[]>(segment_size);
        base_ = private_.get();
        semid_ = -1;
        return AttachError::none;
    }
    // Key 0 is IPC_PRIVATE, which would make a new segment: the user
    // interface's segment always has a key of its own.
    const int shmid = shm_key == IPC_PRIVATE ? (errno = EINVAL, -1) : shmget(shm_key, segment_size, 0666);
    if (shmid < 0) {
        err = errno;
        return AttachError::shmget;
    }
    void* p = shmat(shmid, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        err = errno;
        return AttachError::shmat;
    }
    base_ = static_cast<std::uint8_t*>(p);
    semid_ = sem_key == IPC_PRIVATE ? (errno = EINVAL, -1) : semget(sem_key, 1, 0666);
    if (semid_ < 0) {
        err = errno;
        semid_ = -1;
        // Detaching here leaves the object as if never attached, so the destructor has nothing to
        // undo.
        shmdt(base_);
        base_ = nullptr;
        return AttachError::semget;
    }
    return AttachError::none;
}

bool Segment::semop_retry(short delta) {
    // Locking passes both operations in one semop, which the kernel applies together; as two
    // calls, two waiters could both see 0 and both add 1. Unlocking passes just the second, with
    // delta -1. Without IPC_NOWAIT, an unlock at 0 would block, so it must follow a successful
    // lock.
    sembuf ops[2] = {{0, 0, SEM_UNDO}, {0, delta, SEM_UNDO}};
    sembuf* first = delta > 0 ? ops : ops + 1;
    const std::size_t n = delta > 0 ? 2 : 1;
    while (semop(semid_, first, n) != 0)
        if (errno != EINTR) return false;
    return true;
}

// The lock does not nest: a second call by the holder would wait for a 0 that only its own unlock
// can bring.
bool Segment::uilockit() {
    if (semid_ == -1) return true;
    // The wait itself can be ended by SIGTERM; once the lock is taken the
    // signal waits until the segment is consistent again.
    if (!semop_retry(1)) return false;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &saved_mask_);
    held_ = true;
    return true;
}

bool Segment::uiunlockit() {
    if (semid_ == -1) return true;
    // The semaphore is released before the old signal mask returns, because a pending SIGTERM may
    // end the process inside sigprocmask. errno is carried across that call so the caller sees the
    // reason semop failed.
    const bool ok = semop_retry(-1);
    const int e = errno;
    if (held_) {
        held_ = false;
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    }
    errno = e;
    return ok;
}

bool Segment::begin(std::string_view start_dir, std::int32_t start_mark) {
    if (!uilockit()) return false;
    auto seg = bytes();
    // The counts drop to 0 before the rows are wiped and become 1 once row 0 is complete, so they
    // never cover a half-written row.
    published.set(seg, 0);
    used.set(seg, 0);
    publish_mark.set(seg, start_mark);
    for (int n = 1; n < max_rows; ++n) write_row(seg, n, Row{0, no_name, 0, n, 0, 0});
    // A start directory longer than a path can be is cut to fit.
    const std::string_view dir = start_dir.substr(0, 4095);
    // The start directory takes the very end of the segment: "/home" starts at 960012 - 5 - 1 =
    // 960006, with its zero byte at 960011.
    name_pos_ = static_cast<std::int32_t>(segment_size - dir.size() - 1);
    std::memcpy(seg.data() + name_pos_, dir.data(), dir.size());
    seg[segment_size - 1] = 0;
    write_row(seg, 0, Row{0, name_pos_, 0, 0, 1, 0});
    published.set(seg, 1);
    used.set(seg, 1);
    return uiunlockit();
}

bool Segment::add(std::string_view name, std::int32_t level, std::int32_t last, std::int32_t index_pos,
                  bool& lock_failed) {
    lock_failed = false;
    if (!uilockit()) {
        lock_failed = true;
        return false;
    }
    auto seg = bytes();
    const std::int32_t n = used.get(seg);
    // The name must stay clear of the row about to be written.
    const std::int64_t room = static_cast<std::int64_t>(name_pos_) - static_cast<std::int64_t>(name.size());
    // The zero byte needs one more place, hence "<=". For row 1, which ends at 76, and name_pos_
    // 80, a 3-byte name leaves room 77 and lands at 76; a 4-byte name leaves 76 and is refused.
    if (n >= max_rows || room <= static_cast<std::int64_t>(row_offset(n) + row_size)) {
        if (!uiunlockit()) lock_failed = true;
        return false;
    }
    name_pos_ -= static_cast<std::int32_t>(name.size() + 1);
    std::memcpy(seg.data() + name_pos_, name.data(), name.size());
    seg[static_cast<std::size_t>(name_pos_) + name.size()] = 0;
    write_row(seg, n, Row{0, name_pos_, level, n, last, index_pos});
    // Counted only after name and row are in place.
    published.set(seg, published.get(seg) + 1);
    used.set(seg, n + 1);
    // Keeps the mark above the published count while rows are still coming: from a mark of 6000,
    // the 6000th row raises it to 6050. Equality is left to finish as the sign of the end.
    if (publish_mark.get(seg) <= published.get(seg)) publish_mark.set(seg, publish_mark.get(seg) + mark_step);
    if (!uiunlockit()) {
        lock_failed = true;
        return false;
    }
    return true;
}

bool Segment::finish() {
    if (!uilockit()) return false;
    auto seg = bytes();
    publish_mark.set(seg, published.get(seg));
    return uiunlockit();
}

int Segment::write_image(const std::string& path) const {
    if (!base_) return EINVAL;
    const int fd = excl_create(path.c_str(), O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = 0;
    for (std::size_t done = 0; done < segment_size && err == 0;) {
        // A short write just advances done, so the next piece starts where it stopped. Without
        // short writes the image takes 29 full pieces and one of 9740 bytes.
        const std::size_t piece = std::min(image_piece, segment_size - done);
        const ssize_t w = ::write(fd, base_ + done, piece);
        if (w > 0) done += static_cast<std::size_t>(w);
        else if (w < 0 && errno == EINTR) continue;
        else err = w < 0 ? errno : EIO;
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

}  // namespace qor::dirseg
