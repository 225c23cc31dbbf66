// The simulated tape drive behind the device layer: each case is a sequence
// of driver calls with the result, errno and position the Linux tape driver
// gives for them.
#include "common/device.h"
#include "common/simtape.h"
#include "tests/fixture/fixture.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace qor;

namespace {

// The last two are checks on an open drive and compare no return value; the others are calls whose
// result is compared with the step's want.
enum class Op { open_rw, open_ro, close, write, read, mt, stat_bits, fstat_chr };

// Trailing fields may be left out. For example {Op::write, 0, 100, 0, 100, 0, 0, 1} writes 100
// bytes to device 0, wants 100 back with no error, and expects to stand in file 0 at block 1.
struct Step {
    Op op;
    int dev = 0;      // index into the case's device names
    long arg = 0;     // bytes to write / buffer size / mt count
    short mtop = 0;   // for Op::mt
    long want = 0;    // result (Op::stat_bits: the bits that must be set)
    long err = 0;     // errno when want is -1 (stat_bits: the bits that must be clear)
    // The file number switches the check for both fields, so a step that gives a file must give
    // the block too.
    int file = -9, block = -9;  // position after the step, -9 = not checked
};

struct Case {
    const char* name;
    // A line holds the device name, the image and options. Two names may share one image, so a
    // tape can be written through a good drive and read through a faulty one. With eio=0:1 block 1
    // of file 0 fails on every try shown; with eio=0:1:2 it fails twice and the third try
    // succeeds.
    std::vector<std::string> map;  // lines of the simtape map (image relative)
    // Steps share one tape position, so their order matters. A failed read still passes the bad
    // block: with eio=0:1 the second read gives EIO at block 2 and the next returns the third
    // record. A failed write stays where it was.
    std::vector<Step> steps;
    // Closing right after a write adds a mark, hence the final "m" in many cases. Rewinding first
    // leaves none, as in the 512-byte case.
    std::vector<std::string> image;  // expected image: "m" or the record length
};

// Masks for mt_gstat with the values of the system's GMT_ macros. A stat_bits step uses them in
// pairs: a new empty tape must show BOT, ONL and EOD, and must not show EOFB.
constexpr long BOT = 0x40000000, EOFB = 0x80000000L, EOD = 0x08000000, EOT = 0x20000000, WP = 0x04000000,
               ONL = 0x01000000;

// In the first case two writes reach block 2 of file 0, and the mark moves the position to file 1,
// block 0. The rewinding name starts at 0:0 when opened again. A read that meets a mark returns 0
// and steps over it, so the following read gives the 50-byte record. In the damaged fixed-block
// case a 2048-byte read first returns the 1024 good bytes before the bad block; the error comes
// with the next read.
const std::vector<Case> cases = {
    {"records, marks and close",
     {"/dev/st0 t.img"},
     {{Op::open_rw}, {Op::stat_bits, 0, 0, 0, BOT | ONL | EOD, EOFB},
      {Op::write, 0, 100, 0, 100, 0, 0, 1}, {Op::write, 0, 200, 0, 200, 0, 0, 2},
      {Op::mt, 0, 1, MTWEOF, 0, 0, 1, 0}, {Op::write, 0, 50, 0, 50, 0, 1, 1},
      {Op::close}, {Op::open_ro, 0, 0, 0, 0, 0, 0, 0},
      {Op::read, 0, 4096, 0, 100, 0, 0, 1}, {Op::read, 0, 4096, 0, 200, 0, 0, 2},
      {Op::read, 0, 4096, 0, 0, 0, 1, 0}, {Op::stat_bits, 0, 0, 0, EOFB | ONL, BOT},
      {Op::read, 0, 4096, 0, 50, 0, 1, 1}, {Op::read, 0, 4096, 0, 0, 0, 2, 0},
      {Op::read, 0, 4096, 0, 0, 0, 2, 0}, {Op::stat_bits, 0, 0, 0, EOD, 0},
      {Op::fstat_chr}, {Op::close}},
     {"100", "200", "m", "50", "m"}},
    {"no-rewind name keeps its place",
     {"/dev/nst0 t.img"},
     {{Op::open_rw}, {Op::write, 0, 10, 0, 10}, {Op::close}, {Op::open_rw, 0, 0, 0, 0, 0, 1, 0},
      {Op::write, 0, 20, 0, 20, 0, 1, 1}, {Op::close}, {Op::open_ro, 0, 0, 0, 0, 0, 2, 0},
      {Op::mt, 0, 1, MTREW, 0, 0, 0, 0}, {Op::close}},
     {"10", "m", "20", "m"}},
    {"mid-tape write discards the rest",
     {"/dev/st0 t.img"},
     {{Op::open_rw}, {Op::write, 0, 1, 0, 1}, {Op::write, 0, 2, 0, 2}, {Op::write, 0, 3, 0, 3},
      {Op::mt, 0, 1, MTWEOF}, {Op::write, 0, 4, 0, 4}, {Op::mt, 0, 1, MTREW, 0, 0, 0, 0},
      {Op::mt, 0, 1, MTFSR, 0, 0, 0, 1}, {Op::write, 0, 9, 0, 9, 0, 0, 2}, {Op::close}},
     {"1", "9", "m"}},
    {"spacing by files and records",
     {"/dev/st0 t.img"},
     {{Op::open_rw}, {Op::write, 0, 1, 0, 1}, {Op::write, 0, 2, 0, 2}, {Op::mt, 0, 1, MTWEOF},
      {Op::write, 0, 3, 0, 3}, {Op::write, 0, 4, 0, 4}, {Op::write, 0, 5, 0, 5}, {Op::mt, 0, 1, MTWEOF},
      {Op::mt, 0, 1, MTREW, 0, 0, 0, 0}, {Op::mt, 0, 1, MTBSR, -1, EIO, 0, 0},
      {Op::mt, 0, 1, MTFSF, 0, 0, 1, 0}, {Op::mt, 0, 2, MTFSR, 0, 0, 1, 2},
      {Op::mt, 0, 1, MTBSR, 0, 0, 1, 1}, {Op::read, 0, 64, 0, 4, 0, 1, 2},
      {Op::mt, 0, 1, MTBSF, 0, 0, 0, 2}, {Op::mt, 0, 1, MTFSR, -1, EIO, 0, 2},
      {Op::mt, 0, 2, MTFSF, 0, 0, 2, 0}, {Op::mt, 0, 1, MTFSF, -1, EIO},
      {Op::mt, 0, 1, MTNOP, 0, 0, 2, 0}, {Op::close}},
     {"1", "2", "m", "3", "4", "5", "m"}},
    {"fixed 512-byte blocks",
     {"/dev/st0 t.img block=512"},
     {{Op::open_rw}, {Op::write, 0, 1024, 0, 1024, 0, 0, 2}, {Op::write, 0, 100, 0, -1, EINVAL, 0, 2},
      {Op::mt, 0, 1, MTREW}, {Op::read, 0, 512, 0, 512, 0, 0, 1}, {Op::read, 0, 2048, 0, 512, 0, 0, 2},
      {Op::close}},
     {"512", "512"}},
    {"end of medium as ENOSPC",
     {"/dev/st0 t.img capacity=1000"},
     {{Op::open_rw}, {Op::write, 0, 600, 0, 600}, {Op::write, 0, 600, 0, -1, ENOSPC, 0, 1},
      {Op::write, 0, 400, 0, 400, 0, 0, 2}, {Op::stat_bits, 0, 0, 0, EOT, 0}, {Op::close}},
     {"600", "400", "m"}},
    {"end of medium as ENXIO",
     {"/dev/st0 t.img capacity=100 eom=enxio"},
     {{Op::open_rw}, {Op::write, 0, 101, 0, -1, ENXIO}, {Op::close}},
     {}},
    {"end of medium as a zero write",
     {"/dev/st0 t.img capacity=100 eom=zero"},
     {{Op::open_rw}, {Op::write, 0, 60, 0, 60}, {Op::write, 0, 60, 0, 0, 0, 0, 1}, {Op::close}},
     {"60", "m"}},
    {"write-protected medium",
     {"/dev/st0 t.img protect"},
     {{Op::open_rw, 0, 0, 0, -1, EACCES}, {Op::open_ro}, {Op::stat_bits, 0, 0, 0, WP | ONL, 0},
      {Op::mt, 0, 1, MTWEOF, -1, EACCES}, {Op::close}},
     {}},
    {"injected errors at a block",
     {"/dev/st0 t.img", "/dev/st1 t.img eio=0:1"},
     {{Op::open_rw}, {Op::write, 0, 7, 0, 7}, {Op::write, 0, 8, 0, 8}, {Op::write, 0, 9, 0, 9}, {Op::close},
      {Op::open_ro, 1}, {Op::read, 1, 64, 0, 7}, {Op::read, 1, 64, 0, -1, EIO, 0, 2},
      {Op::read, 1, 64, 0, 9, 0, 0, 3}, {Op::close, 1}, {Op::open_rw, 1}, {Op::write, 1, 5, 0, 5},
      {Op::write, 1, 5, 0, -1, EIO, 0, 1}, {Op::close, 1}},
     {"5", "m"}},
    {"transient error, also across opens",
     {"/dev/st0 t.img", "/dev/st1 t.img eio=0:1:2"},
     {{Op::open_rw}, {Op::write, 0, 7, 0, 7}, {Op::write, 0, 8, 0, 8}, {Op::write, 0, 9, 0, 9}, {Op::close},
      {Op::open_ro, 1}, {Op::read, 1, 64, 0, 7}, {Op::read, 1, 64, 0, -1, EIO, 0, 2}, {Op::close, 1},
      {Op::open_ro, 1}, {Op::read, 1, 64, 0, 7}, {Op::read, 1, 64, 0, -1, EIO, 0, 2}, {Op::close, 1},
      {Op::open_ro, 1}, {Op::read, 1, 64, 0, 7}, {Op::read, 1, 64, 0, 8, 0, 0, 2}, {Op::read, 1, 64, 0, 9},
      {Op::close, 1}},
     {"7", "8", "9", "m"}},
    {"damaged fixed block ends the read",
     {"/dev/st0 t.img block=512", "/dev/st1 t.img block=512 eio=0:2:1"},
     {{Op::open_rw}, {Op::write, 0, 2048, 0, 2048}, {Op::close}, {Op::open_ro, 1},
      {Op::read, 1, 2048, 0, 1024, 0, 0, 2}, {Op::read, 1, 2048, 0, -1, EIO, 0, 3},
      {Op::mt, 1, 1, MTBSR, 0, 0, 0, 2}, {Op::read, 1, 2048, 0, 1024, 0, 0, 4}, {Op::close, 1}},
     {"512", "512", "512", "512", "m"}},
    {"second open of a busy drive",
     {"/dev/st0 t.img", "/dev/nst0 t.img"},
     {{Op::open_rw}, {Op::open_ro, 1, 0, 0, -1, EBUSY}, {Op::close}},
     {}},
    {"off-line and a short buffer",
     {"/dev/st0 t.img"},
     {{Op::open_rw}, {Op::write, 0, 300, 0, 300}, {Op::mt, 0, 1, MTREW},
      {Op::read, 0, 100, 0, -1, ENOMEM, 0, 0}, {Op::mt, 0, 1, MTOFFL, 0, 0, 0, 0},
      {Op::stat_bits, 0, 0, 0, 0, ONL}, {Op::read, 0, 1000, 0, -1, EIO}, {Op::close}},
     {"300"}},
};

// Keeps the listed test names short: the case name says what it is.
void PrintTo(const Case& c, std::ostream* os) { *os << c.steps.size() << " steps"; }

class SimTape : public ::testing::TestWithParam<Case> {};

// Runs one table row: writes the map into a new install directory, plays the steps through the
// device layer, then compares the image on disk. The image is read last because closing a drive
// can still add a mark.
TEST_P(SimTape, BehavesAsTheTapeDriver) {
    const Case& c = GetParam();
    qortest::InstallDir inst;
    std::string map;
    std::vector<std::string> names;
    for (auto& l : c.map) {
        map += l + "\n";
        // The name ends at the first space: "/dev/st0 t.img block=512" gives "/dev/st0". Its index
        // in this list is the dev number of a step.
        names.push_back(l.substr(0, l.find(' ')));
    }
    qortest::write_file(inst / "simtape", map);
    // There is room for two devices and dev is not range-checked, so a case with a third map line
    // needs a larger array.
    int fds[2] = {-1, -1};
    // The largest transfer in the table is 4096 bytes; a step must not ask for more than this
    // buffer holds. Only lengths are compared, so the content does not matter.
    std::vector<char> buf(8192, 'x');
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        long r = 0;
        // Cleared so that an error number left by an earlier step cannot satisfy this one.
        errno = 0;
        switch (s.op) {
        case Op::open_rw:
        case Op::open_ro: {
            int fd = dev::dev_open(names[s.dev].c_str(), s.op == Op::open_rw ? O_RDWR : O_RDONLY);
            // A refused open leaves the slot at -1, which also turns off the position check below.
            if (fd >= 0) fds[s.dev] = fd;
            // Descriptor numbers vary, so success becomes 0, the default want of a step.
            r = fd < 0 ? -1 : 0;
            break;
        }
        // Emptying the slot keeps the position check and the final clean-up away from a closed
        // descriptor.
        case Op::close: r = dev::dev_close(fds[s.dev]); fds[s.dev] = -1; break;
        case Op::write: r = dev::dev_write(fds[s.dev], buf.data(), static_cast<std::size_t>(s.arg)); break;
        case Op::read: r = dev::dev_read(fds[s.dev], buf.data(), static_cast<std::size_t>(s.arg)); break;
        case Op::mt: r = dev::dev_mtop(fds[s.dev], s.mtop, static_cast<int>(s.arg)); break;
        case Op::stat_bits: {
            mtget g{};
            ASSERT_EQ(dev::dev_mtget(fds[s.dev], g), 0);
            EXPECT_EQ(g.mt_gstat & s.want, s.want);
            EXPECT_EQ(g.mt_gstat & s.err, 0);
            // Skips the comparisons after the switch, since want and err hold bit masks here and
            // not a result.
            continue;
        }
        case Op::fstat_chr: {
            struct stat st;
            ASSERT_EQ(dev::dev_fstat(fds[s.dev], st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode));
            // The simulated drive must look like a character device and refuse to seek; tape
            // position changes only through reads, writes and tape operations.
            EXPECT_EQ(dev::dev_lseek(fds[s.dev], 0, SEEK_SET), -1);
            continue;
        }
        }
        EXPECT_EQ(r, s.want);
        // A successful call may leave any value in errno, so it is looked at only after a failure.
        if (s.want == -1) {
            EXPECT_EQ(errno, s.err);
        }
        if (s.file != -9 && fds[s.dev] >= 0) {
            mtget g{};
            ASSERT_EQ(dev::dev_mtget(fds[s.dev], g), 0);
            EXPECT_EQ(g.mt_fileno, s.file);
            EXPECT_EQ(g.mt_blkno, s.block);
        }
    }
    // Catches a drive still open, such as one whose open was expected to fail but did not.
    for (int fd : fds)
        if (fd >= 0) dev::dev_close(fd);
    auto img = simtape::read_image(inst / "t.img");
    // Cases in which nothing reaches the tape expect an empty list, and the image must still be
    // reported as readable for them.
    ASSERT_TRUE(img.ok);
    std::vector<std::string> got;
    // A record is reduced to its length and a mark to "m", so a 100-byte record, a mark and a
    // 50-byte record become "100", "m", "50".
    for (auto& it : img.items) got.push_back(it.mark ? "m" : std::to_string(it.data.size()));
    EXPECT_EQ(got, c.image);
}

// Test names may hold only letters, digits and underscores, so "fixed 512-byte blocks" becomes
// "fixed_512_byte_blocks". They must also be unique: two case names that differ only in
// punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Cases, SimTape, ::testing::ValuesIn(cases), [](const auto& info) {
    std::string n;
    for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
});

// The inspection tool prints records and marks of an image.
TEST(SimTapeTool, PrintsRecordsAndMarks) {
    qortest::InstallDir inst;
    // The no-rewind name keeps the position after close. The close adds a mark behind the record,
    // which is why the tool reports position 1:0 at the end.
    qortest::write_file(inst / "simtape", "/dev/nst0 t.img\n");
    int fd = dev::dev_open("/dev/nst0", O_WRONLY);
    ASSERT_GE(fd, 0);
    const unsigned char rec[3] = {0xde, 0xad, 0x01};
    ASSERT_EQ(dev::dev_write(fd, rec, 3), 3);
    ASSERT_EQ(dev::dev_close(fd), 0);
    auto r = qortest::run(inst.program("qortapeimage"), {inst / "t.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0:0 record 3 de ad 01\n0 mark\nend of data\nposition 1:0\n");
}

// A name that the map does not list is an ordinary file.
TEST(SimTapeTool, UnlistedNamesAreFiles) {
    qortest::InstallDir inst;
    std::string p = inst / "plain";
    int fd = dev::dev_open(p.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The three bytes must then reach the file as they are, with no record framing and no mark
    // added on close.
    EXPECT_FALSE(dev::dev_is_simulated(fd));
    EXPECT_EQ(dev::dev_write(fd, "abc", 3), 3);
    EXPECT_EQ(dev::dev_close(fd), 0);
    EXPECT_EQ(qortest::read_file(p), "abc");
}

// Relative names of a device list are the caller's; a drive of the map keeps
// the name the map gives it.
TEST(DeviceList, RelativeNamesAreTakenFromTheCallersDirectory) {
    qortest::InstallDir inst;
    qortest::write_file(inst / "simtape", "tape0 t.img\n");
    struct Case {
        const char* dir;
        const char* list;
        const char* want;
    } cases[] = {
        {"/home/op", "rel.vol", "/home/op/rel.vol"},
        {"/home/op", "/abs.vol  sub/b.vol", "/abs.vol /home/op/sub/b.vol"},
        {"/", "rel.vol", "/rel.vol"},
        {"/home/op", "tape0 rel.vol", "tape0 /home/op/rel.vol"},
        {"", "rel.vol", "rel.vol"},
    };
    // The table also fixes the joining: "/" gives "/rel.vol" with a single slash, two spaces
    // between names become one, and an empty directory leaves a relative name unchanged.
    for (const auto& c : cases) EXPECT_EQ(dev::devices_from(c.dir, c.list), c.want) << c.dir << " " << c.list;
}

}  // namespace
