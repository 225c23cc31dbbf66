/*
 * Moves whole pages between memory and the database file and extends the file by one page at a
 * time. The page count in the first-page image, not the file's size, decides where a new page
 * goes, so kvlsrvnewpage needs the image loaded beforehand and updates it along with the file.
 */
#include "db/dbfile.h"

#include "common/fileio.h"

#include <unistd.h>

#include <algorithm>

namespace qor::db {

bool read_at(int fd, void* buf, std::size_t len, off_t off) {
    return ::pread_full(fd, buf, len, off) == static_cast<ssize_t>(len);
}

bool write_at(int fd, const void* buf, std::size_t len, off_t off) {
    return ::pwrite_full(fd, buf, len, off) == static_cast<ssize_t>(len);
}

bool write_first_page(const DbFile& db) { return write_first_page(db.fd, db.image().data()) == 0; }

void init_first_page(Bytes image) noexcept {
    std::fill(image.begin(), image.end(), std::uint8_t{0});
    // The zero fill leaves each entry at "none". With the count at 16, the first added page lands
    // at 16 x 2048 = 32768, right behind the first page.
    fp::segment_id.set(image.data(), -1);
    fp::page_count.set(image.data(), static_cast<std::int32_t>(kFirstDataPage));
}

std::uint32_t kvlsrvnewpage(const DbFile& db, int number, bool nolink) {
    auto img = db.image();
    auto count = static_cast<std::uint32_t>(fp::page_count.get(img.data()));
    // A negative count turns into a huge unsigned one and is refused too. The highest count
    // accepted, 1048575, gives offset 2147481600, which still fits a signed 32-bit number.
    if (count < kFirstDataPage || count >= kPageLimit) return 0;
    const std::uint32_t off = count * static_cast<std::uint32_t>(kPageSize);
    std::uint8_t page[kPageSize] = {};
    dp::rectype.set(page, static_cast<std::uint16_t>(number));
    dp::free_bytes.set(page, dp::kEmptyFree);
    if (!nolink) {
        // Linking overwrites entry `number`; for an index that entry holds the header page's
        // offset, so index pages need `nolink`.
        auto head = fp::entry(number);
        std::uint32_t old = head.get(img.data());
        dp::next.set(page, old);
        head.set(img.data(), off);
        if (old != 0) {
            std::uint8_t nb[kPageSize];
            if (read_at(db.fd, nb, kPageSize, old)) {
                dp::prev.set(nb, off);
                (void)write_at(db.fd, nb, kPageSize, old);
            }
        }
    }
    fp::page_count.set(img.data(), static_cast<std::int32_t>(count + 1));
    // The page is written first: a first page that counts it always finds
    // it in the file.
    if (!write_at(db.fd, page, kPageSize, off)) {
        fp::page_count.set(img.data(), static_cast<std::int32_t>(count));
        if (!nolink) fp::entry(number).set(img.data(), dp::next.get(page));
        return 0;
    }
    if (!write_first_page(db)) return 0;
    return off;
}

}  // namespace qor::db
