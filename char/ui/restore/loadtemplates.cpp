/*
 * Keeps the ordered table of include and exclude rows for a restore, turns each row into display
 * text, and picks which backed-up version of a file a row's version choice selects. Rows enter
 * through kvlldaddtemplate, which first removes the rows that the new one supersedes. The path
 * builders at the end produce the two path shapes the table works with, a trailing "/#" marking a
 * whole directory. Version selection doesn't touch the table: it works on the choice string and
 * the version facts passed in.
 */
#include "char/ui/restore/loadtemplates.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "char/widgets/widgets.h"
#include "common/dates.h"

namespace qor::ui {

std::vector<LoadTemplate> loadtemplates;

namespace {

constexpr std::size_t kInitialRoom = 50;
constexpr int kIncludeWord = 912, kExcludeWord = 913, kNotAfterWord = 903, kNotBeforeWord = 904, kNewestWord = 905,
              kOldestWord = 906, kBackupWord = 907;

enum class Rule { none, newest, oldest, not_after, not_before };

// The fixed choices are compared whole before the first character is examined, and the empty test
// must precede choice[0]. A result of none makes kvlldtempchooseonefile return -1.
Rule rule_of(std::string_view choice) {
    if (choice == kNewestVersion) return Rule::newest;
    if (choice == kOldestVersion) return Rule::oldest;
    if (choice.empty()) return Rule::none;
    if (choice[0] == kNotAfter && choice != kNoVersionChoice) return Rule::not_after;
    if (choice[0] == kNotBefore) return Rule::not_before;
    return Rule::none;
}

// Whether a row lies inside the directory `dir` (a path without its "/#"):
// the directory's own "/#" row or anything below it, never a sibling whose
// name merely begins with the directory's name.
bool inside(std::string_view path, std::string_view dir) {
    if (path.size() < dir.size() || path.substr(0, dir.size()) != dir) return false;
    // With dir "/home/a", "/home/a/x" passes because '/' follows the prefix, while "/home/ab"
    // fails on 'b'. An empty dir, from the row "/#", takes in every path starting with '/'.
    return path.size() == dir.size() || path[dir.size()] == '/' || (!dir.empty() && dir.back() == '/');
}

// Rule 1 (later wins) or rule 2 (earlier wins) between a candidate and the
// best so far: modification time, then the larger size, then the change
// time, then the time of the backup.
bool wins(const VersionFacts& c, const VersionFacts& best, bool newest) {
    auto better = [newest](std::int32_t a, std::int32_t b) { return newest ? a > b : a < b; };
    if (c.mtime != best.mtime) return better(c.mtime, best.mtime);
    // The larger size wins under both rules; only the time comparisons flip with `newest`. A
    // complete tie returns false, so the earlier entry in the list is kept.
    if (c.size != best.size) return c.size > best.size;
    if (c.ctime != best.ctime) return better(c.ctime, best.ctime);
    return better(c.backup_time, best.backup_time);
}

}  // namespace

void reset_loadtemplates() {
    loadtemplates.clear();
    loadtemplates.shrink_to_fit();
    loadtemplates.reserve(kInitialRoom);
}

// The returned reference points into the front row, so it holds only until the table next changes.
// The arguments must not view text owned by the table, since rows are erased before the new one is
// built.
const std::string& kvlldaddtemplate(std::int32_t include, std::string_view version, std::string_view path,
                                    std::string_view extra) {
    const bool whole_dir = path.size() >= 2 && path.substr(path.size() - 2) == "/#";
    const std::string_view dir = whole_dir ? path.substr(0, path.size() - 2) : std::string_view{};
    // Adding "/home/a/#" drops "/home/a/x" and any older "/home/a/#"; adding a single file drops
    // only a row with the same path, leaving its directory's row in place.
    std::erase_if(loadtemplates,
                  [&](const LoadTemplate& t) { return t.path == path || (whole_dir && inside(t.path, dir)); });
    loadtemplates.insert(loadtemplates.begin(), LoadTemplate{std::string(version), std::string(path),
                                                             include ? 1 : 0, -1, std::string(extra)});
    return loadtemplates.front().extra;
}

void kvlldtempdeletetemp(std::vector<LoadTemplate>& table, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= table.size()) return;
    table.erase(table.begin() + index);
}

std::string kvlldtempbuildline(const std::vector<LoadTemplate>& table, int backups, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= table.size()) return {};
    const LoadTemplate& t = table[static_cast<std::size_t>(index)];
    std::string line = widget_text(t.include ? kIncludeWord : kExcludeWord, nullptr, nullptr);
    // substr(1) drops the path's first character; on an empty path it would throw, hence the test.
    if (!t.path.empty()) line += t.path.substr(1);
    // A version note appears only on included rows, and only when there is more than one backup to
    // choose from.
    if (backups <= 1 || !t.include) return line;
    std::string note;
    const std::string_view v = t.version;
    if (v == kNewestVersion) note = widget_text(kNewestWord, nullptr, nullptr);
    else if (v == kOldestVersion) note = widget_text(kOldestWord, nullptr, nullptr);
    else if (!v.empty() && v[0] == kNotAfter) note = widget_text(kNotAfterWord, nullptr, nullptr) + " " + t.version.substr(1);
    else if (!v.empty() && v[0] == kNotBefore) note = widget_text(kNotBeforeWord, nullptr, nullptr) + " " + t.version.substr(1);
    else note = widget_text(kBackupWord, nullptr, nullptr) + " " + t.version;
    return line + " <" + note + ">";
}

int kvlldtempchooseonefile(std::string_view choice, std::span<const VersionFacts> versions, int order) {
    const Rule rule = rule_of(choice);
    if (rule == Rule::none || versions.empty()) return -1;
    const bool dated = rule == Rule::not_after || rule == Rule::not_before;
    const std::int32_t date = dated ? key_date_time(choice.substr(1), order) : 0;
    // Whether a version's modification time lies on the rule's side of the date.
    auto fits = [&](const VersionFacts& v) { return rule == Rule::not_after ? v.mtime <= date : v.mtime >= date; };
    // Not-after wants the latest version up to the date, not-before the earliest from it on; both
    // limits include the date itself.
    const bool newest = rule == Rule::newest || rule == Rule::not_after;
    std::size_t best = 0;
    for (std::size_t i = 1; i < versions.size(); ++i) {
        const VersionFacts& c = versions[i];
        // Entry 0 starts as best unchecked, so a fitting version replaces a non-fitting best
        // outright. For not-after 20 with times 30, 10, 20, best moves from 30 to 10, then to 20.
        if (dated ? fits(c) && (!fits(versions[best]) || wins(c, versions[best], newest))
                  : wins(c, versions[best], newest))
            best = i;
    }
    if (dated && !fits(versions[best])) return -1;
    return static_cast<int>(best);
}

// Trailing slashes are stripped first, so "/home/a/" gives "/home/a/#" and "/" gives "/#".
std::string restore_dir_template(std::string_view dir) {
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    return std::string(dir) + "/#";
}

std::string restore_file_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (path.empty() || path.back() != '/') path += '/';
    return path + std::string(name);
}

}  // namespace qor::ui
