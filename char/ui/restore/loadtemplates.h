// The restore template table: the include and exclude templates of the
// restore being prepared, each tied to a version choice that says from which
// chosen backup a matching file comes.  The main restore screen adds rows,
// the template editors change them and the restore job builder turns each
// run of consecutive rows with one version choice into jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::ui {

// Version choices that are rules rather than one particular backup.
inline constexpr std::string_view kNewestVersion = "<M", kOldestVersion = "<O", kNoVersionChoice = "<N";
// Leading characters of the dated rules: the newest version not after the
// date, the oldest not before it (the date as `defs::dateorder` writes it).
inline constexpr char kNotAfter = '<', kNotBefore = '>';

struct LoadTemplate {
    std::string version;  // "<M", "<O", "<N", '<' or '>' and a date, or a backup's index path
    std::string path;     // absolute template path; a final "/#" takes the directory and all below
    std::int32_t include = 1;  // 1 include, 0 exclude
    std::int32_t unused = -1;
    std::string extra;  // the root path of a particular backup, else empty
};

// The program's one table, newest addition first (numloadtemplates is its
// size; its room grows as a vector's does).
extern std::vector<LoadTemplate> loadtemplates;

// Empties the table and gives it room for 50 rows.
void reset_loadtemplates();

// Adds a row at the front, after dropping every row of the same path
// (include or exclude alike) and, for a path ending in "/#", every row
// inside that directory.  Returns the stored extra text.
const std::string& kvlldaddtemplate(std::int32_t include, std::string_view version, std::string_view path,
                                    std::string_view extra);

// Deletes row `index` of a table (nothing for an index outside it).
void kvlldtempdeletetemp(std::vector<LoadTemplate>& table, int index);

// The display line of row `index`: the include or exclude word and the path
// without its leading "/"; with more than one backup chosen an include row
// also names its version choice in angle brackets.
[[nodiscard]] std::string kvlldtempbuildline(const std::vector<LoadTemplate>& table, int backups, int index);

// What the version rules compare of one version of a file.
struct VersionFacts {
    std::int32_t size = 0, mtime = 0, ctime = 0;
    std::int32_t backup_time = 0;  // start time of the backup it comes from
};

// The version a choice picks among one file's versions (in their chain
// order): its position, or -1 when the choice is not a rule ("<M", "<O",
// '<' or '>' with a date) or no version satisfies a dated rule.  `order`
// is the date order of the dated rules.
[[nodiscard]] int kvlldtempchooseonefile(std::string_view choice, std::span<const VersionFacts> versions, int order);

// The template of tree directory `dir` ("/" the root, no trailing "/"
// needed) with everything below it: the directory's path and "/#".
[[nodiscard]] std::string restore_dir_template(std::string_view dir);
// The path of file `name` in tree directory `dir`.
[[nodiscard]] std::string restore_file_path(std::string_view dir, std::string_view name);

}  // namespace qor::ui
