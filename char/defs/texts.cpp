/*
 * Converts dates, numbers and path patterns for the definition code and loads the message and
 * switch catalogues. initmessages fills the shared state: the catalogues, the words kvlexpandpath
 * accepts as date and time groups, and the catalogue pointers of both switch sets. Until it has
 * run, the groups are the words date and time, and the catalogues are null.
 */
#include "char/defs/texts.h"

#include "char/defs/privilege.h"
#include "char/defs/schedule.h"
#include "char/defs/switchset.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/numbers.h"
#include "common/paths.h"

namespace qor::defs {

std::string dateexpansion = "date";
std::string timeexpansion = "time";
std::unique_ptr<MsgCatalog> kvlmessages, dmpswitches, ldswitches, kvlswitch;

namespace {

constexpr int kDateWordMessage = 166, kTimeWordMessage = 167;

bool two_digits(std::string_view t, std::size_t at) {
    return at + 1 < t.size() && t[at] >= '0' && t[at] <= '9' && t[at + 1] >= '0' && t[at + 1] <= '9';
}

// Does no checks itself; two_digits must have accepted the same position first.
int number_at(std::string_view t, std::size_t at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); }

// Whether a date text fits the date order; the reading itself is left to
// the runtime's date reader.
bool fits(std::string_view t, int order) {
    if (t.size() < 8 || t[2] != '/' || t[5] != '/' || !two_digits(t, 0) || !two_digits(t, 3) || !two_digits(t, 6))
        return false;
    const int a = number_at(t, 0), b = number_at(t, 3), c = number_at(t, 6);
    // Month first unless the order says otherwise. 31/12/99 fits date_dmy as 31 December 1999, but
    // month first it would be month 31 and is refused.
    int year = c, month = a, day = b;
    if (order == date_dmy) month = b, day = a;
    if (order == date_ymd) year = a, month = b, day = c;
    // 69 becomes 2069 and 70 becomes 1970. The full year is needed before the day test, since
    // February's length depends on it.
    year += year < 70 ? 2000 : 1900;
    if (month < 1 || month > 12 || day < 1 || day > kvlmonthdays(year, month)) return false;
    // The time: hours at 9, minutes at 12, seconds at 15, each present part
    // two digits after one separator.
    const int limits[] = {23, 59, 59};
    for (int part = 0; part < 3; ++part) {
        const std::size_t at = 9 + 3 * static_cast<std::size_t>(part);
        // The text may end after the date, hours or minutes, at length 8, 11 or 14. A trailing
        // separator, as at length 9, goes on and fails the digit test.
        if (t.size() < at) break;
        if (t[at - 1] >= '0' && t[at - 1] <= '9') return false;
        if (!two_digits(t, at) || number_at(t, at) > limits[part]) return false;
    }
    return t.size() <= 17;
}

}  // namespace

std::string kvlexpandpath(std::string_view path, std::string_view host) {
    std::string_view p = path;
    // Only a prefix equal to the host is removed; any other colon stays in the path.
    if (auto colon = p.find(':'); colon != std::string_view::npos && p.substr(0, colon) == host)
        p.remove_prefix(colon + 1);
    std::string out;
    while (!p.empty()) {
        auto lt = p.find('<');
        out += p.substr(0, lt);
        if (lt == std::string_view::npos) break;
        p.remove_prefix(lt + 1);
        auto gt = p.find('>');
        if (gt == std::string_view::npos) break;  // an unclosed group ends the path
        const std::string_view group = p.substr(0, gt);
        if (group == dateexpansion) out += kvlstrftime("%y%m%d", now32());
        else if (group == timeexpansion) out += kvlstrftime("%H%M%S", now32());
        // A group that is neither word is dropped along with its brackets.
        p.remove_prefix(gt + 1);
    }
    // If nothing is left, the path comes back as given, host prefix included.
    return out.empty() ? std::string(path) : out;
}

void datetime(std::string_view text, std::int32_t length, std::int32_t& time_value, std::int32_t& status) {
    if (length <= 0) {
        status = -1;
        return;
    }
    std::string_view t = text.substr(0, static_cast<std::size_t>(length));
    if (auto nul = t.find('\0'); nul != std::string_view::npos) t = t.substr(0, nul);
    if (t.find('/') != std::string_view::npos && !fits(t, dateorderind)) {
        status = -1;
        return;
    }
    std::int32_t value = 0;
    ::datetime(t, static_cast<std::int32_t>(t.size()), dateorderind, value, status);
    // On failure the caller's time value stays unchanged.
    if (status == 0) time_value = value;
}

std::string itoa(std::int32_t value) {
    if (value >= 0) {
        char digits[12];
        ::itoa(value, digits);
        return digits;
    }
    // Widened first, because negating -2147483648 would overflow 32 bits.
    return "-" + std::to_string(-static_cast<std::int64_t>(value));
}

// Exactly `width` digits, dropping high ones that do not fit: 7 in width 3 gives 007, 1234 gives
// 234. Negative values give zeros.
std::string zitoa(std::int32_t value, int width) {
    std::string out(static_cast<std::size_t>(std::max(width, 0)), '0');
    std::uint32_t v = value < 0 ? 0 : static_cast<std::uint32_t>(value);
    for (auto it = out.rbegin(); it != out.rend() && v != 0; ++it, v /= 10) *it = static_cast<char>('0' + v % 10);
    return out;
}

void initmessages() {
    if (kvlDir[0] == '\0') get_path(kvlDir);
    const std::string dir = kvlDir;
    kvlmessages = msggetmessages(1, (dir + "/qor_msg").c_str());
    ldswitches = msggetmessages(3, (dir + "/ld_switch").c_str());
    dmpswitches = msggetmessages(3, (dir + "/dmp_switch").c_str());
    kvlswitch = msggetmessages(1, (dir + "/cmd_switch").c_str());
    // The sets only borrow these pointers, so the catalogues must outlive them. Copies of a set
    // taken before this call keep the earlier pointers.
    dumpswitches.switch_catalogue = dmpswitches.get();
    dumpswitches.message_catalogue = kvlmessages.get();
    loadswitches.switch_catalogue = ldswitches.get();
    loadswitches.message_catalogue = kvlmessages.get();
    dateexpansion = msgretrievemessage(kvlmessages.get(), kDateWordMessage, nullptr, nullptr);
    timeexpansion = msgretrievemessage(kvlmessages.get(), kTimeWordMessage, nullptr, nullptr);
}

}  // namespace qor::defs
