// Name components with wildcards, as templates write them.
//
// A compiled component is a sequence of tokens: a literal byte, `any_run`
// (a run of zero or more characters) or `any_one` (exactly one character).
// Keeping the wildcards as tokens rather than as in-band byte codes means a
// file name may hold any byte at all and still be matched literally.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qor {

using GlobToken = std::int16_t;  // 0..255 a literal byte, or one of the two below
inline constexpr GlobToken any_run = -1;
inline constexpr GlobToken any_one = -2;

using Glob = std::vector<GlobToken>;

// True when `name` as a whole matches `pattern`.  Linear in the name for
// patterns without a run token; never worse than pattern x name.
[[nodiscard]] bool glob_match(std::span<const GlobToken> pattern, std::string_view name) noexcept;

// True when the pattern holds no wildcard token.
[[nodiscard]] bool glob_is_plain(std::span<const GlobToken> pattern) noexcept;

}  // namespace qor
