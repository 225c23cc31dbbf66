/*
 * Turns the mail settings of a run's main segment into a job and hands the job's reports, one
 * after the other, to an outside mail program. job_of copies addresses and file names out of the
 * segment, so mailit works from the job alone. mailit picks the program once; for each report
 * send_one then builds the argument list, opens the file as the child's input and waits for the
 * child within a limit. A failed delivery ends in a message, not in a return value, so the summary
 * is still tried after the detail report fails.
 */
#include "common/mail.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/kvlout.h"
#include "common/paths.h"
#include "common/proc.h"
#include "common/safefile.h"

namespace qor::mail {
namespace {

constexpr int msg_address_refused = 3450, msg_not_mailed = 3451;
// Console (written out at once), log and operators, and standard error when
// no one else would see it.
constexpr unsigned kReportDest = dest::notice | dest::log | dest::flush | dest::ends_run;

bool executable(const std::string& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

// Waits for the mail program; one that takes too long is stopped.
int wait_bounded(pid_t pid) {
    // Polls at steps of 50 ms: 60 seconds x 20 gives 1200 rounds. Rounds are counted, not time, so
    // a signal that cuts a sleep short also shortens the limit.
    for (int waited = 0; waited < kMailWaitSeconds * 20; ++waited) {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return 0;
        if (r < 0 && errno != EINTR) return errno;
        timespec ts{0, 50'000'000};
        ::nanosleep(&ts, nullptr);
    }
    (void)::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
    return ETIMEDOUT;
}

void send_one(const std::string& program, const Report& r) {
    std::vector<std::string> words{program};
    for (const auto& a : r.addresses) {
        if (a.empty()) continue;
        if (a[0] == '-') {
            kvl_msg(kReportDest, 179, 1, msg_address_refused, {a});
            continue;
        }
        words.push_back(a);
    }
    // The first word is the program itself, so fewer than two words means that no address was left
    // after the empty and refused ones.
    if (words.size() < 2) return;
    const int in = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        kvl_msg(kReportDest, 179, 1, msg_not_mailed, {r.file, std::strerror(errno)});
        return;
    }
    // These pointers lead into the strings of words, which must stay unchanged until the child is
    // started.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int e = kvlproc_with_input(program.c_str(), argv.data(), in, pid);
    ::close(in);
    if (e == 0) e = wait_bounded(pid);
    if (e != 0) kvl_msg(kReportDest, 180, 1, msg_not_mailed, {program, std::strerror(e)});
}

}  // namespace

int make_report_file(std::string& name) {
    name = maketemp("/tmp/?", "ml");
    const int fd = excl_create(name.c_str(), O_WRONLY, 0600);
    if (fd >= 0) (void)::fchmod(fd, 0600);
    return fd;
}

std::string mail_program(const std::string& install_dir) {
    std::ifstream setting(install_dir + "/mailer");
    std::string line;
    if (setting && std::getline(setting, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
        // A path from the setting is taken as it stands; only the built-in candidates below are
        // tested with executable.
        if (!line.empty()) return line;
    }
    for (const char* p : {"/usr/bin/mail", "/bin/mail"})
        if (executable(p)) return p;
    // With neither candidate found a path is still returned, so the result is never empty.
    return "/usr/bin/mail";
}

std::vector<std::string> addresses(const std::uint8_t* seg, layout::Field<std::int32_t> count,
                                   const layout::Table& list) {
    std::vector<std::string> out;
    const std::int32_t n = count.get(seg);
    // The count comes from the segment and is held to the table's size: a count of 40 for a table
    // of 32 reads 32 entries, a negative one reads none.
    for (std::int32_t k = 0; k < n && k < static_cast<std::int32_t>(list.count); ++k)
        out.emplace_back(layout::Text{list.at(static_cast<std::size_t>(k)), list.stride}.get(seg));
    return out;
}

MailJob job_of(const std::uint8_t* seg, const MailFields& f, bool list_in_use, const std::string& install_dir) {
    MailJob j;
    j.install_dir = install_dir;
    j.detail.addresses = addresses(seg, f.detail_count, f.detail);
    j.detail.file = list_in_use ? f.list_path.str(seg) : f.detail_file.str(seg);
    j.detail.remove_after = !list_in_use;
    j.summary.addresses = addresses(seg, f.summary_count, f.summary);
    j.summary.file = f.summary_file.str(seg);
    return j;
}

void mailit(const MailJob& job) {
    const std::string program = mail_program(job.install_dir);
    for (const Report* r : {&job.detail, &job.summary}) {
        if (r->file.empty()) continue;
        if (!r->addresses.empty()) send_one(program, *r);
        // A report file goes whatever became of its mail.
        if (r->remove_after) (void)::unlink(r->file.c_str());
    }
}

}  // namespace qor::mail
