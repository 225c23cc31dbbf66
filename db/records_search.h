// Record searches for the client library's callers: one search loop owned by an
// object (closed when it goes), keys in this host's order, and the first
// record of an index search.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "db/client.h"

namespace qor::db {

// Key words in this host's order, as the client library sends keys.
[[nodiscard]] std::vector<std::uint8_t> key_of(std::initializer_list<std::int32_t> words);

class Search {
public:
    // An index search {3, index, key}; `lock` asks for record locks.
    Search(int sock, int rectype, int version, int index, std::span<const std::uint8_t> key, bool lock);
    ~Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // The status of the search (0, or the database's).
    [[nodiscard]] int status() const noexcept { return status_; }
    [[nodiscard]] int count() const noexcept { return count_; }
    // The next (or previous) record: 0, or the loop's status (1000004 at the end).
    [[nodiscard]] int next(std::span<std::uint8_t> record);
    [[nodiscard]] int prev(std::span<std::uint8_t> record);
    // Closes the loop now; the status of closing it.
    int close();

private:
    int status_ = 0;
    int count_ = 0;
    KvlLoop* loop_ = nullptr;
};

// The first record of an index search: 0, 1000000 when there is none, or
// the status of the search.
[[nodiscard]] int first_record(int sock, int rectype, int version, int index, std::span<const std::uint8_t> key,
                               bool lock, std::span<std::uint8_t> record);

}  // namespace qor::db
