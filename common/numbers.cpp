/*
 * Conversions without shared state: numbers to text, large counts to and from a pair of words in
 * base 1,000,000, durations to words, and the cutting of words out of a text. fp_to_hl and
 * hl_to_fp undo each other for whole values that fit, so both must agree on which word carries the
 * sign. getarg keeps its place in the caller's position, so a text is read word by word by calling
 * it again until it returns 0.
 */
#include "common/numbers.h"

#include <cmath>
#include <cstdio>

void itoa(std::int32_t value, char* text) noexcept {
    if (value < 0) {
        text[0] = '\0';
        return;
    }
    // The largest value, 2147483647, has 10 digits; they come out last digit first and are turned
    // round below.
    char digits[11];
    int n = 0;
    auto v = static_cast<std::uint32_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\0';
}

std::string dtoa(double value) {
    if (!(value >= 1)) return "0";  // below 1, and not a number
    // This call only measures; the second one writes, and its end mark falls on the string's own
    // terminator.
    int len = std::snprintf(nullptr, 0, "%.0f", value);
    std::string s(static_cast<std::size_t>(len), '\0');
    std::snprintf(s.data(), s.size() + 1, "%.0f", value);
    return s;
}

void fp_to_hl(double value, std::int32_t& high, std::int32_t& low) noexcept {
    high = 0;
    low = 0;
    if (std::isnan(value)) return;
    const std::int32_t sign = value > 0 ? 1 : -1;
    const double v = std::floor(std::fabs(value));
    if (v < 1000000.0) {
        low = static_cast<std::int32_t>(v);
    } else if (v / 1000000.0 > 2147483647.0) {
        return;
    } else {
        high = static_cast<std::int32_t>(std::trunc(v / 1000000.0));
        low = static_cast<std::int32_t>(std::trunc(v - static_cast<double>(high) * 1000000.0));
    }
    // One word alone carries the sign: -1,500,000 becomes high 1 and low -500000, while -2,000,000
    // becomes high -2 and low 0.
    if (low != 0)
        low *= sign;
    else if (high != 0)
        high *= sign;
}

double hl_to_fp(std::int32_t high, std::int32_t low) noexcept {
    double h = high, l = low, sign = 1;
    if (l < 0) {
        sign = -1;
        l = -l;
    } else if (h < 0) {
        sign = -1;
        h = -h;
    }
    return (h * 1000000.0 + l) * sign;
}

std::string hms(std::int32_t duration) {
    if (duration <= 0) return "None";
    if (duration < 100) return "." + std::to_string(duration) + " second ";
    std::int32_t secs = duration / 100;
    // Example: 366100 hundredths are 3661 seconds, which split into 1 hour, 1 minute and 1 second;
    // parts that are 0 are left out below.
    const std::int32_t parts[3] = {secs / 3600, secs / 60 % 60, secs % 60};
    static const char* const one[3] = {" hour ", " minute ", " second "};
    static const char* const many[3] = {" hours ", " minutes ", " seconds "};
    std::string out;
    for (int i = 0; i < 3; ++i) {
        if (parts[i] <= 0) continue;
        out += std::to_string(parts[i]);
        out += parts[i] == 1 ? one[i] : many[i];
    }
    return out;
}

std::int32_t max(const std::int32_t* a, const std::int32_t* b) noexcept { return *a > *b ? *a : *b; }

std::string upper(std::string_view source) {
    std::string out(source);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

namespace {

// A carriage return is not among these, so it stays part of a word.
bool white(char c) noexcept { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == ' '; }

}  // namespace

std::int32_t getarg(std::string_view text, std::int32_t& position, std::string& word) {
    if (position < 0) return 0;
    auto i = static_cast<std::size_t>(position);
    while (i < text.size() && text[i] != '\0' && white(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != '\0' && !white(text[i])) ++i;
    // A NUL inside the text ends the scan like the end of the text; word is left untouched when
    // nothing is found.
    if (i == start) return 0;
    word.assign(text.substr(start, i - start));
    position = static_cast<std::int32_t>(i);
    return static_cast<std::int32_t>(i - start);
}
