/*
 * Lets the user build a backup definition's include and exclude texts by pointing at directories
 * in a tree and files in a list. The tmpl functions edit the texts and test paths through the
 * restore matcher, while a heap-allocated TemplateDialog carries the state shared by the
 * callbacks. Tree rows arrive in the directory segment from a lister; the callback before each
 * drawing waits for them and works out their marks. A changed text goes through crack and then
 * templates_changed, whose new generation number makes older marks stale. set_start and crack must
 * run before the first check. The definition is written only at OK, and closing goes through
 * close_dialog.
 */
#include "char/ui/backup/dumptemp.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "char/defs/texts.h"
#include "char/ui/backup/backupdefs.h"
#include "char/ui/shared/dirgather.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/dirseg.h"
#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/numbers.h"
#include "common/rio.h"
#include "engine/load_sm1.h"
#include "engine/ltemplate.h"

namespace qor::ui {

namespace tmpl {

namespace {

namespace lt = qor::restore;

// The matcher's errors and the operator-reply catalogue's messages for them.
int error_message(int code) {
    switch (code) {
    case 0: return 0;
    case lt::lt_too_deep: return 62;
    case lt::lt_bad_hash: return 64;
    case lt::lt_bad_backslash: return 181;
    case lt::lt_empty_component: return 173;
    // Any other code still gives a nonzero message, so callers that compare with 0 do not take an
    // unlisted error for a good parse.
    default: return 63;
    }
}

// crack and without both split with this, so pointing removes the same words that the matcher is
// given.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::int32_t at = 0;
    for (std::string w; getarg(text, at, w) > 0;) words.push_back(w);
    return words;
}

// A lone "/" is kept, so the root never becomes an empty path: "/home//" gives "/home" and "//"
// gives "/".
std::string_view trimmed(std::string_view dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    return dir;
}

// Whether a template word stands for `rel` or something below it.
bool covers(std::string_view word, std::string_view rel) {
    // The "/" test keeps siblings apart: for rel "a/b" the words "a/b" and "a/b/#" are covered,
    // "a/bc" is not. A word shorter than rel fails the first comparison, so the index after it
    // stays in range.
    return word.substr(0, rel.size()) == rel && (word.size() == rel.size() || word[rel.size()] == '/');
}

// The words that stay keep their order and are joined again by single spaces; the result is empty
// when every word was covered.
std::string without(std::string_view text, std::string_view rel) {
    std::string out;
    for (const std::string& w : words_of(text)) {
        if (covers(w, rel)) continue;
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

}  // namespace

// Builds one null-terminated word list for the matcher, includes first. With no include and the
// exclude text "tmp/#", the list is "#", "\tmp/#", null.
int crack(std::string_view include, std::string_view exclude) {
    std::vector<std::string> words = words_of(include);
    const std::vector<std::string> excludes = words_of(exclude);
    if (words.empty() && !excludes.empty()) words.emplace_back("#");
    for (const std::string& w : excludes) words.push_back("\\" + w);
    // The list points into the strings of `words`, so `words` must not change from here until the
    // parse is over.
    std::vector<const char*> list;
    for (const std::string& w : words) list.push_back(w.c_str());
    list.push_back(nullptr);
    int start = -1, error = 0;
    (void)lt::ltparse(&start, list.data(), &error);
    return error_message(error);
}

void set_start(std::string_view start_dir) {
    // The matcher compares what lies below the start directory, as the
    // templates are written relative to it.
    std::vector<std::uint8_t> area(qor::load_sm1::size, 0);
    // The length handed over leaves out trailing slashes: "/home/" counts as 5. The root counts as
    // 0, because the slash that begins every path below it is not part of a longer prefix.
    const std::string_view top = trimmed(start_dir);
    qor::load_sm1::position_dirlen.set(area.data(),
                                           top == "/" ? 0 : static_cast<std::int32_t>(top.size()));
    lt::lt_work_area(area, "");
}

// Two passes over the tables: list 0 holds the includes and list 1 the excludes. The marks and the
// first-time flag are reset on each call, so one path's test does not lean on the path tested
// before it.
int check(const std::string& path, int kind, int level, int& hint) {
    hint = 2;
    lt::lt_reset_marks();
    lt::firsttime = 1;
    int k = kind, l = level, list = 0;
    // With no include templates the matcher is not asked, and `hint` stays 2 unless the exclude
    // pass changes it.
    int r = lt::numitemplates() == 0 ? lt::lt_selected : lt::lchktemplate(path.c_str(), &k, &l, &list, &hint);
    // An exclude can only take away, so it is not tried on a path the includes already rejected.
    // It overrules them only on a full match; a directory that merely leads to an excluded path
    // keeps its include result.
    if (r != lt::lt_not_selected && lt::numetemplates() > 0) {
        list = 1;
        if (lt::lchktemplate(path.c_str(), &k, &l, &list, &hint) == lt::lt_selected) r = lt::lt_not_selected;
    }
    return r;
}

// "/" and "etc" give "/etc", "/a/" and "/b" give "/a/b". An empty name leaves the closing slash,
// "/a" becoming "/a/", which remote_files uses to form its request.
std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out += '/';
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return out + std::string(name);
}

// With start "/home", "/home/u/f" gives "u/f" and "/home" gives "". The prefix is cut by length
// and not compared, so the path must really lie below the start directory.
std::string relative(std::string_view start_dir, std::string_view path) {
    const std::string_view top = trimmed(start_dir);
    // The length is capped at the path's own, as substr throws when its start lies past the end.
    std::string_view rest = path.substr(std::min(top == "/" ? 0 : top.size(), path.size()));
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return std::string(rest);
}

bool point(std::string& to, std::string& other, std::string_view rel, std::string_view word) {
    // The 1 is for the separating space. The test uses the text as it is before any word is
    // removed, so a refusal leaves both texts untouched: 4090 characters take a word of 4 (4095)
    // but not one of 5 (4096).
    if (to.size() + 1 + word.size() > kTextMax) return false;
    // Older words for the path leave both sides first, so the new word is not contradicted by an
    // earlier one for the same path or something below it.
    other = without(other, rel);
    to = without(to, rel);
    if (!to.empty()) to += ' ';
    to += word;
    return true;
}

}  // namespace tmpl

namespace {

namespace ds = qor::dirseg;
namespace sw = defs::code;

constexpr int kTitle = 80, kTreeTitle = 193, kFilesTitle = 89, kPathLabel = 55, kIncludeLabel = 172,
              kExcludeLabel = 173;
constexpr int kOk = 9, kCancel = 13, kIncludeButton = 92, kExcludeButton = 96, kHelp = 2, kHelpTopic = 18,
              kOptionsButton = 0;
constexpr int kCannotOpen = 636, kNoAgent = 934, kRemoteFailed = 1355, kTooLong = 430;
constexpr int kSelected = 1, kOnTheWay = 4, kNotSelected = 24;
constexpr int kRows = 24, kCols = 80, kTreeWidth = 40, kPanesRow = 2, kPanesHeight = 13, kFieldRow = 16,
              kFieldCol = 10;
constexpr int kWaitSeconds = 30, kChildWaitSeconds = 10;
// Generations start at 0 and only grow, so a row with this stamp is older than any of them and is
// due for a check.
constexpr std::int32_t kNever = -1;
constexpr std::size_t kEntrySize = 16;
constexpr const char* kLog = "mainscrn.log";

void log(std::string_view text) { kvl_log_line_to(kLog, text, 1); }

// The dialog's state.  One dialog is open at a time: the segment and the
// matcher's tables are the program's.
struct TemplateDialog {
    DumpEditor* editor = nullptr;
    std::string host, start;
    int agent = -1;
    bool agent_failed = false, failure_shown = false, closing = false;
    // The working texts, with one byte more than kTextMax for the closing zero.
    char include[tmpl::kTextMax + 1] = {}, exclude[tmpl::kTextMax + 1] = {};
    // The texts the matcher's tables were last set from. field_left compares with them to see
    // whether anything was edited, and goes back to them when an edit does not parse.
    std::string parsed_include, parsed_exclude;
    // Raised at each change of the templates. A row's mark is current only if the row's stamp
    // equals this number.
    std::int32_t generation = 0;
    int known = 0;  // rows of the segment taken over
    Frame* frame = nullptr;
    Bar* bar = nullptr;
    Dir* tree = nullptr;
    List* files = nullptr;
    Label* path_label = nullptr;
    Entry *include_entry = nullptr, *exclude_entry = nullptr;
    // Allocated for max(entry_count, 1) entries; the same number must be given when it is freed.
    ListEntry* entries = nullptr;
    int entry_count = 0;
    std::vector<std::string> names;  // the file list's names, in its order
    std::string dir;                 // the directory the file list shows
    int dir_level = 0;               // its level in the tree
};

TemplateDialog* dialog_of(void* client) { return static_cast<TemplateDialog*>(client); }

layout::Bytes seg() { return {dir_segment(), ds::segment_size}; }
int published() { return ds::published.get(seg()); }
bool listing_done() {
    const std::int32_t mark = ds::publish_mark.get(seg());
    // A zero mark means the end is not known yet, so an empty segment does not pass for a finished
    // listing.
    return mark != 0 && mark == published();
}
int level_of(int row) { return ds::read_row(seg(), row).level; }

// Waits, one second at a time, until row `row` is published, the listing
// has ended, or `seconds` pass without a new row.
bool wait_for_row(int row, int seconds) {
    int last = published(), still = 0;
    while (row >= published() && !listing_done() && lister_running() && still < seconds) {
        sleep(1);
        const int now = published();
        // The count starts again with each new row, so a slow listing that keeps moving is not cut
        // off: with a limit of 10, a row every 5 seconds keeps the wait going.
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return row < published();
}

// Rows hold only their own name and level, with parents before children. Going upward, the first
// row with a smaller level is the parent, and its name is put in front until level 0 is reached.
std::string row_path(int row) {
    std::string path(ds::row_name(seg(), row));
    int level = level_of(row);
    for (int r = row - 1; r >= 0 && level > 0; --r) {
        if (level_of(r) >= level) continue;
        path = tmpl::join(ds::row_name(seg(), r), path);
        level = level_of(r);
    }
    return path;
}

// Mark and stamp are written together, since a stamp of the current generation declares the mark
// final until the templates change.
void set_mark(int row, std::uint8_t mark, std::int32_t stamp) {
    ds::set_display_flag(seg(), row, mark);
    ds::set_chosen_stamp(seg(), row, stamp);
}

// Marks the way up to the top, so a selection deep in the tree shows on each directory leading to
// it. With levels 0, 1, 2, 1, 2, marking row 4 also marks rows 3 and 0, while rows 1 and 2 belong
// to another branch.
void mark_with_ancestors(int row, std::int32_t stamp) {
    set_mark(row, 1, stamp);
    int level = level_of(row);
    for (int r = row - 1; r >= 0 && level > 0; --r) {
        if (level_of(r) >= level) continue;
        set_mark(r, 1, stamp);
        level = level_of(r);
    }
}

// ---- the files of one directory, on this host or through the agent ----

void remote_failure(TemplateDialog* d, const char* line) {
    log(line);
    (void)kill_rkvlio(d->agent);
    // With the agent gone, later calls of remote_files return an empty list at once and
    // close_dialog does not kill it again. The flag keeps the failure for show_remote_failure to
    // report.
    d->agent = -1;
    d->agent_failed = true;
}

// One listing frame's entries: four words, then the name and its zero byte.
void take_entries(std::string_view data, std::int32_t count, std::vector<std::string>& names) {
    std::size_t at = 0;
    // Both the count and the data's length limit the loop, so a count larger than the data does
    // not read past it.
    for (std::int32_t i = 0; i < count && at + kEntrySize < data.size(); ++i) {
        const std::size_t nul = data.find('\0', at + kEntrySize);
        if (nul == data.npos) return;
        const std::string_view n = data.substr(at + kEntrySize, nul - at - kEntrySize);
        if (rio::valid_listing_name(n)) names.emplace_back(n);
        // Entries follow each other without padding: a first name "ab" lies at bytes 16 and 17,
        // its zero at 18, and the next entry starts at 19.
        at = nul + 1;
    }
}

std::vector<std::string> remote_files(TemplateDialog* d, const std::string& dir) {
    std::vector<std::string> names;
    if (d->agent < 0) return names;
    const auto end = rio::remote_listing(d->agent, rio::list_entries, tmpl::join(dir, ""),
                                         [&](std::int32_t status, std::int32_t count, std::string_view data) {
                                             if (status != 0) log("fillfilearray: remote, unable to open directory");
                                             else take_entries(data, count, names);
                                         });
    // A path that is too long spoils one request and keeps the agent. The other failures end the
    // agent for the rest of the dialog; names taken before the failure are still returned.
    switch (end) {
    case rio::ListingEnd::done: break;
    case rio::ListingEnd::path_too_long: log("fillfilearray: remote, unable to open directory"); break;
    case rio::ListingEnd::bad_write:
    case rio::ListingEnd::short_header: remote_failure(d, "fillfilearray: bad readn #1"); break;
    case rio::ListingEnd::short_data: remote_failure(d, "fillfilearray: bad readn #2"); break;
    case rio::ListingEnd::overrun: remote_failure(d, "fillfilearray: array overrun"); break;
    }
    return names;
}

// The entries that are not directories; false when the directory cannot
// be read.
bool local_files(const std::string& dir, std::vector<std::string>& names) {
    DIR* h = kvlopendir(dir.c_str());
    if (!h) return false;
    while (const dirent* e = kvlreaddir(h)) {
        const std::string_view n = e->d_name;
        if (n.empty() || n == "." || n == "..") continue;
        struct stat sb{};
        // An entry whose status cannot be read is listed as a file; only one known to be a
        // directory is left out.
        if (kvlstat(tmpl::join(dir, n).c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) names.emplace_back(n);
    }
    closedir(h);
    return true;
}

std::vector<std::string> files_of(TemplateDialog* d, const std::string& dir, bool& readable) {
    readable = true;
    // `readable` tells of local directories only. A remote failure gives a short or empty list
    // with `readable` still true, and is reported through the agent_failed flag.
    if (d->host != defs::this_host()) return remote_files(d, dir);
    std::vector<std::string> names;
    readable = local_files(dir, names);
    return names;
}

void show_remote_failure(TemplateDialog* d) {
    // Shown once per dialog, however many directories are opened after the failure.
    if (!d->agent_failed || d->failure_shown) return;
    d->failure_shown = true;
    msgsetarg(0, d->host);
    msgshowerror(d->frame, kvlmessages, kRemoteFailed, msgargs);
}

// ---- marks of the tree's rows ----

void kvldtUpdateDirChosen(TemplateDialog* d, int row);

// Whether a subdirectory row below `row` has become marked.
bool a_child_marked(TemplateDialog* d, int row) {
    const int level = level_of(row);
    // The lister may still be working below this row, so each next row is waited for. The scan
    // ends at the first marked child or at the first row that is no deeper than `row`, where its
    // subtree is over.
    for (int r = row + 1; wait_for_row(r, kChildWaitSeconds); ++r) {
        const int l = level_of(r);
        if (l <= level) break;
        // Only direct children are judged here; deeper rows are reached by the recursion through
        // kvldtUpdateDirChosen.
        if (l != level + 1) continue;
        kvldtUpdateDirChosen(d, r);
        if (ds::display_flag(seg(), r) == 1) return true;
    }
    return false;
}

// Settles one row's mark for the current generation, trying the cheapest answer first: the matcher
// on the directory itself, then its files, then its subdirectories.
void kvldtUpdateDirChosen(TemplateDialog* d, int row) {
    if (ds::chosen_stamp(seg(), row) == d->generation) return;
    const std::string path = row_path(row);
    const int level = level_of(row);
    int hint = 2;
    int r = tmpl::check(path, 1, level, hint);
    // Read before the files are tested; they use a hint of their own, so this one still speaks for
    // the directory. Any value but 2 keeps the search out of the subdirectories.
    const bool descend = hint == 2;
    // The directory itself is not selected but something in it may be. One selected file is enough
    // to mark it.
    if (r == kOnTheWay) {
        bool readable = true;
        for (const std::string& f : files_of(d, path, readable)) {
            int h = 2;
            if (tmpl::check(tmpl::join(path, f), 0, level + 1, h) == kSelected) {
                r = kSelected;
                break;
            }
        }
        // This also skips the search of the subdirectories below.
        if (!readable) r = kNotSelected;
    }
    // The marked child has already set this row's mark and stamp on its way up, so writing them
    // again as unmarked would undo it.
    if (r == kOnTheWay && descend && a_child_marked(d, row)) return;  // marked with its ancestors
    if (r == kSelected) mark_with_ancestors(row, d->generation);
    else set_mark(row, 0, d->generation);
}

// Runs before the tree is drawn: waits for enough rows, hands them to the tree, then brings the
// visible marks up to date.
void kvldtWaitDirCB(Widget*, void* client, void* call) {
    TemplateDialog* d = dialog_of(client);
    auto* data = static_cast<DirDisplayData*>(call);
    // With top 10 and 11 visible lines, rows 10 to 20 are drawn, so 21 must be published.
    const int needed = data->top + data->visible;
    int last = published(), still = 0;
    while (needed > published() && !listing_done() && lister_running() && still < kWaitSeconds) {
        sleep(1);
        const int now = published();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    const int rows = published();
    // Only rows new since the last call are reset; rows taken over earlier keep their marks and
    // stamps.
    for (int r = d->known; r < rows; ++r) set_mark(r, 1, kNever);
    if (rows != d->known || !data->rows) {
        d->known = rows;
        data->count = rows;
        data->rows = DirRows{dir_segment()};
        data->changed = 1;
    }
    // From the bottom up, because a selected child also marks and stamps its ancestors; those
    // above it in view are then skipped without a search of their own. Rows out of view wait until
    // they are scrolled in.
    for (int r = std::min(data->top + data->visible, rows) - 1; r >= data->top && r >= 0; --r) {
        if (ds::chosen_stamp(seg(), r) >= d->generation) continue;
        kvldtUpdateDirChosen(d, r);
        data->changed = 1;
    }
}

// Marked rows carry a "*" at the tree's right edge.
void kvldtShowMarksCB(Widget* w, void*, void* call) {
    const auto* data = static_cast<DirAfterData*>(call);
    Window* win = w->win;
    const int col = win->view_cols - 2;
    for (int r = data->top, line = 2; r < data->count && line < win->view_rows - 1; ++r, ++line) {
        if (ds::display_flag(seg(), r) != 1) continue;
        (void)fwat(col, line, win);
        (void)fwpc('*', win);
    }
}

// ---- the file list ----

void fillfilearray(TemplateDialog* d, const std::string& dir, int level) {
    d->dir = dir;
    d->dir_level = level;
    bool readable = true;
    d->names = files_of(d, dir, readable);
    if (!readable) log("fillfilearray: local, unable to open directory");
    // Sorted before the entries are built, so entry i and names[i] are the same file;
    // point_at_file depends on that.
    std::sort(d->names.begin(), d->names.end());
    // The old entries are freed only after the list widget has been given the new ones, so it is
    // not left showing freed memory.
    ListEntry* old = d->entries;
    const int old_count = d->entry_count;
    d->entry_count = static_cast<int>(d->names.size());
    d->entries = kvlNewListStruc(std::max(d->entry_count, 1));
    for (int i = 0; i < d->entry_count; ++i) {
        const std::string& n = d->names[static_cast<std::size_t>(i)];
        int hint = 2;
        // A file lies one level below its directory, as in the tree's marks.
        const bool chosen = tmpl::check(tmpl::join(dir, n), 0, level + 1, hint) == kSelected;
        // Both prefixes are two characters wide, so names line up whether marked or not;
        // build_dialog tells the list to treat two characters as leading.
        const std::string text = std::string(chosen ? "* " : "  ") + n;
        kvlListAddEntry(d->entries, i, i, chosen ? 1 : 0, 2, 1,
                        {{reinterpret_cast<std::intptr_t>(text.c_str()), lp_column}});
    }
    // There is no list widget yet on the first call, which only prepares the entries that
    // build_dialog creates it with.
    if (d->files) kvlListChangeDisplay(d->files, d->entry_count, -1, nullptr, d->entries, nullptr, nullptr, 0);
    if (old) kvlFreeListStrucDirect(old, std::max(old_count, 1));
}

int current_row(TemplateDialog* d) {
    DirChooseData c{};
    kvlGetCurrentDir(d->tree, &c);
    // A position outside the published rows falls back to row 0, the top of the tree.
    return c.current >= 0 && c.current < published() ? c.current : 0;
}

void show_path(TemplateDialog* d, int row) {
    const std::string path = row_path(row);
    kvlChangeLabel(d->path_label, 2, reinterpret_cast<std::intptr_t>(path.c_str()));
}

void kvldtShowFilesCB(Widget*, void* client, void* call) {
    TemplateDialog* d = dialog_of(client);
    const int row = static_cast<DirMovedData*>(call)->row;
    show_path(d, row);
    fillfilearray(d, row_path(row), level_of(row));
    show_remote_failure(d);
}

// After the templates changed: new marks everywhere.
void templates_changed(TemplateDialog* d) {
    // Makes all stamps out of date at once without touching the rows; each is judged again when it
    // is next drawn or searched.
    ++d->generation;
    // Redrawing the tree in place refills the file list of its current
    // directory (through the moved callback).
    if (d->tree->count > 0) kvlDirMove(d->tree, -1);
    else fillfilearray(d, d->dir, d->dir_level);
    show_remote_failure(d);
}

// ---- the bar ----

void kvldtOkCB(Widget* w, void* client, void*);
void kvldtCancelCB(Widget* w, void* client, void*);
void kvldtIncludeDirCB(Widget* w, void* client, void*);
void kvldtExcludeDirCB(Widget* w, void* client, void*);
void kvldtIncludeFileCB(Widget* w, void* client, void*);
void kvldtExcludeFileCB(Widget* w, void* client, void*);

void options_not_built(Widget* w, void*, void*) { kvlNotImplemented(w, "Options"); }

enum class BarKind { tree, files, away_from_tree, away_from_files };

void set_bar(TemplateDialog* d, BarKind kind) {
    // Destroying the frame can still set off focus callbacks, which must not rebuild the bar of a
    // dialog being closed.
    if (d->closing) return;
    std::vector<BarItemDesc> items{{kOk, nullptr, d, kvldtOkCB, 1, 0, 0}, {kCancel, nullptr, d, kvldtCancelCB, 0, 0, 0}};
    switch (kind) {
    case BarKind::tree:
        items.push_back({kIncludeButton, nullptr, d, kvldtIncludeDirCB, 0, 0, 0});
        items.push_back({kExcludeButton, nullptr, d, kvldtExcludeDirCB, 0, 0, 0});
        break;
    case BarKind::files:
        items.push_back({kIncludeButton, nullptr, d, kvldtIncludeFileCB, 0, 0, 0});
        items.push_back({kExcludeButton, nullptr, d, kvldtExcludeFileCB, 0, 0, 0});
        break;
    case BarKind::away_from_tree: items.push_back({kOptionsButton, "Options", d, options_not_built, 0, 1, 0}); break;
    case BarKind::away_from_files: break;
    }
    items.push_back({kHelp, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(kHelpTopic)), hlphelp, 0, 0, 0});
    // The bar is created on the first call and has its items replaced from then on.
    if (d->bar) kvlChangeBar(d->bar, items.data(), static_cast<int>(items.size()));
    else d->bar = kvlCreateBar(d->frame, items.data(), static_cast<int>(items.size()));
}

// Moving to the bar keeps the pointing buttons of the widget just left.
bool to_the_bar(int reason) { return reason == ur_widget_to_bar || reason == ur_covered; }

void tree_focus(Widget*, void* client, void*) { set_bar(dialog_of(client), BarKind::tree); }
void files_focus(Widget*, void* client, void*) { set_bar(dialog_of(client), BarKind::files); }
void tree_unfocus(Widget*, void* client, void* call) {
    if (!to_the_bar(static_cast<DirUnfocusData*>(call)->reason)) set_bar(dialog_of(client), BarKind::away_from_tree);
}
void files_unfocus(Widget*, void* client, void* call) {
    if (!to_the_bar(static_cast<ListUnfocusData*>(call)->reason)) set_bar(dialog_of(client), BarKind::away_from_files);
}

// ---- editing ----

void put_texts(TemplateDialog* d, const std::string& include, const std::string& exclude) {
    std::snprintf(d->include, sizeof d->include, "%s", include.c_str());
    std::snprintf(d->exclude, sizeof d->exclude, "%s", exclude.c_str());
    d->parsed_include = d->include;
    d->parsed_exclude = d->exclude;
    (void)tmpl::crack(d->include, d->exclude);
    kvlChangeEntry(d->include_entry, d->include);
    kvlChangeEntry(d->exclude_entry, d->exclude);
    templates_changed(d);
}

void field_left(Widget* w, TemplateDialog* d, void* call) {
    auto* data = static_cast<EntryUnfocusData*>(call);
    // A field that is covered or destroyed has not been left by the user, so a half-typed text is
    // not parsed or complained about then.
    if (d->closing || data->reason == ur_destroy || data->reason == ur_covered) return;
    if (d->include == d->parsed_include && d->exclude == d->parsed_exclude) return;
    // The trial parse works on the matcher's only tables, so after an error they are set again
    // from the last texts. The marks then keep agreeing with the tables while the user corrects
    // the field.
    if (const int error = tmpl::crack(d->include, d->exclude); error != 0) {
        (void)tmpl::crack(d->parsed_include, d->parsed_exclude);
        msgshowerror(w, defs::kvlswitch.get(), error, msgargs);
        data->ok = 0;
        return;
    }
    d->parsed_include = d->include;
    d->parsed_exclude = d->exclude;
    templates_changed(d);
}

void kvldtExitIncludeCB(Widget* w, void* client, void* call) { field_left(w, dialog_of(client), call); }
void kvldtExitExcludeCB(Widget* w, void* client, void* call) { field_left(w, dialog_of(client), call); }

// Points at `rel` (empty: the start directory) for the include or the
// exclude side.
void point_at(Widget* w, TemplateDialog* d, const std::string& rel, bool directory, bool include_side) {
    std::string include = d->include, exclude = d->exclude;
    // The start directory has no relative path to write as a word, so both texts are replaced.
    // Including it empties them, which selects everything; excluding it leaves "#" as the only
    // exclude.
    if (rel.empty()) {
        include.clear();
        exclude = include_side ? "" : "#";
    } else {
        // Including directory "a/b" when the include text is "a/b/c x" and the exclude text is
        // "a/b/#" gives "x a/b/#" and an empty exclude text.
        const std::string word = directory ? rel + "/#" : rel;
        const bool fits = include_side ? tmpl::point(include, exclude, rel, word)
                                       : tmpl::point(exclude, include, rel, word);
        if (!fits) {
            msgshowerror(w, defs::kvlswitch.get(), kTooLong, msgargs);
            return;
        }
    }
    put_texts(d, include, exclude);
}

void point_at_dir(Widget* w, TemplateDialog* d, bool include_side) {
    point_at(w, d, tmpl::relative(d->start, row_path(current_row(d))), true, include_side);
}

void point_at_file(Widget* w, TemplateDialog* d, bool include_side) {
    ListEntry* entries = nullptr;
    int index = -1;
    kvlGetCurrentList(d->files, &entries, &index);
    // An empty directory has no current entry to point at, so the button then does nothing.
    if (index < 0 || index >= static_cast<int>(d->names.size())) return;
    const std::string path = tmpl::join(d->dir, d->names[static_cast<std::size_t>(index)]);
    point_at(w, d, tmpl::relative(d->start, path), false, include_side);
}

void kvldtIncludeDirCB(Widget* w, void* client, void*) { point_at_dir(w, dialog_of(client), true); }
void kvldtExcludeDirCB(Widget* w, void* client, void*) { point_at_dir(w, dialog_of(client), false); }
void kvldtIncludeFileCB(Widget* w, void* client, void*) { point_at_file(w, dialog_of(client), true); }
void kvldtExcludeFileCB(Widget* w, void* client, void*) { point_at_file(w, dialog_of(client), false); }

// ---- closing ----

void close_dialog(TemplateDialog* d) {
    // Set before the frame is destroyed, so that focus callbacks set off by the destruction leave
    // the texts and the bar alone.
    d->closing = true;
    if (d->agent >= 0) (void)kill_rkvlio(d->agent);
    d->agent = -1;
    (void)kvlkillgetdirs();
    (void)kvlDestroyWidget(d->frame);
    // Freed after the widgets, since the list refers to these entries until it is destroyed.
    if (d->entries) kvlFreeListStrucDirect(d->entries, std::max(d->entry_count, 1));
    restore::lt_work_area({}, "");
    (void)tmpl::crack("", "");
    // The dialog state is gone after this, so a caller must copy what it still needs beforehand,
    // as kvldtOkCB does with the editor.
    delete d;
}

void kvldtCancelCB(Widget*, void* client, void*) { close_dialog(dialog_of(client)); }

void kvldtOkCB(Widget* w, void* client, void*) {
    TemplateDialog* d = dialog_of(client);
    // A text the engine could not parse is not stored.
    if (const int error = tmpl::crack(d->include, d->exclude); error != 0) {
        msgshowerror(w, defs::kvlswitch.get(), error, msgargs);
        return;
    }
    std::string include = d->include;
    const std::string exclude = d->exclude;
    // Stores the same "#" that crack supplies for a text with excludes only, so the definition
    // spells out what the marks showed.
    if (include.empty() && !exclude.empty()) include = "#";
    defs::BackupDefinition& def = d->editor->def;
    // An empty text is stored as no template at all, not as an empty string.
    def.include = include.empty() ? std::nullopt : std::optional<std::string>(include);
    def.exclude = exclude.empty() ? std::nullopt : std::optional<std::string>(exclude);
    DumpEditor* editor = d->editor;
    close_dialog(d);
    kvlBuildDumpChangeScreenCB(w, editor, nullptr);
}

// ---- opening ----

void build_dialog(TemplateDialog* d) {
    Frame* f = d->frame;
    const std::string tree_title = widget_text(kTreeTitle, nullptr, nullptr);
    const std::string files_title = widget_text(kFilesTitle, nullptr, nullptr);
    Label* l = kvlCreateLabel(f, 1, kPathLabel, 0, 0, 0, 300, 1, 1, 0, 1, true);
    const std::string where = "    " + d->host + ":" + d->start;
    (void)kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(where.c_str()), -1, 0, 101, 300, 1,
                         reinterpret_cast<std::intptr_t>(l), 0, 1, true);
    d->path_label = kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(d->start.c_str()), -1, 0, 0, 0, 2, 1,
                                   kCols - 3, 1, true);
    // Created without rows; kvldtWaitDirCB supplies them at the first drawing and adds more as
    // they are published.
    d->tree = kvlCreateDir(f, 0, 0, 0, 0, kPanesRow + 1, 1, kTreeWidth - 1, kPanesHeight, 0, DirRows{}, tree_title.c_str(),
                           0, true);
    kvlAddCallback(d->tree, cr_dir_before, kvldtWaitDirCB, d);
    kvlAddCallback(d->tree, cr_dir_after, kvldtShowMarksCB, d);
    kvlAddCallback(d->tree, cr_moved, kvldtShowFilesCB, d);
    kvlAddCallback(d->tree, cr_focus, tree_focus, d);
    kvlAddCallback(d->tree, cr_unfocus, tree_unfocus, d);
    // Must come before kvlCreateList, which takes the entries and their count. The start directory
    // is level 0, so its files are tested at level 1.
    fillfilearray(d, d->start, 0);
    const int column[] = {0};
    d->files = kvlCreateList(f, 0, 0, 0, 0, kPanesRow + 1, kTreeWidth, kCols - kTreeWidth - 2, kPanesHeight,
                             d->entry_count, 1, column, d->entries, files_title.c_str(), 0, 0, true);
    kvlListNumLeadChars(d->files, 2);
    kvlAddCallback(d->files, cr_focus, files_focus, d);
    kvlAddCallback(d->files, cr_unfocus, files_unfocus, d);
    (void)kvlCreateLabel(f, 1, kIncludeLabel, 0, 0, 0, 300, kFieldRow, 1, 0, 1, true);
    // The entry is limited to kTextMax characters, one less than the buffer it edits.
    d->include_entry = kvlCreateEntry(f, 0, 0, 0, kFieldRow, kFieldCol, kCols - kFieldCol - 2,
                                      static_cast<int>(tmpl::kTextMax), 1, "", d->include, d->include, nullptr, true);
    kvlAddCallback(d->include_entry, cr_unfocus, kvldtExitIncludeCB, d);
    (void)kvlCreateLabel(f, 1, kExcludeLabel, 0, 0, 0, 300, kFieldRow + 1, 1, 0, 1, true);
    d->exclude_entry = kvlCreateEntry(f, 0, 0, 0, kFieldRow + 1, kFieldCol, kCols - kFieldCol - 2,
                                      static_cast<int>(tmpl::kTextMax), 1, "", d->exclude, d->exclude, nullptr, true);
    kvlAddCallback(d->exclude_entry, cr_unfocus, kvldtExitExcludeCB, d);
    set_bar(d, BarKind::tree);
}

// A switch that is off and one that has no value both give an empty string, which the caller
// replaces with a default.
std::string switch_value(const defs::SwitchSet& s, int code) {
    const std::string* v = defs::getswitch(s, code) ? defs::getswitchval(s, code, 0) : nullptr;
    return v ? *v : std::string();
}

}  // namespace

// Gets the agent, the directory listing and the matcher ready in that order, then builds the
// dialog on them. Each early failure releases what was started before it, and the definition stays
// unchanged.
void kvldumptemp(Widget* parent, void* client, void*) {
    auto* editor = static_cast<DumpEditor*>(client);
    const defs::BackupDefinition& def = editor->def;
    const int format = defs::getdmpfrmt(def);
    if (format == sw::raw || format == sw::fifo) {
        msgshowerror(parent, kvlmessages, kCannotOpen, msgargs);
        return;
    }
    auto* d = new TemplateDialog;
    d->editor = editor;
    d->start = switch_value(def.switches, sw::start_directory);
    if (d->start.empty()) d->start = "/";
    d->host = defs::getswitch(def.switches, sw::run_host) ? switch_value(def.switches, sw::run_host) : defs::this_host();
    if (d->host.empty()) d->host = defs::this_host();
    if (d->host != defs::this_host()) {
        rio::set_reports(false);
        // An agent is needed only for another host; otherwise `agent` stays -1 and files are read
        // directly.
        if ((d->agent = strt_rkvlio(d->host.c_str())) < 0) {
            msgsetarg(0, d->host);
            msgshowerror(parent, kvlmessages, kNoAgent, msgargs);
            delete d;
            return;
        }
    }
    const GatherStatus g = kvlgetdirs(d->host, d->start);
    if (!g.ok()) {
        // No frame exists yet at this point, so the agent and the state are released here without
        // close_dialog.
        if (d->agent >= 0) (void)kill_rkvlio(d->agent);
        show_gather_failure(parent, g);
        delete d;
        return;
    }
    std::snprintf(d->include, sizeof d->include, "%s", def.include ? def.include->c_str() : "");
    std::snprintf(d->exclude, sizeof d->exclude, "%s", def.exclude ? def.exclude->c_str() : "");
    d->parsed_include = d->include;
    d->parsed_exclude = d->exclude;
    // The start directory must be known to the matcher before build_dialog, which already tests
    // the first file list against the templates.
    tmpl::set_start(d->start);
    (void)tmpl::crack(d->include, d->exclude);
    d->frame = kvlCreateFrame(kTitle, kRows, kCols, 0, 0, 2);
    if (!d->frame) {
        close_dialog(d);
        return;
    }
    build_dialog(d);
    (void)kvlRealizeWidget(d->frame);
    show_remote_failure(d);
}

}  // namespace qor::ui
