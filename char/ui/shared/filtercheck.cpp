/*
 * Converts time bounds between six typed text fields and the text of a time switch, and checks
 * typed dates, sizes and paths. time_value turns fields into local seconds and leaves the
 * formatting to time_switch_value; time_bound parses such a text back into fields. The checks
 * return 0 or a message number, and check_when belongs before time_value, which does no range
 * checks itself.
 */
#include "char/ui/shared/filtercheck.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "char/defs/privilege.h"

namespace qor::ui::filter {

namespace {

constexpr int kEmpty = 487, kNoSuchDate = 404, kNoSuchTime = 511, kTooLarge = 555, kNotAbsolute = 885;
constexpr std::int64_t kLargestSize = 2147483647;
constexpr std::size_t kSizeDigits = 10;
constexpr int kCentury = 30;
constexpr const char *kAccessMarker = "-TLA", *kChangeMarker = "-TLFSC", *kModifyMarker = "-TLM";

std::string two_digits(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

int number(const std::string& field) { return std::atoi(field.c_str()); }

// Enough for two-digit years, which stand for 1930 to 2029: the only century year among them,
// 2000, is a leap year.
bool leap(int year) { return year % 4 == 0; }

int days_in(int month, int year) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `month` must be 1 to 12, as it indexes the table.
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

DateFields fields_of(std::time_t t, bool midnight) {
    std::tm tm{};
    localtime_r(&t, &tm);
    if (midnight) tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    return {two_digits(tm.tm_mon + 1), two_digits(tm.tm_mday), two_digits(tm.tm_year % 100),
            two_digits(tm.tm_hour),    two_digits(tm.tm_min),  two_digits(tm.tm_sec)};
}

}  // namespace

DateFields today() { return fields_of(std::time(nullptr), true); }

std::string time_value(std::int32_t kind, const DateFields& when) {
    std::tm tm{};
    tm.tm_mon = number(when[0]) - 1;
    tm.tm_mday = number(when[1]);
    const int year = number(when[2]);
    // tm_year counts from 1900: 29 becomes 129, the year 2029, while 30 stays 30, the year 1930.
    tm.tm_year = year < kCentury ? 100 + year : year;
    tm.tm_hour = number(when[3]);
    tm.tm_min = number(when[4]);
    tm.tm_sec = number(when[5]);
    tm.tm_isdst = -1;  // the rules of that day
    return time_switch_value(kind, static_cast<std::int64_t>(std::mktime(&tm)));
}

std::string time_switch_value(std::int32_t kind, std::int64_t seconds) {
    // Any kind other than access and status change gets the modification marker, matching the
    // fallback in time_bound.
    const char* marker = kind == kAccess ? kAccessMarker : kind == kStatusChange ? kChangeMarker : kModifyMarker;
    return std::string(marker) + " " + std::to_string(static_cast<long long>(seconds));
}

int date_order_label() {
    constexpr int kMonthDayYear = 504, kDayMonthYear = 798, kYearMonthDay = 799;
    return defs::dateorderind == 2 ? kDayMonthYear : defs::dateorderind == 3 ? kYearMonthDay : kMonthDayYear;
}

TimeBound time_bound(std::string_view value) {
    TimeBound b;
    b.on = 1;
    const std::size_t blank = value.find(' ');
    const std::string_view marker = value.substr(0, blank);
    b.kind = marker == kAccessMarker ? kAccess : marker == kChangeMarker ? kStatusChange : kModification;
    // Without a blank there are no seconds: the empty text parses as 0, and the fields show the
    // start of 1970 in local time.
    const std::string seconds = blank == std::string_view::npos ? "" : std::string(value.substr(blank + 1));
    b.when = fields_of(static_cast<std::time_t>(std::strtoll(seconds.c_str(), nullptr, 10)), false);
    return b;
}

int check_when(const DateFields& when) {
    for (const std::string& f : when)
        if (f.empty()) return kEmpty;
    const int month = number(when[0]), day = number(when[1]), year = number(when[2]);
    // The day test comes last because days_in needs a month already known to be in range. Day 29
    // of month 2 passes for year 24, but for year 23 the limit is 28 and the result is 404.
    if (year < 0 || year > 99 || month < 1 || month > 12 || day < 1 || day > days_in(month, year)) return kNoSuchDate;
    if (number(when[3]) > 23 || number(when[4]) > 59 || number(when[5]) > 59) return kNoSuchTime;
    return 0;
}

int check_size(std::string_view text, std::int64_t& value) {
    if (text.empty()) return kEmpty;
    // The length limit keeps the number well inside 64 bits, so strtoll can't overflow; 2147483648
    // has ten digits and is refused by the next test. `value` is left untouched on every refusal.
    if (text.size() > kSizeDigits || text.find_first_not_of("0123456789") != std::string_view::npos) return kTooLarge;
    const std::int64_t v = std::strtoll(std::string(text).c_str(), nullptr, 10);
    if (v > kLargestSize) return kTooLarge;
    value = v;
    return 0;
}

int check_path(std::string_view path) {
    if (path.empty()) return kEmpty;
    return path.front() == '/' ? 0 : kNotAbsolute;
}

}  // namespace qor::ui::filter
