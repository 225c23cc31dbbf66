#include "mtload/volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mtio.h>
#include <vector>

#include "common/device.h"
#include "common/layout.h"
#include "tests/fixture/fixture.h"

using namespace qor::restore::vol;
namespace dev = qor::dev;

namespace {

constexpr std::int32_t bs = 1024;

std::vector<std::uint8_t> sod_block(const char* name, std::uint32_t reel = 0x00010001) {
    std::vector<std::uint8_t> b(bs, 0);
    qor::layout::put_be32(b.data(), 1);
    qor::layout::put_be32(b.data() + 4, 148);
    qor::layout::put_be32(b.data() + 16, reel);
    std::memcpy(b.data() + 92, name, std::strlen(name));
    return b;
}

// A simulated tape with one tape file per dump name, each a start of dump
// and one data block.
void make_tape(qortest::InstallDir& inst, std::initializer_list<const char*> dumps) {
    qortest::write_file(inst / "simtape", "/dev/nst0 t.img\n");
    int fd = dev::dev_open("/dev/nst0", O_WRONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> data(bs, 'd');
    for (const char* d : dumps) {
        auto b = sod_block(d);
        ASSERT_EQ(dev::dev_write(fd, b.data(), b.size()), bs);
        ASSERT_EQ(dev::dev_write(fd, data.data(), data.size()), bs);
        ASSERT_EQ(dev::dev_mtop(fd, MTWEOF, 1), 0);
    }
    ASSERT_EQ(dev::dev_mtop(fd, MTREW, 1), 0);
    ASSERT_EQ(dev::dev_close(fd), 0);
}

std::string first_name(int fd) {
    std::vector<std::uint8_t> b(bs);
    if (dev::dev_read(fd, b.data(), b.size()) != bs) return "?";
    return reinterpret_cast<const char*>(b.data() + 92);
}

}  // namespace

TEST(Volume, DeviceKindsByName) {
    struct Case {
        const char* path;
        int current, tape;
        std::int32_t devtype;
    } cases[] = {
        {"/dev/nst0", -1, 1, 0}, {"/dev/rmt/0", 0, 1, 0}, {"/dev/rfd0", -1, 1, devtype_floppy},
        {"/tmp/vol.img", -1, 0, 0}, {"/tmp/vol.img", 1, 1, 0},
    };
    for (const auto& c : cases) {
        std::int32_t devtype = 0;
        EXPECT_EQ(classify(c.path, c.current, devtype), c.tape) << c.path;
        EXPECT_EQ(devtype, c.devtype) << c.path;
    }
    EXPECT_EQ(split_mount("/dev/nst0:2").path, "/dev/nst0");
    EXPECT_EQ(split_mount("/dev/nst0:2").tape_file, 2);
    EXPECT_EQ(split_mount("/tmp/x").tape_file, 0);
    EXPECT_TRUE(answer_is("g", "go"));
    EXPECT_TRUE(answer_is("go", "go"));
    EXPECT_FALSE(answer_is("gone", "go"));
    EXPECT_FALSE(answer_is("", "go"));
}

TEST(Volume, PositioningAtTheWantedDump) {
    qortest::InstallDir inst;
    make_tape(inst, {"alpha", "beta", "gamma"});
    TapeCtl ctl;
    int busy = 0;
    ctl.busy = [&](bool on) { busy += on ? 1 : 0; };
    int fd = dev::dev_open("/dev/nst0", O_RDONLY);
    ASSERT_GE(fd, 0);
    DumpQuery q;
    q.block_size = bs;
    q.name = "gamma";
    EXPECT_EQ(tpe_fle_pos(fd, -1, false, q, ctl), 2);
    EXPECT_EQ(first_name(fd), "gamma");
    EXPECT_GT(busy, 0);
    // By number: identifier 1 is the second dump.
    q.name.clear();
    q.identifier = 1;
    EXPECT_EQ(tpe_fle_pos(fd, -1, false, q, ctl), 1);
    EXPECT_EQ(first_name(fd), "beta");
    EXPECT_EQ(tpe_fle_pos(fd, 1, false, q, ctl), 1);
    EXPECT_EQ(first_name(fd), "beta");
    // The first dump is read from its first block too.
    q.name = "alpha";
    EXPECT_EQ(tpe_fle_pos(fd, -1, false, q, ctl), 0);
    EXPECT_EQ(first_name(fd), "alpha");
    (void)dev::dev_close(fd);
}

TEST(Volume, TheRecordedDataEndsFirst) {
    qortest::InstallDir inst;
    make_tape(inst, {"alpha", "beta"});
    // The end-of-data marker a volume writer leaves behind the last dump.
    int fd = dev::dev_open("/dev/nst0", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dev::dev_mtop(fd, MTFSF, 2), 0);
    std::vector<std::uint8_t> end(bs, 0);
    qor::layout::put_be32(end.data(), 14);
    ASSERT_EQ(dev::dev_write(fd, end.data(), end.size()), bs);
    ASSERT_EQ(dev::dev_close(fd), 0);

    fd = dev::dev_open("/dev/nst0", O_RDONLY);
    ASSERT_GE(fd, 0);
    DumpQuery q;
    q.block_size = bs;
    q.identifier = 3;
    EXPECT_EQ(tpe_fle_pos(fd, -1, false, q, TapeCtl{}), -2);
    EXPECT_EQ(q.identifier, 1);  // two dumps passed: the search goes on on the next volume
    (void)dev::dev_close(fd);
}

TEST(Volume, MountedVolumeIsTheExpectedOne) {
    auto sot = [](std::int32_t version, std::uint32_t reel, std::int32_t size = bs) {
        std::vector<std::uint8_t> b(static_cast<std::size_t>(size), 0);
        qor::layout::put_be32(b.data(), 10);
        qor::layout::put_be32(b.data() + 4, static_cast<std::uint32_t>(size - 8));
        qor::layout::put_be32(b.data() + 8, static_cast<std::uint32_t>(version));
        qor::layout::put_be32(b.data() + 16, reel);
        return b;
    };
    struct Case {
        std::vector<std::uint8_t> block;
        std::int32_t index, stream;  // the mounted volume's index before the change, the stream wanted
        bool accepted, rewind;
        const char* found;  // the numbers the refusal shows, "" not checked
    } cases[] = {
        {sod_block("x", 0x00010002), 1, 1, true, true, ""},    // stream 1, volume 2 as the second volume
        {sod_block("x", 0x00010002), 0, 1, false, false, "1 -- 3"},
        {sod_block("x", 0x00020002), 1, 1, false, false, ""},  // another stream
        {{}, 0, 1, false, false, ""},
        // Record version 5 counts a stream's volumes from 0 and names the stream.
        {sot(5, 0x00000001), 0, 0, true, false, ""},
        {sot(5, 0x00000002), 0, 0, false, false, "0 -- 3"},  // the volume after the one wanted
        {sot(5, 0x00020000), -1, 1, false, false, "2 -- 1"},  // the first volume of another stream
        {sot(5, 0x00010000), -1, 1, true, false, ""},
        {sot(5, 0x00000001, 2 * bs), 0, 0, false, false, ""},  // another block size
        // Version 3 and below count from 1.
        {sot(3, 0x00010003), 1, 1, true, false, ""},
        {sot(3, 0x00000002), 0, 0, true, false, ""},
        {sot(3, 0x00000003), 0, 0, false, false, "0 -- 3"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto c = check_native_volume(cases[i].block, cases[i].index, cases[i].stream, bs);
        EXPECT_EQ(c.accepted, cases[i].accepted) << i;
        EXPECT_EQ(c.rewind, cases[i].rewind) << i;
        if (!c.accepted) {
            EXPECT_EQ(c.expected, std::to_string(cases[i].stream) + " -- " + std::to_string(cases[i].index + 2) + "\a")
                << i;
        }
        if (*cases[i].found) {
            EXPECT_EQ(c.found, cases[i].found) << i;
        }
    }
}
