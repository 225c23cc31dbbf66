// The foreign record encoders byte for byte: the ustar header and its
// signed checksum, binary cpio in both byte orders, ASCII cpio, the
// trailer and the AOS/VS records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mtdump/foreign_out.h"

namespace f = qor::dump::foreign;

namespace {

// Callers check the header size first, because substr throws when the offset lies past the end.
std::string field(const std::string& h, std::size_t off, std::size_t len) { return h.substr(off, len); }

}  // namespace

TEST(ForeignOut, UstarHeaderFields) {
    f::Member m;
    m.name = "docs";
    m.mode = 040755;
    m.typeflag = '5';
    std::string h;
    std::vector<f::Clamped> clamped;
    ASSERT_EQ(f::ustar_header(m, h, clamped), f::Refusal::none);
    ASSERT_EQ(h.size(), 512u);
    // The directory name gains a slash. The explicit length keeps the zero byte, at which a plain
    // literal would end.
    EXPECT_EQ(field(h, 0, 6), std::string("docs/\0", 6));
    // The file type bits stay in the mode: 040755 is written as blank-padded octal digits, then a
    // blank and a zero byte.
    EXPECT_EQ(field(h, 100, 8), std::string(" 40755 \0", 8));
    EXPECT_EQ(field(h, 124, 12), "          0 ");
    EXPECT_EQ(h[156], '5');
    // The literal is split because "\000" would be read as a single octal escape, not as a zero
    // byte followed by two digits.
    EXPECT_EQ(field(h, 257, 8), std::string("ustar\0" "00", 8));
    // The checksum ends the other way round from the mode: zero byte first, then the blank.
    EXPECT_EQ(h[154], '\0');
    EXPECT_EQ(h[155], ' ');
    EXPECT_EQ(std::stoi(field(h, 148, 6), nullptr, 8), f::ustar_checksum(h));

    // A byte above 127 counts negative: 256 less than an unsigned sum.
    f::Member e = m;
    e.name = "\xE9";
    std::string he;
    ASSERT_EQ(f::ustar_header(e, he, clamped), f::Refusal::none);
    // The eight checksum bytes count as blanks, 8 * 32 = 256, which is why the sum starts there
    // and the loop skips offsets 148 to 155.
    long unsigned_sum = 256;
    for (std::size_t i = 0; i < 500; ++i)
        if (i < 148 || i >= 156) unsigned_sum += static_cast<unsigned char>(he[i]);
    // The name holds the only byte above 127: 0xE9 is 233 unsigned but -23 signed, a difference of
    // 256.
    EXPECT_EQ(f::ustar_checksum(he), unsigned_sum - 256);
    EXPECT_TRUE(clamped.empty());
}

TEST(ForeignOut, UstarLongNamesUseThePrefixOrAreRefused) {
    // A name over 100 bytes must be split at a slash, which is not stored, into at most 155 bytes
    // of prefix and 100 of rest. So 120 + 1 + 90 fits, while 101 letters without a slash cannot be
    // split. Links have no prefix to use and are refused from 101 bytes on.
    struct Case {
        std::string name, link;
        f::Refusal want;
        std::string prefix, rest;
    } cases[] = {
        {std::string(120, 'a') + "/" + std::string(90, 'b'), "", f::Refusal::none, std::string(120, 'a'),
         std::string(90, 'b')},
        {std::string(99, 'a'), "", f::Refusal::none, "", std::string(99, 'a')},
        {std::string(100, 'a'), "", f::Refusal::none, "", std::string(100, 'a')},
        {std::string(101, 'a'), "", f::Refusal::name_too_long, "", ""},
        {"x/" + std::string(100, 'b'), "", f::Refusal::none, "x", std::string(100, 'b')},
        {"x/" + std::string(101, 'b'), "", f::Refusal::name_too_long, "", ""},
        {std::string(155, 'p') + "/f", "", f::Refusal::none, std::string(155, 'p'), "f"},
        {std::string(156, 'p') + "/f", "", f::Refusal::name_too_long, "", ""},
        {"short", std::string(101, 'l'), f::Refusal::link_too_long, "", ""},
    };
    for (const auto& c : cases) {
        f::Member m;
        m.name = c.name;
        m.link = c.link;
        m.mode = 0100644;
        std::string h;
        std::vector<f::Clamped> clamped;
        ASSERT_EQ(f::ustar_header(m, h, clamped), c.want) << c.name;
        if (c.want != f::Refusal::none) {
            // A refused member leaves no partial header behind that a caller could write.
            EXPECT_TRUE(h.empty());
            continue;
        }
        // Both fields may be full, without a closing zero byte.
        EXPECT_EQ(std::string(h.data() + 345, ::strnlen(h.data() + 345, 155)), c.prefix);
        EXPECT_EQ(std::string(h.data(), ::strnlen(h.data(), 100)), c.rest);
    }
}

TEST(ForeignOut, BinaryCpioInBothOrders) {
    f::Member m;
    m.name = "l";  // namesize 2
    m.mode = 0120777;
    m.size = 5;
    m.mtime = 0x12345678;
    m.uid = 70000;  // beyond 16 bits: clamped and noted
    // The tuple gives the expected bytes for each order. The magic 070707 is 0x71C7, so its two
    // bytes swap. The high half of mtime is 0x1234, so its first byte is 0x12 or 0x34.
    for (auto [order, b0, b1, t0] : {std::tuple{f::CpioOrder::big, 0x71, 0xC7, 0x12},
                                     std::tuple{f::CpioOrder::little, 0xC7, 0x71, 0x34}}) {
        std::vector<f::Clamped> clamped;
        std::string h = f::cpio_binary_header(m, order, clamped);
        // 26 fixed bytes plus the name `l` and its zero byte.
        ASSERT_EQ(h.size(), 28u);
        EXPECT_EQ(static_cast<unsigned char>(h[0]), b0);
        EXPECT_EQ(static_cast<unsigned char>(h[1]), b1);
        // mtime: the high half first, each half in the header's order
        EXPECT_EQ(static_cast<unsigned char>(h[16]), t0);
        // The clamped uid is 0xFFFF, so this byte is the same in both orders.
        EXPECT_EQ(static_cast<unsigned char>(h[8]), 0xFF);
        ASSERT_EQ(clamped.size(), 1u);
        EXPECT_EQ(clamped[0].field, "uid");
    }
}

TEST(ForeignOut, AsciiCpioTrailerAndAosvsRecords) {
    f::Member m;
    m.name = "a";
    m.mode = 0100600;
    m.size = 9;
    std::vector<f::Clamped> clamped;
    // Numbers are octal text: size 9 becomes 11, and the name length 2 includes the closing zero
    // byte.
    EXPECT_EQ(f::cpio_ascii_header(m, clamped), std::string("070707") + "000000" + "000000" + "100600" + "000000" +
                                                    "000000" + "000001" + "000000" + "00000000000" + "000002" +
                                                    "00000000011" + std::string("a\0", 2));
    for (bool ascii : {false, true}) {
        std::string t = f::cpio_trailer(ascii, f::CpioOrder::big);
        // Both forms are padded to 1024 bytes, far beyond what the header and the name need.
        ASSERT_EQ(t.size(), 1024u);
        EXPECT_NE(t.find(std::string("TRAILER!!!\0", 11)), std::string::npos);
    }
    std::string name = f::vs::text(f::vs::rec_name, "abcdefghij");
    ASSERT_EQ(name.size(), 13u);
    // The second byte is the length without the two-byte record header: 13 - 2 = 11, or 0x0B. The
    // status record follows the same rule with 48 - 2 = 46, or 0x2E.
    EXPECT_EQ(name.substr(0, 2), "\x08\x0B");
    std::string st = f::vs::status({12, 0, 0, 0, 0});
    ASSERT_EQ(st.size(), 48u);
    EXPECT_EQ(st.substr(0, 2), "\x04\x2E");
    EXPECT_EQ(st.substr(12, 4), std::string("\x94\x00\x77\x35", 4));
    // Both numbers are stored high byte first in four bytes: 0x10002 as 00 01 00 02, and 300 as 00
    // 00 01 2C.
    EXPECT_EQ(f::vs::data_header(0x10002, 300), std::string("\x1C\x0A\x00\x01\x00\x02\x00\x00\x01\x2C\x00\x00", 12));
}

TEST(ForeignOut, InodeNumbersKeepLinksApartAndTogether) {
    f::InodeNumbers n;
    // 5 + 65536 has the same low 16 bits as 5, so merely cutting the number to 16 bits would make
    // `a` and `c` equal and join unrelated files.
    auto a = n.of(1, 5), b = n.of(2, 5), c = n.of(1, 5 + 65536);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(n.of(1, 5), a);
    // The first 4 characters, "/src", are cut and then the leading slash is removed. With length 0
    // only the slash goes; with the last argument true, only the final component remains.
    EXPECT_EQ(f::entry_name("/src/a/b", 4, false), "a/b");
    EXPECT_EQ(f::entry_name("/a/b", 0, false), "a/b");
    EXPECT_EQ(f::entry_name("/src/a/b", 4, true), "b");
}
