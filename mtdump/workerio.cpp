/*
 * Ties a dump worker process to its run, from the attach at its start to the marks it leaves at
 * its end. The segment behind sm1 holds the run state and the operator fields, and the steps that
 * read or write it are skipped while sm1 is null. Reports fill the message argument slots and then
 * go out through kvlout or kvl_syserr; a question goes out the same way and its answer comes back
 * through getit.
 */
#include "mtdump/workerio.h"

#include "common/bufq.h"
#include "common/catalog.h"
#include "common/getit.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/proc.h"
#include "common/registry.h"
#include "common/runctl.h"
#include "mtdump/findshared.h"
#include "mtdump/runend.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"
#include "mtdump/sm1_switches.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace qor::dump {

namespace {

constexpr unsigned dest_ask = dest::held_notice;  // operator questions
constexpr int kComplaint = dest::notice | dest::log;  // entries left out, cut or changed
constexpr int state_asking = 5;     // the run waits for the operator
using I32 = sm1f::I32;
constexpr I32 answer_awaited{45344};
constexpr I32 operator_wait_total{45248};
constexpr I32 odevs_count{static_cast<std::size_t>(sm1f::operator_devices)};
constexpr I32 ousers_count{static_cast<std::size_t>(sm1f::operator_users)};

std::int32_t state_now() { return sm1 ? sm1f::run_state.get(sm1) : 0; }

// Built on the first call and kept for the life of the process, so the reference stays valid.
// State changes go through worker_chgstat, so a question cannot overwrite run state 2.
const AnswerFlavour& dump_answers() {
    static const AnswerFlavour f = [] {
        AnswerFlavour a;
        a.interactive = sm1f::interactive;
        a.remote_half = sm1f::remote_half;
        a.odevs_count = odevs_count;
        a.ousers_count = ousers_count;
        a.menuresponse = sm1f::job_record;
        a.answer_awaited = answer_awaited;
        a.dateformat = sm1f::date_format;
        a.request_text = sm1f::request_text;
        a.promptdelay = sm1f::prompt_delay;
        a.get_state = state_now;
        a.set_state = worker_chgstat;
        return a;
    }();
    return f;
}

}  // namespace

void use_dump_answers() { set_answer_flavour(dump_answers(), sm1); }

// Does nothing without the segment, so the code is not noted then either. The state is written
// directly, replacing even a 2, and before the signal, so the engine finds 126 when SIGTERM
// reaches it.
void fail_the_run(int code) {
    if (!sm1) return;
    note_worker_error(code);
    sm1f::run_state.set(sm1, 126);
    const int engine = sm1f::run_id_copy.get(sm1);
    (void)signal_run_id(engine, SIGTERM);
}

namespace {
void stop_signal(int) { end_run(-2); }
}  // namespace

void worker_attach(int run, int drive, void (*end)(int code), bool quiet_queue) {
    set_run_side(RunSide::dump);
    set_output_flavour(dump_output_flavour());
    get_path(kvlDir);
    ::msg = msggetmessages(1, kvlDirPath("cmd_switch").c_str());
    reset_registry();
    set_registry_run(run, false);
    set_end_routine(end);
    // Registered after the end routine is set and before the attach, so a stop that comes during
    // findshared already has a routine to end through.
    defer_signal(SIGUSR2, stop_signal);
    (void)findshared(drive, quiet_queue);
    this_process->sm2 = drive >= 0 ? run_objects().buffers[drive].addr() : nullptr;
    use_dump_answers();
}

void debug_pause(bool on, const char* format) {
    // `format` must take exactly one int. End of input ends the wait as well as a newline does.
    if (!on) return;
    std::printf(format, static_cast<int>(::getpid()));
    std::fflush(stdout);
    int ch;
    while ((ch = std::getchar()) != EOF && ch != '\n') {
    }
}

void worker_signals() {
    // SIGUSR2 is in neither list, so the handler from worker_attach stays in place whichever of
    // the two runs first. With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead
    // of ending the worker.
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTERM, SIGUSR1, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ,
                  SIGTRAP, SIGABRT, SIGILL})
        std::signal(s, SIG_IGN);
    for (int s : {SIGBUS, SIGFPE, SIGSEGV, SIGPWR, SIGTTIN, SIGTTOU}) std::signal(s, SIG_DFL);
}

void worker_leaves(const layout::Table& pids, int drive, int code) {
    // Set before anything else, so that a further SIGTERM or SIGINT cannot cut the steps below
    // short.
    wearedying = 1;
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    kvl_give_token_back();
    if (sm1) {
        kvl_set_console_hold(2);
        // Marked before fail_the_run signals the engine, so the -1 is already there when the
        // engine looks. `drive` must be a real index here.
        pids.field(static_cast<std::size_t>(drive), sm1f::I32{0}).set(sm1, -1);
        if (code != 0) fail_the_run(code);
    }
    std::fflush(nullptr);
}

void worker_chgstat(int state) {
    if (sm1 && sm1f::run_state.get(sm1) != 2) sm1f::run_state.set(sm1, state);
}

void KvlReporter::syserr(int site, int err, std::string_view text) { syserr_args(site, err, text, {}); }

void KvlReporter::syserr_args(int site, int err, std::string_view text, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) msgsetarg(static_cast<int>(i), args[i]);
    // kvl_syserr takes no error number, so it travels in errno, set after the msgsetarg calls
    // because they might change it.
    errno = err;
    std::string t(text);
    kvl_syserr(kComplaint, site, 1, t.c_str());
}

// A report of an entry left out, cut or changed: it goes to the log too, so
// that an unattended run's log tells what its errors were.
void KvlReporter::message(int site, int number, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) msgsetarg(static_cast<int>(i), args[i]);
    kvlout(1, kComplaint, site, 1, number, msgargs);
}

void KvlReporter::message_lines(int site, int number, const std::vector<std::string>& args, int newlines) {
    for (std::size_t i = 0; i < args.size(); ++i) msgsetarg(static_cast<int>(i), args[i]);
    kvlout(1, dest::notice, site, newlines, number, msgargs);
}

bool operator_reachable() {
    return sm1 && (sm1f::interactive.get(sm1) == 1 || odevs_count.get(sm1) > 0 || ousers_count.get(sm1) > 0 ||
                   sm1f::job_record.get(sm1) != 0 || sm1f::remote_half.get(sm1) == 1);
}

// The question is shown with the message arguments as they stand, so the caller sets them
// beforehand. Only the first word of the answer counts, cut to `max` characters: with max 1, "yes"
// gives "y". A max of 0 or less cuts nothing.
std::optional<std::string> KvlReporter::ask(int site, int number, int max) {
    if (!operator_reachable()) return std::nullopt;
    kvlout(1, static_cast<int>(dest_ask), site, 1, number, msgargs);
    std::string answer;
    std::vector<std::string> words;
    getit(1, answer, words, 1, state_asking);
    std::string w = words.empty() ? answer : words.front();
    if (max > 0 && w.size() > static_cast<std::size_t>(max)) w.resize(static_cast<std::size_t>(max));
    return w;
}

void KvlReporter::waited(double seconds) {
    // Fractions are dropped at each call: a wait of 2.9 seconds adds 2.
    if (sm1) operator_wait_total.set(sm1, operator_wait_total.get(sm1) + static_cast<std::int32_t>(seconds));
    worker_chgstat(0);
}

}  // namespace qor::dump
