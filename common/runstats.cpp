/*
 * Turns a run's counters and times into report lines: the greeting, the totals for each drive and
 * for the run, and the running time. Numbers are first made into text, then wrapped as arguments
 * of a numbered message or as literal text. Nothing is printed here; the lines are returned in the
 * order in which they belong in the report.
 */
#include "common/runstats.h"

#include "common/dest.h"
#include "common/numbers.h"

#include <algorithm>
#include <cstdio>
#include <sys/times.h>
#include <unistd.h>

namespace qor::stats {

std::string formatdigit(std::string_view digits) {
    if (digits.size() <= 3) return std::string(digits);
    std::string out;
    std::size_t first = digits.size() % 3;
    // A length divisible by three starts with a full group; otherwise "123456" would begin with a
    // comma. "1234567" has a first group of one digit and becomes "1,234,567".
    if (first == 0) first = 3;
    out.append(digits.substr(0, first));
    for (std::size_t i = first; i < digits.size(); i += 3) {
        out.push_back(',');
        out.append(digits.substr(i, 3));
    }
    return out;
}

std::string itos(std::int32_t value) {
    char text[16];
    itoa(value, text);
    return formatdigit(text);
}

std::string dtos(double value) {
    std::string t = dtoa(value);
    std::size_t dot = t.find('.');
    if (dot == std::string::npos) return formatdigit(t);
    // Only the part before the point is grouped, so "1234567.25" becomes "1,234,567.25".
    return formatdigit(std::string_view(t).substr(0, dot)) + t.substr(dot);
}

namespace {

ReportLine message(int number, int location, int newlines, std::vector<std::string> args = {},
                   unsigned flags = report_flags) {
    return ReportLine{1, number, flags, location, newlines, std::move(args)};
}

ReportLine literal(std::string text, int location, int newlines) {
    return ReportLine{3, 0, report_flags, location, newlines, {std::move(text)}};
}

std::string right(std::int32_t v, int width) {
    char b[24];
    std::snprintf(b, sizeof b, "%*d", width, v);
    return b;
}

std::string dec(std::int32_t v) { return std::to_string(v); }

ReportLine counts(const Totals& t) {
    return message(23, 50, 2, {dec(t.directories), dec(t.looked_at2), dec(t.looked_at)});
}

// `t` may be one drive's totals, but the times and the saved text come from `in`, so each drive's
// rate is reckoned over the same span as the run's.
void bytes_lines(std::vector<ReportLine>& out, const Totals& t, const StatInput& in) {
    out.push_back(message(24, 51, 1,
                          {dtos(t.bytes_read), itos(t.header_bytes), dtos(t.bytes_written), itos(t.overhead_bytes)}));
    // The fraction is dropped: 2 bytes saved of 3 read give 66. The test of bytes_read also keeps
    // the division from meeting zero.
    std::int32_t pct = t.bytes_saved > 0 && t.bytes_read > 0
                           ? static_cast<std::int32_t>(t.bytes_saved * 100 / t.bytes_read)
                           : 0;
    out.push_back(message(73, 215, 1,
                          {dtos(t.bytes_saved), dec(pct), itos(read_rate(t.bytes_read, in.start, in.now)),
                           in.saved_text}));
}

}  // namespace

std::int32_t read_rate(double bytes_read, std::time_t start, std::time_t now) {
    double e = static_cast<double>(now - start);
    // Covers a clock that went backwards as well as a division by zero.
    if (e < 1) return 0;
    // Bytes per second are cut to a whole number before being made into a rate per minute: 1000
    // bytes in 7 seconds give 142 * 60 = 8520.
    double r = static_cast<double>(static_cast<std::int64_t>(bytes_read / e)) * 60;
    // From 35,791,395 bytes a second upwards the result would not fit in 32 bits, so it stays at
    // the largest value.
    return r >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(r);
}

std::vector<ReportLine> hello_lines(std::time_t now, bool restore_side) {
    char when[64] = "";
    // ctime_r ends its text with a newline, and the message that carries it asks for none of its
    // own.
    ctime_r(&now, when);
    return {message(36, 103, 1, {}, restore_side ? dest::notice : report_flags),
            message(restore_side ? 37 : 83, 104, 0, {dumprev, when})};
}

std::vector<ReportLine> dostat_lines(const StatInput& in) {
    std::vector<ReportLine> out;
    if (in.parallel) {
        for (const auto& d : in.drives) {
            out.push_back(message(22, 49, 0));
            out.push_back(literal(" for " + d.device, 331, 2));
            out.push_back(counts(d.t));
            out.push_back(message(176, 332, 1, {dec(d.t.volumes)}));
            bytes_lines(out, d.t, in);
        }
    }
    out.push_back(message(22, 49, 2));
    out.push_back(counts(in.run));
    out.push_back(message(174, 330, 2));
    for (std::size_t d = 1; d < 64; ++d) {
        // The table ends at the first row where both counts are zero, so rows show only as far as
        // they are filled without a gap from 1 on.
        if (in.countd[d] == 0 && in.countf[d] == 0) break;
        out.push_back(message(175, 331, 1,
                              {right(static_cast<std::int32_t>(d), 2), right(in.countd[d], 6), right(in.countf[d], 6)}));
    }
    out.push_back(literal("", 331, 1));
    std::int32_t volumes = 0;
    // In a parallel run the drives' volumes add up, 2 and 3 giving 5; otherwise the first drive
    // alone is counted, and no drive gives 0.
    if (in.parallel) {
        for (const auto& d : in.drives) volumes += d.t.volumes;
    } else if (!in.drives.empty()) {
        volumes = in.drives.front().t.volumes;
    }
    out.push_back(message(176, 332, 1, {dec(volumes)}));
    out.push_back(message(177, 333, 1, {dec(in.nzfiles)}));
    bytes_lines(out, in.run, in);
    return out;
}

ReportLine runtm_line(std::int64_t elapsed_seconds, std::int64_t cpu, double bytes_read, double bytes_written) {
    // Holds times within 32 bits; in hundredths of a second the upper end is about 248 days.
    auto clamp = [](std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, 2147483647)); };
    // The amount is in whole blocks of 512 bytes, the rest dropped: 1000 read and 500 written give
    // 2.
    std::string amount = dtoa(static_cast<double>(static_cast<std::int64_t>((bytes_read + bytes_written) / 512)));
    // A run of less than a second took time all the same: never "None".
    auto duration = [&](std::int64_t hundredths) {
        return hundredths > 0 ? hms(clamp(hundredths)) : std::string("less than a second");
    };
    return message(50, 133, 1, {duration(elapsed_seconds * 100), duration(cpu), amount}, runtime_flags);
}

std::int64_t cpu_hundredths() {
    struct tms t;
    // The 0 returned on failure appears in runtm_line as "less than a second".
    if (::times(&t) == static_cast<clock_t>(-1)) return 0;
    long tick = ::sysconf(_SC_CLK_TCK);
    if (tick <= 0) tick = 100;
    // The tms_cutime and tms_cstime parts cover only children already waited for, so workers still
    // running are not in the sum.
    std::int64_t all = static_cast<std::int64_t>(t.tms_utime + t.tms_stime + t.tms_cutime + t.tms_cstime);
    // Multiplying first keeps the hundredths: 250 ticks at 1000 a second give 25, where dividing
    // first would give 0.
    return all * 100 / tick;
}

}  // namespace qor::stats
