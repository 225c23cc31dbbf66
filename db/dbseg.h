// The database memory segment: the live image of the database file's first
// page shared by every server process of a database, and the dictionary
// caches.  Prepared by the scheduler daemon (or a test) with kvldb_init_db
// before any server may open the database.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace qor::db::seg {

using layout::BeField;
using layout::Field;
using layout::Table;
using layout::Text;

inline constexpr std::size_t kSize = 50388;
inline constexpr const char kIdent[] = "This is a KVL User Interface Database Memory Segment";
inline constexpr Text ident{0, 53};
inline constexpr Text path{80, 1024};
inline constexpr std::size_t kImage = 1104;
inline constexpr std::size_t kFirstPage = 32768;
inline constexpr Field<std::int32_t> rt_used{33872};
inline constexpr Field<std::int32_t> field_used{33876};
inline constexpr Field<std::int32_t> index_used{33880};
inline constexpr Field<std::int32_t> keypart_used{33884};
inline constexpr Table rt_cache{33888, 30, 50};
inline constexpr Table field_cache{35388, 10, 1000};
inline constexpr Table index_cache{45388, 8, 250};
inline constexpr Table keypart_cache{47388, 4, 750};

static_assert(sizeof(kIdent) == ident.width);
static_assert(kImage + kFirstPage == rt_used.off);
static_assert(rt_cache.end() == field_cache.off && field_cache.end() == index_cache.off);
static_assert(index_cache.end() == keypart_cache.off && keypart_cache.end() == kSize);
// The record lock table (db/reclocks.h) follows in the same segment, on a
// page boundary of its own.
inline constexpr std::size_t kLockTableOff = 53248;
static_assert(kLockTableOff >= kSize && kLockTableOff % 4096 == 0);

}  // namespace qor::db::seg

namespace qor::db::page0 {

// Words of the file's first page (big-endian), offsets within the page.
inline constexpr layout::BeField<std::int32_t> revision{32748};
inline constexpr layout::BeField<std::int32_t> last_id{32752};
inline constexpr layout::BeField<std::int32_t> openers{32756};
inline constexpr layout::BeField<std::int32_t> segment_id{32760};
inline constexpr layout::BeField<std::int32_t> page_count{32764};
static_assert(page_count.end() == 32768);

}  // namespace qor::db::page0

// The process-wide pair of the database file and the attached segment.
struct KvlOpenInfo {
    int fd = 0;
    std::uint8_t* seg = nullptr;
};
extern KvlOpenInfo kvlopeninfo;

// Prepares the memory segment of the database at `path`.  With `strict` a
// database of revision 0 is refused.  `segid` receives the id held in the
// file's first page once that page is accepted.  Returns an icc.
[[nodiscard]] int kvldb_init_db(int strict, const char* path, int* segid);
// Writes the image back with segment id -1 and removes the segment.
int kvldb_deinit_db();

namespace qor::db {

// Byte-range locks of the database file.  The page-0 lock covers the first
// page and orders every server process of a database; `type` is F_RDLCK,
// F_WRLCK or F_UNLCK, and the call waits.  Returns 0 or an errno.
[[nodiscard]] int page0_lock(int fd, short type);

// Writes a 32768-byte first page image at offset 0; 0 or an errno.
[[nodiscard]] int write_first_page(int fd, const std::uint8_t* page);

// Image of the first page inside an attached segment.
inline std::uint8_t* image(std::uint8_t* segment) { return segment + seg::kImage; }

}  // namespace qor::db
