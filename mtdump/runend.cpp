#include "mtdump/runend.h"

#include "common/indexfile.h"

#include "common/rio.h"
#include "common/cipher.h"
#include "mtdump/compressor_proc.h"

#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/catalog.h"
#include "common/kvlout.h"
#include "common/mail.h"
#include "common/paths.h"
#include "common/proc.h"
#include "common/registry.h"
#include "common/remote_start.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "common/runstats.h"
#include "mtdump/sm1_switches.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"
#include "engine/tapefile.h"
#include "mtdump/stacker_run.h"
#include "mtdump/remdev.h"
#include "mtdump/dumpdb.h"
#include "mtdump/indexbuilder_proc.h"
#include "mtdump/workerio.h"
#include "mtdump/volstart.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/msg.h>
#include <unistd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

pid_t statid = 0;
std::string dirfilename;
bool index_made_here = false;

namespace qor::dump {

namespace {

namespace bs = qor::bufseg;
using I32 = sm1f::I32;

constexpr unsigned dest_end = dest::operator_report;
constexpr unsigned dest_line = dest::report_flush;
// "The program ~0 could not be started: ~1"
constexpr int msg_no_worker = 3303;
// "The backup completed with errors."
constexpr int msg_completed_with_errors = 3420;

// Main segment fields of the end routine.
constexpr I32 stacker_flag{8620};
constexpr I32 out_inode{43492}, out_device{43496}, reopen_word{45300};
constexpr I32 walk_dirs_skipped{44800}, walk_files_skipped{44804};
constexpr I32 stats_start{44852};

JobEndHook job_end_hook = nullptr;
std::array<std::int32_t, 64> walk_countd{}, walk_countf{};
std::int32_t walk_nzfiles = 0;

int run_drives() {
    if (!sm1) return 1;
    return sm1f::parallel.get(sm1) != 0 ? std::max(sm1f::drives.get(sm1), 0) : 1;
}

I32 pid_field(const layout::Table& t, int s) { return t.field(static_cast<std::size_t>(s), I32{0}); }

// Whether the process is gone: reaped here (its wait status in `status`,
// when asked for), or not there at all.
bool gone(pid_t pid, int* status = nullptr) {
    int st;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
        if (status) *status = st;
        return true;
    }
    if (r < 0 && errno == ECHILD) return ::kill(pid, 0) != 0 && errno == ESRCH;
    return false;
}

// The index builder, as the engine started it (its field in the main
// segment is cleared by its end routine), reaped once: its exit status
// tells a complete index from one that lost records.
struct IndexBuilderEnd {
    pid_t pid = 0;
    bool ended = false;
    int status = 0;
} builder_end;

bool index_builder_gone(pid_t pid) {
    if (builder_end.pid == pid && builder_end.ended) return true;
    int st = 0;
    if (!gone(pid, &st)) return false;
    builder_end = {pid, true, st};
    // An index that lost records ends the run with errors.
    if (WIFEXITED(st) && WEXITSTATUS(st) == kIndexIncomplete) note_run_error();
    return true;
}

// Records that a worker's process is gone without its end routine.
bool died(const layout::Table& t, int s) {
    pid_t pid = pid_field(t, s).get(sm1);
    if (pid <= 1 || !gone(pid)) return false;
    // The end routine marks the field before the process ends.
    return pid_field(t, s).get(sm1) > 0;
}


// The run's totals from the drives' buffer segments.
stats::StatInput gather() {
    stats::StatInput in;
    in.parallel = sm1f::parallel.get(sm1) != 0;
    in.now = std::time(nullptr);
    // The statistics start is set when the banner is shown; a run that ends
    // before then counts from the run's own start, and never from the future.
    std::time_t start = stats_start.get(sm1);
    if (start <= 0) start = sm1f::start_time.get(sm1);
    in.start = start > 0 && start <= in.now ? start : in.now;
    in.countd = walk_countd;
    in.countf = walk_countf;
    in.nzfiles = walk_nzfiles;
    in.saved_text = ::msg ? msgretrievemessage(::msg, 163, nullptr, msgargs) : std::string();
    // What the file readers had to leave out: the end state counts it.
    std::int32_t dirs_skipped = 0, files_skipped = 0;
    for (int s = 0; s < run_drives(); ++s) {
        std::uint8_t* seg = run_objects().buffers[s].addr();
        if (!seg) continue;
        stats::DriveTotals d;
        d.device = std::string(bs::device_name.get(seg));
        using F = layout::Field<std::int32_t>;
        d.t.directories = F{572}.get(seg);
        d.t.looked_at = F{576}.get(seg);
        d.t.looked_at2 = F{632}.get(seg);
        d.t.bytes_read = layout::Field<double>{588}.get(seg);
        d.t.bytes_saved = bs::bytes_saved.get(seg);
        d.t.header_bytes = F{628}.get(seg);
        d.t.overhead_bytes = bs::framing_bytes.get(seg);
        d.t.bytes_written = bs::bytes_written.get(seg);
        d.t.volumes = bs::volume_seq.get(seg) + 1;
        dirs_skipped += F{580}.get(seg);
        files_skipped += F{584}.get(seg);
        stats::Totals& r = in.run;
        r.directories += d.t.directories;
        r.looked_at += d.t.looked_at;
        r.looked_at2 += d.t.looked_at2;
        r.bytes_read += d.t.bytes_read;
        r.bytes_saved += d.t.bytes_saved;
        r.header_bytes += d.t.header_bytes;
        r.overhead_bytes += d.t.overhead_bytes;
        r.bytes_written += d.t.bytes_written;
        in.drives.push_back(std::move(d));
    }
    // Added to what the walk itself left out; the end routine gathers once.
    walk_dirs_skipped.set(sm1, walk_dirs_skipped.get(sm1) + dirs_skipped);
    walk_files_skipped.set(sm1, walk_files_skipped.get(sm1) + files_skipped);
    return in;
}

void runtm(const stats::StatInput& in) {
    auto line = stats::runtm_line(static_cast<std::int64_t>(in.now - in.start), stats::cpu_hundredths(),
                                  in.run.bytes_read, in.run.bytes_written);
    stats::show_lines({line});
}

// The end a run really had: a worker that ended the run recorded its state
// before the engine saw the last writer go, so a quit volume change or a
// failed writer never ends as done (or merely stopped).
int settled_code(int code) {
    // A stop that a failing worker asked for is that failure.
    if (!sm1 || (code != end_ok && code != end_stopped && code != end_cancelled)) return code;
    const int st = sm1f::run_state.get(sm1);
    if (st == state_cancelled) return end_cancelled;
    if (st == state_failed) {
        const int err = sm1f::worker_error.get(sm1);
        return err > 0 ? err : end_failed;
    }
    return code;
}

bool run_error_noted = false;

void final_state(int code) {
    if (!sm1) return;
    int st = sm1f::run_state.get(sm1);
    if (st == state_cancelled || st == state_failed) return;
    if (code == 0) {
        bool skipped =
            run_error_noted || walk_dirs_skipped.get(sm1) != 0 || walk_files_skipped.get(sm1) != 0;
        sm1f::run_state.set(sm1, skipped ? state_skipped : state_done);
    } else {
        sm1f::run_state.set(sm1, code == end_cancelled ? state_cancelled : state_failed);
    }
}

// Waits (three seconds at most in all) until each of the stopped workers
// is reaped: the engine leaves no process of its run behind.
void reap_all(const std::vector<pid_t>& pids) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::seconds(3);
    for (pid_t p : pids) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
        (void)reap_child_within(p, std::max(left, std::chrono::milliseconds(0)));
    }
}

void stop_workers(int code) {
    std::vector<pid_t> stopped;
    for (int s = 0; s < run_drives(); ++s) {
        I32 w = pid_field(sm1f::writer_pids, s);
        pid_t wp = w.get(sm1);
        if (wp > 1) stopped.push_back(wp);
        if (wp > 1 && signal_run_process(wp, SIGUSR2) == 0) {
            kvl_msg(dest_line, 64, 2, 291, {});
            // The writer marks its field as it ends; one that does not end
            // within three minutes is left behind.  The stop is sent again
            // every second: one that reached a writer still on its way from
            // fork to exec was taken by the engine's handlers there.
            for (int i = 0; i < 1800 && w.get(sm1) > 0 && !gone(wp); ++i) {
                if (i % 10 == 9) (void)signal_run_process(wp, SIGUSR2);
                ::usleep(100000);
            }
        }
        for (const auto* t : {&sm1f::reader_pids, &sm1f::compressor_pids}) {
            pid_t p = pid_field(*t, s).get(sm1);
            if (p > 1) {
                (void)signal_run_process(p, SIGKILL);
                stopped.push_back(p);
            }
        }
    }
    // The builder is known by the pid it was started with: its field is
    // cleared as it ends, and it is reaped all the same.
    const pid_t ix = builder_end.ended ? 0 : builder_end.pid;
    if (code != 0) (void)signal_run_process(ix, SIGKILL);
    if (ix > 1) stopped.push_back(ix);
    if (statid > 1) {
        (void)signal_run_process(statid, SIGKILL);
        stopped.push_back(statid);
    }
    // Workers that ended on their own have cleared their fields: the
    // registry still names them.
    for (int s = 0; s < run_drives(); ++s)
        for (int word : {regw::writer_pid(s), regw::reader_pid(s), regw::compressor_pid(s)})
            if (this_process->sharedids[word] > 1) stopped.push_back(this_process->sharedids[word]);
    reap_all(stopped);
}

void end_routine(int code) { end_it(code); }

}  // namespace

// The run's reports go to the -maildetail and -mailsummary addresses; the
// detail report is the list file when the run keeps one.
void mail_reports() {
    namespace f1 = sm1f;
    for (I32 fd : {f1::mail_detail_fd, f1::mail_summary_fd}) {
        if (fd.get(sm1) > 2) ::close(fd.get(sm1));
        fd.set(sm1, -1);
    }
    const bool list_in_use = f1::list_too.get(sm1) == 1 || f1::list_only.get(sm1) == 1;
    const mail::MailFields fields{f1::mail_detail_count, f1::mail_summary_count, f1::mail_detail,   f1::mail_summary,
                                  f1::list_path,         f1::mail_detail_file,  f1::mail_summary_file};
    const mail::MailJob j = mail::job_of(sm1, fields, list_in_use, kvlDir);
    mail::mailit(j);
}

void set_job_end_hook(JobEndHook h) noexcept { job_end_hook = h; }

void note_run_error() noexcept { run_error_noted = true; }

void note_worker_error(int code) noexcept {
    if (!sm1 || code <= 0 || code >= qor::kExitCompletedWithErrors) return;
    if (sm1f::worker_error.get(sm1) == 0) sm1f::worker_error.set(sm1, code);
}

void set_walk_counts(const std::vector<std::uint64_t>& dirs_per_level,
                     const std::vector<std::uint64_t>& files_per_level, std::uint64_t zero_files) {
    auto count = [](std::uint64_t v) { return static_cast<std::int32_t>(std::min<std::uint64_t>(v, 2147483647)); };
    for (std::size_t d = 0; d < walk_countd.size(); ++d) {
        walk_countd[d] = d < dirs_per_level.size() ? count(dirs_per_level[d]) : 0;
        walk_countf[d] = d < files_per_level.size() ? count(files_per_level[d]) : 0;
    }
    walk_nzfiles = count(zero_files);
}

namespace {
std::string run_key;

// Starts a drive's compressor; an enciphering run hands it the key through
// a pipe named in its environment.
pid_t start_compressor(const std::vector<std::string>& args) {
    if (sm1f::encryption.get(sm1) == 0) return start_worker("qordcomp", args);
    ChannelKeys keys;
    keys.key = cipher::key_of(run_key);
    if (auto r = volstart::run_key_record(sm1)) {
        // Derived once per compressor: the check refuses a record that is not this key's.
        auto k = cipher::key_of_record(*r, run_key);
        if (!k) return -1;
        keys.data_key = *k;
    }
    int fd = key_channel(keys);
    cipher::wipe(&keys, sizeof keys);
    if (fd < 0) return -1;
    ::setenv(key_fd_variable, std::to_string(fd).c_str(), 1);
    pid_t pid = start_worker("qordcomp", args);
    const int e = errno;
    ::unsetenv(key_fd_variable);
    ::close(fd);
    errno = e;
    return pid;
}
}  // namespace

void set_run_key(std::string key) { run_key = std::move(key); }

pid_t start_worker(const char* name, const std::vector<std::string>& args) {
    std::string path = kvlDirPath(name);
    std::vector<std::string> words;
    words.emplace_back(name);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    std::int32_t e = kvlproc(path.c_str(), argv.data(), pid);
    if (e != 0) {
        errno = e;
        return -1;
    }
    return pid;
}

namespace {

constexpr int kConnectRounds = 5;

// A drive with a device on another host: its connection to the server, and
// the server's device information.  A connection that breaks during that
// exchange is made again, a few times.
void connect_drive(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc && argv; ++i) words.emplace_back(argv[i]);
    for (int round = 0;; ++round) {
        if (startremdev(words) != 0) end_it(end_failed);
        const int r = tapefile(1, std::string(bs::device_name.get(this_process->sm2)), this_process->sm2);
        if (r == 0) return;
        const int sock = bs::remote_socket.get(this_process->sm2);
        if (sock >= 0) ::close(sock);
        bs::remote_socket.set(this_process->sm2, -1);
        if (r != kBrokenConnection) end_it(r);
        if (round + 1 == kConnectRounds) {
            kvl_text(dest::question | kEndsRun, 434, 1, "bad remote device read");
            end_it(end_failed);
        }
    }
}

// Only the volume writer speaks on the connection: the other workers do not
// keep it open.
void keep_connection_from_workers(bool keep) {
    const int sock = bs::remote_socket.get(this_process->sm2);
    if (remote_drive() && sock >= 0) (void)::fcntl(sock, F_SETFD, keep ? FD_CLOEXEC : 0);
}

// A labelling run: the new volume's record (for the name "new"), then the
// device opened and labelled, which ends the run.
[[noreturn]] void label_drive(const std::string& device) {
    use_dump_answers();  // the go-ahead comes as the workers' answers do
    close_dump_db();
    if (sm1f::volume_list_flag.get(sm1) != 0) {
        kvldmpinitdb(2);
        const layout::Text first{sm1f::volume_ids.at(0), sm1f::volume_ids.stride};
        if (first.get(sm1) == "new" && kvldbfd >= 0) {
            std::string name;
            write_vol_rec(kvldbfd, sm1f::volume_pool.str(sm1), name);
            if (name.empty()) end_it(end_failed);
            first.set(sm1, name);
        }
    }
    const int result = tapefile(2, device, this_process->sm2);
    if (result == -1) {
        const bool remote = sm1f::remote_device.get(sm1) == 1;
        if (errno == EACCES) {
            const std::string shown = remote ? sm1f::remote_device_host.str(sm1) + ":" + device : device;
            kvl_msg(dest_end, 253, 1, 311, {shown});
        } else if (errno > 0) {
            kvl_syserr(dest_end, 253, 1, device.c_str());
        }
        if (sm1f::job_record.get(sm1) != 0) ::sleep(3);
    }
    close_dump_db();
    end_it(result);
    std::abort();  // end_it returns only for a hand-over
}

}  // namespace

int start_read_write(int drive, const std::string& list_path, long start, long end, int argc, char** argv) {
    set_end_routine(end_routine);
    this_process->sm2 = run_objects().buffers[drive].addr();
    bs::drive.set(this_process->sm2, drive);
    const std::string device = sm1f::unit_device(sm1, static_cast<std::size_t>(drive));
    bs::device_name.set(this_process->sm2, device);
    bs::file_list_path.set(this_process->sm2, list_path);

    bs::remote_socket.set(this_process->sm2, -1);
    if (remote_drive()) {
        connect_drive(argc, argv);
        ps_init(2, drive);
    } else {
        ps_init(2, drive);
        // The device information of a local drive: its class, no output file yet.
        out_inode.set(sm1, 0);
        out_device.set(sm1, 0);
        reopen_word.set(sm1, -99);
        sm1f::tape_device.set(sm1, classify_device(device) == DeviceClass::disk ? 0 : 1);
    }
    if (sm1f::labelling.get(sm1) == 1) label_drive(device);

    const std::string run = std::to_string(sm1f::run_id.get(sm1)), s = std::to_string(drive);
    auto started = [&](const layout::Table& field, int word, pid_t pid, const char* name) {
        if (pid < 0) {
            // Say which program could not be started and why; the run ends
            // with the error number as its status, as callers expect.
            const int e = errno > 0 ? errno : EINVAL;
            const std::string path = kvlDirPath(name);
            kvl_msg(dest_end | kEndsRun, 253, 1, msg_no_worker, {path, std::strerror(e)});
            end_it(e);
        }
        pid_field(field, drive).set(sm1, pid);
        this_process->sharedids[word] = pid;
        (void)wrtshared();
    };
    keep_connection_from_workers(false);
    started(sm1f::writer_pids, regw::writer_pid(drive), start_worker("qorwriter", {run, s}), "qorwriter");
    keep_connection_from_workers(true);
    started(sm1f::reader_pids, regw::reader_pid(drive),
            start_worker("qorfreader", {run, s, list_path, std::to_string(start), std::to_string(end)}),
            "qorfreader");
    if (sm1f::compress.get(sm1) != 0)
        started(sm1f::compressor_pids, regw::compressor_pid(drive), start_compressor({run, s}), "qordcomp");
    return 0;
}

int start_index_builder() {
    const pid_t pid = start_worker("qordindex", {std::to_string(sm1f::run_id.get(sm1))});
    if (pid < 0) {
        const int e = errno > 0 ? errno : EINVAL;
        kvl_msg(dest_end | kEndsRun, 253, 1, msg_no_worker, {kvlDirPath("qordindex"), std::strerror(e)});
        return e;
    }
    sm1f::indexer_pid.set(sm1, pid);
    builder_end = {pid, false, 0};
    this_process->sharedids[regw::indexer_pid] = pid;
    (void)wrtshared();
    return 0;
}

int wait_index_builder(const volatile std::sig_atomic_t* stop) {
    // Waited for by the pid it was started with: one that ended already is
    // reaped here, and its exit status read.
    const pid_t pid = builder_end.pid;
    if (pid <= 1) return 0;
    for (;;) {
        if (index_builder_gone(pid)) {
            // The builder's end routine marks its field before it ends.
            if (sm1f::indexer_pid.get(sm1) > 0) {
                kvl_log_line("the index builder ended without its end routine", 1);
                return end_failed;
            }
            return 0;
        }
        safe_point();
        if (stop && *stop) return -2;
        if (worker_died()) {
            kvl_log_line("a worker of the run ended without its end routine", 1);
            return end_failed;
        }
        ::usleep(20000);
    }
}

int wait_file_readers(const volatile std::sig_atomic_t* stop) {
    auto reading = [] {
        for (int s = 0; s < run_drives(); ++s) {
            const pid_t p = pid_field(sm1f::reader_pids, s).get(sm1);
            if (p > 1 && !gone(p)) return true;
        }
        return false;
    };
    while (reading()) {
        safe_point();
        if (stop && *stop) return end_cancelled;
        if (worker_died()) {
            kvl_log_line("a worker of the run ended without its end routine", 1);
            return end_failed;
        }
        ::usleep(20000);
    }
    return worker_died() ? end_failed : 0;
}

bool worker_died() {
    for (int s = 0; s < run_drives(); ++s)
        if (died(sm1f::writer_pids, s) || died(sm1f::reader_pids, s) || died(sm1f::compressor_pids, s)) return true;
    // The writers wait for the index builder's acknowledgements: a builder
    // that is gone would hold the run for ever.
    const pid_t ix = builder_end.pid;
    return ix > 1 && index_builder_gone(ix) && sm1f::indexer_pid.get(sm1) > 0;
}


void wait_alldone(const volatile std::sig_atomic_t* stop) {
    const bool parallel = sm1f::parallel.get(sm1) != 0;
    const int writers = parallel ? sm1f::drives.get(sm1) : 1;
    if (parallel && writers == 0) return;
    // The wait polls, so that a worker that dies between two looks is seen;
    // the pause grows with the wait (0.2 to 100 ms).
    const auto began = std::chrono::steady_clock::now();
    for (int seen = 0; seen < writers;) {
        WakePoll poll = poll_wakeup(dwake::engine);
        if (poll == WakePoll::taken) {
            ++seen;
            continue;
        }
        if (poll == WakePoll::queue_gone) end_run(errno);
        safe_point();
        // A writer waiting for the operator must not keep a cancelled run alive.
        if (stop && *stop) end_run(end_cancelled);
        if (worker_died()) {
            kvl_log_line("a worker of the run ended without its end routine", 1);
            end_it(end_failed);
        }
        pause_between_looks(began, std::chrono::microseconds(200), std::chrono::milliseconds(100));
    }
}

}  // namespace qor::dump

using namespace qor::dump;

void hello() {
    std::time_t now = std::time(nullptr);
    if (sm1) stats_start.set(sm1, static_cast<std::int32_t>(now));
    show_lines(qor::stats::hello_lines(now));
}

namespace {
void (*state_recorder)(int) = nullptr;
}

void set_state_recorder(void (*recorder)(int state)) noexcept { state_recorder = recorder; }

void kvlchgstat(int state) {
    if (sm1) qor::sm1f::run_state.set(sm1, state);
    if (state_recorder) state_recorder(state);
}

namespace {

namespace f1 = qor::sm1f;

void ignore_stop_signals() {
    wearedying = 1;
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGCHLD, SIG_DFL);
}

void report_completed(int code, const qor::stats::StatInput& in) {
    final_state(code);
    if (sm1) runtm(in);
    const bool errors = sm1 && f1::run_state.get(sm1) == state_skipped;
    // Errors met on the way reach the log and, when nobody else was
    // shown them, standard error: the exit status is not all a user sees.
    qor::kvl_msg(errors ? dest_end | kEndsRun : dest_end, 64, 2, errors ? msg_completed_with_errors : 80, {});
}

// The exit status of the run's end code: a stop and a quit alike 252, a
// failure 255, a system error its number.
int exit_status_of(int code, bool completed_with_errors) {
    if (code == end_ok) return completed_with_errors ? qor::kExitCompletedWithErrors : 0;
    if (code == end_stopped || code == end_cancelled) return qor::kExitStopped;
    if (code > 0 && code < qor::kExitCompletedWithErrors) return code;
    return qor::kExitFailed;
}

void report_ended(int code, const qor::stats::StatInput& in) {
    qor::kvl_text(dest_line, 253, 1, "");
    if (code > 0) {
        errno = code;
        std::string t = ::msg ? msgretrievemessage(::msg, 86, nullptr, msgargs) : std::string("run");
        qor::kvl_syserr(dest_end | kEndsRun, 253, 1, t.c_str());
    }
    if (code == end_stopped || code == end_cancelled) qor::kvl_msg(dest_end | kEndsRun, 253, 1, 20, {});
    final_state(code);
    if (sm1) runtm(in);
    qor::kvl_msg(dest_end | kEndsRun, 63, 2, 72, {});
}

// Files on another host are closed through its agent.
void close_output_files() {
    auto close_output = [](int fd, std::string_view host) {
        if (fd <= 2) return;
        if (host.empty()) ::close(fd);
        else (void)remoteClose(fd);
    };
    if (f1::list_too.get(sm1) == 1 || f1::list_only.get(sm1) == 1)
        close_output(f1::list_fd.get(sm1), f1::list_host.get(sm1));
    if (f1::errorfile.get(sm1) == 1) close_output(f1::error_fd.get(sm1), f1::error_host.get(sm1));
    if (f1::pipe_flag.get(sm1) != 0) ::unlink(std::string(f1::pipe_name.get(sm1)).c_str());
}

// A temporary index goes; of a run that failed, only an index this run
// made is taken back, on its host.
void take_back_index(int code) {
    std::string ipath(f1::index_path.get(sm1));
    if (ipath.rfind("/tmp/~tmp_index", 0) == 0) {
        ::unlink(("/tmp/~tmp_index." + std::to_string(::getpid())).c_str());
    } else if (code != end_ok && index_made_here && !ipath.empty()) {
        const std::string ihost(f1::index_host.get(sm1));
        if (ihost.empty()) {
            ::unlink(ipath.c_str());
        } else if (const int sock = strt_rkvlio(ihost.c_str()); sock >= 0) {
            (void)rfileOp(sock, qor::rio::file_remove, ipath);
            (void)kill_rkvlio(sock);
        }
    }
}

// What a run that ends here (not handed over) reports, closes and removes.
void close_run(int code, int run) {
    qor::stats::StatInput in;
    if (sm1) {
        in = gather();
        if (f1::report_stats.get(sm1) == 1) qor::stats::show_lines(qor::stats::dostat_lines(in));
    }
    if (code == end_ok) report_completed(code, in);
    else report_ended(code, in);
    if (job_end_hook && sm1 && f1::writer_pids.field(0, f1::I32{0}).get(sm1) != 0)
        job_end_hook(code, f1::run_state.get(sm1));
    if (sm1) mail_reports();
    if (sm1) close_output_files();
    ::unlink(qor::contact_path(run).c_str());
    qor::remove_registry();
    if (sm1) take_back_index(code);
}

void stop_run_workers(int code, int run) {
    stop_workers(code);
    // The index builder's per-stream files go once the builder is gone:
    // one that started late makes them after the run's end began.
    if (f1::index_flag.get(sm1) != 0)
        for (int s = 0; s < run_drives(); ++s) ::unlink(qor::indexfile::builder_temp_name(run, s).c_str());
}

}  // namespace

void end_it(int code) {
    static int running = 0;
    if (running++) return;
    ignore_stop_signals();
    code = settled_code(code);
    const int run = sm1 ? f1::run_id.get(sm1) : 0;
    if (sm1) qor::kvl_set_console_hold(2);
    qor::kvl_give_token_back();
    if (sm1 && stacker_flag.get(sm1) == 1) (void)stk_control(stk_unload);
    if (code != end_handover) close_run(code, run);
    if (code != end_handover) qor::kvl_say_usage();
    const bool completed_with_errors = sm1 && f1::run_state.get(sm1) == state_skipped;
    if (!dirfilename.empty()) ::unlink(dirfilename.c_str());
    if (sm1) stop_run_workers(code, run);
    const int remote_half = sm1 ? f1::remote_half.get(sm1) : 0;
    remove_run_objects();
    if (code == end_handover) {
        running = 0;
        return;
    }
    const int status = exit_status_of(code, completed_with_errors);
    if (remote_half == 1) qor::rstart::send_end(0, status);
    std::fflush(nullptr);
    std::exit(status);
}

namespace {

// The stopping signals are ignored from here on, the fault signals keep
// their default action.
void quiet_signals() {
    for (int s : {SIGTERM, SIGINT, SIGALRM, SIGHUP, SIGILL, SIGABRT, SIGPIPE, SIGPROF, SIGTRAP, SIGUSR1, SIGUSR2,
                  SIGVTALRM, SIGXCPU, SIGXFSZ, SIGQUIT})
        std::signal(s, SIG_IGN);
    for (int s : {SIGBUS, SIGFPE, SIGPWR, SIGSEGV, SIGTTIN, SIGTTOU}) std::signal(s, SIG_DFL);
}

}  // namespace

void die_now(int) {
    quiet_signals();
    end_it(end_stopped);
}

void abort_now(int) {
    quiet_signals();
    end_it(end_cancelled);
}
