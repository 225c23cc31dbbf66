/*
 * Hands blocks to detect_format and checks what it makes of them: the format code, its text, the
 * message number and the flags. Some blocks are real archives, written by tar and cpio through a
 * shell in a temporary directory, so both tools must be installed; the others are built by hand
 * from a record header or plain text. Most checks go through detect(), which sets just the block
 * and the run's tape block size. Those on byte order and restart fill a DetectInput themselves.
 */
#include "mtload/format_detect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/layout.h"
#include "tests/fixture/fixture.h"

using namespace qor;
using namespace qor::restore;
using qortest::TempDir;

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

qortest::RunOptions opts(const TempDir& dir) {
    qortest::RunOptions o;
    o.cwd = dir.path();
    return o;
}

// Runs a shell line in `dir` and returns the file it wrote there.
std::vector<std::uint8_t> made_by(const TempDir& dir, const std::string& line, const std::string& out) {
    // The line runs with `dir` as its working directory, so its file names are relative to it. For
    // a pipeline the status is that of its last command, here cpio.
    auto r = qortest::run("/bin/sh", {"-c", line}, opts(dir));
    EXPECT_EQ(r.status, 0) << line << ": " << r.err;
    return bytes(qortest::read_file(dir / out));
}

// The size must be at least 8, as the two big-endian words are written without a check. The length
// is only stated in the header and need not match the size.
std::vector<std::uint8_t> record(std::uint32_t type, std::uint32_t length, std::size_t size) {
    std::vector<std::uint8_t> b(size, 0xAA);  // no accidental tar magic
    qor::layout::put_be32(b.data(), type);
    qor::layout::put_be32(b.data() + 4, length);
    return b;
}

Detection detect(const std::vector<std::uint8_t>& b, std::int32_t tape_block = 32768) {
    DetectInput in;
    in.block = b;
    in.tape_block = tape_block;
    return detect_format(in);
}

}  // namespace

TEST(FormatDetect, ArchivesWrittenByTheUsualTools) {
    TempDir dir("qordet");
    qortest::write_file(dir / "member", std::string(3000, 'm'));
    // The code alone does not tell the tar variants apart; v7 shares fmt_tar with the others and
    // differs in the text.
    struct Case {
        const char* line;
        std::int32_t code;
        const char* text;
    } cases[] = {
        {"tar --format=gnu -cf out member", fmt_tar, "TAR"},
        {"tar --format=ustar -cf out member", fmt_tar, "TAR"},
        {"tar --format=v7 -cf out member", fmt_tar, "TAR - non-posix w/nulls"},
        {"echo member | cpio -o -H bin > out 2>/dev/null", fmt_cpio_swapped, "backwards CPIO"},
        {"echo member | cpio -o -H odc > out 2>/dev/null", fmt_cpio_ascii, "CPIOC"},
    };
    for (const auto& c : cases) {
        auto block = made_by(dir, c.line, "out");
        ASSERT_GE(block.size(), 512u) << c.line;
        auto d = detect(block);
        EXPECT_TRUE(d.recognised) << c.line;
        EXPECT_EQ(d.code, c.code) << c.line;
        EXPECT_EQ(d.text, c.text) << c.line;
        EXPECT_FALSE(d.skip_label) << c.line;
    }
    // Read in the other byte order, the swapped binary cpio is the plain one.
    auto bin = made_by(dir, "echo member | cpio -o -H bin > out 2>/dev/null", "out");
    DetectInput in;
    in.block = bin;
    in.cpio_order = 1;
    EXPECT_EQ(detect_format(in).text, "CPIO");
}

TEST(FormatDetect, TarNeedsAWholeHeader) {
    TempDir dir("qordet");
    qortest::write_file(dir / "member", "x");
    auto block = made_by(dir, "tar --format=ustar -cf out member", "out");
    // The magic at offset 257 is still inside the 400 bytes, so it is the length that rules tar
    // out. Another verdict would be accepted.
    block.resize(400);
    auto d = detect(block);
    EXPECT_FALSE(d.recognised && d.code == fmt_tar);

    std::vector<std::uint8_t> blanks(512, 'a');
    // Four blanks at the magic's place are enough, although the checksum field holds only letters;
    // the zero bytes tried next get no such leniency.
    std::fill_n(blanks.begin() + 257, 4, ' ');
    EXPECT_EQ(detect(blanks).text, "TAR - non-posix");
    // Nulls where the magic would be: an old tar header only when it is
    // named and its checksum holds.
    std::vector<std::uint8_t> nuls(512, 'a');
    std::fill_n(nuls.begin() + 257, 4, 0);
    EXPECT_FALSE(detect(nuls).recognised) << "a bad checksum";
    auto v7 = made_by(dir, "tar --format=v7 -cf v7 member", "v7");
    EXPECT_EQ(detect(v7).text, "TAR - non-posix w/nulls");
    // The name field of a tar header is its first 100 bytes.
    std::fill_n(v7.begin(), 100, 0);
    EXPECT_FALSE(detect(v7).recognised) << "no name";
    EXPECT_FALSE(detect(std::vector<std::uint8_t>(10240, 0)).recognised) << "zero bytes";
}

TEST(FormatDetect, NativeRecordsAndLabels) {
    // A start-of-tape record fills the tape block when its length and the 8-byte header add up to
    // it: 32760 + 8 = 32768. The same block in a run with 16384 is therefore not recognised.
    struct Case {
        std::vector<std::uint8_t> block;
        std::int32_t tape_block;
        bool recognised;
        std::int32_t code;
        int message;
        bool skip;
    } cases[] = {
        {record(1, 148, 32768), 32768, true, fmt_native, msg_native_volume, false},
        {record(63, 16, 32768), 32768, true, fmt_native, msg_native_volume, false},
        {record(10, 32760, 32768), 32768, true, fmt_native, msg_native_volume, false},
        // A start-of-tape block counts only when it fills the run's tape block.
        {record(10, 32760, 32768), 16384, false, 0, 0, false},
        {record(62, 40, 512), 32768, true, fmt_native, msg_native_index, false},
        {bytes("VOL1HDR                                                        "), 32768, true, fmt_label, 0, true},
        {bytes("ANSII standard label not yet implemented, really"), 32768, true, fmt_label, 0, true},
        {bytes("just some text that is no volume"), 32768, false, 0, 0, false},
        {{}, 32768, false, 0, 0, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto d = detect(c.block, c.tape_block);
        EXPECT_EQ(d.recognised, c.recognised) << i;
        // Rows that are not recognised leave the code unchecked; message and skip are compared for
        // every row.
        if (c.recognised) {
            EXPECT_EQ(d.code, c.code) << i;
        }
        EXPECT_EQ(d.message, c.message) << i;
        EXPECT_EQ(d.skip_label, c.skip) << i;
    }
    EXPECT_TRUE(detect(record(62, 40, 512)).index_file);
    EXPECT_TRUE(detect(bytes("VOL1xxxx")).label_seen);
    EXPECT_EQ(detect(bytes("just text")).text, "UNKNOWN");
}

TEST(FormatDetect, RestartExaminesFromTheWantedOffset) {
    // A file status record 100 bytes into the block is the own format only
    // when the run was restarted there.
    std::vector<std::uint8_t> block(2048, 0xAA);
    qor::layout::put_be32(block.data() + 100, 2);
    qor::layout::put_be32(block.data() + 104, 60);
    DetectInput in;
    in.block = block;
    in.restarted = true;
    in.wanted_block = 3;
    // The wanted offset counts from 1, so 101 points at the header written at index 100.
    in.wanted_offset = 101;
    auto d = detect_format(in);
    EXPECT_TRUE(d.recognised);
    EXPECT_EQ(d.code, fmt_native);
    in.restarted = false;
    // Without the restart the block is examined from its first byte, which is filler.
    EXPECT_FALSE(detect_format(in).recognised);
    // An offset beyond the block examines the block's start, never past it.
    in.restarted = true;
    in.wanted_offset = 999999;
    EXPECT_FALSE(detect_format(in).recognised);
}
