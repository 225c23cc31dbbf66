// The index files of a directory of indexes (an -index that names a
// directory): collected once before the first pass, oldest dump first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mtload/recreate.h"
#include "mtload/select.h"

namespace qor::restore {

// "~0 holds more index files than a restore takes ...; ~1 is left out."
inline constexpr int msg_index_list_full = 3467;

// At most 512 files and 8,192 bytes of names (each with its ending zero).
class IndexList {
public:
    static constexpr std::size_t max_entries = 512, max_name_bytes = 8192;
    // False when the list has no room for it.
    [[nodiscard]] bool add(std::int32_t dump_date, std::string_view name);
    // Oldest dump first (files of one date keep their order).
    void sort() { sort_indexes(entries_); }
    const std::vector<IndexListEntry>& entries() const noexcept { return entries_; }
    std::size_t name_bytes() const noexcept { return name_bytes_; }

private:
    std::vector<IndexListEntry> entries_;
    std::size_t name_bytes_ = 0;
};

// Adds the index files of `dir` to `list`: regular files (and symbolic
// links) that are indexes; subdirectories are not entered, other files
// passed over.  An entry that cannot be examined or read is reported and
// counted in `errors`, and so is every index the full list has no room
// for.  Returns 0, or -1 when the directory cannot be read (reported).
[[nodiscard]] int walk_dir(const std::string& dir, IndexList& list, int& errors, Reporter& rep);

}  // namespace qor::restore
