// Splitting an argument block received from another host into words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Before the first '^' a blank, ',' or '^' separates words; from the first
// '^' on only ',' and '^' do.  A word that begins with '"' runs to the next
// '"' (the quotes are not part of it).  Returns 0, or -1 when the block holds
// more than `max_words` words (nothing is returned then).
[[nodiscard]] int fix_args(std::string_view block, std::size_t max_words, std::vector<std::string>& words);
