// The guarded allocator: blocks resized and freed keep the list whole, and a
// write past an area, over a guard word or over a header ends the program at
// the next walk with the block's length and name; with -demo the walk does
// nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "char/defs/guarded.h"

namespace {

namespace defs = qor::defs;

// Blocks of a test, freed at its end (a death test's child never gets there).
struct Blocks {
    std::vector<void*> areas;
    void* add(std::size_t n, const char* name) {
        areas.push_back(defs::kvlallocate(0, nullptr, n, name));
        return areas.back();
    }
    ~Blocks() {
        for (void* a : areas) defs::kvlrealfree(defs::kGuardedClear, a);
        defs::kvldemo = false;
    }
};

TEST(GuardedAllocator, ResizedAndFreedBlocksLeaveAWholeList) {
    Blocks b;
    auto* first = static_cast<char*>(b.add(10, "first"));
    std::memcpy(first, "0123456789", 10);
    void* middle = b.add(3, "middle");
    (void)b.add(0, "empty");
    // The oldest grows and becomes the newest; its bytes stay.
    auto* grown = static_cast<char*>(defs::kvlallocate(defs::kGuardedResize, first, 100, "first"));
    ASSERT_NE(grown, nullptr);
    b.areas[0] = grown;
    EXPECT_EQ(std::string(grown, 10), "0123456789");
    std::memset(grown, 'x', 100);
    defs::kvlrealfree(defs::kGuardedClear, middle);
    b.areas.erase(b.areas.begin() + 1);
    EXPECT_EXIT({ defs::kvlcheckallocated("here", "now"); std::exit(7); }, testing::ExitedWithCode(7), "");
}

TEST(GuardedAllocator, ADamagedBlockEndsTheProgramAtTheWalk) {
    const struct {
        const char* what;
        std::size_t offset;  // from the ten-byte area's start
        const char* message;
    } cases[] = {
        {"an eleventh byte", 10, "corruption in the block in screen check\nlength is 10, name is ten bytes\n"},
        {"the guard word", 16, "corruption of end of block in screen check\nlength is 10, name is ten bytes\n"},
        {"the length", static_cast<std::size_t>(-36), "corruption of start of block in screen check\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Blocks b;
        (void)b.add(4, "older");
        auto* area = static_cast<unsigned char*>(b.add(10, "ten bytes"));
        (void)b.add(20, "newer");
        EXPECT_EXIT(
            {
                area[c.offset] ^= 0x55;
                defs::kvlcheckallocated("screen", "check");
            },
            testing::ExitedWithCode(1), c.message);
        // Without -demo nothing else stops it; with it the walk does nothing.
        EXPECT_EXIT(
            {
                defs::kvldemo = true;
                area[c.offset] ^= 0x55;
                defs::kvlcheckallocated("screen", "check");
                std::exit(7);
            },
            testing::ExitedWithCode(7), "");
    }
}

TEST(GuardedAllocator, AResizeWithoutABlockSaysSoAndMakesOne) {
    Blocks b;
    testing::internal::CaptureStderr();
    void* area = defs::kvlallocate(defs::kGuardedResize, nullptr, 8, "new");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Null pointer on reallocate!\n");
    ASSERT_NE(area, nullptr);
    b.areas.push_back(area);
    EXPECT_EQ(static_cast<unsigned char*>(area)[8], defs::kGuardFill);
}

}  // namespace
