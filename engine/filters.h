// File filters applied after the templates: size limits, time windows, a
// range of paths, lock tests, and the hard-link table that dumps a file
// with several names once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

#include "common/tapefmt.h"
#include "engine/report.h"

namespace qor::dump {

// Results of `checkthings`.
inline constexpr int filter_keep = 1;
inline constexpr int filter_skip = 3;
inline constexpr int filter_pending = 4;

// One time condition: per relation (lt 0, eq 1, ne 2, gt 3) a set flag
// (-1 unset, 1 set) and a time value.
struct TimeCondition {
    bool active = false;
    std::array<std::pair<std::int32_t, std::int32_t>, 4> rel{{{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}};
};

// 1 when `t` fails the condition (the object is filtered out), 0 when it passes.
[[nodiscard]] int checkfstime(const TimeCondition& c, std::int64_t t) noexcept;

struct FilterSettings {
    std::int64_t size_max = -1, size_min = -1;
    TimeCondition access, change, modify;
    bool start_file = false, end_file = false;
    std::string start_name, end_name;  // absolute
    bool skip_read_locked = false, skip_write_locked = false;
    int tape_format = fmt_native;
    bool hard_to_soft = false;
};

class Filters {
public:
    Filters(FilterSettings s, Reporter& rep) : s_(std::move(s)), rep_(rep) {}

    // `type` is the list entry type.  `stop` is set when the end of the
    // path range was reached (the walk then ends).
    [[nodiscard]] int checkthings(const struct stat& st, const std::string& path, int type, bool& stop);

    // For a selected non-directory with more than one link: turns `type` into
    // a hard-link entry naming the first dumped name (relative to the start
    // directory) in `target`, or records this name as that first one.
    void chkhardlink(int& type, const struct stat& st, std::string_view rel_path, std::string& target);

    std::size_t links_pending() const noexcept { return links_.size(); }
    std::uint64_t links_added() const noexcept { return added_; }
    std::uint64_t links_found() const noexcept { return found_; }
    // Selected files left out because they could not be opened for reading.
    std::uint64_t unreadable() const noexcept { return unreadable_; }

private:
    FilterSettings s_;
    Reporter& rep_;
    int above_below_ = 0;  // 0 before the start path, 1 after it, 2 end reached
    struct Link {
        std::uint32_t left;
        std::string name;
    };
    std::map<std::pair<std::uint64_t, std::uint64_t>, Link> links_;
    std::uint64_t added_ = 0, found_ = 0;
    std::uint64_t unreadable_ = 0;
};

}  // namespace qor::dump
