// Byte-order helpers for the system's big-endian data files (catalogues,
// help file): tables are read as they stand and then turned into host order
// in place.
#pragma once

#include <cstdint>

// 1 when integers in the system's files must have their bytes reversed on
// this host (the host is not big-endian), else 0.
[[nodiscard]] int switchp() noexcept;

// Reverse the byte order of `count` 32-bit / 16-bit words in place when
// switchp() is 1; a count below 1 leaves the words alone.
void switch_long(std::int32_t* words, std::int16_t count) noexcept;
void switch_short(std::int16_t* words, std::int16_t count) noexcept;
