// Run statistics and run-time reports: the start banner, the statistics
// report with its table by tree depth, and the run-time report, all made of
// catalogue messages; and the number formatters with thousands separators.
//
// The report builders return the lines to show, so that what a report says
// is decided in one place and the caller sends the lines to message output.
#pragma once

#include "common/dest.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace qor::stats {

inline constexpr const char* dumprev = "03.00.0004";

// A digit string with a comma before every group of three digits counted
// from the right (only when it has more than three digits).
[[nodiscard]] std::string formatdigit(std::string_view digits);
// An integer with thousands separators; a negative value gives "".
[[nodiscard]] std::string itos(std::int32_t value);
// A double as a whole number with thousands separators; a fractional part,
// when the text has one, follows unchanged.
[[nodiscard]] std::string dtos(double value);

// One line of a report: a catalogue message (kind 1) with its arguments, or
// a literal (kind 3).
struct ReportLine {
    int kind = 1;
    int number = 0;
    unsigned flags = 0;
    int location = 0;
    int newlines = 0;
    std::vector<std::string> args;  // kind 1: message arguments; kind 3: args[0] is the text
    bool operator==(const ReportLine&) const = default;
};

inline constexpr unsigned report_flags = dest::report;   // console unless quiet, list, mail detail and summary
inline constexpr unsigned runtime_flags = dest::report_flush;  // the same, then a flush of the screen buffer

// What one statistics block shows.
struct Totals {
    std::int32_t directories = 0;  // directories archived
    std::int32_t looked_at = 0;    // entries looked at
    std::int32_t looked_at2 = 0;   // the second count of entries looked at
    std::int32_t volumes = 0;      // volumes used (volume index + 1)
    double bytes_read = 0, bytes_written = 0, bytes_saved = 0;
    std::int32_t header_bytes = 0, overhead_bytes = 0;
};

struct DriveTotals {
    std::string device;
    Totals t;
};

struct StatInput {
    bool parallel = false;
    std::vector<DriveTotals> drives;  // in drive order
    Totals run;                       // the summed run totals
    std::array<std::int32_t, 64> countd{}, countf{};
    std::int32_t nzfiles = 0;
    std::time_t start = 0, now = 0;
    std::string saved_text;  // text of catalogue message 163
};

// The banner; `now` is the statistics start time it sets.
[[nodiscard]] std::vector<ReportLine> hello_lines(std::time_t now, bool restore_side = false);
// The statistics report (only asked for when the statistics keyword was given).
[[nodiscard]] std::vector<ReportLine> dostat_lines(const StatInput& in);
// The run-time report: elapsed seconds, processor time in hundredths and the
// run totals of bytes read and written.
[[nodiscard]] ReportLine runtm_line(std::int64_t elapsed_seconds, std::int64_t cpu_hundredths, double bytes_read,
                                    double bytes_written);
// Bytes read per minute since the start: 0 within the first second, at most
// 2,147,483,647.
[[nodiscard]] std::int32_t read_rate(double bytes_read, std::time_t start, std::time_t now);
// User and system time of this process and its finished children, in
// hundredths of a second.
[[nodiscard]] std::int64_t cpu_hundredths();

// Sends report lines to message output.
void show_lines(const std::vector<ReportLine>& lines);

}  // namespace qor::stats
