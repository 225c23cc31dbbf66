// The native record builders: the exact stream each produces, the counters
// they keep, byte ranges, read errors under the disk-error rules and the index
// entries of a file.
#include "mtdump/builders.h"
#include "tests/mtdump/stream_sink.h"
#include "tests/fixture/fixture.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qor;
using namespace qor::dump;
namespace st = qor::stream;

namespace {

using TestSink = qortest::StreamSink;

// Stands in for the reporter the builder talks to. Calls of different kinds go into one log, so
// comparing the log also checks the order in which errors, questions and messages came.
struct TestReporter : BuildReporter {
    std::vector<std::string> log;  // "E<site>" system errors, "M<number>" messages, "A" questions
    std::deque<std::string> answers;
    void syserr(int site, int, std::string_view) override { log.push_back("E" + std::to_string(site)); }
    // The first argument becomes part of the log line, and at() throws if there is none. An
    // unreadable block at byte 1024 is logged as E199:2, which matches 1024 / 512.
    void syserr_args(int site, int, std::string_view, const std::vector<std::string>& args) override {
        log.push_back("E" + std::to_string(site) + ":" + args.at(0));
    }
    void message(int, int number, const std::vector<std::string>& args) override {
        log.push_back("M" + std::to_string(number) + (args.empty() ? "" : ":" + args[0]));
    }
    // The question is logged before the queue is looked at, so one that gets no answer still shows
    // as "A". An empty queue gives nullopt, which is different from an empty answer.
    std::optional<std::string> ask(int, int, int) override {
        log.push_back("A");
        if (answers.empty()) return std::nullopt;
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
};

std::string dh(std::int32_t off, std::int32_t len) { return st::encode_data_header({off, len, st::data_plain}); }

// A file of n bytes whose byte i is (i * 7 + i / 251) mod 256.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The i / 251 term keeps equal-looking blocks apart. Since 7 * 512 is a multiple of 256, byte
    // 512 would equal byte 0 without it; with it byte 512 is 2, so a piece copied from the wrong
    // block is noticed.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// A file of the given content, open for reading, with its status.
struct OpenFile {
    // Must stay above path, whose initializer uses it: members are set up in the order they are
    // declared.
    qortest::TempDir dir;
    std::string path = dir / "f";
    int fd = -1;
    struct stat st {};
    // Leaves fd at -1 when the file cannot be opened or its status cannot be read, so a test has
    // to check fd before using it or st.
    explicit OpenFile(const std::string& content) {
        qortest::write_file(path, content);
        fd = ::open(path.c_str(), O_RDONLY);
        if (fd >= 0 && ::fstat(fd, &st) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would hold the same descriptor, and the two destructors would close it twice.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

// Reading fails with EIO while the file offset is inside [bad_from, bad_to).
off_t bad_from = -1, bad_to = -1;
// Takes the place of read() through BuildOptions::read_fn. It is a plain function with no state of
// its own, so the bad range comes from the two variables above, and a test that uses it must set
// both first. With both at -1 neither condition holds and it simply reads.
ssize_t faulty_read(int fd, void* buf, std::size_t n) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= bad_from && at < bad_to) {
        errno = EIO;
        return -1;
    }
    // A read that starts before the bad range is cut short at its edge, as a disk would give the
    // good bytes first. With bad_from 1024, a long read at 0 returns 1024 bytes, and the next one,
    // at 1024, fails.
    if (at < bad_from && static_cast<off_t>(at + n) > bad_from) n = static_cast<std::size_t>(bad_from - at);
    return ::read(fd, buf, n);
}

struct DataCase {
    const char* what;
    std::size_t file_size;
    // A value of -1 leaves that side of the range open. The end byte is included: 100 to 199 is
    // 100 bytes, and an end of 9 alone gives the first 10.
    std::int64_t start = -1, end = -1;
    DiskRule rule = DiskRule::quit;
    off_t bad = -1;  // first byte of the one unreadable 512-byte block
    std::vector<std::string> answers;
    // Expected pieces: {offset in the data header, first file byte, length};
    // a first byte of -1 stands for a block of zeros.
    struct Piece {
        std::int32_t off;
        std::int64_t from;
        std::int32_t len;
    };
    std::vector<Piece> pieces;
    std::vector<std::string> log;
    std::int64_t announced = -1;  // the size the status gave, when not the file's
};

// After a read error, skip puts 512 zeros under their own header and goes on at byte 1536, while
// quit keeps the 1024 good bytes and stops. Under ask, "maybe" and an empty answer are asked
// again; "s" and "QUIT" are accepted. When the file and the announced size differ, the smaller of
// the two is what gets put: 1000 bytes in both of the last rows, with a different message for
// shrinking and growing.
const std::vector<DataCase> data_cases = {
    {"empty file", 0, -1, -1, DiskRule::quit, -1, {}, {}, {}},
    {"16385 bytes", 16385, -1, -1, DiskRule::quit, -1, {}, {{0, 0, 16384}, {16384, 16384, 1}}, {}},
    {"65537 bytes in five pieces", 65537, -1, -1, DiskRule::quit, -1, {},
     {{0, 0, 16384}, {16384, 16384, 16384}, {32768, 32768, 16384}, {49152, 49152, 16384}, {65536, 65536, 1}}, {}},
    {"range 100 to 199", 1000, 100, 199, DiskRule::quit, -1, {}, {{0, 100, 100}}, {}},
    {"range starting at the end", 1000, 1000, -1, DiskRule::quit, -1, {}, {}, {}},
    {"range end only", 1000, -1, 9, DiskRule::quit, -1, {}, {{0, 0, 10}}, {}},
    {"bad third block, skip", 2000, -1, -1, DiskRule::skip, 1024, {},
     {{0, 0, 1024}, {1024, -1, 512}, {1536, 1536, 464}}, {"E199:2", "M158"}},
    {"read error, quit", 2000, -1, -1, DiskRule::quit, 1024, {}, {{0, 0, 1024}}, {"E199:2", "M66"}},
    {"read error, ask until skip", 2000, -1, -1, DiskRule::ask, 1024, {"maybe", "", "s"},
     {{0, 0, 1024}, {1024, -1, 512}, {1536, 1536, 464}}, {"E199:2", "A", "A", "A", "M158"}},
    {"read error, ask and quit", 2000, -1, -1, DiskRule::ask, 1024, {"QUIT"}, {{0, 0, 1024}},
     {"E199:2", "A", "M66"}},
    {"shrank while read", 1000, -1, -1, DiskRule::quit, -1, {}, {{0, 0, 1000}}, {"M3423:f"}, 2000},
    {"grew while read", 2000, -1, -1, DiskRule::quit, -1, {}, {{0, 0, 1000}}, {"M3424:f"}, 1000},
};

// Keeps the listed test names short: the case name says what it is.
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.file_size << " bytes"; }

class AddData : public ::testing::TestWithParam<DataCase> {};

TEST_P(AddData, ProducesTheExactStream) {
    const DataCase& c = GetParam();
    const std::string content = pattern(c.file_size);
    OpenFile f(content);
    ASSERT_GE(f.fd, 0);
    BuildOptions o;
    o.start_byte = c.start;
    o.end_byte = c.end;
    o.disk_rule = c.rule;
    bad_from = c.bad;
    // The range covers exactly one 512-byte block. A case without a bad block must reset both
    // values, since they survive from the case before.
    bad_to = c.bad < 0 ? -1 : c.bad + 512;
    o.read_fn = faulty_read;
    TestSink sink;
    TestReporter rep;
    rep.answers.assign(c.answers.begin(), c.answers.end());
    RecordBuilder b(o, sink, rep);
    // add_data takes the size by reference and leaves in it the number of bytes it put, which is
    // compared below. In the "shrank" case it goes in as 2000 and comes back as 1000.
    std::int64_t size = c.announced >= 0 ? c.announced : static_cast<std::int64_t>(c.file_size);
    b.add_data(f.fd, f.path, size, f.st);

    std::string want;
    std::int64_t total = 0;
    for (const auto& p : c.pieces) {
        want += dh(p.off, p.len);
        // Zeros for an unreadable block count as data like the rest, so they belong to the total
        // and to data_bytes.
        want += p.from < 0 ? std::string(static_cast<std::size_t>(p.len), '\0')
                           : content.substr(static_cast<std::size_t>(p.from), static_cast<std::size_t>(p.len));
        total += p.len;
    }
    EXPECT_EQ(sink.out, want);
    EXPECT_EQ(size, total);
    // The file is named by its path, shown here as "f".
    for (auto& line : rep.log)
        if (auto at = line.find(f.path); at != std::string::npos) line.replace(at, f.path.size(), "f");
    EXPECT_EQ(rep.log, c.log);
    EXPECT_EQ(b.counters().data_bytes, static_cast<double>(total));
    // A data header takes 20 bytes: an 8-byte record header and 12 bytes of payload. Headers are
    // counted as overhead, apart from the data.
    EXPECT_EQ(b.counters().overhead_bytes, static_cast<std::int32_t>(20 * c.pieces.size()));
}

// Test names may hold only letters, digits and underscores, so other characters are replaced: "bad
// third block, skip" becomes bad_third_block__skip. Two cases must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Cases, AddData, ::testing::ValuesIn(data_cases), [](const auto& info) {
    std::string n;
    for (char ch : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
});

// The values set here differ from one another, so two fields swapped in a status record show up in
// the comparison.
struct stat sample_stat() {
    struct stat s {};
    s.st_mode = S_IFREG | 0640;
    s.st_uid = 1234;
    s.st_gid = 56;
    s.st_size = 77;
    s.st_atime = 1000;
    s.st_mtime = 2000;
    s.st_ctime = 3000;
    return s;
}

TEST(RecordBuilder, StatusRecordsAndOwnerText) {
    struct Case {
        const char* what;
        bool no_owner, as_soft;
        int type;
        std::string user, group;
        std::size_t payload;
        st::FileStatus want;
    };
    // The owner text is the user, a backslash and the group. With its end byte "ab\cd" takes 6
    // bytes and "ab\c" takes 5, padded to 6, so both payloads are 32 + 6 = 38. Without owner text
    // the payload is 32 and the run's own ids, 11 and 22, replace those of the file. For a hard
    // link stored as a soft one the size is the length of the target: "a/b/c" gives 5.
    const Case cases[] = {
        {"owner of five", false, false, st::ent_regular, "ab", "cd", 38,
         {S_IFREG | 0640, 64, 1234, 56, 77, 1000, 2000, 3000, "ab\\cd"}},
        {"owner of four is padded", false, false, st::ent_regular, "ab", "c", 38,
         {S_IFREG | 0640, 64, 1234, 56, 77, 1000, 2000, 3000, "ab\\c"}},
        {"no-owner switch", true, false, st::ent_regular, "ab", "cd", 32,
         {S_IFREG | 0640, 64, 11, 22, 77, 1000, 2000, 3000, std::nullopt}},
        {"hard link as soft link", true, true, st::ent_hardlink, "", "", 32,
         {S_IFREG | 0640, 0, 11, 22, 5, 1000, 2000, 3000, std::nullopt}},
        {"raw device copy", true, false, st::ent_raw_device, "", "", 32,
         {S_IFREG | 0640, 4, 11, 22, 2000000000, 1000, 2000, 3000, std::nullopt}},
    };
    for (const auto& c : cases) {
        BuildOptions o;
        o.no_owner = c.no_owner;
        o.links_as_soft = c.as_soft;
        o.own_uid = 11;
        o.own_gid = 22;
        // Any id but the file's own gives "?", so a lookup with the wrong id would show in the
        // owner text.
        o.user_name = [&](std::uint32_t id) { return id == 1234 ? c.user : std::string("?"); };
        o.group_name = [&](std::uint32_t id) { return id == 56 ? c.group : std::string("?"); };
        TestSink sink;
        TestReporter rep;
        RecordBuilder b(o, sink, rep);
        std::string rec = b.fstat_block(sample_stat(), c.type, "a/b/c");
        ASSERT_EQ(rec.size(), 8 + c.payload) << c.what;
        std::string p = rec.substr(8);
        EXPECT_EQ(st::decode_status({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}), c.want) << c.what;
        // The bytes are counted when the record is built, although the caller has yet to put it.
        EXPECT_EQ(b.counters().header_bytes, static_cast<std::int32_t>(rec.size())) << c.what;
        EXPECT_TRUE(sink.out.empty()) << c.what;  // built, not yet put
    }
}

TEST(RecordBuilder, MarksLinksDevicesAndIndexCopies) {
    qortest::TempDir dir;
    ASSERT_EQ(::symlink("some/where", (dir / "l").c_str()), 0);
    BuildOptions o;
    o.keep_index = true;
    TestSink sink;
    TestReporter rep;
    RecordBuilder b(o, sink, rep);
    b.start_block();
    EXPECT_TRUE(b.add_link(dir / "l", st::ent_symlink, ""));
    // No file "h" exists: for a hard link the text comes from the third argument, while for a
    // symbolic link it is read from the link itself.
    EXPECT_TRUE(b.add_link(dir / "h", st::ent_hardlink, "x/first"));
    EXPECT_FALSE(b.add_link(dir / "missing", st::ent_symlink, ""));  // reported, nothing written
    struct stat s = sample_stat();
    s.st_rdev = 0x0103;
    b.add_device(s);
    b.end_block();
    b.eod_block();
    std::string want = st::encode_empty(st::rec_start_of_block) + st::encode_link({0, "some/where"}) +
                       st::encode_link({1, "x/first"}) + st::encode_special(0x0103) +
                       st::encode_empty(st::rec_end_of_block) + st::encode_empty(st::rec_end_of_dump);
    EXPECT_EQ(sink.out, want);
    EXPECT_EQ(rep.log, (std::vector<std::string>{"E209"}));
    // Three records without payload, the start and end of the block and the end of the dump, take
    // 8 bytes each.
    EXPECT_EQ(b.counters().overhead_bytes, 24);
    // The two links take 23 and 20 bytes, three apart because "some/where" is three characters
    // longer than "x/first"; the device record takes 24. The link that failed adds nothing.
    EXPECT_EQ(b.counters().header_bytes, 23 + 20 + 24);
    ASSERT_EQ(sink.entries.size(), 5u);  // every record but the special file's
    for (const auto& e : sink.entries) {
        EXPECT_EQ(e.type, idx_record);
        EXPECT_EQ(e.pos, -1.0);
    }

    // A tape copy has no end-of-dump record.
    BuildOptions copy;
    copy.tape_copy = true;
    TestSink sink2;
    RecordBuilder c(copy, sink2, rep);
    c.eod_block();
    EXPECT_TRUE(sink2.out.empty());
}

TEST(RecordBuilder, IndexEntriesOfAFile) {
    BuildOptions o;
    o.keep_index = true;
    o.report_positions = true;
    TestSink sink;
    // StreamSink gives the length of out as its position, so 100 bytes put in beforehand make the
    // expected position differ from zero.
    sink.out = std::string(100, 'x');  // stream position 100
    TestReporter rep;
    RecordBuilder b(o, sink, rep);
    // The status and name records are built first and handed to add_to_idx, which writes index
    // entries from them. Neither call puts anything in the stream, so the position stays at 100.
    std::string status = b.fstat_block(sample_stat(), st::ent_symlink);
    std::string name = b.fname_block("l");
    b.add_to_idx(status, name, "d/l", 4, 2, st::ent_symlink, "t");
    ASSERT_EQ(sink.entries.size(), 3u);
    // A record header with its type and a payload length of 12 (hex 0c), then 12 zero bytes. The
    // length 8 must be given, since the text starts with a zero byte and would otherwise end
    // there.
    std::string pos_header = std::string("\0\0\0\x3c\0\0\0\x0c", 8) + std::string(12, '\0');
    EXPECT_EQ(sink.entries[0].type, idx_status);
    EXPECT_EQ(sink.entries[0].bytes, pos_header + status);
    EXPECT_EQ(sink.entries[1].type, idx_report);
    // The report entry mixes two byte orders: the records copied into it stay as they are in the
    // stream, and the numbers around them are in host order. The path "d/l" goes in without an end
    // byte, the link text "t" with one.
    layout::Writer w;
    auto host = [&](std::uint32_t v) { w.write<std::uint32_t, layout::Order::host>(v); };
    w.bytes(pos_header);
    host(static_cast<std::uint32_t>(status.size()));
    w.bytes(status);
    host(2);
    host(3);
    host(4);
    host(0);
    w.bytes("d/l");
    host(2);
    w.bytes(std::string("t\0", 2));
    EXPECT_EQ(sink.entries[1].bytes, w.data());
    EXPECT_EQ(sink.entries[2].type, idx_name);
    EXPECT_EQ(sink.entries[2].bytes, name);
    for (const auto& e : sink.entries) EXPECT_EQ(e.pos, 100.0);
}

// Data of a raw device copy ends with the -123 marker; the file's times are
// put back after reading when the run asks for it.
TEST(RecordBuilder, RawCopyEndMarkerAndTimes) {
    qortest::TempDir dir;
    qortest::write_file(dir / "dev", pattern(700));
    // The first element is the access time and the second the modification time. Both lie far in
    // the past, so a time changed by reading cannot match them by chance.
    struct timespec old[2] = {{100000, 0}, {200000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "dev").c_str(), old, 0), 0);
    int fd = ::open((dir / "dev").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat s;
    // The status has to be taken before the data is read, because add_data puts back the times it
    // finds in it.
    ASSERT_EQ(::fstat(fd, &s), 0);
    TestSink sink;
    TestReporter rep;
    BuildOptions opts;
    opts.update_atime = true;
    RecordBuilder b(opts, sink, rep);
    // Not a real length: the copy reads on to the end of the device, and add_data then stores the
    // 700 bytes it found.
    std::int64_t size = size_raw_device;
    b.add_data(fd, dir / "dev", size, s);
    ::close(fd);
    EXPECT_EQ(size, 700);
    // The closing header carries the total in its length field, and no data follows it.
    EXPECT_EQ(sink.out, dh(0, 700) + pattern(700) + dh(st::raw_end_marker, 700));
    EXPECT_EQ(rep.log, (std::vector<std::string>{"M192:700"}));
    struct stat after;
    ASSERT_EQ(::stat((dir / "dev").c_str(), &after), 0);
    EXPECT_EQ(after.st_atime, 100000);
    EXPECT_EQ(after.st_mtime, 200000);
}

// Without data headers (negative descriptor) only the raw bytes are put; a
// tar member of a file that shrank is filled up to the size announced.
TEST(RecordBuilder, HeaderlessDataAndArchivePadding) {
    OpenFile f("abc");
    ASSERT_GE(f.fd, 0);
    TestSink sink;
    TestReporter rep;
    RecordBuilder b(BuildOptions{}, sink, rep);
    std::int64_t size = 3;
    // The sign of the descriptor is the switch, so this works for descriptors above 0 only; -0
    // would look like an ordinary call.
    b.add_data(-f.fd, f.path, size, f.st);
    EXPECT_EQ(sink.out, "abc");

    // The first call read this same descriptor to its end; without going back, the second would
    // find no bytes.
    ASSERT_EQ(::lseek(f.fd, 0, SEEK_SET), 0);
    BuildOptions tar;
    tar.tape_format = fmt_tar;
    TestSink sink2;
    RecordBuilder t(tar, sink2, rep);
    // 3 bytes are filled up to the 600 announced, and 600 is rounded up to two blocks of 512,
    // which makes 1024.
    size = 600;  // the size the walk saw; the file now holds 3 bytes
    t.add_data(-f.fd, f.path, size, f.st);
    EXPECT_EQ(sink2.out.size(), 1024u);
    EXPECT_EQ(sink2.out.substr(0, 3), "abc");
    EXPECT_EQ(sink2.out.find_first_not_of('\0', 3), std::string::npos);
}

// A tar member's data ends on a 512-byte block boundary, padded with zeros,
// also when its last piece follows one that filled the read buffer.
TEST(RecordBuilder, TarMemberDataIsPaddedWithZerosToWholeBlocks) {
    BuildOptions tar;
    tar.tape_format = fmt_tar;
    // The sizes lie on both sides of a block boundary: 1 and 512 give 512 bytes, 513 gives 1024,
    // and 65539 gives 129 blocks, or 66048 bytes.
    for (std::size_t n : {1, 512, 513, 65539}) {
        SCOPED_TRACE(n);
        const std::string content = pattern(n);
        OpenFile f(content);
        ASSERT_GE(f.fd, 0);
        TestSink sink;
        TestReporter rep;
        RecordBuilder b(tar, sink, rep);
        std::int64_t size = static_cast<std::int64_t>(n);
        b.add_data(-f.fd, f.path, size, f.st);
        EXPECT_EQ(sink.out.size(), (n + 511) / 512 * 512);
        // min keeps the subtraction from wrapping round to a huge count if the output is shorter
        // than the content; the test then fails in the ordinary way.
        EXPECT_TRUE(sink.out == content + std::string(sink.out.size() - std::min(sink.out.size(), n), '\0'));
        EXPECT_EQ(size, static_cast<std::int64_t>(n));
    }
}

}  // namespace
