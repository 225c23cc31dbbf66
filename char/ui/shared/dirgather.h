// The user interface's directory segment and the processes that fill it.
//
// The program owns one directory segment (layout in common/dirseg.h) and
// one one-semaphore set for its whole life: both are made on first use
// with mode 0600 under the first free keys counted up from the program's
// pid, reused by every later gathering, and removed by die_now through
// remove_dir_segment().  Two kinds of gatherer fill it while the screens
// read it without locking:
//
//   kvlgetdirs(host, dir)      the live tree below `dir` on `host`, through
//                              qorlocaldir (the backup template editor);
//   start_list_index(run, pid) the directories of one backup index,
//                              through qorlistindex, into the segment or
//                              into an image file (the restore screens'
//                              index gathering, which calls
//                              make_index_segment() first).
//
// Nothing here ends the program: a failure comes back to the caller, who
// shows it (show_segment_failure) and carries on without a tree.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct Widget;

namespace qor::ui {

// Ids and keys of the segment and its semaphore (-1 and 0 before they are
// made), and the attach address kept for the program's life.
extern int uishmid, kvlsemid;
extern key_t shmunique, semunique;
// The running local directory lister, 0 when none; the list-index run into
// the segment, 0 when none.
extern pid_t gatherpid, ldgatherpid;
// The lister is started with "debug" (it prints its pid and sleeps 30 s).
extern bool debuglocaldir;

// The segment's bytes, null before it is made.
[[nodiscard]] std::uint8_t* dir_segment() noexcept;

// Which step of making the segment failed, with its errno.
enum class SegmentStep { none, shmget, shmat, semget, semctl };
struct SegmentStatus {
    SegmentStep failed = SegmentStep::none;
    int error = 0;
    [[nodiscard]] bool ok() const noexcept { return failed == SegmentStep::none; }
};

// Makes the segment and the semaphore when they do not exist yet (keys
// taken by other objects are passed over; 1,001 failed creations give up).
[[nodiscard]] SegmentStatus make_dir_segment();
// The same for the index gathering: a failure is also a line of
// log/localdir.log.
[[nodiscard]] SegmentStatus make_index_segment();

// A gathering that could not start: the segment's step, or the lister's
// start error (errno) with the step none.
struct GatherStatus {
    pid_t pid = -1;
    SegmentStatus segment;
    int start_error = 0;
    [[nodiscard]] bool ok() const noexcept { return pid > 0; }
};

// Starts qorlocaldir for `host` and `dir` (a lister still running is
// stopped first) with the segment's counters cleared; the child keeps the
// program's standard input, output and error and no other descriptor.
[[nodiscard]] GatherStatus kvlgetdirs(const std::string& host, const std::string& dir);
// SIGTERM to the running lister (when its pid is above 1), which is then
// reaped within a bounded wait and forgotten.  The kill's result, or 0.
int kvlkillgetdirs();
// Whether the lister started by kvlgetdirs still runs (false once it has
// ended, however it ended): a reader waiting for rows stops waiting then.
[[nodiscard]] bool lister_running();

// One qorlistindex run: the index (already expanded for this host), the
// backup's key text (empty when it was not encrypted) and the image file
// (empty: into the segment).
struct ListIndexRun {
    std::string index_path;
    std::string key;
    std::string image;
};
// The command line of such a run, argument 0 the program's path.
[[nodiscard]] std::vector<std::string> list_index_words(const ListIndexRun& run);
// Starts the run with its output on /dev/null; into the segment its pid
// also becomes ldgatherpid and the counters are cleared first.  0, or the
// errno of a failed start (the segment must exist for a run into it:
// EINVAL otherwise).
[[nodiscard]] int start_list_index(const ListIndexRun& run, pid_t& pid);

// Shows why a gathering could not start, in an error box over `parent`.
void show_gather_failure(Widget* parent, const GatherStatus& status);

// Detaches and removes the segment and the semaphore (the exit clean-up).
void remove_dir_segment() noexcept;

}  // namespace qor::ui
