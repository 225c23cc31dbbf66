// The database file: its byte layouts, whole-page I/O, page allocation and
// record locks.
//
// Every integer of the file is big-endian.  The first page (32768 bytes at
// offset 0) counts as pages 0 to 15; every further page is 2048 bytes and
// page n lies at n x 2048.  A page is a data page, an index header page or a
// B-tree node; only the first page says which is which.
#pragma once

#include "common/layout.h"
#include "db/dbseg.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qor::db {

using layout::BeField;
using layout::Bytes;
using layout::CBytes;

inline constexpr std::size_t kFirstPageSize = 32768;
inline constexpr std::size_t kPageSize = 2048;
inline constexpr std::uint32_t kFirstDataPage = 16;
// Byte offsets are signed 32-bit numbers: the file ends before 2 GiB.
inline constexpr std::uint32_t kPageLimit = 1u << 20;
// Record types and index numbers share one numbering, 0 to 8186.
inline constexpr int kMaxNumber = 8186;

// Status codes of the database (the same values travel in the protocol).
inline constexpr std::int32_t kNotFound = 1000000;
inline constexpr std::int32_t kBadPage = 1000002;   // bad page or write error
inline constexpr std::int32_t kEndOfLoop = 1000004;
inline constexpr std::int32_t kLocked = 1000005;

// ---- first page --------------------------------------------------------
namespace fp {
// Entry n: record type n's free-space list head, or index n's header page
// (byte offsets; 0 = none).
inline constexpr layout::Table entries{0, 4, kMaxNumber + 1};
constexpr BeField<std::uint32_t> entry(int n) noexcept {
    return entries.field(static_cast<std::size_t>(n), BeField<std::uint32_t>{0});
}
using page0::last_id;
using page0::openers;
using page0::page_count;
using page0::revision;
using page0::segment_id;
static_assert(entries.end() == revision.off);
static_assert(seg::kFirstPage == kFirstPageSize);
}  // namespace fp

// ---- data page ---------------------------------------------------------
namespace dp {
inline constexpr BeField<std::uint16_t> rectype{0};
inline constexpr BeField<std::uint16_t> slot_count{2};
inline constexpr BeField<std::int16_t> free_bytes{4};
inline constexpr BeField<std::uint16_t> spare{6};
inline constexpr BeField<std::uint32_t> next{8};
inline constexpr BeField<std::uint32_t> prev{12};
inline constexpr std::size_t kHeader = 16;
inline constexpr std::size_t kSlotSize = 6;
inline constexpr std::int16_t kEmptyFree = 2032;
inline constexpr std::uint32_t kNotListed = 0xFFFFFFFF;
inline constexpr std::int16_t kDeleted = -2;
inline constexpr std::int16_t kMoved = -1;
inline constexpr int kMaxSlots = 256;                       // slot number is one byte
inline constexpr std::size_t kMaxRecord = kEmptyFree - kSlotSize;  // 2026
static_assert(prev.end() == kHeader);

// Slot entry i at 16 + 6 i: {i16 offset, u16 length, u8 version, u8 0};
// a moved slot holds the new record number in bytes 2..5.
constexpr std::size_t slot_at(int i) noexcept { return kHeader + kSlotSize * static_cast<std::size_t>(i); }
constexpr BeField<std::int16_t> slot_off(int i) noexcept { return {slot_at(i)}; }
constexpr BeField<std::uint16_t> slot_len(int i) noexcept { return {slot_at(i) + 2}; }
constexpr layout::Field<std::uint8_t> slot_ver(int i) noexcept { return {slot_at(i) + 4}; }
constexpr layout::Field<std::uint8_t> slot_pad(int i) noexcept { return {slot_at(i) + 5}; }
constexpr BeField<std::uint32_t> slot_fwd(int i) noexcept { return {slot_at(i) + 2}; }
}  // namespace dp

// ---- index header page (twelve big-endian words) ------------------------
namespace ih {
inline constexpr BeField<std::int32_t> index{0};
inline constexpr BeField<std::int32_t> minkeys{4};
inline constexpr BeField<std::int32_t> maxkeys{8};
inline constexpr BeField<std::int32_t> keytype{12};
inline constexpr BeField<std::int32_t> keylen{16};
inline constexpr BeField<std::int32_t> free_head{20};
inline constexpr BeField<std::int32_t> node_size{24};
inline constexpr BeField<std::int32_t> root{28};
inline constexpr BeField<std::int32_t> keys{32};
inline constexpr BeField<std::int32_t> nodes{36};
inline constexpr BeField<std::int32_t> zero{40};
inline constexpr BeField<std::int32_t> self{44};
static_assert(self.end() == 48);
}  // namespace ih

// ---- B-tree node --------------------------------------------------------
namespace nd {
inline constexpr BeField<std::uint32_t> index{0};
inline constexpr BeField<std::uint32_t> count{4};
inline constexpr BeField<std::uint32_t> left{8};
inline constexpr std::size_t kItems = 12;
inline constexpr int kMaxKeyLen = 64;
// Item i of a node with key length kl: key, u32 child page, 4-byte record number.
constexpr std::size_t item_at(int i, int kl) noexcept {
    return kItems + static_cast<std::size_t>(i) * static_cast<std::size_t>(kl + 8);
}
}  // namespace nd

// ---- record numbers ------------------------------------------------------
// A record number is the 4-byte address {page (24 bits, big-endian), slot}.
// In memory it is held as the number those four bytes make big-endian, so
// that 0 is never a record number and neither is 0xFFFFFFFF.
using RecNum = std::uint32_t;
inline constexpr RecNum kNoRec = 0;
inline constexpr RecNum kBadRec = 0xFFFFFFFF;
constexpr RecNum make_recnum(std::uint32_t page, int slot) noexcept {
    return (page << 8) | static_cast<std::uint32_t>(slot & 0xFF);
}
constexpr std::uint32_t rec_page(RecNum r) noexcept { return r >> 8; }
constexpr int rec_slot(RecNum r) noexcept { return static_cast<int>(r & 0xFF); }
inline RecNum load_recnum(const void* p) noexcept { return layout::get_be32(p); }
inline void store_recnum(void* p, RecNum r) noexcept { layout::put_be32(p, r); }
constexpr off_t page_offset(std::uint32_t page) noexcept {
    return static_cast<off_t>(page) * static_cast<off_t>(kPageSize);
}

// The file and the area of one open database, as one server process sees it.
struct DbFile {
    int fd = -1;
    Bytes area;  // seg::kSize bytes: the memory segment or a private work area
    Bytes image() const noexcept { return area.subspan(seg::kImage, kFirstPageSize); }
};

// Whole transfers at an offset; interrupted calls are retried.
[[nodiscard]] bool read_at(int fd, void* buf, std::size_t len, off_t off);
[[nodiscard]] bool write_at(int fd, const void* buf, std::size_t len, off_t off);
// Writes the whole first-page image at offset 0.
[[nodiscard]] bool write_first_page(const DbFile& db);

// Fills a new file's first page: zero apart from page count 16 and
// segment id -1.
void init_first_page(Bytes image) noexcept;

// Adds a page at the end of the file for record type or index `number`:
// an empty data page, linked at the head of the type's free-space list unless
// `nolink`.  Returns its byte offset, or 0 when the file would reach 2 GiB or
// a write failed.
[[nodiscard]] std::uint32_t kvlsrvnewpage(const DbFile& db, int number, bool nolink);

}  // namespace qor::db
