// The template parser and matcher under the names the user interface's
// index browser links them by.  They work on one set of template tables per
// process and read a few switch fields of a restore run's main segment; a
// program that has no run (the screens) gives them an all-zero work area
// and an empty start path, and the matcher behaves as for a volume whose
// format is not the system's own: it never gives up a whole subtree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/templates.h"

namespace qor::restore {

// Error codes of `ltparse`.
inline constexpr int lt_too_deep = dump::tmpl_too_deep;                // more than 64 components in one template
inline constexpr int lt_bad_hash = dump::tmpl_bad_hash;                // "#" mixed with other characters
inline constexpr int lt_too_many = dump::tmpl_too_many;                // more than 256 components in all
inline constexpr int lt_bad_backslash = dump::tmpl_bad_backslash;      // "\" not at the start of a word
inline constexpr int lt_empty_component = dump::tmpl_empty_component;  // an empty component

// Results of `lchktemplate` (and of the engine's check of a name).
inline constexpr int lt_selected = dump::tmpl_selected;
inline constexpr int lt_on_the_way = dump::tmpl_pending;  // a directory below which a selection may lie
inline constexpr int lt_not_selected = dump::tmpl_not_selected;

// The one check of a name against the include (list 0) or exclude (list 1)
// templates.  `path` is the name as stored: its first `top` bytes (the
// dump's top directory) and the "/" after them are not matched.  `descent`
// gets the follow-up code (see templates.h); `ordered` says the names come
// in directory order, the only case in which a subtree is given up.
[[nodiscard]] int match_name(dump::Templates& t, std::string_view path, std::size_t top, bool is_dir, int list,
                             int& descent, bool ordered);

// The process's template tables.
dump::Templates& template_tables() noexcept;
[[nodiscard]] std::size_t numitemplates() noexcept;
[[nodiscard]] std::size_t numetemplates() noexcept;

// Set to 1 before each path: the next check starts afresh.
extern int firsttime;

// The main segment the matcher reads (a restore run's), and its start
// path.  An empty span gives the all-zero work area.
void lt_work_area(std::span<const std::uint8_t> segment, std::string_view start_path);
// The start path given with the work area.
[[nodiscard]] const std::string& lt_start_path() noexcept;
// Clears every template's matched marks (hit, done and reached).
void lt_reset_marks() noexcept;

// Parses the null-terminated list of template words after `*start` (callers
// pass -1) into the tables; a word beginning with "\" is an exclude
// template.  `error` and the result get 0 or one of the codes above.
int ltparse(int* start, const char* const* words, int* error);

// Tests `path` (kind 0 a file, 1 a directory) against the include (list 0)
// or exclude (list 1) templates: 1 selected, 4 a directory below which a
// selection may lie, 24 not selected.  `hint` may be changed (callers set
// it to 2 first); `level` is the path's depth in the tree.
int lchktemplate(const char* path, int* kind, int* level, int* list, int* hint);

}  // namespace qor::restore
