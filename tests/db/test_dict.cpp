/*
 * Checks the dictionary, which describes record types by version, and the byte order conversions
 * built on it. Each test stores definitions in a fresh database with define_version, then has
 * records translated between versions, keys built or bytes turned, and compares the result byte by
 * byte. Descriptions are loaded on demand into caches in the database's shared area, whose
 * counters the later tests read and even overwrite. Stored records have their integers high byte
 * first, so expected values are written that way.
 */
#include "db/byteorder.h"
#include "db/dict.h"
#include "tests/db/dbtest.h"
#include "tests/db/schema.h"

using namespace qor::db;
using qortest::FieldSpec;
using qortest::StorageDb;
using qortest::define_version;
using Rec = std::vector<std::uint8_t>;

namespace {

Rec be32(std::int32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

// Translates without issuing an id, so off and id are dropped. A failure is noted by EXPECT and
// the caller goes on with whatever out holds.
Rec translate(StorageDb& s, int rt, int from, int to, const Rec& src) {
    Rec out;
    int off;
    std::uint32_t id;
    EXPECT_EQ(s.st.dict.kvlsrvtranslate(rt, from, to, src, out, false, off, id), 0);
    return out;
}

TEST(Dictionary, IntegerAndTextConversionsBetweenVersions) {
    StorageDb s;
    // Numbers after the record type are the version and the latest version. In each field the last
    // number is its position, by which fields of two versions are matched.
    define_version(s.st, 30, 1, 2, {{kPlain, kInt32, 4, 0}, {kPlain, kText, 10, 1}, {kPlain, kInt16, 2, 2}});
    define_version(s.st, 30, 2, 2, {{kPlain, kInt16, 2, 0}, {kPlain, kText, 5, 1}, {kPlain, kInt8, 1, 2}});
    // A value that does not fit becomes zero and is not cut: 70000 is 0x11170 and would otherwise
    // leave 0x1170. 32768 still passes as the bits 0x8000, though a signed short reads them as
    // -32768, while -32769 is already out of range.
    struct Row {
        std::int32_t in;
        Rec out;
    } rows[] = {{70000, {0, 0}}, {32768, {0x80, 0x00}}, {-5, {0xFF, 0xFB}}, {-32769, {0, 0}}};
    for (const Row& r : rows) {
        Rec src = be32(r.in);
        // Ten bytes of text with leftovers after its zero, then the short 0x012C, which is 300.
        src.insert(src.end(), {'A', 'B', 'C', 0, 'x', 'y', 'z', 'w', 'v', 'u', 0x01, 0x2C});
        Rec out = translate(s, 30, 1, 2, src);
        ASSERT_EQ(out.size(), 8u);
        EXPECT_EQ(Rec(out.begin(), out.begin() + 2), r.out) << r.in;
        // Copying stops at the zero: a plain cut to five bytes would have brought the 'x' along.
        EXPECT_EQ(Rec(out.begin() + 2, out.begin() + 7), (Rec{'A', 'B', 'C', 0, 0}));
        EXPECT_EQ(out[7], 0);  // 300 does not fit a byte
    }
    // Back again: the byte sign-extends, the short text widens with zeros.
    Rec back = translate(s, 30, 2, 1, {0xFF, 0xFE, 'h', 'i', 0, 0, 0, 0x85});
    EXPECT_EQ(back, (Rec{0xFF, 0xFF, 0xFF, 0xFE, 'h', 'i', 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x85}));
    // The same version comes back unchanged.
    Rec same = {1, 2, 3, 4, 'a', 0, 'j', 'u', 'n', 'k', 0, 0, 0, 0, 9, 9};
    EXPECT_EQ(translate(s, 30, 1, 1, same), same);
}

TEST(Dictionary, OnlySharedFieldsSurviveAndNewOnesComeOutZero) {
    StorageDb s;
    // Version 1 has positions 0, 1, 2; version 3 has 0, 2, 5 (and a variable item).
    define_version(s.st, 30, 1, 3, {{kPlain, kInt32, 4, 0}, {kPlain, kInt32, 4, 1}, {kPlain, kText, 4, 2}});
    define_version(s.st, 30, 3, 3,
                   {{kPlain, kInt32, 4, 0}, {kPlain, kText, 4, 2}, {kVariable, kText, 0, 4}, {kPlain, kInt16, 2, 5}});
    Rec v1 = {0, 0, 0, 7, 0, 0, 0, 8, 'a', 'b', 'c', 0};
    Rec v3 = translate(s, 30, 1, 3, v1);
    // Position 1, holding 8, is dropped. The variable item at position 4 comes out as a zero
    // 2-byte length, and position 5 as a zero short, giving 4+4+2+2 bytes.
    EXPECT_EQ(v3, (Rec{0, 0, 0, 7, 'a', 'b', 'c', 0, 0, 0, 0, 0}));
    // The variable item "hi" has no counterpart in version 1 and must be stepped over by its own
    // length of 2.
    Rec v1b = translate(s, 30, 3, 1, {0, 0, 0, 9, 'x', 0, 0, 0, 0, 2, 'h', 'i', 1, 2});
    EXPECT_EQ(v1b, (Rec{0, 0, 0, 9, 0, 0, 0, 0, 'x', 0, 0, 0}));
    EXPECT_EQ(s.st.dict.kvlsrvgetrtlatest(30, 1), 3);
    // A variable item counts as 7 bytes here, whatever a given record holds in it.
    EXPECT_EQ(s.st.dict.kvlsrvgetrecordlen(30, 3), 4 + 4 + 7 + 2);
    Rec out;
    int off;
    std::uint32_t id;
    EXPECT_EQ(s.st.dict.kvlsrvtranslate(30, 1, 9, v1, out, false, off, id), -1);
    // An unknown record type fails even when both versions are the same, so the unchanged copy
    // still depends on a definition.
    EXPECT_EQ(s.st.dict.kvlsrvtranslate(31, 1, 1, v1, out, false, off, id), -1);
}

TEST(Dictionary, RepeatsVariableItemsAndRecordLength) {
    StorageDb s;
    define_version(s.st, 40, 1, 2,
                   {{kRepeatCount, kInt8, 1, 0}, {kPlain, kInt16, 2, 1}, {kFixedRepeat, kInt8, 2, 2},
                    {kVariable, kText, 0, 3}, {kPlain, kText, 8, 4}});
    define_version(s.st, 40, 2, 2,
                   {{kRepeatCount, kInt8, 1, 0}, {kPlain, kInt32, 4, 1}, {kRepeatCount, kInt8, 1, 2},
                    {kPlain, kText, 6, 3}, {kVariable, kText, 0, 4}});
    // Length: count byte adds nothing, repeated short once, fixed repeat of a
    // 7-byte variable item twice, then 8.
    EXPECT_EQ(s.st.dict.kvlsrvgetrecordlen(40, 1), 2 + 14 + 8);
    // Count 2, the shorts -2 and 3, the variable items "hi" and "you", then an 8-byte name:
    // 1+4+4+5+8 = 22 bytes.
    Rec v1 = {2, 0xFF, 0xFE, 0, 3, 0, 2, 'h', 'i', 0, 3, 'y', 'o', 'u', 'n', 'a', 'm', 'e', 0, 0, 0, 0};
    Rec v2 = translate(s, 40, 1, 2, v1);
    // The fixed repeat gains a count byte of 2 in front, and its items become 6-byte texts padded
    // with zeros. The fixed name turns into a variable item of length 5: four letters and one
    // closing zero.
    EXPECT_EQ(v2, (Rec{2, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 3, 2, 'h', 'i', 0, 0, 0, 0, 'y', 'o', 'u', 0, 0, 0,
                       0, 5, 'n', 'a', 'm', 'e', 0}));
    CBytes v;
    // The last number picks the occurrence, counted from 0. With a count of 2, occurrence 1 is the
    // short 3 and occurrence 2 below fails.
    EXPECT_EQ(s.st.dict.kvlgetfldvalue(40, 1, v1, 1, 1, v), 0);
    EXPECT_EQ(Rec(v.begin(), v.end()), (Rec{0, 3}));
    EXPECT_EQ(s.st.dict.kvlgetfldvalue(40, 1, v1, 3, 1, v), 0);
    // The value comes without its two length bytes.
    EXPECT_EQ(Rec(v.begin(), v.end()), (Rec{'y', 'o', 'u'}));
    EXPECT_EQ(s.st.dict.kvlgetfldvalue(40, 1, v1, 1, 2, v), -1);
    EXPECT_EQ(s.st.dict.kvlgetfldvalue(40, 1, Rec{9, 0}, 1, 3, v), -1);  // short record
    auto info = s.st.dict.kvlsrvgetfieldinfo(40, 1, v1, false);
    ASSERT_EQ(info.size(), 5u);
    EXPECT_EQ(info[1].offset, 1);
    // Offsets follow the record's contents: 1 for the count, 4 for two shorts, 4 and 5 for the two
    // items make 14.
    EXPECT_EQ(info[4].offset, 14);
}

TEST(Dictionary, IdsAreIssuedInTheStoredFormAndReportedInTheCallersVersion) {
    StorageDb s;
    define_version(s.st, 30, 1, 2, {{kPlain, kText, 6, 0}, {kPlain, kRecordId, 4, 1}});
    define_version(s.st, 30, 2, 2, {{kPlain, kRecordId, 4, 1}, {kPlain, kInt32, 4, 2}});
    Rec out;
    int latest, off;
    std::uint32_t id;
    Rec v1 = {'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(s.st.dict.kvlsrvtranstolatest(30, 1, v1, out, latest, true, off, id), 0);
    EXPECT_EQ(latest, 2);
    EXPECT_EQ(id, 1u);
    // The id sits at offset 0 in the stored form, but the caller's version 1 has a 6-byte text
    // before it, so 6 is reported.
    EXPECT_EQ(off, 6);
    EXPECT_EQ(out, (Rec{0, 0, 0, 1, 0, 0, 0, 0}));
    // A copy, so that the source and the output of the next call are not the same vector.
    Rec again = out;
    ASSERT_EQ(s.st.dict.kvlsrvtranslate(30, 2, 2, again, out, true, off, id), 0);
    // Translating to the same version still issues an id, and it replaces the 1 already in the
    // record.
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(Rec(out.begin(), out.begin() + 4), be32(2));
    EXPECT_EQ(fp::last_id.get(s.db.file().image().data()), 2);
    Rec file(kFirstPageSize);
    // Read straight from the file, to show that the last id is written out at once and not just
    // kept in the image.
    ASSERT_TRUE(read_at(s.db.file().fd, file.data(), kFirstPageSize, 0));
    EXPECT_EQ(fp::last_id.get(file.data()), 2);
}

TEST(Dictionary, TheFiftyFirstPairEvictsTheFirst) {
    StorageDb s;
    for (int i = 0; i < 51; ++i)
        define_version(s.st, 100 + i, 1, 1, {{kPlain, kInt8, 1, 0}, {kPlain, kText, 1 + i, 1}});
    std::uint8_t* a = s.db.file().area.data();
    // The return value is the cache slot, handed out in order of first use. Fifty pairs of two
    // fields each give the 100 used fields below.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(s.st.dict.kvlsrvgetrtcache(100 + i, 1), i);
    EXPECT_EQ(seg::rt_used.get(a), 50);
    EXPECT_EQ(seg::field_used.get(a), 100);
    // Eviction moves the remaining entries down by one, so the new pair takes the last slot, 49,
    // and a slot number from before no longer fits its pair.
    EXPECT_EQ(s.st.dict.kvlsrvgetrtcache(150, 1), 49);
    EXPECT_EQ(seg::rt_used.get(a), 50);
    EXPECT_EQ(s.st.dict.kvlsrvgetrtcache(101, 1), 0);  // moved down, still cached
    for (int i = 1; i <= 50; ++i) {
        auto info = s.st.dict.record_type(100 + i, 1);
        ASSERT_TRUE(info);
        ASSERT_EQ(info->fields.size(), 2u);
        // Each type has its own text length, so a field description that did not move along with
        // its entry would show up here.
        EXPECT_EQ(info->fields[1].length, 1 + i);
    }
    // The evicted pair comes back as a new entry, evicting the next oldest.
    EXPECT_EQ(s.st.dict.kvlsrvgetrecordlen(100, 1), 2);
    // Bringing back type 100 pushed out 101, which was then the oldest, so 101 is loaded anew into
    // the last slot.
    EXPECT_EQ(s.st.dict.kvlsrvgetrtcache(101, 1), 49);
}

TEST(Dictionary, IndexKeysIndexListsAndLimits) {
    StorageDb s;
    define_version(s.st, 30, 1, 1, {{kPlain, kInt32, 4, 0}, {kPlain, kText, 8, 1}, {kPlain, kInt16, 2, 2}},
                   {{31, {2, 0}}, {32, {1}}});
    Rec rec = {0, 0, 1, 0, 'n', 'a', 'm', 'e', 0, 0, 0, 0, 0x12, 0x34};
    Rec key;
    ASSERT_EQ(s.st.dict.kvlbldindexkey(30, 1, 31, rec, key), 0);
    // Parts follow the order of the index definition and not that of the record: position 2
    // (0x1234) comes first, then position 0.
    EXPECT_EQ(key, (Rec{0x12, 0x34, 0, 0, 1, 0}));
    EXPECT_EQ(s.st.dict.kvlsrvgetindexlen(30, 1, 32), 8);
    std::vector<int> idx;
    EXPECT_EQ(s.st.dict.kvlsrvgetindexes(30, 1, idx), 2);
    EXPECT_EQ(idx, (std::vector<int>{31, 32}));
    EXPECT_EQ(s.st.dict.kvlbldindexkey(30, 1, 33, rec, key), -1);
    // More key parts than the cache can describe fail cleanly.
    std::vector<int> many(kMaxKeyParts + 1, 0);
    define_version(s.st, 31, 1, 1, {{kPlain, kInt8, 1, 0}}, {{40, many}});
    EXPECT_EQ(s.st.dict.kvlsrvgetindexcache(31, 1, 40), -1);
}

// The order combinations of client and server: what a request's words and
// the records undergo.
TEST(ByteOrder, ClientAndServerOrderCombinations) {
    // Words turn when the two orders differ, while records are converted whenever the client is
    // little-endian, whatever the server is, because the stored form is big-endian.
    struct Row {
        bool client_big, server_big;
        bool words_reversed, records_converted;
    } rows[] = {{false, false, false, true}, {true, false, true, false}, {false, true, true, true}, {true, true, false, false}};
    for (const Row& r : rows) {
        const bool backwards = !r.server_big;
        const bool flip = r.client_big != r.server_big;
        EXPECT_EQ(kvlfliplong(flip, 0x01020304) != 0x01020304, r.words_reversed);
        // The client's order is not passed in but follows from the other two: flip true and
        // backwards false means a big-endian server and so a little-endian client.
        EXPECT_EQ(client_little(flip, backwards), r.records_converted);
    }
    // The turned short 0x8001 is sign-extended, giving -32767 and not 32769.
    EXPECT_EQ(kvlflipshort(true, static_cast<std::int16_t>(0x0180)), static_cast<std::int32_t>(std::int16_t(0x8001)));
    EXPECT_EQ(kvlfliplong(false, 0x01020304), 0x01020304);
    EXPECT_EQ(host_backwards(), std::endian::native == std::endian::little);
}

TEST(ByteOrder, RecordsAndKeysFieldByField) {
    StorageDb s;
    define_version(s.st, 30, 1, 1,
                   {{kPlain, kInt32, 4, 0}, {kRepeatCount, kInt8, 1, 1}, {kPlain, kInt16, 2, 2}, {kPlain, kText, 3, 3},
                    {kPlain, kInt8, 1, 4}, {kVariable, kText, 0, 5}, {kPlain, kRecordId, 4, 6}},
                   {{31, {0, 3}}, {32, {2, 0}}});
    Rec client = {4, 3, 2, 1, 3, 1, 0, 2, 0, 3, 0, 'a', 'b', 'c', 0x7F, 2, 0, 'h', 'i', 9, 0, 0, 0};
    Rec rec = client;
    ASSERT_EQ(kvlsrvinternetrecord(s.st.dict, kFromClient, 30, 1, rec), 0);
    // Integers turn one by one, including the three repeated shorts and the variable item's
    // length. The count byte, the text and the single byte stay.
    EXPECT_EQ(rec, (Rec{1, 2, 3, 4, 3, 0, 1, 0, 2, 0, 3, 'a', 'b', 'c', 0x7F, 0, 2, 'h', 'i', 0, 0, 0, 9}));
    // On the way back the length of the variable item is big-endian when it is met, so the walk
    // must read it before or after turning depending on direction.
    ASSERT_EQ(kvlsrvinternetrecord(s.st.dict, kToClient, 30, 1, rec), 0);
    EXPECT_EQ(rec, client);
    // Eight bytes end in the middle of the second of three announced shorts: 4+1+2 leaves one
    // byte.
    Rec short_rec(client.begin(), client.begin() + 8);
    EXPECT_EQ(kvlsrvinternetrecord(s.st.dict, kFromClient, 30, 1, short_rec), -1);
    EXPECT_EQ(kvlsrvinternetrecord(s.st.dict, kFromClient, 30, 2, rec), -1);

    // Keys part by part: integers of 4 and 2 bytes turn, text stays, and a
    // part cut short keeps its bytes.
    struct KeyCase {
        int index;
        Rec in, out;
    } keys[] = {
        {31, {4, 3, 2, 1, 'a', 'b', 'c'}, {1, 2, 3, 4, 'a', 'b', 'c'}},
        {31, {4, 3}, {4, 3}},
        {32, {2, 1, 4, 3, 2, 1}, {1, 2, 1, 2, 3, 4}},
        {32, {2, 1, 4}, {1, 2, 4}},
    };
    for (auto& k : keys) {
        // Conversion works in place, so each case works on a copy and keeps its input for the
        // message and for the last check.
        Rec key = k.in;
        ASSERT_EQ(kvlsrvinternetindex(s.st.dict, kFromClient, 30, 1, k.index, key), 0);
        EXPECT_EQ(key, k.out) << k.index << " of " << k.in.size() << " bytes";
    }
    Rec key = keys[0].in;
    EXPECT_EQ(kvlsrvinternetindex(s.st.dict, kFromClient, 30, 1, 99, key), -1);
}

}  // namespace

namespace {

TEST(Dictionary, FullKeyPartCacheEvictsTheOldestIndex) {
    StorageDb s;
    std::vector<int> parts(kMaxKeyParts, 1);
    // The first part is field 0 and the rest are field 1, so a key built from misplaced parts
    // would differ from the expected one.
    parts[0] = 0;
    define_version(s.st, 30, 1, 1, {{kPlain, kInt8, 1, 0}, {kPlain, kInt8, 1, 1}});
    for (int i = 0; i < 38; ++i) {
        // Index definitions only: one record per key part.
        for (int part = 0; part < kMaxKeyParts; ++part) {
            Rec r(xd::kSize, 0);
            xd::rectype.set(r.data(), 30);
            xd::version.set(r.data(), 1);
            xd::field.set(r.data(), static_cast<std::uint8_t>(parts[static_cast<std::size_t>(part)]));
            xd::part.set(r.data(), static_cast<std::uint8_t>(part));
            xd::index.set(r.data(), static_cast<std::uint16_t>(200 + i));
            // The key is picked out of the record's own bytes, so the fields must be set before
            // this call.
            qortest::store_dict(s.st, kIndexDictType, kIndexDictIndex, r, {r[0], r[1], r[4], r[5], r[3]});
        }
    }
    std::uint8_t* a = s.db.file().area.data();
    for (int i = 0; i < 37; ++i) ASSERT_EQ(s.st.dict.kvlsrvgetindexcache(30, 1, 200 + i), i);
    EXPECT_EQ(seg::keypart_used.get(a), 37 * kMaxKeyParts);
    // With 37 indexes of the largest size cached, the 38th pushes out index 200 and takes the last
    // slot, 36, as the others move down.
    EXPECT_EQ(s.st.dict.kvlsrvgetindexcache(30, 1, 237), 36);  // the first index went
    EXPECT_EQ(seg::index_used.get(a), 37);
    EXPECT_EQ(s.st.dict.kvlsrvgetindexcache(30, 1, 201), 0);
    Rec rec = {7, 9}, key;
    for (int i = 1; i <= 37; ++i) {
        ASSERT_EQ(s.st.dict.kvlbldindexkey(30, 1, 200 + i, rec, key), 0);
        // For the record {7, 9} the key is one 7 followed by nines. Checking it for each remaining
        // index shows that the part lists moved together with their entries.
        Rec want(kMaxKeyParts, 9);
        want[0] = 7;
        EXPECT_EQ(key, want) << i;
    }
}

}  // namespace

namespace {

TEST(Dictionary, CountersOutOfBoundsEmptyTheCaches) {
    StorageDb s;
    define_version(s.st, 30, 1, 1, {{kPlain, kInt32, 4, 0}});
    // Points into the area the dictionary itself works on, so the counter set below is what it
    // finds on its next call.
    std::uint8_t* a = s.db.file().area.data();
    ASSERT_EQ(s.st.dict.kvlsrvgetrecordlen(30, 1), 4);
    seg::rt_used.set(a, 9999);
    EXPECT_EQ(s.st.dict.kvlsrvgetrecordlen(30, 1), 4);
    EXPECT_EQ(seg::rt_used.get(a), 1);
    // The field counter was 1 before as well; had it not been reset along with the other, loading
    // the type again would have made it 2.
    EXPECT_EQ(seg::field_used.get(a), 1);
}

}  // namespace
