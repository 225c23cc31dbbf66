/*
 * Turns template words into include and exclude tables and checks path names against them.
 * lt_work_area copies a main segment and ltparse fills the tables; lchktemplate then takes the
 * tape format and top directory length from that copy and leaves the check to match_name. Tables,
 * copy and firsttime are process-wide, so callers on several threads must take turns.
 */
#include "engine/ltemplate.h"

#include <algorithm>
#include <vector>

#include "common/tapefmt.h"
#include "engine/load_sm1.h"

namespace qor::restore {

namespace L = load_sm1;

int firsttime = 1;

namespace {

dump::Templates tables;
// The run's main segment, or all zeros.
std::vector<std::uint8_t> work(L::size, 0);
std::string start_path;

}  // namespace

int match_name(dump::Templates& t, std::string_view path, std::size_t top, bool is_dir, int list, int& descent,
               bool ordered) {
    // The min keeps substr from throwing on a path shorter than top; such a path is matched as "/"
    // alone. With top 4, "/usr/lib" is matched as "/lib".
    std::string_view rel = path.substr(std::min(top, path.size()));
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    const std::string whole = "/" + std::string(rel);
    const int r = t.check(whole, 0, is_dir, list, descent);
    // Names in no directory order may return to a subtree later, so the abandon code becomes no
    // opinion here, and lchktemplate then leaves the caller's hint as it was.
    if (!ordered && descent == dump::descend_abandon) descent = dump::descend_no_opinion;
    return r;
}

dump::Templates& template_tables() noexcept { return tables; }
std::size_t numitemplates() noexcept { return tables.includes().size(); }
std::size_t numetemplates() noexcept { return tables.excludes().size(); }

void lt_work_area(std::span<const std::uint8_t> segment, std::string_view path) {
    work.assign(L::size, 0);
    std::copy_n(segment.begin(), std::min(segment.size(), work.size()), work.begin());
    start_path = std::string(path);
}

const std::string& lt_start_path() noexcept { return start_path; }

void lt_reset_marks() noexcept { tables.reset_marks(); }

int ltparse(int* start, const char* const* words, int* error) {
    std::vector<std::string> list;
    // A null start counts as -1, so both begin at word 0.
    const int from = (start ? *start : -1) + 1;
    for (int i = std::max(from, 0); words && words[i]; ++i) list.emplace_back(words[i]);
    const int e = tables.parse(list);
    if (error) *error = e;
    return e;
}

int lchktemplate(const char* path, int* kind, int* /*level*/, int* list, int* hint) {
    if (firsttime) {
        tables.restart();
        firsttime = 0;
    }
    const std::int32_t fmt = L::tapeformat.get(work.data());
    const bool ordered = fmt == qor::fmt_native || fmt == qor::fmt_aosvs;
    const auto top = static_cast<std::size_t>(std::max(0, L::position_dirlen.get(work.data())));
    int descent = dump::descend_no_opinion;
    const int r = match_name(tables, path ? path : "", top, kind && *kind == 1, list ? *list : 0, descent, ordered);
    if (hint && descent != dump::descend_no_opinion) *hint = descent;
    return r;
}

}  // namespace qor::restore
