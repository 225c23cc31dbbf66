// What a restore takes of the names that passed its templates: the size,
// time and file-range filters, the collision rule for a file that exists
// already, the operator's yes or no to a replacement, and the orderings of
// the location list of index-guided runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/getit.h"
#include "common/stream.h"
#include "engine/filters.h"
#include "engine/templates.h"

namespace qor::restore {

// Results of `Filters::checkthings`.
inline constexpr int filter_selected = 1;
inline constexpr int filter_not_selected = 3;
inline constexpr int filter_on_the_way = 4;  // a directory not taken itself, whose contents are looked at

struct FilterSettings {
    std::int64_t size_max = -1, size_min = -1;  // -1 unset
    dump::TimeCondition access, change, modify;
    // The file range, as absolute names below the target directory; both
    // ends are left out.
    bool start_file = false, end_file = false;
    std::string start_name, end_name;
    bool any() const noexcept {
        return size_max != -1 || size_min != -1 || access.active || change.active || modify.active || start_file ||
               end_file;
    }
};

class Filters {
public:
    explicit Filters(FilterSettings s) : s_(std::move(s)) {}
    // `name` is the entry's place on disk (the target directory and the
    // path below it), `kind` its entry kind.  Returns 1, 3 or 4.
    [[nodiscard]] int checkthings(const stream::FileStatus& st, std::string_view name, std::int32_t kind);
    // The end of the file range was met: no later name is taken.
    bool finished() const noexcept { return above_below_ == 2; }

private:
    FilterSettings s_;
    int above_below_ = 0;  // 0 before the start name, 1 after it, 2 the end name met
};

// A file range name as the run compares it: absolute below `dir`.
[[nodiscard]] std::string range_name(std::string_view dir, std::string_view name);

// Which of an existing file and its stored copy is kept.
enum class Collision { none, newer, large };
enum class CollisionVerdict { keep, replace };

// `newer` replaces a file whose stored copy is newer, or as old and
// larger; `large` one whose stored copy is larger.
[[nodiscard]] CollisionVerdict checkr(Collision mode, std::int64_t stored_mtime, std::int64_t stored_size,
                                      std::int64_t disk_mtime, std::int64_t disk_size) noexcept;

// The operator's yes or no to a replacement.
using qor::YesNo;
using qor::yes_or_no;

// One wanted position of an index-guided run: where a template's first
// match lies on the volumes, and which index told it.
struct LocationEntry {
    std::int32_t volume = 0, tape_file = 0, block = 0, offset = 0;
    std::int32_t template_number = 0;
    std::int32_t index_number = 0;
};

// Where the restore pass of one template of an index-guided run starts: the
// deepest of its leading names that exists below the target, or the
// directory of the name its first match found; and the location entry
// that match made.
struct IndexDir {
    std::string path;
    bool marked = false;        // the path is that of the matching name's directory
    int existing_plus_one = -1; // leading names that exist, plus one (-1 none)
    int location = -1;          // its location entry (-1 none)
    int existing = 0;           // leading names that exist
    int template_number = 0;
};

// Beside each location entry: the level of the name that made it and the
// level the restore pass goes on at.
struct LevelEntry {
    std::int32_t level = 0, dirlevel = 0;
    bool visited = false;
};

// Location entries by index number, then by the four position words.
[[nodiscard]] int sortloc(const LocationEntry& a, const LocationEntry& b) noexcept;
// Sorts the location list so that the volumes are read forward only.
void sort_loc(std::vector<LocationEntry>& list);

// The wanted positions an index search finds: one location entry for the
// first match of each include template beyond its existing directories.
class LocationList {
public:
    // One index directory entry per template, in the order given; an include
    // template's leading plain names (all but its last) are looked for
    // below `target`, one after the other.
    void build_dirs(const dump::Templates& t, const std::string& target);
    // After an include check of `name` (as the index holds it): when it
    // matched (the templates' last match), and its template has no
    // location yet, `where` (its position words and index number) becomes
    // one.  True when an entry was appended.
    bool record(const dump::Templates& t, std::string_view name, std::int32_t level, std::int32_t dirlevel,
                LocationEntry where);
    // Sorts the entries (`sort_loc`); their level entries and the
    // directory entries' numbers go with them.
    void sort();

    std::vector<LocationEntry> entries;
    std::vector<LevelEntry> levels;  // beside `entries`
    std::vector<IndexDir> dirs;      // by template number
};

// One index file of a directory of indexes: its dump date and its name.
struct IndexListEntry {
    std::int32_t dump_date = 0;
    std::string name;
};
// Index files by dump date, oldest first.
[[nodiscard]] int mysort(const IndexListEntry& a, const IndexListEntry& b) noexcept;
void sort_indexes(std::vector<IndexListEntry>& list);

}  // namespace qor::restore
