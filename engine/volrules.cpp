/*
 * Decides from the raw bytes of volume and pool records whether a volume may be written, and works
 * out names for new volumes. kvlisvolok derives the tests from the pool record and leaves the
 * verdict to kvlCanWriteVol. All of it works on its arguments alone, with no database access.
 */
#include "engine/volrules.h"

#include <cstdio>

#include "db/records_fields.h"

namespace qor::dump {

namespace volrec = qor::db::rec::vol;
namespace poolrec = qor::db::rec::pool;

int kvlCanWriteVol(const VolTests& tests, const std::uint8_t* v) {
    const bool used = volrec::remaining_rest.get(v) != volrec::capacity_rest.get(v) ||
                      volrec::remaining_millions.get(v) != volrec::capacity_millions.get(v);
    if (tests.used && !tests.ignore_used && used) return static_cast<int>(VolRefusal::used);
    // Both fields count together: 0 millions with a rest of 999,999 is full, 1 million with a rest
    // of 0 is not.
    const bool full = volrec::remaining_millions.get(v) == 0 && volrec::remaining_rest.get(v) <= 999'999;
    if (tests.full && full) return static_cast<int>(VolRefusal::full);
    if (tests.uses && volrec::use_count.get(v) >= volrec::max_uses.get(v)) return static_cast<int>(VolRefusal::use_limit);
    return static_cast<int>(VolRefusal::usable);
}

bool kvlisvolok(int flag, const std::uint8_t* volume, const std::uint8_t* pool) {
    if (volrec::job_mark.get(volume) > 0) return false;
    VolTests t;
    // Only the used test can be lifted; the full and use limit tests still apply.
    t.ignore_used = poolrec::used_allowed.get(pool) != 0 && flag == 0;
    return kvlCanWriteVol(t, volume) == static_cast<int>(VolRefusal::usable);
}

namespace {

constexpr int kLastNumber = 999;

std::string three_digits(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03i", n);
    return buf;
}

}  // namespace

std::string get_next_volume_name_number(std::string_view highest, std::string_view prefix) {
    if (highest.size() <= prefix.size() || highest.substr(0, prefix.size()) != prefix) return {};
    std::string_view digits = highest.substr(prefix.size());
    for (char c : digits)
        if (c < '0' || c > '9') return {};
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    // Leading zeros are gone by now, so "0012" gives "013" and "1000" starts over. The length
    // limit also keeps `value` from overflowing.
    if (digits.size() >= 4) return three_digits(1);
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return three_digits(value < kLastNumber ? value + 1 : 1);
}

std::optional<std::string> next_pool_volume_name(std::string_view prefix, std::string_view highest,
                                                 const std::set<std::string, std::less<>>& taken) {
    std::string number = highest.empty() ? three_digits(1) : get_next_volume_name_number(highest, prefix);
    if (number.empty()) number = three_digits(1);
    const int first = std::stoi(number);
    for (int k = 0; k < kLastNumber; ++k) {
        // Steps through 1 to 999 once, from `first`: with 999 the first try is 999 and the second
        // (998 + 1) % 999 + 1 = 1.
        const int n = (first - 1 + k) % kLastNumber + 1;
        std::string name = std::string(prefix) + three_digits(n);
        if (!taken.contains(name)) return name;
    }
    return std::nullopt;
}

}  // namespace qor::dump
