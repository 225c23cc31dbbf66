/*
 * Checks the tape changer layer on a system where no changer can be worked. The constants set for
 * each kind of changer are compared in a plain byte buffer, while the load and unload calls need a
 * real main segment with the device path in it. The other tests fix the error numbers and reply
 * bytes that callers see when a changer is missing or cannot take commands.
 */
#include "mtdump/stacker_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <unistd.h>
#include <vector>

#include "common/layout.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_switches.h"
#include "engine/tapefile.h"
#include "tests/common/runtest.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"

namespace {

namespace lay = qor::layout;
using namespace qor::dump;

// Reads the constants back as consecutive 32-bit values, in the order of the want lists.
std::vector<std::int32_t> constants(const std::vector<std::uint8_t>& m) {
    std::vector<std::int32_t> c;
    for (std::size_t i = 0; i < stk::kConstants; ++i) c.push_back(lay::get_i32(&m[stk::constants + 4 * i]));
    return c;
}

TEST(Stacker, ChangerConstantsByKind) {
    struct Case {
        const char* name;
        int slots;
        const char* model;
        std::vector<std::int32_t> want;
    };
    const Case cases[] = {
        {"ten slots", 10, "lago", {11, 1, 1, 10, 1, 1, 0, 1}},
        {"lago", 54, "lago 340", {57, 1, 0, 54, 56, 1, 7 + 53, 2}},
        {"any other", 12, "dds", {0, 1, 3, 12, 1, 1, 2, 1}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> m(qor::sm1f::kSize, 0);
        // Byte 24 is the seventh constant. Its starting value of 7 shows which kinds build on it:
        // lago adds 53 and gets 60, the other two overwrite it with 0 and 2.
        lay::put_i32(&m[stk::constants + 24], 7);
        set_changer_constants(m.data(), c.slots, c.model);
        EXPECT_EQ(constants(m), c.want) << c.name;
    }
}

TEST(Stacker, AChangerThatIsNotThereFailsAtOnce) {
    // The reports go to the run's console, which has no one here.
    qortest::InstallDir inst;
    qortest::load_catalogue();
    RunObjectsGuard guard;
    qor::set_output_flavour(dump_output_flavour());
    kvlgetallocsm(getpid() * 10 + 5, [](std::uint8_t* s) { qor::sm1f::screen_size.set(s, 2048); });
    lay::Text{stk::device, stk::device_width}.set(sm1, "/nonexistent/changer0");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stk_control(stk_load), -1);
    EXPECT_EQ(init_stacker(), -1);
    // The elapsed time is the check: an attempt repeated with pauses would still return -1, only
    // later.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "no retries for a missing node";
    EXPECT_EQ(stk_control(stk_unload), 0) << "an unload opens nothing";

    // The reply fields are cleared whether or not the changer opens.
    std::vector<std::uint8_t> reply(40, 0xff);
    // The reply starts as all 0xff, so cleared bytes can be told from untouched ones: 8 to 10
    // become 0, the word at 20 becomes -1, and byte 11 must keep its value.
    EXPECT_EQ(mcd("/nonexistent/changer0", 4, reply), ENOENT);
    for (std::size_t i : {8, 9, 10}) EXPECT_EQ(reply[i], 0) << i;
    EXPECT_EQ(lay::get_i32(&reply[20]), -1);
    EXPECT_EQ(reply[11], 0xff);
    EXPECT_EQ(mcd("", 5, reply), 0);
    EXPECT_EQ(lay::get_i32(&reply[36]), -1);
    EXPECT_EQ(mcd("/dev/null", 3, reply), 0);
}

// The screens learn from the layer that no changer can be worked here:
// none at the path, or one no changer command reaches.
TEST(Stacker, NoChangerIsWorkableOnThisSystem) {
    EXPECT_EQ(changer_workable(""), ENOENT);
    EXPECT_EQ(changer_workable("/nonexistent/changer0"), ENOENT);
    EXPECT_EQ(changer_workable("/dev/null"), ENOTSUP) << "a node that opens takes no changer command";
}

TEST(Stacker, TheLibraryEntriesDoNothingAndSucceed) {
    EXPECT_EQ(library_load("", "lib", "Mount", "VOL001", "/dev/nst0"), 0);
    EXPECT_EQ(library_unload("", "lib", "/dev/nst0"), 0);
    EXPECT_EQ(library_get_drives(), 0);
    EXPECT_EQ(vxr_control(), 0);
}

}  // namespace
