/*
 * Builds list entries by hand and compares what listing_line returns with exact columns. Settings
 * and entries are changed step by step and earlier changes stay in force, so the order of
 * assertions matters. Boundary takes finished lines with their positions and hands back those to
 * print, some only from end().
 */
#include "mtload/listing.h"

#include <gtest/gtest.h>

#include <string>

using namespace qor::restore;

namespace {

// Fixed-width stand-in for the date, so no line depends on the time zone.
ListSettings settings() {
    ListSettings s;
    s.date_format = "DATE-----18-chars-";
    return s;
}

// The path must begin with the four-character base, since base_len is fixed here.
ListEntry entry(std::string_view path, int level, std::int32_t kind = 64) {
    ListEntry e;
    e.path = path;
    e.base_len = 4;  // "/tgt"
    e.level = level;
    e.kind = kind;
    e.size = 1234;
    return e;
}

std::size_t indent_of(const std::string& line) { return line.find_first_not_of(' '); }

}  // namespace

TEST(Listing, IndentationAndColumns) {
    auto s = settings();
    auto file = listing_line(s, entry("/tgt/a/b/c/file", 3));
    // Level 3 puts the name at column 2 + 2 * 3 = 8; kind 12 at the same level starts two columns
    // further left.
    EXPECT_EQ(indent_of(file), 8u);
    EXPECT_EQ(file.substr(8, 10), "a/b/c/file");
    EXPECT_EQ(file.substr(29), "DATE-----18-chars-       1234 \n");
    EXPECT_EQ(indent_of(listing_line(s, entry("/tgt/a/b/c", 3, 12))), 6u);

    // A long name puts the fields on a continuation line at column 29.
    std::string long_path = "/tgt/" + std::string(40, 'n');
    auto cont = listing_line(s, entry(long_path, 0));
    EXPECT_EQ(cont, "  " + std::string(40, 'n') + "\n" + std::string(29, ' ') + "DATE-----18-chars-       1234 \n");

    auto link = entry("/tgt/sym", 0, 0);
    std::string_view target = "elsewhere";
    link.link_target = target;
    EXPECT_EQ(listing_line(s, link), "  sym" + std::string(24, ' ') + "--> elsewhere\n");
    link.kind = 1;
    EXPECT_EQ(listing_line(s, link).substr(29), "-> elsewhere\n");

    s.names_only = true;
    EXPECT_EQ(listing_line(s, entry("/tgt/x", 0)), "  x\n");
    s.absolute = true;
    EXPECT_EQ(listing_line(s, entry("/tgt/x", 0)), "  /tgt/x\n");
    // The base itself is not listed.
    EXPECT_EQ(listing_line(s, entry("/tgt", 0)), "");
}

TEST(Listing, Positions) {
    auto s = settings();
    s.position = true;
    auto e = entry("/tgt/f", 0);
    e.pos = {0x0102, 3, 45, 67};
    // Name 29 columns, date 18, size 11 and a space put the position at column 59; 0x0102 prints
    // as two bytes.
    auto tape = listing_line(s, e);
    EXPECT_EQ(tape.substr(59), "01 02 03 0000045 00067 \n");
    e.pos = {-1, -1, 2, 10};
    // With no tape input and negative leading fields, block and offset merge into one byte offset:
    // 2 * 512 + 10 = 1034.
    auto disk = listing_line(s, e);
    EXPECT_EQ(disk.substr(61), "      1034\n");
    s.names_only = true;
    EXPECT_EQ(listing_line(s, e), "  f" + std::string(31, ' ') + "      1034\n");
    s.tape_input = true;
    EXPECT_EQ(listing_line(s, e).substr(30), "00 00 -1 0000002 00010 \n");
    // A long link line carries its position on the next line.
    s.names_only = false;
    auto link = entry("/tgt/l", 0, 0);
    std::string target(40, 't');
    link.link_target = target;
    link.pos = {0, 1, 2, 3};
    // The target would end at column 29 + 4 + 40 = 73, past the position's column 59.
    auto l = listing_line(s, link);
    auto nl = l.find('\n');
    ASSERT_NE(nl, l.size() - 1);
    EXPECT_EQ(l.substr(nl + 1), std::string(59, ' ') + "00 00 01 0000002 00003 \n");
}

TEST(Listing, LastAndEndpoints) {
    auto pos = [](std::int16_t tf) { return ListPosition{0, tf, 0, 0}; };
    {
        Boundary b(true, false);
        std::string out;
        for (auto l : {"a\n", "b\n", "c\n"}) out += b.add(l, pos(1));
        EXPECT_EQ(out, "");
        EXPECT_EQ(b.end(), "c\n");
    }
    Boundary b(false, true);
    std::string out;
    // A line proves to be the last of its tape file only when another file's line or end()
    // follows, so a3 has to be held back while a2 is dropped.
    for (auto l : {"a1\n", "a2\n", "a3\n"}) out += b.add(l, pos(1));
    for (auto l : {"b1\n", "b2\n", "b3\n"}) out += b.add(l, pos(2));
    out += b.end();
    EXPECT_EQ(out, "a1\na3\nb1\nb3\n");
}
