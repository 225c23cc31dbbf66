#include "mtload/select.h"

#include <algorithm>
#include <cctype>

namespace qor::restore {

namespace {

// `inner` lies below the directory `dir` (a whole component further on).
bool lies_below(std::string_view inner, std::string_view dir) noexcept {
    if (dir.empty() || dir == "/") return inner.size() > 1 && inner.front() == '/';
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
    for (const auto& [c, t] : times)
        if (c->active && dump::checkfstime(*c, t)) return dir ? filter_on_the_way : filter_not_selected;

    if (s_.start_file && above_below_ == 0) {
        if (name == s_.start_name) {
            above_below_ = 1;
            // The start directory itself is left out, not what it holds.
            return dir ? filter_on_the_way : filter_not_selected;
        }
        return dir && lies_below(s_.start_name, name) ? filter_on_the_way : filter_not_selected;
    }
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
    if (out != "/") out += '/';
    return out + std::string(name);
}

CollisionVerdict checkr(Collision mode, std::int64_t stored_mtime, std::int64_t stored_size, std::int64_t disk_mtime,
                        std::int64_t disk_size) noexcept {
    if (mode == Collision::newer && stored_mtime > disk_mtime) return CollisionVerdict::replace;
    if (stored_mtime != disk_mtime && mode != Collision::large) return CollisionVerdict::keep;
    return stored_size > disk_size ? CollisionVerdict::replace : CollisionVerdict::keep;
}

YesNo yes_or_no(std::string_view answer, std::string_view yes_word, std::string_view no_word) {
    std::string a(answer);
    for (char& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto fits = [&](std::string_view word) {
        std::string w(word.substr(0, std::min(word.size(), a.size())));
        for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return !a.empty() && a.size() <= word.size() && w == a;
    };
    if (fits(no_word)) return YesNo::no;
    if (fits(yes_word)) return YesNo::yes;
    return YesNo::neither;
}

int sortloc(const LocationEntry& a, const LocationEntry& b) noexcept {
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

int mysort(const IndexListEntry& a, const IndexListEntry& b) noexcept {
    return a.dump_date < b.dump_date ? -1 : a.dump_date > b.dump_date ? 1 : 0;
}

void sort_indexes(std::vector<IndexListEntry>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const IndexListEntry& a, const IndexListEntry& b) { return mysort(a, b) < 0; });
}

}  // namespace qor::restore
