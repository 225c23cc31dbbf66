#include "common/dates.h"

#include <cstdlib>
#include <limits>

std::int32_t time32(std::time_t t) noexcept {
    if (t < std::numeric_limits<std::int32_t>::min() || t > std::numeric_limits<std::int32_t>::max()) return -1;
    return static_cast<std::int32_t>(t);
}

std::int32_t now32() noexcept { return time32(std::time(nullptr)); }

namespace {

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads a decimal number at pos; the end of the number is the first other
// character.  false when the number runs past `length`.
bool number_at(std::string_view s, std::size_t length, std::size_t& pos, long& value) noexcept {
    if (pos > length) return false;
    std::size_t i = pos;
    long v = 0;
    while (i < s.size() && digit(s[i])) {
        if (v < 100000000) v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (i > length) return false;
    value = v;
    pos = i;
    return true;
}

// At most two digits at pos (0 when there are none or pos is past the end).
long two_digits(std::string_view s, std::size_t pos) noexcept {
    long v = 0;
    for (std::size_t i = pos; i < pos + 2 && i < s.size() && digit(s[i]); ++i) v = v * 10 + (s[i] - '0');
    return v;
}

}  // namespace

void datetime(std::string_view text, std::int32_t length, int format, std::int32_t& time_value,
              std::int32_t& status) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    std::size_t len = length < 0 ? 0 : static_cast<std::size_t>(length);
    if (len > text.size()) len = text.size();

    std::tm tm{};
    tm.tm_isdst = -1;
    if (text.substr(0, len).find('/') == std::string_view::npos) {
        std::time_t now = std::time(nullptr);
        localtime_r(&now, &tm);
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        tm.tm_isdst = -1;
    } else {
        long n[3] = {0, 0, 0};
        std::size_t pos = 0;
        for (long& v : n) {
            if (!number_at(text, len, pos, v)) break;  // this and the rest stay 0
            ++pos;                                     // one separator
        }
        long month, day, year;
        if (format == date_mdy) {
            month = n[0], day = n[1], year = n[2];
        } else if (format == date_dmy) {
            day = n[0], month = n[1], year = n[2];
        } else {
            year = n[0], month = n[1], day = n[2];
        }
        if (month == 0 || day == 0) {
            status = -1;
            return;
        }
        if (year > 1900)
            year -= 1900;
        else if (year < 70)
            year += 100;
        tm.tm_year = static_cast<int>(year);
        tm.tm_mon = static_cast<int>(month - 1);
        tm.tm_mday = static_cast<int>(day);
        if (pos < len) {
            std::string_view head = text.substr(0, len);
            tm.tm_hour = static_cast<int>(two_digits(head, pos));
            tm.tm_min = static_cast<int>(two_digits(head, pos + 3));
            tm.tm_sec = static_cast<int>(two_digits(head, pos + 6));
        }
    }
    // A date the calendar does not have (month 13, 30 February, hour 25)
    // is refused rather than carried over into the next month or day.
    const std::tm asked = tm;
    // A moment outside the 32-bit time range cannot be kept in a record.
    std::time_t t = std::mktime(&tm);
    if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
        asked.tm_hour > 23 || asked.tm_min > 59 || asked.tm_sec > 59) {
        status = -1;
        return;
    }
    if (t == static_cast<std::time_t>(-1) || t < std::numeric_limits<std::int32_t>::min() ||
        t > std::numeric_limits<std::int32_t>::max()) {
        status = -1;
        return;
    }
    time_value = static_cast<std::int32_t>(t);
    status = 0;
}

std::string kvlstrftime(const char* format, std::int32_t time_value) {
    if (time_value <= 0) return {};
    std::time_t t = time_value;
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return {};
    char buf[30];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

namespace {

// The value moved to local wall-clock time by the zone's whole-hour offset.
std::int64_t local_value(std::int32_t time_value) noexcept {
    std::time_t t = time_value;
    std::tm lt{}, ut{};
    localtime_r(&t, &lt);
    gmtime_r(&t, &ut);
    int lh = lt.tm_hour, uh = ut.tm_hour;
    auto key = [](const std::tm& x) { return (x.tm_year * 13 + x.tm_mon) * 32 + x.tm_mday; };
    if (key(lt) > key(ut))
        lh += 24;
    else if (key(ut) > key(lt))
        uh += 24;
    return static_cast<std::int64_t>(time_value) + static_cast<std::int64_t>(lh - uh) * 3600;
}

// Days and seconds of day are counted downwards for local times before
// 1970 too, so that 31 December 1969 19:00 is day 731 at 19:00.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept { return a / b - (a % b < 0 ? 1 : 0); }

}  // namespace

std::uint16_t get_vs_date(std::int32_t time_value) noexcept {
    return static_cast<std::uint16_t>(floor_div(local_value(time_value) + 86400, 86400) + 731);
}

std::uint16_t get_vs_time(std::int32_t time_value) noexcept {
    std::int64_t v = local_value(time_value);
    return static_cast<std::uint16_t>((v - floor_div(v, 86400) * 86400) / 2);
}

std::int32_t key_date_time(std::string_view text, int order) {
    int fields[6] = {};
    std::size_t at = 0;
    for (int n = 0; n < 6 && at < text.size(); ++n) {
        while (at < text.size() && text[at] == ' ') ++at;
        std::string digits;
        while (at < text.size() && text[at] != '/' && text[at] != ':' && text[at] != ' ') {
            if (digits.size() < 2) digits += text[at];
            ++at;
        }
        if (at < text.size()) ++at;  // the separator
        fields[n] = std::atoi(digits.c_str());
    }
    int month = fields[0], day = fields[1], year = fields[2];
    if (order == date_dmy) {
        day = fields[0];
        month = fields[1];
    } else if (order == date_ymd) {
        year = fields[0];
        month = fields[1];
        day = fields[2];
    }
    std::tm tm{};
    tm.tm_year = year < 30 ? year + 100 : year;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = fields[3];
    tm.tm_min = fields[4];
    tm.tm_sec = fields[5];
    tm.tm_isdst = -1;
    return time32(std::mktime(&tm));
}
