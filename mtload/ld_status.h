// A restore run's status, statistics and unit table, kept in its main
// segment load_sm1: the status text and the status block that the status
// server qorlstatus answers with, the run status and the job record that
// follows it, the live counters of the record pass, the end-of-run
// statistics report, and the status server itself.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/bstat.h"
#include "common/runstats.h"
#include "mtload/dispatch.h"

namespace qor::ld {

// The run status while the run waits for the operator to mount a volume:
// the status screens offer their answer for it.
inline constexpr std::int32_t kStateMount = 2;

// The engine's private counters for the report: directories and files
// restored at each depth (0 = the start directory), and empty files.
struct DepthCounts {
    std::array<std::int32_t, 64> countd{}, countf{};
    std::int32_t nzfiles = 0;
    // What the counters of the pass stood at the last time they were looked at.
    std::int64_t seen_dirs = 0, seen_files = 0, seen_empty = 0;
};

// The engine's counters of its pass.
DepthCounts& pass_depths() noexcept;

// Keeps load_sm1's live counters up to date after one record of the pass;
// `depths` gets what was restored at which depth.
void record_progress(std::uint8_t* seg, const restore::PassProgress& p, DepthCounts& depths);

[[nodiscard]] std::string status_text(const std::uint8_t* seg, std::time_t now);
void make_status_block(const std::uint8_t* seg, std::time_t now, bstat::Block block);

// Records a new run status: unless it is the stored one or 124 or 126 is
// stored (final), it is stored, and a run with a job record (-menuresponse
// above 0) copies it with the status block into that record.
void ldchgstat(std::uint8_t* seg, std::int32_t status);
// The job record fields the run status and the status block fill.
void fill_job_record(std::uint8_t* rec, const std::uint8_t* seg, const std::uint8_t* block);

// Unit table: entry 0 becomes the active unit (the current device path).
void intunitstat(std::uint8_t* seg);
// Unit `unit` (above 0) becomes the active one, named `name`; the entry at
// the active index completes.  Under the unit semaphore.
void upduntstat(std::uint8_t* seg, std::int32_t unit, std::string_view name);
// Clears the counters for a new positioning pass (mode 1 also puts back the
// tape flag `savetape`).
void reset_stats(std::uint8_t* seg, int mode, std::int32_t savetape);

// The end-of-run report (only with -report statistics) and the debug
// statistics (only with the statistics-debug flag).
[[nodiscard]] std::vector<stats::ReportLine> dostat_lines(const std::uint8_t* seg, const DepthCounts& d);
[[nodiscard]] std::vector<stats::ReportLine> dstat_lines(const std::uint8_t* seg, const std::uint8_t* sm2);

int qorlstatus_main(int argc, char** argv);

}  // namespace qor::ld
