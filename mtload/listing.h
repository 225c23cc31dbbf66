// The listing lines of a restore run that reports names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::restore {

// Where an entry lies on the input: volume word (high and low byte shown
// apart, -1 none), tape file (-1: not a tape), block, offset in the block.
struct ListPosition {
    std::int16_t volume = -1;
    std::int16_t tape_file = -1;
    std::int32_t block = 0;
    std::int32_t offset = 0;
};

struct ListSettings {
    bool absolute = false;    // the volume's members carry absolute names
    bool names_only = false;  // no date, size or link target
    bool position = false;    // the position report is on
    bool tape_input = false;
    std::string date_format = "%m/%d/%y  %X";
};

struct ListEntry {
    std::string_view path;      // the position path of the entry
    std::size_t base_len = 0;   // length of the base path in it
    std::int32_t kind = 64;     // entry kind (12 directory, 0/1 links)
    std::int64_t mtime = 0;
    std::int64_t size = 0;
    int level = 0;              // directory level
    std::optional<std::string_view> link_target;
    ListPosition pos;
};

// One listing line ending in "\n", or an empty string when the path is not
// longer than the base path (nothing to list).
[[nodiscard]] std::string listing_line(const ListSettings& s, const ListEntry& e);

// The -last and -endpoints listings: only the last line, or the first and
// last line of every stretch read from one volume and tape file.
class Boundary {
public:
    Boundary(bool last, bool endpoints) noexcept : last_(last), endpoints_(endpoints) {}
    // Returns the text to print now (possibly empty).
    [[nodiscard]] std::string add(const std::string& line, const ListPosition& pos);
    // The end of the listing: the held line, if any.
    [[nodiscard]] std::string end();

private:
    bool last_, endpoints_;
    std::string held_;
    ListPosition held_pos_;
    bool first_line_ = true;
    bool first_call_ = true;
};

}  // namespace qor::restore
