/*
 * Turns tables of big-endian words into host order in place; both public functions share one
 * template.
 */
#include "common/byteorder.h"

#include "common/layout.h"

int switchp() noexcept { return qor::layout::host_is_big ? 0 : 1; }

namespace {

template <class T>
void switch_words(T* words, std::int16_t count) noexcept {
    if (!switchp() || count < 1 || words == nullptr) return;
    // Reversing twice restores the old bytes, so each table must be passed just once.
    for (std::int16_t i = 0; i < count; ++i) words[i] = qor::layout::byteswap(words[i]);
}

}  // namespace

void switch_long(std::int32_t* words, std::int16_t count) noexcept { switch_words(words, count); }
void switch_short(std::int16_t* words, std::int16_t count) noexcept { switch_words(words, count); }
