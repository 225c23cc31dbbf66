/*
 * Tests the text helpers: expanding date and time tags in paths, reading typed dates, writing
 * numbers, and loading the message catalogues. Dates are compared with local, which builds the
 * expected value in the same local time zone. The date order is a process-wide setting that
 * datetime consults, so the tests set it before each use. The last test checks that initmessages
 * connects the global switch sets to the catalogues it loads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "char/defs/privilege.h"
#include "char/defs/texts.h"
#include "char/defs/switchset.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/paths.h"
#include "tests/fixture/fixture.h"

using namespace qor::defs;

namespace {

// Takes the full year and counts months from 1, unlike std::tm. A tm_isdst of -1 leaves it to
// mktime whether daylight saving applies on that day.
std::int32_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    tm.tm_isdst = -1;
    return static_cast<std::int32_t>(std::mktime(&tm));
}

}  // namespace

TEST(Texts, PathsTakeTheDateAndTime) {
    const std::string today = kvlstrftime("%y%m%d", now32());
    struct Case {
        const char* path;
        const char* host;
        std::string expect;
    } cases[] = {
        {"hostA:/x/<date>.log", "hostA", "/x/" + today + ".log"},
        {"hostA:/x/<date>.log", "hostB", "hostA:/x/" + today + ".log"},
        {"/x/<y>z", "h", "/x/z"},
        {"/x/<y", "h", "/x/"},
        {"<other>", "h", "<other>"},  // nothing left: the path as it was
        {"/plain", "h", "/plain"},
    };
    // The host prefix goes only if it names the given host. An unknown tag is dropped, so
    // "/x/<y>z" becomes "/x/z", and an unclosed one takes the rest of the path with it.
    for (const auto& c : cases) EXPECT_EQ(kvlexpandpath(c.path, c.host), c.expect) << c.path;
    const std::string t = kvlexpandpath("<time>", "h");
    // The clock may move on between two calls, so only the form is checked: six digits.
    EXPECT_EQ(t.size(), 6u);
    EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos);
}

TEST(Texts, DatesAreReadInTheDateOrder) {
    // Order 1 is month/day/year, 2 day/month/year and 3 year/month/day. Two-digit years from 70
    // belong to the 1900s and lower ones to the 2000s, so 69 means 2069, past the 32-bit limit in
    // 2038.
    struct Case {
        int order;
        const char* text;
        int status;
        std::int32_t value;
    } cases[] = {
        {1, "12/31/99 23:59:58", 0, local(1999, 12, 31, 23, 59, 58)},
        {1, "12/31/99", 0, local(1999, 12, 31)},
        {1, "08/09/03", 0, local(2003, 8, 9)},
        {1, "12/31", -1, 0},
        {1, "31/12/99", -1, 0},
        {1, "1/2/99xx", -1, 0},
        {1, "02/30/99", -1, 0},
        {1, "00/10/99", -1, 0},
        {1, "12/31/99 24:00:00", -1, 0},
        {1, "12/31/99 23:5", -1, 0},
        {2, "31/12/99:08:09:07", 0, local(1999, 12, 31, 8, 9, 7)},
        {2, "12/31/99", -1, 0},
        {2, "29/02/00", 0, local(2000, 2, 29)},
        {3, "99/12/31", 0, local(1999, 12, 31)},
        {3, "37/01/02", 0, local(2037, 1, 2)},
        {3, "69/01/02", -1, 0},  // beyond what a 32-bit time holds
        {3, "70/01/02", 0, local(1970, 1, 2)},
        {3, "12/31/99", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.order) + " " + c.text);
        set_date_order(c.order);
        // Start values that no case expects: a refused text must leave the 77 alone, and the 5
        // shows that status was written.
        std::int32_t value = 77, status = 5;
        datetime(c.text, static_cast<std::int32_t>(std::strlen(c.text)), value, status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(value, c.status == 0 ? c.value : 77);
    }
    set_date_order(1);
    std::int32_t value = 0, status = 5;
    datetime("today", 5, value, status);
    EXPECT_EQ(status, 0);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    EXPECT_EQ(value, local(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
    // The length passed in decides, not the terminator: a valid date with length 0 is refused.
    datetime("12/31/99", 0, value, status);
    EXPECT_EQ(status, -1);
}

TEST(Texts, NumberTexts) {
    struct Case {
        std::int32_t v;
        const char* text;
    } cases[] = {{-45, "-45"}, {0, "0"}, {2147483647, "2147483647"}, {-2147483647 - 1, "-2147483648"}};
    // The smallest value has no positive counterpart in 32 bits, so it cannot simply be negated
    // before its digits are written.
    for (const auto& c : cases) EXPECT_EQ(itoa(c.v), c.text);
    EXPECT_EQ(zitoa(7, 3), "007");
    // The width is exact: short numbers get leading zeros, long ones keep only their last digits.
    EXPECT_EQ(zitoa(1234, 2), "34");
    EXPECT_EQ(zitoa(0, 2), "00");
}

TEST(Texts, TheInterfaceCataloguesLoad) {
    qortest::InstallDir inst;
    get_path(kvlDir);
    initmessages();
    ASSERT_NE(kvlmessages, nullptr);
    // The sets hold plain pointers to catalogues owned elsewhere, so dmpswitches and kvlmessages
    // must stay loaded while the sets are in use.
    EXPECT_EQ(dumpswitches.switch_catalogue, dmpswitches.get());
    EXPECT_EQ(loadswitches.message_catalogue, kvlmessages.get());
    EXPECT_EQ(dateexpansion, "date");
    EXPECT_EQ(timeexpansion, "time");
    int code = -1;
    EXPECT_EQ(msgretrieveswitch(dumpswitches.switch_catalogue, dumpswitches.slots[1].catalogue, &code), "listfile");
    EXPECT_EQ(code, 73);
}
