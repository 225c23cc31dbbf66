// The argument block a device server is started with.
#include <gtest/gtest.h>

#include "common/rdev.h"
#include "mtdump/remdev.h"
#include "mtload/rdev_load.h"

using qor::rdev::argument_block;
using qor::rdev::BlockError;

TEST(DeviceServerArguments, BlockJoinsTheWordsWithinItsBounds) {
    BlockError why{};
    // The program name gives way to the drive number; the NUL is counted.
    auto b = argument_block(qor::dump::device_block_words(2, {"qorbackup", "X", "Y", "Z"}), '^', why);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, std::string("2^X^Y^Z\0", 8));
    EXPECT_FALSE(argument_block(std::vector<std::string>(511, "w"), '^', why));
    EXPECT_EQ(why, BlockError::too_many);
    EXPECT_TRUE(argument_block(std::vector<std::string>(510, "w"), '^', why));
    EXPECT_FALSE(argument_block({std::string(32766, 'a'), "b"}, '^', why));
    EXPECT_EQ(why, BlockError::too_long);
    EXPECT_TRUE(argument_block({std::string(32766, 'a')}, '^', why));
}

TEST(DeviceServerArguments, AnEncryptionKeyIsSentOnlyAsAPlaceholder) {
    const std::vector<std::string> dump = qor::dump::device_block_words(0, {"qorbackup", "-encrypt", "DES", "s3cret", "-p", "/x", "/dev/nst0"});
    EXPECT_EQ(dump, (std::vector<std::string>{"0", "-encrypt", "DES", "********", "-p", "/x", "/dev/nst0"}));
    const std::vector<std::string> load = qor::ldev::block_words({"qorrestore", "-encrypt", "s3cret", "/dev/nst0"});
    EXPECT_EQ(load, (std::vector<std::string>{"qorrestore", "-encrypt", "********", "/dev/nst0"}));
}
