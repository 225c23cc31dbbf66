/*
 * Creates a shared memory segment with its semaphore and starts the child processes that fill it
 * with directories. A gathering into the segment needs make_dir_segment or make_index_segment to
 * have succeeded; the counters are then cleared and the child gets the two keys, not the ids, as
 * text on its command line. The lister is tracked in gatherpid, which kvlgetdirs sets and
 * kvlkillgetdirs and lister_running reset; an index run into the segment is recorded in
 * ldgatherpid. remove_dir_segment undoes the creation but stops no child.
 */
#include "char/ui/shared/dirgather.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "char/widgets/widgets.h"
#include "common/catalog.h"
#include "common/dirseg.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/proc.h"
#include "common/runobjects.h"

namespace qor::ui {

int uishmid = -1, kvlsemid = -1;
key_t shmunique = 0, semunique = 0;
pid_t gatherpid = 0, ldgatherpid = 0;
bool debuglocaldir = false;

namespace {

namespace ds = qor::dirseg;

constexpr int kMode = 0600;
constexpr int kMaxFailedCreations = 1001;
constexpr auto kReapWait = std::chrono::seconds(2);
constexpr auto kReapStep = std::chrono::milliseconds(20);

constexpr int kNoSegment = 1350, kNoAttach = 1351, kNoSemaphore = 1352, kNoSemValue = 1353, kNoLister = 1354;

// Set together with uishmid and shmunique, once creating and attaching have both worked, so a
// segment id other than -1 goes with a usable address.
std::uint8_t* segment_base = nullptr;

// `key` is input and output: the search starts at it, and it comes back as the key that was free,
// where the semaphore search then begins. With pid 4000 and key 4000 taken, the segment gets 4001
// and the semaphore is first tried at 4001.
SegmentStatus make_segment(key_t& key) {
    const ipc::Found f = ipc::create_segment(key, [] { return ds::segment_size; }, kMaxFailedCreations, {}, kMode);
    if (f.id < 0) return {SegmentStep::shmget, f.err};
    key = f.key;
    std::uint8_t* p = ipc::attach(f.id);
    if (!p) {
        // Saved first, because removing the segment may overwrite the errno of the failed attach.
        const int error = errno;
        (void)ipc::remove_segment(f.id);
        return {SegmentStep::shmat, error};
    }
    uishmid = f.id;
    shmunique = key;
    segment_base = p;
    return {};
}

SegmentStatus make_semaphore(key_t key) {
    const ipc::Found f = ipc::create_semaphores(key, 1, kMaxFailedCreations, kMode);
    if (f.id < 0) return {SegmentStep::semget, f.err};
    // A set that cannot be zeroed is removed and kvlsemid stays -1, so the next make_dir_segment
    // keeps the segment and retries only the semaphore.
    if (!ipc::zero_semaphores(f.id, 1)) {
        const int error = errno;
        (void)ipc::remove_semaphores(f.id);
        return {SegmentStep::semctl, error};
    }
    kvlsemid = f.id;
    semunique = f.key;
    return {};
}

// Readers see an empty tree that is still growing until the new writer has
// initialised it.
void clear_counters() {
    // segment_base must not be null here: kvlgetdirs calls this after make_dir_segment succeeded,
    // start_list_index after its own check.
    const layout::Bytes seg{segment_base, ds::segment_size};
    ds::published.set(seg, 0);
    ds::used.set(seg, 0);
    ds::publish_mark.set(seg, 0);
}

// Waits a bounded time for a signalled child; one that is still there is
// killed.  Returns at once when `pid` is no child of ours to wait for.
void reap(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + kReapWait;
    for (;;) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        // Ends when the child has been collected or on an error such as ECHILD; 0 means it still
        // runs, and an interrupted call is tried again.
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(kReapStep);
    }
    (void)kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The pointers lead into the strings of `words`, which must outlive the result and stay unchanged
// until the process has been started; the closing null ends the list for exec.
std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

const char* step_text(SegmentStep s) {
    switch (s) {
    case SegmentStep::shmget: return "Unable to shmget restore index shared memory, error=";
    case SegmentStep::shmat: return "Unable to shmat restore index shared memory, error=";
    case SegmentStep::semget: return "Unable to semget restore index semaphore, error=";
    case SegmentStep::semctl: return "Unable to semctl restore index semaphore,error=";
    case SegmentStep::none: break;
    }
    return "";
}

}  // namespace

std::uint8_t* dir_segment() noexcept { return segment_base; }

SegmentStatus make_dir_segment() {
    key_t key = getpid();
    if (uishmid == -1) {
        if (SegmentStatus s = make_segment(key); !s.ok()) return s;
    } else {
        // The segment is left from an earlier call, so the search for the missing semaphore starts
        // at the segment's key and not at the pid.
        key = shmunique;
    }
    if (kvlsemid == -1) return make_semaphore(key);
    return {};
}

SegmentStatus make_index_segment() {
    const SegmentStatus s = make_dir_segment();
    if (!s.ok()) kvl_log_line_to("localdir.log", step_text(s.failed) + std::to_string(s.error), 1);
    return s;
}

GatherStatus kvlgetdirs(const std::string& host, const std::string& dir) {
    GatherStatus g;
    // The old lister has to be stopped before the counters are cleared, or it could go on writing
    // into the new tree.
    if (gatherpid != 0) (void)kvlkillgetdirs();
    g.segment = make_dir_segment();
    if (!g.segment.ok()) return g;
    clear_counters();
    std::vector<std::string> words{kvlDirPath("qorlocaldir"), host, dir, std::to_string(shmunique),
                                   std::to_string(semunique), debuglocaldir ? "debug" : "nodebug"};
    auto argv = argv_of(words);
    pid_t pid = -1;
    // A failed start leaves g.pid at -1 and gatherpid at 0, so ok() is false although the
    // segment's step is none.
    if ((g.start_error = kvlproc_alone(words[0].c_str(), argv.data(), -1, pid)) != 0) return g;
    gatherpid = g.pid = pid;
    return g;
}

int kvlkillgetdirs() {
    const pid_t pid = gatherpid;
    gatherpid = 0;
    // kill with 0 or -1 would reach a whole process group or nearly every process, and 1 is init,
    // so these values are not signalled.
    if (pid <= 1) return 0;
    // A child of ours not yet waited for still holds its pid; otherwise the
    // pid may have passed to another process and only the lister is hit.
    const bool own_child = waitpid(pid, nullptr, WNOHANG) == 0;
    const int r = own_child ? kill(pid, SIGTERM) : qor::signal_run_process(pid, SIGTERM, "qorlocaldir");
    if (own_child) reap(pid);
    return r;
}

bool lister_running() {
    if (gatherpid <= 1) return false;
    // This poll also collects a child that has ended, after which its pid may be reused; that is
    // why gatherpid is zeroed below.
    const pid_t r = waitpid(gatherpid, nullptr, WNOHANG);
    // Without our own child to wait for (children not kept for waiting),
    // the process table tells.
    const bool running = r == 0 || (r < 0 && errno == ECHILD && qor::runs_install_program(gatherpid));
    if (!running) gatherpid = 0;
    return running;
}

std::vector<std::string> list_index_words(const ListIndexRun& run) {
    // An empty image name selects the segment; with an image both keys are passed as "0" and its
    // path follows -uilidotz.
    const bool into_segment = run.image.empty();
    std::vector<std::string> w{kvlDirPath("qorlistindex"),
                               "-uilishmid",
                               into_segment ? std::to_string(shmunique) : "0",
                               "-uilisemid",
                               into_segment ? std::to_string(semunique) : "0",
                               "-index",
                               run.index_path};
    if (!run.key.empty()) w.insert(w.end(), {"-encrypt", run.key});
    if (!into_segment) w.emplace_back("-quiet");
    w.insert(w.end(), {"-omessagedev", "/dev/null", "-background"});
    if (!into_segment) w.insert(w.end(), {"-uilidotz", run.image});
    w.emplace_back("xxx");
    return w;
}

int start_list_index(const ListIndexRun& run, pid_t& pid) {
    const bool into_segment = run.image.empty();
    if (into_segment && (!segment_base || kvlsemid == -1)) return EINVAL;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return errno;
    // Cleared only once /dev/null is open, so a failed open leaves the earlier tree readable,
    // while a failed start after this leaves an empty one.
    if (into_segment) clear_counters();
    std::vector<std::string> words = list_index_words(run);
    auto argv = argv_of(words);
    const int error = kvlproc_alone(words[0].c_str(), argv.data(), null, pid);
    (void)close(null);
    if (error == 0 && into_segment) ldgatherpid = pid;
    return error;
}

void show_gather_failure(Widget* parent, const GatherStatus& status) {
    int message = kNoLister, error = status.start_error;
    switch (status.segment.failed) {
    case SegmentStep::shmget: message = kNoSegment; break;
    case SegmentStep::shmat: message = kNoAttach; break;
    case SegmentStep::semget: message = kNoSemaphore; break;
    case SegmentStep::semctl: message = kNoSemValue; break;
    case SegmentStep::none: break;
    }
    // A failed segment step brings its own errno and message; start_error is shown only when the
    // step is none, with message 1354.
    if (status.segment.failed != SegmentStep::none) error = status.segment.error;
    msgsetarg(0, std::strerror(error));
    msgshowerror(parent, kvlmessages, message, msgargs);
}

void remove_dir_segment() noexcept {
    if (segment_base) ipc::detach(segment_base);
    segment_base = nullptr;
    if (uishmid != -1) (void)ipc::remove_segment(uishmid);
    if (kvlsemid != -1) (void)ipc::remove_semaphores(kvlsemid);
    // With both ids back at -1 a second call does nothing, and a later make_dir_segment would
    // create both objects again.
    uishmid = kvlsemid = -1;
}

}  // namespace qor::ui
