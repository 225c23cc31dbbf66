// Output devices: classing by name, the disk-file open rules, tape placing
// on a simulated drive, no-rewind names and the simulated end of tape.
#include "common/device.h"
#include "common/layout.h"
#include "engine/tapefile.h"
#include "common/bufseg.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_switches.h"
#include "tests/common/runtest.h"
#include "tests/fixture/ipcguard.h"
#include <sys/wait.h>
#include "tests/common/runtest.h"
#include "tests/fixture/fixture.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qor;
using namespace qor::dump;

namespace {

// Writes tape files of one record each onto the drive; "e" writes the 8-byte
// end-of-data block, a digit string a record of that length.
void record_tape(const std::string& dev, const std::vector<std::string>& files) {
    int fd = dev::dev_open(dev.c_str(), O_RDWR);
    // A fatal assertion leaves just this helper, not the test that called it, so after a failed
    // open the test goes on with whatever the tape holds.
    ASSERT_GE(fd, 0);
    for (const auto& f : files) {
        if (f == "e") {
            unsigned char b[8] = {};
            // The block is the word 14 in its first four bytes and zeros in the other four.
            layout::put_i32(b, 14);
            ASSERT_EQ(dev::dev_write(fd, b, 8), 8);
        } else {
            std::string rec(static_cast<std::size_t>(std::stoi(f)), 'r');
            ASSERT_EQ(dev::dev_write(fd, rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
        }
        // Each record gets its own file mark, so the list {"10", "20"} gives two tape files and
        // leaves the drive behind the second mark, at file number 2.
        ASSERT_EQ(dev::dev_mtop(fd, MTWEOF, 1), 0);
    }
    ASSERT_EQ(dev::dev_close(fd), 0);
}

int file_number(int fd) {
    mtget g{};
    // A function that returns a value can't use the ASSERT macros. On a failed call g stays zeroed
    // and 0 comes back, next to the reported failure.
    EXPECT_EQ(dev::dev_mtget(fd, g), 0);
    return static_cast<int>(g.mt_fileno);
}

TEST(Tapefilepos, PlacesTheTape) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        int type, n, want, at;
    };
    // n is the file asked for: 0 is the start, a positive number counts files from 0, and -1 is
    // behind the recorded data. want is the return value and at the file number the drive then
    // reports, with -9 for "not checked". For example, data file 2 of three gives 2 and 2, while
    // the qic type turns a request for 3 into 4.
    const Case cases[] = {
        {"start only rewinds", {"10", "10"}, devtype_dds, 0, 0, 0},
        {"data file 2", {"10", "10", "10"}, devtype_dds, 2, 2, 2},
        {"qic skips one more file", {"1", "1", "1", "1", "1"}, devtype_qic, 3, 4, 4},
        {"behind the last file", {"10", "20"}, devtype_dds, -1, 2, 2},
        {"blank tape: behind nothing", {}, devtype_dds, -1, 0, 0},
        {"an end-of-data block", {"10", "e"}, devtype_dds, -1, -2, -9},
        {"past the end", {"10"}, devtype_dds, 3, -1, -9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qortest::InstallDir inst;
        // The map must be in place before the drive is opened, since it ties the device name to
        // the image t.img. A fresh directory for each case keeps one case's tape out of the next.
        qortest::write_file(inst / "simtape", "/dev/nst0 t.img\n");
        record_tape("/dev/nst0", c.files);
        int fd = dev::dev_open("/dev/nst0", O_RDWR);
        ASSERT_GE(fd, 0);
        DeviceSettings s;
        s.device_type = c.type;
        s.block_size = 1024;
        // Starting from the open descriptor means that the -1 checked below can come only from
        // tapefilepos writing through the pointer.
        int descriptor = fd;
        EXPECT_EQ(tapefilepos(fd, c.n, s, &descriptor), c.want);
        if (c.at != -9) {
            EXPECT_EQ(file_number(fd), c.at);
        }
        // Running past the end must also invalidate the caller's descriptor. The -2 of the
        // end-of-data case is held to no such rule here.
        if (c.want == -1) {
            EXPECT_EQ(descriptor, -1);
        }
        dev::dev_close(fd);
    }
}

TEST(TapefileLocal, DiskFileRules) {
    qortest::InstallDir inst;
    qortest::load_catalogue();  // refusals are reported through the catalogue
    DeviceSettings plain, over;
    over.overwrite = true;
    std::string existing = inst / "vol1";
    qortest::write_file(existing, "old volume");

    // Without the overwrite switch an existing file is refused before it is touched: no descriptor
    // comes back, the run is to end, and the old content is still there.
    auto refused = tapefile_local(2, existing, plain);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.message, devmsg::file_exists);
    EXPECT_TRUE(refused.end_run);
    EXPECT_EQ(refused.fd, -1);
    EXPECT_EQ(qortest::read_file(existing), "old volume");

    // The same path with the switch on is opened and emptied. A disk file reports tape_flag 0.
    auto truncated = tapefile_local(2, existing, over);
    ASSERT_EQ(truncated.result, 0);
    EXPECT_EQ(truncated.tape_flag, 0);
    EXPECT_EQ(qortest::read_file(existing), "");
    struct stat st;
    ASSERT_EQ(::stat(existing.c_str(), &st), 0);
    // The result keeps the inode in 32 bits, so the value from stat is narrowed the same way
    // before comparing. A wider inode would otherwise never match.
    EXPECT_EQ(truncated.inode, static_cast<std::int32_t>(st.st_ino));
    dev::dev_close(truncated.fd);

    std::string fresh = inst / "vol2";
    auto created = tapefile_local(2, fresh, plain);
    ASSERT_EQ(created.result, 0);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so the new volume must have
    // exactly owner read and write and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(created.inode, static_cast<std::int32_t>(st.st_ino));
    EXPECT_EQ(created.device_no, static_cast<std::int32_t>(st.st_dev));
    dev::dev_close(created.fd);

    auto dir = tapefile_local(2, inst.path(), plain);
    EXPECT_EQ(dir.message, devmsg::is_directory);
    EXPECT_TRUE(dir.end_run);

    // A named pipe output needs no overwrite switch.
    std::string fifo = inst / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read end has to be open first: opening a pipe for writing waits until there is a reader.
    // O_NONBLOCK lets this open return although no writer exists yet.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto piped = tapefile_local(2, fifo, plain);
    EXPECT_EQ(piped.result, 0);
    dev::dev_close(piped.fd);
    ::close(reader);

    // Reading (a tape copy source) never creates or truncates.
    auto missing = tapefile_local(3, inst / "none", over);
    // The overwrite switch is on here on purpose: even then a missing source must fail with ENOENT
    // and leave no new file behind.
    EXPECT_EQ(missing.result, -1);
    EXPECT_EQ(missing.err, ENOENT);
    EXPECT_NE(::access((inst / "none").c_str(), F_OK), 0);
}

TEST(TapefileLocal, TapesStartFilesAndAppend) {
    qortest::InstallDir inst;
    qortest::load_catalogue();  // refusals are reported through the catalogue
    qortest::write_file(inst / "simtape",
                        "/dev/nst0 t.img\n/dev/rfd0 f.img block=512\n/dev/nst1 p.img protect\n");
    record_tape("/dev/nst0", {"10", "10", "10"});
    DeviceSettings s;
    s.block_size = 1024;

    // A number after the device name is a tape file to start at. "/dev/nst0/1" is split into the
    // device "/dev/nst0" and file 1, and the drive really stands there, not merely the returned
    // field.
    auto numbered = tapefile_local(2, "/dev/nst0/1", s);
    ASSERT_EQ(numbered.result, 0);
    EXPECT_EQ(numbered.device, "/dev/nst0");
    EXPECT_EQ(numbered.tape_flag, 1);
    EXPECT_EQ(numbered.file_number, 1);
    EXPECT_EQ(file_number(numbered.fd), 1);
    EXPECT_EQ(tapeopen, 2);
    dev::dev_close(numbered.fd);

    DeviceSettings app = s;
    // Appending goes behind the last recorded file. With files 0, 1 and 2 on the tape the new one
    // is number 3.
    app.append = true;
    auto appended = tapefile_local(2, "/dev/nst0", app);
    ASSERT_EQ(appended.result, 0);
    EXPECT_EQ(appended.file_number, 3);
    EXPECT_EQ(file_number(appended.fd), 3);
    dev::dev_close(appended.fd);

    // The file suffix that a tape accepts is refused on a floppy device, and that refusal ends the
    // run.
    auto floppy = tapefile_local(2, "/dev/rfd0/2", s);
    EXPECT_EQ(floppy.message, devmsg::floppy_file_number);
    EXPECT_TRUE(floppy.end_run);

    // A write-protected tape fails too, but with an errno and end_run false. Callers must
    // therefore look at end_run and not take every -1 as the end of the run.
    auto prot = tapefile_local(2, "/dev/nst1", s);
    EXPECT_EQ(prot.result, -1);
    EXPECT_EQ(prot.err, EACCES);
    EXPECT_FALSE(prot.end_run);
}

TEST(DeviceNames, ClassesAndNoRewind) {
    EXPECT_EQ(classify_device("/dev/rfd0"), DeviceClass::floppy);
    EXPECT_EQ(classify_device("/dev/st0"), DeviceClass::tape);
    EXPECT_EQ(classify_device("/tmp/dump1"), DeviceClass::disk);
    struct Case {
        const char* name;
        int type, want;
    };
    // The device type can outweigh the name: "/dev/st0" gives 0 as a dds device and 1 as a floppy.
    // Names without a /dev path, such as ":host" and "@x", give 1 as well.
    const Case cases[] = {
        {"/dev/rmt0n", devtype_dds, 1}, {"/dev/rmt0", devtype_dds, 0},   {"/dev/nst0", devtype_dds, 1},
        {":host", devtype_dds, 1},      {"@x", devtype_dds, 1},          {"/dev/st0", devtype_dds, 0},
        {"/dev/st0", devtype_floppy, 1}, {"/dev/rmt/0hn", devtype_dds, 1}, {"/dev/rmt/0.1", devtype_dds, 1},
        {"/dev/rmt/0h", devtype_dds, 0}, {"/dev/rmtn/0hx", devtype_dds, 1}, {"/dev/rn1", devtype_dds, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(is_no_rew(c.name, c.type), c.want) << c.name;
    // The second argument limits the search to that many characters. The slashes of "/dev/rmt/0"
    // are at 0, 4 and 8, so a length of 8 covers indexes 0 to 7 and finds 4. No slash gives -1.
    EXPECT_EQ(find_last_slash("/dev/rmt/0", 10), 8);
    EXPECT_EQ(find_last_slash("/dev/rmt/0", 8), 4);
    EXPECT_EQ(find_last_slash("abc", 3), -1);
}

TEST(DeviceNames, FakeEndOfTapeAndMediumSizes) {
    setenv("FAKE_EOT0", "3", 1);
    setenv("FAKE_EOT1", "100", 1);
    // An inherited FAKE_EOT2 would spoil the check that an unset variable reads as -1.
    unsetenv("FAKE_EOT2");
    std::array<int, fake_eot_count> t{};
    fake_eot_vals(t);
    // The values are already in t. Removing the variables keeps later tests in this process from
    // meeting a simulated end of tape.
    unsetenv("FAKE_EOT0");
    unsetenv("FAKE_EOT1");
    EXPECT_EQ(t[0], 3);
    EXPECT_EQ(t[1], 100);
    EXPECT_EQ(t[2], -1);
    // The limit is reached at equality: with t[0] at 3, a count of 2 gives 0 and a count of 3
    // gives 1. The -1 of an unset variable gives 0 even at 1000.
    EXPECT_EQ(fake_eot_now(5, t[0], 2), 0);
    EXPECT_EQ(fake_eot_now(5, t[0], 3), 1);
    EXPECT_EQ(fake_eot_now(0, t[2], 1000), 0);
    const double sizes[] = {150, 2100, 40000, 41, 1, 40000, 0};
    for (int code = 0; code < 7; ++code) EXPECT_EQ(medium_size(code), sizes[code]) << code;
}

}  // namespace

namespace {

// Passed to kvlgetallocsm as the callback that fills in the switches of the new main segment.
void tapefile_switches(std::uint8_t* s) {
    qor::sm1f::tape_block.set(s, 1024);
    qor::sm1f::device_type.set(s, devtype_dds);
    qor::sm1f::run_id_copy.set(s, 0);
}

}  // namespace

// The run's opener keeps what it opened in the main and buffer segments;
// a refusal ends the run.
TEST(Tapefile, RunOpenerRecordsTheDeviceAndEndsOnRefusals) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    qortest::write_file(inst / "simtape", "/dev/nst0 t.img\n");
    record_tape("/dev/nst0", {"10", "10", "10"});
    // The process id keeps parallel test processes apart, and the last digit keeps this test apart
    // from the next one, which adds 6.
    const int run = getpid() * 10 + 5;
    qor::dump::RunObjectsGuard guard;
    kvlgetallocsm(run, tapefile_switches);
    // The opener's results go into the header of the buffer segment, so a plain vector of header
    // size is enough here.
    std::vector<std::uint8_t> seg(qor::bufseg::kHeaderSize);

    ASSERT_EQ(tapefile(2, "/dev/nst0/2", seg.data()), 0);
    EXPECT_EQ(qor::sm1f::tape_device.get(sm1), 1);
    EXPECT_EQ(qor::bufseg::tape_file.get(seg.data()), 2);
    int fd = qor::bufseg::device_fd.get(seg.data());
    EXPECT_EQ(file_number(fd), 2);
    dev::dev_close(fd);

    std::string vol = inst / "vol";
    // The second open reuses both segments, so tape_device has to fall back from 1 to 0. A flag
    // left over from the tape would be caught below.
    ASSERT_EQ(tapefile(2, vol, seg.data()), 0);
    struct stat st;
    ASSERT_EQ(::stat(vol.c_str(), &st), 0);
    EXPECT_EQ(qor::sm1f::tape_device.get(sm1), 0);
    // The inode is read by its raw offset, which also fixes the place of this word in the main
    // segment.
    EXPECT_EQ(qor::layout::Field<std::int32_t>{43492}.get(sm1), static_cast<std::int32_t>(st.st_ino));
    ::close(qor::bufseg::device_fd.get(seg.data()));

    // A refusal ends the calling process, so the call needs a child. The volume exists since the
    // open above, and no overwrite switch is set.
    qortest::Children kids;
    pid_t child = kids.spawn([&] {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        (void)tapefile(2, vol, seg.data());  // exists, no overwrite switch
        // Reached only if tapefile returns. The status 255 expected below therefore shows that the
        // process ended inside the call.
        return 0;
    });
    int status = kids.wait(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
}

// The unit table and the check of devices the operator names.
TEST(Tapefile, UnitTableAndNamedDevices) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    qortest::write_file(inst / "simtape", "/dev/nst0 t.img\n/dev/nst1 u.img\n");
    qortest::write_file(inst / "plain", "x");
    const int run = getpid() * 10 + 6;
    qor::dump::RunObjectsGuard guard;
    kvlgetallocsm(run, tapefile_switches);
    using F = qor::layout::Field<std::int32_t>;
    // Unit entries are 44 bytes long and start at 6172, with the status word at +40. For unit 1
    // that is 6172 + 44 + 40 = 6256.
    auto status = [](int i) { return F{6172 + 44 * static_cast<std::size_t>(i) + 40}.get(sm1); };

    struct Case {
        std::string device;
        int is_file, error;
    };
    // Held open through the whole loop so that get_device meets a drive in use and reports EBUSY.
    int busy = dev::dev_open("/dev/nst1", O_RDONLY);
    ASSERT_GE(busy, 0);
    const Case cases[] = {
        {inst / "new-volume", 1, 0},  // made as a disk file
        {inst / "plain", 1, 0},
        {"/dev/nst0", 0, 0},          // a (simulated) tape drive
        {"/dev/nst1", 0, EBUSY},
        {inst.path(), 0, -1},         // a directory
    };
    for (const auto& c : cases) {
        std::string name;
        // Neither -9 is an expected result, so an output that get_device leaves unset shows up as
        // a failure.
        int is_file = -9, error = -9;
        get_device({"", c.device}, name, is_file, error);
        EXPECT_EQ(is_file, c.is_file) << c.device;
        EXPECT_EQ(error, c.error) << c.device;
        // The name is handed back for a busy drive as well, since EBUSY is positive. Only the -1
        // of the directory leaves it unchecked.
        if (c.error >= 0) {
            EXPECT_EQ(name, c.device);
        }
    }
    dev::dev_close(busy);
    struct stat st;
    ASSERT_EQ(::stat((inst / "new-volume").c_str(), &st), 0);
    // Checking a path that does not exist has a side effect: the file is created, readable and
    // writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    qor::sm1f::drives.set(sm1, 1);
    inituntstat();
    EXPECT_EQ(status(0), unit::in_use);
    // Adding unit 1 raises the drive count from 1 to 2 and marks the entry in use, but does not
    // make it the current unit.
    updunitstat(1, "/dev/nst0");
    EXPECT_EQ(qor::sm1f::drives.get(sm1), 2);
    EXPECT_EQ(status(1), unit::in_use);
    EXPECT_EQ(F{43500}.get(sm1), 0);  // the current unit stays
    std::string name;
    int is_file = 0, error = 0;
    F{6172 + 44 * 2 + 32}.set(sm1, -1);
    chkpremount(2, name, is_file, error);  // beyond the table in use
    EXPECT_EQ(error, -1);
    // Moving to a premounted unit does three things at once: it returns the device name, makes
    // unit 1 current and marks the unit left behind, 0, as finished.
    chkpremount(1, name, is_file, error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(name, "/dev/nst0");
    EXPECT_EQ(F{43500}.get(sm1), 1);
    EXPECT_EQ(status(0), unit::finished);
}
