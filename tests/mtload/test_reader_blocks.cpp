/*
 * Checks that classify_block judges a block by its leading contents together with its context. The
 * same few blocks are run through several contexts, because a marker that ends the input in one
 * must pass as ordinary data in another.
 */
#include "mtload/reader_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/layout.h"

using namespace qor::restore;

namespace {

// Writes big-endian words at the front; the 0x55 fill keeps the rest from reading as zeros.
std::vector<std::uint8_t> words(std::initializer_list<std::int32_t> w, std::size_t size = 512) {
    std::vector<std::uint8_t> b(size, 0x55);
    std::size_t at = 0;
    for (auto v : w) {
        qor::layout::put_bei32(b.data() + at, v);
        at += 4;
    }
    return b;
}

}  // namespace

TEST(ReaderBlocks, EndMarkersOnlyWhereTheyCount) {
    auto filler = words({11, 0});
    // The 41 characters and their terminating NUL go behind the two leading words.
    std::memcpy(filler.data() + 8, "KVL BAD BLOCK KVL BAD BLOCK KVL BAD BLOCK", 42);
    std::vector<std::uint8_t> disk_end(512, 0);
    qor::layout::put_i32(disk_end.data(), 0x31020001);
    qor::layout::put_i32(disk_end.data() + 4, -255);
    auto eos = words({15, 16, 2, 3});
    auto old_end = words({14, 8});
    // Some contexts differ in one field only: tape_start and tape_mid in the last flag, disk and
    // foreign in the leading number.
    const BlockContext floppy{4, true, true, false, false}, disk{4, false, false, false, false},
        tape_start{4, true, false, false, true}, tape_mid{4, true, false, false, false},
        remote{4, true, false, true, false}, foreign{1, false, false, false, false};
    struct Case {
        const std::vector<std::uint8_t>* block;
        BlockContext ctx;
        bool end;
    } cases[] = {
        {&filler, floppy, true},     {&filler, disk, false},
        {&disk_end, disk, true},     {&disk_end, tape_start, false}, {&disk_end, foreign, false},
        {&eos, tape_start, true},    {&eos, tape_mid, false},        {&eos, remote, true},
        {&eos, disk, false},         {&old_end, tape_start, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(classify_block(*cases[i].block, cases[i].ctx).end, cases[i].end) << i;
    // Words 2 and 3 come back as stream 2 and volume_index 2; old_end has only fill after its two
    // words, so no stream words may be reported.
    auto m = classify_block(eos, tape_start);
    EXPECT_TRUE(m.stream_words);
    EXPECT_EQ(m.stream, 2);
    EXPECT_EQ(m.volume_index, 2);
    EXPECT_FALSE(classify_block(old_end, tape_start).stream_words);
}
