// Which volume of a pool a dump may write onto.
#pragma once

#include <cstdint>

namespace qor::dump {

// Why a volume may not be written: checked in this order.
enum class VolRefusal : int { usable = 0, used = 1, full = 2, use_limit = 3 };

struct VolTests {
    bool used = true, full = true, uses = true;
    bool ignore_used = false;
};

// The rules over a volume record (type 47): used when its remaining
// capacity differs from its capacity, full below one million bytes left,
// at its limit when its use count reached the pool's maximum uses.
[[nodiscard]] int kvlCanWriteVol(const VolTests& tests, const std::uint8_t* volume);
// Whether a pool (record type 44) volume can be taken: not while a job
// holds it; a pool that allows used volumes lets them through unless
// `flag` is set.
[[nodiscard]] bool kvlisvolok(int flag, const std::uint8_t* volume, const std::uint8_t* pool);

}  // namespace qor::dump
