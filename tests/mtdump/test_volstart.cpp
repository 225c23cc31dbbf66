/*
 * Checks the records that open a volume and the way a mounted volume's first block is judged.
 * Start records are built from a main segment filled by hand and their fields compared. Crafted
 * first blocks are then classified by format and expiry. Finally one start record is remembered,
 * and blocks are tested for belonging to the same run. Everything works on byte vectors without a
 * drive, but remembered volumes outlast the call, so remembering has to come before asking.
 */
#include "mtdump/sm1_volume.h"
#include "engine/switches.h"
#include "mtdump/volstart.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace v = qor::sm1f;
namespace vs = qor::volstart;
namespace lay = qor::layout;

TEST(VolumeStart, StartOfDumpRecordCarriesTheRunsNamesAndAScrambledKey) {
    std::vector<std::uint8_t> main(v::kSize);
    std::uint8_t* m = main.data();
    v::retention_days.set(m, 30);
    v::volume_use_number.set(m, 4);
    v::volume_list_flag.set(m, 1);
    v::volume_pool.set(m, "weekly");
    v::volume_id_count.set(m, 2);
    // Only entry 1 of the two gets a name. The index 1 passed to make_sod must therefore pick
    // "VOL002" and not the blank entry 0.
    v::volume_ids.field(1, lay::Text{0, 32}).set(m, "VOL002");
    v::identifier.set(m, "nightly");
    v::encryption.set(m, 1);
    v::encryption_key.set(m, "secret");
    auto r = vs::make_sod(m, 1, 123456);
    const std::uint8_t* p = r.data();
    EXPECT_EQ(vs::sod::type.get(p), 1);
    EXPECT_EQ(vs::sod::length.get(p), 148);
    EXPECT_EQ(vs::sod::version.get(p), 5);
    EXPECT_EQ(vs::sod::retention_days.get(p), 30);
    EXPECT_EQ(vs::sod::start_time.get(p), 123456);
    EXPECT_EQ(vs::sod::use_number.get(p), 4);
    EXPECT_EQ(vs::sod::pool.get(p), "weekly");
    EXPECT_EQ(vs::sod::volume.get(p), "VOL002");
    EXPECT_EQ(vs::sod::identifier.get(p), "nightly");
    std::string key(vs::sod::key.get(p));
    EXPECT_NE(key, "secret") << "never in clear on the volume";
    // The scrambling undoes itself: running it over the scrambled text, in place, gives the clear
    // key back.
    qor::sw::my_encrypt(std::span<char>(key.data(), key.size()));
    EXPECT_EQ(key, "secret");
    // Without a volume list and without encryption the names are zeros.
    v::volume_list_flag.set(m, 0);
    v::encryption.set(m, 0);
    // The names and the key are still in the main segment, so it is the two flags, not missing
    // text, that must keep them out of the record.
    auto plain = vs::make_sod(m, -1, 1);
    for (std::size_t off : {28u, 60u, 124u}) EXPECT_EQ(plain[off], 0) << off;

    // The record fills a whole tape block and its length field leaves out the first 8 bytes: 1024
    // - 8 = 1016. Arguments 2 and 3 are packed into one word as 2 * 65536 + 3 = 131075.
    auto sot = vs::make_sot(m, 2, 3, -1, 1024);
    ASSERT_EQ(sot.size(), 1024u);
    EXPECT_EQ(vs::sot::type.get(sot.data()), 10);
    EXPECT_EQ(vs::sot::length.get(sot.data()), 1016);
    EXPECT_EQ(vs::sot::drive_seq.get(sot.data()), 2 * 65536 + 3);
}

TEST(VolumeStart, FirstBlocksAreClassified) {
    // The clock stands 500 seconds into day 200. A dump begun at 200 * 86400 = 17280000 and kept 0
    // days has expired at 17280500; kept one day, it lasts until 17366400.
    const std::int32_t now = 200 * 86400 + 500;
    // Lays the given pieces over a zeroed block of n bytes. The copies are not bounds-checked, so
    // offset plus length must stay within n.
    auto block = [](std::size_t n, std::initializer_list<std::pair<std::size_t, std::vector<std::uint8_t>>> parts) {
        std::vector<std::uint8_t> b(n);
        for (auto& [off, bytes] : parts) std::memcpy(b.data() + off, bytes.data(), bytes.size());
        return b;
    };
    // Words on a volume are big-endian whatever the host is.
    auto be = [](std::int32_t x) {
        std::vector<std::uint8_t> w(4);
        lay::put_bei32(w.data(), x);
        return w;
    };
    auto text = [](const char* t) { return std::vector<std::uint8_t>(t, t + std::strlen(t)); };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> b;
        int code;
        bool expired;
    };
    // A first word of 10 is not enough: the length must be a block size less 8. 4088 fits
    // 4096-byte blocks, while 100 would mean a block of 108. The binary cpio magic 0x71C7, octal
    // 070707, is accepted in either byte order, with separate codes.
    const std::vector<Case> cases = {
        {"nothing", {}, vs::fmt_unknown, false},
        {"zeros", std::vector<std::uint8_t>(100), vs::fmt_unknown, false},
        {"dump kept a day more", block(512, {{0, be(1)}, {4, be(148)}, {12, be(1)}, {20, be(200 * 86400)}}),
         qor::fmt_native, false},
        {"dump expiring today", block(512, {{0, be(1)}, {4, be(148)}, {12, be(0)}, {20, be(200 * 86400)}}),
         qor::fmt_native, true},
        {"start of tape, 4096-byte blocks", block(512, {{0, be(10)}, {4, be(4088)}, {12, be(5)}, {20, be(now)}}),
         qor::fmt_native, false},
        {"words 10 and a length no block size gives", block(512, {{0, be(10)}, {4, be(100)}, {256, be(0x7fffffff)}}),
         vs::fmt_unknown,
         false},
        {"AOS/VS date record", block(16, {{0, {0, 14, 0, 15}}}), qor::fmt_aosvs, false},
        {"ustar", block(512, {{0, be(0x7fffffff)}, {257, text("ustar")}}), qor::fmt_tar, false},
        {"old tar", block(512, {{0, text("file")}, {257, text("    ")}}), qor::fmt_tar, false},
        {"binary cpio", block(26, {{0, {0x71, 0xC7}}}), qor::fmt_cpio, false},
        {"swapped cpio", block(26, {{0, {0xC7, 0x71}}}), qor::fmt_cpio_swapped, false},
        {"ASCII cpio", block(76, {{0, text("070707")}}), qor::fmt_cpio_ascii, false},
    };
    for (const auto& c : cases) {
        auto r = vs::classify(c.b, now);
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.expired, c.expired) << c.name;
    }
}

// The volumes a run wrote are known again by their start records, whatever
// their retention says.
TEST(VolumeStart, VolumesOfThisRunAreKnownByTheirStartRecords) {
    std::vector<std::uint8_t> main(v::kSize);
    std::uint8_t* m = main.data();
    v::start_time.set(m, 5000);
    v::volume_id_count.set(m, 1);
    v::volume_ids.field(0, lay::Text{0, 32}).set(m, "VOL001");
    auto sod = vs::make_sod(m, 0, 5003);
    vs::remember_volume(sod);
    // Differs from the remembered record by one second; the next one has the same time but index
    // -1 in place of 0. Either difference is enough to make the volume foreign.
    auto later = vs::make_sod(m, 0, 5004);
    auto other_name = vs::make_sod(m, -1, 5003);
    auto ours = vs::make_sot(m, 1, 2, 0, 1024);  // another drive's volume of this run
    // Changed only after the block above was built, which keeps 5000. The next block carries 4000
    // and so belongs to another run.
    v::start_time.set(m, 4000);
    auto earlier_run = vs::make_sot(m, 1, 2, 0, 1024);
    std::vector<std::uint8_t> foreign(1024, 'x');
    struct Case {
        std::span<const std::uint8_t> head;
        bool ours;
    } cases[] = {
        {sod, true}, {later, false}, {other_name, false}, {ours, true}, {earlier_run, false}, {foreign, false},
        {std::span<const std::uint8_t>(sod).first(40), false},
    };
    // The last case is the remembered record cut to 40 bytes: too little of it must count as no
    // match, not as a match on what is there.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(vs::written_in_this_run(cases[i].head, 5000), cases[i].ours) << i;
}
