// The job monitor's list screen: one line per job (owner, name, start time,
// kind, state), newest first, rebuilt from the database every 5 seconds
// while no status screen of it is open.
#include "char/ui/monitor/jobmon.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/ui/admin/admin.h"
#include "char/ui/monitor/monitor_text.h"
#include "char/widgets/helpview.h"
#include "char/widgets/widgets.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/kvlout.h"
#include "common/users.h"
#include "db/client.h"
#include "db/protocol.h"
#include "engine/jobdel.h"

namespace qor::ui {
namespace {

namespace v3 = defs::jobrec::v3;
using defs::jobrec::kType;
using defs::jobrec::kIdIndex;

constexpr int kTitle = 692, kHeading = 693, kFileMenu = 133, kOpenItem = 135, kDeleteItem = 52, kQuitItem = 1,
              kHelpItem = 2, kHelpTopic = 54;
constexpr int kBackupKind = 3, kOtherKind = 4;
constexpr int kRestoreClass = 4;
constexpr int kNoDatabase = 497, kEmptyOpen = 694, kEmptyDelete = 901, kReadFailed = 902,
              kAskFinal = 691, kAskRunning = 900, kStillRunning = 1127, kVolumesFailed = 613, kDeleteFailed = 500;
// Columns of the list's box (inside its left edge: 0, 12, 29, 50 and 60).
constexpr int kColumns[] = {1, 13, 30, 51, 61};
// The 80 columns of the frame less one for each edge.
constexpr std::size_t kInnerWidth = 78;

// The state of one open list, passed as the client pointer to its callbacks. kvllistmon allocates
// it, and either kvllistmonQuit or a failed start frees it, so no callback may be left armed after
// that.
struct Monitor {
    int db = -1;
    // Kept apart from the vector: when false, `filter` is not looked at and jobs are not limited
    // by id.
    bool filtered = false;
    std::vector<std::int32_t> filter;
    // Lines actually filled, which can be fewer than `entries` has room for.
    int count = 0;
    // Owned here though the list widget points to it too. It is detached from the widget before
    // the frame is destroyed.
    ListEntry* entries = nullptr;
    // Its address is lent to the status screens, so the monitor has to outlive them.
    BackgroundRefresh refresh;
    Frame* frame = nullptr;
    List* list = nullptr;
    // The job a Delete asks about.
    std::int32_t chosen = 0;
};

using Record = std::array<std::uint8_t, v3::kSize>;

int read_job(int db, std::int32_t id, Record& r) {
    return db::first_record(db, kType, v3::kVersion, kIdIndex, defs::key_of({id}), false, r);
}

// Previews and foreign jobs stay hidden even when the filter names them.
bool listed(const Monitor& m, const std::uint8_t* r) {
    const std::int32_t kind = v3::kind.get(r);
    if (kind == kKindPreview || kind == kKindForeign) return false;
    return !m.filtered || std::find(m.filter.begin(), m.filter.end(), v3::job_id.get(r)) != m.filter.end();
}

// The entry's value is the job id that current_job returns later. The start time must stay the
// third column, because current_job takes it from there by position.
void add_entry(Monitor& m, int index, const std::uint8_t* r) {
    const std::string owner(v3::owner.get(r)), name(v3::name.get(r));
    const std::string start = kvlstrftime(defs::dateorder.c_str(), v3::start_time.get(r));
    const std::string kind = screen_text(v3::kind.get(r) == kKindBackup ? kBackupKind : kOtherKind);
    const std::string state = screen_text(list_state_message(v3::state.get(r)));
    auto text = [](const std::string& s) { return reinterpret_cast<std::intptr_t>(s.c_str()); };
    kvlListAddEntry(m.entries, index, v3::job_id.get(r), 0, 2, 5,
                    {{text(owner), kColumns[0]},
                     {text(name), kColumns[1]},
                     {text(start), kColumns[2]},
                     {text(kind), kColumns[3]},
                     {text(state), kColumns[4]}});
}

// Overwrites m.entries without freeing the old array, so a caller that already has one must keep
// its pointer and count. Room is made for every record found: 10 records with 2 previews fill 8
// lines and leave 2 unused.
void kvllistmonBuildList(Monitor& m) {
    db::Search s(m.db, kType, v3::kVersion, v3::kEveryJobIndex, {}, false);
    // A failed search gives an empty list rather than an error message.
    const int found = s.status() == db::ICC_OK ? std::max(s.count(), 0) : 0;
    m.entries = kvlNewListStruc(found);
    m.count = 0;
    Record r{};
    for (int i = 0; i < found; ++i) {
        // Walks backwards through the index, which puts the newest job first. A record that cannot
        // be read is passed over and leaves no gap, since only listed jobs advance the count.
        if (s.prev(r) != db::ICC_OK) continue;
        if (!listed(m, r.data())) continue;
        add_entry(m, m.count++, r.data());
    }
}

// Runs as the background procedure and is also called directly after a deletion. The old entries
// are freed only once the widget has been given the new ones, because until then it still points
// to them.
void kvllistmonUpdateScreen(void* client) {
    auto& m = *static_cast<Monitor*>(client);
    ListEntry* old = m.entries;
    const int old_count = m.count;
    kvllistmonBuildList(m);
    kvlListChangeDisplay(m.list, m.count, -1, nullptr, m.entries, nullptr, nullptr, -1);
    kvlFreeListStrucDirect(old, old_count);
}

// The job of the list's current line, or 0 when the list is empty.
std::int32_t current_job(Monitor& m, std::string* start_text) {
    ListEntry* entries = nullptr;
    int index = -1;
    kvlGetCurrentList(m.list, &entries, &index);
    // The index is checked against the filled lines, not the allocated ones. 0 serves as "no job"
    // for the callers.
    if (!entries || index < 0 || index >= m.count) return 0;
    if (start_text && entries[index].items.size() > 2) *start_text = entries[index].items[2].text;
    return entries[index].value;
}

// The argument goes through the shared msgargs, so it is set immediately before the message that
// uses it.
void error_with_code(Widget* w, int number, int code) {
    msgsetarg(0, std::to_string(code));
    msgshowerror(w, kvlmessages, number, msgargs);
}

// `format` must take a string and then an int, in that order. The name written is fixed, since
// both calls come from kvllistmonDeleteVerified. Longer lines are cut to 159 characters.
void log_line(const char* format, int code) {
    char line[160];
    std::snprintf(line, sizeof line, format, "kvllistmonDeleteVerified", code);
    kvl_log_line_to("monitor.log", line, 1);
}

void kvllistmonOpen(Widget* w, void* client, void*) {
    auto& m = *static_cast<Monitor*>(client);
    const std::int32_t id = current_job(m, nullptr);
    if (id == 0) {
        msgshowerror(w, kvlmessages, kEmptyOpen, nullptr);
        return;
    }
    Record r{};
    // Read afresh, because the list may be older than the database. If the job has gone meanwhile,
    // nothing opens and the refresh keeps running.
    if (read_job(m.db, id, r) != db::ICC_OK) return;
    // Stops the list's refresh before a status screen opens; this comes after the read so that an
    // early return does not leave the list frozen.
    kvlAddBackgroundProc(nullptr, nullptr, 0);
    if (v3::kind.get(r.data()) == kKindBackup)
        kvldumpshow(m.frame, id, &m.refresh, nullptr);
    else
        kvlloadshow(m.frame, id, &m.refresh);
}

// Declared ahead because kvllistmonDelete passes it as the answer to its question.
void kvllistmonDeleteVerified(Widget* w, void* client, void*);
// The two answers of the confirmation share the monitor; the box frees its
// own choice records whichever is taken.
void delete_cancelled(Widget*, void*, void*) {}

// Only checks and asks; the deletion itself happens in kvllistmonDeleteVerified. The user needs
// write permission twice, for the restore class and then for this particular job.
void kvllistmonDelete(Widget* w, void* client, void*) {
    auto& m = *static_cast<Monitor*>(client);
    if (!class_have_priv(defs::glob_admin.data(), kRestoreClass, defs::kWrite)) {
        refuse_user(w);
        return;
    }
    std::string start;
    const std::int32_t id = current_job(m, &start);
    if (id == 0) {
        msgshowerror(w, kvlmessages, kEmptyDelete, nullptr);
        return;
    }
    int read = 0, write = 0, execute = 0;
    if (int icc = defs::what_restore_priv(m.db, id, read, write, execute); icc != 0) {
        error_with_code(w, kReadFailed, icc);
        return;
    }
    if (!write) {
        refuse_user(w);
        return;
    }
    Record r{};
    if (int icc = read_job(m.db, id, r); icc != db::ICC_OK) {
        error_with_code(w, kReadFailed, icc);
        return;
    }
    // Remembered now, because a refresh or a move in the list could change the current line before
    // the question is answered.
    m.chosen = id;
    msgsetarg(0, start);
    // The wording depends on whether the job has reached a final state. Both answers get the same
    // monitor as client.
    msgshowwarning(w, kvlmessages, final_state(v3::state.get(r.data())) ? kAskFinal : kAskRunning, msgargs,
                   kvllistmonDeleteVerified, delete_cancelled, &m, &m);
}

void kvllistmonDeleteVerified(Widget* w, void* client, void*) {
    auto& m = *static_cast<Monitor*>(client);
    const std::int32_t id = m.chosen;
    // Read again after the answer, since the job may have changed state or disappeared while the
    // question stood.
    Record r{};
    if (int icc = read_job(m.db, id, r); icc != db::ICC_OK) {
        // Without the record neither its state nor its kind is known:
        // nothing is deleted.
        log_line("%s: Unable to retrieve load record. icc= %d", icc);
        return;
    }
    const std::int32_t state = v3::state.get(r.data()), kind = v3::kind.get(r.data());
    // An unfinished job with a real run id is refused: run id 4321 stops here, while an unfinished
    // job with run id 0 goes on to be deleted.
    if (!final_state(state) && v3::run_id.get(r.data()) > 1) {
        msgsetarg(0, "0");
        msgshowerror(w, kvlmessages, kStillRunning, msgargs);
        return;
    }
    // Previews count as backups here, although the list does not show them.
    const bool backup = kind == kKindBackup || kind == kKindPreview;
    // Volumes are deleted for backups only. From here on a failed step is shown or logged but does
    // not stop the ones after it.
    if (backup) {
        if (int icc = dump::kvlldVolDel(m.db, id); icc != 0) error_with_code(w, kVolumesFailed, icc);
    }
    if (int icc = dump::kvlldFileDel(m.db, id, backup ? 1 : 0); icc != 0)
        log_line("%s: Unable to delete files associated with backup/restore. icc= %d", icc);
    if (int icc = dump::kvllddel(2, m.db, id); icc != 0) error_with_code(w, kDeleteFailed, icc);
    // Shows the result at once instead of waiting for the next refresh.
    kvllistmonUpdateScreen(&m);
}

// The order matters: the background procedure is removed first, as it would otherwise run on a
// freed monitor, and the monitor itself goes last.
void kvllistmonQuit(Widget*, void* client, void*) {
    auto* m = static_cast<Monitor*>(client);
    kvlAddBackgroundProc(nullptr, nullptr, 0);
    (void)kvldb_close(m->db);
    Frame* f = m->frame;
    // Detached so that destroying the frame cannot touch the entries, which are freed here by
    // hand.
    m->list->entries = nullptr;
    kvlFreeListStrucDirect(m->entries, m->count);
    (void)kvlDestroyWidget(f);
    delete m;
}

}  // namespace

// Null `ids` or a count below 1 means no filter. The ids are copied, so the caller's array need
// not outlive the call.
void kvllistmon(Widget* parent, const std::int32_t* ids, int count) {
    auto* m = new Monitor;
    if (count >= 1 && ids) {
        m->filtered = true;
        m->filter.assign(ids, ids + count);
    }
    // Opened before any widget exists, so a failure is shown on the parent and only the monitor
    // has to be freed.
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &m->db); icc != 0) {
        error_with_code(parent, kNoDatabase, icc);
        delete m;
        return;
    }
    // The same procedure, client and interval that are armed at the end of this function.
    m->refresh = {kvllistmonUpdateScreen, m, kRefreshSeconds};
    m->frame = kvlCreateFrame(kTitle, 24, 80, 0, 0, 1);
    const TopBarRow rows[] = {
        {kFileMenu, 0, nullptr, nullptr},
        {kOpenItem, 1, m, kvllistmonOpen},
        {kDeleteItem, 1, m, kvllistmonDelete},
        {kQuitItem, 1, m, kvllistmonQuit},
        {kHelpItem, 0, reinterpret_cast<void*>(static_cast<std::intptr_t>(kHelpTopic)), hlphelp},
    };
    (void)kvlCreateTopBar(m->frame, rows, 5);
    // Comes before kvlCreateList, which takes the finished entries and their count.
    kvllistmonBuildList(*m);
    // The list centres its heading: a full-width one stands over the columns.
    std::string heading = screen_text(kHeading);
    // Padded but never cut: a heading of 60 characters gets 18 spaces, one of 80 stays as it is.
    heading.resize(std::max(heading.size(), kInnerWidth), ' ');
    m->list = kvlCreateList(m->frame, 0, 0, 200, 200, 3, 0, 0, 0, m->count, 5, kColumns, m->entries, heading.c_str(),
                            0, 0, true);
    // Undoes everything by hand as kvllistmonQuit does, except for the background procedure, which
    // is not armed yet.
    if (kvlRealizeWidget(m->frame) != 0) {
        m->list->entries = nullptr;
        kvlFreeListStrucDirect(m->entries, m->count);
        (void)kvlDestroyWidget(m->frame);
        (void)kvldb_close(m->db);
        delete m;
        return;
    }
    // Armed only once the frame is on the screen, so that a refresh always finds a finished list
    // to update.
    kvlAddBackgroundProc(kvllistmonUpdateScreen, m, kRefreshSeconds);
}

}  // namespace qor::ui
