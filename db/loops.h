// Search loops of a server process: the record numbers a search collected,
// stepped forwards and backwards by next and previous requests.  A loop keeps
// at most 512 numbers in memory and spills the rest to its own file in /tmp,
// unlinked as soon as it is open, so a server that is killed leaves none
// behind.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/protocol.h"

namespace qor::db {

class SearchLoop {
public:
    static constexpr int kWindow = 512;

    SearchLoop(int rectype, int version) : rectype_(rectype), version_(version) {}
    ~SearchLoop();
    SearchLoop(const SearchLoop&) = delete;
    SearchLoop& operator=(const SearchLoop&) = delete;

    // Appends a record number; false when the spill file cannot be written.
    [[nodiscard]] bool put(std::uint32_t recnum);
    // The next / previous record number, or none at the end / the start.
    std::optional<std::uint32_t> next();
    std::optional<std::uint32_t> prev();

    // Back to the state right after the search.
    void rewind() noexcept {
        position_ = 0;
        from_end_ = true;
    }

    int count() const noexcept { return count_; }
    int rectype() const noexcept { return rectype_; }
    int version() const noexcept { return version_; }
    bool spilled() const noexcept { return fd_ >= 0; }
    const std::string& spill_name() const noexcept { return name_; }

private:
    bool flush();
    bool load(int position);

    int rectype_, version_;
    int count_ = 0;
    int position_ = 0;
    int wstart_ = 0;
    int wcount_ = 0;
    bool from_end_ = true;
    bool dirty_ = false;
    int fd_ = -1;
    std::string name_;
    std::array<std::uint32_t, kWindow> window_{};
};

// The loops of one server process.  A loop id names a table slot and that
// slot's generation, so an id of a closed loop, or one never issued, names
// nothing.
class LoopTable {
public:
    // Open loops one connection may keep: each holds memory and may hold a
    // spill file, so a client that never closes its loops is stopped here.
    static constexpr int kMaxOpen = 256;

    [[nodiscard]] bool full() const noexcept { return open_ >= kMaxOpen; }
    // The caller checks full() first.
    LoopId add(std::unique_ptr<SearchLoop> loop);
    SearchLoop* find(const LoopId& id);
    void close(const LoopId& id);
    void clear();

private:
    struct Slot {
        std::uint16_t generation = 0;
        std::unique_ptr<SearchLoop> loop;
    };
    std::vector<Slot> slots_;
    int open_ = 0;
};

}  // namespace qor::db
