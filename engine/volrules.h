// Which volume of a pool a dump may write onto.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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


// The number after `highest`, a name of the pool made of `prefix` and
// digits, as "%03i": 1 after 999 or after four digits or more; empty when
// the name is not the prefix followed by digits.
[[nodiscard]] std::string get_next_volume_name_number(std::string_view highest, std::string_view prefix);
// The name a new volume of the pool gets: the prefix and the number after
// the highest name, or, when that name is taken, the first free one after
// it (wrapping from 999 to 001).  None when all 999 names are taken.
[[nodiscard]] std::optional<std::string> next_pool_volume_name(std::string_view prefix, std::string_view highest,
                                                               const std::set<std::string, std::less<>>& taken);

}  // namespace qor::dump
