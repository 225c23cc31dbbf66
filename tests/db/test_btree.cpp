// qor-test-class: slow
#include "db/btree.h"
#include "tests/db/dbtest.h"

#include <map>
#include <random>

using namespace qor::db;
using qortest::TestDb;

namespace {

using KeyBytes = std::vector<std::uint8_t>;

// One index in a database file of its own. bt is built from db and cache, so they must be declared
// first; on destruction bt and cache go before db checks the file. Tree calls belong between
// begin() and end(), which insert and erase supply for a single operation.
struct Index {
    TestDb db;
    PageCache cache;
    BTree bt{db.file(), cache};
    int number;
    int keylen;

    Index(int n, int kl) : number(n), keylen(kl) {
        (void)bt.lioInit();
        EXPECT_EQ(bt.lioCreat(n, kl), 0);
        EXPECT_EQ(bt.lioOpen(n), 0);
        EXPECT_EQ(bt.lioClose(), 0);
    }
    void begin() {
        (void)bt.lioInit();
        ASSERT_EQ(bt.lioOpen(number), 0);
    }
    void end() { ASSERT_EQ(bt.lioClose(), 0); }
    // Returns the record number the key holds afterwards: r for a new key, the earlier number if
    // the key was there already.
    RecNum insert(const KeyBytes& k, RecNum r) {
        begin();
        RecNum got = bt.lioInsert(k, r);
        end();
        return got;
    }
    // Returns the record number that was removed, or 0 if the key was absent.
    RecNum erase(const KeyBytes& k) {
        begin();
        RecNum got = bt.lioDelete(k);
        end();
        return got;
    }
    // Reads the index header from the file, so it shows what has been written there and not what
    // the cache holds. The tests use word 1 as the minimum and word 2 as the maximum of keys in a
    // node, 4 as the key length, 5 as the head of the freed chain, 7 as the root page, 8 as the
    // number of keys and 9 as the number of nodes.
    std::array<std::int32_t, 12> header() {
        std::uint8_t h[kPageSize];
        std::uint32_t off = fp::entry(number).get(db.file().image().data());
        EXPECT_TRUE(read_at(db.file().fd, h, kPageSize, off));
        std::array<std::int32_t, 12> w{};
        for (int i = 0; i < 12; ++i) w[static_cast<std::size_t>(i)] = qor::layout::get_bei32(h + 4 * i);
        return w;
    }
    // Takes a page number, while the first page's entry used in header() is already a byte offset.
    std::vector<std::uint8_t> node(std::uint32_t page) {
        std::vector<std::uint8_t> n(kPageSize);
        EXPECT_TRUE(read_at(db.file().fd, n.data(), kPageSize, page_offset(page)));
        return n;
    }
};

// Puts the number at the end of the key, high byte first, so keys sort as their numbers do:
// key_of(5, 4) is 0, 0, 0, 5. Bytes of v that do not fit into kl are dropped.
KeyBytes key_of(std::uint64_t v, int kl) {
    KeyBytes k(static_cast<std::size_t>(kl), 0);
    for (int i = kl - 1; i >= 0 && v; --i, v >>= 8) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    return k;
}

// The same value gives the same record number, so a test can work out the expected one again. For
// 0x010101, which is 65793, the parts are 65809 and 31.
RecNum rec_for(std::uint64_t v) { return make_recnum(16 + static_cast<std::uint32_t>(v % 1000000), static_cast<int>(v % 251)); }

// Walks the index both ways and compares with the model.
void expect_walks(Index& ix, const std::map<KeyBytes, RecNum>& model) {
    // One byte more than the longest key, for the zero that follows the key.
    std::uint8_t out[nd::kMaxKeyLen + 1];
    ix.begin();
    auto it = model.begin();
    RecNum r = ix.bt.lioFirst(out);
    std::size_t n = 0;
    while (it != model.end()) {
        ASSERT_EQ(r, it->second) << "forward item " << n;
        ASSERT_EQ(0, std::memcmp(out, it->first.data(), it->first.size()));
        ASSERT_EQ(out[it->first.size()], 0);
        ++it;
        ++n;
        // Not called after the model's last item, so that the behaviour at the end can be checked
        // separately below.
        if (it != model.end()) r = ix.bt.lioNext(out);
    }
    if (model.empty()) {
        EXPECT_EQ(r, 0u);
    } else {
        // Past the last key: the last key once more, then nothing.
        EXPECT_EQ(ix.bt.lioNext(out), model.rbegin()->second);
        EXPECT_EQ(0, std::memcmp(out, model.rbegin()->first.data(), model.rbegin()->first.size()));
        EXPECT_EQ(ix.bt.lioNext(out), 0u);
    }
    auto rit = model.rbegin();
    r = ix.bt.lioLast(out);
    n = 0;
    while (rit != model.rend()) {
        ASSERT_EQ(r, rit->second) << "backward item " << n;
        ASSERT_EQ(0, std::memcmp(out, rit->first.data(), rit->first.size()));
        ++rit;
        ++n;
        if (rit != model.rend()) r = ix.bt.lioPrev(out);
    }
    if (!model.empty()) {
        // The backward walk ends the same way: the first key once more, then 0.
        EXPECT_EQ(ix.bt.lioPrev(out), model.begin()->second);
        EXPECT_EQ(ix.bt.lioPrev(out), 0u);
    }
}

// Partial lookups land where the model's lower bound is, and the cursor goes
// on from there.
void expect_lookups(Index& ix, const std::map<KeyBytes, RecNum>& model, std::mt19937_64& rng) {
    std::uint8_t out[nd::kMaxKeyLen + 1];
    ix.begin();
    for (int i = 0; i < 200; ++i) {
        KeyBytes k = key_of(rng(), ix.keylen);
        auto it = model.lower_bound(k);
        RecNum r = ix.bt.lioSrPrtl(k, out);
        // A lookup beyond the last key gives kBadRec, unlike a walk, which ends with 0.
        if (it == model.end()) {
            EXPECT_EQ(r, kBadRec);
            continue;
        }
        ASSERT_EQ(r, it->second);
        EXPECT_EQ(ix.bt.lioSearch(it->first), it->second);
        if (++it != model.end()) {
            // Repeated so that the cursor stands where the partial lookup puts it, and not where
            // lioSearch left it.
            ix.bt.lioSrPrtl(k, out);
            EXPECT_EQ(ix.bt.lioNext(out), it->second);
        }
    }
}

void expect_sound(Index& ix, const std::map<KeyBytes, RecNum>& model) {
    // The structure is checked first, and a fault ends the function before the walks would follow
    // damaged links.
    auto faults = ix.db.check();
    ASSERT_TRUE(faults.empty()) << qortest::describe(faults);
    auto h = ix.header();
    EXPECT_EQ(h[8], static_cast<std::int32_t>(model.size()));
    if (model.empty()) {
        EXPECT_EQ(h[7], 0);
        EXPECT_EQ(h[9], 0);
    }
    expect_walks(ix, model);
}

class BTreeModel : public ::testing::TestWithParam<int> {};

// Applies each operation to the tree and to a std::map and compares the results. The map orders
// byte vectors by unsigned value from the first byte on, which is the order the tree must keep.
TEST_P(BTreeModel, MatchesOrderedMapThroughInsertsAndDeletes) {
    const int kl = GetParam();
    // One byte allows just 256 keys, so the fill phase runs until each of them has been drawn.
    const std::size_t target = kl == 1 ? 256 : 100000;
    Index ix(40, kl);
    std::map<KeyBytes, RecNum> model;
    // A fixed seed for each key length, so a failing sequence can be repeated.
    std::mt19937_64 rng(0x5eed + static_cast<unsigned>(kl));
    // Lengths 19 and 64 draw 64-bit numbers, so their keys begin with 11 and 56 zero bytes and
    // differ only in the last eight.
    const std::uint64_t space = kl == 1 ? 256 : (kl == 3 ? (1u << 24) : ~0ull);
    auto random_key = [&] { return key_of(rng() % space, kl); };
    // Several operations share one cache lifetime, as in a request.
    auto batch = [&](auto&& op) {
        ix.begin();
        int n = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) op();
        ix.end();
    };
    auto do_insert = [&] {
        KeyBytes k = random_key();
        RecNum r = rec_for(rng());
        // emplace leaves an existing entry alone, so pos->second is the earlier record number for
        // a repeated key, just what lioInsert must return.
        auto [pos, fresh] = model.emplace(k, r);
        ASSERT_EQ(ix.bt.lioInsert(k, r), pos->second);
        (void)fresh;
    };
    auto do_delete = [&] {
        if (model.empty()) return;
        KeyBytes k;
        if (rng() % 4 == 0) {
            k = random_key();  // often absent
        } else {
            // Takes the next key that exists, going round to the first one past the end; with long
            // keys a random key would almost never hit.
            auto it = model.lower_bound(random_key());
            if (it == model.end()) it = model.begin();
            k = it->first;
        }
        auto it = model.find(k);
        RecNum want = it == model.end() ? 0 : it->second;
        ASSERT_EQ(ix.bt.lioDelete(k), want);
        if (it != model.end()) model.erase(it);
    };

    // Phase 1: fill.
    while (model.size() < target) batch(do_insert);
    expect_sound(ix, model);
    expect_lookups(ix, model, rng);
    // Phase 2: interleaved, shrinking to about half.
    while (model.size() > target / 2) batch([&] { (rng() % 3) ? do_delete() : do_insert(); });
    expect_sound(ix, model);
    // Phase 3: interleaved, growing again.
    for (std::size_t i = 0; i < target / 2; ++i) batch([&] { (rng() % 3) ? do_insert() : do_delete(); });
    // Two of three operations inserted here, against one of three in the phase before, so splits
    // and merges both occur among mixed changes.
    expect_sound(ix, model);
    expect_lookups(ix, model, rng);
    // Phase 4: empty it.
    while (!model.empty()) {
        ix.begin();
        // Taking the smallest key each time drains the tree from its left edge.
        ASSERT_EQ(ix.bt.lioDelete(model.begin()->first), model.begin()->second);
        model.erase(model.begin());
        ix.end();
    }
    expect_sound(ix, model);
    EXPECT_NE(ix.header()[5], 0);  // every node went to the freed chain
}

// Node capacity falls from 144 keys at length 1 to 26 at length 64, so even the 256 one-byte keys
// need more than one node.
INSTANTIATE_TEST_SUITE_P(KeyLengths, BTreeModel, ::testing::Values(1, 3, 19, 64));

TEST(BTree, CapacitiesFollowTheKeyLength) {
    struct Row { int kl, maxk, mink; };
    // The minimum is half the maximum in each row. The last check makes sure that a full node's
    // items end within the page.
    for (Row r : {Row{1, 144, 72}, {3, 126, 63}, {4, 118, 59}, {5, 112, 56}, {8, 96, 48}, {12, 80, 40},
                  {19, 62, 31}, {64, 26, 13}}) {
        EXPECT_EQ(bt_maxkeys(r.kl), r.maxk) << r.kl;
        EXPECT_EQ(bt_minkeys(r.kl), r.mink) << r.kl;
        EXPECT_LE(nd::item_at(r.maxk, r.kl), kPageSize);
    }
}

TEST(BTree, FirstKeyMakesARootAndExistingKeyChangesNothing) {
    Index ix(7, 4);
    auto h = ix.header();
    EXPECT_EQ(h[0], 7);
    EXPECT_EQ(h[1], 59);
    EXPECT_EQ(h[2], 118);
    EXPECT_EQ(h[3], 1);
    EXPECT_EQ(h[4], 4);
    EXPECT_EQ(h[6], 2048);
    EXPECT_EQ(h[7], 0);
    EXPECT_EQ(h[11], static_cast<std::int32_t>(fp::entry(7).get(ix.db.file().image().data())));
    EXPECT_EQ(ix.insert(key_of(5, 4), 0x1234), 0x1234u);
    h = ix.header();
    EXPECT_NE(h[7], 0);
    EXPECT_EQ(h[8], 1);
    EXPECT_EQ(h[9], 1);
    EXPECT_EQ(ix.insert(key_of(5, 4), 0x9999), 0x1234u);
    EXPECT_EQ(ix.header()[8], 1);
    auto n = ix.node(static_cast<std::uint32_t>(h[7]));
    EXPECT_EQ(nd::count.get(n.data()), 1u);
    // With 4-byte keys the record number lies 8 bytes into the item, after the key and the 4-byte
    // page number of the child.
    EXPECT_EQ(load_recnum(n.data() + nd::item_at(0, 4) + 8), 0x1234u);
}

TEST(BTree, OverflowingOneLeafSplitsIntoTwoHalves) {
    Index ix(9, 19);
    const int maxk = bt_maxkeys(19), mink = bt_minkeys(19);
    // Inserts 63 keys where a node holds 62. The middle key moves up into a new root and leaves 31
    // on each side, which makes three nodes.
    for (int i = 0; i <= maxk; ++i) ix.insert(key_of(static_cast<std::uint64_t>(i) * 3 + 1, 19), rec_for(i));
    auto h = ix.header();
    EXPECT_EQ(h[9], 3);
    auto root = ix.node(static_cast<std::uint32_t>(h[7]));
    ASSERT_EQ(nd::count.get(root.data()), 1u);
    auto left = ix.node(nd::left.get(root.data()));
    // The left child has a field of its own in the node; the child to the right of a key is stored
    // straight after that key, here at byte 19 of the item.
    auto right = ix.node(qor::layout::get_be32(root.data() + nd::item_at(0, 19) + 19));
    EXPECT_EQ(nd::count.get(left.data()), static_cast<std::uint32_t>(mink));
    EXPECT_EQ(nd::count.get(right.data()), static_cast<std::uint32_t>(mink));
}

TEST(BTree, DeletingTheLastKeyFreesTheRoot) {
    Index ix(9, 3);
    ix.insert(key_of(1, 3), 0x1000);
    std::int32_t root = ix.header()[7];
    EXPECT_EQ(ix.erase(key_of(2, 3)), 0u);  // absent
    EXPECT_EQ(ix.header()[8], 1);
    EXPECT_EQ(ix.erase(key_of(1, 3)), 0x1000u);
    auto h = ix.header();
    EXPECT_EQ(h[7], 0);
    EXPECT_EQ(h[9], 0);
    // The freed root page is kept for reuse as the head of the chain.
    EXPECT_EQ(h[5], root);
    EXPECT_EQ(ix.erase(key_of(1, 3)), 0u);
}

TEST(BTree, PartialLookupAndUnsignedOrder) {
    Index ix(11, 64);
    // a and b differ only in their last byte, so the comparison has to cover all 64. As a signed
    // char 0x80 would be negative and d would sort first.
    KeyBytes a(64, 0x41), b(64, 0x41), c(64, 0x7F), d(64, 0x80);
    b[63] = 0x42;
    ix.insert(a, 0x1001);
    ix.insert(b, 0x1002);
    ix.insert(c, 0x1003);
    ix.insert(d, 0x1004);
    EXPECT_EQ(ix.header()[8], 4);
    std::uint8_t out[65];
    ix.begin();
    // Padded with zeros, this is the lowest key that can start with 0x41, so the lookup lands on
    // the first such key.
    KeyBytes prefix(64, 0);
    prefix[0] = 0x41;
    EXPECT_EQ(ix.bt.lioSrPrtl(prefix, out), 0x1001u);
    EXPECT_EQ(ix.bt.lioNext(out), 0x1002u);
    EXPECT_EQ(ix.bt.lioNext(out), 0x1003u);
    EXPECT_EQ(ix.bt.lioNext(out), 0x1004u);  // 0x80 sorts after 0x7F
    KeyBytes above(64, 0xFF);
    EXPECT_EQ(ix.bt.lioSrPrtl(above, out), kBadRec);
    EXPECT_EQ(ix.bt.lioSearch(b), 0x1002u);
}

TEST(BTree, IndexWalkStopsAtThePrefixAndPassesRepeats) {
    Index ix(12, 3);
    for (std::uint64_t v : {0x010101u, 0x010102u, 0x010203u, 0x020101u}) ix.insert(key_of(v, 3), rec_for(v));
    // A condition shorter than the key matches the keys that begin with it, an empty one matches
    // all four, and the last argument limits how many are returned.
    std::uint8_t one[1] = {1};
    EXPECT_EQ(kvlsrvsearchindex(ix.bt, 12, one, 100),
              (std::vector<RecNum>{rec_for(0x010101), rec_for(0x010102), rec_for(0x010203)}));
    EXPECT_EQ(kvlsrvsearchindex(ix.bt, 12, one, 2).size(), 2u);
    EXPECT_EQ(kvlsrvsearchindex(ix.bt, 12, {}, 100).size(), 4u);
    auto whole = key_of(0x010203, 3);
    EXPECT_EQ(kvlsrvsearchindex(ix.bt, 12, whole, 100), std::vector<RecNum>{rec_for(0x010203)});
    EXPECT_TRUE(kvlsrvsearchindex(ix.bt, 13, {}, 100).empty());  // no such index
}

TEST(BTree, StoreIndexCreatesTheIndexAndDeleteIndexRemovesTheKey) {
    TestDb db;
    PageCache cache;
    BTree bt(db.file(), cache);
    std::uint8_t k[5] = {1, 2, 3, 4, 5};
    // An empty key is refused before an index is made, so the first page's entry stays 0.
    EXPECT_EQ(kvlsrvstoreindex(bt, 3, {}, 0x1000), -1);
    EXPECT_EQ(fp::entry(3).get(db.file().image().data()), 0u);
    EXPECT_EQ(kvlsrvstoreindex(bt, 3, k, 0x1000), 0);
    EXPECT_EQ(kvlsrvsearchindex(bt, 3, k, 10), std::vector<RecNum>{0x1000});
    // The new index took its key length from the first key stored in it.
    EXPECT_EQ(bt.lioKeylen(), 5);
    EXPECT_EQ(kvlsrvdeleteindex(bt, 3, k), 0);
    EXPECT_TRUE(kvlsrvsearchindex(bt, 3, k, 10).empty());
    EXPECT_EQ(kvlsrvdeleteindex(bt, 99, k), 0);  // no such index: nothing
}

}  // namespace

namespace {

TEST(BTree, DebugDumpPrintsEveryKeyOnce) {
    Index ix(14, 2);
    // Inserted out of order, to show that the dump follows key order. A plain loop over lioNext
    // would give cc twice, since the walk repeats the last key.
    for (const char* k : {"bb", "aa", "cc"}) ix.insert(KeyBytes(k, k + 2), 0x1000 + static_cast<RecNum>(k[0]));
    ix.begin();
    testing::internal::CaptureStdout();
    EXPECT_EQ(ix.bt.lioTrPr(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "aa\nbb\ncc\n");
    EXPECT_EQ(ix.bt.lioSize(), 3);
}

}  // namespace
