// The index builder process (qordindex): takes the run's index queue
// entries, keeps each stream's index in a temporary file of its own, and at
// the end appends the streams' files to the run's index file in stream
// order.  The engine made that file and wrote its header before any file
// was dumped.
#include "mtdump/indexbuilder_proc.h"

#include "common/rio.h"
#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "common/safefile.h"
#include "mtdump/indexbuilder.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"
#include "mtdump/sm1_switches.h"
#include "mtdump/workerio.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qor::dump {

namespace {

namespace is = qor::idxseg;

constexpr unsigned dest_error = dest::notice;
constexpr unsigned dest_report = dest::interactive_report | dest::listing;
constexpr int site_open = 201;
constexpr int site_write = 377;
constexpr std::size_t merge_piece = 245760;

constexpr int msg_index_incomplete = 3480;

std::vector<int> temp_fds;
std::vector<std::string> temp_names;
// What the index lost, first of all ("index write: No space left on
// device"); empty while it is whole.
std::string index_loss;


void remove_temps() {
    for (std::size_t s = 0; s < temp_names.size(); ++s) {
        if (s < temp_fds.size() && temp_fds[s] >= 0) ::close(temp_fds[s]);
        if (!temp_names[s].empty()) ::unlink(temp_names[s].c_str());
    }
    temp_fds.clear();
    temp_names.clear();
}

void builder_end(int code) {
    static int entered = 0;
    if (entered++) ::_exit(code == 0 ? 0 : 1);
    wearedying = 1;
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    remove_temps();
    kvl_give_token_back();
    if (sm1) sm1f::indexer_pid.set(sm1, -1);
    // An index that lost records ends the run with errors, not the backup.
    if (sm1 && code != 0 && code != kIndexIncomplete) fail_the_run();
    std::fflush(nullptr);
    ::_exit(code == 0 || code == kIndexIncomplete ? code : (code == -1 ? 255 : 1));
}

// Reports a failure of the index output; the index is then incomplete.
void report_error(const std::string& text, int site) {
    errno = errno ? errno : EIO;
    if (index_loss.empty()) index_loss = text + ": " + std::strerror(errno);
    kvl_syserr(dest_error, site, 1, text.c_str());
}

// Names the index file that lost records; the builder then ends with
// kIndexIncomplete.
void report_loss() {
    std::string where = sm1f::index_path.str(sm1);
    if (!sm1f::index_host.str(sm1).empty()) where = sm1f::index_host.str(sm1) + ":" + where;
    kvl_msg(dest_error | kEndsRun, site_write, 1, msg_index_incomplete, {where, index_loss});
}

class FileOutput : public ixb::Output {
public:
    bool write_index(int stream, std::string_view bytes) override {
        const int fd = stream < static_cast<int>(temp_fds.size()) ? temp_fds[static_cast<std::size_t>(stream)] : -1;
        if (fd < 0) return true;  // a stream without its file loses its records, as reported at the start
        return writen(fd, bytes.data(), static_cast<std::int32_t>(bytes.size())) == static_cast<std::int32_t>(bytes.size());
    }
    void show_report(std::string_view text, int site) override {
        std::string t(text);
        kvlout(3, dest_report, site, 0, static_cast<int>(t.size()), t.c_str());
    }
    void acknowledge(int stream) override { wakeup(dwake::writer_eov_ack(stream)); }
    void problem(int, std::string_view what) override {
        if (!index_) {
            // A run that only reports positions keeps no index to lose.
            errno = EIO;
            kvl_syserr(dest_error, site_write, 1, std::string(what).c_str());
            return;
        }
        report_error(std::string(what), site_write);
    }
    explicit FileOutput(bool index) : index_(index) {}

private:
    bool index_;
};

// Appends every stream's temporary file, in stream order, to the index file.
// On the index host the file is appended to through its agent, in pieces
// the agent takes in one write request.
void combine_index(const std::string& index_path) {
    const std::string host = sm1f::index_host.str(sm1);
    const bool remote = !host.empty();
    int out = remote ? remoteOpen(host.c_str(), index_path.c_str(), kOpenAppend, rio::kAccessAppend)
                     : ::open(index_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0) {
        report_error(index_path, site_open);
        return;  // the temporary files go with the end routine
    }
    std::vector<char> buf(merge_piece);
    for (std::size_t s = 0; s < temp_fds.size(); ++s) {
        int fd = temp_fds[s];
        if (fd < 0) continue;
        if (::lseek(fd, 0, SEEK_SET) == 0) {
            for (;;) {
                const std::int32_t piece = remote ? static_cast<std::int32_t>(rio::max_operand)
                                                  : static_cast<std::int32_t>(buf.size());
                std::int32_t n = readn(fd, buf.data(), piece);
                if (n <= 0) break;
                if ((remote ? remoteWrite(out, buf.data(), n) : writen(out, buf.data(), n)) != n) {
                    report_error("index write", site_write);
                    break;
                }
            }
        }
        ::close(fd);
        temp_fds[s] = -1;
        ::unlink(temp_names[s].c_str());
        temp_names[s].clear();
    }
    if (remote ? remoteClose(out) != 1 : ::close(out) != 0) report_error("index write", site_write);
}

ixb::Settings settings_of(const std::uint8_t* b) {
    ixb::Settings s;
    s.index = sm1f::index_flag.get(b) != 0;
    s.report = sm1f::report_position.get(b) != 0;
    s.names_only = sm1f::report_names.get(b) != 0;
    s.tape_form = sm1f::tape_device.get(b) != 0;
    s.compressing = sm1f::compress.get(b) != 0;
    s.block_size = sm1f::tape_block.get(b);
    s.streams = sm1f::parallel.get(b) != 0 ? sm1f::drives.get(b) : 1;
    std::string fmt = sm1f::date_format.str(b);
    if (!fmt.empty()) s.date_format = fmt;
    return s;
}

}  // namespace

int qordindex_main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qordindex run-id\n");
        return 2;
    }
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTERM, SIGPIPE, SIGILL, SIGTRAP, SIGABRT, SIGUSR1, SIGPROF,
                  SIGVTALRM, SIGXCPU, SIGXFSZ, SIGALRM})
        std::signal(s, SIG_IGN);
    for (int s : {SIGBUS, SIGFPE, SIGSEGV, SIGPWR, SIGTTIN, SIGTTOU}) std::signal(s, SIG_DFL);
    const int run = std::atoi(argv[1]);
    worker_attach(run, -1, builder_end, false);
    debug_pause(sm1f::debug_index.get(sm1) != 0, "index PID = %d\n");

    ixb::Settings settings = settings_of(sm1);
    if (settings.streams < 1 || settings.streams > ixb::max_streams) {
        errno = EINVAL;
        report_error("index builder: " + std::to_string(settings.streams) + " streams are more than it keeps", site_open);
        end_run(-1);
    }
    if (settings.index) {
        for (int s = 0; s < settings.streams; ++s) {
            temp_names.push_back(indexfile::builder_temp_name(run, s));
            int fd = excl_create(temp_names.back().c_str(), O_RDWR | O_CLOEXEC, 0660);
            if (fd < 0) {
                report_error(sm1f::index_path.str(sm1), site_open);
                temp_names.back().clear();
            }
            temp_fds.push_back(fd);
        }
    }

    FileOutput out(settings.index);
    ixb::Builder builder(settings, out);
    while (!builder.all_done()) {
        int idx = -1;
        get_libuf(idx);
        const auto at = static_cast<std::size_t>(idx);
        auto e = [&](auto f) { return is::entries.field(at, f).get(this_process->sm3); };
        const int type = e(is::entry::type);
        const int stream = e(is::entry::stream);
        const double position = e(is::entry::position);
        const int len = std::clamp(e(is::entry::length), 0, static_cast<int>(is::kSlot));
        std::vector<std::uint8_t> data(this_process->sm3 + is::slots.at(at),
                                       this_process->sm3 + is::slots.at(at) + len);
        put_libuf(idx);
        builder.entry(type, stream, position, data);
    }
    // The engine may have taken the operator's new name for the file after
    // the builder started: the path is read now.
    if (settings.index) combine_index(sm1f::index_path.str(sm1));
    for (int s = 0; s < settings.streams; ++s) wakeup(dwake::reader_index_done(s));
    if (settings.index && !index_loss.empty()) {
        report_loss();
        end_run(kIndexIncomplete);
    }
    end_run(0);
}

}  // namespace qor::dump
