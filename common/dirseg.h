// The user interface's directory segment: the rows the directory browser
// shows, filled by the restore engine's index listing and by the local
// directory lister while the browser reads them.
//
//      0  int32 rows published
//      4  int32 rows used
//      8  int32 publish mark: raised by 50 whenever the published count
//         reaches it, equal to the published count once the listing is done
//     12  30,000 rows of 32 bytes (eight int32, host order):
//           +0 0 (the screens put a name address there for the widget)
//           +4 offset of the row's name in the segment (-1 none)
//           +8 directory level (0 the start directory)
//          +12 the row's own number
//          +16 last-sibling flag
//          +20 position of the directory in the index, or 0
//          +24 the readers' own: the template editor's chosen stamp
//          +28 the readers' own byte: display flag, the template
//              editor's chosen mark
//   down from 960,012: the names, each ending in a zero byte
//
// A 64-bit address does not fit +0, so readers resolve a name from +4 and
// the segment's base; what the listings write there is always 0.
#pragma once

#include "common/layout.h"

#include <cstdint>
#include <memory>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qor::dirseg {

inline constexpr std::size_t segment_size = 960012;
inline constexpr int max_rows = 30000;
inline constexpr std::size_t header_size = 12;
inline constexpr std::size_t row_size = 32;
inline constexpr std::int32_t no_name = -1;
inline constexpr int mark_step = 50;
// Publish marks at the start: the index listing's and the local lister's.
inline constexpr std::int32_t index_start_mark = 6000;
inline constexpr std::int32_t lister_start_mark = 30000;
// The most the image file is written with at once.
inline constexpr std::size_t image_piece = 32768;

inline constexpr layout::Field<std::int32_t> published{0};
inline constexpr layout::Field<std::int32_t> used{4};
inline constexpr layout::Field<std::int32_t> publish_mark{8};

struct Row {
    std::int32_t name_pointer = 0;
    std::int32_t name_offset = no_name;
    std::int32_t level = 0;
    std::int32_t number = 0;
    std::int32_t last = 0;
    std::int32_t index_pos = 0;
};

constexpr std::size_t row_offset(int n) noexcept { return header_size + row_size * static_cast<std::size_t>(n); }
void write_row(layout::Bytes seg, int n, const Row& r) noexcept;
[[nodiscard]] Row read_row(layout::CBytes seg, int n) noexcept;
// The words of a row that only readers write (the listings leave them).
[[nodiscard]] std::int32_t chosen_stamp(layout::CBytes seg, int n) noexcept;
void set_chosen_stamp(layout::Bytes seg, int n, std::int32_t stamp) noexcept;
[[nodiscard]] std::uint8_t display_flag(layout::CBytes seg, int n) noexcept;
void set_display_flag(layout::Bytes seg, int n, std::uint8_t flag) noexcept;
// The name of a row (empty when it has none or it points outside the
// name area).
[[nodiscard]] std::string_view row_name(layout::CBytes seg, int n) noexcept;

// Why attaching failed.
enum class AttachError { none, shmget, shmat, semget };

// The segment a listing writes: the user interface's shared segment and
// semaphore, or a private image without a lock.
class Segment {
public:
    Segment() = default;
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // Key 0 with `private_for_zero` gives a private image; otherwise the
    // existing segment and one-semaphore set of those keys are attached
    // (never created).  `err` gets errno on failure.
    AttachError attach(key_t shm_key, key_t sem_key, bool private_for_zero, int& err);

    // The lock of the segment, shared with the screens: wait until the
    // semaphore is 0 and add 1.  The adjustment is undone by the kernel if
    // the process dies holding it, and SIGTERM stays blocked while held, so
    // a terminated writer never leaves a half-written row or a held lock.
    // false: the semaphore failed (errno set).
    [[nodiscard]] bool uilockit();
    [[nodiscard]] bool uiunlockit();

    // Clears the header and rows 1 .. 29,999 and makes row 0 the start
    // directory; published and used become 1.
    [[nodiscard]] bool begin(std::string_view start_dir, std::int32_t start_mark);
    // Adds one row; false when it no longer fits (nothing written) or the
    // lock failed (`lock_failed` then set).
    [[nodiscard]] bool add(std::string_view name, std::int32_t level, std::int32_t last, std::int32_t index_pos,
                           bool& lock_failed);
    // Sets the publish mark to the published count.
    [[nodiscard]] bool finish();

    layout::Bytes bytes() noexcept { return {base_, base_ ? segment_size : 0}; }
    bool is_private() const noexcept { return private_ != nullptr; }
    int semid() const noexcept { return semid_; }

    // Writes the image whole to a new file of mode 0644 (an old file of
    // the name is removed first; a link is never followed).  0 or errno.
    [[nodiscard]] int write_image(const std::string& path) const;

private:
    bool semop_retry(short delta_wait_then_add);
    std::uint8_t* base_ = nullptr;
    std::unique_ptr<std::uint8_t[]> private_;
    int semid_ = -1;
    std::int32_t name_pos_ = static_cast<std::int32_t>(segment_size);
    sigset_t saved_mask_{};
    bool held_ = false;
};

}  // namespace qor::dirseg
