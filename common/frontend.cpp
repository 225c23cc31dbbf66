#include "common/frontend.h"
#include "common/indexfile.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/catalog.h"
#include "common/cipher.h"
#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/peer.h"
#include "common/proc.h"
#include "common/registry.h"
#include "common/remote_start.h"
#include "common/runobjects.h"
#include "common/runctl.h"
#include "common/termtext.h"

namespace qor::fe {
namespace {

// Messages of the front ends (command catalogue).
constexpr int kMsgTooManyArgs = 3300;
constexpr int kMsgNoGroup = 3301;
constexpr int kMsgNoEngine = 3302;
constexpr int kMsgNoLog = 3304;

struct Personality {
    std::string_view started_as;
    std::string_view engine_name;
    std::string_view added_word;  // empty: none
    bool remote = false;          // the remote half of a run handed over from another host
};

constexpr Personality kBackup[] = {
    {"rqorbackup", "rqorddisk", "", true},
    {"qorcopy", "qordcopy", ""},
    {"rqorcopy", "rqordcopy", "", true},
    {"rqordcopy", "rqordcopy", "", true},
    {"qorscratch", "qorddisk", "-SCRATCH"},
};
constexpr Personality kBackupDefault{"qorbackup", "qorddisk", ""};

constexpr Personality kRestore[] = {
    {"rqorrestore", "rqorltape", "", true},
    {"qorlistindex", "qorltape", "-LISTINDEX"},
    {"qorverify", "qorltape", "-VERIFY"},
};
constexpr Personality kRestoreDefault{"qorrestore", "qorltape", ""};

template <std::size_t N>
const Personality& personality(const Personality (&table)[N], const Personality& fallback, std::string_view name) {
    for (const auto& p : table)
        if (p.started_as == name) return p;
    return fallback;
}

std::string_view last_component(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool take_last(std::vector<std::string>& words, std::string_view w) {
    if (words.empty() || words.back() != w) return false;
    words.pop_back();
    return true;
}

// ---- supervision ----

volatile sig_atomic_t engine_pid = 0;
volatile sig_atomic_t term_pending = 0;

// Forwards the stop to the engine and returns; the front end keeps waiting
// for it.  A fault of the front end itself (not a signal someone sent)
// cannot be returned from: the engine is stopped and the fault takes its
// ordinary course.
void gotkilled(int sig, siginfo_t* info, void*) {
    const int saved = errno;
    if (engine_pid > 0)
        kill(static_cast<pid_t>(engine_pid), SIGTERM);
    else
        term_pending = 1;
    const bool fault = (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE) && info && info->si_code > 0;
    if (fault) signal(sig, SIG_DFL);
    errno = saved;
}

void set_signals(Side side) {
    struct sigaction sa {};
    sa.sa_sigaction = gotkilled;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGHUP, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGPIPE, SIGTTIN, SIGTTOU, SIGXCPU,
                  SIGXFSZ, SIGVTALRM, SIGPROF, SIGPWR})
        sigaction(s, &sa, nullptr);
    for (int s : {SIGUSR1, SIGUSR2}) {
        if (side == Side::backup)
            sigaction(s, &sa, nullptr);
        else
            signal(s, SIG_IGN);
    }
    // An interrupt stops the run as a termination does.
    sigaction(SIGINT, &sa, nullptr);
    for (int s : {SIGQUIT, SIGTSTP, SIGALRM}) signal(s, SIG_IGN);
}

// A refusal before anything is started: to the log and to the person who
// typed the command.
void refuse(int n, std::initializer_list<std::string_view> args) {
    kvl_msg(dest::log | kEndsRun, 0, 1, n, args);
    kvl_msg(dest::stdout_only, 0, 1, n, args);
}

// The remote half of a run is started by the internet daemon with the
// connection on descriptors 0 to 2.  Only a trusted peer is served, and
// the connection carries nothing but the engine's own protocol: what this
// process or the engine would print goes nowhere.
// A run whose log cannot be written (a user's run where the log is
// another's) says so once at its start, on standard error: its lines reach
// the terminal or standard error but are not kept.
void warn_if_no_log(Side side) {
    std::string path;
    const int e = kvl_log_unwritable(side == Side::restore ? "restore.log" : "backup.log", path);
    if (e == 0) return;
    msgsetarg(0, path);
    msgsetarg(1, std::strerror(e));
    const std::string text = shown_on(2, msgretrievemessage(msg, kMsgNoLog, nullptr, msgargs) + "\n");
    (void)writen(2, text.data(), static_cast<std::int32_t>(text.size()));
}

bool serve_remote_half(std::string_view name) {
    struct stat st {};
    if (fstat(0, &st) != 0 || !S_ISSOCK(st.st_mode)) return true;
    if (!serve_as_peer(0, kvlDir, name, {})) return false;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return false;
    dup2(null, 1);
    dup2(null, 2);
    close(null);
    return true;
}

int status_of(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return 1;
}

}  // namespace

bool remote_personality(Side side, std::string_view argv0) {
    const std::string_view name = last_component(argv0);
    return side == Side::backup ? personality(kBackup, kBackupDefault, name).remote
                                : personality(kRestore, kRestoreDefault, name).remote;
}

std::optional<EngineCall> engine_call(Side side, const std::vector<std::string>& args, pid_t run_id) {
    const std::string_view name = args.empty() ? std::string_view{} : last_component(args[0]);
    std::vector<std::string> rest;
    if (args.size() > 1) rest.assign(args.begin() + 1, args.end());

    const bool backup = side == Side::backup;
    const bool debug = take_last(rest, backup ? "-DEBUGDDISK" : "-DEBUGKVLLTAPE");
    std::string trailing;
    if (backup) {
        if (take_last(rest, "-SCRATCH")) trailing = "-SCRATCH";
    } else if (take_last(rest, "-LISTINDEX")) {
        trailing = "-LISTINDEX";
    } else if (take_last(rest, "-VERIFY")) {
        trailing = "-VERIFY";
    }
    const Personality& p = backup ? personality(kBackup, kBackupDefault, name) : personality(kRestore, kRestoreDefault, name);
    // The personality's own word takes the place of a trailing one.
    const std::string word = p.added_word.empty() ? trailing : std::string(p.added_word);

    const std::size_t entries = 1 + rest.size() + (word.empty() ? 0 : 1) + 1 + 1;
    if (entries > kMaxEngineArgs) return std::nullopt;

    EngineCall call;
    call.program = backup ? "qorddisk" : "qorltape";
    call.argv.reserve(entries - 1);
    call.argv.emplace_back(p.engine_name);
    for (auto& a : rest) call.argv.push_back(std::move(a));
    if (!word.empty()) call.argv.push_back(word);
    call.argv.push_back((debug ? "K4TDEB" : "K4TPID") + std::to_string(run_id));
    return call;
}

RunSegment find_run_segment(std::int32_t key, std::int32_t size, std::string_view magic, std::int32_t run_id) {
    RunSegment s;
    if (key < 0 || size <= 0) return s;
    auto [id, p] = ipc::attach_key(static_cast<key_t>(key), static_cast<std::size_t>(size));
    if (!p) return s;
    // The segment is at least `size` bytes long: the look-up refuses a
    // smaller one.
    const bool ours = static_cast<std::size_t>(size) >= 12 && std::memcmp(p, magic.data(), magic.size()) == 0 &&
                      layout::get_i32(p + 8) == run_id;
    if (!ours) {
        ipc::detach(p);
        return s;
    }
    s.id = id;
    s.addr = p;
    return s;
}

void remove_run_segment(RunSegment& s) noexcept {
    if (!s.found()) return;
    ipc::detach(s.addr);
    (void)ipc::remove_segment(s.id);
    s = RunSegment{};
}

int find_run_queue(std::int32_t key) noexcept {
    if (key < 0) return -1;
    return ipc::find_queue(static_cast<key_t>(key));
}

int find_run_sems(std::int32_t key, int nsems) noexcept {
    if (key < 0) return -1;
    return ipc::find_semaphores(static_cast<key_t>(key), nsems);
}


void kill_worker(std::int32_t pid) noexcept {
    (void)signal_run_process(static_cast<pid_t>(pid), SIGKILL);
}

bool remove_run_file(const std::string& path) noexcept {
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return false;
    return unlink(path.c_str()) == 0;
}

void remove_run_tmp_files(std::int32_t run_id) noexcept {
    unlink(contact_path(run_id).c_str());
    unlink(registry_path(run_id).c_str());
    // A killed dump engine leaves its file list (or the serial run's FIFO).
    (void)remove_run_file(dirfile_path(run_id));
    // A killed index builder leaves its per-stream files.
    for (int s = 0; s < indexfile::max_builder_streams; ++s) unlink(indexfile::builder_temp_name(run_id, s).c_str());
    // So does a killed restore its copy of the volume's index.
    unlink(indexfile::volume_copy_name(run_id).c_str());
}

int frontend_main(Side side, int argc, char** argv, AfterEnd after_end) {
    set_signals(side);
    const pid_t run_id = getpid();
    set_run_side(side == Side::restore ? RunSide::restore : RunSide::dump);

    std::vector<std::string> args(argv, argv + argc);
    cipher::hide_key_words(argc, argv);
    auto call = engine_call(side, args, run_id);

    get_path(kvlDir);
    msg = msggetmessages(catalog::load_messages, kvlDirPath("cmd_switch").c_str());
    const bool remote = !args.empty() && remote_personality(side, args[0]);
    if (remote && !serve_remote_half(last_component(args[0]))) return 1;
    if (!remote) warn_if_no_log(side);

    if (!call) {
        refuse(kMsgTooManyArgs, {std::to_string(kMaxEngineArgs - 1)});
        return 1;
    }
    if (side == Side::restore && setpgid(0, 0) != 0 && getpgrp() != run_id) {
        refuse(kMsgNoGroup, {std::strerror(errno)});
        return 1;
    }

    const std::string program = kvlDirPath(call->program);
    std::vector<char*> av;
    av.reserve(call->argv.size() + 1);
    for (auto& a : call->argv) av.push_back(a.data());
    av.push_back(nullptr);
    pid_t child = 0;
    if (std::int32_t e = kvlproc(program.c_str(), av.data(), child); e != 0) {
        refuse(kMsgNoEngine, {program, std::strerror(e)});
        return e;
    }
    engine_pid = child;
    if (term_pending) kill(child, SIGTERM);

    int st = 0;
    pid_t w;
    while ((w = waitpid(child, &st, 0)) < 0 && errno == EINTR) {
    }
    const int engine_status = w == child ? status_of(st) : 1;
    engine_pid = 0;
    if (w != child) return engine_status;

    set_registry_run(run_id, false);
    (void)rdshared(1);
    if (sharedfd >= 0) {
        close(sharedfd);
        sharedfd = -1;
    }
    const int status = after_end(run_id) ? kCleanedUpStatus : engine_status;
    // An engine that ended by a signal or before its own end word: the
    // proxy still learns how the run ended (a second end word after the
    // engine's own is never read).
    if (remote) rstart::send_end(0, status);
    return status;
}

}  // namespace qor::fe
