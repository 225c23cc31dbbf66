// Time values: 32-bit seconds since 1 January 1970 UTC, the width every
// record of the system keeps them in.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Date format codes of a run (and the user interface's date order).
inline constexpr int date_mdy = 1;
inline constexpr int date_dmy = 2;
inline constexpr int date_ymd = 3;

// A time_t as the 32-bit time value of the records; values outside the
// 32-bit range give -1.
[[nodiscard]] std::int32_t time32(std::time_t t) noexcept;

// The current time as a 32-bit time value.
[[nodiscard]] std::int32_t now32() noexcept;

// A date typed by a user ("12/25/99", "25/12/1999 08:09:07"...) read in the
// date format code `format` (1 m/d/y, 2 d/m/y, other y/m/d) as local time.
// Only the first `length` characters are read.  A text without "/" is today
// at local midnight.  status 0 with the time value, or -1 (month or day 0,
// or a moment outside the 32-bit time range).
void datetime(std::string_view text, std::int32_t length, int format, std::int32_t& time_value,
              std::int32_t& status);

// The date and time of a version key (the text after its '<' or '>') read
// in date order `order` (1 m/d/y, 2 d/m/y, 3 y/m/d) as local time: fields
// cut at "/", ":" and blanks, two characters each, a year below 30 in
// 2000-2029; fields the text lacks are 0.
[[nodiscard]] std::int32_t key_date_time(std::string_view text, int order);

// The local time of `time_value` formatted with `format` in at most 29
// characters; empty when the value is 0 or less or the text does not fit.
[[nodiscard]] std::string kvlstrftime(const char* format, std::int32_t time_value);

// AOS/VS day number (1 January 1968 is day 1) and time of day in 2-second
// units, both of the local time of `time_value`.
[[nodiscard]] std::uint16_t get_vs_date(std::int32_t time_value) noexcept;
[[nodiscard]] std::uint16_t get_vs_time(std::int32_t time_value) noexcept;
