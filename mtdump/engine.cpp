#include "mtdump/engine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/catalog.h"
#include "common/cipher.h"
#include "common/dates.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/remote_start.h"
#include "common/runctl.h"
#include "common/users.h"
#include "mtdump/command.h"
#include "mtdump/filelist.h"
#include "mtdump/indexcreate.h"
#include "mtdump/runend.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_switches.h"
#include "mtdump/statusblock.h"
#include "mtdump/walk.h"
#include "mtdump/dumpdb.h"

namespace qor::dump {

namespace {

// The end phase of the job record: the run's state and counters, and the
// listed volumes it did not use given back.
void record_job_end(int, int) {
    if (!database_open()) kvldmpinitdb(4);
    kvlmenusetup(1);
    close_dump_db();
}

}  // namespace

namespace s = qor::sm1f;

namespace {

std::int32_t mainpid = 0;
bool tapecopy = false;
volatile std::sig_atomic_t abort_requested = 0;

constexpr std::size_t max_engine_args = 511;

// Reports of the walk and the filters (entries left out) go to the run's
// message output and to the log.
class KvloutReporter : public Reporter {
public:
    static constexpr int kComplaint = dest::notice | dest::log;
    void syserr(int site, int err, std::string_view text) override {
        errno = err;
        std::string t(text);
        kvlout(2, kComplaint, site, 1, 1, t.c_str());
    }
    void message(int site, int number, const std::vector<std::string>& args) override {
        for (int k = 0; k < qor::catalog::nargs; ++k)
            msgsetarg(k, k < static_cast<int>(args.size()) ? args[static_cast<std::size_t>(k)] : "");
        kvlout(1, kComplaint, site, 1, number, msgargs);
    }
};

// Releases what the run made: IPC objects, registry, contact file, file list.
void release_run() {
    if (!dirfilename.empty()) unlink(dirfilename.c_str());
    remove_run_objects();
    remove_registry();
    if (mainpid > 0) unlink(qor::contact_path(mainpid).c_str());
}

// The run's end routine until the full one (final records, reports, mail,
// stopping the workers) is built: it releases everything and exits.
void end_it_seam(int code) {
    static bool running = false;
    if (running) _exit(code);
    running = true;
    wearedying = 1;
    // What the run said is still in the screen buffer: the last line
    // flushes it, so the reasons reach the console before the end line.
    if (code != 0) kvl_msg(dest::operator_report | kEndsRun, 63, 2, 72, {});
    // Whatever ends the run, its reports are mailed and their files go.
    if (sm1) qor::dump::mail_reports();
    kvl_say_usage();
    kvl_give_token_back();
    // The pipe name file the switch wrote goes with the run, as at the end
    // of a run that started (a remote half's name is the peer's).
    if (sm1 && s::pipe_flag.get(sm1) == 1 && s::remote_half.get(sm1) != 1)
        unlink(s::pipe_name.str(sm1).c_str());
    release_run();
    std::fflush(nullptr);
    std::exit(code);
}

// The run's status server: it answers status commands while the run goes
// on.  One that cannot start leaves the run without answers, not stopped.
void start_status_server() {
    const pid_t pid = start_worker("qordstatus", {std::to_string(mainpid)});
    if (pid < 0) {
        const int e = errno > 0 ? errno : EINVAL;
        kvl_msg(dest::notice, 253, 1, 3303, {kvlDirPath("qordstatus"), std::strerror(e)});
        return;
    }
    statid = pid;
    this_process->sharedids[qor::regw::status_pid] = pid;
    (void)wrtshared();
}

void abort_now(int) { abort_requested = 1; }

// A stop asked for by a signal ends the run at the next safe point: every
// wait and interrupted call passes one, so no wait outlives the stop.  The
// run is cancelled, not failed: its job says so.
void act_on_stop() {
    if (abort_requested && !wearedying) end_run(end_cancelled);
}

void show_status(int) {
    if (!sm1) return;
    const std::string text = getstatbuf();
    qor::kvl_text(dest::stdout_only, 149, 1, text);
}

void set_signals() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = abort_now;  // no SA_RESTART: a blocking call returns and the flag is seen
    for (int sig : {SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
    std::signal(SIGALRM, SIG_IGN);
    for (int sig : {SIGBUS, SIGFPE, SIGPWR, SIGSEGV, SIGTTIN, SIGTTOU, SIGHUP, SIGILL, SIGINT, SIGABRT, SIGPIPE,
                    SIGPROF, SIGTRAP, SIGUSR1, SIGUSR2, SIGVTALRM, SIGXCPU, SIGXFSZ})
        sigaction(sig, &sa, nullptr);
    // The quit and suspend keys show the status text and the run goes on;
    // the text is made at the next safe point, not inside the handler.
    qor::defer_signal(SIGQUIT, show_status);
    qor::defer_signal(SIGTSTP, show_status);
    for (int sig : {SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
    qor::set_stop_check(act_on_stop);
}

void init_switches(std::uint8_t* p) { kvlinitswitches(qor::layout::Bytes(p, s::kRunSize), tapecopy); }

// The run's volumes that are files on this host, which the walk leaves out.
void add_output_files(const std::uint8_t* b, WalkSettings& w) {
    if (s::remote_device.get(b) == 1) return;
    for (std::size_t i = 0; i < 32; ++i) {
        const std::string dev = s::unit_device(b, i);
        if (dev.empty()) break;
        if (dev.rfind("/dev/", 0) == 0) continue;
        struct stat st {};
        if (::stat(dev.c_str(), &st) == 0 && S_ISREG(st.st_mode)) w.output_files.emplace_back(st.st_dev, st.st_ino);
        const auto slash = dev.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dev.substr(0, slash);
        const std::string name = slash == std::string::npos ? dev : dev.substr(slash + 1);
        if (!name.empty() && ::stat(dir.c_str(), &st) == 0) w.output_places.push_back({st.st_dev, st.st_ino, name});
    }
}

WalkSettings walk_settings(const std::uint8_t* b, const std::string& start_dir) {
    WalkSettings w;
    w.start_dir = start_dir;
    w.raw = s::raw.get(b) == 1;
    for (std::int32_t k = 0; k < s::raw_count.get(b) && k < 128; ++k)
        w.raw_names.push_back(s::raw_names.field(static_cast<std::size_t>(k), qor::layout::Text{0, 128}).str(b));
    w.fifo = s::fifo.get(b) == 1;
    w.fifo_path = s::current_path.str(b);
    w.tape_copy = tapecopy;
    w.copy_source = s::current_path.str(b);
    w.links_resolve = s::links_resolve.get(b) == 1;
    w.soft_to_hard = s::soft_to_hard.get(b) == 1;
    w.exclude_local_fs = s::exclude_local_fs.get(b) == 1;
    w.include_nfs = s::include_nfs.get(b) == 1;
    w.exclude_ro_fs = s::exclude_ro_fs.get(b) == 1;
    FilterSettings& f = w.filters;
    f.size_max = s::size_max.get(b);
    f.size_min = s::size_min.get(b);
    auto cond = [&](s::I32 flag, std::size_t conds) {
        TimeCondition c;
        c.active = flag.get(b) == 1;
        for (std::size_t r = 0; r < 4; ++r)
            c.rel[r] = {qor::layout::get_i32(b + conds + 8 * r), qor::layout::get_i32(b + conds + 8 * r + 4)};
        return c;
    };
    f.access = cond(s::access_filter, s::access_conds);
    f.change = cond(s::change_filter, s::change_conds);
    f.modify = cond(s::modify_filter, s::modify_conds);
    f.start_file = s::start_file_flag.get(b) == 1;
    f.end_file = s::end_file_flag.get(b) == 1;
    f.start_name = s::start_file.str(b);
    f.end_name = s::end_file.str(b);
    f.skip_read_locked = s::skip_read_locked.get(b) == 1;
    f.skip_write_locked = s::skip_write_locked.get(b) == 1;
    f.tape_format = s::tape_format.get(b);
    f.hard_to_soft = s::hard_to_soft.get(b) == 1;
    add_output_files(b, w);
    return w;
}

// The remote start on descriptor 0: header and argument block in, reply out.
std::vector<std::string> remote_start(std::uint8_t* b, bool& labelling, const char* personality) {
    auto st = rstart::read_start(0);
    if (!st) {
        int e = errno ? errno : EIO;
        kvlout(2, dest::fatal, 0, 1, 1, "Error: Problem reading from the network.");
        end_run(e);
    }
    s::interactive.set(b, static_cast<std::int32_t>(st->interactive));
    s::origin_run_id.set(b, static_cast<std::int32_t>(st->run_id));
    s::host_name.set(b, st->host);
    char host[256] = {};
    if (kvlGetHostNm(host, sizeof host) != 0) host[0] = '\0';
    std::string r = rstart::encode_reply(host, static_cast<std::uint32_t>(mainpid));
    ssize_t n;
    do n = ::write(0, r.data(), r.size());
    while (n < 0 && qor::retry_interrupted());
    if (n != static_cast<ssize_t>(r.size())) {
        kvlout(2, dest::fatal, 0, 1, 1, "Error: Problem writing to the network.");
        end_run(-1);
    }
    auto words = rstart::fix_args(st->block);
    if (words.empty()) words.emplace_back();
    if (words[0] == "qorscratch") labelling = true;
    else if (words[0] == "qorcopy") tapecopy = true;
    else words[0] = personality;
    return words;
}

}  // namespace

namespace {

// The run id from a trailing K4TPID<n> (or K4TDEB<n>, which first waits for
// a line on standard input), else this process's id.
void take_run_id(std::vector<std::string>& args) {
    if (args.size() > 1) {
        const std::string& last = args.back();
        bool pid_word = last.rfind("K4TPID", 0) == 0, deb_word = last.rfind("K4TDEB", 0) == 0;
        if (pid_word || deb_word) {
            int id = std::atoi(last.c_str() + 6);
            if (deb_word) {
                std::printf("qorddisk pid is %d\n", static_cast<int>(getpid()));
                std::fflush(stdout);
                int c;
                while ((c = std::getchar()) != EOF && c != '\n') {
                }
            }
            if (id > 0) {
                mainpid = id;
                args.pop_back();
                return;
            }
        }
    }
    mainpid = static_cast<std::int32_t>(getpid());
}

// The program's name decides what the run is: the remote half of a backup
// or a copy, a copy, a labelling run or a backup.
const char* personality(const std::vector<std::string>& args, bool labelling, bool& remote) {
    std::string name = args.empty() ? std::string() : args[0];
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    remote = name == "rqorddisk" || name == "rqordcopy";
    if (name == "qordcopy" || name == "rqordcopy") tapecopy = true;
    if (name == "rqorddisk") return "rqorbackup";
    if (name == "qordcopy") return "qorcopy";
    if (name == "rqordcopy") return "rqorcopy";
    return labelling ? "qorscratch" : "qorbackup";
}

// What start-up knows into the main segment.
void record_start(std::uint8_t* b, bool remote, int is_interactive) {
    s::interactive.set(b, is_interactive);
    s::remote_half.set(b, remote ? 1 : 0);
    s::byte_order_flag.set(b, qor::layout::host_is_big ? 0 : 1);
    char host[256] = {};
    if (kvlGetHostNm(host, sizeof host) != 0) host[0] = '\0';
    s::host_name.set(b, host);
    const std::int32_t start = now32();
    s::start_time.set(b, start);
    s::volume_wait_start.set(b, start);
}

// The switches, from the connection (the remote half, whose start header
// may make the run a labelling one) or the command line.
void read_switches(std::uint8_t* b, Command& cmd, const std::vector<std::string>& args, bool remote, bool& labelling,
                   const char* personality) {
    cmd.install_dir = kvlDir;
    cmd.mainpid = mainpid;
    cmd.release_for_handover = release_run;
    cmd.labelling = labelling;
    if (remote) {
        cmd.argv = remote_start(b, labelling, personality);
        cmd.labelling = labelling;
        cmd.tapecopy = tapecopy;
        if (int st = process_cmd(qor::layout::Bytes(b, s::kRunSize), cmd)) end_run(st);
        s::remote_host.set(b, 0);
    } else {
        s::origin_run_id.set(b, mainpid);
        cmd.argv = args;
        cmd.tapecopy = tapecopy;
        if (int st = process_cmd(qor::layout::Bytes(b, s::kRunSize), cmd)) end_run(st);
    }
}

// The words a device server on another host is given: the run's own (for
// the remote half, those of its argument block).  They last for the run.
char** device_server_words(const Command& cmd, int& count) {
    static std::vector<std::string> run_words;
    static std::vector<char*> run_argv;
    run_words = cmd.argv;
    for (auto& w : run_words) run_argv.push_back(w.data());
    count = static_cast<int>(run_words.size());
    return run_argv.data();
}

// The start line, and the console held for the volume writer, which
// releases it when its first volume is ready.
void show_start_line(std::uint8_t* b) {
    s::volume_wait_start.set(b, now32());
    read_ug(s::tape_format.get(b));
    std::string when = kvlstrftime(s::date_format.str(b).substr(0, 30).c_str(), s::start_time.get(b));
    kvlout(3, dest::report_flush, 0, 1, static_cast<int>(when.size()), when.c_str());
    kvlout(3, dest::held_notice, 0, 0, 0, "");
}

constexpr int msg_templates_select_nothing = 3465;

bool nothing_written(const WalkCounters& wc) {
    for (auto n : wc.files_per_level)
        if (n != 0) return false;
    return true;
}

// The walk writes the file list into `fd`.  Files and directories it left
// out make the run one completed with errors.
void walk_tree(std::uint8_t* b, Command& cmd, int fd, bool parallel) {
    s::volume_wait_start.set(b, 0);
    // A copy's current path holds its source volume, which its walk names.
    if (!s::raw.get(b) && !s::fifo.get(b) && !tapecopy) {
        const std::string shown = cmd.dirname == "/" ? std::string() : cmd.dirname;
        s::current_path.set(b, shown);
        s::current_path_len.set(b, static_cast<std::int32_t>(shown.size()));
    }
    for (std::size_t k = 0; k < 4; ++k) s::walk_counters.field(k, s::I32{0}).set(b, 0);
    KvloutReporter rep;
    ListWriter out(fd, parallel);
    Walker walker(walk_settings(b, cmd.dirname), cmd.templates, rep, out, &abort_requested);
    int st = walker.run();
    if (abort_requested) end_run(end_cancelled);
    if (st != 0) end_run(st);
    const WalkCounters& wc = walker.counters();
    set_walk_counts(wc.dirs_per_level, wc.files_per_level, wc.zero_files);
    auto add_left_out = [&](std::size_t field, std::uint64_t n) {
        auto w = s::walk_counters.field(field, s::I32{0});
        w.set(b, w.get(b) + static_cast<std::int32_t>(n));
    };
    add_left_out(2, wc.dirs_unopened);
    // Entries the walk could not look at or read are left out as well.
    add_left_out(3, wc.too_large + wc.stat_failed + wc.unreadable);
    if (!cmd.templates.all() && nothing_written(wc)) {
        // A backup of nothing is no backup the user asked for.
        kvl_msg(dest::notice | dest::log, 302, 1, msg_templates_select_nothing, {cmd.dirname});
        note_run_error();
    }
}

// Parallel mode: the list is split between the drives, each started on its part.
void start_parallel_drives(std::uint8_t* b, const Command& cmd, const std::vector<std::string>& args, int argc,
                           char** argv) {
    const int drives = s::drives.get(b);
    for (int d = 0; d < drives; ++d) ps_init(1, d);
    start_status_server();
    if (s::index_flag.get(b)) create_index(shown_words(args), cmd.dirname);
    auto split = splitdirfile(dirfilename, drives);
    if (!split) end_run(-1);
    for (int d = 0; d < drives; ++d) {
        long from = static_cast<long>((*split)[static_cast<std::size_t>(d)].offset);
        long to = d + 1 < drives ? static_cast<long>((*split)[static_cast<std::size_t>(d + 1)].offset) : -2;
        (void)start_read_write(d, dirfilename, from, to, argc, argv);
    }
}

}  // namespace

void qorddisk_main(int argc, char** argv) {
    rptnotinit = 1;
    std::vector<std::string> args(argv, argv + argc);
    cipher::hide_key_words(argc, argv);
    take_run_id(args);
    bool labelling = false;
    if (args.size() > 1 && args.back() == "-SCRATCH") {
        labelling = true;
        args.pop_back();
    }
    get_path(kvlDir);
    msg = msggetmessages(1, kvlDirPath("cmd_switch").c_str());
    swtch = msggetmessages(1, kvlDirPath("dmp_switch").c_str());
    set_end_routine(end_it_seam);
    bool remote = false;
    const char* const name = personality(args, labelling, remote);
    if (!args.empty()) args[0] = name;
    const int is_interactive = remote ? 0 : interactive();
    set_signals();

    // The private main segment and the run queue.
    kvlgetallocsm(mainpid, init_switches);
    kvlinitmq(mainpid);
    std::uint8_t* b = sm1;
    record_start(b, remote, is_interactive);
    if (args.size() > max_engine_args) {
        kvl_msg(dest::operator_error, 0, 1, 1405, {std::to_string(max_engine_args), "arguments"});
        end_run(-1);
    }
    Command cmd;
    read_switches(b, cmd, args, remote, labelling, name);
    set_run_key(std::move(cmd.key));
    int run_argc = 0;
    char** const run_argv = device_server_words(cmd, run_argc);
    // The launcher's job record is started before anything runs.
    if (s::job_record.get(b) > 0 && !labelling && s::remote_half.get(b) != 2) kvldmpinitdb(1);
    set_job_end_hook(record_job_end);
    // Serial where one drive is all there can be.
    s::labelling.set(b, labelling ? 1 : 0);
    if (tapecopy || labelling || s::raw.get(b) || s::fifo.get(b)) s::parallel.set(b, 0);
    const bool parallel = s::parallel.get(b) == 1;

    initshared();
    b = sm1;
    if (s::index_flag.get(b) || s::report_position.get(b)) {
        li_init();
        if (start_index_builder() != 0) end_run(-1);
    }
    show_start_line(b);

    dirfilename = dirfile_path(mainpid);
    if (createdirfile(dirfilename, 0, parallel) != 0) {
        std::printf("Can not create temp file %s.\n", dirfilename.c_str());
        end_run(-1);
    }
    // Serial mode: drive 0 starts before the walk and reads the pipe.
    if (!parallel) {
        ps_init(1, 0);
        start_status_server();
        if (s::index_flag.get(b)) create_index(shown_words(args), cmd.dirname);
        if (start_read_write(0, dirfilename, 0, -1, run_argc, run_argv) != 0) end_run(-1);  // nothing would read the pipe
    }
    int fd = createdirfile(dirfilename, 1, parallel);
    if (fd < 0) {
        std::printf("Can not open temp file %s for writing.\n", dirfilename.c_str());
        end_run(-1);
    }
    walk_tree(b, cmd, fd, parallel);
    if (parallel) {
        close(fd);
        fd = -1;
        start_parallel_drives(b, cmd, args, run_argc, run_argv);
    }
    if (fd >= 0) close(fd);
    wait_alldone(&abort_requested);
    // The index is complete only once its builder has merged it.
    if (int st = wait_index_builder(&abort_requested)) end_run(st);
    // Dumped files are removed by the readers once the volume holds them.
    if (s::delete_after.get(b) != 0)
        if (int st = wait_file_readers(&abort_requested)) end_run(st);
    end_run(0);
}

}  // namespace qor::dump
