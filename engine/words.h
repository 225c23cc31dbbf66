// Splitting command and file texts into words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::dump {

// White space: blank, tab, newline, vertical tab, form feed, carriage return.
[[nodiscard]] inline bool is_white(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The words of `text`, separated by white space and any of `extra`.
[[nodiscard]] inline std::vector<std::string> split_words(std::string_view text, std::string_view extra = {}) {
    std::vector<std::string> out;
    auto sep = [&](char c) { return is_white(c) || extra.find(c) != std::string_view::npos; };
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && sep(text[i])) ++i;
        std::size_t b = i;
        while (i < text.size() && !sep(text[i])) ++i;
        if (i > b) out.emplace_back(text.substr(b, i - b));
    }
    return out;
}

}  // namespace qor::dump
