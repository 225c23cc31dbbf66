// The backup definition editor's filter menu: one yes/no choice per filter
// (time, file locks, file-system kind, size, path range, template file),
// each opening its own small dialog when set to yes.  The menu works on a
// state record read from the definition's switches and writes the switches
// only at its OK; the path range dialog alone writes its switches at its
// own OK.  The state is here so it can be used and tested without a
// terminal; the checks of its fields, which the restore filters share, are
// shared/filtercheck.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "char/defs/backupdef.h"
#include "char/ui/shared/filtercheck.h"

struct Widget;

namespace qor::ui {

namespace filter {

// One menu's filters.  The menu's choices (0 no, 1 yes) come first; the
// backup kind and its two companion words travel through unchanged.
struct State {
    std::int32_t time = 0, lock = 0, fsys = 0, size = 0, range = 0, name = 0;
    std::array<TimeBound, 2> bounds;  // switch 5 (before), switch 1 (after)
    std::int32_t read_lock = 0, write_lock = 0;
    std::int32_t no_local = 0, no_nfs = 0, no_readonly = 0;
    std::int32_t max_on = 0, min_on = 0;
    std::int64_t max = 2147483647, min = 0;
    std::int32_t start_on = 0, end_on = 0;
    std::string start, end;
    std::int32_t name_on = 0;
    std::string pattern;
    std::int32_t kind = 0, base = -1, own_runs = 0;
};

// The state of a definition's switches.
[[nodiscard]] State read(const defs::BackupDefinition& def);
// The menu's OK: every filter's switches off, then set from the filters
// that are on.  The path range's switches are its dialog's, but a range
// turned off in the menu is cleared.
void write(const State& s, defs::BackupDefinition& def);
// The path range dialog's OK: switches 6 and 0 as the two paths that are on.
void write_range(const State& s, defs::BackupDefinition& def);

}  // namespace filter

// Opens the filter menu on the definition editor's definition (its Filters
// menu entry; `editor` is the DumpEditor).
void kvldmpfilter(Widget* parent, void* editor, void* call);

}  // namespace qor::ui
