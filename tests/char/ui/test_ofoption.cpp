// The output options popup's values: defaults in, the type's units turned
// into the base unit, the checks of OK and what it stores.
#include "char/ui/shared/ofoption.h"

#include <gtest/gtest.h>

#include "db/records_fields.h"

namespace {

using qor::ui::OutputOptionForm;
using qor::ui::OutputOptionValues;
namespace dev = qor::db::rec::device;

TEST(OutputOptions, DefaultsComeInAndGoBackAsZero) {
    // The order is buffer, block, size, partition, density, then three positions. A 0 in the first
    // five stands for the type's default, which the form shows as a real number.
    const OutputOptionValues zero{0, 0, 0, 0, 0, 1, 2, 93};
    OutputOptionForm f = qor::ui::kvlinitofopt(dev::kDds, zero);
    EXPECT_EQ(f.buffer, "32768");
    EXPECT_EQ(f.block, "32768");
    EXPECT_EQ(f.size, "40000");
    EXPECT_EQ(f.partition, "32768000");
    EXPECT_EQ(f.density, "1600");
    EXPECT_EQ(f.partitioned, 0);
    // Nines differ from every expected value, so a field that ofopt_take fails to write shows up.
    OutputOptionValues v{9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(qor::ui::ofopt_take(dev::kDds, f, v), 0);
    EXPECT_EQ(v, zero);  // the positions go back as they came
    f.positions = {0, 1, -1};  // as the destination's form edits them
    ASSERT_EQ(qor::ui::ofopt_take(dev::kDds, f, v), 0);
    EXPECT_EQ(v, (OutputOptionValues{0, 0, 0, 0, 0, 0, 1, -1}));
}

TEST(OutputOptions, SizesInTheTypesUnitBecomeTheBaseUnit) {
    struct Case {
        std::int32_t type, size, buffer, stored;
    };
    // The factor depends on the type: 100 becomes 1750 for k8mm (17.5 each), 90 becomes 1800 for
    // kDds (20 each). For a reel the buffer counts too, as doubling it takes 40 to 81. The last
    // row would pass the 32-bit range and stops at its maximum.
    const Case cases[] = {
        {dev::k8mm, 100, 32768, 1750}, {dev::kDds, 90, 32768, 1800},    {dev::kReel, 2400, 32768, 40},
        {dev::kReel, 2400, 65536, 81}, {dev::kDds, 999999999, 32768, 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        OutputOptionForm f = qor::ui::kvlinitofopt(c.type, {c.buffer, 0, 0, 0, 0, 0, 0, 0});
        f.size = std::to_string(c.size);
        // With 0 here the typed size is in the type's own unit, and ofopt_take converts it.
        f.base_unit = 0;
        OutputOptionValues v{};
        ASSERT_EQ(qor::ui::ofopt_take(c.type, f, v), 0);
        EXPECT_EQ(v[2], c.stored);
    }
    EXPECT_EQ(qor::ui::tape_size_in_base_unit(dev::kFloppy, 1440, 10240), 1);
    // A floppy's 1 is its default, stored as 0; a size that converts to
    // nothing becomes 1 in the base unit.
    OutputOptionForm f = qor::ui::kvlinitofopt(dev::kFloppy, {});
    f.size = "1440";
    f.base_unit = 0;
    OutputOptionValues v{};
    ASSERT_EQ(qor::ui::ofopt_take(dev::kFloppy, f, v), 0);
    EXPECT_EQ(v[2], 0);
    f = qor::ui::kvlinitofopt(dev::k8mm, {});
    f.size = "0";
    f.base_unit = 0;
    ASSERT_EQ(qor::ui::ofopt_take(dev::k8mm, f, v), 0);
    EXPECT_EQ(v[2], 1);
    // ofopt_take changes the form as well: a form used again for a size in the type's unit needs
    // its base_unit set back to 0.
    EXPECT_EQ(f.base_unit, 1);
}

TEST(OutputOptions, OkRefusesWhatDoesNotFitAndStoresTheRest) {
    struct Case {
        const char* what;
        std::int32_t type;
        std::string buffer, block, partition, density;
        std::int32_t partitioned;
        int refused;
        // Rows that leave these out expect 0, the stored form of a default.
        std::int32_t stored_partition = 0, stored_density = 0;
    };
    // The qic row repeats the first row's sizes and passes, since its block is not compared. The
    // floppy's 1000 is below its buffer of 10240, yet it is accepted and stored, while k8mm gets
    // 303. The last two rows share the partition 65536000: it is stored with partitioned 1 and
    // becomes 0 with partitioned 0.
    const Case cases[] = {
        {"buffer below block", dev::kDds, "16384", "32768", "32768000", "1600", 0, 302},
        {"qic's block is not edited", dev::kQic, "16384", "32768", "32768000", "1600", 0, 0},
        {"partition below buffer", dev::k8mm, "32768", "512", "1000", "1600", 1, 303},
        {"a floppy has no partitions", dev::kFloppy, "10240", "512", "1000", "1600", 1, 0, 1000},
        {"an empty field", dev::kReel, "", "512", "32768000", "1600", 0, 487},
        {"a partitioned reel with its density", dev::kReel, "32768", "512", "65536000", "6250", 1, 0, 65536000,
         6250},
        {"the default density", dev::kReel, "32768", "512", "65536000", "1600", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OutputOptionForm f = qor::ui::kvlinitofopt(c.type, {});
        f.buffer = c.buffer;
        f.block = c.block;
        f.partition = c.partition;
        f.density = c.density;
        f.partitioned = c.partitioned;
        // Fives make a partial write visible: a refused OK must leave all eight values as they
        // were.
        const OutputOptionValues before{5, 5, 5, 5, 5, 5, 5, 5};
        OutputOptionValues v = before;
        EXPECT_EQ(qor::ui::ofopt_take(c.type, f, v), c.refused);
        if (c.refused != 0) {
            EXPECT_EQ(v, before);
            continue;
        }
        EXPECT_EQ(v[3], c.stored_partition);
        EXPECT_EQ(v[4], c.stored_density);
    }
}

}  // namespace
