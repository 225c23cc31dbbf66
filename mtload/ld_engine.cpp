#include "mtload/ld_engine.h"
#include "mtload/index_list.h"
#include "mtload/index_on_volume.h"
#include "mtload/index_plan.h"
#include "mtload/index_source.h"
#include "mtload/list_index.h"
#include "mtload/restore_run.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/rio.h"
#include "common/catalog.h"
#include "common/cipher.h"
#include "common/dates.h"
#include "common/device.h"
#include "common/getit.h"
#include "common/childdied.h"
#include "common/kvlout.h"
#include "common/mail.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/proc.h"
#include "common/registry.h"
#include "common/runobjects.h"
#include "common/remote_start.h"
#include "common/fileio.h"
#include "common/indexfile.h"
#include "common/safefile.h"
#include "common/runctl.h"
#include "common/runstats.h"
#include "common/tapefmt.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "common/services.h"
#include "engine/cmdline.h"
#include "mtload/ld_cmd.h"
#include "mtload/ld_status.h"
#include "engine/load_sm1.h"
#include "mtload/rdev_load.h"
#include "mtload/safe_tree.h"
#include "mtload/reader_seg.h"
#include "mtload/verify_run.h"
#include "mtload/verify_seg.h"
#include "mtload/volume.h"

namespace qor::ld {

namespace L = qor::load_sm1;

namespace {

Engine g_engine;

void set_i(const L::I32& f, std::int32_t v) {
    if (g_engine.seg) f.set(g_engine.seg, v);
}
std::int32_t get_i(const L::I32& f) { return g_engine.seg ? f.get(g_engine.seg) : 0; }

// The run status as the job record and the status block see it.
void ldchgstat(std::int32_t status) { ld::ldchgstat(g_engine.seg, status); }

std::int32_t current_status() { return get_i(L::run_status); }

void end_it_entry(int code) { end_it(code); }

// Deferred to a safe point; one reached while the run already ends (a
// message written by the end routine) leaves the ending alone.
void on_abort(int) {
    if (!wearedying) end_it(kEndCancelled);
}

void on_fault(int sig) {
    // A fault cannot wait for a safe point: leave at once, cleaning up what
    // can be cleaned up.
    signal(sig, SIG_DFL);
    end_it(kEndCancelled);
}

void on_status(int) {
    if (g_engine.seg) kvl_text(dest::stdout_only, 130, 0, status_text(g_engine.seg, std::time(nullptr)));
}

void on_alarm(int) { remind(); }

void install_signals() {
    for (int s : {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGTTIN, SIGTTOU, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPWR})
        defer_signal(s, on_abort);
    for (int s : {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV}) {
        struct sigaction sa {};
        sa.sa_handler = on_fault;
        sigemptyset(&sa.sa_mask);
        sigaction(s, &sa, nullptr);
    }
    defer_signal(SIGQUIT, on_status);
    defer_signal(SIGTSTP, on_status);
    defer_signal(SIGALRM, on_alarm);
    install_childdied();
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
}

void fail_start(const char* what, int tries, std::int32_t key) {
    int e = errno;
    char text[160];
    std::snprintf(text, sizeof text, "%s failed( errno= %d; sharedcount= %d; unique_id= %d)", what, e, tries, key);
    errno = e;
    kvl_syserr(dest::operator_error | kEndsRun, 101, 1, text);
    end_it(e);
}

void remove_file(const std::string& p) { (void)unlink(p.c_str()); }

// The run's reports go to the -maildetail and -mailsummary addresses; the
// detail report is the list file when the run keeps one.
void mail_reports(const std::uint8_t* seg) {
    const bool list_in_use = L::listfile_flag.get(seg) == 1 || L::listfile_screen_copy.get(seg) == 1;
    const mail::MailFields fields{L::mail_detail_count, L::mail_summary_count, L::mail_detail,        L::mail_summary,
                                  L::listfile_path,     L::mail_detail_name,   L::mail_summary_name};
    const mail::MailJob j = mail::job_of(seg, fields, list_in_use, kvlDir);
    mail::mailit(j);
}

// Stops the volume reader: a tape operation in progress is allowed to end
// first (bounded), then the reader is killed and reaped.
void kvlkillrdr(pid_t pid) {
    if (pid <= 1) return;
    for (int i = 0; i < 100 && get_i(L::tape_busy) == 1; ++i) usleep(100000);
    (void)signal_run_process(pid, SIGKILL);
}

void kill_worker(pid_t pid) {
    (void)signal_run_process(pid, SIGKILL);
}

// A second at most for each: a worker that does not end is left behind.
void reap(pid_t pid) { (void)reap_child_within(pid, std::chrono::seconds(1)); }

void log_removal(const char* what, int id) {
    char text[96];
    std::snprintf(text, sizeof text, "Error killing %s %u", what, static_cast<unsigned>(id));
    kvl_log_line(text, 0);
}

// The answer channel of getit reads these fields of the main segment.
const AnswerFlavour& restore_answer_flavour() {
    static const AnswerFlavour f = [] {
        AnswerFlavour a = restore_answer_fields();
        a.get_state = current_status;
        a.set_state = ldchgstat;
        return a;
    }();
    return f;
}

// The reader segment and the run's semaphore set, before the volume reader
// starts.  0, or the code the run ends with.
int gs_init() {
    Engine& e = g_engine;
    sm2::Created c;
    int r = sm2::create(get_i(L::next_key), c);
    const std::int32_t size = get_i(L::progbuffer);
    if (r == 0 && (size <= 0 || static_cast<std::int64_t>(c.units) * static_cast<std::int64_t>(sm2::unit) < size)) {
        // Not one buffer fits: refused rather than leaving both sides waiting.
        (void)ipc::remove_segment(c.id);
        r = -1;
    }
    if (r == -1) {
        kvl_msg(dest::operator_error, 89, 1, 219, {});
        return kEndFailed;
    }
    if (r > 0) {
        errno = r;
        kvl_syserr(dest::fatal, 88, 1, "gs_init shmget");
        return r;
    }
    e.reader_seg.made(c.id, ipc::attach(c.id));
    e.gs_units = c.units;
    this_process->sharedids[rw::sm2_key] = c.key;
    this_process->sharedids[rw::sm2_size] = static_cast<std::int32_t>(c.size);
    set_i(L::next_key, c.key + 1);
    e.gs_seg = e.reader_seg.addr();
    if (!e.gs_seg) {
        int err = errno;
        kvl_syserr(dest::operator_error, 89, 1, "ps_init shmat");
        return err;
    }
    std::int32_t semkey = -1;
    if (init_sem(semkey) != 0) return kEndFailed;
    this_process->sharedids[rw::sem_key] = semkey;
    const bool restarted = get_i(L::want_apply) == 1;
    sm2::init(e.gs_seg, e.mainpid, c.units, size, get_i(L::want_offset), restarted);
    (void)wrtshared();
    set_i(L::reader_state, 0);
    set_i(L::tape_busy, 0);
    if (restarted) set_i(L::position_block, std::max(get_i(L::want_block), 0));
    return 0;
}

// The words of the run's command line, for a device server of another host.
std::vector<std::string> g_run_words;

// A connection to the device host that broke: reported, and the code the
// run ends with.
// The device host's server ended the connection before its first answer:
// it refused this run.
int remote_refused(const std::string& host) {
    kvl_text(dest::question | kEndsRun, 141, 1, refused_by(host));
    return kRefusedStatus;
}

int remote_connection_broke() {
    if (errno == 0) errno = EPIPE;
    kvl_syserr(dest::question | kEndsRun, 141, 1, "rdevice readn/writen");
    return errno;
}

// "~0 is a directory and cannot be read as a volume."
constexpr int kMsgVolumeIsDirectory = 4608;

// An open reply's failure at the device host, reported to `destinations`;
// the code the run ends with when it ends there.
int report_remote_open(std::int32_t open_code, const std::string& where, int destinations) {
    switch (open_code) {
    case ldev::openrc::directory: kvl_msg(destinations, 141, 1, kMsgVolumeIsDirectory, {where}); return kEndFailed;
    case ldev::openrc::denied: kvl_msg(destinations, 141, 1, 195, {where}); return EACCES;
    case ldev::openrc::not_found: kvl_msg(destinations, 141, 1, 196, {where}); return ENOENT;
    case ldev::openrc::positioning: kvl_msg(destinations, 141, 1, 61, {}); return kEndFailed;
    default: kvl_msg(destinations, 141, 1, 190, {}); return kEndFailed;
    }
}

// How the device host's server reads the device it opened.
void take_opened(const ldev::Opened& o) {
    set_i(L::device_is_tape, o.tape ? 1 : 0);
    set_i(L::tapeblock, o.block_size);
    set_i(L::progbuffer, o.buffer_size);
}

// The input device on another host: the connection to its server, which
// opens the device the switches name and says how it reads it.  0, or the
// code the run ends with (after a report).
int open_remote_device() {
    Engine& e = g_engine;
    const std::string host(L::remotedevice_host.get(e.seg));
    const int sock = ldev::strt_remdev(host, g_run_words);
    if (sock < 0) return kEndFailed;
    set_i(L::rdev_socket, sock);
    ldev::Opened o;
    if (!ldev::open_named(sock, o)) return o.level == ldev::kNoLevel ? remote_refused(host) : remote_connection_broke();
    set_i(L::rdev_reply2, o.level);
    set_i(L::device_is_tape, o.tape ? 1 : 0);
    const std::string where = host + ":" + std::string(L::device_path.get(e.seg));
    if (o.open_code != ldev::openrc::ok) return report_remote_open(o.open_code, where, dest::question | kEndsRun);
    take_opened(o);
    return 0;
}

std::string ask_mount(const restore::IndexLeg& leg);

// The device of an index-guided leg, named to the device host's server on a
// connection of its own: the reader of the leg before was stopped wherever
// it was, perhaps inside an exchange, so its connection is given up.  The
// server opens the device and places it where the reader asks; a device it
// cannot open is reported and asked for again.  0, or the code the run ends
// with (after a report).
int name_remote_device(const restore::IndexLeg& leg) {
    Engine& e = g_engine;
    if (const int old = get_i(L::rdev_socket); old > 2) ::close(old);
    set_i(L::rdev_socket, -1);
    const std::string host(L::remotedevice_host.get(e.seg));
    const int sock = ldev::strt_remdev(host, g_run_words);
    if (sock < 0) return kEndFailed;
    set_i(L::rdev_socket, sock);
    ldev::Opened o;
    if (!ldev::open_later(sock, o.level))
        return o.level == ldev::kNoLevel ? remote_refused(host) : remote_connection_broke();
    set_i(L::rdev_reply2, o.level);
    for (;;) {
        const std::string device(L::device_path.get(e.seg));
        if (!ldev::name_device(sock, device, get_i(L::stacker_slot_to_load), o)) return remote_connection_broke();
        if (o.open_code == ldev::openrc::ok) {
            take_opened(o);
            return 0;
        }
        (void)report_remote_open(o.open_code, host + ":" + device, dest::question);
        const std::string other = ask_mount(leg);
        L::device_path.set(e.seg, other);
        if (leg.start.stream == 0) e.leg_devices[leg.index_number] = other;
    }
}

// The first-pass set-up until the record dispatch takes over.
int first_pass() {
    Engine& e = g_engine;
    intunitstat(e.seg);
    // A listing through the index reads the index alone, on this host.
    if (get_i(L::index_search) == 1 && get_i(L::index_ontape) != 1) set_i(L::remotedevice_flag, 0);
    if (get_i(L::remotedevice_flag) == 1) {
        const int r = e.legs.empty() ? open_remote_device() : name_remote_device(e.legs.front());
        if (r != 0) return r;
        if (int g = gs_init(); g != 0) return g;
        start_first_pass_workers();
        if (get_i(L::compare) == 1) return start_compare_workers();
        return 0;
    }
    // The first input volume must be there and readable.
    std::string path(L::device_path.get(e.seg));
    // Through the device layer, so that simulated drives are seen too.
    int fd = dev::dev_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        kvl_syserr(dest::operator_error | kEndsRun, 141, 1, path.c_str());
        return err;
    }
    (void)dev::dev_close(fd);
    if (int g = gs_init(); g != 0) return g;
    start_first_pass_workers();
    if (get_i(L::index_search) == 1) set_i(L::compare, 0);
    if (get_i(L::compare) == 1) return start_compare_workers();
    return 0;
}

// Waits for the volume reader's wake-up 7 (the input format is known).
// Polls rather than blocks: a reader that fails at once ends with a SIGCHLD
// that may land between the safe point and a blocking receive, where it
// would be lost and the run would wait for ever.  The pause grows with the
// wait from 0.2 ms to 20 ms, so a fast start costs next to nothing.
void wait_for_reader_format() {
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        safe_point();
        switch (qor::poll_wakeup(7)) {
            case qor::WakePoll::taken:
                return;
            case qor::WakePoll::queue_gone:
                sleepy(7);  // reports the failure the common way
                return;
            case qor::WakePoll::none:
                break;
        }
        qor::pause_between_looks(began, std::chrono::microseconds(200), std::chrono::milliseconds(20));
    }
}

// Catalogue messages of an index-guided start.
constexpr int msg_index_dir_search = 29, msg_no_index = 30, msg_one_index = 31, msg_indexes = 32,
              msg_index_used = 38, msg_mount = 42, msg_word_go = 96, msg_word_quit = 97, msg_index_read = 131,
              msg_index_nothing = 132, msg_all_found = 135, msg_next_index = 136, msg_index_errors = 224,
              msg_index_unreadable = 3471, msg_other_backup = 3473, msg_no_volume_index = 3476,
              msg_reading_volume_index = 3477, msg_first_index = 148;

// What the directory walk of the index files reports goes to the run's
// terminal and log.
class IndexReporter : public restore::Reporter {
public:
    void system_error(int err, std::string_view path) override {
        errno = err;
        kvl_syserr(dest::notice, 121, 1, std::string(path).c_str());
    }
    void message(int number, std::initializer_list<std::string_view> args) override {
        std::vector<std::string> a(args.begin(), args.end());
        kvl_msg(dest::notice, 121, 1, number, {a.size() > 0 ? a[0] : "", a.size() > 1 ? a[1] : ""});
    }
    void listing(const std::string&, const restore::ListPosition&) override {}
};

// The index files of a directory of indexes, newest dump first (oldest
// first with -revision first).  The run ends when there is none.
// The index files of a directory on another host, as its agent lists them.
// The number of entries that could not be read, or -1 (reported).
int remote_index_list(const std::string& host, const std::string& dir, restore::IndexList& list) {
    const int sock = strt_rkvlio(host.c_str());
    const int r = sock < 0 ? -1 : rfileOp(sock, rio::index_list, dir);
    if (sock >= 0) (void)kill_rkvlio(sock);
    if (r < 0) {
        errno = sock < 0 ? ECONNREFUSED : EIO;
        kvl_syserr(dest::operator_error, 120, 1, (host + ":" + dir).c_str());
        return -1;
    }
    for (std::int32_t i = 0; i < numindexs; ++i) {
        const std::int32_t at = indxdtp[i].offset;
        if (at < 0 || static_cast<std::size_t>(at) >= rio::index_names_size) continue;
        (void)list.add(indxdtp[i].date, indexnames + at);
    }
    return r;
}

std::vector<restore::IndexListEntry> find_indexs(const std::string& host, const std::string& dir) {
    const std::string where = host.empty() ? dir : host + ":" + dir;
    kvl_msg(dest::notice, 120, 1, msg_index_dir_search, {where});
    restore::IndexList list;
    IndexReporter rep;
    int errors = 0;
    if (!host.empty()) errors = remote_index_list(host, dir, list);
    else if (restore::walk_dir(dir, list, errors, rep) != 0) errors = -1;  // reported by the walk
    if (errors < 0) end_it(kEndFailed);
    if (errors > 0) kvl_msg(dest::notice, 120, 1, msg_index_errors, {std::to_string(errors), where});
    if (list.entries().empty()) {
        kvl_msg(dest::operator_error | kEndsRun, 120, 1, msg_no_index, {where});
        end_it(kEndFailed);
    }
    const std::size_t n = list.entries().size();
    if (n == 1) kvl_msg(dest::notice, 120, 1, msg_one_index, {where});
    else kvl_msg(dest::notice, 120, 1, msg_indexes, {std::to_string(n), where});
    list.sort();
    std::vector<restore::IndexListEntry> out = list.entries();
    if (get_i(L::revision_first) != 1) std::reverse(out.begin(), out.end());
    return out;
}

// An index file's name as the operator knows it: with its host when it
// lies on another; the volume for the copy read from it.
std::string shown_index(const std::string& name) {
    if (!g_engine.volume_index.empty() && name == g_engine.volume_index) return g_engine.sw.cmd_dumpfile;
    const std::string host(L::index_host.get(g_engine.seg));
    return host.empty() ? name : host + ":" + name;
}

// Tells the operator which index file (and so which backup) a leg's
// files come from.
void hint_index(const restore::IndexListEntry& ix) {
    std::string fmt(L::dateformat_text.get(g_engine.seg));
    if (fmt.empty()) fmt = "%m/%d/%y  %X";
    const std::time_t t = ix.dump_date;
    std::tm tm{};
    char when[64] = {};
    if (localtime_r(&t, &tm)) (void)std::strftime(when, sizeof when, fmt.c_str(), &tm);
    kvl_msg(dest::notice, 122, 1, msg_index_used, {shown_index(ix.name), when});
}

// Whether `device` may hold the backup of index file `ix`: a disk file that
// begins with a start of dump must be that backup's (the same dump date);
// a tape, or a file that begins otherwise, is left to the reader's checks.
bool holds_backup(const std::string& device, const restore::IndexListEntry& ix) {
    // A device of another host is for its server and the reader to judge.
    if (get_i(L::remotedevice_flag) == 1) return true;
    const std::string path = restore::vol::split_mount(device).path;
    struct stat sb;
    if (ix.dump_date == 0 || ::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // the reader reports it
    std::uint8_t head[indexfile::sod_date.end()];
    const bool got = readn(fd, head, sizeof head) == static_cast<std::int32_t>(sizeof head);
    ::close(fd);
    if (!got || layout::get_be32(head) != stream::rec_start_of_dump) return true;
    return indexfile::sod_date.get(head) == ix.dump_date;
}

// The volume of a leg's backup: the operator mounts it and answers GO, or
// GO and the device that holds it (another backup's disk file is refused).
// The device to read.
std::string ask_mount(const restore::IndexLeg& leg) {
    const restore::IndexListEntry& ix = g_engine.indexes[static_cast<std::size_t>(leg.index_number - 1)];
    char which[64];
    std::snprintf(which, sizeof which, "%d -- %d\a", leg.start.stream, std::max(leg.start.volume, 1));
    for (;;) {
        ldchgstat(1);
        kvl_msg(dest::question, 123, 1, msg_mount, {which, ""});
        std::string answer;
        std::vector<std::string> words;
        getit(1, answer, words, 2, ld::kStateMount);
        if (get_i(L::screen_hold) != 2) set_i(L::screen_hold, 0);
        if (words.empty()) continue;
        if (restore::vol::answer_is_word(words[0], msg_word_quit)) end_it(kEndCancelled);
        if (!restore::vol::answer_is_word(words[0], msg_word_go)) continue;
        const std::string device = words.size() >= 2 ? words[1] : g_engine.sw.cmd_dumpfile;
        if (holds_backup(device, ix)) return device;
        kvl_msg(dest::question, 124, 1, msg_other_backup, {device, shown_index(ix.name)});
    }
}

// The wanted place of a leg, where the volume reader starts.
void set_wanted(const indexfile::Position& at) {
    set_i(L::want_apply, 1);
    set_i(L::want_file, at.on_tape() ? at.tape_file : -1);
    set_i(L::want_file_copy, at.on_tape() ? at.tape_file : -1);
    set_i(L::want_block, static_cast<std::int32_t>(at.block));
    set_i(L::want_offset, static_cast<std::int32_t>(at.offset));
    set_i(L::position_stream, at.stream);
    set_i(L::position_volume, std::max(at.volume - 1, 0));
}

// The tape operations of the engine itself: marked busy like the reader's,
// and a stop asked for meanwhile ends the run between two of them.
restore::vol::TapeCtl engine_tape_ctl() {
    restore::vol::TapeCtl c;
    c.busy = [](bool on) { set_i(L::tape_busy, on ? 1 : 0); };
    c.stop_requested = [] {
        safe_point();
        return false;
    };
    return c;
}

// Where reading the index copy behind the dump ended, when not with the
// copy.  The run ends.
[[noreturn]] void volume_index_failed(const restore::VolumeIndexCopy& c, const std::string& device) {
    Engine& e = g_engine;
    using End = restore::VolumeIndexEnd;
    if (c.end == End::read_failed || c.end == End::write_failed) {
        errno = c.err ? c.err : EIO;
        const int err = errno;
        kvl_syserr(dest::operator_error | kEndsRun, 125, 1, (c.end == End::read_failed ? device : e.volume_index).c_str());
        end_it(err);
    }
    if (c.end == End::stopped) end_it(kEndCancelled);
    if (c.end == End::no_dump) kvl_msg(dest::operator_error | kEndsRun, 125, 1, 61, {});
    else kvl_msg(dest::operator_error | kEndsRun, 125, 1, msg_no_volume_index, {device});
    end_it(kEndFailed);
    std::_Exit(kEndFailed);
}

// The copy from a tape of this host.
restore::VolumeIndexCopy local_volume_index(const std::string& device, int out) {
    Engine& e = g_engine;
    dev::Volume tape(dev::dev_open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!tape) {
        const int err = errno;
        kvl_syserr(dest::operator_error | kEndsRun, 125, 1, device.c_str());
        end_it(err);
    }
    restore::vol::DumpQuery q;
    q.name = L::identifier_name.str(e.seg);
    q.identifier = get_i(L::identifier_number);
    const std::size_t record = static_cast<std::size_t>(std::max(get_i(L::progbuffer), get_i(L::tapeblock)));
    return restore::copy_volume_index(tape.get(), q, record, out, engine_tape_ctl());
}

// Until the server of a connection given up has ended, so that the device
// it held is free for the next connection's server to open.
void await_server_end(int sock) {
    (void)::shutdown(sock, SHUT_WR);
    std::uint8_t rest[512];
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        safe_point();
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        const ssize_t n = ::read(sock, rest, sizeof rest);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

// The copy from a tape of the device host, on a connection of its own that
// ends with it: the server opens the device and places it at the dump the
// run names.  The run ends when the device host cannot be reached or the
// device opened.
restore::VolumeIndexCopy remote_volume_index(const std::string& device, int out) {
    Engine& e = g_engine;
    const std::string host(L::remotedevice_host.get(e.seg));
    const int sock = ldev::strt_remdev(host, g_run_words);
    if (sock < 0) end_it(kEndFailed);
    const restore::Fd conn(sock);
    ldev::Opened o;
    if (!ldev::open_later(sock, o.level) || !ldev::name_device(sock, device, get_i(L::stacker_slot_to_load), o))
        end_it(remote_connection_broke());
    restore::VolumeIndexCopy c;
    // Placing fails where the dump is not on the volume.
    if (o.open_code == ldev::openrc::positioning) {
        c.end = restore::VolumeIndexEnd::no_dump;
        return c;
    }
    if (o.open_code != ldev::openrc::ok) end_it(report_remote_open(o.open_code, host + ":" + device, dest::question | kEndsRun));
    // Only a tape keeps an index behind its dump.
    if (!o.tape) return c;
    // What one read may ask the server for: its buffer.
    const auto record = static_cast<std::size_t>(std::max(ldev::kReadMin, o.buffer_size));
    c = restore::copy_remote_volume_index(sock, device, record, out, engine_tape_ctl());
    if (ldev::send(sock, ldev::op::close)) await_server_end(sock);
    return c;
}

// -index ontape: the copy of the index that the backup put behind the dump
// is read into the run's private file, which then guides the run as an
// index file named on the command line would.  The run ends when the volume
// holds no copy of the index of its dump.
void read_index_from_volume() {
    Engine& e = g_engine;
    const std::string device = e.sw.cmd_dumpfile;
    const bool remote = get_i(L::remotedevice_flag) == 1;
    std::int32_t devtype = get_i(L::devtype);
    if (!remote &&
        restore::vol::classify(restore::vol::split_mount(device).path, get_i(L::device_is_tape), devtype) != 1) {
        // Only a tape keeps an index behind its dump.
        kvl_msg(dest::operator_error | kEndsRun, 125, 1, msg_no_volume_index, {device});
        end_it(kEndFailed);
    }
    kvl_msg(dest::notice, 125, 1, msg_reading_volume_index, {device});
    const std::string copy = indexfile::volume_copy_name(e.mainpid);
    const int out = excl_create(copy.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (out < 0) {
        const int err = errno;
        kvl_syserr(dest::operator_error | kEndsRun, 125, 1, copy.c_str());
        end_it(err);
    }
    e.volume_index = copy;
    const restore::Fd out_owner(out);
    const restore::VolumeIndexCopy c = remote ? remote_volume_index(device, out) : local_volume_index(device, out);
    if (c.end != restore::VolumeIndexEnd::copied) volume_index_failed(c, device);
    // From here on the run is one guided by that one index file (a
    // directory or another host named beside "ontape" no longer counts).
    e.sw.complexindex = false;
    L::index_path.set(e.seg, copy);
    L::index_host.set(e.seg, "");
    set_i(L::index_ontape, 0);
    e.sw.savetape = remote ? 1 : get_i(L::device_is_tape);
}

// A listing of the index on the volume lists the copy read from it, as a
// listing of an index file named on the command line would.
void list_from_volume_index(Engine& e) {
    read_index_from_volume();
    L::device_path.set(e.seg, L::index_path.get(e.seg));
    set_i(L::device_is_tape, 0);
}

// Reads the index (or every index file of the directory) and makes the
// volume reader start where the first file the templates select begins.
// When nothing is selected the run ends here.
void index_guided_start() {
    Engine& e = g_engine;
    if (get_i(L::index_ontape) == 1) read_index_from_volume();
    const std::string path(L::index_path.get(e.seg)), host(L::index_host.get(e.seg));
    e.indexes.clear();
    if (e.sw.complexindex) {
        e.indexes = find_indexs(host, path);
    } else {
        e.indexes.push_back({0, path});
        if (host.empty()) (void)indexfile::check_index(path, e.indexes.back().dump_date);
    }
    std::vector<std::string> names;
    for (const auto& ix : e.indexes) names.push_back(ix.name);
    restore::IndexRunHooks hooks;
    hooks.next = [](const std::string& name) { kvl_msg(dest::held_notice, 119, 1, msg_next_index, {shown_index(name)}); };
    hooks.all_found = [] { kvl_msg(dest::held_notice, 119, 1, msg_all_found, {}); };
    const restore::TemplateWords words = restore::split_templates(e.sw.selection);
    restore::IndexRun run = restore::plan_index_run(host, names, words, get_i(L::tapeblock), hooks);
    if (run.error != 0) {
        if (run.error > 0) {
            errno = run.error;
            kvl_syserr(dest::operator_error | kEndsRun, 118, 1, shown_index(run.failed_index).c_str());
        } else {
            kvl_msg(dest::operator_error | kEndsRun, 118, 1, msg_index_unreadable, {shown_index(run.failed_index)});
        }
        end_it(run.error > 0 ? run.error : kEndFailed);
    }
    if (run.legs.empty()) {
        kvl_msg(dest::question, 119, 1, msg_index_nothing, {shown_index(path)});
        end_it(0);
    }
    for (const auto& w : words.includes)
        if (!run.found.count(w)) e.unfound.push_back(w);
    if (e.sw.complexindex) kvl_text(dest::held_notice, 119, 1, "");
    kvl_msg(dest::held_notice, 119, 1, msg_index_read, {shown_index(path)});
    e.legs = std::move(run.legs);
    // The volume named on the command line is the input again, read for
    // the restore itself.
    set_i(L::index_flag, 0);
    set_i(L::index_search, 0);
    set_i(L::pretend, 0);
    L::device_path.set(e.seg, e.sw.cmd_dumpfile);
    set_i(L::device_is_tape, e.sw.savetape);
    if (e.sw.complexindex) hint_index(e.indexes[static_cast<std::size_t>(e.legs.front().index_number - 1)]);
    set_wanted(e.legs.front().start);
    // The volume named on the command line must hold the first leg's backup.
    const restore::IndexLeg& first = e.legs.front();
    std::string device = e.sw.cmd_dumpfile;
    if (e.sw.complexindex && !holds_backup(device, e.indexes[static_cast<std::size_t>(first.index_number - 1)])) {
        kvl_msg(dest::question, 124, 1, msg_other_backup,
                {device, shown_index(e.indexes[static_cast<std::size_t>(first.index_number - 1)].name)});
        device = ask_mount(first);
        L::device_path.set(e.seg, device);
    }
    e.leg_devices[first.index_number] = device;
}

void wait_for_reader_format();

// Stops the volume reader, and starts a new one at the next leg's place:
// on the device of that leg's backup (asked for when it is another
// backup's), a later stream's volume mounted as at a change.
void restart_reader(const restore::IndexLeg& leg, int previous_index) {
    Engine& e = g_engine;
    kvlkillrdr(e.gsrid);
    reap(e.gsrid);
    e.gsrid = 0;
    // What the stopped reader left on the queue and in the exchange's locks
    // would mislead the new one.
    for (long t : {sm2::wake_engine_full, sm2::wake_reader_free, sm2::wake_reader_go_on, sm2::wake_engine_format,
                   sm2::wake_reader_restart})
        while (take_msg(wake_wire_type(t))) {
        }
    (void)restore::free_queue_tokens(std::array{sm2::sem_free, sm2::sem_full});
    if (e.sw.complexindex && leg.index_number != previous_index)
        hint_index(e.indexes[static_cast<std::size_t>(leg.index_number - 1)]);
    auto known = e.leg_devices.find(leg.index_number);
    std::string device = known != e.leg_devices.end() ? known->second : std::string();
    if (device.empty()) {
        // A later stream's volume is asked for by the reader itself.
        device = leg.start.stream == 0 && leg.start.volume <= 1 ? ask_mount(leg) : e.sw.cmd_dumpfile;
        if (leg.start.stream == 0) e.leg_devices[leg.index_number] = device;
    }
    L::device_path.set(e.seg, device);
    set_i(L::device_is_tape, e.sw.savetape);
    set_wanted(leg.start);
    if (get_i(L::remotedevice_flag) == 1) {
        if (const int r = name_remote_device(leg); r != 0) end_it(r);
    }
    sm2::init(e.gs_seg, e.mainpid, e.gs_units, get_i(L::progbuffer), get_i(L::want_offset), true);
    set_i(L::reader_state, 0);
    set_i(L::tape_busy, 0);
    set_i(L::position_block, std::max(get_i(L::want_block), 0));
    start_reader();
    wait_for_reader_format();
}

// The restore of an index-guided run: leg after leg, each from its place
// to its last name, by the templates found in its index.
int restore_legs(restore::VerifyChannel* verify) {
    Engine& e = g_engine;
    int r = 0;
    std::set<std::string> made_dirs;
    for (std::size_t i = 0; i < e.legs.size() && r == 0; ++i) {
        const restore::IndexLeg& leg = e.legs[i];
        if (i > 0) restart_reader(leg, e.legs[i - 1].index_number);
        dump::Templates t;
        if (t.parse(leg.words) != 0) return kEndFailed;  // parsed once already
        restore::PassStart start;
        start.prefix = leg.prefix;
        start.report_unmatched = false;
        start.last = i + 1 == e.legs.size();
        start.made_dirs = &made_dirs;
        start.replayed = leg.replayed;
        start.indexed = &leg.entries;
        const auto from = static_cast<std::size_t>(leg.index_number - 1);
        start.index_name = shown_index(from < e.indexes.size() ? e.indexes[from].name : L::index_path.str(e.seg));
        r = restore::restore_pass(e.seg, e.gs_seg, e.sw.key, &t, start, verify);
    }
    restore::report_unmatched(e.unfound);
    return r;
}

// The remote half's arguments from descriptor 0.
int read_remote_args(std::vector<std::string>& args) {
    Engine& e = g_engine;
    auto rs = rstart::read_start(0);
    if (!rs) {
        if (errno == 0) errno = EPROTO;
        kvl_syserr(dest::operator_error, 102, 1, "args read");
        return -1;
    }
    set_i(L::interactive, static_cast<std::int32_t>(rs->interactive));
    set_i(L::run_pid, static_cast<std::int32_t>(rs->run_id));
    L::origin_host.set(e.seg, rs->host);
    char host[40] = {};
    (void)kvlGetHostNm(host, 34);
    std::string rep = rstart::encode_reply(host, static_cast<std::uint32_t>(e.mainpid));
    if (writen(0, rep.data(), static_cast<std::int32_t>(rep.size())) != static_cast<std::int32_t>(rep.size())) {
        kvl_syserr(dest::operator_error, 103, 1, "reply");
        return -1;
    }
    args = rstart::fix_args(rs->block);
    if (!args.empty() && args[0] == "qorlistindex") e.listindex = true;
    if (!args.empty() && args[0] == "qorverify") e.verify = true;
    if (args.empty()) args.push_back("rqorrestore");
    else if (args[0] != "qorlistindex" && args[0] != "qorverify") args[0] = "rqorrestore";
    return 0;
}

// The whole run goes to the host of -remotehost: the local remote agent
// takes this process's place as the proxy of the engine started there.
[[noreturn]] void hand_over(std::vector<std::string>& args) {
    Engine& e = g_engine;
    SwitchState& st = e.sw;
    std::vector<std::string> v = dump::handover_words("rqorrestore", L::remotehost.str(e.seg), e.mainpid, st.no_kill,
                                                      args, st.device_index, st.not_handed_over, e.templates, st.dirname);
    if (v.empty()) {
        errno = E2BIG;
        kvl_syserr(dest::operator_error, 299, 1, "hand-over");
        end_it(kEndFailed);
    }
    end_it(kEndHandedOver);  // the IPC objects go; the contact and id files stay for the proxy
    std::vector<char*> cv;
    for (auto& a : v) cv.push_back(a.data());
    cv.push_back(nullptr);
    std::string prog = std::string(kvlDir) + "/rqorio";
    execv(prog.c_str(), cv.data());
    int err = errno;
    kvl_syserr(dest::operator_error, 116, 1, prog.c_str());
    std::fprintf(stderr, "qorltape: cannot start %s: %s\n", prog.c_str(), std::strerror(err));
    remove_file(registry_path(e.mainpid));
    remove_file(contact_path(e.mainpid));
    std::exit(kEndFailed);
}

}  // namespace

Engine& engine() noexcept { return g_engine; }

RunWords take_run_words(std::vector<std::string>& argv) {
    RunWords w;
    if (argv.size() > 1) {
        const std::string& last = argv.back();
        bool pid_word = last.starts_with("K4TPID"), deb_word = last.starts_with("K4TDEB");
        if (pid_word || deb_word) {
            std::int32_t n = 0;
            bool digits = last.size() > 6;
            for (std::size_t i = 6; i < last.size() && digits; ++i) {
                if (last[i] < '0' || last[i] > '9' || n > 214748363) digits = false;
                else n = n * 10 + (last[i] - '0');
            }
            w.debug_wait = deb_word;
            if (digits && n >= 1) {
                w.mainpid = n;
                argv.pop_back();
            }
        }
    }
    if (argv.size() > 1) {
        if (argv.back() == "-LISTINDEX") {
            w.listindex = true;
            argv.pop_back();
        } else if (argv.back() == "-VERIFY") {
            w.verify = true;
            argv.pop_back();
        }
    }
    return w;
}

std::string run_kind_name(bool remote_half, bool listindex, bool verify) {
    if (remote_half) return "rqorrestore";
    if (listindex) return "qorlistindex";
    if (verify) return "qorverify";
    return "qorrestore";
}

int initshared() {
    Engine& e = g_engine;
    for (auto& w : this_process->sharedids) w = -1;
    if (rdshared(0) < 0) {
        kvl_syserr(dest::operator_error, 100, 1, registry_path(e.mainpid).c_str());
        end_it(errno ? errno : EIO);
    }
    ipc::Found main = ipc::create_segment(e.mainpid, [] { return L::run_size; }, kKeyTries);
    const std::int32_t key = main.key;
    if (main.id < 0) fail_start("initshared: shmget", main.failures, key);
    e.main_seg.made(main.id, ipc::attach(main.id));
    this_process->sharedids[rw::sm1_key] = key;
    this_process->sharedids[rw::sm1_size] = static_cast<std::int32_t>(L::run_size);
    std::uint8_t* p = e.main_seg.addr();
    if (!p) {
        int err = errno;
        char text[96];
        std::snprintf(text, sizeof text, "initshared: shmat failed( errno= %d; in_shmid= %d)", err, main.id);
        errno = err;
        kvl_syserr(dest::operator_error | kEndsRun, 101, 1, text);
        end_it(err);
    }
    e.seg = p;
    std::memset(e.seg, 0, L::run_size);
    std::memcpy(e.seg + L::magic_off, L::magic.data(), L::magic_width);
    L::pid.set(e.seg, e.mainpid);
    e.sw.seg = layout::Bytes(e.seg, L::run_size);

    ipc::Found queue = ipc::create_queue(key + 1, kKeyTries);
    const std::int32_t qkey = queue.key;
    if (queue.id < 0) fail_start("initshared: msgget", queue.failures, qkey);
    e.queue.made(queue.id);
    this_process->msgid = queue.id;
    this_process->sharedids[rw::queue_key] = qkey;
    L::next_key.set(e.seg, qkey + 1);
    (void)wrtshared();
    reply_msg(kLockTokenType, kLockTokenText);
    return 0;
}

int init_sem(std::int32_t& key) {
    Engine& e = g_engine;
    ipc::Found sems = ipc::create_semaphores(get_i(L::next_key), kRestoreSemaphores, kKeyTries);
    const int id = sems.id;
    if (id < 0) {
        kvl_syserr(dest::operator_error, 104, 1, "semget");
        return -1;
    }
    e.sems.made(id);
    this_process->sem_id = id;
    key = sems.key;
    set_i(L::next_key, sems.key + 1);
    if (!ipc::zero_semaphores(id, kRestoreSemaphores) || !restore::free_queue_tokens()) {
        kvl_syserr(dest::operator_error, 105, 1, "semctl");
        return -1;
    }
    return 0;
}

pid_t start_worker(std::string_view name) {
    std::string prog = std::string(kvlDir) + "/" + std::string(name);
    std::string n(name), id = std::to_string(g_engine.mainpid);
    char* argv[] = {n.data(), id.data(), nullptr};
    pid_t pid = 0;
    if (std::int32_t err = kvlproc(prog.c_str(), argv, pid); err != 0) {
        // Which program could not be started and why, to the log and the console.
        kvl_msg(dest::operator_error | kEndsRun, 115, 1, 3303, {prog, std::strerror(err)});
        return 0;
    }
    return pid;
}

void start_first_pass_workers() {
    Engine& e = g_engine;
    std::string status = std::string(kvlDir) + "/qorlstatus";
    struct stat sb;
    if (stat(status.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
        e.statid = start_worker("qorlstatus");
        if (e.statid > 0) this_process->sharedids[rw::status_pid] = e.statid;
        (void)wrtshared();
    }
    start_reader();
}

void start_reader() {
    Engine& e = g_engine;
    // Only the volume reader speaks on a remote device's connection.
    const int sock = get_i(L::remotedevice_flag) == 1 ? get_i(L::rdev_socket) : -1;
    if (sock >= 0) (void)fcntl(sock, F_SETFD, 0);
    e.gsrid = start_worker("qorreader");
    if (sock >= 0) (void)fcntl(sock, F_SETFD, FD_CLOEXEC);
    if (e.gsrid <= 0) end_it(kEndFailed);  // nothing would ever read the volume
    this_process->sharedids[rw::reader_pid] = e.gsrid;
    (void)wrtshared();
}

namespace {

// Makes one segment of a verify run under the next free key and records it
// in the registry.  0, or the code the run ends with (reported).
int make_verify_segment(ipc::Owned& owner, std::size_t& size, const std::function<bool()>& shrink, int key_word,
                        int size_word, const char* get_text, const char* at_text) {
    ipc::Found f = ipc::create_segment(get_i(L::next_key), [&size] { return size; }, kKeyTries, shrink);
    if (f.too_small) {
        kvl_msg(dest::operator_error, 11, 1, 219, {});
        return kEndFailed;
    }
    if (f.id < 0) {
        errno = f.err ? f.err : EIO;
        const int err = errno;
        kvl_syserr(dest::operator_error, 12, 1, get_text);
        return err;
    }
    owner.made(f.id, ipc::attach(f.id));
    if (!owner.addr()) {
        const int err = errno ? errno : EIO;
        kvl_syserr(dest::operator_error, 13, 1, at_text);
        return err;
    }
    this_process->sharedids[key_word] = f.key;
    this_process->sharedids[size_word] = static_cast<std::int32_t>(size);
    set_i(L::next_key, f.key + 1);
    return 0;
}

// The disk reader's request and data segments, then the compare segment
// (of 64 buffers, fewer when the system refuses that size).
int compare_segments() {
    Engine& e = g_engine;
    std::size_t opn_size = vseg::opn::size, dd_size = vseg::dd::size;
    if (int r = make_verify_segment(e.opn_seg, opn_size, {}, rw::opn_key, rw::opn_size, "dr_init shmget",
                                    "dr_init shmat"))
        return r;
    vseg::init_opn(e.opn_seg.addr(), e.mainpid);
    if (int r = make_verify_segment(e.dd_seg, dd_size, {}, rw::dd_key, rw::dd_size, "dr_init shmget 2",
                                    "dr_init shmat 2"))
        return r;
    vseg::init_dd(e.dd_seg.addr(), e.mainpid);
    (void)wrtshared();
    int buffers = vseg::cmp::max_buffers;
    std::size_t cmp_size = vseg::cmp::size(buffers);
    auto fewer = [&] {
        if (buffers <= vseg::cmp::min_buffers) return false;
        buffers /= 2;
        cmp_size = vseg::cmp::size(buffers);
        return true;
    };
    if (int r = make_verify_segment(e.cmp_seg, cmp_size, fewer, rw::cmp_key, rw::cmp_size, "cmp_init shmget",
                                    "cmp_init shmat"))
        return r;
    vseg::init_cmp(e.cmp_seg.addr(), e.mainpid, buffers);
    (void)wrtshared();
    return 0;
}

}  // namespace

int start_compare_workers() {
    Engine& e = g_engine;
    set_i(L::pretend, 1);
    if (e.compare_started) return 0;
    if (int r = compare_segments(); r != 0) return r;
    e.compare_started = true;
    // The disk reader starts with its restart signal blocked: one sent
    // before its restart routine is in place waits for it.
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old);
    pid_t dr = start_worker("qordreader");
    sigprocmask(SIG_SETMASK, &old, nullptr);
    set_i(L::disk_reader_pid, dr);
    if (dr > 0) this_process->sharedids[rw::diskreader_pid] = dr;
    (void)wrtshared();
    e.cmpid = start_worker("qorcompare");
    if (e.cmpid > 0) this_process->sharedids[rw::compare_pid] = e.cmpid;
    (void)wrtshared();
    return dr > 0 && e.cmpid > 0 ? 0 : kEndFailed;
}

FinalStatus final_status(int code, bool entry_errors, bool verify_like) noexcept {
    // "The restore completed with errors.", "The verify completed with errors."
    constexpr int msg_restore_errors = 3421, msg_verify_errors = 3422;
    if (code == kEndDone && entry_errors)
        return {125, verify_like ? msg_verify_errors : msg_restore_errors, kExitCompletedWithErrors};
    if (code == kEndDone) return {127, verify_like ? 347 : 28, code};
    // A stop and a quit end 252, a system error with its number, any other
    // end that could not go on (a killed worker among them) 255.
    const int status = code == kEndCancelled ? kExitStopped
                       : code > 0 && code < kExitCompletedWithErrors ? code
                                                                      : kExitFailed;
    return {code == kEndCancelled ? 124 : 126, verify_like ? 348 : 21, status};
}

namespace {

void stop_taking_signals() {
    wearedying = 1;
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    alarm(0);
}

void stop_workers(Engine& e) {
    kill_worker(e.statid);
    kill_worker(e.cmpid);
    pid_t dr = get_i(L::disk_reader_pid);
    kill_worker(dr);
    kvlkillrdr(e.gsrid);
    for (pid_t p : {e.statid, e.cmpid, dr, e.gsrid}) reap(p);
}

// One lock token back on the queue, whoever held it last.
void return_lock_token(Engine& e) {
    if (e.queue.id() >= 0) {
        (void)take_msg(kLockTokenType);
        reply_msg(kLockTokenType, kLockTokenText);
    }
}

void remove_run_files(Engine& e) {
    if (e.seg && get_i(L::pipename_flag) == 1) remove_file(L::pipename.str(e.seg));
    remove_file(contact_path(e.mainpid));
    remove_file(registry_path(e.mainpid));
    if (!e.volume_index.empty()) remove_file(e.volume_index);
}

void show_run_time(Engine& e) {
    std::int64_t elapsed = std::max<std::int64_t>(0, now32() - get_i(L::start_time));
    // A verify's disk reader keeps its own count of what it read.
    const double disk = e.cmp_seg.addr() ? vseg::cmp::disk_bytes.get(e.cmp_seg.addr()) : 0.0;
    stats::show_lines({stats::runtm_line(elapsed, stats::cpu_hundredths(), L::bytes_read.get(e.seg) + disk,
                                         L::bytes_restored.get(e.seg))});
}

// Reports how the run ended and returns its exit status.
// "The run was stopped."
constexpr int kMsgRunStopped = 20;

int report_outcome(Engine& e, int code) {
    if (code > 0) {
        std::string what = msgretrievemessage(msg, 86, nullptr, msgargs);
        errno = code;
        kvl_syserr(dest::operator_report | kEndsRun, 109, 1, what.c_str());
    }
    // A stop (Ctrl-C, SIGTERM) and an operator's quit say so, as a backup does.
    if (code == kEndCancelled) kvl_msg(dest::operator_report | kEndsRun, 109, 1, kMsgRunStopped, {});
    const bool verify_like = e.verify || get_i(L::compare) == 1;
    const bool errors = get_i(L::count_dir_errors) > 0 || get_i(L::count_file_errors) > 0;
    FinalStatus fs = final_status(code, errors, verify_like);
    if (e.seg) ldchgstat(fs.status);
    // An outcome other than plain success also reaches the log and, when
    // nobody else was shown it, standard error: a run without a terminal
    // must not end 200 in silence.
    const bool plain_success = code == kEndDone && !errors;
    kvl_msg(dest::operator_report | (plain_success ? 0 : kEndsRun), 110, 2, fs.message, {});
    return fs.exit_status;
}

// Files on another host are closed through its agent.
void close_outputs(Engine& e) {
    const std::string list_host(L::listfile_host.get(e.seg)), error_host(L::errorfile_host.get(e.seg));
    struct Output {
        const L::I32* fd;
        const std::string* host;
    } outputs[] = {{&L::listfile_fd, &list_host}, {&L::errorfile_fd, &error_host},
                   {&L::mail_detail_fd, nullptr}, {&L::mail_summary_fd, nullptr}};
    for (const auto& o : outputs) {
        std::int32_t v = get_i(*o.fd);
        if (v > 2 && o.host && !o.host->empty()) (void)remoteClose(v);
        else if (v > 2) close(v);
        set_i(*o.fd, -1);
    }
}

// The mail text files are temporary: nothing of them stays.
void send_mail(Engine& e) {
    mail_reports(e.seg);
    for (const layout::Text* t : {&L::mail_detail_name, &L::mail_summary_name}) {
        std::string n = t->str(e.seg);
        if (!n.empty()) remove_file(n);
    }
}

// Everything a run that ends here (not handed over) reports and closes; its
// exit status.
int close_run(Engine& e, int code) {
    return_lock_token(e);
    if (e.seg) {
        stats::show_lines(dostat_lines(e.seg, pass_depths()));
        stats::show_lines(dstat_lines(e.seg, e.gs_seg));
    }
    remove_run_files(e);
    if (code == kEndFailed) kvl_text(dest::operator_report, 108, 1, "");
    if (e.seg) show_run_time(e);
    const int exit_status = report_outcome(e, code);
    if (e.seg) {
        close_outputs(e);
        send_mail(e);
    }
    return exit_status;
}

// IPC objects of the run, each only when this run made it.
void release_ipc(Engine& e) {
    kvl_set_segment(nullptr);
    e.gs_seg = e.seg = nullptr;
    e.sw.seg = {};
    for (auto [obj, what] : {std::pair{&e.queue, "msg queue"}, std::pair{&e.cmp_seg, "cmp shared memory"},
                             std::pair{&e.opn_seg, "dr_shmid"}, std::pair{&e.dd_seg, "dr2_shmid"},
                             std::pair{&e.reader_seg, "gs_shmid"}, std::pair{&e.main_seg, "in_shmid"},
                             std::pair{&e.sems, "semaphores"}}) {
        const int id = obj->id();
        if (!obj->release()) log_removal(what, id);
    }
    this_process->msgid = -1;
    this_process->sem_id = -1;
}

}  // namespace

namespace {

// The end a run really had: a stop or failure that the volume reader asked
// for (its failure, its operator's quit, a system error) is the reader's.
int settled_code(const Engine& e, int code) {
    if (!e.seg || (code != kEndCancelled && code != kEndFailed)) return code;
    const std::int32_t asked = get_i(L::worker_end);
    return asked != 0 ? asked : code;
}

}  // namespace

void end_it(int code) {
    Engine& e = g_engine;
    static bool ending = false;
    if (ending && code != kEndHandedOver) std::_Exit(code);  // a fault while ending
    ending = true;
    code = settled_code(e, code);
    int exit_status = code;
    stop_taking_signals();
    if (e.seg) L::screen_hold.set(e.seg, 2);
    if (itslocked) kvl_give_token_back();
    stop_workers(e);
    if (code != kEndHandedOver) exit_status = close_run(e, code);
    if (code != kEndHandedOver) kvl_say_usage();
    const bool remote_half = e.seg && get_i(L::remote_mode) == 1;
    release_ipc(e);
    if (code == kEndHandedOver) {
        ending = false;
        return;
    }
    if (remote_half) rstart::send_end(0, exit_status);
    std::fflush(nullptr);
    std::exit(exit_status);
}

namespace {

void take_run_words_into(Engine& e, std::vector<std::string>& args) {
    RunWords w = take_run_words(args);
    e.mainpid = w.mainpid;
    if (w.debug_wait) {
        std::printf("qorltape pid is %d\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        char line[256];
        (void)!std::fgets(line, sizeof line, stdin);
    }
    if (e.mainpid < 1) e.mainpid = static_cast<std::int32_t>(getpid());
    e.listindex = w.listindex;
    e.verify = w.verify;
}

void prepare_process(Engine& e) {
    set_run_side(RunSide::restore);
    set_output_flavour(restore_output_flavour());
    set_end_routine(end_it_entry);
    set_registry_run(e.mainpid, true);
    install_signals();
    get_path(kvlDir);
    msg = msggetmessages(1, (std::string(kvlDir) + "/cmd_switch").c_str());
    swtch = msggetmessages(1, (std::string(kvlDir) + "/ld_switch").c_str());
}

// Which half of a run this is, and the run's name in args[0]; whether it
// runs at a terminal.
int name_the_run(Engine& e, std::vector<std::string>& args) {
    std::string base = args[0].substr(args[0].rfind('/') == std::string::npos ? 0 : args[0].rfind('/') + 1);
    e.remote_half = base == "rqorltape";
    const int interactive_now = e.remote_half ? 0 : interactive();
    args[0] = run_kind_name(e.remote_half, e.listindex, e.verify);
    return interactive_now;
}

void open_run_segment(Engine& e, int interactive_now) {
    (void)initshared();
    kvl_set_segment(e.seg);
    set_answer_flavour(restore_answer_flavour(), e.seg);
    set_i(L::remote_mode, e.remote_half ? 1 : 0);
    set_i(L::interactive, interactive_now);
    set_i(L::start_time, now32());
    set_i(L::pass_start, 0);
    set_i(L::mount_wait, 0);
    set_i(L::byte_order, std::endian::native == std::endian::little ? 1 : 0);
    L::origin_host.set(e.seg, "");
}

CmdSetup command_setup() {
    CmdSetup setup;
    setup.install_dir = kvlDir;
    char host[64] = {};
    (void)kvlGetHostNm(host, 35);
    setup.this_host = host;
    char cwd[1024] = {};
    if (getcwd(cwd, sizeof cwd)) setup.cwd = cwd;
    return setup;
}

void read_switches(Engine& e, std::vector<std::string>& args) {
    SwitchState& st = e.sw;
    st.mainpid = e.mainpid;
    if (e.remote_half) {
        if (read_remote_args(args) != 0) end_it(kEndFailed);
    } else {
        set_i(L::run_pid, e.mainpid);
    }
    st.listindex = e.listindex;
    st.verify = e.verify;
    CmdSetup setup = command_setup();
    // store_defaults keeps the interactive flag found above.
    g_run_words = args;
    CmdOutcome out = process_cmd(st, args, setup, e.templates);
    if (e.remote_half) set_i(L::remotehost_flag, 0);
    if (out == CmdOutcome::fail) end_it(kEndFailed);
    if (out == CmdOutcome::hand_over) hand_over(args);
    if (st.no_kill) {
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
    }
}

// The screens' directory listing (the other index listings are lines).
bool lists_into_segment(const Engine& e) {
    return e.listindex && (get_i(L::uili_shmid) != -1 || !L::uili_image.get(e.seg).empty());
}

void release_screen_hold() {
    if (get_i(L::screen_hold) != 2) set_i(L::screen_hold, 0);
}

// An index file's bytes as a pass's input; what is read counts as read
// from the run's input.
class IndexFileInput : public restore::ByteSource {
public:
    explicit IndexFileInput(restore::IndexSource& in) : in_(in) {}
    bool getsome(std::span<std::uint8_t> out) override {
        std::size_t got = 0;
        while (got < out.size()) {
            safe_point();
            const long n = in_.read(out.data() + got, out.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        L::bytes_read.set(g_engine.seg, L::bytes_read.get(g_engine.seg) + static_cast<double>(got));
        return got == out.size();
    }

private:
    restore::IndexSource& in_;
};

// A listing through a directory of indexes, or through an index on another
// host, reads the index files itself (there through the host's agent).
bool lists_indexes_itself(const Engine& e) {
    return get_i(L::index_flag) == 1 && get_i(L::index_search) == 1 && !e.sw.onestep_search &&
           get_i(L::index_ontape) != 1 && (e.sw.complexindex || !L::index_host.get(e.seg).empty());
}

// One listing pass per index file, newest backup first (-revision first:
// oldest first), each file announced; a file that cannot be opened is an
// error of the run and the listing goes on with the next.  Templates that
// matched in no index file are named at the end.
void list_indexes(Engine& e) {
    const std::string path(L::index_path.get(e.seg)), host(L::index_host.get(e.seg));
    e.indexes = e.sw.complexindex ? find_indexs(host, path) : std::vector<restore::IndexListEntry>{{0, path}};
    // An index file holds the system's own stream records.
    set_i(L::detected_format, fmt_native);
    set_i(L::pass_start, now32());
    intunitstat(e.seg);
    dump::Templates* selection = e.sw.all ? nullptr : &e.sw.selection;
    std::set<std::string> matched;
    int r = 0;
    for (std::size_t i = 0; i < e.indexes.size() && r == 0; ++i) {
        const std::string& name = e.indexes[i].name;
        if (e.sw.complexindex) {
            // The lines of the index before stand ahead of the next one's.
            release_screen_hold();
            kvl_msg(dest::held_notice, 119, 1, i == 0 ? msg_first_index : msg_next_index, {shown_index(name)});
            release_screen_hold();
        }
        L::device_path.set(e.seg, name);
        restore::IndexSource in;
        if (const int err = in.open(host, name); err != 0) {
            errno = err;
            kvl_syserr(dest::notice, 118, 1, shown_index(name).c_str());
            set_i(L::count_file_errors, get_i(L::count_file_errors) + 1);
            continue;
        }
        IndexFileInput input(in);
        if (selection) selection->reset_marks();
        restore::PassStart start;
        start.report_unmatched = false;
        start.source = &input;
        start.show_index_header = e.listindex;
        r = restore::restore_pass(e.seg, nullptr, e.sw.key, selection, start);
        if (selection)
            for (const auto& t : selection->includes())
                if (t.hit) matched.insert(t.text);
    }
    if (selection) {
        std::vector<std::string> unmatched;
        for (const auto& t : selection->includes())
            if (!matched.count(t.text)) unmatched.push_back(t.text);
        restore::report_unmatched(unmatched);
    }
    end_it(r);
}

void enter_target(Engine& e) {
    if (L::origin_host.get(e.seg).empty()) L::origin_host.set(e.seg, L::engine_host.get(e.seg));
    // The index is read before the target directory becomes the current one.
    if (get_i(L::index_flag) == 1 && e.sw.onestep_search && !e.listindex) index_guided_start();
    if (e.listindex && get_i(L::index_ontape) == 1) list_from_volume_index(e);
    if (lists_indexes_itself(e) && !lists_into_segment(e)) list_indexes(e);
    if (get_i(L::directory_flag) == 1 && chdir(e.sw.dirname.c_str()) != 0) {
        kvl_syserr(dest::operator_error | kEndsRun, 112, 1, e.sw.dirname.c_str());
        end_it(errno);
    }
    char wd[256] = {};
    if (getcwd(wd, sizeof wd)) e.initialdir = wd;
}

void list_the_index(Engine& e) {
    restore::ListIndexRun run;
    run.shm_key = static_cast<key_t>(get_i(L::uili_shmid));
    run.sem_key = static_cast<key_t>(get_i(L::uili_semid));
    run.image = L::uili_image.str(e.seg);
    run.index_host = L::index_host.str(e.seg);
    run.index_path = L::index_path.str(e.seg);
    run.target_dir = e.sw.dirname;
    end_it(restore::list_index(run));
}

// A restore, list or verify run given the user interface's directory
// segment (-uilishmid) puts a row into it for every directory it reads from
// its volumes.
std::unique_ptr<restore::VolumeListing> open_volume_listing(Engine& e) {
    if (e.listindex || get_i(L::uili_shmid) == -1) return nullptr;
    restore::ListIndexRun run;
    run.shm_key = static_cast<key_t>(get_i(L::uili_shmid));
    run.sem_key = static_cast<key_t>(get_i(L::uili_semid));
    run.image = L::uili_image.str(e.seg);
    run.target_dir = e.sw.dirname;
    auto listing = std::make_unique<restore::VolumeListing>();
    if (const int err = listing->open(run); err != 0) end_it(err);
    return listing;
}

// A stored name as a template that matches that name alone; nullopt for
// a name that no template can hold (white space splits templates).
std::optional<std::string> literal_template(const std::string& name) {
    std::string t;
    for (char c : name) {
        if (std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
        if (c == '*' || c == '+' || c == '?' || c == '#' || c == '~' || c == '\\') t += '~';
        t += c;
    }
    return t;
}

constexpr int msg_link_not_restored = 3479;

// Hard links whose first name the selection left out: that file's data is
// read again from the volume and restored under the first link's name,
// and the file's further links follow it.  A volume read so is a disk file
// of this host, read again from its start; on any other the links are
// reported as not restored.
int restore_link_targets(Engine& e, const std::vector<restore::PendingLink>& pending,
                         std::set<std::string>& made_dirs) {
    std::map<std::string, std::string> placed;
    std::vector<std::string> words;
    bool expressible = true;
    for (const auto& p : pending) {
        const bool first = placed.emplace(p.target, p.name).second;
        auto w = literal_template(first ? p.target : p.name);
        if (!w) expressible = false;
        else words.push_back(*w);
    }
    // The volume the run began with, and still reads (no later volume).
    const bool rereadable = get_i(L::device_is_tape) == 0 && get_i(L::remotedevice_flag) != 1 &&
                            !e.sw.cmd_dumpfile.empty() && L::device_path.str(e.seg) == e.sw.cmd_dumpfile &&
                            expressible;
    int r = 0;
    restore::IndexSource in;
    dump::Templates t;
    if (rereadable && in.open("", e.sw.cmd_dumpfile) == 0 && t.parse(words) == 0) {
        IndexFileInput input(in);
        restore::PassStart start;
        start.source = &input;
        start.placed = &placed;
        start.report_unmatched = false;
        start.made_dirs = &made_dirs;
        r = restore::restore_pass(e.seg, nullptr, e.sw.key, &t, start);
    }
    // Every link stands now, or the run says which does not.
    for (const auto& p : pending) {
        struct stat sb;
        if (lstat(p.name.c_str(), &sb) == 0) continue;
        kvl_msg(dest::operator_error, 315, 1, msg_link_not_restored, {p.name, p.target});
        set_i(L::count_file_errors, get_i(L::count_file_errors) + 1);
    }
    return r;
}

void restore_volumes(Engine& e) {
    std::unique_ptr<restore::VolumeListing> listing = open_volume_listing(e);
    set_i(L::pass_start, now32());
    int r = first_pass();
    if (r != 0) end_it(r);
    // The record dispatch takes over once the volume reader has recognised
    // the input format.
    wait_for_reader_format();
    std::unique_ptr<restore::WatchedSync> watched;
    std::unique_ptr<restore::VerifyChannel> verify;
    if (e.compare_started) {
        watched = std::make_unique<restore::WatchedSync>([]() -> const char* {
            if (restore::child_gone(g_engine.cmpid)) return "qorcompare";
            if (restore::child_gone(get_i(L::disk_reader_pid))) return "qordreader";
            return nullptr;
        });
        verify = std::make_unique<restore::VerifyChannel>(e.cmp_seg.addr(), *watched);
    }
    if (!e.legs.empty()) end_it(restore_legs(verify.get()));
    restore::PassStart start;
    start.show_index_header = e.listindex;
    start.ui_listing = listing.get();
    std::set<std::string> made_dirs;
    std::vector<restore::PendingLink> pending;
    start.made_dirs = &made_dirs;
    if (!e.sw.all && !verify && get_i(L::pretend) != 1) start.pending_links = &pending;
    int code = restore::restore_pass(e.seg, e.gs_seg, e.sw.key, e.sw.all ? nullptr : &e.sw.selection, start, verify.get());
    if (code == 0 && !pending.empty()) code = restore_link_targets(e, pending, made_dirs);
    if (listing) {
        const int listed = listing->close(code == 0);
        if (code == 0) code = listed;
    }
    end_it(code);
}

}  // namespace

int qorltape_main(int argc, char** argv) {
    Engine& e = g_engine;
    std::vector<std::string> args(argv, argv + argc);
    cipher::hide_key_words(argc, argv);
    if (args.empty()) args.push_back("qorltape");
    take_run_words_into(e, args);
    prepare_process(e);
    open_run_segment(e, name_the_run(e, args));
    read_switches(e, args);
    enter_target(e);
    if (lists_into_segment(e)) list_the_index(e);
    restore_volumes(e);
    return 0;
}

AnswerFlavour restore_answer_fields() {
    AnswerFlavour a;
    a.interactive = L::interactive;
    a.remote_half = L::remote_mode;
    a.odevs_count = L::omessagedev.count();
    a.ousers_count = L::omessageuser.count();
    a.menuresponse = L::menuresponse;
    a.promptdelay = L::promptdelay;
    a.answer_awaited = L::prompt_waiting;
    a.dateformat = L::dateformat_text;
    a.request_text = L::prompt;
    a.job_positive_only = true;
    a.rearm_reminder = false;
    return a;
}

}  // namespace qor::ld
