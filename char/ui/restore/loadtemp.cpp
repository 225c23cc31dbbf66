// The main restore screen: the host and the choice of backups at the top,
// the merged directory tree of the chosen backups on the left, the files of
// the directory under the cursor on the right with its path above them,
// and the restore templates below; the bar leads to the list of restorable
// backups, the restore definition screen and the execute dialog, and its
// extra items follow the list that has the focus.  When some chosen backup
// has no index there is no tree: only the wide template list is shown.
#include <algorithm>
#include <array>
#include <memory>
#include <unistd.h>

#include "char/defs/backupdef.h"
#include "char/defs/dirtree.h"
#include "char/defs/privilege.h"
#include "char/ui/admin/admin_lists.h"
#include "char/ui/shared/dirgather.h"
#include "char/ui/restore/indexgather.h"
#include "char/ui/restore/loadtemplates.h"
#include "char/ui/restore/restore.h"
#include "char/ui/restore/restoredefs.h"
#include "char/widgets/dirseg.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/dirseg.h"
#include "db/client.h"

namespace qor::ui {

namespace {

namespace dt = qor::dirtree;
namespace fl = qor::filelist;

constexpr int kTitle = 231, kHostLabel = 1037, kModeLabel = 1038, kModeIndexed = 1039, kModeAll = 1040,
              kModeBase = 1041, kModeEach = 1042, kTreeTitle = 225, kFilesTitle = 89, kPathLabel = 908;
constexpr int kCancel = 1, kBackups = 1043, kOptions = 1044, kExecute = 1045, kHelp = 2, kHelpTopic = 14;
constexpr int kInclude = 92, kExclude = 96, kVersions = 1056;
constexpr int kAdd = 909, kDeleteTemplate = 910, kModify = 911, kImplode = 1046, kExplode = 914;
constexpr int kNoTemplates = 1055, kNoTemplate = 1052, kAskDeleteTemplate = 929, kAskLeave = 188;
// A template line is cut to 79 characters, one less than the frame is wide, and to 59 when it is
// quoted in a question.
constexpr std::size_t kLineChars = 79, kMaxArgument = 59;
// The size of the restore engine's main segment, which the template matcher
// reads in place of a run's.
constexpr std::size_t kWorkArea = 26200;
// Where things sit on the 24 x 80 frame.
constexpr int kRows = 24, kCols = 80, kPathRow = 2, kPanesRow = 3, kPanesHeight = 12, kTreeWidth = 40,
              kTemplatesRow = kPanesRow + kPanesHeight, kTemplatesHeight = 5, kWideHeight = 17;
// A tree that stops growing for this long is shown as far as it arrived.
constexpr int kStalledSeconds = 300;

// Tells which list has the focus; add_focus_items chooses the extra bar items by it.
enum WindowStatus { ws_none = 0, ws_tree = 1, ws_files = 2, ws_templates = 3 };

// Everything the screen needs between callbacks, with its address as their client value. It owns
// the line tables, the LoadScreen and, through that, the list with its database connection;
// free_screen gives them all back.
struct MainRestore {
    LoadScreen* screen = nullptr;
    Frame* frame = nullptr;
    Label* host_label = nullptr;
    Option* host_option = nullptr;
    Label* mode_label = nullptr;
    Option* mode_option = nullptr;
    Dir* tree = nullptr;
    List* files = nullptr;
    Label* path_label = nullptr;
    Label* path = nullptr;
    List* templates = nullptr;  // below the tree
    List* wide = nullptr;       // the exploded view, over the same lines
    // Both template lists show this one table, so a new table must be given to both, the hidden
    // one included.
    ListEntry* lines = nullptr;
    int nlines = 0;
    // Row i of these lines is name i of file_list; current_name relies on it, so the two are
    // replaced together in fill_file_lines.
    ListEntry* file_lines = nullptr;
    int nfiles = 0;
    fl::FileList file_list;
    // File and directory templates are built from this path, and a new template in the editor
    // starts from it.
    std::string dir_path;  // the path of the tree's current directory
    int dir_row = 0;
    bool fresh_tree = true;  // the rows must be taken over again
    Bar* bar = nullptr;
    int windowstatus = ws_none;
    // Set while widgets are shown, hidden or destroyed in bulk. The focus callbacks this may set
    // off then return at once and do not rebuild the bar.
    bool dying = false;
    // These point into the host strings of the list and must be filled again whenever the list is
    // rebuilt.
    std::vector<BarItemDesc> host_choices;
    std::int32_t host_value = 0, mode_value = choose_indexed;
    std::unique_ptr<std::uint8_t[]> work_area;
    std::string start_dir;  // the restore start directory (switch 90)
    // The chosen runs as the execute dialog marks their keys in them.
    std::vector<launch::ChosenBackup> execute_runs;
    // The chosen backups' index rows while a template editor is open.
    std::vector<master::ListEntry> editor_rows;
};

// The one main restore screen of the program.
MainRestore* current = nullptr;

LoadList& list_of(MainRestore& m) { return *m.screen->list; }
MainRestore& screen_of(void* client) { return *static_cast<MainRestore*>(client); }

bool have_backups() { return !kvlloadinfo.empty(); }
// Without the first test, no backups and no indexes would compare equal as 0 and 0 and promise a
// tree. Three backups with two indexes give false.
bool all_indexed() { return have_backups() && kvlnumindexes() == static_cast<int>(kvlloadinfo.size()); }
bool tree_shown(MainRestore& m) { return all_indexed() && !list_of(m).exploded; }

// Empty while there is no directory segment; the callers test for that before they read rows.
layout::Bytes segment() {
    std::uint8_t* base = dir_segment();
    return {base, base ? dirseg::segment_size : 0};
}

void show(Frame* f, Widget* w, bool shown) {
    if (!w) return;
    if (shown) kvlFrameRealize(f, w);
    else kvlFrameUnrealize(f, w);
}


// Declared ahead because the bar names these callbacks, while several of them end up setting the
// bar again.
void kvlltCancelCB(Widget* w, void* client, void*);
void kvlltBackupCB(Widget* w, void* client, void*);
void kvlltOptionCB(Widget* w, void* client, void*);
void kvlltExecuteCB(Widget* w, void* client, void*);
void kvlldIncludeDirCB(Widget* w, void* client, void*);
void kvlldExcludeDirCB(Widget* w, void* client, void*);
void kvlldIncludeFileCB(Widget* w, void* client, void*);
void kvlldExcludeFileCB(Widget* w, void* client, void*);
void kvlldDetailFileCB(Widget* w, void* client, void*);
void kvlltAddTemplate(Widget* w, void* client, void*);
void kvlltDeleteTemplate(Widget* w, void* client, void*);
void kvlltModifyTemplate(Widget* w, void* client, void*);
void kvlltExplodeTemplate(Widget* w, void* client, void*);
void kvlltImplodeTemplate(Widget* w, void* client, void*);

void add_focus_items(MainRestore& m, std::vector<BarItemDesc>& items) {
    switch (m.windowstatus) {
    case ws_tree:
        items.push_back({kInclude, nullptr, &m, kvlldIncludeDirCB, 0, 0, 0});
        items.push_back({kExclude, nullptr, &m, kvlldExcludeDirCB, 0, 0, 0});
        break;
    case ws_files:
        items.push_back({kInclude, nullptr, &m, kvlldIncludeFileCB, 0, 0, 0});
        items.push_back({kExclude, nullptr, &m, kvlldExcludeFileCB, 0, 0, 0});
        items.push_back({kVersions, nullptr, &m, kvlldDetailFileCB, 0, 0, 0});
        break;
    case ws_templates:
        items.push_back({kAdd, nullptr, &m, kvlltAddTemplate, 0, 0, 0});
        items.push_back({kDeleteTemplate, nullptr, &m, kvlltDeleteTemplate, 0, 0, 0});
        items.push_back({kModify, nullptr, &m, kvlltModifyTemplate, 0, 0, 0});
        // The tree needs an index of every chosen backup.
        if (all_indexed()) {
            // Only the item for the opposite view is offered: back to the tree from the wide list,
            // or to the wide list from the tree.
            if (list_of(m).exploded) items.push_back({kImplode, nullptr, &m, kvlltImplodeTemplate, 0, 0, 0});
            else items.push_back({kExplode, nullptr, &m, kvlltExplodeTemplate, 0, 0, 0});
        }
        break;
    default: break;
    }
}

std::vector<BarItemDesc> bar_items(MainRestore& m) {
    std::vector<BarItemDesc> items = {{kCancel, nullptr, &m, kvlltCancelCB, 1, 0, 0},
                                      {kBackups, nullptr, &m, kvlltBackupCB, 0, 0, 0}};
    // Without a chosen backup there is nothing to define or to execute, so these two items are
    // left out.
    if (have_backups()) {
        items.push_back({kOptions, nullptr, &m, kvlltOptionCB, 0, 0, 0});
        items.push_back({kExecute, nullptr, &m, kvlltExecuteCB, 0, 0, 0});
    }
    add_focus_items(m, items);
    items.push_back({kHelp, nullptr, help_topic_client(kHelpTopic), hlphelp, 0, 0, 0});
    return items;
}

void set_bar(MainRestore& m) {
    const auto items = bar_items(m);
    // The first call creates the bar and the following ones exchange its items, so callers need
    // not know whether it exists.
    if (m.bar) kvlChangeBar(m.bar, items.data(), static_cast<int>(items.size()));
    else m.bar = kvlCreateBar(m.frame, items.data(), static_cast<int>(items.size()));
}

// ---- template lines ----

std::vector<std::string> template_lines() {
    std::vector<std::string> out;
    const int backups = static_cast<int>(kvlloadinfo.size());
    for (int i = 0; i < static_cast<int>(loadtemplates.size()); ++i)
        out.push_back(kvlldtempbuildline(loadtemplates, backups, i).substr(0, kLineChars));
    return out;
}

// Frees the old table and makes a new one, but does not tell the widgets; kvlldtempbuildtempline
// does that. build_frame calls this one directly, as the lists do not exist yet.
void build_lines(MainRestore& m) {
    kvlFreeListStrucDirect(m.lines, m.nlines);
    const std::vector<std::string> texts = template_lines();
    const int n = static_cast<int>(texts.size());
    m.lines = kvlNewListStruc(std::max(n, 1));
    m.nlines = n;
    for (int i = 0; i < n; ++i)
        kvlListAddEntry(m.lines, i, i, 0, 2, 1,
                        {{reinterpret_cast<std::intptr_t>(texts[static_cast<std::size_t>(i)].c_str()), lp_column}});
    // The placeholder row takes its text from a message number and has the value -1. nlines stays
    // 0, so current_template refuses the row, while the lists are told of one row and show it.
    if (n == 0) kvlListAddEntry(m.lines, 0, -1, 0, 1, 1, {{kNoTemplates, lp_column}});
}

// Rebuilds both template lists from the table, showing at least one row.
void kvlldtempbuildtempline(MainRestore& m) {
    build_lines(m);
    for (List* l : {m.templates, m.wide})
        if (l) kvlListChangeDisplay(l, std::max(m.nlines, 1), -1, nullptr, m.lines, nullptr, nullptr, -1);
}

// The cursor that counts is the one of the visible list; the two lists keep their own.
List* template_list(MainRestore& m) { return list_of(m).exploded ? m.wide : m.templates; }

// The current template, or -1 (after error 1052) when there is none.
int current_template(MainRestore& m, Widget* w) {
    ListEntry* entries = nullptr;
    int at = -1;
    if (m.nlines > 0 && template_list(m)) kvlGetCurrentList(template_list(m), &entries, &at);
    // The row number serves as the index into loadtemplates, because build_lines adds the lines in
    // table order. The upper bound guards against a table that is shorter than the lines shown.
    if (!entries || at < 0 || at >= static_cast<int>(loadtemplates.size())) {
        msgshowerror(w, kvlmessages, kNoTemplate, msgargs);
        return -1;
    }
    return at;
}

// Holds a position and not the template itself, so the table must stay unchanged between the
// question and the answer. Each of the two answers frees it.
struct TemplateDelete {
    MainRestore* m;
    int index;
};

void template_delete_confirmed(Widget*, void* client, void*) {
    // Taking ownership here frees the request on return.
    std::unique_ptr<TemplateDelete> d(static_cast<TemplateDelete*>(client));
    kvlldtempdeletetemp(loadtemplates, d->index);
    kvlldtempbuildtempline(*d->m);
}

void template_delete_cancelled(Widget*, void* client, void*) { delete static_cast<TemplateDelete*>(client); }

void kvlltDeleteTemplate(Widget* w, void* client, void*) {
    MainRestore& m = screen_of(client);
    const int at = current_template(m, w);
    if (at < 0) return;
    const std::string line =
        kvlldtempbuildline(loadtemplates, static_cast<int>(kvlloadinfo.size()), at).substr(0, kLineChars);
    msgsetarg(0, line.substr(0, kMaxArgument));
    msgshowwarning(w, kvlmessages, kAskDeleteTemplate, msgargs, template_delete_confirmed, template_delete_cancelled,
                   new TemplateDelete{&m, at}, nullptr);
}

// ---- the tree ----

// Takes the published rows over for the widget when they changed (or were
// never taken over).
void take_over_rows(MainRestore& m, layout::Bytes seg, DirDisplayData& data) {
    // Read once, so that the count the widget gets is one consistent value even while the listing
    // goes on publishing rows.
    const std::int32_t rows = dirseg::published.get(seg);
    // Nothing to do when the count is the same, the rows are converted already and the widget has
    // them. This callback runs before each display, so the shortcut spares converting the rows
    // again.
    if (!m.fresh_tree && rows == data.count && dt::row0_converted(seg) && data.rows) return;
    dt::set_display_fields(seg);
    data.count = rows;
    data.rows = DirRows{seg.data()};
    data.changed = 1;
    // A new tree starts at the top without a current row, whereas rows added to the same tree
    // leave the cursor and the scroll position alone.
    if (m.fresh_tree) {
        data.top = 0;
        data.current = -1;
        m.fresh_tree = false;
    }
}

// Waits, a second at a time, for the rows the window needs while the
// listing still adds rows.
void wait_for_rows(layout::CBytes seg, int needed) {
    int last = dirseg::published.get(seg), still = 0;
    // Ends when enough rows are there, when the listing is complete or when nothing has arrived
    // for 300 seconds in a row. With 40 rows needed and 25 published, each second that brings a
    // row sets the stall count back to 0.
    while (needed > dirseg::published.get(seg) && !dt::complete(seg) && still < kStalledSeconds) {
        sleep(1);
        const int now = dirseg::published.get(seg);
        still = now == last ? still + 1 : 0;
        last = now;
    }
}

void show_files(MainRestore& m, int row);

// Runs before the tree is drawn and supplies its rows. The lockout is raised before the segment is
// read and holds the merging back meanwhile; kvlltAfterDirCB lowers it once the tree has been
// drawn.
void kvlltWaitDirCB(Widget*, void* client, void* call) {
    MainRestore& m = screen_of(client);
    auto* data = static_cast<DirDisplayData*>(call);
    layout::Bytes seg = segment();
    if (seg.empty() || !tree_shown(m)) return;
    IndexGathering& g = gathering();
    g.masterlockout = true;
    // The window needs its first row plus its height: with top 20 and 10 visible rows, 30 rows
    // must have been published.
    wait_for_rows(seg, data->top + data->visible);
    take_over_rows(m, seg, *data);
    // A tree listed straight from the one index becomes root-relative and
    // sorted once it is complete: shown again from the top.
    if (finish_direct_tree(m.frame)) {
        m.fresh_tree = true;
        take_over_rows(m, seg, *data);
    }
    // The file list has no contents until a row is reported as current, so the first display fills
    // it for row 0. The flag is cleared first, so this happens once per gathering.
    if (g.firstdirdisplay) {
        g.firstdirdisplay = false;
        show_files(m, 0);
    }
    // An empty tree is not drawn, so no after-display call would let the
    // merging go on.
    if (data->count <= 0) g.masterlockout = false;
}

void kvlltAfterDirCB(Widget*, void*, void*) { gathering().masterlockout = false; }

void fill_file_lines(MainRestore& m) {
    kvlFreeListStrucDirect(m.file_lines, m.nfiles);
    // With no names a table of one blank row is still allocated, while nfiles is 0 and the widget
    // is told of no rows.
    const int n = static_cast<int>(m.file_list.names.size());
    m.file_lines = kvlNewListStruc(std::max(n, 1));
    m.nfiles = n;
    for (int i = 0; i < n; ++i) {
        const std::string text = fl::FileList::line(m.file_list.names[static_cast<std::size_t>(i)]);
        kvlListAddEntry(m.file_lines, i, i, 0, 2, 1, {{reinterpret_cast<std::intptr_t>(text.c_str()), lp_column}});
    }
    // The cursor goes to the first name, or to no row when the directory has no files. The old
    // lines are freed already, so the widget must be given the new ones here.
    if (m.files) kvlListChangeDisplay(m.files, n, -1, nullptr, m.file_lines, nullptr, nullptr, n > 0 ? 0 : -1);
}

// The path and the file list of tree row `row`.
void show_files(MainRestore& m, int row) {
    layout::Bytes seg = segment();
    // Leaves before the lockout is raised, so there is nothing to lower on this path.
    if (seg.empty()) return;
    IndexGathering& g = gathering();
    g.masterlockout = true;
    // Row and path are remembered together: refresh_after_add shows the same row again, and the
    // template callbacks build their paths from dir_path.
    m.dir_row = row;
    m.dir_path = dt::row_path(seg, row);
    if (m.path) kvlChangeLabel(m.path, 2, reinterpret_cast<std::intptr_t>(m.dir_path.c_str()));
    // This replaces the names, so a pointer from current_name is no longer valid after this call.
    m.file_list = file_list_of_row(row);
    fill_file_lines(m);
    g.masterlockout = false;
}

void kvlltShowFilesCB(Widget*, void* client, void* call) {
    show_files(screen_of(client), static_cast<DirMovedData*>(call)->row);
}

// After a template was added from the tree or the file list.
void refresh_after_add(MainRestore& m) {
    kvlldtempbuildtempline(m);
    // Calls the tree's own realize procedure to draw it again in place. The file list is then read
    // anew for the same row, so neither stays as it was before the new template.
    if (m.tree) kvlWidgetCallProc(m.tree, m.tree->cls->realize);
    show_files(m, m.dir_row);
}

// A directory is restored or left out by the rule for the newest version, not from one particular
// backup, so no root goes with it.
void add_dir_template(MainRestore& m, std::int32_t include) {
    (void)kvlldaddtemplate(include, kNewestVersion, restore_dir_template(m.dir_path), "");
    refresh_after_add(m);
}

void kvlldIncludeDirCB(Widget*, void* client, void*) { add_dir_template(screen_of(client), 1); }
void kvlldExcludeDirCB(Widget*, void* client, void*) { add_dir_template(screen_of(client), 0); }

// ---- the file list ----

// The name under the file list's cursor, or null.
const fl::Name* current_name(MainRestore& m) {
    // Gives null when there are no files or no current row, and the callers then do nothing. The
    // result points into file_list.names, so it must be used up before refresh_after_add fills
    // that list again.
    ListEntry* entries = nullptr;
    int at = -1;
    if (m.files && m.nfiles > 0) kvlGetCurrentList(m.files, &entries, &at);
    if (!entries || at < 0 || at >= static_cast<int>(m.file_list.names.size())) return nullptr;
    return &m.file_list.names[static_cast<std::size_t>(at)];
}

// The chosen backup a version comes from, or null.
const LoadInfo* backup_of(const fl::Version& v, const master::ListEntry*& entry) {
    // Two answers in one: entry is the index row of the version, or null, and the result is the
    // backup at its chosen_position. An entry can come back although the result is null, namely
    // when its position is outside kvlloadinfo.
    entry = gathering().master().entry(v.index);
    if (!entry || entry->chosen_position < 0 || entry->chosen_position >= static_cast<int>(kvlloadinfo.size()))
        return nullptr;
    return &kvlloadinfo[static_cast<std::size_t>(entry->chosen_position)];
}

VersionFacts facts_of(const fl::Version& v) {
    const master::ListEntry* entry = nullptr;
    const LoadInfo* b = backup_of(v, entry);
    // These are the values a version rule compares. A version without a chosen backup gets the
    // start time 0.
    return {fl::status_word(v.status, fl::sw_size), fl::status_word(v.status, fl::sw_mtime),
            fl::status_word(v.status, fl::sw_ctime), b ? b->start_time : 0};
}

void kvlldIncludeFileCB(Widget*, void* client, void*) {
    MainRestore& m = screen_of(client);
    const fl::Name* name = current_name(m);
    if (!name) return;
    // chain and facts run in parallel, so the number the rule returns picks the version from the
    // chain.
    const std::vector<const fl::Version*> chain = m.file_list.chain(*name);
    std::vector<VersionFacts> facts;
    for (const fl::Version* v : chain) facts.push_back(facts_of(*v));
    // The rule for the newest is resolved here and now: the template stores the index path of the
    // picked backup instead of the rule. An exclusion, in contrast, stores the rule and needs no
    // version.
    const int pick = kvlldtempchooseonefile(kNewestVersion, facts, defs::dateorderind);
    if (pick < 0) return;
    const master::ListEntry* entry = nullptr;
    (void)backup_of(*chain[static_cast<std::size_t>(pick)], entry);
    // Without an index row there is no index path to name, and no template is added.
    if (!entry) return;
    (void)kvlldaddtemplate(1, entry->index_path, restore_file_path(m.dir_path, name->name),
                           entry->root.value_or(""));
    refresh_after_add(m);
}

void kvlldExcludeFileCB(Widget*, void* client, void*) {
    MainRestore& m = screen_of(client);
    const fl::Name* name = current_name(m);
    if (!name) return;
    (void)kvlldaddtemplate(0, kNewestVersion, restore_file_path(m.dir_path, name->name), "");
    refresh_after_add(m);
}

// Adds the include template of the file in the current directory from
// exactly the version's backup.
void include_version(void* client, const FileVersion& v) {
    // Called from the version screen with the client value kvlldDetailFileCB gave it. The
    // directory is the current one at that moment, and the index path and root come from the
    // version itself.
    MainRestore& m = screen_of(client);
    (void)kvlldaddtemplate(1, v.ident, restore_file_path(m.dir_path, v.name), v.extra);
    refresh_after_add(m);
}

FileVersion version_of(const fl::Name& name, const fl::Version& v) {
    FileVersion out;
    out.status = v.status;
    out.name = name.name;
    out.link = v.link.value_or("");
    const master::ListEntry* entry = nullptr;
    const LoadInfo* b = backup_of(v, entry);
    // Index path and root need only the index row, while the job id needs the chosen backup as
    // well; without one it is 0.
    if (entry) {
        out.ident = entry->index_path;
        out.extra = entry->root.value_or("");
    }
    out.index_row = v.index;
    out.job_id = b ? b->job_id : 0;
    out.volume = v.volume;
    return out;
}

void kvlldDetailFileCB(Widget* w, void* client, void*) {
    MainRestore& m = screen_of(client);
    const fl::Name* name = current_name(m);
    if (!name) return;
    // The versions are copied out as values, so the version screen does not depend on file_list,
    // which an added template replaces.
    std::vector<FileVersion> versions;
    for (const fl::Version* v : m.file_list.chain(*name)) versions.push_back(version_of(*name, *v));
    kvlldversion(w, std::move(versions), -1, include_version, &m);
}

// ---- the template editors ----

// The tree row of directory `dir`, or -1.
int row_of_dir(layout::CBytes seg, std::string_view dir) {
    // A plain walk that builds the path of each row until one matches. The count is read again at
    // each step, so rows published during the walk are looked at too.
    for (int r = 0; r < dirseg::published.get(seg); ++r)
        if (dt::row_path(seg, r) == dir) return r;
    return -1;
}

// The backup a version rule picks for a typed file path, through the tree
// and the file list of its directory.
VersionFound find_version(void*, const std::string& path, const std::string& choice) {
    // The reasons for a failure are returned as the first field of the result, where 0 stands for
    // a version that was found.
    constexpr int kNoDirectory = 1020, kNoFile = 1021, kNoVersion = 1022;
    // Splits at the last slash: "/etc/hosts" gives the directory "/etc" and the name "hosts", and
    // "/hosts" gives "/" and "hosts". A path without any slash has no directory and ends in
    // kNoDirectory.
    const std::size_t cut = path.rfind('/');
    layout::Bytes seg = segment();
    const int row = cut == std::string::npos || seg.empty()
                        ? -1
                        : row_of_dir(seg, cut == 0 ? std::string_view("/") : std::string_view(path).substr(0, cut));
    if (row < 0) return {kNoDirectory, {}, {}};
    // A list of its own, so the files shown on the screen are not replaced by the lookup.
    const fl::FileList files = file_list_of_row(row);
    const std::string name = path.substr(cut + 1);
    const auto n = std::find_if(files.names.begin(), files.names.end(), [&](const fl::Name& x) { return x.name == name; });
    if (n == files.names.end()) return {kNoFile, {}, {}};
    const std::vector<const fl::Version*> chain = files.chain(*n);
    std::vector<VersionFacts> facts;
    for (const fl::Version* v : chain) facts.push_back(facts_of(*v));
    const int pick = kvlldtempchooseonefile(choice, facts, defs::dateorderind);
    const master::ListEntry* entry = nullptr;
    if (pick >= 0) (void)backup_of(*chain[static_cast<std::size_t>(pick)], entry);
    // Covers two cases: the rule picked nothing, or the picked version has no index row.
    if (!entry) return {kNoVersion, {}, {}};
    return {0, entry->index_path, entry->root.value_or("")};
}

// The chosen backups' index rows: the master's where it holds them, else
// the backup's own index and root.
std::vector<master::ListEntry> chosen_rows() {
    std::vector<master::ListEntry> rows;
    const std::vector<master::ListEntry>& held = gathering().master().indx;
    for (std::size_t i = 0; i < kvlloadinfo.size(); ++i) {
        const LoadInfo& b = kvlloadinfo[i];
        // A backup without an index gets no row, but the numbering goes on. With backups 0, 1 and
        // 2, of which 1 has no index, the rows carry the positions 0 and 2.
        if (!b.has_index()) continue;
        // Matched by the position in kvlloadinfo and not by path; rows flagged as not chosen are
        // passed over.
        const auto e = std::find_if(held.begin(), held.end(), [&](const master::ListEntry& x) {
            return !x.not_chosen && x.chosen_position == static_cast<int>(i);
        });
        if (e != held.end()) rows.push_back(*e);
        else rows.push_back({static_cast<std::int32_t>(i), b.index_path, b.base_path, false, static_cast<int>(i)});
    }
    return rows;
}

void template_stored(void* client) { kvlldtempbuildtempline(screen_of(client)); }

void open_template_editor(MainRestore& m, int entry) {
    // Kept in the screen and not in a local variable, because the editor gets a pointer to the
    // rows and stays open after this function has returned.
    m.editor_rows = chosen_rows();
    TemplateEditing e;
    e.table = &loadtemplates;
    e.indx = &m.editor_rows;
    e.backups = static_cast<int>(kvlloadinfo.size());
    e.index_entries = kvlnumindexes();
    // Looking up a version needs the tree, so the editor gets the search function and a starting
    // path only when every chosen backup has an index.
    if (all_indexed()) {
        e.find = find_version;
        e.find_client = &m;
        e.default_path = restore_dir_template(m.dir_path);
    }
    kvlldtempAddModify(entry, loadtemplates, e, template_stored, &m);
}

// An entry of -1 asks the editor for a new template; a position of 0 or more changes that one.
void kvlltAddTemplate(Widget*, void* client, void*) { open_template_editor(screen_of(client), -1); }

void kvlltModifyTemplate(Widget* w, void* client, void*) {
    MainRestore& m = screen_of(client);
    if (const int at = current_template(m, w); at >= 0) open_template_editor(m, at);
}

// ---- explode and implode ----

void show_views(MainRestore& m) {
    // There are three states: tree, files and narrow templates; the wide list alone; or, with no
    // chosen backup, neither of them.
    const bool tree = tree_shown(m), wide = have_backups() && !tree;
    for (Widget* x : std::initializer_list<Widget*>{m.path_label, m.path, m.files, m.tree, m.templates})
        show(m.frame, x, tree);
    show(m.frame, m.wide, wide);
}

// Switches between the wide template list and tree, files and templates.
void set_exploded(MainRestore& m, std::int32_t exploded) {
    // The flag comes first, as show_views and the bar read it. The views change under dying so
    // that a focus callback cannot set the bar halfway; then the focus moves to the list now
    // visible, and the bar is set for templates explicitly.
    list_of(m).exploded = exploded;
    gathering().masterlockout = false;  // a hidden tree is not drawn
    m.dying = true;
    show_views(m);
    m.dying = false;
    kvlWidgetFocus(exploded ? m.wide : m.templates);
    m.windowstatus = ws_templates;
    set_bar(m);
}

void kvlltExplodeTemplate(Widget*, void* client, void*) { set_exploded(screen_of(client), 1); }
void kvlltImplodeTemplate(Widget*, void* client, void*) { set_exploded(screen_of(client), 0); }

// ---- focus ----

void focus_as(void* client, int status) {
    MainRestore& m = screen_of(client);
    // Without this test, hiding or destroying the focused list could rebuild the bar in the middle
    // of a change.
    if (m.dying) return;
    m.windowstatus = status;
    set_bar(m);
}

void kvlltFocusDirCB(Widget*, void* client, void*) { focus_as(client, ws_tree); }
void kvlltFocusFilesCB(Widget*, void* client, void*) { focus_as(client, ws_files); }
void kvlltFocusTempCB(Widget*, void* client, void*) { focus_as(client, ws_templates); }
void kvlltUnfocusCB(Widget*, void* client, void*) { focus_as(client, ws_none); }

// ---- host and choice ----

void fill_host_choices(MainRestore& m, CallbackProc proc) {
    LoadList& l = list_of(m);
    m.host_choices.clear();
    // An empty host table still gives the option one choice. kvlltHostVerify ignores it, because
    // no position is within an empty table.
    if (l.hosts.empty()) m.host_choices.push_back({0, defs::this_host().c_str(), &m, proc, 0, 1, 0});
    for (std::size_t i = 0; i < l.hosts.size(); ++i)
        m.host_choices.push_back({0, l.hosts[i].c_str(), &m, proc, 0, 1, static_cast<int>(i)});
    // The option widgets work on these copies, so the list's own values change only in the verify
    // callbacks.
    m.host_value = l.host_index;
    m.mode_value = l.mode;
}

void kvlltHostVerify(Widget* w, void* client, void* call);
void kvlltChcVerify(Widget* w, void* client, void* call);

void show_widgets(MainRestore& m) {
    // Host and mode depend on whether there are listed runs at all, the views below on whether any
    // are chosen.
    const bool listed = list_of(m).count > 0;
    for (Widget* x : std::initializer_list<Widget*>{m.host_label, m.host_option, m.mode_label, m.mode_option})
        show(m.frame, x, listed);
    show_views(m);
}

void ask_leave(Widget* parent, void* client);

// Starts gathering the chosen backups' tree when it can be shown.
ProgressContext* start_gathering(MainRestore& m) {
    // Null tells wait_for_indexes that there is nothing to wait for.
    if (!all_indexed()) return nullptr;
    m.fresh_tree = true;
    ProgressContext* progress = kvlwiGetIndexInfo(m.frame, &m, chosen_indexes(kvlloadinfo));
    // Lets the waiting popup ask the same question as the cancel item, with this screen as the
    // client value.
    progress->leave_question = ask_leave;
    return progress;
}

// The popup that waits for the indexes still to merge; its close shows
// the tree.
void wait_for_indexes(MainRestore& m, ProgressContext* progress) {
    if (!progress) return;
    // A gathering that did not start is reported, but the popup is still opened, as its close is
    // what brings up the tree.
    if (!progress->started()) show_index_failure(m.frame, *progress);
    // The tree is handed over only when it is visible, so that closing the popup does not draw it
    // over the wide list.
    progress->dir = tree_shown(m) ? m.tree : nullptr;
    kvlWaitIndex(m.frame, progress);
}

void rebuild(MainRestore& m) {
    LoadList& l = list_of(m);
    // The templates belong to the former choice of backups and are dropped. kvlloadmaininit also
    // resets the restore definition from the first run of the new choice.
    loadtemplates.clear();
    kvlbldloadlist(l);
    if (!kvlloadmaininit(m.frame, l, *m.screen)) {
        // Rights taken away meanwhile: the screen stays, with nothing chosen.
        kvlloadinfo.clear();
    }
    // Depends on the new kvlloadinfo, so it must follow both the build of the list and the rights
    // check that may empty it.
    l.exploded = all_indexed() ? 0 : 1;  // as when the screen opens
    kvlldtempbuildtempline(m);
    // The build replaced the host strings, so the choices are made again before the option is
    // given them.
    fill_host_choices(m, kvlltHostVerify);
    kvlOptionModifyChoices(m.host_option, m.host_choices.data(), static_cast<int>(m.host_choices.size()),
                           m.host_value);
    kvlChangeOption(m.mode_option, m.mode_value);
    // The files of the old tree are cleared now; the first display of the new tree fills the list
    // again.
    m.file_list = {};
    fill_file_lines(m);
    ProgressContext* progress = start_gathering(m);
    // Gathering has begun by now, so the tree has a source when it is shown. The bar is set
    // explicitly because the focus callbacks are silent here.
    m.dying = true;
    show_widgets(m);
    set_bar(m);
    m.dying = false;
    // Comes last, so the popup lies over a screen that already shows the new choice.
    wait_for_indexes(m, progress);
}

void changed_choice(MainRestore& m, Widget* w) {
    LoadList& l = list_of(m);
    if (l.mode == choose_one_base || l.mode == choose_each) {
        // These modes choose runs in the list.
        l.chosen.clear();
        // The list screen returns through kvlltrebldmain, which rebuilds this screen from whatever
        // was chosen, so no rebuild is needed here.
        kvlloadlist(w, m.screen);
        return;
    }
    rebuild(m);
}

void kvlltHostVerify(Widget* w, void* client, void* call) {
    MainRestore& m = screen_of(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    LoadList& l = list_of(m);
    // Picking the current host again is ignored, which keeps the templates: a rebuild would clear
    // them.
    if (c->value == c->previous_value || c->value < 0 || static_cast<std::size_t>(c->value) >= l.hosts.size()) return;
    l.host = l.hosts[static_cast<std::size_t>(c->value)];
    l.host_index = c->value;
    l.chosen.clear();
    changed_choice(m, w);
}

void kvlltChcVerify(Widget* w, void* client, void* call) {
    MainRestore& m = screen_of(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    if (c->value == c->previous_value) return;
    list_of(m).mode = c->value;
    // Ids picked under one mode do not carry over to another. The modes for all and for indexed
    // runs fill the table again while the list is built.
    list_of(m).chosen.clear();
    changed_choice(m, w);
}

void kvlltBackupCB(Widget* w, void* client, void*) { kvlloadlist(w, screen_of(client).screen); }

void kvlltOptionCB(Widget* w, void* client, void*) {
    LoadList& l = list_of(screen_of(client));
    kvlbuildload(w, kvllddbfd, {l.host, static_cast<int>(kvlloadinfo.size()), kvlnumindexes(), l.mode});
}

std::vector<launch::ChosenBackup> runs_to_execute() {
    std::vector<launch::ChosenBackup> out;
    // The runs keep the start-time order of kvlloadinfo. Index and base are set only when the run
    // has them, so the dialog can tell a run without a base from one with an empty base.
    for (const LoadInfo& b : kvlloadinfo) {
        launch::ChosenBackup c;
        if (b.has_index()) c.index = b.index_path;
        if (b.has_base) c.base = b.base_path;
        c.job_id = b.job_id;
        c.start = b.start_time;
        c.encryption = b.encryption;
        c.name = b.name;
        c.host = b.host;
        out.push_back(std::move(c));
    }
    return out;
}

void kvlltExecuteCB(Widget* w, void* client, void*) {
    MainRestore& m = screen_of(client);
    // Stored in the screen because the dialog marks keys in these very entries. The templates are
    // passed as a copy, so it works on the state at this moment.
    m.execute_runs = runs_to_execute();
    std::vector<launch::RestoreTemplate> templates;
    for (const LoadTemplate& t : loadtemplates) templates.push_back({t.version, t.path, t.include != 0, t.extra});
    kvlldDelayed(w, m.execute_runs, std::move(templates));
}

// ---- leaving ----

void free_screen(MainRestore* m) {
    // Fetched before the LoadScreen that points to it is deleted. The frame must be gone already,
    // or never have been made, because its lists show the tables freed here.
    LoadList* l = m->screen->list;
    kvlFreeListStrucDirect(m->lines, m->nlines);
    kvlFreeListStrucDirect(m->file_lines, m->nfiles);
    loadtemplates.clear();
    kvlFreeListStrucDirect(l->entries, l->count);
    (void)kvldb_close(l->db);
    kvllddbfd = -1;
    kvlloadinfo.clear();
    delete m->screen;
    delete l;
    // The test matters when the frame could not be created: this screen was then never made the
    // current one.
    if (current == m) current = nullptr;
    delete m;
}

void kvlltQuitCB(Widget*, void* client, void*) {
    auto* m = static_cast<MainRestore*>(client);
    // Set before the frame is destroyed, so that focus callbacks during the destruction do not
    // touch the bar. Finishing the tree needs the frame and therefore comes before it goes.
    m->dying = true;
    // A tree listed straight from its index is kept as the first master
    // index even when the operator leaves before it was shown whole.
    (void)finish_direct_tree(m->frame);
    (void)kvlDestroyWidget(m->frame);
    free_screen(m);
}

void ask_leave(Widget* parent, void* client) {
    // Yes runs kvlltQuitCB with the screen as client value; no has no callback, since nothing was
    // allocated for the question.
    msgshowwarning(parent, kvlmessages, kAskLeave, msgargs, kvlltQuitCB, nullptr, client, nullptr);
}

void kvlltCancelCB(Widget* w, void* client, void*) { ask_leave(w, client); }

// ---- building ----

void build_choices(MainRestore& m) {
    Frame* f = m.frame;
    const bool listed = list_of(m).count > 0;
    // Fills both the choices and the values behind host_value and mode_value, so it must precede
    // the two options, which are given their addresses.
    fill_host_choices(m, kvlltHostVerify);
    m.host_label = kvlCreateLabel(f, 1, kHostLabel, 0, 0, 0, 300, 1, 2, 0, 1, listed);
    m.host_option = kvlCreateOption(f, 0, 102, 300, 1, reinterpret_cast<std::intptr_t>(m.host_label), 0,
                                    m.host_choices.data(), static_cast<int>(m.host_choices.size()), &m,
                                    &m.host_value, nullptr, listed);
    m.mode_label = kvlCreateLabel(f, 1, kModeLabel, 0, 0, 0, 300, 1, 38, 0, 1, listed);
    const BarItemDesc modes[] = {{kModeIndexed, nullptr, &m, kvlltChcVerify, 0, 0, choose_indexed},
                                 {kModeAll, nullptr, &m, kvlltChcVerify, 0, 0, choose_all},
                                 {kModeBase, nullptr, &m, kvlltChcVerify, 0, 0, choose_one_base},
                                 {kModeEach, nullptr, &m, kvlltChcVerify, 0, 0, choose_each}};
    m.mode_option = kvlCreateOption(f, 0, 102, 300, 1, reinterpret_cast<std::intptr_t>(m.mode_label), 0, modes, 4,
                                    &m, &m.mode_value, nullptr, listed);
}

void build_tree(MainRestore& m) {
    Frame* f = m.frame;
    const bool shown = tree_shown(m);
    m.path_label = kvlCreateLabel(f, 1, kPathLabel, 0, 0, 0, 300, kPathRow, 2, 0, 1, shown);
    // The kind 2 marks a label whose text is passed directly, where the other labels here use 1
    // with a message number. show_files changes the text with the same kind.
    m.path = kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(m.start_dir.c_str()), kCols - 10, 0, 0, 0,
                            kPathRow, 8, kCols - 10, 1, shown);
    const std::string tree_title = widget_text(kTreeTitle, nullptr, nullptr);
    // Created without rows: the callback before the first display supplies them. The tree starts
    // in column 1 and is 39 wide, so it ends just before the files in column 40.
    m.tree = kvlCreateDir(f, 0, 0, 0, 0, kPanesRow, 1, kTreeWidth - 1, kPanesHeight, 0, DirRows{}, tree_title.c_str(),
                          0, shown);
    kvlAddCallback(m.tree, cr_dir_before, kvlltWaitDirCB, &m);
    kvlAddCallback(m.tree, cr_dir_after, kvlltAfterDirCB, &m);
    kvlAddCallback(m.tree, cr_moved, kvlltShowFilesCB, &m);
    kvlAddCallback(m.tree, cr_focus, kvlltFocusDirCB, &m);
    kvlAddCallback(m.tree, cr_unfocus, kvlltUnfocusCB, &m);
    // A table of one blank row stands in until show_files fills in the first directory.
    m.file_lines = kvlNewListStruc(1);
    const std::string files_title = widget_text(kFilesTitle, nullptr, nullptr);
    const int column[] = {0};
    // The width is 80 - 40 - 2 = 38 columns.
    m.files = kvlCreateList(f, 0, 0, 0, 0, kPanesRow, kTreeWidth, kCols - kTreeWidth - 2, kPanesHeight, 0, 1, column,
                            m.file_lines, files_title.c_str(), 0, 0, shown);
    kvlListNumLeadChars(m.files, 2);
    kvlAddCallback(m.files, cr_focus, kvlltFocusFilesCB, &m);
    kvlAddCallback(m.files, cr_unfocus, kvlltUnfocusCB, &m);
}

List* build_template_list(MainRestore& m, int row, int height, bool shown) {
    const int column[] = {1};
    // The list is told of at least one row, which is the placeholder while there are no templates.
    List* l = kvlCreateList(m.frame, 0, 0, 200, 0, row, 1, -1, height, std::max(m.nlines, 1), 1, column, m.lines,
                            nullptr, 0, 0, shown);
    kvlListNoBox(l);
    kvlAddCallback(l, cr_focus, kvlltFocusTempCB, &m);
    kvlAddCallback(l, cr_unfocus, kvlltUnfocusCB, &m);
    return l;
}

void build_frame(MainRestore& m) {
    build_choices(m);
    build_tree(m);
    // Must come before the two lists, which take m.lines as their first contents.
    build_lines(m);
    // Rows 15 to 19 below the tree; the wide list covers rows 3 to 19, so both end on the same row
    // and only one of them may be visible.
    m.templates = build_template_list(m, kTemplatesRow, kTemplatesHeight, tree_shown(m));
    m.wide = build_template_list(m, kPanesRow, kWideHeight, have_backups() && !tree_shown(m));
    set_bar(m);
}

std::string start_directory() {
    // Read from the definition that kvlloadmaininit has set up for the first chosen run. A switch
    // that is not set gives an empty path.
    const std::string* v = defs::getswitch(defs::loadswitches, 90) ? defs::getswitchval(defs::loadswitches, 90, 0)
                                                                   : nullptr;
    return v ? *v : std::string();
}

}  // namespace

void kvlltrebldmain(Frame*, LoadScreen* screen) {
    // The list screen calls this when it closes; a request for a screen that is no longer the
    // current one is ignored.
    if (!current || current->screen != screen) return;
    rebuild(*current);
}

// Takes over the LoadScreen and its list, which kvlloadmaininit must have set up before. They are
// freed when the user leaves or at once if there is no frame.
void kvlloadtemp(LoadScreen* screen) {
    auto* m = new MainRestore;
    m->screen = screen;
    // Decided before anything is built, since build_frame creates the views visible or hidden by
    // this flag.
    screen->list->exploded = all_indexed() ? 0 : 1;
    m->work_area = std::make_unique<std::uint8_t[]>(kWorkArea);
    m->start_dir = start_directory();
    restore_template_lines = template_lines;
    m->frame = kvlCreateFrame(kTitle, kRows, kCols, 0, 0, 2);
    if (!m->frame) {
        free_screen(m);
        return;
    }
    // Set only once there is a frame, so that a rebuild request never reaches a screen without
    // one.
    current = m;
    // Needs the frame, and starts before the widgets are realized, because the first display of
    // the tree waits for rows from this gathering. The popup follows at the end, over the finished
    // screen.
    ProgressContext* progress = start_gathering(*m);
    build_frame(*m);
    (void)kvlRealizeWidget(m->frame);
    wait_for_indexes(*m, progress);
}

}  // namespace qor::ui
