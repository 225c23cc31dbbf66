// char/ui/restore/: the Restore entry: the restorable backups and foreign
// volumes, the gathering of the chosen backups' indexes, the main restore
// screen with its tree and templates, the definition screens and their
// dialogs.  It may include shared/ (with the dialogs, the filter checks and
// the premount list the backup editor shares), admin/, monitor/, the
// launchers, the definition store, common/, db/ and what the engines share;
// not backup/.
//
// The restore screens' shared state: the chosen backup runs (kvlloadinfo),
// the list of restorable backups that chooses them, the restore entry of the
// main menu and the context the main restore screen works on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "char/widgets/widgets.h"

namespace qor::ui {

// The privilege class of restores in the administration record.
inline constexpr int kRestoreClass = 4;

// One chosen backup run; the table is rebuilt by every list build, sorted
// by start time with runs of start time 0 last.
struct LoadInfo {
    std::string index_path;  // empty: the run has no usable index
    std::string base_path;   // its restore root (switch 90) with "/" added when longer than 1; empty: none
    bool has_base = false;
    std::int32_t job_id = 0;
    std::int32_t start_time = 0;
    // The run's encryption text (switch 200): a four-character method word
    // and the key; empty when the run was not enciphered.  It is never
    // changed: the key check keeps its verdict in `mark`, which starts as
    // the text's first character (0 for none).
    std::string encryption;
    char mark = 0;
    std::string name;  // definition name
    std::string host;  // device host of the run
    [[nodiscard]] bool has_index() const noexcept { return !index_path.empty(); }
};
extern std::vector<LoadInfo> kvlloadinfo;  // kvlnumloads is its size
[[nodiscard]] int kvlnumindexes();

// The connection every restore screen shares (the restore entry opens it).
extern int kvllddbfd;

// Choice modes of the list.
enum ChoiceMode : std::int32_t {
    choose_one_base = 0,  // one run and the runs that share its base run id
    choose_each = 1,      // runs chosen one by one
    choose_all = 2,       // every run of the chosen host
    choose_indexed = 3,   // every run of the chosen host with a usable index
};

struct LoadScreen;

// The list context: what the list of restorable backups chose, kept between
// visits by the restore screen's copy.
struct LoadList {
    int db = -1;
    int count = 0;
    ListEntry* entries = nullptr;
    List* list = nullptr;
    Label* host_label = nullptr;
    Option* host_option = nullptr;
    Label* mode_label = nullptr;
    Option* mode_option = nullptr;
    std::vector<std::int32_t> chosen;
    std::int32_t mode = choose_indexed;
    std::vector<std::string> hosts;  // this host first
    std::string host;                // the chosen host (at most 34 characters)
    std::int32_t host_index = 0;
    std::int32_t exploded = 0;  // the main restore screen's wide template list
    LoadScreen* screen = nullptr;
    Frame* frame = nullptr;  // the list screen's, while it is open
    // Finished runs of the chosen host whose recorded index cannot be
    // used: the index path and why (kvlCheckIndx's result).
    std::vector<std::pair<std::string, int>> unusable_indexes;
};

// The restore screen context: the chosen runs and the name, owner, group
// and permission digits of the restore being defined.
struct LoadScreen {
    int db = -1;
    std::int32_t first_job = -1;
    bool several = false;
    std::string name, owner, group;
    std::int32_t perm_owner = 511, perm_group = 511, perm_other = 511;
    LoadList* list = nullptr;
};

// Builds the list: its entries, the host array, the new chosen ids and
// kvlloadinfo, from every finished backup run the user may read.
void kvlbldloadlist(LoadList& l);

// Whether an index file can be used: 0 usable, 1 cannot be opened, 2 too
// short or not an index, 3 permission denied.  A host:path of another
// host is read through that host's agent.
[[nodiscard]] int kvlCheckIndx(std::string_view path, std::string_view this_host);

// The list screen over the restore screen's list context; when it closes
// the main restore screen is rebuilt.
void kvlloadlist(Widget* w, LoadScreen* screen);

// The main menu's Restore entry.
void kvlloadmain(Widget* parent, void* = nullptr, void* = nullptr);
// The restore entry without screens (the -I run): the indexes of the
// backups it chooses that the master index lacks are listed and merged
// into it, each awaited in turn.  What stops it, and every index that
// cannot be used or merged, is told on standard error (the gathering's
// failures also in log/masterind.log).  true when nothing failed.
[[nodiscard]] bool process_indexes_only();
// Sets up the screen context over a built list context: false (after
// error 767) when the user lacks read, write or execute on the class.
[[nodiscard]] bool kvlloadmaininit(Widget* parent, LoadList& list, LoadScreen& screen);
void kvlblcbInit(LoadScreen& screen, int connection, const std::vector<std::int32_t>& chosen, LoadList* list);

// The main restore screen over a set-up context (it owns both contexts
// from then on); rebuilt in place when the chosen runs change.
void kvlloadtemp(LoadScreen* screen);
void kvlltrebldmain(Frame* frame, LoadScreen* screen);

}  // namespace qor::ui
