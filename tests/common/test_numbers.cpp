/*
 * Tables of inputs and expected results pin down the conversions between numbers, text, durations
 * and dates. The date results depend on the process's TZ variable, so each date test first sets a
 * zone with a guard object and only then converts or reads back a time. The guard changes state
 * the whole process shares, so its scope must enclose both steps, and two guards must not overlap
 * in different threads. Result variables often start at odd values, so that a function that writes
 * nothing is caught.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/dates.h"
#include "common/numbers.h"

namespace {

// Fixes the time zone for one scope.
class TzGuard {
public:
    explicit TzGuard(const char* tz) {
        // The old value is copied into a string because the pointer from getenv may no longer be
        // valid after setenv. The flag tells a TZ that was unset from one that was set to an empty
        // text, which the C library treats differently.
        if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
        setenv("TZ", tz, 1);
        // The C library keeps the zone it last parsed, and localtime_r need not look at TZ again
        // by itself. Without this call a conversion could still use the former zone.
        tzset();
    }
    ~TzGuard() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

// Breaks a time down in the zone in force at the call, so it must run while the test's guard is
// alive.
std::tm local(std::int32_t t) {
    std::time_t v = t;
    std::tm tm{};
    localtime_r(&v, &tm);
    return tm;
}

}  // namespace

TEST(Numbers, Itoa) {
    struct Case {
        std::int32_t v;
        // A negative number gives an empty text. The lowest value is written as a subtraction
        // because 2147483648 does not fit an int literal.
        const char* expect;
    } cases[] = {{0, "0"}, {7, "7"}, {2147483647, "2147483647"}, {-1, ""}, {-2147483647 - 1, ""}};
    for (auto& c : cases) {
        // Ten digits of 2147483647 and the closing zero fill this exactly. The filler shows a
        // missing terminator, and that the empty result is really written.
        char buf[11];
        std::memset(buf, 'x', sizeof buf);
        itoa(c.v, buf);
        EXPECT_STREQ(buf, c.expect) << c.v;
    }
}

TEST(Numbers, Dtoa) {
    struct Case {
        double v;
        const char* expect;
    } cases[] = {{0.999, "0"}, {-5, "0"}, {1.6, "2"}, {1, "1"}, {12345678901.0, "12345678901"}, {1e300, ""}};
    for (auto& c : cases) {
        // An empty expectation marks the value too long to spell out: 1e300 has 301 digits before
        // the point, so only the length is compared.
        if (*c.expect == 0) {
            EXPECT_EQ(dtoa(c.v).size(), 301u);  // no fixed buffer limits it
        } else {
            EXPECT_EQ(dtoa(c.v), c.expect) << c.v;
        }
    }
}

TEST(Numbers, LargeCountsAsTwoWords) {
    // The high word counts millions and the low word the rest. A negative value carries its sign
    // on the low word, as -3000005 gives 3 and -5; when the rest is 0 the high word carries it, as
    // -3000000 gives -3 and 0. Fractions are cut toward zero.
    struct Case {
        double v;
        std::int32_t high, low;
        double back;
    } cases[] = {
        {-3000005, 3, -5, -3000005},
        {-3000000, -3, 0, -3000000},
        {0.5, 0, 0, 0},
        {0, 0, 0, 0},
        {999999.9, 0, 999999, 999999},
        {1000000, 1, 0, 1000000},
        {2147483647000000.0, 2147483647, 0, 2147483647000000.0},
        {2147483647000001.0, 0, 0, 0},  // the high word would exceed its range
        {-7.9, 0, -7, -7},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.v);
        std::int32_t h = 99, l = 99;
        fp_to_hl(c.v, h, l);
        EXPECT_EQ(h, c.high);
        EXPECT_EQ(l, c.low);
        // The way back starts from the computed words, so the lost fraction stays lost: 999999.9
        // returns as 999999.
        EXPECT_EQ(hl_to_fp(h, l), c.back);
    }
    // The lowest 32-bit value has no positive counterpart in 32 bits, so changing its sign must
    // not happen in integer arithmetic.
    EXPECT_EQ(hl_to_fp(0, -2147483647 - 1), -2147483648.0);
}

TEST(Numbers, DurationsInWords) {
    // Durations are in hundredths of a second: 366100 is 360000 + 6000 + 100, an hour, a minute
    // and a second. Units that come to zero are left out, a fraction shows only below one second,
    // and each unit is followed by a blank.
    struct Case {
        std::int32_t d;
        const char* expect;
    } cases[] = {
        {0, "None"},
        {-5, "None"},
        {5, ".5 second "},
        {50, ".50 second "},
        {99, ".99 second "},
        {100, "1 second "},
        {250, "2 seconds "},
        {6100, "1 minute 1 second "},
        {12000, "2 minutes "},
        {360000, "1 hour "},
        {366100, "1 hour 1 minute 1 second "},
        {3 * 360000 + 5900, "3 hours 59 seconds "},
    };
    for (auto& c : cases) EXPECT_EQ(hms(c.d), c.expect) << c.d;
}

TEST(Numbers, MaxUpperGetarg) {
    std::int32_t a = 3, b = -4;
    EXPECT_EQ(max(&a, &b), 3);
    EXPECT_EQ(max(&b, &a), 3);
    // The last byte lies outside ASCII and must come back unchanged.
    EXPECT_EQ(upper("ab-Z_9\xe4"), "AB-Z_9\xe4");

    // The position is both input and output: blanks are skipped from there and it ends just past
    // the word. In the third row five blanks precede the word, so it covers 5 to 8 and the
    // position becomes 9. When no word is found the position stays where it was.
    struct Case {
        const char* text;
        std::int32_t pos;
        std::int32_t len;
        const char* word;
        std::int32_t after;
    } cases[] = {
        {"   ", 0, 0, "", 0},
        {"", 0, 0, "", 0},
        {" \t\n\v\fword rest", 0, 4, "word", 9},
        {"one two", 3, 3, "two", 7},
        {"one", 3, 0, "", 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::int32_t pos = c.pos;
        std::string word = "";
        EXPECT_EQ(getarg(c.text, pos, word), c.len);
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(pos, c.after);
    }
}

TEST(Dates, DatetimeReadsTypedDates) {
    TzGuard tz("EST5EDT,M3.2.0,M11.1.0");
    struct Case {
        const char* text;
        int format;
        int year, month, day, hour, min, sec;  // year 0: status -1
    } cases[] = {
        {"12/25/99", date_mdy, 1999, 12, 25, 0, 0, 0},
        {"12/25/99 08:09:07", date_mdy, 1999, 12, 25, 8, 9, 7},
        {"7/4/2001 23:05", date_mdy, 2001, 7, 4, 23, 5, 0},  // summer time
        {"25/12/1999", date_dmy, 1999, 12, 25, 0, 0, 0},
        {"2003-01-02", date_ymd, 2003, 1, 2, 0, 0, 0},  // no slash: today
        {"03/01/02", date_ymd, 2003, 1, 2, 0, 0, 0},
        {"1/2/69", date_mdy, 2069, 1, 2, 0, 0, 0},  // beyond the 32-bit range
        {"1/2/70", date_mdy, 1970, 1, 2, 0, 0, 0},
        {"00/25/99", date_mdy, 0, 0, 0, 0, 0, 0},
        {"12/00/99", date_mdy, 0, 0, 0, 0, 0, 0},
        {"12/25", date_mdy, 2000, 12, 25, 0, 0, 0},
        // Dates the calendar does not have are refused, not carried over.
        {"13/45/26", date_mdy, 0, 0, 0, 0, 0, 0},
        {"02/30/26", date_mdy, 0, 0, 0, 0, 0, 0},
        {"99/99/99", date_mdy, 0, 0, 0, 0, 0, 0},
        {"00/10/26", date_mdy, 0, 0, 0, 0, 0, 0},
        {"02/29/27", date_mdy, 0, 0, 0, 0, 0, 0},
        {"30/02/26", date_dmy, 0, 0, 0, 0, 0, 0},
        {"12/25/99 25:00", date_mdy, 0, 0, 0, 0, 0, 0},
        {"02/29/28", date_mdy, 2028, 2, 29, 0, 0, 0},
        {"12/31/99", date_mdy, 1999, 12, 31, 0, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        // A refused date must leave the time at -7 and still replace the status.
        std::int32_t t = -7, status = 7;
        datetime(text, static_cast<std::int32_t>(text.size()), c.format, t, status);
        // The expected day moves with the clock, so this row is compared with today's date and
        // local midnight instead of its own columns.
        if (std::string(c.text) == "2003-01-02") {
            ASSERT_EQ(status, 0);
            std::tm now = local(now32()), got = local(t);
            EXPECT_EQ(got.tm_yday, now.tm_yday);
            EXPECT_EQ(got.tm_hour + got.tm_min + got.tm_sec, 0);
            continue;
        }
        // The 2069 row keeps the date its text names, but seconds since 1970 pass the 32-bit range
        // in January 2038, so it is refused like the rows with year 0.
        if (c.year == 0 || c.year > 2038) {
            EXPECT_EQ(status, -1);
            EXPECT_EQ(t, -7);
            continue;
        }
        ASSERT_EQ(status, 0);
        std::tm got = local(t);
        EXPECT_EQ(got.tm_year + 1900, c.year);
        EXPECT_EQ(got.tm_mon + 1, c.month);
        EXPECT_EQ(got.tm_mday, c.day);
        EXPECT_EQ(got.tm_hour, c.hour);
        EXPECT_EQ(got.tm_min, c.min);
        EXPECT_EQ(got.tm_sec, c.sec);
    }
}

TEST(Dates, DatetimeKeepsTheWallClockInBothSeasons) {
    // In a TZ text the offset counts westward, so -1 means one hour ahead of UTC.
    TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
    std::int32_t winter = 0, summer = 0, s1 = 1, s2 = 1;
    datetime("01/15/05 10:30:00", 17, date_mdy, winter, s1);
    datetime("07/15/05 10:30:00", 17, date_mdy, summer, s2);
    ASSERT_EQ(s1, 0);
    ASSERT_EQ(s2, 0);
    EXPECT_EQ(local(winter).tm_hour, 10);
    EXPECT_EQ(local(summer).tm_hour, 10);
    EXPECT_EQ(local(winter).tm_isdst, 0);
    EXPECT_EQ(local(summer).tm_isdst, 1);
    // UTC 09:30 in winter, 08:30 in summer.
    EXPECT_EQ(winter % 86400, 9 * 3600 + 1800);
    EXPECT_EQ(summer % 86400, 8 * 3600 + 1800);
    // Only the given length is read: the year's digits run past it.
    std::int32_t t = 0, st = 1;
    datetime("12/25/1999", 8, date_mdy, t, st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(local(t).tm_year + 1900, 2000);
}

TEST(Dates, Strftime) {
    TzGuard tz("UTC0");
    EXPECT_EQ(kvlstrftime("%m/%d/%y  %X", 946782245), "01/02/00  03:04:05");
    EXPECT_EQ(kvlstrftime("%Y", 0), "");
    EXPECT_EQ(kvlstrftime("%Y", -5), "");
    // A result of 28 characters still comes back whole.
    EXPECT_EQ(kvlstrftime("%Y%Y%Y%Y%Y%Y%Y", 946782245), "2000200020002000200020002000");
    EXPECT_EQ(kvlstrftime("%Y%Y%Y%Y%Y%Y%Y%Y", 946782245), "");  // 32 characters do not fit
}

TEST(Dates, AosvsDaysAndTimes) {
    {
        TzGuard tz("UTC0");
        // Day 732 is 1 January 1970, which makes 1 January 1968 day 1.
        EXPECT_EQ(get_vs_date(0), 732);
        EXPECT_EQ(get_vs_date(86399), 732);
        EXPECT_EQ(get_vs_date(86400), 733);
        EXPECT_EQ(get_vs_time(12 * 3600), 21600);
        // Times count in units of two seconds since local midnight, so the odd second is dropped.
        EXPECT_EQ(get_vs_time(12 * 3600 + 1), 21600);
    }
    {
        // 1 Jan 1970 00:00 UTC is 31 Dec 1969 19:00 in New York.
        TzGuard tz("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(get_vs_date(0), 731);
        // Times before 1970 are valid here, unlike in kvlstrftime.
        EXPECT_EQ(get_vs_date(-86400), 730);
        EXPECT_EQ(get_vs_time(0), 19 * 1800);
        EXPECT_EQ(get_vs_time(17 * 3600), 12 * 1800);  // 12:00 local
    }
    {
        TzGuard tz("JST-9");  // 09:00 on 1 Jan 1970
        EXPECT_EQ(get_vs_date(0), 732);
        EXPECT_EQ(get_vs_time(0), 9 * 1800);
        EXPECT_EQ(get_vs_date(15 * 3600), 733);  // midnight local
    }
}
