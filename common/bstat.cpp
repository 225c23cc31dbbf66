/*
 * Reverses four bytes at a time in place, over offset ranges that step around the state byte and
 * texts.
 */
#include "common/bstat.h"

#include <bit>

namespace {

void swap_word(std::uint8_t* p) noexcept {
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
}

}  // namespace

void kvlFlipBstat(qor::bstat::Block block) noexcept {
    namespace B = qor::bstat;
    if constexpr (std::endian::native == std::endian::big) return;  // the host order travels as it is
    std::uint8_t* b = block.data();
    swap_word(b + B::zero.off);
    for (std::size_t off = B::volume.off; off < B::current_file.off; off += 4) swap_word(b + off);
    // Turns 174 words, offsets 280 to 972, so the drive table and the unnamed bytes 332 to 843 are
    // swapped too.
    for (std::size_t off = B::looked_at2.off; off < B::request_text.off; off += 4) swap_word(b + off);
}
