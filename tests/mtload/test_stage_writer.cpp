#include "mtload/stage_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mtload/safe_tree.h"
#include "tests/fixture/fixture.h"

using namespace qor::restore;

namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

struct File {
    qortest::TempDir dir{"qorstage"};
    std::string path = dir / "f";
    Fd fd{open(path.c_str(), O_RDWR | O_CREAT, 0600)};
};

}  // namespace

TEST(StageWriter, LargeGapsBecomeHolesAndSmallOnesZeros) {
    File f;
    StageWriter w;
    auto a = pattern(16384, 1), b = pattern(1000, 2), c = pattern(20000, 3);
    // a at 0, a small gap, b, then a gap of over 1 MiB and c.
    const std::int64_t b_at = 16384 + 300, c_at = 3 * 1024 * 1024 + 100;
    ASSERT_EQ(w.write(f.fd.get(), 0, a), 0);
    ASSERT_EQ(w.write(f.fd.get(), b_at, b), 0);
    ASSERT_EQ(w.write(f.fd.get(), c_at, c), 0);
    // The stage after the gap starts at the boundary below the piece.
    EXPECT_EQ(w.stage_start(), c_at / 512 * 512);
    const std::int64_t size = 4 * 1024 * 1024;
    ASSERT_EQ(w.finish(f.fd.get(), size), 0);

    std::string want(size, '\0');
    std::copy(a.begin(), a.end(), want.begin());
    std::copy(b.begin(), b.end(), want.begin() + b_at);
    std::copy(c.begin(), c.end(), want.begin() + c_at);
    EXPECT_TRUE(qortest::read_file(f.path) == want);
    struct stat st;
    ASSERT_EQ(fstat(f.fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_LT(st.st_blocks * 512, 1024 * 1024);
}

TEST(StageWriter, TailAndOrdering) {
    File f;
    StageWriter w;
    auto a = pattern(700, 9);
    ASSERT_EQ(w.write(f.fd.get(), 0, a), 0);
    // An empty piece at the staged end changes nothing; one before is bad.
    EXPECT_EQ(w.write(f.fd.get(), 700, {}), 0);
    EXPECT_EQ(w.staged_end(), 700);
    EXPECT_EQ(w.write(f.fd.get(), 100, a), EINVAL);
    // An empty piece at the size stages the short gap as zeros.
    EXPECT_EQ(w.write(f.fd.get(), 1000, {}), 0);
    ASSERT_EQ(w.finish(f.fd.get(), 1000), 0);
    std::string want(1000, '\0');
    std::copy(a.begin(), a.end(), want.begin());
    EXPECT_TRUE(qortest::read_file(f.path) == want);
    // Exactly a stage's worth is written at once and the next file starts fresh.
    w.reset();
    auto full = pattern(StageWriter::stage_size, 4);
    ASSERT_EQ(w.write(f.fd.get(), 0, full), 0);
    EXPECT_EQ(w.stage_start(), StageWriter::stage_size);
    ASSERT_EQ(w.finish(f.fd.get(), 0), 0);
    EXPECT_EQ(qortest::read_file(f.path).substr(0, 10), std::string(full.begin(), full.begin() + 10));
}

TEST(StageWriter, ByteRangeClipping) {
    struct Case {
        std::int64_t s, e, o, n;
        bool keep;
        std::int64_t skip, off, len;
    } cases[] = {
        {-1, -1, 0, 100, true, 0, 0, 100},
        {50, -1, 0, 40, false, 0, 0, 0},      // ends before the start byte
        {50, -1, 0, 100, true, 50, 50, 50},   // contains the start byte
        {50, -1, 60, 10, true, 0, 60, 10},    // after it
        {50, 80, 0, 100, true, 50, 50, 31},   // the end byte itself is kept
        {50, 80, 90, 10, false, 0, 90, 0},    // starts after the end byte
        {50, 80, 60, 10, true, 0, 60, 10},    // inside
        {-1, 80, 0, 100, true, 0, 0, 80},     // only an end: stops before it
        {-1, 80, 80, 10, false, 0, 80, 0},
    };
    for (const auto& c : cases) {
        auto r = clip_to_range(c.s, c.e, c.o, c.n);
        EXPECT_EQ(r.keep, c.keep) << c.s << " " << c.e << " " << c.o << " " << c.n;
        if (c.keep) {
            EXPECT_EQ(r.skip, c.skip) << c.s << " " << c.e << " " << c.o;
            EXPECT_EQ(r.offset, c.off) << c.s << " " << c.e << " " << c.o;
            EXPECT_EQ(r.length, c.len) << c.s << " " << c.e << " " << c.o;
        }
    }
}
