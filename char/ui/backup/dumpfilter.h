// The backup definition editor's filter menu: one yes/no choice per filter
// (time, file locks, file-system kind, size, path range, template file),
// each opening its own small dialog when set to yes.  The menu works on a
// state record read from the definition's switches and writes the switches
// only at its OK; the path range dialog alone writes its switches at its
// own OK.  The state and its checks are here so they can be used and
// tested without a terminal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "char/defs/backupdef.h"

struct Widget;

namespace qor::ui {

namespace filter {

// What a time bound compares: the file's last access, modification or
// status change.
inline constexpr std::int32_t kAccess = 1, kModification = 2, kStatusChange = 3;

// A date and time as typed: month, day, two-digit year, hour, minute,
// second.
using DateFields = std::array<std::string, 6>;

struct TimeBound {
    std::int32_t on = 0;
    std::int32_t kind = kModification;
    DateFields when;
};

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

// A time switch's value: the kind's marker, a blank and the local time of
// the fields in seconds since 1970 (a year below 30 is 2000 and later).
[[nodiscard]] std::string time_value(std::int32_t kind, const DateFields& when);
// A time switch's value from a time in seconds: the kind's marker ("-TLA",
// "-TLFSC", "-TLM"), a blank and the decimal seconds.
[[nodiscard]] std::string time_switch_value(std::int32_t kind, std::int64_t seconds);
// The label showing the configured date order: 504, 798 or 799.
[[nodiscard]] int date_order_label();
// The bound a time switch's value holds.
[[nodiscard]] TimeBound time_bound(std::string_view value);
// Today at 00:00:00.
[[nodiscard]] DateFields today();

// The checks of the dialogs' OK: 0, or the message to show.
// 487 a field left empty, 404 no such date, 511 no such time of day.
[[nodiscard]] int check_when(const DateFields& when);
// 487 empty, 555 more than 10 digits or above 2147483647; `value` set when 0.
[[nodiscard]] int check_size(std::string_view text, std::int64_t& value);
// 487 empty, 885 not beginning with "/".
[[nodiscard]] int check_path(std::string_view path);

}  // namespace filter

// Opens the filter menu on the definition editor's definition (its Filters
// menu entry; `editor` is the DumpEditor).
void kvldmpfilter(Widget* parent, void* editor, void* call);

}  // namespace qor::ui
