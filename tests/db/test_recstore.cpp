/*
 * Drives the record store and its page format directly, checking both what the calls return and
 * the exact bytes they leave on the pages. Most tests build a StorageDb, store records of one
 * type, then read raw pages back from the file and compare slot offsets, free counts and list
 * links with values worked out by hand. The free-page list head comes from the mapped first page,
 * while data pages come from the file, so a test sees both halves of each change. Tests that leave
 * a database deliberately inconsistent call skip_check before it is torn down.
 */
#include "db/recstore.h"
#include "tests/db/dbtest.h"
#include "tests/db/schema.h"

#include <sys/wait.h>
#include <unistd.h>

using namespace qor::db;
using qortest::StorageDb;

namespace {

// kType + 1 serves as the foreign type where a test needs a record or request that must not match.
constexpr int kType = 30;

std::vector<std::uint8_t> body(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

// Returns a snapshot, so a test must call it again after each store, rewrite or delete. EXPECT is
// used because ASSERT cannot return from a function that yields a value.
std::vector<std::uint8_t> page_of(StorageDb& s, std::uint32_t page) {
    std::vector<std::uint8_t> p(kPageSize);
    EXPECT_TRUE(read_at(s.db.file().fd, p.data(), kPageSize, page_offset(page)));
    return p;
}

// The list head is a page number times 2048, and 0 means that no page of the type is listed.
std::uint32_t head(StorageDb& s, int rt) { return fp::entry(rt).get(s.db.file().image().data()); }

// A record type whose records are `len` bytes long.
void define_len(StorageDb& s, int len) { qortest::define_version(s.st, kType, 0, 0, {{kPlain, kText, len, 0}}); }

TEST(RecordStore, NewFileAndFirstRecordBytes) {
    StorageDb s;
    auto img = s.db.file().image();
    // The first 32768 bytes count as pages 0 to 15 of 2048 bytes each, so the next page to be
    // handed out is 16.
    EXPECT_EQ(fp::page_count.get(img.data()), 16);
    EXPECT_EQ(fp::segment_id.get(img.data()), -1);
    std::vector<std::uint8_t> file(kFirstPageSize);
    ASSERT_TRUE(read_at(s.db.file().fd, file.data(), kFirstPageSize, 0));
    // ASSERT stops at the first wrong byte instead of reporting thousands of them.
    for (std::size_t i = 0; i < 32760; ++i) ASSERT_EQ(file[i], 0) << i;
    // The two words at the end of the first page are big-endian on disk: segment id -1, then page
    // count 16.
    EXPECT_EQ((std::vector<std::uint8_t>(file.begin() + 32760, file.end())),
              (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 16}));

    RecNum rn = s.st.records.kvlsrvstorerecord(kType, 0, body(40, 'a'));
    EXPECT_EQ(rn, make_recnum(16, 0));
    EXPECT_EQ(head(s, kType), 16u * 2048);
    auto p = page_of(s, 16);
    EXPECT_EQ(dp::rectype.get(p.data()), kType);
    EXPECT_EQ(dp::slot_count.get(p.data()), 1);
    // Bodies are packed from the page end downwards: 2048 - 40 = 2008.
    EXPECT_EQ(dp::slot_off(0).get(p.data()), 2008);
    EXPECT_EQ(dp::slot_len(0).get(p.data()), 40);
    // An empty page has 2032 free bytes; the record takes 40 for its body and 6 for its slot,
    // leaving 1986.
    EXPECT_EQ(dp::free_bytes.get(p.data()), 1986);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(s.st.records.kvlsrvgetrecord(kType, 0, rn, false, out), 0);
    EXPECT_EQ(out, body(40, 'a'));
}

TEST(RecordStore, FullPageLeavesTheListAndDeleteBringsItBack) {
    StorageDb s;
    define_len(s, 200);
    std::vector<RecNum> recs;
    // Each body has its own fill byte, so a later read shows whether a slot still leads to its own
    // record.
    for (int i = 0; i < 9; ++i) recs.push_back(s.st.records.kvlsrvstorerecord(kType, 0, body(200, std::uint8_t('0' + i))));
    const std::uint32_t first = rec_page(recs[0]);
    for (RecNum r : recs) EXPECT_EQ(rec_page(r), first);
    auto p = page_of(s, first);
    // 2032 - 1854 leaves 178 bytes, less than the 206 that another record of this type needs, so
    // the page drops off the list.
    EXPECT_EQ(dp::free_bytes.get(p.data()), 2032 - 9 * 206);
    EXPECT_EQ(dp::next.get(p.data()), dp::kNotListed);
    EXPECT_EQ(head(s, kType), 0u);
    RecNum tenth = s.st.records.kvlsrvstorerecord(kType, 0, body(200, 'x'));
    EXPECT_NE(rec_page(tenth), first);
    EXPECT_EQ(rec_slot(tenth), 0);
    EXPECT_EQ(head(s, kType), rec_page(tenth) * 2048);

    // A delete that frees enough room puts the page back at the head.
    EXPECT_EQ(s.st.records.kvlsrvdeleterecord(kType, 0, recs[4]), 0);
    // The earlier snapshot predates the delete and shows the page as unlisted, so it is read
    // afresh.
    p = page_of(s, first);
    EXPECT_EQ(head(s, kType), first * 2048);
    // A prev of 0 marks the first page of the list, which differs from the kNotListed value seen
    // in next above.
    EXPECT_EQ(dp::prev.get(p.data()), 0u);
    EXPECT_EQ(dp::next.get(p.data()), rec_page(tenth) * 2048);
    // The list is linked both ways, so the old head must now point back to the page put in front
    // of it.
    EXPECT_EQ(dp::prev.get(page_of(s, rec_page(tenth)).data()), first * 2048);
    // The deleted slot stays in the directory, cleared, and is reused next.
    EXPECT_EQ(dp::slot_count.get(p.data()), 9);
    EXPECT_EQ(dp::slot_off(4).get(p.data()), dp::kDeleted);
    EXPECT_EQ(dp::slot_fwd(4).get(p.data()), 0u);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(s.st.records.kvlsrvgetrecord(kType, 0, recs[4], false, out), kNotFound);
    EXPECT_EQ(s.st.records.kvlsrvgetrecord(kType, 0, recs[5], false, out), 0);
    EXPECT_EQ(out, body(200, '5'));
    // Reusing the slot gives the new record the deleted one's number, so a record number kept
    // after a delete may later name a different record.
    EXPECT_EQ(s.st.records.kvlsrvstorerecord(kType, 0, body(200, 'r')), recs[4]);
    EXPECT_EQ(dp::slot_count.get(page_of(s, first).data()), 9);
}

// Follows one record through the ways a rewrite can end: same place, elsewhere in its page, on
// another page, and moved a second time. Record number a must work throughout, and neighbour b
// must keep its bytes.
TEST(RecordStore, RewritesInPlaceWithinThePageAndByMoving) {
    StorageDb s;
    define_len(s, 100);
    auto& rs = s.st.records;
    std::vector<std::uint8_t> out;
    RecNum a = rs.kvlsrvstorerecord(kType, 0, body(100, 'a'));
    RecNum b = rs.kvlsrvstorerecord(kType, 0, body(100, 'b'));
    // Same length: body and version only.
    EXPECT_EQ(rs.kvlsrvrewriterecord(a, kType, 0, body(100, 'A')), 0);
    EXPECT_EQ(rs.kvlsrvgetrecord(kType, 0, a, false, out), 0);
    EXPECT_EQ(out, body(100, 'A'));
    // Longer but fits: same record number and slot, neighbours intact.
    EXPECT_EQ(rs.kvlsrvrewriterecord(a, kType, 0, body(300, 'L')), 0);
    auto p = page_of(s, rec_page(a));
    // An offset above 0 means that the body still lies in this page and the slot is not a
    // forwarding one.
    EXPECT_GT(dp::slot_off(rec_slot(a)).get(p.data()), 0);
    EXPECT_EQ(dp::slot_len(rec_slot(a)).get(p.data()), 300);
    EXPECT_EQ(rs.kvlsrvgetrecord(kType, 0, b, false, out), 0);
    EXPECT_EQ(out, body(100, 'b'));
    // Fill the page so that a growing record has to move, twice.
    while (dp::free_bytes.get(page_of(s, rec_page(a)).data()) > 400) rs.kvlsrvstorerecord(kType, 0, body(300, 'f'));
    // At most 400 bytes are free here, and giving up the old 300-byte body makes 700 at best, so
    // 1500 bytes cannot stay in the page.
    ASSERT_EQ(rs.kvlsrvrewriterecord(a, kType, 0, body(1500, 'M')), 0);
    p = page_of(s, rec_page(a));
    ASSERT_EQ(dp::slot_off(rec_slot(a)).get(p.data()), dp::kMoved);
    // The home slot keeps its place and holds the record number of the body's new slot.
    RecNum mid = dp::slot_fwd(rec_slot(a)).get(p.data());
    EXPECT_NE(rec_page(mid), rec_page(a));
    EXPECT_EQ(rs.kvlsrvgetrecord(kType, 0, a, false, out), 0);
    EXPECT_EQ(out, body(1500, 'M'));
    // Fill the middle page too, then grow again.
    while (dp::free_bytes.get(page_of(s, rec_page(mid)).data()) > 300) rs.kvlsrvstorerecord(kType, 0, body(200, 'g'));
    // The same sum for the middle page: at most 300 free plus the old 1500 is 1800, short of 2000.
    ASSERT_EQ(rs.kvlsrvrewriterecord(a, kType, 0, body(2000, 'N')), 0);
    p = page_of(s, rec_page(a));
    RecNum last = dp::slot_fwd(rec_slot(a)).get(p.data());
    EXPECT_NE(last, mid);
    // The second move points the home slot straight at the new place and clears the middle slot,
    // so forwarding never grows beyond one hop. Lookups depend on this, since they refuse a longer
    // chain.
    EXPECT_EQ(dp::slot_off(rec_slot(mid)).get(page_of(s, rec_page(mid)).data()), dp::kDeleted);
    EXPECT_EQ(rs.kvlsrvgetrecord(kType, 0, a, false, out), 0);
    EXPECT_EQ(out, body(2000, 'N'));
    EXPECT_EQ(rs.kvlsrvgetrecord(kType, 0, b, false, out), 0);
    EXPECT_EQ(out, body(100, 'b'));
    // Deleting the moved record clears both of its slots.
    EXPECT_EQ(rs.kvlsrvdeleterecord(kType, 0, a), 0);
    EXPECT_EQ(dp::slot_off(rec_slot(a)).get(page_of(s, rec_page(a)).data()), dp::kDeleted);
    EXPECT_EQ(dp::slot_off(rec_slot(last)).get(page_of(s, rec_page(last)).data()), dp::kDeleted);
    EXPECT_EQ(rs.kvlsrvgetrecord(kType, 0, a, false, out), kNotFound);
}

TEST(RecordStore, WalkReturnsEveryLiveRecordOnceInFileOrder) {
    StorageDb s;
    // Four records of 500 bytes take 4 * 506 = 2024 of a page's 2032 bytes, so the twelve spread
    // over several pages.
    define_len(s, 500);
    auto& rs = s.st.records;
    std::vector<RecNum> live;
    for (int i = 0; i < 12; ++i) live.push_back(rs.kvlsrvstorerecord(kType, 0, body(500, std::uint8_t('a' + i))));
    ASSERT_EQ(rs.kvlsrvdeleterecord(kType, 0, live[2]), 0);
    live.erase(live.begin() + 2);
    // Two other live records share the home page, leaving at most 2032 - 2 * 506 = 1020 bytes, too
    // few for 1800.
    ASSERT_EQ(rs.kvlsrvrewriterecord(live[0], kType, 0, body(1800, 'z')), 0);  // moves
    // A record of another type lies in the same file, and the walk must pass over it.
    RecNum other = rs.kvlsrvstorerecord(kType + 1, 0, body(10, 'o'));
    ASSERT_NE(other, kBadRec);
    SeqCursor cur;
    std::vector<std::uint8_t> out;
    std::vector<RecNum> seen;
    int rc;
    while ((rc = rs.kvlsrvgetseqrecord(kType, 0, cur, out)) == 0) seen.push_back(cur.last());
    // The loop stops on any nonzero result, so this tells a normal end from an error partway.
    EXPECT_EQ(rc, kEndOfLoop);
    ASSERT_EQ(seen.size(), live.size());
    // Sorting alone would let a repeated number through; the comparison with expect below catches
    // that.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    std::vector<RecNum> expect = live;
    // The moved record is met at its new place, not at its home slot.
    std::vector<std::uint8_t> p(kPageSize);
    ASSERT_TRUE(read_at(s.db.file().fd, p.data(), kPageSize, page_offset(rec_page(live[0]))));
    expect[0] = dp::slot_fwd(rec_slot(live[0])).get(p.data());
    // The moved record's new number no longer belongs at the front, so the expected list is put
    // back into file order.
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(seen, expect);
}

TEST(RecordStore, StoreAvoidsADeletedSlotLockedElsewhere) {
    StorageDb s;
    define_len(s, 50);
    auto& rs = s.st.records;
    RecNum a = rs.kvlsrvstorerecord(kType, 0, body(50, 'a'));
    RecNum b = rs.kvlsrvstorerecord(kType, 0, body(50, 'b'));
    // Both slots end up deleted, leaving the store a choice between slot 1, which is about to be
    // locked, and slot 0.
    ASSERT_EQ(rs.kvlsrvdeleterecord(kType, 0, b), 0);
    ASSERT_EQ(rs.kvlsrvdeleterecord(kType, 0, a), 0);
    // Another process holds the lock range of slot 1 (the highest deleted).
    int go[2], done[2];
    // The child reports through go that it has tried the lock, then waits on done, so the lock is
    // held for the whole of the store below.
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        // The child opens the file itself, so its lock does not rest on the descriptor inherited
        // from the parent.
        int fd = ::open(s.db.path().c_str(), O_RDWR);
        RecordLocks other(fd, s.locks.bytes());
        char c = other.lock(b) == 0 ? 'y' : 'n';
        (void)!write(go[1], &c, 1);
        (void)!read(done[0], &c, 1);
        // Leaves without running destructors or exit handlers, which would otherwise tear down the
        // parent's database and test run from the child.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has answered; without this the store could run before the lock is
    // taken.
    ASSERT_EQ(read(go[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(s.st.locks.free_of_others(b));
    RecNum got = rs.kvlsrvstorerecord(kType, 0, body(50, 'c'));
    EXPECT_EQ(got, a);  // the free deleted slot, not the locked one
    std::vector<std::uint8_t> out;
    EXPECT_EQ(rs.kvlsrvgetrecord(kType, 0, got, true, out), 0);
    (void)!write(done[1], "x", 1);
    int st;
    waitpid(child, &st, 0);
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

TEST(RecordStore, LengthAndFileSizeLimitsFailCleanly) {
    StorageDb s;
    s.db.skip_check();  // a sparse 2 GiB file is not read back
    auto& rs = s.st.records;
    // The length limit is inclusive: kMaxRecord itself is stored and one byte more is refused.
    EXPECT_EQ(rs.kvlsrvstorerecord(kType, 0, body(dp::kMaxRecord + 1, 'x')), kBadRec);
    EXPECT_NE(rs.kvlsrvstorerecord(kType, 0, body(dp::kMaxRecord, 'x')), kBadRec);
    // Raises the page count in the mapped first page so that the next new page is the last one
    // allowed, without writing all the pages before it.
    fp::page_count.set(s.db.file().image().data(), static_cast<std::int32_t>(kPageLimit - 1));
    RecNum last = rs.kvlsrvstorerecord(kType, 0, body(2000, 'y'));
    EXPECT_EQ(rec_page(last), kPageLimit - 1);
    // The last page has 2032 - 2006 = 26 bytes left, so this record needs another page and the
    // limit forbids one. The count checked next must not have moved.
    EXPECT_EQ(rs.kvlsrvstorerecord(kType, 0, body(2000, 'z')), kBadRec);
    EXPECT_EQ(fp::page_count.get(s.db.file().image().data()), static_cast<std::int32_t>(kPageLimit));
    ASSERT_EQ(::ftruncate(s.db.file().fd, 0), 0);
}

TEST(RecordStore, DamagedSlotsAndForwardingAreRefused) {
    StorageDb s;
    s.db.skip_check();
    auto& rs = s.st.records;
    RecNum a = rs.kvlsrvstorerecord(kType, 0, body(10, 'a'));
    RecNum b = rs.kvlsrvstorerecord(kType, 0, body(10, 'b'));
    std::vector<std::uint8_t> out;
    // One way to spoil page 16 and the result that a lookup must then give. For example, slot 0's
    // 10-byte body starts at 2038, so a length of 500 would run to 2538, and 400 slots of 6 bytes
    // need 2400, both past the 2048-byte page.
    struct Case {
        const char* what;
        std::function<void(std::uint8_t*)> damage;
        int want;
        RecNum asked = 0;  // 0: the first record
    };
    std::vector<Case> cases = {
        {"forward chain of two hops", [&](std::uint8_t* p) {
             dp::slot_off(0).set(p, dp::kMoved);
             // Slot 0 forwards to b and slot 1 back to a, a circle that would never end if lookups
             // followed every hop.
             dp::slot_fwd(0).set(p, b);
             dp::slot_off(1).set(p, dp::kMoved);
             dp::slot_fwd(1).set(p, a);
         }, kBadPage},
        {"body past the page end", [&](std::uint8_t* p) { dp::slot_len(0).set(p, 500); }, kBadPage},
        {"slot count beyond the page", [&](std::uint8_t* p) { dp::slot_count.set(p, 400); }, kBadPage},
        {"forward outside the file", [&](std::uint8_t* p) {
             dp::slot_off(0).set(p, dp::kMoved);
             dp::slot_fwd(0).set(p, make_recnum(90000, 0));
         }, kBadPage},
        // The bytes just past the directory look like a live slot: a record
        // number beyond the directory is still not there.
        {"slot one past the directory", [&](std::uint8_t* p) {
             // Copies slot 0's entry to where slot 2's would be but leaves the slot count at 2, so
             // only the count shows that the entry is not in use.
             std::copy_n(p + dp::slot_at(0), dp::slot_at(1) - dp::slot_at(0), p + dp::slot_at(2));
         }, kNotFound, make_recnum(16, 2)},
    };
    std::vector<std::uint8_t> good = page_of(s, 16);
    for (auto& c : cases) {
        // Each case starts from the intact page and writes it whole, so no damage carries over
        // from the case before.
        std::vector<std::uint8_t> p = good;
        c.damage(p.data());
        ASSERT_TRUE(write_at(s.db.file().fd, p.data(), kPageSize, page_offset(16)));
        EXPECT_EQ(rs.kvlsrvgetrecord(kType, 0, c.asked ? c.asked : a, false, out), c.want) << c.what;
    }
    // With the good page back the record reads again, which shows that the refusals came from the
    // page's bytes and left nothing behind in the store.
    ASSERT_TRUE(write_at(s.db.file().fd, good.data(), kPageSize, page_offset(16)));
    EXPECT_EQ(rs.kvlsrvgetrecord(kType, 0, a, false, out), 0);
    EXPECT_EQ(rs.kvlsrvgetrecord(kType + 1, 0, a, false, out), kBadPage);  // another type's page
    EXPECT_EQ(rs.kvlsrvgetrecord(kType, 0, make_recnum(16, 9), false, out), kNotFound);
    // Page 5 lies inside the first 16 pages, which hold no records, so the answer is "not found"
    // rather than a bad page.
    EXPECT_EQ(rs.kvlsrvgetrecord(kType, 0, make_recnum(5, 0), false, out), kNotFound);
}

// Works on a bare page buffer with no database, since the compaction is a static function.
TEST(RecordStore, CompactingMovesOnlyTheBodiesBelow) {
    std::vector<std::uint8_t> p(kPageSize, 0);
    dp::slot_count.set(p.data(), 3);
    // Bodies: slot 0 at 2038 (10), slot 1 at 2018 (20), slot 2 at 2013 (5).
    int offs[3] = {2038, 2018, 2013}, lens[3] = {10, 20, 5};
    for (int i = 0; i < 3; ++i) {
        dp::slot_off(i).set(p.data(), static_cast<std::int16_t>(offs[i]));
        dp::slot_len(i).set(p.data(), static_cast<std::uint16_t>(lens[i]));
        std::fill(p.begin() + offs[i], p.begin() + offs[i] + lens[i], std::uint8_t('a' + i));
    }
    int lowest;
    RecordStore::kvlsrvcompresspage(p, 1, lowest);
    // Removing slot 1's 20 bytes lifts slot 2's body from 2013 to 2033, now the lowest body byte
    // in use. Slot 0 lies above the gap and stays at 2038.
    EXPECT_EQ(lowest, 2033);
    EXPECT_EQ(dp::slot_off(1).get(p.data()), dp::kDeleted);
    EXPECT_EQ(dp::slot_off(0).get(p.data()), 2038);
    EXPECT_EQ(dp::slot_off(2).get(p.data()), 2033);
    for (int i = 2033; i < 2038; ++i) EXPECT_EQ(p[static_cast<std::size_t>(i)], 'c');
    for (int i = 2038; i < 2048; ++i) EXPECT_EQ(p[static_cast<std::size_t>(i)], 'a');
}

}  // namespace

namespace {

TEST(RecordStore, CheckerReportsAKeyWhoseRecordIsGone) {
    StorageDb s;
    define_len(s, 20);
    std::uint8_t prefix[2] = {kType, 0};
    auto defs = kvlsrvsearchindex(s.st.btree, kFieldDictIndex, prefix, 10);
    // The type was defined with a single field, so exactly one definition matches the prefix.
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_TRUE(s.db.check().empty());
    // Deleting straight through the record store leaves the index alone, so the key now names a
    // record that is gone.
    ASSERT_EQ(s.st.records.kvlsrvdeleterecord(kFieldDictType, 0, defs[0]), 0);
    auto faults = s.db.check();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("holds no record"), std::string::npos) << faults[0];
    // The dangling key is still in the file, so the check at teardown would report it again.
    s.db.skip_check();
}

}  // namespace

namespace {

// Index pages start with the index number as a 4-byte word, so by their
// first two bytes they look like data pages of type 0.
TEST(RecordStore, WalkOfTypeZeroPassesOverIndexPages) {
    StorageDb s;
    // Thirty types with two fields each make the 60 definitions counted at the end.
    for (int rt = 30; rt < 60; ++rt) qortest::define_version(s.st, rt, 0, 0, {{kPlain, kInt8, 1, 0}, {kPlain, kText, 3, 1}});
    // Index 2 (field definitions) now has node pages whose bytes 0-1 are 0.
    std::uint32_t hdr = fp::entry(kFieldDictIndex).get(s.db.file().image().data());
    ASSERT_NE(hdr, 0u);
    // Confirms that the trap is set: this index page really does read as a data page of type 0.
    EXPECT_EQ(dp::rectype.get(page_of(s, hdr / 2048).data()), 0);
    SeqCursor cur;
    std::vector<std::uint8_t> out;
    int n = 0;
    while (s.st.records.kvlsrvgetseqrecord(kFieldDictType, 0, cur, out) == 0) {
        // An index page taken for a data page would yield pieces of the wrong size or type, or
        // throw off the final count.
        ASSERT_EQ(out.size(), fd::kSize);
        EXPECT_GE(fd::rectype.get(out.data()), 30);
        ++n;
    }
    EXPECT_EQ(n, 60);
}

}  // namespace
