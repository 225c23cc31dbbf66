// Directory trees in the layout of the user interface's directory segment
// (common/dirseg.h): 960,012 bytes, a header of three counters, 32-byte
// rows in depth-first order (a row's parent is the nearest earlier row of
// a smaller level) and the names packed down from the end.  The restore
// screens show such a tree, the master index keeps one, and the index
// gathering merges the trees of several backups into it.  Everything here
// works on the bytes of a segment or of a private image of one; nothing
// here locks: the program that owns the segment is its only writer once
// its list-index run has finished.
//
// The name pointer word of a row cannot hold an address here (64-bit), so
// the readers keep in it only whether the row has been taken over for
// display: converted_mark, or 0 when not yet.
#pragma once

#include "common/layout.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::dirtree {

inline constexpr std::int32_t converted_mark = 1;
// Index positions: a directory of no index, a root component above a
// backup's start directory.
inline constexpr std::int32_t no_position = -1, component_position = -2;

// Row 0's name pointer word: set, the rows were taken over for display;
// 0, the screen must take them over again.
[[nodiscard]] bool row0_converted(layout::CBytes seg) noexcept;
void set_row0_converted(layout::Bytes seg, bool on) noexcept;

// Whether the writer has finished: completion mark = rows published and
// the mark is not 0.
[[nodiscard]] bool complete(layout::CBytes seg) noexcept;

// Takes the published rows over for display: name pointer set, display
// flag 1, row number = its index, and the last-sibling flags computed
// (row 0 keeps 0).
void set_display_fields(layout::Bytes seg) noexcept;

// Marks every published row converted (name pointer set).
void convert_name_pointers(layout::Bytes seg) noexcept;

// Sorts every group of siblings by name, byte by byte, moving whole
// subtrees; rows used and the mark stay, rows are renumbered.
void sort_tree(layout::Bytes seg);

// Replaces row 0 (a full path) by one row per component of the path, the
// first "/" when the path starts with one: levels 0, 1, ..., index
// position component_position for all but the last, which keeps row 0's.
// Every other row goes down by the number of rows added.  `root` gets the
// path with "/" appended (the path alone when it is one character).
// false, nothing changed: the rows no longer fit.
[[nodiscard]] bool make_root_relative(layout::Bytes seg, std::string& root);

// One chain entry of the master index position file: where a directory's
// entries begin in one index, and the next entry of the same directory.
struct ChainEntry {
    std::int32_t index = 0;
    std::int32_t offset = 0;  // negative: the directory is not in that index
    std::int32_t next = -1;   // byte offset of the next entry, -1 none
};

// Appends chain entries to the position file: the file offset of the
// first one (the others follow at 12-byte steps), or -1 when they could
// not be written.
using ChainAppender = std::function<std::int64_t(const std::vector<ChainEntry>&)>;

struct MergeResult {
    bool ok = false;           // false: the chain entries could not be written, `master` unchanged
    int inserted = 0;          // rows new in the master
    int dropped = 0;           // rows of `add` that no longer fitted
};

// Merges tree `add` (sorted, root-relative) into tree `master` (sorted,
// root-relative, index positions are chain heads): a directory found in
// both gets a chain entry {index, its position in `add`, the old head}
// that becomes its head; a directory new to the master is inserted in
// name order with the chain {index, its position, -1}.  When the rows no
// longer fit, the last rows of an inserted group are left out (the caller
// logs it).  Rows published, used and the completion mark become the new
// row count.
[[nodiscard]] MergeResult merge_trees(layout::CBytes add, layout::Bytes master, std::int32_t index,
                                      const ChainAppender& append);

// Keeps row 0 and every row for which `keep` is true, dropping a row
// that fails with its whole subtree; counts become the kept rows.
void keep_rows(layout::Bytes seg, const std::function<bool(int row)>& keep);

// The lowest name offset of the published rows (the segment size when
// none has a name).
[[nodiscard]] std::int32_t lowest_name(layout::CBytes seg) noexcept;

// The path of row `row`: its ancestors' names and its own joined with
// "/", without a doubled "/".
[[nodiscard]] std::string row_path(layout::CBytes seg, int row);

}  // namespace qor::dirtree
