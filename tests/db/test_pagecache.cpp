#include "db/pagecache.h"
#include "tests/db/dbtest.h"

using namespace qor::db;

namespace {

// A file of `pages` 2048-byte pages, page i filled with byte i.
struct PageFile {
    qortest::TempDir dir{"qorcache"};
    std::string path = dir / "pages";
    int fd = -1;
    explicit PageFile(int pages) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        for (int i = 0; i < pages; ++i) {
            std::vector<std::uint8_t> p(kPageSize, static_cast<std::uint8_t>(i));
            EXPECT_TRUE(write_at(fd, p.data(), kPageSize, page_offset(static_cast<std::uint32_t>(i))));
        }
    }
    ~PageFile() { ::close(fd); }
    std::uint8_t byte_of(int page) {
        std::uint8_t b = 0;
        EXPECT_TRUE(read_at(fd, &b, 1, page_offset(static_cast<std::uint32_t>(page))));
        return b;
    }
    void set_page(int page, std::uint8_t v) {
        std::vector<std::uint8_t> p(kPageSize, v);
        EXPECT_TRUE(write_at(fd, p.data(), kPageSize, page_offset(static_cast<std::uint32_t>(page))));
    }
};

constexpr int kLen = static_cast<int>(kPageSize);

TEST(PageCache, ThirtyThirdPageTakesTheOldestSlotWritingItBackFirst) {
    PageFile f(40);
    PageCache c;
    std::vector<std::uint8_t> buf(kPageSize);
    ASSERT_EQ(c.bufIo(PageCache::kEmpty, f.fd, nullptr, 0, 0), 0);
    std::vector<std::uint8_t> changed(kPageSize, 0xAA);
    ASSERT_EQ(c.bufIo(PageCache::kWrite, f.fd, changed.data(), page_offset(0), kLen), kLen);  // slot 0, oldest
    for (int i = 1; i < 32; ++i) ASSERT_EQ(c.bufIo(PageCache::kRead, f.fd, buf.data(), page_offset(i), kLen), kLen);
    EXPECT_EQ(c.slots_in_use(), 32);
    EXPECT_EQ(f.byte_of(0), 0);  // not written yet
    // Page 1 is used again, so page 0 stays the oldest.
    ASSERT_EQ(c.bufIo(PageCache::kRead, f.fd, buf.data(), page_offset(1), kLen), kLen);
    ASSERT_EQ(c.bufIo(PageCache::kRead, f.fd, buf.data(), page_offset(32), kLen), kLen);
    EXPECT_EQ(buf[0], 32);
    EXPECT_EQ(f.byte_of(0), 0xAA);  // written back to make room
    EXPECT_EQ(c.flushes(), 1);
    // Page 1 is still served from the cache even after the file changes.
    f.set_page(1, 0x55);
    ASSERT_EQ(c.bufIo(PageCache::kRead, f.fd, buf.data(), page_offset(1), kLen), kLen);
    EXPECT_EQ(buf[0], 1);
}

TEST(PageCache, WritesStayCachedUntilFlushAndEmptyDropsThem) {
    PageFile f(4);
    PageCache c;
    std::vector<std::uint8_t> buf(kPageSize, 0x77), out(kPageSize);
    (void)c.bufIo(PageCache::kEmpty, f.fd, nullptr, 0, 0);
    // Writing a page that is not cached does not read the file.
    f.set_page(2, 0x11);
    ASSERT_EQ(c.bufIo(PageCache::kWrite, f.fd, buf.data(), page_offset(2), kLen), kLen);
    ASSERT_EQ(c.bufIo(PageCache::kRead, f.fd, out.data(), page_offset(2), kLen), kLen);
    EXPECT_EQ(out[0], 0x77);
    EXPECT_EQ(f.byte_of(2), 0x11);
    // Emptying drops the change.
    EXPECT_EQ(c.bufIo(PageCache::kEmpty, f.fd, nullptr, 0, 0), 0);
    EXPECT_EQ(f.byte_of(2), 0x11);
    // A flush writes changed pages and keeps them cached.
    ASSERT_EQ(c.bufIo(PageCache::kWrite, f.fd, buf.data(), page_offset(3), kLen), kLen);
    EXPECT_EQ(c.bufIo(PageCache::kFlush, f.fd, nullptr, 0, 0), 0);
    EXPECT_EQ(f.byte_of(3), 0x77);
    // With nothing changed, a flush writes nothing (a read-only descriptor
    // would make any write fail).
    int ro = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(c.bufIo(PageCache::kFlush, ro, nullptr, 0, 0), 0);
    ASSERT_EQ(c.bufIo(PageCache::kWrite, f.fd, buf.data(), page_offset(1), kLen), kLen);
    EXPECT_EQ(c.bufIo(PageCache::kFlush, ro, nullptr, 0, 0), -4);
    ::close(ro);
    EXPECT_EQ(c.bufIo(9, f.fd, nullptr, 0, 0), 9);
    // A read past the end of the file fails and leaves nothing cached.
    EXPECT_EQ(c.bufIo(PageCache::kRead, f.fd, out.data(), page_offset(10), kLen), -1);
}

TEST(PageCache, HeldCacheIgnoresEmptyAndFlush) {
    PageFile f(2);
    PageCache c;
    std::vector<std::uint8_t> buf(kPageSize, 0x99), out(kPageSize);
    (void)c.bufIo(PageCache::kEmpty, f.fd, nullptr, 0, 0);
    ASSERT_EQ(c.bufIo(PageCache::kWrite, f.fd, buf.data(), page_offset(1), kLen), kLen);
    c.hold(true);
    EXPECT_EQ(c.bufIo(PageCache::kEmpty, f.fd, nullptr, 0, 0), 0);
    EXPECT_EQ(c.bufIo(PageCache::kFlush, f.fd, nullptr, 0, 0), 0);
    EXPECT_EQ(f.byte_of(1), 1);
    ASSERT_EQ(c.bufIo(PageCache::kRead, f.fd, out.data(), page_offset(1), kLen), kLen);
    EXPECT_EQ(out[0], 0x99);
    c.hold(false);
    EXPECT_EQ(c.bufIo(PageCache::kFlush, f.fd, nullptr, 0, 0), 0);
    EXPECT_EQ(f.byte_of(1), 0x99);
}

}  // namespace
