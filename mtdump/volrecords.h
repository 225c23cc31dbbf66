// The volume, pool and job records a dump keeps in the database.  They come
// with the database client; until then no database is open, and every road
// that needs the records says so instead of passing silently: a run without
// a job number and without a volume list does not need them.
#pragma once

#include <cstdint>
#include <string_view>

namespace qor::volrec {

// Whether the run's database connection is open.
[[nodiscard]] bool database_open() noexcept;
// Expiry time of the named volume of the pool: 0 not registered, -1 error.
[[nodiscard]] std::int32_t volume_expiry(std::string_view pool, std::string_view volume);
// Status word of a database operation that cannot be made (the database is
// not open).
inline constexpr int kNotOpen = 1000007;

}  // namespace qor::volrec
