// The entry types of the dump's file list (what the walk hands to the file
// readers), which the filters judge entries by.
#pragma once

#include <cstdint>

namespace qor::dump {

inline constexpr std::int32_t fl_symlink = 0;
inline constexpr std::int32_t fl_hardlink = 1;
inline constexpr std::int32_t fl_end_dir = 6;
inline constexpr std::int32_t fl_end_list = 7;
inline constexpr std::int32_t fl_directory = 12;
inline constexpr std::int32_t fl_file = 64;
inline constexpr std::int32_t fl_other = -1;
inline constexpr std::int32_t fl_raw = 100;
inline constexpr std::int32_t fl_fifo = 101;
inline constexpr std::int32_t fl_copy = 102;

}  // namespace qor::dump
