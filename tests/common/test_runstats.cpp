// Run statistics: number formatting and the lines of the three reports.
#include "common/runstats.h"

#include <gtest/gtest.h>

using namespace qor::stats;

namespace {

// Grouping works on the digits as text, from the right. An empty string stays empty, and itos()
// gives an empty string for a negative number rather than a signed one.
TEST(RunStats, Formatters) {
    struct Case {
        std::string in, want;
    };
    const Case digits[] = {{"1234567", "1,234,567"}, {"123456", "123,456"}, {"1234", "1,234"},
                           {"123", "123"},         {"7", "7"},             {"", ""}};
    for (const auto& c : digits) EXPECT_EQ(formatdigit(c.in), c.want) << c.in;
    EXPECT_EQ(itos(1000000), "1,000,000");
    EXPECT_EQ(itos(999), "999");
    EXPECT_EQ(itos(-5), "");
    EXPECT_EQ(dtos(1234567.0), "1,234,567");
    EXPECT_EQ(dtos(0.4), "0");
}

// The rate is per minute: 1,000 bytes in 10 seconds are 100 a second, so 6,000. Equal times would
// divide by zero and give 0 instead, and a result too large for an int stops at 2,147,483,647.
TEST(RunStats, ReadRate) {
    EXPECT_EQ(read_rate(1e9, 100, 100), 0);   // within the first second
    EXPECT_EQ(read_rate(1000, 100, 110), 6000);
    EXPECT_EQ(read_rate(1e12, 100, 101), 2147483647);
}

TEST(RunStats, SerialReportHasNoDrivePartAndStopsTheDepthTable) {
    StatInput in;
    in.drives = {{"/dev/st0", {}}};
    in.drives[0].t.volumes = 2;
    in.run.directories = 3;
    in.run.looked_at = 10;
    in.run.looked_at2 = 9;
    in.run.bytes_read = 1234567;
    in.run.header_bytes = 4000;
    // The index is the depth: 2 directories and 5 files at depth 1, then 1 directory and no file
    // at depth 2. Depth 3 has neither, which ends the table.
    in.countd[1] = 2;
    in.countf[1] = 5;
    in.countd[2] = 1;
    in.countf[4] = 9;  // after the first empty depth: not shown
    in.nzfiles = 1;
    in.start = 50;
    in.now = 60;
    in.saved_text = "saved";
    auto lines = dostat_lines(in);
    std::vector<int> numbers;
    // Lines of kind 3 are entered as -1, so the list shows where they stand without relying on
    // their number.
    for (const auto& l : lines) numbers.push_back(l.kind == 3 ? -1 : l.number);
    EXPECT_EQ(numbers, (std::vector<int>{22, 23, 174, 175, 175, -1, 176, 177, 24, 73}));
    EXPECT_EQ(lines[1].args, (std::vector<std::string>{"3", "9", "10"}));
    EXPECT_EQ(lines[3].args, (std::vector<std::string>{" 1", "     2", "     5"}));
    EXPECT_EQ(lines[4].args, (std::vector<std::string>{" 2", "     1", "     0"}));
    EXPECT_EQ(lines[6].args, (std::vector<std::string>{"2"}));
    EXPECT_EQ(lines[8].args, (std::vector<std::string>{"1,234,567", "4,000", "0", "0"}));
    // The rate comes from whole bytes per second: 1,234,567 over 10 seconds is cut to 123,456, and
    // times 60 that is 7,407,360. Cutting only at the end would give 7,407,402.
    EXPECT_EQ(lines[9].args, (std::vector<std::string>{"0", "0", "7,407,360", "saved"}));
    for (const auto& l : lines) EXPECT_EQ(l.flags, report_flags);
}

TEST(RunStats, ParallelReportShowsEachDrive) {
    StatInput in;
    in.parallel = true;
    in.drives = {{"/dev/st0", {}}, {"/tmp/f", {}}};
    in.drives[0].t.volumes = 1;
    in.drives[1].t.volumes = 2;
    in.run.bytes_read = 200;
    in.run.bytes_saved = 50;
    auto lines = dostat_lines(in);
    ASSERT_GE(lines.size(), 12u);
    // Each drive's part takes six lines and names the drive in its second, hence 1 and 7, with the
    // run part starting at 12.
    EXPECT_EQ(lines[1], (ReportLine{3, 0, report_flags, 331, 2, {" for /dev/st0"}}));
    EXPECT_EQ(lines[7], (ReportLine{3, 0, report_flags, 331, 2, {" for /tmp/f"}}));
    EXPECT_EQ(lines[lines.size() - 4].args, (std::vector<std::string>{"3"}));  // volumes of both drives
    // 50 bytes saved of 200 read.
    EXPECT_EQ(lines.back().args[1], "25");                                      // per cent saved
    EXPECT_TRUE(lines[12].number == 22 && lines[12].newlines == 2);             // the run part follows
}

TEST(RunStats, BannerAndRunTime) {
    auto h = hello_lines(0);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].number, 36);
    EXPECT_EQ(h[1].number, 83);
    EXPECT_EQ(h[1].args[0], "03.00.0004");
    // The time text brings its own newline, so whoever prints this line should not expect a bare
    // date.
    EXPECT_EQ(h[1].args[1].back(), '\n');
    EXPECT_EQ(hello_lines(0, true)[1].number, 37);
    auto r = runtm_line(61, 150, 1024, 512);
    EXPECT_EQ(r.number, 50);
    EXPECT_EQ(r.flags, runtime_flags);
    EXPECT_EQ(r.args[2], "3");
    EXPECT_FALSE(r.args[0].empty());
}

}  // namespace
