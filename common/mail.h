// Mailed reports: at the end of a run the detail report (what the run wrote
// to its console, list and detail destinations) goes to the -maildetail
// addresses and the summary report to the -mailsummary ones, each handed
// to the system's mail program on its standard input.
//
// The mail program is run directly with the addresses as its arguments,
// never through a shell, so no character of an address is interpreted; an
// address that begins with "-" is refused (it would be taken for an option).
// Its path is a setting: the first line of the install directory's file
// `mailer`, else /usr/bin/mail, else /bin/mail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/layout.h"

namespace qor::mail {

// Makes a report file under a fresh temporary name (mode 0600), kept open
// across exec: every process of the run writes through the descriptor the
// main segment names.  The descriptor, or -1 with errno set.
[[nodiscard]] int make_report_file(std::string& name);

[[nodiscard]] std::string mail_program(const std::string& install_dir);

struct Report {
    std::string file;
    std::vector<std::string> addresses;
    bool remove_after = true;  // a list file that is mailed stays
};

// What a run mails at its end: the detail report first, then the summary.
struct MailJob {
    std::string install_dir;
    Report detail, summary;
};

// The addresses of a main segment's mail list {count, 32 x 36 bytes}.
[[nodiscard]] std::vector<std::string> addresses(const std::uint8_t* seg, layout::Field<std::int32_t> count,
                                                 const layout::Table& list);

// Where a side's main segment keeps its mail switches and report files.
struct MailFields {
    layout::Field<std::int32_t> detail_count, summary_count;
    layout::Table detail, summary;
    layout::Text list_path, detail_file, summary_file;
};
// The run's mail job: the detail report is the list file when the run keeps
// one (it then stays), else the detail report file.
[[nodiscard]] MailJob job_of(const std::uint8_t* seg, const MailFields& f, bool list_in_use,
                             const std::string& install_dir);

// Mails both reports (those with addresses) and removes the report files
// meant to go.  Failures are reported; the run's outcome does not change.
void mailit(const MailJob& job);

// How long the mail program may take with one report.
inline constexpr int kMailWaitSeconds = 60;

}  // namespace qor::mail
