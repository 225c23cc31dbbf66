#include "common/layout.h"

#include <array>
#include <cstring>
#include <string>
#include <gtest/gtest.h>

using namespace qor::layout;

TEST(Layout, BigEndianAndHostFieldsAtOddOffsets) {
    std::array<std::uint8_t, 32> b{};
    constexpr BeField<std::uint32_t> be32{1};
    constexpr BeField<std::int16_t> be16{7};
    constexpr Field<double> f64{12};  // 4 mod 8, as in the shared segments
    be32.set(b.data(), 0x01020304u);
    be16.set(b.data(), -2);
    f64.set(b.data(), 1234.5);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[4], 4);
    EXPECT_EQ(b[7], 0xFF);
    EXPECT_EQ(b[8], 0xFE);
    EXPECT_EQ(be32.get(b.data()), 0x01020304u);
    EXPECT_EQ(be16.get(b.data()), -2);
    EXPECT_EQ(f64.get(b.data()), 1234.5);
    BeField<double> bed{20};
    bed.set(b.data(), 1.0);
    EXPECT_EQ(b[20], 0x3F);
    EXPECT_EQ(b[21], 0xF0);
}

TEST(Layout, TextFieldNeverOverrunsAndAlwaysEnds) {
    std::array<char, 16> b;
    constexpr Text t{2, 5};
    // Texts shorter than, exactly as wide as and wider than the field: at
    // most four characters stay, and the field always ends with a NUL.
    struct Case {
        const char* text;
        const char* kept;
    } cases[] = {{"ab", "ab"}, {"abcde", "abcd"}, {"abcdefgh", "abcd"}};
    for (const auto& c : cases) {
        b.fill('x');
        t.set(b.data(), c.text);
        EXPECT_EQ(t.get(b.data()), c.kept) << c.text;
        EXPECT_EQ(std::string(b.data() + 2, 5).find_first_not_of('\0', std::strlen(c.kept)), std::string::npos)
            << c.text;
        EXPECT_EQ(b[7], 'x') << c.text;
    }
    // A field filled without a NUL is read up to its width only.
    std::memset(b.data() + 2, 'z', 5);
    EXPECT_EQ(t.get(b.data()), "zzzzz");
}

TEST(Layout, ReaderFailsCleanlyPastTheEnd) {
    std::array<std::uint8_t, 6> b{0, 0, 0, 5, 9, 9};
    Reader r(b);
    EXPECT_EQ((r.read<std::uint32_t>()), 5u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ((r.read<std::uint32_t>()), 0u);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.bytes(1).empty());
}
