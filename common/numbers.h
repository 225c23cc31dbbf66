// Integers and doubles as text, large counts as two words, durations as
// words, and word scanning of command texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Decimal text of a value that is 0 or more into `text` (at least 11 bytes);
// a negative value gives the empty text.
void itoa(std::int32_t value, char* text) noexcept;

// A double as a whole number ("%.0f"); values below 1 give "0".
[[nodiscard]] std::string dtoa(double value);

// A large count as the two words {high, low} of records and messages:
// value = high x 1,000,000 + low; low carries the sign, or high when low is 0.
// Values whose high word would not fit give 0 and 0.
void fp_to_hl(double value, std::int32_t& high, std::int32_t& low) noexcept;
[[nodiscard]] double hl_to_fp(std::int32_t high, std::int32_t low) noexcept;

// A duration in hundredths of a second as words: "None", ".5 second ",
// "1 minute 1 second ", "2 hours " ...
[[nodiscard]] std::string hms(std::int32_t duration);

// The larger of the two values.
[[nodiscard]] std::int32_t max(const std::int32_t* a, const std::int32_t* b) noexcept;

// The text with a..z turned into A..Z.
[[nodiscard]] std::string upper(std::string_view source);

// From text[position]: skips tabs, newlines, vertical tabs, form feeds and
// blanks, then takes the word up to the next such character.  Returns the
// word's length and moves position past it; 0 (position unchanged) when
// there is no word.
[[nodiscard]] std::int32_t getarg(std::string_view text, std::int32_t& position, std::string& word);
