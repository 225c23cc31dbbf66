// The pool and volume records as both engines and the screens read and
// write them: a pool by its name, the volumes of a pool that may be taken,
// a volume by its name, and the name and record a new volume of a pool
// gets.  Every call is given its database connection (0 where one is
// opened for the call alone).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records_fields.h"

namespace qor::dump {

namespace rec = qor::db::rec;

// Pool record by name (index 46), optionally locked: 0 or an icc (1000000
// none).
[[nodiscard]] int kvlGetPoolRec(int db, std::string_view name, bool lock, std::span<std::uint8_t, rec::pool::kSize> out);
// The first volume of the pool that may be taken, read again with a lock:
// 0, or 1000000 when the pool has none.
[[nodiscard]] int kvlgetpoolvol(int db, std::int32_t pool_id, int flag, std::span<std::uint8_t, rec::vol::kSize> out);
// Up to n such volumes, none of the excluded ids, each read again with a
// lock: their count, 0 for n of 0 or less, -1 when the pool or a volume
// cannot be read.
[[nodiscard]] int kvlgetpoolvolumes(int db, int flag, std::int32_t pool_id, int n, std::span<const std::int32_t> excluded,
                                    std::vector<std::array<std::uint8_t, rec::vol::kSize>>& out);
// Volume record by name and pool (index 50) into `out`.
[[nodiscard]] int read_pool_volume(int db, std::string_view name, std::int32_t pool_id, bool lock,
                                   std::span<std::uint8_t, rec::vol::kSize> out);

// The pool's highest "<prefix><digits>" volume name (empty: none); the
// names of the pool's volumes into `taken` when given.
[[nodiscard]] int find_highest_pool_vol(int db, std::int32_t pool_id, std::string_view prefix, std::string& name,
                                        std::set<std::string, std::less<>>* taken = nullptr);
// The name a new volume of the pool gets (db 0: a connection of its own):
// 0 ready, 2 no such pool, 3 the search failed, 4 the pool has no prefix,
// 5 every name is taken.
[[nodiscard]] int get_next_pool_vol_name(int db, std::int32_t pool_id, std::string& name, int& icc);
// Prepares a new volume record of the named pool without writing it: 0
// ready, 1 no database, 2 no such pool, above 10 no name (10 + the
// naming result).
[[nodiscard]] int vol_rec_init(int db, std::string_view pool_name, std::span<std::uint8_t, rec::vol::kSize> out,
                               int& icc);
// Writes the record vol_rec_init prepares and gives its name (empty after
// a failure, which is reported).
void write_vol_rec(int db, std::string_view pool_name, std::string& name);

}  // namespace qor::dump
