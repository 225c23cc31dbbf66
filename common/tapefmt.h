// Volume format codes: what the run's main segments, the job records and the
// tapeformat switch's keywords keep for the kind of volume written or read.
#pragma once

#include <cstdint>

namespace qor {

enum TapeFormat : std::int32_t {
    fmt_label = -2,        // a tape label block (restore: skipped; also "not known yet")
    fmt_tar = 1,           // ustar
    fmt_cpio = 2,          // binary cpio, big-endian headers
    fmt_aosvs = 3,
    fmt_native = 4,        // the system's own stream records
    fmt_cpio_ascii = 5,    // "070707" headers
    fmt_cpio_swapped = 6,  // binary cpio, little-endian headers
    fmt_fbackup = 7,       // read only
};

// Any of the three cpio forms.
[[nodiscard]] constexpr bool cpio_form(std::int32_t f) noexcept {
    return f == fmt_cpio || f == fmt_cpio_ascii || f == fmt_cpio_swapped;
}
// An archive other programs read: tar or a cpio form.
[[nodiscard]] constexpr bool foreign_archive(std::int32_t f) noexcept { return f == fmt_tar || cpio_form(f); }
// The binary cpio forms, one per byte order.
[[nodiscard]] constexpr bool binary_cpio(std::int32_t f) noexcept { return f == fmt_cpio || f == fmt_cpio_swapped; }
// The binary cpio form of the other byte order.
[[nodiscard]] constexpr std::int32_t other_byte_order(std::int32_t f) noexcept {
    return f == fmt_cpio ? fmt_cpio_swapped : fmt_cpio;
}

}  // namespace qor
