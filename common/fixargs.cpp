/*
 * Cuts the block into words in one pass from left to right, ending at the first unquoted NUL or
 * the block's end.
 */
#include "common/fixargs.h"

int fix_args(std::string_view block, std::size_t max_words, std::vector<std::string>& words) {
    words.clear();
    bool caret_seen = false;
    // Reads caret_seen by reference, so the first '^' changes the rule for what follows: a b^c d,e
    // gives "a", "b", "c d" and "e".
    auto separator = [&](char c) { return c == ',' || c == '^' || (!caret_seen && c == ' '); };
    std::size_t i = 0;
    const std::size_t n = block.size();
    while (i < n && block[i] != '\0') {
        char c = block[i];
        if (separator(c)) {
            if (c == '^') caret_seen = true;
            ++i;
            continue;
        }
        std::string word;
        if (c == '"') {
            std::size_t close = block.find('"', i + 1);
            if (close == std::string_view::npos) close = n;
            word.assign(block.substr(i + 1, close - i - 1));
            i = close < n ? close + 1 : n;
        } else {
            // A quote met after a word's first character is kept as ordinary text.
            std::size_t j = i;
            while (j < n && block[j] != '\0' && !separator(block[j])) ++j;
            word.assign(block.substr(i, j - i));
            i = j;
        }
        // Tested before adding, so exactly max_words words still pass.
        if (words.size() == max_words) {
            words.clear();
            return -1;
        }
        words.push_back(std::move(word));
    }
    return 0;
}
