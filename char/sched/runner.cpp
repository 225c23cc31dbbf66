/*
 * Works through the run list one order group at a time. Runner::main reads the list into items_,
 * then repeatedly picks the lowest pending order, opens a database connection, starts that group's
 * items, closes the connection and waits for the started processes. An item leaves the pending
 * state when its group is handled, whether it started, failed or was skipped, and this is what
 * ends the loop. Items with a dependency are decided from the states in items_ and the results
 * found in the database. SIGTERM only sets a flag, which is polled before each group and while
 * waiting.
 */
#include "char/sched/runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/restoredef.h"
#include "char/launch/dumprun.h"
#include "char/launch/jobs.h"
#include "char/launch/loadrun.h"
#include "char/sched/jobmark.h"
#include "common/dates.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/proc.h"
#include "db/client.h"
#include "db/protocol.h"
#include "db/records_fields.h"

namespace qor::sched {

namespace {

namespace job = db::rec::job;
namespace sr = defs::scriptrec;

constexpr std::size_t kMaxWord = 1023;
// The restore launcher's mode for a start by the runner.
constexpr int kRestoreNow = 1;

void runlog(const std::string& text) { kvl_log_line_to("schedrun.log", text, 1); }
void schedlog(const std::string& text) { kvl_log_line_to("schedule.log", text, 1); }

// Stored by the signal handler and polled by Runner::main and wait_group; the handler does nothing
// else, since logging or database work is not allowed in one.
volatile std::sig_atomic_t stop_asked = 0;
void ask_stop(int) { stop_asked = 1; }

void set_signals() {
    struct sigaction sa {};
    sa.sa_handler = ask_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);  // no SA_RESTART: a wait ends at once
    // SIGCHLD must stay out of this list: if it were ignored, the system would reap the children
    // itself and waitpid could not report them.
    for (int s : {SIGINT, SIGALRM, SIGHUP, SIGPIPE, SIGPROF, SIGTRAP, SIGUSR1, SIGUSR2, SIGVTALRM, SIGXCPU, SIGXFSZ,
                  SIGQUIT})
        std::signal(s, SIG_IGN);
}

bool is_backup(const RunItem& i) { return i.kind == kItemBackup || i.kind == kItemPreview; }

// A queued job whose run does not start: its record says so.
void mark_failed(int connection, std::int32_t job_id, const std::string& why) {
    mark_job_failed(connection, job_id, why, "schedrun.log");
}

void log_load_error(const RunItem& item, int r) {
    const std::string t = kvlstrftime(defs::dateorder.c_str(), now32()) +
                          (is_backup(item) ? ", error on dump id" : ", error on load id") + " " +
                          std::to_string(item.object) + " :: ";
    // Result 3 stands for both causes and writes two lines; a result outside 1 to 3, such as 7, is
    // logged as a database status.
    if (r == 1 || r == 3) runlog(t + "device has been deleted");
    if (r == 2 || r == 3) runlog(t + "volume pool has been deleted");
    if (r < 1 || r > 3) runlog(t + "db error with icc = " + std::to_string(r));
}

std::string shell_path() { return ::access("/bin/sh", F_OK) == 0 ? "/bin/sh" : "/usr/bin/sh"; }

// Starts a script: its pid, or -1.
pid_t kvlscriptrun(int connection, std::int32_t script_id) {
    std::vector<std::uint8_t> rec(sr::kSize);
    const auto key = defs::key_of({script_id});
    const int icc = defs::first_record(connection, sr::kType, sr::kVersion, sr::kIndex, key, true, rec);
    // Nothing has been started at this point, so the caller gets -1 and has no process to wait
    // for.
    if (icc != db::ICC_OK) {
        (void)kvldb_unlock_all(connection);
        schedlog("Unable to get script to run, icc=" + std::to_string(icc) + ", id=" + std::to_string(script_id));
        return -1;
    }
    const std::string shell = shell_path();
    const auto words = script_arguments(shell, kvlDirPath("EXECSCRIPT"), script_id, sr::command.str(rec.data()));
    std::vector<char*> argv;
    // The argument vector needs writable character pointers, hence the copy. It must not change
    // once argv is filled, and it has to outlive the kvlproc call, because argv points into its
    // strings.
    std::vector<std::string> copy = words;
    for (auto& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The start is recorded first: a script that sets its status at once
    // must not have it overwritten by this record's older copy.  Its status
    // reads "not reported" until the run sets it, so that a script that
    // never reports is not taken for a success its last run had.
    sr::last_run.set(rec.data(), now32());
    sr::status.set(rec.data(), sr::kNotReported);
    // A failed update is only logged; the script is started all the same.
    if (const int m = kvldb_modify_record(connection, sr::kType, sr::kVersion, sr::kIndex, key.data(),
                                          static_cast<int>(key.size()), rec.data(), static_cast<int>(rec.size()));
        m != db::ICC_OK)
        schedlog("Unable to modify lastrundate in script rec, icc=" + std::to_string(m));
    (void)kvldb_unlock_all(connection);
    pid_t pid = -1;
    if (const int error = kvlproc(shell.c_str(), argv.data(), pid); error != 0) {
        schedlog("Unable to fork, errno=" + std::to_string(error));
        return -1;
    }
    return pid;
}

class Runner {
public:
    int main();

private:
    // Picks the lowest order among the pending items: pending orders 5, 2 and 9 give 2. An empty
    // result ends the loop in main.
    std::optional<std::int32_t> next_group() const;
    void start_group(std::int32_t group, int connection);
    pid_t start(RunItem& item, int connection);
    void wait_group();
    [[noreturn]] void stopped();

    // Filled once by main; afterwards only the items' contents change, so the indexes given to
    // skeddcheckdepend stay valid.
    std::vector<RunItem> items_;
    // Processes of the current group only: start_group fills it and wait_group empties it before
    // the next group is picked.
    std::vector<pid_t> pids_;
    // Reused for each backup; start sets its connection and number and has it loaded again before
    // the launcher gets it.
    defs::BackupDefinition def_;
};

std::optional<std::int32_t> Runner::next_group() const {
    std::optional<std::int32_t> best;
    // An order outside 0 to kLastOrderGroup, such as 10000, is passed over here, so such an item
    // stays pending without holding up the loop.
    for (const auto& i : items_)
        if (i.state == kItemPending && i.order >= 0 && i.order <= kLastOrderGroup && (!best || i.order < *best))
            best = i.order;
    return best;
}

// Returns the process to wait for, or -1. Failed backups and restores are logged and handed to
// mark_failed here, so the caller only has to leave the pid out.
pid_t Runner::start(RunItem& item, int connection) {
    if (item.kind == kItemScript) {
        runlog("start backup script");
        return kvlscriptrun(connection, item.object);
    }
    int r = 0;
    if (is_backup(item)) {
        def_.connection = connection;
        def_.set_number(item.object);
        r = defs::kvlinitdump(0, def_);
    } else {
        r = defs::kvlinitload(2, connection, item.job_id);
    }
    // A definition that cannot be loaded ends the attempt before the launcher is called.
    if (r != 0) {
        log_load_error(item, r);
        mark_failed(connection, item.job_id, "its definition cannot be read");
        return -1;
    }
    pid_t pid = -1;
    if (is_backup(item)) {
        runlog("start backup");
        pid = launch::kvldumprun(nullptr, launch::kRunNow, def_, item.job_id);
    } else {
        runlog("start restore");
        pid = launch::kvlloadrun(nullptr, kRestoreNow, 0, -1, item.job_id, item.object);
    }
    // A pid of 0 counts as a failure too, since it names no child that wait_group could wait for.
    if (pid <= 0) {
        runlog("the launcher could not start job " + std::to_string(item.job_id));
        mark_failed(connection, item.job_id, "the launcher could not start it");
        return -1;
    }
    return pid;
}

void Runner::start_group(std::int32_t group, int connection) {
    pids_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) {
        RunItem& item = items_[i];
        if (item.state != kItemPending || item.order != group) continue;
        // The groups before this one have been waited for by now, so the check looks at
        // predecessors whose processes have ended.
        if (item.dependency != 0 && skeddcheckdepend(connection, items_, i) == 0) {
            // The skipped state carries on down a chain: if order 2 is skipped, an order 3 that
            // depends on it finds that state and is skipped as well.
            item.state = kItemSkipped;
            continue;
        }
        const pid_t pid = start(item, connection);
        // Set even when the start failed. An item left pending would make next_group return the
        // same group again and the loop would not end.
        item.state = kItemStarted;
        if (pid > 0) pids_.push_back(pid);
    }
}

// Waits until every process of the group has ended.
void Runner::wait_group() {
    while (!pids_.empty()) {
        // SIGTERM makes waitpid return EINTR, and the continue below leads back to this test, so a
        // stop does not have to wait for a child to end.
        if (stop_asked) stopped();
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) continue;
        // With no child left to wait for, another round would fail the same way, so the remaining
        // pids are logged and dropped.
        if (pid < 0) {
            for (const pid_t p : pids_)
                runlog("Waiting for pid that's not there, pid=" + std::to_string(p) + ", errno=" + std::to_string(errno));
            pids_.clear();
            return;
        }
        // waitpid takes whichever child ends first; a pid that is not in the list is reaped and
        // changes nothing here.
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
    }
}

// SIGTERM: the started jobs go on by themselves; the queued jobs not yet
// started are marked failed.
void Runner::stopped() {
    runlog("skedrun stopped by SIGTERM");
    // Both callers get here while main holds no open connection, so a new one is needed. If it
    // cannot be opened, no job is marked.
    launch::Connection c;
    if (c.open() == 0)
        for (const auto& i : items_)
            if (i.state == kItemPending) mark_failed(c.fd(), i.job_id, "the background runner was stopped");
    // Ends the process at once, without destructors or exit handlers and without waiting for the
    // processes already started.
    std::_Exit(kRunnerStopped);
}

int Runner::main() {
    set_signals();
    get_path(kvlDir);
    (void)defs::kvlinitpriv();
    ReadResult list = read_runlist(runlist_path(), ::geteuid());
    if (list.fault != ReadFault::none) {
        runlog(fault_text(list));
        return kRunnerNoList;
    }
    for (const auto& why : list.refused) runlog(why);
    items_ = std::move(list.items);
    while (const auto group = next_group()) {
        if (stop_asked) stopped();
        launch::Connection c;
        // Without a database no later group can start either, so every item still pending is
        // handed to mark_failed, not just those of this group.
        if (c.open() != 0) {
            runlog("Unable to open the database " + kvlDirPath("db"));
            for (const auto& i : items_)
                if (i.state == kItemPending) mark_failed(-1, i.job_id, "no database");
            return kRunnerNoList;
        }
        start_group(*group, c.fd());
        // Closed before the wait, so that this connection is not held for as long as the group's
        // jobs run; the next group opens its own.
        c.close();
        wait_group();
    }
    return kRunnerDone;
}

}  // namespace

std::vector<std::string> script_arguments(const std::string& shell, const std::string& wrapper,
                                          std::int32_t script_id, const std::string& command) {
    std::vector<std::string> v{shell, wrapper, std::to_string(script_id)};
    std::string word;
    auto flush = [&] {
        // Separators in a row make no empty arguments: a text of "a, b" gives the words a and b.
        if (!word.empty()) v.push_back(word.substr(0, kMaxWord));
        word.clear();
    };
    // Quotes have no meaning here: the text 'x "a b"' gives the three words x, "a and b", with the
    // quote characters kept.
    for (const char ch : command) {
        if (ch == ' ' || ch == ',')
            flush();
        else
            word += ch;
    }
    // The last word has no separator behind it and would be lost without this call.
    flush();
    return v;
}

int skeddcheckdepend(int connection, const std::vector<RunItem>& items, std::size_t i) {
    if (i >= items.size()) return 0;
    const RunItem& item = items[i];
    if (item.dependency == 0) return 1;
    // An item of order 3 at run time 0 of schedule 2 looks for order 2 at that same run time and
    // schedule; if several match, the first in the list decides.
    const auto pred = std::find_if(items.begin(), items.end(), [&](const RunItem& j) {
        return j.schedule == item.schedule && j.run_time == item.run_time && j.order == item.order - 1;
    });
    // A predecessor that was refused on reading is not in the list, so its dependent items do not
    // run.
    if (pred == items.end() || pred->state == kItemSkipped) return 0;
    if (pred->kind == kItemScript) {
        std::vector<std::uint8_t> rec(sr::kSize);
        const int icc = defs::first_record(connection, sr::kType, sr::kVersion, sr::kIndex,
                                           defs::key_of({pred->object}), false, rec);
        if (icc != db::ICC_OK) {
            schedlog("Unable to get script for dependency,err=" + std::to_string(icc));
            return 0;
        }
        return sr::status.get(rec.data()) == 0 ? 1 : 0;
    }
    launch::JobRecord rec{};
    const int icc = launch::read_job(connection, pred->job_id, false, rec);
    // A job record that cannot be read counts as no success, so the dependent item is skipped
    // rather than run on a guess.
    if (icc != db::ICC_OK) {
        schedlog("Unable to get load record for dependency,err=" + std::to_string(icc));
        return 0;
    }
    return job::state.get(rec.data()) == job::kCompleted ? 1 : 0;
}

int skedrun_main() {
    static Runner runner;
    return runner.main();
}

}  // namespace qor::sched
