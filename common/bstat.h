// The binary run status block: 1,488 bytes that both engines' status servers
// answer to "BINARYSTATUS" and that the job records take slices of.  It is
// filled in host order; before it travels, its integer words are turned to
// big-endian (kvlFlipBstat), the run-state byte and the texts stay as they
// are.
#pragma once

#include <cstdint>
#include <span>

#include "common/layout.h"

namespace qor::bstat {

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
static_assert(current_file.off == 24 && current_file.end() == looked_at2.off);
static_assert(drive_states.end() == request_text.off);

// Drive (or unit) states.
inline constexpr std::int32_t kDriveDone = 1, kDriveActive = 2, kDrivePremounted = 3;

using Block = std::span<std::uint8_t, kSize>;

}  // namespace qor::bstat

// Swaps the byte order of the block's integer words in place: word 0, words
// 2 to 5 and every word from byte 280 up to the request text.  Applied to a
// host-order block on a little-endian host it gives the travelling form,
// and applied again the host form.
void kvlFlipBstat(qor::bstat::Block block) noexcept;
