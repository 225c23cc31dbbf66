// Gathering the directory tree of the chosen backups for the restore
// screens: the master index (char/defs/masterindex.h) is loaded into the
// directory segment; chosen backups it already holds are shown at once;
// each missing index is listed by a list-index run of its own into an
// image file and merged into the master in the background, one run at a
// time, while the operator works.  The very first backup is listed
// straight into the segment and, once complete, becomes the first master.
// A popup counts the indexes still to merge.
//
// The program's SIGCHLD disposition is left as it is: the runs started
// here are reaped here, by their pids, without waiting; a run that was
// stopped is reaped by a later call once it has ended.
//
// With -I (indexes_only) the same work runs without screens: the first
// backup ever is listed into the segment, awaited and saved as the first
// master, then every other missing index is listed, awaited and merged in
// turn.  What could not be merged, and a listing that reported an error
// (a damaged index, merged as far as it was read), is counted in `failures`
// (and logged and said on standard error), so the run can end with a
// failing status.
#pragma once

#include "char/defs/filelist.h"
#include "char/defs/masterindex.h"
#include "char/ui/shared/dirgather.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

struct Dir;
struct Frame;
struct Label;
struct Widget;

namespace qor::ui {

// The install directory of the database server host (empty: this host's).
extern std::string kvlservpath;

// One chosen backup with an index, in the order of the chosen-backup table.
struct ChosenIndex {
    std::string index_path;  // host:path allowed
    std::string key;         // its encryption key text, empty when not enciphered
    int chosen_position = 0; // its place in the chosen-backup table
};

struct LoadInfo;

// The chosen backups of `loads` (kvlloadinfo) that have an index, with
// their places in it and their keys: an encryption text is a four-character
// method word and the key.
[[nodiscard]] std::vector<ChosenIndex> chosen_indexes(const std::vector<LoadInfo>& loads);

// Links the restore screen, the popup and the background merging.  Made by
// kvlwiGetIndexInfo, freed by the popup's close or cancel.
struct ProgressContext {
    int total = 0;
    int remaining = 0;
    Label* count_label = nullptr;     // null: no popup shown
    Frame* main_frame = nullptr;      // null in the -I run
    Dir* dir = nullptr;               // the screen's tree, set by the screen
    Label* progress_label = nullptr;
    void* client = nullptr;           // the screen's client data
    Frame* popup = nullptr;
    // The screen's leave question, asked when the operator gives up waiting.
    void (*leave_question)(Widget* parent, void* client) = nullptr;
    // Why the gathering could not start (see show_index_failure).
    SegmentStatus segment;
    int start_error = 0;
    [[nodiscard]] bool started() const noexcept { return segment.ok() && start_error == 0; }
};

// A to-do entry: an index the master does not hold yet.
struct TodoEntry {
    enum State : int { listed_directly = 0, waiting = -1, started = -2 };
    std::int32_t number = 0;
    std::string index_path;
    std::string key;
    int state = waiting;
    int chosen_position = 0;
    std::string image;  // "/tmp/qor<pid>.z<k>"; empty once merged
    pid_t pid = 0;      // its listing's run
    bool run_failed = false;  // that run ended with an error
};

// The program's gathering state.
struct IndexGathering {
    // The master of the install directory named now (kvlservpath, else
    // kvlDir, on kvlservhost); made anew when that has changed.
    master::MasterIndex& master();
    std::vector<TodoEntry> todolist;
    bool alreadysorted = false;      // the first directly listed tree was sorted
    bool masterlockout = false;      // the screen reads the tree: merging waits
    bool firstdirdisplay = false;    // the next tree display also fills the file list
    bool indexes_only = false;       // the -I run
    int numindexleft = 0;
    int numloadsrunning = 0;
    int failures = 0;                // errors of this gathering: indexes left out, a failed save
    int left_out = 0;                // indexes not listed, not read or not merged
    std::vector<pid_t> reader_pids;  // started runs not yet reaped
    ProgressContext* context = nullptr;

private:
    std::unique_ptr<master::MasterIndex> master_;
};
[[nodiscard]] IndexGathering& gathering();

// Gathers the tree for the chosen backups into the directory segment.
// false: the segment could not be made (logged to localdir.log) or the
// first backup's listing could not be started; `context`, when given,
// tells which (show_index_failure).
bool kvlgetldirs(ProgressContext* context, const std::vector<ChosenIndex>& chosen);
// Shows why the context's gathering could not start, over `parent`.
void show_index_failure(Widget* parent, const ProgressContext& context);
// Stops all gathering: the background merging, every run started (SIGTERM),
// the image files; the position file is closed, and a context no popup
// holds is freed.  Its close result.
int kvlkilllgetdirs();
// Marks the chosen backups the master holds; the others become to-do
// entries.  The number of chosen backups the master holds.
int check_master(const std::vector<ChosenIndex>& chosen);
// Arms the background merging (in the -I run: runs it to the end).
void add_to_master(ProgressContext* context);
// The background procedure: one step of listing and merging.
void process_index(void* context);

// Finishes a tree listed straight into the segment when it is complete and
// no master exists: made root-relative (its root becomes the first list
// entry's), sorted, taken over for display and saved as the first master.
// true when it did so now.  A failed save is shown over `parent`.
bool finish_direct_tree(Widget* parent);

// The file list of the tree row `row` of the segment.
[[nodiscard]] filelist::FileList file_list_of_row(int row);

// The popup: the number of cells filled of 20.
[[nodiscard]] int filled_cells(int total, int remaining);
// Makes the context and starts the gathering.
ProgressContext* kvlwiGetIndexInfo(Frame* main_frame, void* client, const std::vector<ChosenIndex>& chosen);
// Shows the popup, or closes at once when nothing remains.
void kvlWaitIndex(Frame* main_frame, ProgressContext* context);
// Redraws cells and count after a merge.
void kvlwiUpdate(ProgressContext* context);
// Closes the popup and frees the context; the tree is shown.
void kvlwiOk(ProgressContext* context);
// The popup's Cancel: merging stops, the leave question is asked.
void kvlwiCancel(Widget* w, void* context, void* call);

}  // namespace qor::ui
