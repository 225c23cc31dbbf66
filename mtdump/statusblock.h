// The binary run status block: 1,488 bytes made on request from the run's
// main segment and its drives' buffer segments.  The status server sends it
// to monitors, the job record takes slices of it, and the front end copies
// the same slices into the record of a run that died.  Host byte order; the
// sender converts what travels big-endian.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "common/bstat.h"
#include "common/layout.h"

namespace qor::dump {

namespace bstat = qor::bstat;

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

// The status text as of `now`: catalogue messages of `msg`, one a line.
[[nodiscard]] std::string status_text(const std::uint8_t* sm1, std::span<const std::uint8_t* const> sm2,
                                      std::time_t now);
// The directory part of a current file: the text before its last "/",
// unless that "/" is its first character (then the whole text).
[[nodiscard]] std::string directory_part(std::string_view file);

// The process's own forms, over the run's segments it holds.
[[nodiscard]] std::string getstatbuf();
// `length` receives 1488.
void getbstatbuf(std::span<std::uint8_t, bstat::kSize> block, int& length);

}  // namespace qor::dump
