// The list of restorable backups: every finished backup run the user may
// read, by the host that was backed up, with the check of its index file;
// the runs a choice mode marks become the chosen-backup table.  The list
// screen changes the host, the mode and the chosen runs, and deletes a run
// with its volumes' marks, its index file and its records.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/restoredef.h"
#include "char/ui/admin/admin_lists.h"
#include "char/ui/monitor/engine_link.h"
#include "char/ui/restore/foreign.h"
#include "char/ui/monitor/jobmon.h"
#include "char/ui/restore/restore.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/layout.h"
#include "common/rio.h"
#include "common/users.h"
#include "db/client.h"
#include "db/protocol.h"
#include "engine/jobdel.h"

namespace qor::ui {

// One entry for each run that take_run marks, sorted by start time. There is a single vector for
// the program, so the list screen overwrites it even while it edits only a copy of the list; that
// is why leaving that screen, also by its cancel item, makes the main screen build it again.
std::vector<LoadInfo> kvlloadinfo;
// The connection the restore screens share, -1 while there is none. kvlloadmaininit sets it from
// the list's own connection, and closing the list puts it back to -1.
int kvllddbfd = -1;

// The main screen compares this count with the size of kvlloadinfo: 2 indexes for 3 chosen runs
// means no directory tree.
int kvlnumindexes() {
    return static_cast<int>(std::count_if(kvlloadinfo.begin(), kvlloadinfo.end(),
                                          [](const LoadInfo& i) { return i.has_index(); }));
}

namespace {

namespace job = db::rec::job;
namespace v3 = defs::jobrec::v3;
namespace schedrec = db::rec::scheduler;

constexpr std::int32_t kRestoreJob = 3;
// Numbers of the job switches that run_of reads for each run: the backed-up host, the index file,
// the root directory and the encryption.
constexpr int kHostSwitch = 77, kIndexSwitch = 87, kRootSwitch = 90, kEncryptSwitch = 200;
constexpr int kBaseRunIndex = 64;
constexpr int kIndexYes = 34, kIndexNo = 35, kListTitle = 440;
constexpr int kTitle = 204, kHostLabel = 1037, kModeLabel = 1038, kModeIndexed = 1039, kModeAll = 1040,
              kModeBase = 1041, kModeEach = 1042, kOk = 9, kCancel = 13, kDelete = 52, kNew = 1047, kHelp = 2,
              kHelpTopic = 16;
constexpr int kOtherHost = 882, kEmptyList = 690, kAskDelete = 691, kAskDeleteRunning = 900, kVolumesFailed = 613,
              kDeleteFailed = 500, kNoScheduler = 935;
constexpr std::size_t kHostChars = 34, kMaxArgument = 59;
// Inside the frame's border: the mark and start time, host, definition, index.
const int kColumns[] = {1, 22, 38, 75};

// Four states end a run; a run in another state stays out of the list, and a confirmed delete
// first tries to stop it.
bool finished(std::int32_t state) {
    return state == job::kCompleted || state == job::kWithErrors || state == job::kCancelled || state == job::kFailed;
}

// The host a run backed up: its switch 77, else this host.
std::string run_host(int db, std::int32_t id) {
    // A switch that is absent and one that is present but empty both fall back to this host. A
    // recorded name is cut to 34 characters, and this cut form is what the host option shows and
    // what later comparisons use.
    const auto host = dump::job_switch(db, id, kHostSwitch, false);
    return host && !host->empty() ? host->substr(0, kHostChars) : defs::this_host();
}

// One listed run as its records give it.
struct Run {
    std::int32_t id = 0, state = 0, start = 0;
    std::string name, owner, group, device_host, host;
    std::array<std::int32_t, 3> perm{};
    std::optional<std::string> index, root, encryption;
};

// Copies what the list needs out of the record buffer, which the search overwrites with the next
// record. The four switches are not in the record and cost a lookup each. A switch that is not
// there leaves its optional empty, which info_of and take_run tell apart from a value.
Run run_of(int db, const std::uint8_t* r) {
    Run run;
    run.id = job::job_id.get(r);
    run.state = job::state.get(r);
    run.start = job::start_time.get(r);
    run.name = job::launcher_text.str(r);
    run.owner = job::user.str(r);
    run.group = job::group.str(r);
    run.device_host = job::host.str(r);
    run.perm = {job::perm_owner.get(r), job::perm_group.get(r), job::perm_other.get(r)};
    run.host = run_host(db, run.id);
    run.index = dump::job_switch(db, run.id, kIndexSwitch, false);
    run.root = dump::job_switch(db, run.id, kRootSwitch, false);
    run.encryption = dump::job_switch(db, run.id, kEncryptSwitch, false);
    return run;
}

// Folds the three permission fields into one mode and asks for read access with the run's owner
// and group; a nonzero answer lists the run.
bool readable(const Run& run) {
    return defs::kvl_have_priv(defs::permission_mode(run.perm[0], run.perm[1], run.perm[2]), run.owner, run.group,
                               defs::kRead) != 0;
}

template <typename T, typename V>
bool contains(const std::vector<T>& all, const V& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

// The caller must pass usable as true only for a run with an index switch, because the optional is
// read without a test. For an unusable index the path is not filled in, so the run can be chosen
// but brings no tree.
LoadInfo info_of(const Run& run, bool usable) {
    LoadInfo i;
    if (usable) i.index_path = *run.index;
    if (run.root) {
        i.has_base = true;
        i.base_path = *run.root;
        // The base path ends in a slash so that names can be appended: "/home" becomes "/home/",
        // while "/" has length 1 and stays as it is.
        if (i.base_path.size() > 1) i.base_path += "/";
    }
    i.job_id = run.id;
    i.start_time = run.start;
    i.encryption = run.encryption.value_or("");
    // The first character of the encryption text, or 0 when the run has none.
    i.mark = i.encryption.empty() ? 0 : i.encryption[0];
    i.name = run.name;
    // This is the host field of the job record, not the backed-up host from switch 77; the latter
    // serves only the filter and the host column.
    i.host = run.device_host;
    return i;
}

void add_entry(LoadList& l, const Run& run, bool marked, bool usable) {
    // The first character is a star or a blank, so the times line up whether or not a run is
    // marked. It belongs with the one lead character and the star that kvlloadlist sets on the
    // list widget.
    const std::string when = (marked ? "*" : " ") + kvlstrftime(defs::dateorder.c_str(), run.start);
    const std::string index = widget_text(usable ? kIndexYes : kIndexNo, nullptr, nullptr);
    // The run id goes in as the entry's value; the choice and delete callbacks get the run back
    // from it. The entries array must still have room at position count.
    kvlListAddEntry(l.entries, l.count++, run.id, 0, 2, 4,
                    {{reinterpret_cast<std::intptr_t>(when.c_str()), lp_column},
                     {reinterpret_cast<std::intptr_t>(run.host.c_str()), lp_column},
                     {reinterpret_cast<std::intptr_t>(run.name.c_str()), lp_column},
                     {reinterpret_cast<std::intptr_t>(index.c_str()), lp_column}});
}

// Marks, index check and table entry of one readable finished run.
void take_run(LoadList& l, const Run& run, std::vector<std::int32_t>& chosen) {
    // Collected before the host filter, so the host option also offers hosts whose runs are not
    // chosen now.
    if (!contains(l.hosts, run.host)) l.hosts.push_back(run.host);
    bool marked = false;
    if (l.host.empty() || l.host == run.host) {
        // Two modes mark every run of the host, the other two only the ids already in l.chosen. An
        // id whose run is no longer found or readable is never met here and so drops out of the
        // new table.
        marked = l.mode == choose_all || l.mode == choose_indexed || contains(l.chosen, run.id);
        if (marked && (l.mode == choose_one_base || l.mode == choose_each)) chosen.push_back(run.id);
        // With no host given, the first marked run decides it. If that run is of host alpha, a
        // following run of host beta fails the test above: it is still listed, but without a mark.
        if (l.host.empty() && marked) l.host = run.host;
    }
    // An index counts only for a run that completed, with or without errors. A failed or cancelled
    // run is listed as having no index even when its switch names a file, and the file is not
    // opened.
    const bool recorded = run.state != job::kFailed && run.state != job::kCancelled && run.index;
    // This opens the file, over the network when it lies on another host, for listed runs of other
    // hosts too. Each rebuild of the list repeats it.
    const int check = recorded ? kvlCheckIndx(*run.index, defs::this_host()) : 0;
    const bool usable = recorded && check == 0;
    // Only indexes of the current host are reported; the host may have been settled a few lines
    // above by this very run. The check code is kept with the path so that the message can tell
    // the cause.
    if (recorded && !usable && (l.host.empty() || l.host == run.host))
        l.unusable_indexes.emplace_back(*run.index, check);
    // In the indexed mode a run without a usable index loses its mark before its id is recorded.
    // In the mode for all runs it keeps the mark, and a single such run is enough to leave the
    // main screen without a tree.
    if (l.mode == choose_indexed && !usable) marked = false;
    if (marked && (l.mode == choose_all || l.mode == choose_indexed)) chosen.push_back(run.id);
    add_entry(l, run, marked, usable);
    if (marked) kvlloadinfo.push_back(info_of(run, usable));
}

// The pointer and the count are reset together, so the list never refers to freed entries while a
// new table is being built.
void free_entries(LoadList& l) {
    kvlFreeListStrucDirect(l.entries, l.count);
    l.entries = nullptr;
    l.count = 0;
}

// Runs without a start time go last: times 0, 500, 300 come out as 300, 500, 0. Two zero times
// compare equal, and the stable sort keeps them in the order found.
bool by_start(const LoadInfo& a, const LoadInfo& b) {
    if ((a.start_time == 0) != (b.start_time == 0)) return b.start_time == 0;
    return a.start_time < b.start_time;
}

int read_local_head(const std::string& path, std::uint8_t* head) {
    // O_NONBLOCK keeps the open from hanging when the recorded path turns out to be a named pipe
    // that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // The result codes are 0 for success, 1 for a file that cannot be opened, 2 for one that is
    // too short or unreadable and 3 for permission denied.
    if (fd < 0) return errno == EACCES ? 3 : 1;
    std::size_t got = 0;
    while (got < 8) {
        const ssize_t n = ::read(fd, head + got, 8 - got);
        // A signal may interrupt the read before data came; that is no end of file, so the read is
        // tried again. A short read goes round the loop for the remaining bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got < 8 ? 2 : 0;
}

int read_remote_head(const std::string& host, const std::string& path, std::uint8_t* head) {
    rio::set_reports(false);
    const int sock = remoteOpen(host.c_str(), path.c_str(), kOpenAppend, 0);
    // A remote open has one failure code here, so a refused permission on another host is reported
    // as 1 and not as 3.
    if (sock < 0) return 1;
    const int got = remoteRead(sock, head, 8);
    (void)remoteClose(sock);
    // A negative result of the read is below 8 as well, so errors and short files both give 2.
    return got < 8 ? 2 : 0;
}

}  // namespace

// A path may carry its host before the first colon. On host alpha, "alpha:/idx/5" is read locally
// as /idx/5; on host beta the same text is read from alpha. A path without a colon is taken whole
// as a local one.
int kvlCheckIndx(std::string_view path, std::string_view this_host) {
    std::uint8_t head[8] = {};
    const auto colon = path.find(':');
    int r = 0;
    if (colon != std::string_view::npos && path.substr(0, colon) != this_host)
        r = read_remote_head(std::string(path.substr(0, colon)), std::string(path.substr(colon + 1)), head);
    else
        r = read_local_head(std::string(colon == std::string_view::npos ? path : path.substr(colon + 1)), head);
    if (r != 0) return r;
    // All eight bytes must be there, but only the first four, read as a big-endian number, are
    // compared with the index header type.
    return layout::get_bei32(head) == dump::kIndexHeaderType ? 0 : 2;
}

// Works on the list in place: db, mode, host and chosen go in, and the last two come back adjusted
// along with new entries, hosts and kvlloadinfo. The old entries are freed at once, so a widget
// that shows them must be given the new ones before it draws again, as redraw does.
void kvlbldloadlist(LoadList& l) {
    free_entries(l);
    // This host stands first even when it has no runs, so the host table is never empty and
    // position 0 can serve as the fallback below.
    l.hosts.assign(1, defs::this_host());
    l.unusable_indexes.clear();
    kvlloadinfo.clear();
    // The new ids are gathered apart, because take_run still looks up the old ones in l.chosen
    // until the last record is done.
    std::vector<std::int32_t> chosen;
    defs::Search search(l.db, job::kType, job::kVersion, v3::kEveryJobIndex, {}, false);
    // A search that fails counts as no runs and gives an empty list.
    const int found = search.status() == db::ICC_OK ? search.count() : 0;
    // Sized for all records found, although restores, unfinished and unreadable runs are skipped
    // and use no entry.
    l.entries = kvlNewListStruc(std::max(found, 1));
    std::array<std::uint8_t, job::kSize> rec{};
    // The bound on i keeps the entries within the allocated table even if more records turn up
    // during the walk.
    for (int i = 0; i < found && search.prev(rec) == db::ICC_OK; ++i) {
        const auto* r = rec.data();
        if (job::kind.get(r) == kRestoreJob || !finished(job::state.get(r))) continue;
        const Run run = run_of(l.db, r);
        if (readable(run)) take_run(l, run, chosen);
    }
    // After this the position in the vector identifies a backup: the index rows refer to it by
    // chosen_position. The order must therefore not change later without gathering again.
    std::stable_sort(kvlloadinfo.begin(), kvlloadinfo.end(), by_start);
    const auto at = std::find(l.hosts.begin(), l.hosts.end(), l.host);
    // A host that no readable run has, or an empty one, falls back to position 0, which is this
    // host.
    l.host_index = at == l.hosts.end() ? 0 : static_cast<std::int32_t>(at - l.hosts.begin());
    l.host = l.hosts[static_cast<std::size_t>(l.host_index)];
    l.chosen = std::move(chosen);
}

// ---- the list screen ----

namespace {

// The screen edits its own copy of the list, so cancel can drop the choice; the OK item writes it
// back. It lives on the heap from kvlloadlist until kvlLoadExitCB, and its address is the client
// value of the widgets.
struct ListScreenState {
    LoadList copy;
    LoadScreen* screen = nullptr;
    std::vector<BarItemDesc> host_choices;
    std::int32_t mode_value = choose_indexed;
};

ListScreenState* state_of(void* client) { return static_cast<ListScreenState*>(client); }

void show(Frame* f, Widget* w, bool shown) {
    if (!w) return;
    if (shown) kvlFrameRealize(f, w);
    else kvlFrameUnrealize(f, w);
}

// The choices point into the strings of copy.hosts, so they must be made anew after each rebuild
// of the list, which replaces those strings. The value of a choice is its position in hosts.
void host_choices(ListScreenState& s, CallbackProc proc) {
    s.host_choices.clear();
    for (std::size_t i = 0; i < s.copy.hosts.size(); ++i)
        s.host_choices.push_back({0, s.copy.hosts[i].c_str(), &s, proc, 0, 1, static_cast<int>(i)});
}

void kvlloadlistHostVerify(Widget*, void* client, void* call);

void redraw(ListScreenState& s) {
    LoadList& l = s.copy;
    // The widget gets the new entries first, because the rebuild has already freed the ones it was
    // showing.
    kvlListChangeDisplay(l.list, l.count, -1, nullptr, l.entries, nullptr, nullptr, -1);
    host_choices(s, kvlloadlistHostVerify);
    kvlOptionModifyChoices(l.host_option, s.host_choices.data(), static_cast<int>(s.host_choices.size()),
                           l.host_index);
    const bool any = l.count > 0;
    for (Widget* w : std::initializer_list<Widget*>{l.host_label, l.host_option, l.mode_label, l.mode_option, l.list})
        show(l.frame, w, any);
}

void rebuild(ListScreenState& s) {
    kvlbldloadlist(s.copy);
    redraw(s);
}

void kvlloadlistHostVerify(Widget*, void* client, void* call) {
    ListScreenState& s = *state_of(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    if (c->value < 0 || static_cast<std::size_t>(c->value) >= s.copy.hosts.size()) return;
    // The chosen ids belong to the former host and would not be marked under the new one.
    s.copy.chosen.clear();
    s.copy.host = s.copy.hosts[static_cast<std::size_t>(c->value)];
    rebuild(s);
}

void kvlloadlistChcVerify(Widget*, void* client, void* call) {
    ListScreenState& s = *state_of(client);
    s.copy.mode = static_cast<OptionChoiceData*>(call)->value;
    // The two modes that mark by themselves fill the table again in the rebuild; the other two
    // start with nothing chosen until the user picks a run.
    s.copy.chosen.clear();
    rebuild(s);
}

// Mode 0: the run alone, or every run of the chosen host with its base run id.
void choose_base(ListScreenState& s, Widget* w, std::int32_t id) {
    LoadList& l = s.copy;
    std::array<std::uint8_t, job::kSize> r{};
    // When the record is gone the chosen ids stay as they were, and the rebuild that follows drops
    // the run from the list.
    if (defs::first_record(l.db, job::kType, job::kVersion, job::kIdIndex, defs::key_of({id}), false, r) != db::ICC_OK)
        return;
    if (run_host(l.db, id) != l.host) {
        msgshowerror(w, kvlmessages, kOtherHost, msgargs);
        return;
    }
    // Taken out of the buffer now, since the search below reads its records into the same one.
    const std::int32_t base = job::base_run.get(r.data());
    l.chosen.assign(1, id);
    if (base == 0) return;
    // The picked run is not added by hand; the search finds it through its own base id. With base
    // 10 on runs 11 and 12, picking 12 chooses both, and run 10 joins them only if its record
    // names 10 as its base too.
    l.chosen.clear();
    defs::Search same(l.db, job::kType, job::kVersion, kBaseRunIndex, defs::key_of({base}), false);
    while (same.status() == db::ICC_OK && same.next(r) == db::ICC_OK) {
        const std::int32_t other = job::job_id.get(r.data());
        if (run_host(l.db, other) == l.host) l.chosen.push_back(other);
    }
}

// Mode 1: the run leaves the chosen ids, or joins them when it is of the
// chosen host.
void choose_each_run(ListScreenState& s, Widget* w, std::int32_t id) {
    LoadList& l = s.copy;
    // Removal comes before the record is read, so a second pick drops a run even when its record
    // can no longer be found.
    if (auto at = std::find(l.chosen.begin(), l.chosen.end(), id); at != l.chosen.end()) {
        l.chosen.erase(at);
        return;
    }
    std::array<std::uint8_t, job::kSize> r{};
    if (defs::first_record(l.db, job::kType, job::kVersion, job::kIdIndex, defs::key_of({id}), false, r) != db::ICC_OK)
        return;
    const std::string host = run_host(l.db, id);
    if (l.host.empty()) l.host = host;
    if (host != l.host) {
        msgshowerror(w, kvlmessages, kOtherHost, msgargs);
        return;
    }
    l.chosen.push_back(id);
}

// The right is asked again at each pick. In the modes for all and for indexed runs a pick changes
// nothing, and the rebuild just marks the same runs again.
void kvlLoadListChoiceCB(Widget* w, void* client, void* call) {
    ListScreenState& s = *state_of(client);
    if (!may_use_class(kRestoreClass, defs::kRead)) {
        refuse_user(w);
        return;
    }
    const std::int32_t id = static_cast<ListChooseData*>(call)->value;
    if (s.copy.mode == choose_one_base) choose_base(s, w, id);
    else if (s.copy.mode == choose_each) choose_each_run(s, w, id);
    rebuild(s);
}

// Cancel and OK both end here. The frame goes before the main list's old entries are replaced,
// then the copy's entries change owner and the copy forgets them, so they have one owner. Mode,
// host and chosen ids are left alone, which makes this a cancel unless kvlloadOkCB has set them.
void kvlLoadExitCB(Widget*, void* client, void*) {
    ListScreenState* s = state_of(client);
    LoadList& to = *s->screen->list;
    (void)kvlDestroyWidget(s->copy.frame);
    kvlFreeListStrucDirect(to.entries, to.count);
    to.entries = s->copy.entries;
    to.count = s->copy.count;
    to.hosts = s->copy.hosts;
    s->copy.entries = nullptr;
    s->copy.count = 0;
    // Read out before the state is deleted, since the rebuild of the main screen needs it
    // afterwards.
    LoadScreen* screen = s->screen;
    delete s;
    kvlltrebldmain(nullptr, screen);
}

// The choice must be written first: the exit deletes the state and rebuilds the main screen from
// these very fields.
void kvlloadOkCB(Widget* w, void* client, void* call) {
    ListScreenState* s = state_of(client);
    LoadList& to = *s->screen->list;
    to.chosen = s->copy.chosen;
    to.mode = s->copy.mode;
    to.host = s->copy.host;
    to.host_index = s->copy.host_index;
    kvlLoadExitCB(w, client, call);
}

// The registered run stands in the rebuilt list as its current entry.
void show_registered(ListScreenState& s, std::int32_t id) {
    rebuild(s);
    LoadList& l = s.copy;
    // Runs of other hosts are listed too, so the run is found whatever its host. If it is not in
    // the list, the cursor stays where the rebuild left it.
    for (int i = 0; i < l.count; ++i) {
        if (l.entries[i].value != id) continue;
        kvlListChangeDisplay(l.list, l.count, -1, nullptr, l.entries, nullptr, nullptr, i);
        kvlFrameFocus(l.list);
        return;
    }
}

void kvlloadNew(Widget* w, void* client, void*) {
    if (!may_use_class(kRestoreClass, defs::kWrite)) {
        refuse_user(w);
        return;
    }
    ListScreenState* s = state_of(client);
    // The function keeps the bare pointer to the screen state, so the state must still exist when
    // the registration calls it.
    ldforeign(w, [s](std::int32_t id) { show_registered(*s, id); });
}

// Created for one question box and freed by whichever of its two answers comes. The id is held by
// value, so a rebuild of the entries meanwhile does no harm to it.
struct DeleteAsk {
    ListScreenState* s;
    std::int32_t id;
};

// Stops a running backup through the scheduler daemon's host before its
// records go: false (after the box) when that host is not known or the run
// could not be reached, and its records stay.
bool abort_running(Widget* w, int db, std::int32_t id) {
    std::array<std::uint8_t, v3::kSize> r{};
    // A run without a record has nothing to stop, which counts as success, and the delete goes on.
    if (defs::first_record(db, job::kType, v3::kVersion, job::kIdIndex, defs::key_of({id}), false, r) != db::ICC_OK)
        return true;
    const std::int32_t run_id = v3::run_id.get(r.data());
    // A run that has ended by now needs no stop, and an id of 1 or less is never handed to
    // stop_run.
    if (finished(v3::state.get(r.data())) || run_id <= 1) return true;
    std::array<std::uint8_t, schedrec::kSize> sched{};
    if (int icc = defs::first_record(db, schedrec::kType, schedrec::kVersion, schedrec::kIndex,
                                     defs::key_of({schedrec::kKey}), false, sched);
        icc != db::ICC_OK) {
        show_status(w, kNoScheduler, icc);
        return false;
    }
    return stop_run(w, std::string(schedrec::host.get(sched.data())), run_id);
}

void kvlloadDeleteVerify(Widget* w, void* client, void*) {
    auto* ask = static_cast<DeleteAsk*>(client);
    ListScreenState& s = *ask->s;
    const std::int32_t id = ask->id;
    // The id and the state are copied out first, so the early returns below leave nothing to free.
    delete ask;
    LoadList& l = s.copy;
    if (!abort_running(w, l.db, id)) return;
    if (id > 0) {
        // The volume marks go first. If that fails, the index file and the records are still
        // there, the run stays listed and the delete can be asked for again.
        if (int icc = dump::kvlldVolDel(l.db, id); icc != 0) {
            show_status(w, kVolumesFailed, icc);
            return;
        }
        (void)dump::kvlldFileDel(l.db, id, 1);
        // A failure here is shown but does not end the callback: the rebuild below then shows what
        // the database still holds.
        if (int icc = defs::kvllddel(2, l.db, id); icc != 0) show_status(w, kDeleteFailed, icc);
        std::erase(l.chosen, id);
    }
    rebuild(s);
}

void forget_delete(Widget*, void* client, void*) { delete static_cast<DeleteAsk*>(client); }

void kvlloadDelete(Widget* w, void* client, void*) {
    ListScreenState& s = *state_of(client);
    LoadList& l = s.copy;
    if (!may_use_class(kRestoreClass, defs::kWrite)) {
        refuse_user(w);
        return;
    }
    ListEntry* entries = nullptr;
    int at = -1;
    // The delete concerns the run under the cursor, not the runs marked with a star.
    if (l.count > 0) kvlGetCurrentList(l.list, &entries, &at);
    if (!entries || at < 0) {
        msgshowerror(w, kvlmessages, kEmptyList, msgargs);
        return;
    }
    const ListEntry& e = entries[at];
    int read = 0, write = 0, execute = 0;
    // Rights that cannot be read refuse the delete as missing rights do.
    if (int icc = defs::what_restore_priv(l.db, e.value, read, write, execute); icc != 0) {
        show_status(w, kVolumesFailed, icc);
        return;
    }
    if (!write) {
        refuse_user(w);
        return;
    }
    std::array<std::uint8_t, v3::kSize> r{};
    // This only selects the wording of the question. The state can change while the box is open,
    // so abort_running reads it again after the answer.
    const bool running =
        defs::first_record(l.db, job::kType, v3::kVersion, job::kIdIndex, defs::key_of({e.value}), false, r) ==
            db::ICC_OK &&
        !finished(v3::state.get(r.data()));
    msgsetarg(0, entry_name(&e).substr(0, kMaxArgument));
    // The new DeleteAsk passes to the two callbacks, one for each answer.
    msgshowwarning(w, kvlmessages, running ? kAskDeleteRunning : kAskDelete, msgargs, kvlloadDeleteVerify,
                   forget_delete, new DeleteAsk{&s, e.value}, nullptr);
}

}  // namespace

void kvlloadlist(Widget*, LoadScreen* screen) {
    auto* s = new ListScreenState;
    s->screen = screen;
    LoadList& l = s->copy;
    const LoadList& from = *screen->list;
    l.db = from.db;
    l.chosen = from.chosen;
    l.mode = from.mode;
    l.host = from.host;
    l.host_index = from.host_index;
    l.screen = screen;
    // Built before the widgets, which take the entries, their count and the host position as their
    // first contents. The database connection is borrowed from the main list and is not closed by
    // this screen.
    kvlbldloadlist(l);
    l.frame = kvlCreateFrame(kTitle, 24, 80, 0, 0, 1);
    const BarItemDesc items[] = {{kOk, nullptr, s, kvlloadOkCB, 1, 0, 0},
                                 {kCancel, nullptr, s, kvlLoadExitCB, 0, 0, 0},
                                 {kDelete, nullptr, s, kvlloadDelete, 0, 0, 0},
                                 {kNew, nullptr, s, kvlloadNew, 0, 0, 0},
                                 {kHelp, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(kHelpTopic)),
                                  hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(l.frame, items, static_cast<int>(std::size(items)));
    // With no runs the widgets are created hidden; redraw shows them as soon as a rebuild finds
    // some, for example after a registration.
    const bool any = l.count > 0;
    l.host_label = kvlCreateLabel(l.frame, 1, kHostLabel, 0, 0, 0, 300, 3, 1, 0, 1, any);
    host_choices(*s, kvlloadlistHostVerify);
    // The option is given the address of host_index inside the heap state, just as the mode option
    // below is given that of mode, so the state must not move or go before the frame.
    l.host_option = kvlCreateOption(l.frame, 0, 102, 300, 3, reinterpret_cast<std::intptr_t>(l.host_label), 0,
                                    s->host_choices.data(), static_cast<int>(s->host_choices.size()), s,
                                    &l.host_index, nullptr, any);
    l.mode_label = kvlCreateLabel(l.frame, 1, kModeLabel, 0, 0, 0, 300, 3, 38, 0, 1, any);
    const BarItemDesc modes[] = {{kModeIndexed, nullptr, s, kvlloadlistChcVerify, 0, 0, choose_indexed},
                                 {kModeAll, nullptr, s, kvlloadlistChcVerify, 0, 0, choose_all},
                                 {kModeBase, nullptr, s, kvlloadlistChcVerify, 0, 0, choose_one_base},
                                 {kModeEach, nullptr, s, kvlloadlistChcVerify, 0, 0, choose_each}};
    l.mode_option = kvlCreateOption(l.frame, 0, 102, 300, 3, reinterpret_cast<std::intptr_t>(l.mode_label), 0, modes,
                                    4, s, &l.mode, nullptr, any);
    const std::string title = widget_text(kListTitle, nullptr, nullptr);
    l.list = kvlCreateList(l.frame, 0, 0, 200, 200, 4, 0, 0, 0, l.count, 4, kColumns, l.entries, title.c_str(), 0, 0,
                           any);
    kvlListAddChooseChar(l.list, '*');
    kvlListNumLeadChars(l.list, 1);
    kvlAddCallback(l.list, cr_choose, kvlLoadListChoiceCB, s);
    (void)kvlRealizeWidget(l.frame);
}

}  // namespace qor::ui
