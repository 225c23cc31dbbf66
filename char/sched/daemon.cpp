/*
 * Sleeps until a queued job or a schedule entry is due, then writes the due items to a run list
 * and starts skedrun to take it. Signal handlers only put a letter into a pipe; wait_for reads the
 * letters and handle acts on them in the main flow, so reloads and reaping happen at known points.
 * The list file is the hand-over: once it is gone, the runner has taken it. table_.lastruntime and
 * looked_until_ mark the time up to which schedule entries are dealt with, which keeps a reload
 * from repeating them. Start-up order matters: signals, database, fork, then the daemon's own
 * connection.
 */
#include "char/sched/daemon.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/launch/wakeup.h"
#include "char/sched/jobmark.h"
#include "char/sched/runlist.h"
#include "char/sched/table.h"
#include "common/dates.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/proc.h"
#include "db/client.h"
#include "db/dbseg.h"
#include "db/protocol.h"
#include "db/records_fields.h"

namespace qor::sched {

namespace {

namespace job = db::rec::job;
namespace jr = defs::jobrec;

// How long a collection waits for the previous runner to take its list.
constexpr int kTakeOverWait = 60;

void log(const std::string& text) { kvl_log_line_to("schedule.log", text, 1); }

std::string date_now() { return kvlstrftime(defs::dateorder.c_str(), now32()); }

// Signals reach the main flow through a pipe, so that one arriving while
// the daemon works is seen by its next wait.
int signal_pipe[2] = {-1, -1};

// Runs inside a signal handler, so it does no more than write one byte, and it restores errno for
// the code it interrupted. The pipe does not block, so a full one cannot hang the handler.
void note_signal(int sig) {
    const int saved = errno;
    const char c = sig == SIGHUP ? 'H' : sig == SIGCHLD ? 'C' : 'T';
    (void)!write(signal_pipe[1], &c, 1);
    errno = saved;
}

// Flags, not counts: several signals of one kind that arrive before a wait become a single event.
struct Events {
    bool stop = false, reload = false, child = false;
};

// main returns only when the log cannot be opened or the arguments are refused; after that the
// process ends through die or an exit.
class Daemon {
public:
    int main(const std::vector<std::string>& args);
    // A fault ends the daemon as SIGTERM would, with its signal as status.
    [[noreturn]] void fatal(int sig) { die(128 + sig); }

private:
    [[noreturn]] void die_now();
    [[noreturn]] void die(int status) {
        diestatus_ = status;
        die_now();
    }
    bool open_log();
    bool parse(const std::vector<std::string>& args);
    void init_database();
    void set_signals();
    void become_daemon();
    Events wait_for(int seconds);
    void handle(const Events& e);
    void reap();
    void reload();
    [[noreturn]] void hold();
    [[noreturn]] void serve();
    std::int64_t interval(std::int64_t now);
    std::int64_t first_queued_start(std::int64_t now);
    void collect_and_hand_over();
    bool previous_list_taken();
    std::vector<RunItem> take_queued_jobs(int connection, std::int64_t now);
    void mark_failed(int connection, const std::vector<std::int32_t>& jobs, const std::string& why);

    // Also set when the start fails later on, to keep die_now from writing the scheduler record.
    bool initonly_ = false;
    int diestatus_ = kExitStopped;
    // The connection kept for the daemon's whole life; -1 before it is opened, and for good under
    // -INITONLY.
    int dbfd_ = -1;
    bool dying_ = false;
    ScheduleTable table_;
    // -1 when no runner is alive; previous_list_taken relies on this to tell a list that someone
    // may still take from an abandoned one.
    pid_t runner_ = -1;
    std::vector<std::int32_t> runner_jobs_;  // the queued jobs in the runner's list
    // Every entry of the table due up to this moment has been collected (or
    // none was due): the end of the current sleep less a second, or the
    // last collection.  0 before the first look.
    std::int64_t looked_until_ = 0;
    std::string runlist_ = runlist_path();
};

// Lets the plain function fatal_signal reach the object; null until main runs.
Daemon* the_daemon = nullptr;

// The default action is restored first, so that the same fault during the shutdown ends the
// process. The raise is reached only when there is no daemon object yet. Signal 11 gives the exit
// status 139.
void fatal_signal(int sig) {
    std::signal(sig, SIG_DFL);
    if (the_daemon) the_daemon->fatal(sig);
    std::raise(sig);
}

bool Daemon::open_log() {
    const std::string path = kvlDirPath("log/schedule.log");
    // The file is opened only to prove that it can be created and written, while standard error
    // still reaches whoever started the program; the descriptor is closed again at once.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("skedd: /pelko/log");
        return false;
    }
    close(fd);
    return true;
}

bool Daemon::parse(const std::vector<std::string>& args) {
    if (args.empty()) return true;
    std::string word = args[0];
    // Only what follows the dash is put in capitals, so "-initonly" and "-InitOnly" both match,
    // while the word without a dash is refused.
    if (word.size() > 1 && word[0] == '-')
        std::transform(word.begin() + 1, word.end(), word.begin() + 1,
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (args.size() == 1 && word == "-INITONLY") {
        initonly_ = true;
        return true;
    }
    std::string all;
    for (const auto& a : args) all += " " + a;
    std::printf("skedd: unknown argument%s; skedd takes no argument or -INITONLY\n", all.c_str());
    return false;
}

// Puts the database in service; any refusal ends the start.
void Daemon::init_database() {
    int segid = -1;
    const std::string path = kvlDirPath("db");
    const int icc = kvldb_init_db(1, path.c_str(), &segid);
    if (icc == db::ICC_OK) return;
    // Writes to the log and to standard output, which is still the starter's because this runs
    // before become_daemon.
    auto both = [](const std::string& text) {
        log(text);
        std::fputs((text + "\n").c_str(), stdout);
    };
    if (icc == db::ICC_INITTED) {
        const char* rest[] = {"running or it was terminated using \"kill -9 <pid>\"",
                              "instead of \"kill <pid>\".  If you are sure that skedd is not",
                              "running you may remove skedd's shared memory and restart skedd."};
        log(kvlstrftime("%m/%d/%y  %X", now32()) +
            " Database already initialized.  This means either skedd is already");
        std::puts("Database already initialized.  This means either skedd is already");
        for (const char* line : rest) both(line);
        both("The id of skedd's shared memory is " + std::to_string(segid));
    } else if (icc == db::ICC_PAGEERR) {
        log("DB is not consistent.  Skedd not started");
        std::puts("DB is not consistent. Sked not started");
    } else if (icc == db::ICC_EARLYREV) {
        both("DB is incompatable with the software.\nPlease run initialize_db on the administrative machine");
    } else {
        both("Error " + std::to_string(icc) + " starting skedd");
    }
    std::fflush(stdout);
    std::exit(kExitRefused);
}

void Daemon::set_signals() {
    // The pipe must exist before the handlers that write to it are installed. Its non-blocking
    // mode also ends the read loop in wait_for once the pipe is empty.
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("skedd: pipe");
        std::exit(kExitRefused);
    }
    struct sigaction sa {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    // Interrupted reads and writes resume by themselves, but poll does not, so wait_for handles
    // EINTR itself.
    sa.sa_flags = SA_RESTART;
    // All of these except SIGHUP and SIGCHLD arrive as the letter T and stop the daemon.
    for (int s : {SIGTERM, SIGPWR, SIGTTIN, SIGTTOU, SIGHUP, SIGCHLD}) sigaction(s, &sa, nullptr);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE}) std::signal(s, fatal_signal);
    for (int s : {SIGINT, SIGALRM, SIGPIPE, SIGPROF, SIGTRAP, SIGUSR1, SIGUSR2, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGQUIT})
        std::signal(s, SIG_IGN);
}

// The parent ends and the daemon goes on in a session of its own, its
// standard files on /dev/null.
void Daemon::become_daemon() {
    std::fputs("skedd is now starting.  Please use \"kill <pid>\" instead of\n\"kill -9 <pid>\" when bringing it down.\n",
               stdout);
    // Flushed before the fork, or both processes could print the buffered text.
    std::fflush(stdout);
    const pid_t child = fork();
    // Ends the parent without exit handlers or static destructors, which could disturb what the
    // child goes on using.
    if (child > 0) std::_Exit(0);
    if (child < 0) {
        log("Unable to fork skedd, errno= " + std::to_string(errno) + " Aborting...");
        initonly_ = true;
        die(kExitRefused);
    }
    if (setsid() < 0) log("Unable to set process group, errno= " + std::to_string(errno));
    if (const int null = open("/dev/null", O_RDWR); null >= 0) {
        for (int fd = 0; fd <= 2; ++fd) (void)dup2(null, fd);
        // If one of the descriptors 0 to 2 was closed, open may have returned that very number,
        // and closing it would undo the redirection.
        if (null > 2) close(null);
    }
}

// Returns at the first signal or when the time is up, with no flag set in the latter case. Zero or
// negative seconds only look at what has already arrived.
Events Daemon::wait_for(int seconds) {
    Events e;
    pollfd p{signal_pipe[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 0));
    for (;;) {
        // The rest is worked out anew on each round, so an interrupted poll does not lengthen the
        // wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const int r = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return e;
        char buf[64];
        ssize_t n;
        // Empties the pipe, so that letters which came together are answered once and do not wake
        // the next wait.
        while ((n = read(signal_pipe[0], buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; ++i) {
                e.stop |= buf[i] == 'T';
                e.reload |= buf[i] == 'H';
                e.child |= buf[i] == 'C';
            }
        return e;
    }
}

// A stop does not return, so it overrides the others; ended children are reaped before the
// schedules are read again.
void Daemon::handle(const Events& e) {
    if (e.stop) die(kExitStopped);
    if (e.child) reap();
    if (e.reload) reload();
}

// Reaps the ended children.  A runner that ended before it took its list
// leaves the list's queued jobs unstarted: they are marked failed.
void Daemon::reap() {
    int status = 0;
    pid_t pid;
    // One SIGCHLD can stand for several ended children, so the loop goes on until none is left.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid != runner_) continue;
        runner_ = -1;
        struct stat st {};
        // The list is gone, so the runner took it, and its jobs are no longer marked from here.
        if (lstat(runlist_.c_str(), &st) != 0) continue;
        (void)unlink(runlist_.c_str());
        // A runner killed by signal 9 is reported as 137, an ordinary exit by its own code.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        const std::string why = "skedrun ended with status " + std::to_string(code) + " before it took the run list";
        log(why);
        mark_failed(dbfd_, runner_jobs_, why);
        runner_jobs_.clear();
    }
}

void Daemon::reload() {
    log("Qorvane Call from ZEC.");
    // main also uses this for the first load, when looked_until_ is still 0 and cannot move the
    // last run time forward.
    reload_schedules(table_, dbfd_, std::time(nullptr), looked_until_);
}

[[noreturn]] void Daemon::die_now() {
    // A second entry, for example by a fault during the shutdown itself, leaves at once with the
    // status already set.
    if (dying_) std::_Exit(diestatus_);
    dying_ = true;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE}) std::signal(s, SIG_DFL);
    if (!initonly_ && dbfd_ >= 0) {
        // Written while the connection is still open; once no daemon is on record, kvlsigback
        // finds a pid below 2 and signals nobody.
        const int icc = launch::write_scheduler_record(dbfd_, db::rec::scheduler::kNoDaemon, defs::this_host().c_str());
        if (icc != 0) log("skedd: unable to modify backpid record, icc= " + std::to_string(icc));
    }
    log("Backup Scheduler Daemon Ended at " + date_now());
    if (dbfd_ >= 0) (void)kvldb_close(dbfd_);
    if (kvlopeninfo.seg) (void)kvldb_deinit_db();
    std::_Exit(diestatus_);
}

// -INITONLY: the database stays in service and nothing is scheduled.
void Daemon::hold() {
    log("Warning, started with -initonly switch");
    for (;;) {
        // SIGHUP ends a wait but is otherwise ignored here, because no schedules are loaded in
        // this mode.
        const Events e = wait_for(kMaxSleep);
        if (e.stop) die(kExitStopped);
        if (e.child) reap();
    }
}

// -1 when nothing is queued, `now` as soon as one job is due, else the earliest future start. At
// 1000, starts of 1500 and 1200 give 1200; a start of 0 gives 1000.
std::int64_t Daemon::first_queued_start(std::int64_t now) {
    std::int64_t best = -1;
    defs::Search pending(dbfd_, job::kType, job::kVersion, jr::kPendingIndex, defs::key_of({kPendingQueued}), false);
    std::vector<std::uint8_t> rec(job::kSize);
    while (pending.next(rec) == db::ICC_OK) {
        const std::int64_t start = job::start_time.get(rec.data());
        if (start <= now) return now;
        if (best < 0 || start < best) best = start;
    }
    return best;
}

// Seconds to sleep; 0 when something is due.
std::int64_t Daemon::interval(std::int64_t now) {
    std::int64_t best = first_queued_start(now);
    // Equal to `now` only when a queued job is due, in which case the schedule table need not be
    // worked through.
    if (best == now) return 0;
    const std::int64_t entry = next_entry_due(table_, now);
    if (entry != kNoRun && entry <= now) return 0;
    if (entry != kNoRun && (best < 0 || entry < best)) best = entry;
    // At 1000, a queued start of 1300 and an entry due at 1200 give 200 seconds. With neither, or
    // with a longer gap, the sleep is kMaxSleep and everything is looked at again afterwards.
    return best < 0 ? kMaxSleep : std::min<std::int64_t>(best - now, kMaxSleep);
}

void Daemon::mark_failed(int connection, const std::vector<std::int32_t>& jobs, const std::string& why) {
    for (const std::int32_t id : jobs) mark_job_failed(connection, id, why, "schedule.log");
}

// Every due queued job is taken (its pending mark becomes -1) before it
// goes into the list; one that cannot be taken stays queued for the next
// collection and is not run now.
std::vector<RunItem> Daemon::take_queued_jobs(int connection, std::int64_t now) {
    // The ids are gathered before any job is taken, because taking one changes the pending mark
    // that the search runs on.
    std::vector<std::int32_t> due;
    {
        defs::Search pending(connection, job::kType, job::kVersion, jr::kPendingIndex, defs::key_of({kPendingQueued}),
                             false);
        std::vector<std::uint8_t> rec(job::kSize);
        while (pending.next(rec) == db::ICC_OK)
            if (job::start_time.get(rec.data()) <= now) due.push_back(job::job_id.get(rec.data()));
    }
    std::vector<RunItem> items;
    launch::JobRecord rec{};
    for (const std::int32_t id : due) {
        const int icc = take_job(connection, id, rec);
        if (icc == 1) continue;  // taken meanwhile by someone else
        if (icc != db::ICC_OK) {
            log("Unable to take queued job " + std::to_string(id) + ", icc=" + std::to_string(icc));
            continue;
        }
        const std::int32_t kind = job::kind.get(rec.data());
        // The two -1 stand where a schedule entry has its time and schedule indexes, and the 0
        // where it has its dependency; a queued job has none of these.
        RunItem item{jr::order_group.get(rec.data()), jr::definition.get(rec.data()), -1, -1, 0, id, kind,
                     kItemPending};
        const bool backup = kind == kItemBackup || kind == kItemPreview;
        // The job has already been taken by now, so one that cannot be run is marked failed here;
        // simply skipping it would leave it neither queued nor run.
        if (kind < kItemBackup || kind > kItemForeign || (backup && item.object < 1)) {
            mark_failed(connection, {id}, "kind " + std::to_string(kind) + " or object " +
                                              std::to_string(item.object) + " cannot be run");
            continue;
        }
        items.push_back(item);
    }
    return items;
}

// A list not yet taken by the runner it was made for is never replaced.
bool Daemon::previous_list_taken() {
    // Each round waits at most a second. A signal cuts a round short, so 60 rounds may take less
    // than a minute.
    for (int waited = 0; waited < kTakeOverWait; ++waited) {
        struct stat st {};
        if (lstat(runlist_.c_str(), &st) != 0) return true;
        if (runner_ < 0) {
            // Not made by this daemon (or its runner is gone): no one takes it.
            log("removing a run list no runner took: " + runlist_);
            (void)unlink(runlist_.c_str());
            return true;
        }
        // The wait also reaps: a runner that ends meanwhile sets runner_ to -1 and its untaken
        // list is removed, which the next round sees.
        handle(wait_for(1));
    }
    log("skedrun has not taken the run list for " + std::to_string(kTakeOverWait) + " seconds");
    return false;
}

void Daemon::collect_and_hand_over() {
    // Nothing has been taken at this point, so the due jobs and entries are found again on the
    // next pass.
    if (!previous_list_taken()) {
        handle(wait_for(kHandOverPause));
        return;
    }
    int connection = -1;
    if (kvldb_open_database(kvlDirPath("db").c_str(), &connection) != 0) {
        log("Unable to open the database " + kvlDirPath("db") + "...Aborting");
        die(kExitNoCollection);
    }
    // One moment serves both the queued jobs and the schedule entries, and later becomes the last
    // run time; an entry falling due while this runs is left for the next pass.
    const std::int64_t now = std::time(nullptr);
    looked_until_ = now;
    std::vector<RunItem> items = take_queued_jobs(connection, now);
    // Only queued jobs have ids to mark failed if the hand-over goes wrong; they are noted before
    // the schedule entries, whose job id is -1, join the list.
    std::vector<std::int32_t> queued;
    for (const auto& i : items) queued.push_back(i.job_id);
    for (const auto& i : due_schedule_entries(table_, now)) items.push_back(i);

    if (!items.empty()) {
        std::string why;
        // The list must be complete before skedrun starts, because the runner gets no arguments
        // and finds its work there.
        if (const int error = write_runlist(runlist_, items); error != 0) {
            why = "Unable to write the run list " + runlist_ + ", errno=" + std::to_string(error);
        } else {
            const std::string program = kvlDirPath("skedrun");
            char name[] = "skedrun";
            char* argv[] = {name, nullptr};
            const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            pid_t pid = -1;
            const int error2 = null < 0 ? errno : kvlproc_with_input(program.c_str(), argv, null, pid);
            if (null >= 0) close(null);
            if (error2 != 0) {
                why = "Unable to start " + program + ", errno=" + std::to_string(error2);
                (void)unlink(runlist_.c_str());
            } else {
                // Set before the next wait, so that even a runner that ends at once is recognised
                // by reap.
                runner_ = pid;
                runner_jobs_ = queued;
            }
        }
        if (!why.empty()) {
            log(why);
            mark_failed(connection, queued, why);
        }
    }
    (void)kvldb_close(connection);
    // The runner has time to take the list before anything can replace it.
    handle(wait_for(kHandOverPause));
    // Moved only after due_schedule_entries has used the old value, since an earlier change would
    // hide the entries just due. The maximum keeps the mark from going back.
    table_.lastruntime = std::max(table_.lastruntime, now);
    (void)write_lastrun(dbfd_, table_.lastruntime);
    (void)kvldb_unlock_all(dbfd_);
}

void Daemon::serve() {
    for (;;) {
        const std::int64_t now = std::time(nullptr);
        const std::int64_t s = interval(now);
        if (s > 0) {
            table_.lastruntime = now;
            // At 1000 with a sleep of 60 this is 1059: a reload at 1030 treats entries up to 1030
            // as dealt with, and one at 1060 only those up to 1059, so the entry due at 1060 still
            // runs.
            looked_until_ = now + s - 1;
            (void)write_lastrun(dbfd_, now);
            (void)kvldb_unlock_all(dbfd_);
            handle(wait_for(static_cast<int>(s)));
        } else {
            log("EXEC the backup/restore");
            collect_and_hand_over();
        }
    }
}

int Daemon::main(const std::vector<std::string>& args) {
    the_daemon = this;
    get_path(kvlDir);
    if (!open_log()) return kExitRefused;
    if (!parse(args)) return kExitRefused;
    set_signals();
    // Done before the fork, so that a refusal is printed for the person who started the program
    // and becomes its exit status.
    init_database();
    (void)defs::kvlinitpriv();
    become_daemon();
    // Logged after the fork, when getpid gives the number that has to be used to stop the daemon.
    log("Backup Scheduler Daemon Started at " + date_now() + ", pid " + std::to_string(getpid()));
    if (initonly_) hold();
    if (const int icc = kvldb_open_database(kvlDirPath("db").c_str(), &dbfd_); icc != 0) {
        log("Unable to open database " + kvlDirPath("db") + ", icc= " + std::to_string(icc) + " ...Aborting");
        // With this set, die_now leaves the scheduler record alone and only logs, closes and takes
        // the database out of service.
        initonly_ = true;
        dbfd_ = -1;
        die(kExitNoDatabase);
    }
    reload();
    // The pid is published only after the first load of the schedules; from here on kvlsigback can
    // find this process.
    if (launch::write_scheduler_record(dbfd_, getpid(), defs::this_host().c_str()) != 0) {
        log("Unable to write the backpid record, err=" + std::to_string(errno));
        initonly_ = true;
        die(kExitNoRecord);
    }
    (void)kvldb_unlock_all(dbfd_);  // a written record stays locked by its writer
    serve();
}

}  // namespace

// The earliest run of any schedule time, which may already lie in the past, or kNoRun when there
// is none.
std::int64_t next_entry_due(ScheduleTable& table, std::int64_t now) {
    std::int64_t best = kNoRun;
    const Clock clock{now, table.lastruntime};
    const HolidayTest holidays = table.holidays.test();
    for (const auto& s : table.schedules)
        for (const auto& r : s.times) {
            const std::int64_t t = figureruntime(s, r, clock, holidays);
            if (t != kNoRun && (best == kNoRun || t < best)) best = t;
        }
    return best;
}

// Applies the same calculation as next_entry_due, so an entry that ended the sleep is also
// collected, as long as table.lastruntime has not moved in between.
std::vector<RunItem> due_schedule_entries(ScheduleTable& table, std::int64_t now) {
    std::vector<RunItem> items;
    const Clock clock{now, table.lastruntime};
    const HolidayTest holidays = table.holidays.test();
    for (std::size_t si = 0; si < table.schedules.size(); ++si) {
        const auto& s = table.schedules[si];
        for (std::size_t ri = 0; ri < s.times.size(); ++ri) {
            const std::int64_t t = figureruntime(s, s.times[ri], clock, holidays);
            if (t == kNoRun || t > now) continue;
            for (const auto& j : s.times[ri].jobs) {
                // The indexes are positions in the table as it is loaded now.
                RunItem item{j.order, j.id, static_cast<std::int32_t>(ri), static_cast<std::int32_t>(si),
                             j.dependency, -1, kItemBackup, kItemPending};
                // A negative id stands for a script: -7 becomes object 7 of kind kItemScript,
                // while other ids stay backups.
                if (j.id < 0) {
                    item.object = -j.id;
                    item.kind = kItemScript;
                }
                items.push_back(item);
            }
        }
    }
    return items;
}

void reload_schedules(ScheduleTable& table, int connection, std::int64_t now, std::int64_t looked_until) {
    kvlcrackschedules(table, connection, false);
    // Entries count as dealt with only up to the earlier of the present and the last look, so one
    // that fell due after that look survives the reload.
    const std::int64_t handled = std::min(now, looked_until);
    // The last run time only moves forward; when there is nothing to gain, no record is written.
    if (handled <= table.lastruntime) return;
    table.lastruntime = handled;
    (void)write_lastrun(connection, handled);
    (void)kvldb_unlock_all(connection);
}

int skedd_main(const std::vector<std::string>& args) {
    // Static, so that the pointer used by the fault handler stays valid for as long as the process
    // runs.
    static Daemon daemon;
    return daemon.main(args);
}

}  // namespace qor::sched
