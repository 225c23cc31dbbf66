// What the filter dialogs of both definition editors check and store: a
// time bound as typed fields and as a time switch's value, the configured
// date order's label, and the checks of a typed date, size and path.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor::ui::filter {

// What a time bound compares: the file's last access, modification or
// status change.
inline constexpr std::int32_t kAccess = 1, kModification = 2, kStatusChange = 3;

// A date and time as typed: month, day, two-digit year, hour, minute,
// second.
using DateFields = std::array<std::string, 6>;

struct TimeBound {
    std::int32_t on = 0;
    std::int32_t kind = kModification;
    DateFields when;
};

// A time switch's value: the kind's marker, a blank and the local time of
// the fields in seconds since 1970 (a year below 30 is 2000 and later).
[[nodiscard]] std::string time_value(std::int32_t kind, const DateFields& when);
// A time switch's value from a time in seconds: the kind's marker ("-TLA",
// "-TLFSC", "-TLM"), a blank and the decimal seconds.
[[nodiscard]] std::string time_switch_value(std::int32_t kind, std::int64_t seconds);
// The label showing the configured date order: 504, 798 or 799.
[[nodiscard]] int date_order_label();
// The bound a time switch's value holds.
[[nodiscard]] TimeBound time_bound(std::string_view value);
// Today at 00:00:00.
[[nodiscard]] DateFields today();

// The checks of the dialogs' OK: 0, or the message to show.
// 487 a field left empty, 404 no such date, 511 no such time of day.
[[nodiscard]] int check_when(const DateFields& when);
// 487 empty, 555 more than 10 digits or above 2147483647; `value` set when 0.
[[nodiscard]] int check_size(std::string_view text, std::int64_t& value);
// 487 empty, 885 not beginning with "/".
[[nodiscard]] int check_path(std::string_view path);

}  // namespace qor::ui::filter
