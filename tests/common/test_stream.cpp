// Native stream records: exact bytes of each record kind and the parser that
// reads them back.
#include "common/stream.h"

#include <gtest/gtest.h>
#include <string>

using namespace qor::stream;

namespace {

// The loop variable is unsigned because a negative char would make the shifted value a negative
// index into the digits.
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

// Passes on the string's own storage without copying it, so the string must live as long as the
// result is used.
qor::layout::CBytes bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(StreamRecords, GoldenBytes) {
    struct Case {
        const char* what;
        std::string rec;
        const char* want;
    };
    // These eight numbers take four bytes each, giving the payload length 0x20. Mode 0100644
    // appears as 81a4 in hex. An owner adds its text, NUL and padding to an even length, so both
    // owners below make it 0x26.
    FileStatus st{0100644, ent_regular, 1000, 100, 16385, 0x11223344, 0x55667788, 0x0A0B0C0D, std::nullopt};
    FileStatus five = st, four = st;
    five.owner = "ab\\cd";  // five characters + NUL: 6 bytes, no padding
    four.owner = "ab\\c";   // four characters + NUL: padded to 6
    // A record starts with two big-endian words, the type and the payload length. A name counts
    // its NUL, so "abc" has length 4. A link is a word plus text: 4 + 4 = 8. A special file has
    // its number and twelve zero bytes, 16 in all.
    const Case cases[] = {
        {"status without owner", encode_status(st),
         "0000000200000020" "000081a4" "00000040" "000003e8" "00000064" "00004001" "11223344" "55667788"
         "0a0b0c0d"},
        {"status, owner of five", encode_status(five),
         "0000000200000026" "000081a4" "00000040" "000003e8" "00000064" "00004001" "11223344" "55667788"
         "0a0b0c0d" "61625c636400"},
        {"status, owner of four padded", encode_status(four),
         "0000000200000026" "000081a4" "00000040" "000003e8" "00000064" "00004001" "11223344" "55667788"
         "0a0b0c0d" "61625c630000"},
        {"name", encode_name("abc"), "0000000300000004" "61626300"},
        {"start of block", encode_empty(rec_start_of_block), "0000000400000000"},
        {"end of block", encode_empty(rec_end_of_block), "0000000600000000"},
        {"end of dump", encode_empty(rec_end_of_dump), "0000000700000000"},
        {"data header", encode_data_header({16384, 1, data_plain}),
         "000000050000000c" "00004000" "00000001" "00000000"},
        {"data header of a compressed block", encode_data_header({512, 300, data_compressed}),
         "000000050000000c" "00000200" "0000012c" "00000001"},
        {"raw end marker", encode_data_header({raw_end_marker, 70000, data_plain}),
         "000000050000000c" "ffffff85" "00011170" "00000000"},
        {"symbolic link", encode_link({0, "x/y"}), "0000000800000008" "00000000" "782f7900"},
        {"special file", encode_special(0x0801), "0000000900000010" "00000801" "000000000000000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.rec), c.want) << c.what;
}

// A name of 10 characters: payload 11, the next record starts 19 bytes on.
TEST(StreamRecords, NameLengthAndRoundTrip) {
    std::string s = encode_name("0123456789") + encode_empty(rec_start_of_block);
    // Eight bytes of header and eleven of payload make 19. Unlike an owner, a name of odd length
    // gets no padding.
    EXPECT_EQ(s.substr(19, 8), encode_empty(rec_start_of_block));
    FileStatus st{040755, ent_directory, 0, 0, 4096, 1, 2, 3, "root\\root"};
    s += encode_status(st) + encode_data_header({0, 3, data_plain}) + "xyz" + encode_link({1, "a/b"}) +
         encode_special(7) + encode_data_header({raw_end_marker, 3, data_plain});
    auto p = parse(bytes(s));
    ASSERT_TRUE(p.complete);
    // The bytes "xyz" belong to the data header before them and do not count as a record. The
    // parser learns their number from the header's second field.
    ASSERT_EQ(p.records.size(), 7u);
    EXPECT_EQ(decode_name(p.records[0].payload), "0123456789");
    EXPECT_EQ(decode_status(p.records[2].payload), st);
    EXPECT_EQ(decode_data_header(p.records[3].payload), (DataHeader{0, 3, data_plain}));
    EXPECT_EQ(std::string(p.records[3].data.begin(), p.records[3].data.end()), "xyz");
    EXPECT_EQ(decode_link(p.records[4].payload), (Link{1, "a/b"}));
    EXPECT_EQ(decode_special(p.records[5].payload), 7u);
    // This header also has 3 in its second field, but its first field is the end marker, so the
    // parser must not look for three more bytes.
    EXPECT_TRUE(p.records[6].data.empty());  // the end marker carries no data
}

TEST(StreamRecords, MalformedInputIsRefused) {
    std::string cut = encode_name("abc");
    // Drops the NUL: the header still promises four payload bytes and only three are left.
    cut.pop_back();
    EXPECT_FALSE(parse(bytes(cut)).complete);
    // Here the header itself is whole, but it announces ten data bytes and three follow.
    std::string short_data = encode_data_header({0, 10, data_plain}) + "abc";
    EXPECT_FALSE(parse(bytes(short_data)).complete);
    std::string no_nul = "ab";
    EXPECT_FALSE(decode_name(bytes(no_nul)));
    // One byte less than the 32 that a status without an owner needs.
    EXPECT_FALSE(decode_status(bytes(std::string(31, '\0'))));
    // Too short even for the leading four-byte word of a link.
    EXPECT_FALSE(decode_link(bytes(std::string(3, '\0'))));
}

}  // namespace
