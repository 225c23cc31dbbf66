// The binary run status block: 1,488 bytes made on request from the run's
// main segment and its drives' buffer segments.  The status server sends it
// to monitors, the job record takes slices of it, and the front end copies
// the same slices into the record of a run that died.  Host byte order; the
// sender converts what travels big-endian.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>

#include "common/layout.h"

namespace qor::dump {

namespace bstat {
using I32 = layout::Field<std::int32_t>;
inline constexpr std::size_t kSize = 1488;
inline constexpr I32 zero{0};
inline constexpr std::size_t run_state = 4;  // one byte: the state's low byte
inline constexpr I32 volume{8};
inline constexpr I32 tape_file{12};
inline constexpr I32 block{16};
inline constexpr layout::Text current_file{24, 256};
inline constexpr I32 looked_at2{280};
inline constexpr I32 directories{284};
inline constexpr I32 looked_at{288};
inline constexpr I32 read_millions{292}, read_rest{296};
inline constexpr I32 written_millions{300}, written_rest{304};
inline constexpr I32 description_bytes{308};
inline constexpr I32 framing_bytes{312};
inline constexpr I32 volume_wait{316};
inline constexpr I32 elapsed{320};
inline constexpr I32 saved_millions{324}, saved_rest{328};
inline constexpr I32 drives{844};
inline constexpr layout::Table drive_states{848, 4, 32};
inline constexpr layout::Text request_text{976, 512};
static_assert(request_text.end() == kSize);

// Drive states.
inline constexpr std::int32_t kDriveDone = 1, kDriveActive = 2, kDrivePremounted = 3;
}  // namespace bstat

// The run totals summed over the drives that count (every drive in a
// parallel run, the first alone in a serial one).
struct RunTotals {
    std::int32_t directories = 0, looked_at = 0, dirs_skipped = 0, files_skipped = 0;
    double bytes_read = 0, bytes_saved = 0, bytes_written = 0;
    std::int32_t description_bytes = 0, looked_at2 = 0, framing_bytes = 0;
};
[[nodiscard]] RunTotals sum_drive_statistics(const std::uint8_t* sm1, std::span<const std::uint8_t* const> sm2);

// Fills `block` from the main segment and the drives' buffer segments (a
// missing segment counts as zeros) as of `now`.
void make_status_block(const std::uint8_t* sm1, std::span<const std::uint8_t* const> sm2, std::time_t now,
                       std::span<std::uint8_t, bstat::kSize> block);

// The engine's form, over its own segments; `length` receives 1488.
void getbstatbuf(std::span<std::uint8_t, bstat::kSize> block, int& length);

}  // namespace qor::dump
