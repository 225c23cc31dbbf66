/*
 * Decides which entries a restore takes and puts the positions of an index-guided run in order.
 * The range part of checkthings keeps state between calls, so its answer depends on the order in
 * which names arrive. A LocationList is used in sequence: build_dirs makes one slot per template,
 * record fills a slot's location at its first useful match, and sort reorders the result. Its
 * three vectors refer to each other by position, so moving an element of one means adjusting the
 * others.
 */
#include "mtload/select.h"

#include <algorithm>
#include <cctype>
#include <sys/stat.h>

namespace qor::restore {

namespace {

// `inner` lies below the directory `dir` (a whole component further on).
bool lies_below(std::string_view inner, std::string_view dir) noexcept {
    // The root needs its own test: "/" already ends in the slash that the general test looks for
    // after the prefix. The root is not below itself.
    if (dir.empty() || dir == "/") return inner.size() > 1 && inner.front() == '/';
    // The slash test keeps siblings apart: "/r/ab" starts with "/r/a" but is not below it.
    return inner.size() > dir.size() && inner.starts_with(dir) && inner[dir.size()] == '/';
}

}  // namespace

int Filters::checkthings(const stream::FileStatus& st, std::string_view name, std::int32_t kind) {
    const bool dir = kind == stream::ent_directory;
    const bool file = kind == stream::ent_regular;
    if (file && s_.size_max != -1 && st.size > s_.size_max) return filter_not_selected;
    if (file && s_.size_min != -1 && st.size < s_.size_min) return filter_not_selected;
    const std::pair<const dump::TimeCondition*, std::int64_t> times[] = {
        {&s_.access, st.atime}, {&s_.change, st.ctime}, {&s_.modify, st.mtime}};
    // A directory refused by its times is still walked, since entries inside it may pass on their
    // own.
    for (const auto& [c, t] : times)
        if (c->active && dump::checkfstime(*c, t)) return dir ? filter_on_the_way : filter_not_selected;

    // Until the start name is met nothing is selected; only directories leading to it are passed
    // through. With start "/r/a/b", "/r/a" gives filter_on_the_way and "/r/c" filter_not_selected.
    if (s_.start_file && above_below_ == 0) {
        if (name == s_.start_name) {
            above_below_ = 1;
            // The start directory itself is left out, not what it holds.
            return dir ? filter_on_the_way : filter_not_selected;
        }
        return dir && lies_below(s_.start_name, name) ? filter_on_the_way : filter_not_selected;
    }
    // Later calls do not test for state 2, so the caller has to ask finished() to stop.
    if (s_.end_file && name == s_.end_name) {
        above_below_ = 2;
        return filter_not_selected;
    }
    return filter_selected;
}

std::string range_name(std::string_view dir, std::string_view name) {
    if (name.starts_with('/')) return std::string(name);
    std::string out(dir);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    // A root directory keeps its single slash, so "/" and "a" give "/a", while "/r//" and "a" give
    // "/r/a".
    if (out != "/") out += '/';
    return out + std::string(name);
}

CollisionVerdict checkr(Collision mode, std::int64_t stored_mtime, std::int64_t stored_size, std::int64_t disk_mtime,
                        std::int64_t disk_size) noexcept {
    if (mode == Collision::newer && stored_mtime > disk_mtime) return CollisionVerdict::replace;
    // Under `newer`, unequal times here mean the stored copy is older. Equal times fall through to
    // the size test, which is the only test for `large`.
    if (stored_mtime != disk_mtime && mode != Collision::large) return CollisionVerdict::keep;
    return stored_size > disk_size ? CollisionVerdict::replace : CollisionVerdict::keep;
}

int sortloc(const LocationEntry& a, const LocationEntry& b) noexcept {
    // Widened to 64 bits because the difference of two 32-bit values can overflow; the first
    // nonzero difference decides.
    const std::int64_t diffs[] = {
        static_cast<std::int64_t>(a.index_number) - b.index_number, static_cast<std::int64_t>(a.volume) - b.volume,
        static_cast<std::int64_t>(a.tape_file) - b.tape_file, static_cast<std::int64_t>(a.block) - b.block,
        static_cast<std::int64_t>(a.offset) - b.offset};
    for (std::int64_t d : diffs)
        if (d != 0) return d < 0 ? -1 : 1;
    return 0;
}

void sort_loc(std::vector<LocationEntry>& list) {
    if (list.size() < 2) return;
    std::stable_sort(list.begin(), list.end(),
                     [](const LocationEntry& a, const LocationEntry& b) { return sortloc(a, b) < 0; });
}

void LocationList::build_dirs(const dump::Templates& t, const std::string& target) {
    dirs.assign(t.count(), IndexDir{});
    for (const auto* list : {&t.includes(), &t.excludes()})
        for (const auto& tp : *list) {
            IndexDir& d = dirs[static_cast<std::size_t>(tp.number)];
            d.path = target;
            d.template_number = tp.number;
            if (tp.exclude) continue;
            std::string path = target;
            int k = 0;
            // Stops at the first wildcard or missing directory, and never tests the last
            // component. For target "/r" and template a/b/c, with only "/r/a" present, the path
            // becomes "/r/a", existing 1 and existing_plus_one 2.
            for (std::size_t i = 0; i + 1 < tp.comps.size() && tp.comps[i].kind == dump::CompKind::plain; ++i) {
                std::string name;
                for (GlobToken g : tp.comps[i].pattern) name += static_cast<char>(g);
                const std::string next = (path == "/" ? path : path + "/") + name;
                struct stat sb;
                if (::stat(next.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) break;
                path = next;
                ++k;
            }
            if (k > 0) {
                d.path = path;
                d.existing = k;
                d.existing_plus_one = k + 1;
            }
        }
}

bool LocationList::record(const dump::Templates& t, std::string_view name, std::int32_t level, std::int32_t dirlevel,
                          LocationEntry where) {
    const dump::MatchInfo& m = t.last_match();
    if (m.number < 0 || static_cast<std::size_t>(m.number) >= dirs.size()) return false;
    IndexDir& d = dirs[static_cast<std::size_t>(m.number)];
    // Only a template's first match counts, and it must reach deeper than the directories
    // build_dirs found on disk.
    if (d.location >= 0 || m.reached <= static_cast<std::size_t>(d.existing)) return false;
    where.template_number = m.number;
    d.location = static_cast<int>(entries.size());
    entries.push_back(where);
    // Pushed together with the entry so that both vectors keep the same index.
    levels.push_back({level, dirlevel, false});
    const std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos && slash > 0 && name.substr(0, slash) != d.path) {
        d.path = std::string(name.substr(0, slash));
        d.marked = true;
    }
    return true;
}

void LocationList::sort() {
    // Sorts indexes instead of the entries, because the levels and the directories' locations must
    // follow the same permutation.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sortloc(entries[a], entries[b]) < 0; });
    std::vector<LocationEntry> e;
    std::vector<LevelEntry> l;
    // Maps old positions to new ones, the inverse of `order`. If order is {1, 0, 2}, a directory
    // whose location was 0 now points to 1.
    std::vector<int> moved_to(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        e.push_back(entries[order[i]]);
        if (order[i] < levels.size()) l.push_back(levels[order[i]]);
        moved_to[order[i]] = static_cast<int>(i);
    }
    entries = std::move(e);
    levels = std::move(l);
    for (auto& d : dirs)
        if (d.location >= 0 && static_cast<std::size_t>(d.location) < moved_to.size())
            d.location = moved_to[static_cast<std::size_t>(d.location)];
}

int mysort(const IndexListEntry& a, const IndexListEntry& b) noexcept {
    // Compared, not subtracted, so that dates far apart cannot overflow.
    return a.dump_date < b.dump_date ? -1 : a.dump_date > b.dump_date ? 1 : 0;
}

void sort_indexes(std::vector<IndexListEntry>& list) {
    // Stable, so indexes with equal dates keep their given order.
    std::stable_sort(list.begin(), list.end(),
                     [](const IndexListEntry& a, const IndexListEntry& b) { return mysort(a, b) < 0; });
}

}  // namespace qor::restore
