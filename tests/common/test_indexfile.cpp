// Index file records: the position record's bytes, the header text's limits
// and scrambling, and a reader that passes over hard-error marks and stops
// at lengths no buffer should take.
#include "common/indexfile.h"

#include "tests/fixture/fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace ix = qor::indexfile;

namespace {

// The span only points into s, so the string has to live as long as the view is used; a temporary
// passed in lasts to the end of the full expression.
qor::layout::CBytes bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lays out a start-of-dump record by hand: type at byte 0, length 148 at byte 4, and the date at
// byte 20, which is 12 bytes into the body after the 8-byte prefix. Everything else stays NUL.
std::string sod_copy(std::int32_t date) {
    std::string r(ix::start_of_dump_size, '\0');
    qor::layout::put_be32(r.data(), ix::rec_start_of_dump);
    qor::layout::put_be32(r.data() + 4, 148);
    qor::layout::put_bei32(r.data() + 20, date);
    return r;
}

TEST(IndexFile, PositionRecordBytes) {
    ix::Position p{2, 3, 7, 0x01020304, 513};
    std::string r = ix::encode_position(p);
    ASSERT_EQ(r.size(), 20u);
    // Type 60 and body length 12 come first, big-endian, then 2 and 3 as single bytes, 7 in two
    // bytes, 0x01020304 in four, and 513 as 0, 0, 2, 1 (2 * 256 + 1).
    const unsigned char want[20] = {0, 0, 0, 60, 0, 0, 0, 12, 2, 3, 0, 7, 1, 2, 3, 4, 0, 0, 2, 1};
    EXPECT_EQ(r, std::string(reinterpret_cast<const char*>(want), 20));
    auto back = ix::decode_position(bytes(r).subspan(8));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
    // Eleven bytes are one short of the 12-byte body, so decoding must refuse them and not read
    // past the end.
    EXPECT_FALSE(ix::decode_position(bytes(r).subspan(8, 11)));
    EXPECT_FALSE(ix::Position{}.on_tape());
}

TEST(IndexFile, HeaderTextLimitsAndPadding) {
    // Odd length gets one NUL, even none.
    std::string odd = ix::header_text("v\n", {"-p", "x"}, "/d");
    // With "x" the text is 23 characters and gets a NUL to make 24; with "xZ" it is already 24 and
    // stays as it is.
    std::string even = ix::header_text("v\n", {"-p", "xZ"}, "/d");  // 'Z' scrambles to a NUL
    EXPECT_EQ(odd.size() % 2, 0u);
    EXPECT_EQ(odd.back(), '\0');
    EXPECT_EQ(even, "v\n-p xZ \nDirectory: /d\n\n");

    // A command line longer than the text holds keeps the words that fit,
    // then the directory line.
    std::vector<std::string> words(40, std::string(1000, 'w'));
    words.push_back("last");
    // A word that does not fit is skipped without ending the list: "last" comes after the forty
    // long words and must still stand directly before the directory line.
    std::string big = ix::header_text("v\n", words, "/dir");
    EXPECT_LE(big.size(), ix::max_header_text + 1);
    EXPECT_NE(big.find("last \nDirectory: /dir\n\n"), std::string::npos);

    // The record is scrambled and reads back.
    std::string rec = ix::encode_header(even);
    EXPECT_EQ(qor::layout::get_be32(rec.data()), 62u);
    EXPECT_EQ(qor::layout::get_be32(rec.data() + 4), even.size());
    EXPECT_EQ(rec.find("Directory"), std::string::npos);
    // The body starts after the 8 bytes of type and length. The 'Z' in it is a NUL once scrambled,
    // so decoding must not take that byte for the end; the padding NUL of the odd text, by
    // contrast, is dropped below.
    EXPECT_EQ(ix::decode_header(bytes(rec).subspan(8)), even);
    EXPECT_EQ(ix::decode_header(bytes(ix::encode_header(odd)).subspan(8)), odd.substr(0, odd.size() - 1));
}

TEST(IndexFile, ReaderAndCheck) {
    qortest::TempDir dir;
    const std::string good = dir / "good", bad = dir / "bad", cut = dir / "cut";
    std::string body = ix::encode_header(ix::header_text("v\n", {}, "/")) + sod_copy(123456) +
                       ix::encode_hard_error(1, 0, 5, 5) + ix::encode_position({0, 1, 0, 4, 9}) +
                       qor::stream::encode_name("a/b");
    qortest::write_file(good, body);
    qortest::write_file(cut, body.substr(0, body.size() - 2));
    std::string len(8, '\0');
    // A name record that claims 0x7fffffff bytes with only 64 behind it: the reader has to report
    // damage and not trust the length.
    qor::layout::put_be32(len.data(), 3);
    qor::layout::put_be32(len.data() + 4, 0x7fffffff);
    qortest::write_file(bad, ix::encode_header("v\n") + sod_copy(1) + len + std::string(64, 'x'));

    // Collects the record types up to the first result that is not a record; last then tells a
    // proper end from damage.
    auto types = [](const std::string& path, ix::Reader::Next& last) {
        int fd = ::open(path.c_str(), O_RDONLY);
        ix::Reader r(fd);
        std::vector<std::uint32_t> seen;
        std::uint32_t t;
        std::vector<std::uint8_t> p;
        while ((last = r.next(t, p)) == ix::Reader::Next::record) seen.push_back(t);
        ::close(fd);
        return seen;
    };
    ix::Reader::Next last;
    EXPECT_EQ(types(good, last), (std::vector<std::uint32_t>{62, 63, 60, 3}));
    EXPECT_EQ(last, ix::Reader::Next::end);
    EXPECT_EQ(types(cut, last), (std::vector<std::uint32_t>{62, 63, 60}));
    EXPECT_EQ(last, ix::Reader::Next::damaged);
    EXPECT_EQ(types(bad, last), (std::vector<std::uint32_t>{62, 63}));
    EXPECT_EQ(last, ix::Reader::Next::damaged);

    std::int32_t date = 0;
    EXPECT_EQ(ix::check_index(good, date), 0);
    EXPECT_EQ(date, 123456);
    EXPECT_EQ(ix::check_index(dir / "none", date), -2);
    // A file whose first record is a name and not the header gives -1, while the missing file
    // above gives -2.
    qortest::write_file(bad, qor::stream::encode_name("x") + sod_copy(1));
    EXPECT_EQ(ix::check_index(bad, date), -1);
}

}  // namespace
