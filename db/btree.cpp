/*
 * Stores an index as a B-tree of fixed-length keys with their record numbers, one node to a page,
 * through the page cache. A caller runs lioInit, lioCreat if the index may not exist, lioOpen, the
 * operations, then lioClose; root, counts and free list live in members until a flush. Insertion
 * and deletion recurse from the root, and adj_ tells the parent that a key still needs a place or
 * a child has become too short. Searches leave path_ and current_ behind, from which the cursor
 * goes on. The functions at the end wrap these steps for one index.
 */
#include "db/btree.h"

#include "db/dblog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qor::db {

namespace {
constexpr std::size_t kNode = kPageSize;
}

// Plain unsigned byte order over the index's key length; bytes of a longer key beyond that length
// do not count.
int BTree::cmp(const std::uint8_t* a, const std::uint8_t* b) const noexcept {
    return std::memcmp(a, b, static_cast<std::size_t>(keylen_));
}

BTree::Node BTree::make_node() const {
    Node n;
    n.items.resize(static_cast<std::size_t>(maxkeys_) + 1);
    return n;
}

// Forgets the open index without writing its header, so changes to root and counts are lost unless
// lioClose ran before.
int BTree::lioInit() {
    insert_ok_ = true;
    open_ = false;
    index_ = keylen_ = keytype_ = node_size_ = 0;
    header_off_ = 0;
    nodes_ = keys_ = free_head_ = root_ = 0;
    path_.clear();
    current_.fill(0);
    current_rec_ = 0;
    if (cache_.still_current()) return 0;
    return cache_.bufIo(PageCache::kEmpty, db_.fd, nullptr, 0, 0);
}

int BTree::lioCreat(int index, int keylen, int keytype) {
    if (index < 0 || index > kMaxNumber || keylen < 1 || keylen > nd::kMaxKeyLen) return -1;
    auto entry = fp::entry(index);
    // An index that exists is success whatever `keylen` says: its stored key length stands, which
    // is why callers ask lioKeylen after opening.
    if (entry.get(db_.image().data()) != 0) return 0;
    std::uint32_t off = kvlsrvnewpage(db_, index, true);
    if (off == 0) return -1;
    entry.set(db_.image().data(), off);
    if (!write_first_page(db_)) return -1;
    // Zeroed first, so root, key count, node count and free list start at 0; a root of 0 is how
    // the empty index is recognised.
    std::uint8_t h[kNode] = {};
    ih::index.set(h, index);
    ih::minkeys.set(h, bt_minkeys(keylen));
    ih::maxkeys.set(h, bt_maxkeys(keylen));
    ih::keytype.set(h, keytype);
    ih::keylen.set(h, keylen);
    ih::node_size.set(h, static_cast<std::int32_t>(kNode));
    ih::self.set(h, static_cast<std::int32_t>(off));
    if (cache_.bufIo(PageCache::kWrite, db_.fd, h, off, kNode) != static_cast<int>(kNode)) return -1;
    return 0;
}

int BTree::lioOpen(int index) {
    open_ = false;
    if (index < 0 || index > kMaxNumber) return -2;
    std::uint32_t off = fp::entry(index).get(db_.image().data());
    if (off == 0 || off % kPageSize != 0) return -2;
    std::uint8_t h[kNode];
    if (cache_.bufIo(PageCache::kRead, db_.fd, h, off, kNode) != static_cast<int>(kNode)) return -2;
    int kl = ih::keylen.get(h);
    int mx = ih::maxkeys.get(h);
    // Merging two nodes in underflow gives 2 * minkeys items, so twice the minimum must fit in the
    // maximum: 3 with 6 passes, 4 with 6 does not.
    int mn = ih::minkeys.get(h);
    // A header that does not describe a usable tree is refused: its numbers
    // bound every node read later.
    if (ih::index.get(h) != index || kl < 1 || kl > nd::kMaxKeyLen || mx < 1 || mn < 1 || 2 * mn > mx ||
        nd::item_at(mx, kl) > kNode || ih::node_size.get(h) != static_cast<std::int32_t>(kNode))
        return -2;
    index_ = index;
    header_off_ = off;
    maxkeys_ = mx;
    minkeys_ = mn;
    free_head_ = ih::free_head.get(h);
    nodes_ = ih::nodes.get(h);
    keys_ = ih::keys.get(h);
    keylen_ = kl;
    keytype_ = ih::keytype.get(h);
    node_size_ = ih::node_size.get(h);
    root_ = ih::root.get(h);
    open_ = true;
    return 0;
}

int BTree::lioFlush() {
    if (!open_) return -1;
    std::uint8_t h[kNode];
    // Read back before writing, so that the fields not set here, such as key length and the
    // minimum and maximum, survive.
    if (cache_.bufIo(PageCache::kRead, db_.fd, h, header_off_, kNode) != static_cast<int>(kNode)) return -1;
    ih::free_head.set(h, free_head_);
    ih::root.set(h, root_);
    ih::keys.set(h, keys_);
    ih::nodes.set(h, nodes_);
    ih::zero.set(h, 0);
    if (cache_.bufIo(PageCache::kWrite, db_.fd, h, header_off_, kNode) != static_cast<int>(kNode)) return -1;
    // A page that did not reach the file is a lost change: say so.
    return cache_.bufIo(PageCache::kFlush, db_.fd, nullptr, 0, 0) == 0 ? 0 : -1;
}

int BTree::lioClose() {
    // When the flush fails the index stays open with its numbers intact.
    if (lioFlush() != 0) return -1;
    keylen_ = keytype_ = node_size_ = 0;
    nodes_ = keys_ = 0;
    open_ = false;
    return 0;
}

bool BTree::read_node(std::uint32_t page, Node& n) {
    n = make_node();
    if (page == 0) return true;  // below a leaf: no items
    // Page numbers come from the file, so a child link outside the data pages is stopped here,
    // before it is turned into an offset.
    if (page < kFirstDataPage || page >= kPageLimit) return false;
    std::uint8_t img[kNode];
    if (cache_.bufIo(PageCache::kRead, db_.fd, img, page_offset(page), kNode) != static_cast<int>(kNode))
        return false;
    // Kept unsigned until it is checked, so a huge stored count cannot pass as negative. The check
    // bounds the loop below, which fills an array sized from maxkeys_.
    std::uint32_t count = nd::count.get(img);
    if (nd::index.get(img) != static_cast<std::uint32_t>(index_) || count > static_cast<std::uint32_t>(maxkeys_))
        return false;
    n.count = static_cast<int>(count);
    n.left = nd::left.get(img);
    for (int i = 0; i < n.count; ++i) {
        // An item is the key, a 4-byte child page and the record number: with 10-byte keys the
        // child is at p + 10 and the record number at p + 14. The child holds the keys above this
        // one and below the next; keys below the first item are under `left`.
        const std::uint8_t* p = img + nd::item_at(i, keylen_);
        Item& it = n.items[static_cast<std::size_t>(i)];
        it.key.fill(0);
        std::memcpy(it.key.data(), p, static_cast<std::size_t>(keylen_));
        it.child = layout::get_be32(p + keylen_);
        it.rec = load_recnum(p + keylen_ + 4);
    }
    return true;
}

bool BTree::write_node(std::uint32_t page, const Node& n) {
    if (page == 0) return true;
    // Built from zeros, so items removed from the node leave no old bytes behind the last one.
    std::uint8_t img[kNode] = {};
    nd::index.set(img, static_cast<std::uint32_t>(index_));
    nd::count.set(img, static_cast<std::uint32_t>(n.count));
    nd::left.set(img, n.left);
    for (int i = 0; i < n.count; ++i) {
        std::uint8_t* p = img + nd::item_at(i, keylen_);
        const Item& it = n.items[static_cast<std::size_t>(i)];
        std::memcpy(p, it.key.data(), static_cast<std::size_t>(keylen_));
        layout::put_be32(p + keylen_, it.child);
        store_recnum(p + keylen_ + 4, it.rec);
    }
    return cache_.bufIo(PageCache::kWrite, db_.fd, img, page_offset(page), kNode) == static_cast<int>(kNode);
}

std::uint32_t BTree::new_node_page() {
    // The allocator answers with a byte offset, while links between nodes are page numbers. 0
    // means failure in both forms, which leaves page 0 free to mean "no child".
    std::uint32_t off = kvlsrvnewpage(db_, index_, true);
    if (off == 0) return 0;
    ++nodes_;
    return off / static_cast<std::uint32_t>(kPageSize);
}

bool BTree::free_node(std::uint32_t page) {
    std::uint8_t img[kNode] = {};
    // The free list runs through the pages themselves: with 7 at its head, freeing page 12 writes
    // 7 into page 12 and makes 12 the head. The new head reaches the file with the next lioFlush.
    layout::put_be32(img, static_cast<std::uint32_t>(free_head_));
    if (cache_.bufIo(PageCache::kWrite, db_.fd, img, page_offset(page), kNode) != static_cast<int>(kNode))
        return false;
    free_head_ = static_cast<std::int32_t>(page);
    --nodes_;
    return true;
}

// Binary search that returns the place of the key or -1, and sets r to the last item below the
// key. Among 10, 20, 30 the key 25 gives -1 with r = 1, so the search goes on in the child of 20;
// key 20 gives 1 with r = 0; key 5 gives r = -1, meaning `left`.
int BTree::search_node(const Node& n, const std::uint8_t* key, int& r) const noexcept {
    int L = 0, R = n.count - 1, k = 0, c = 1;
    while (L <= R) {
        k = (L + R) / 2;
        c = cmp(key, n.items[static_cast<std::size_t>(k)].key.data());
        if (c <= 0) R = k - 1;
        if (c >= 0) L = k + 1;
    }
    r = R;
    return (n.count > 0 && c == 0) ? k : -1;
}

void BTree::set_key(CBytes key) {
    key_value_.fill(0);
    if (!key.empty()) std::memcpy(key_value_.data(), key.data(), std::min<std::size_t>(key.size(), nd::kMaxKeyLen));
}

void BTree::set_current(const std::uint8_t* key, Bytes keyout) {
    // `key` must not point into current_, which is cleared before the copy.
    current_.fill(0);
    std::memcpy(current_.data(), key, static_cast<std::size_t>(keylen_));
    if (!keyout.empty()) {
        // One byte is kept for the NUL: a 5-byte buffer gets 4 bytes of a longer key.
        std::size_t n = std::min<std::size_t>(keyout.size() - 1, static_cast<std::size_t>(keylen_));
        std::memcpy(keyout.data(), key, n);
        keyout[n] = 0;
    }
}

bool BTree::push(std::uint32_t page) {
    // The limit also ends a descent through a damaged tree whose links form a loop.
    if (path_.size() >= static_cast<std::size_t>(kMaxDepth)) return false;
    path_.push_back(page);
    return true;
}

// ---- insertion -------------------------------------------------------------

bool BTree::bt_insert(Node& a, const Item& u, int r, Item& v) {
    // Puts u behind item r. If the node has room, adj_ is cleared and the insertion ends here. A
    // full node is split: the lower n items stay in a, the upper n go to a new page, and the
    // middle one is handed up in v with adj_ still set. The caller writes a.
    const int n = minkeys_;
    auto& ai = a.items;
    if (a.count < maxkeys_) {
        for (int i = a.count; i > r + 1; --i) ai[static_cast<std::size_t>(i)] = ai[static_cast<std::size_t>(i - 1)];
        ai[static_cast<std::size_t>(r + 1)] = u;
        ++a.count;
        adj_ = false;
        return true;
    }
    Node b = make_node();
    // Taken before a is changed, so a lack of pages leaves the node as it was.
    std::uint32_t bpage = new_node_page();
    if (bpage == 0) return false;
    auto& bi = b.items;
    // With n = 2 and 10 20 30 40 in the node, 15 sends up 20 (10 15 | 30 40), and 25 goes up
    // itself (10 20 | 30 40). In the other branch 35 sends up 30 (10 20 | 35 40).
    if (r < n) {
        if (r == n - 1) {
            v = u;
        } else {
            v = ai[static_cast<std::size_t>(n - 1)];
            for (int i = n - 1; i > r + 1; --i) ai[static_cast<std::size_t>(i)] = ai[static_cast<std::size_t>(i - 1)];
            ai[static_cast<std::size_t>(r + 1)] = u;
        }
        for (int i = 0; i < n; ++i) bi[static_cast<std::size_t>(i)] = ai[static_cast<std::size_t>(n + i)];
    } else {
        const int rr = r - n;
        v = ai[static_cast<std::size_t>(n)];
        for (int i = 0; i < rr; ++i) bi[static_cast<std::size_t>(i)] = ai[static_cast<std::size_t>(n + 1 + i)];
        bi[static_cast<std::size_t>(rr)] = u;
        for (int i = rr + 1; i < n; ++i) bi[static_cast<std::size_t>(i)] = ai[static_cast<std::size_t>(n + i)];
    }
    a.count = n;
    b.count = n;
    // The order matters: the subtree to the right of the rising key becomes the left end of b
    // before v's link is turned to b.
    b.left = v.child;
    v.child = bpage;
    return write_node(bpage, b);
}

bool BTree::bt_search(Node& a, Item& v, std::uint32_t page) {
    int r;
    int k = search_node(a, key_value_.data(), r);
    // A key already present keeps its record number: the stored one is returned and nothing is
    // written, even when inserting.
    if (k >= 0) {
        result_ = a.items[static_cast<std::size_t>(k)].rec;
        std::memcpy(current_.data(), key_value_.data(), current_.size());
        current_rec_ = result_;
        adj_ = false;
        return true;
    }
    std::uint32_t q = r < 0 ? a.left : a.items[static_cast<std::size_t>(r)].child;
    Item u;
    if (q == 0) {
        // Below a leaf: the key is absent.
        std::memcpy(current_.data(), key_value_.data(), current_.size());
        u.key = key_value_;
        u.child = 0;
        u.rec = key_rec_;
        // Tells the code below that u waits for a place in this leaf. In a plain search the flag
        // is dropped there and result_ stays 0.
        adj_ = true;
        if (insert_ok_) {
            ++keys_;
            result_ = key_rec_;
            current_rec_ = key_rec_;
        }
    } else {
        if (!push(q)) return false;
        Node b;
        if (!read_node(q, b)) return false;
        if (!bt_search(b, u, q)) return false;
    }
    // Still set after the recursion when the child was split, u then being the item it sent up.
    // Each level repeats this until a node has room or the root itself is split.
    if (adj_) {
        if (insert_ok_) {
            if (!bt_insert(a, u, r, v)) return false;
            if (!write_node(page, a)) return false;
        } else {
            adj_ = false;
        }
    }
    return true;
}

RecNum BTree::lioInsert(CBytes key, RecNum rn) {
    if (!open_) return kBadRec;
    set_key(key);
    key_rec_ = rn;
    result_ = 0;
    path_.clear();
    current_.fill(0);
    // For an empty index this records page 0, which read_node takes as a node without items, so
    // lioSrPrtl finds nothing there instead of failing on the read.
    path_.push_back(static_cast<std::uint32_t>(root_));
    Node root = make_node();
    if (root_ != 0) {
        if (!read_node(static_cast<std::uint32_t>(root_), root)) return kBadRec;
    } else if (!insert_ok_) {
        return 0;
    }
    Item v;
    adj_ = false;
    bool ok;
    // A key that cannot be placed (no page for a new node) is not counted.
    const int keys_before = keys_;
    auto fail = [&] {
        keys_ = keys_before;
        adj_ = false;
        return kBadRec;
    };
    if (root_ != 0) {
        ok = bt_search(root, v, static_cast<std::uint32_t>(root_));
    } else {
        // The empty index: the key goes into a new root of its own.
        v.key = key_value_;
        v.child = 0;
        v.rec = key_rec_;
        adj_ = true;
        ++keys_;
        result_ = key_rec_;
        current_ = key_value_;
        current_rec_ = key_rec_;
        ok = true;
    }
    if (!ok) return fail();
    // Set here when the index was empty or the old root was split. The new root holds the one item
    // v, with the old root to its left; growing at the top keeps the leaves at one depth.
    if (adj_ && insert_ok_) {
        std::uint32_t page = new_node_page();
        if (page == 0) return fail();
        Node nr = make_node();
        nr.count = 1;
        nr.left = static_cast<std::uint32_t>(root_);
        nr.items[0] = v;
        if (!write_node(page, nr)) return fail();
        // Switched after the new root has been written, so a failed write leaves the old root in
        // use.
        root_ = static_cast<std::int32_t>(page);
    }
    adj_ = false;
    return result_;
}

// Runs the insertion path with placing turned off, so an absent key gives 0. current_ is set to
// the wanted key even then, and lioNext goes on to the next larger one. Insertion is turned on
// again whatever the outcome.
RecNum BTree::lioSearch(CBytes key) {
    insert_ok_ = false;
    RecNum r = lioInsert(key, 0);
    insert_ok_ = true;
    return r;
}

// ---- deletion --------------------------------------------------------------

bool BTree::underflow(Node& c, std::uint32_t apage, int s) {
    // Refills the child apage, which has n - 1 items, from a sibling or merges the two. s is the
    // item of c that links to apage, -1 for c.left. c is changed in memory for the caller to
    // write, and adj_ tells whether c has become too short in turn.
    const int n = minkeys_;
    Node a, b;
    if (c.count < 1 || !read_node(apage, a)) return false;
    auto& ci = c.items;
    if (s + 1 < c.count) {
        s = s + 1;
        std::uint32_t bpage = ci[static_cast<std::size_t>(s)].child;
        if (!read_node(bpage, b)) return false;
        // Items to move so that both nodes end about equal: with n = 3, a sibling of 5 gives 1 (3
        // and 4 items after), one of 6 gives 2 (4 and 4). A sibling at the minimum gives 0 and
        // leads to a merge.
        int k = (b.count - n + 1) / 2;
        // Items pass through the parent to keep the order: the separator comes down into a, and
        // the sibling's item k - 1 goes up in its place.
        a.items[static_cast<std::size_t>(n - 1)] = ci[static_cast<std::size_t>(s)];
        a.items[static_cast<std::size_t>(n - 1)].child = b.left;
        if (k > 0) {
            for (int i = 0; i < k - 1; ++i) a.items[static_cast<std::size_t>(n + i)] = b.items[static_cast<std::size_t>(i)];
            ci[static_cast<std::size_t>(s)] = b.items[static_cast<std::size_t>(k - 1)];
            ci[static_cast<std::size_t>(s)].child = bpage;
            // Taken before the shift below overwrites that item; its subtree lies between the new
            // separator and what remains in b.
            b.left = b.items[static_cast<std::size_t>(k - 1)].child;
            for (int i = k; i < b.count; ++i) b.items[static_cast<std::size_t>(i - k)] = b.items[static_cast<std::size_t>(i)];
            b.count -= k;
            a.count = n - 1 + k;
            adj_ = false;
            return write_node(bpage, b) && write_node(apage, a);
        }
        // The merge joins n - 1 items, the separator and n from b, 2n in total; c then loses the
        // separator along with its link to the freed page.
        for (int i = 0; i < n; ++i) a.items[static_cast<std::size_t>(n + i)] = b.items[static_cast<std::size_t>(i)];
        for (int i = s; i < c.count - 1; ++i) ci[static_cast<std::size_t>(i)] = ci[static_cast<std::size_t>(i + 1)];
        --c.count;
        a.count = maxkeys_;
        if (!free_node(bpage)) return false;
        adj_ = c.count < n;
        return write_node(apage, a);
    }
    // Reached when apage is the last child, so the left sibling serves. c holds at least one item,
    // so s is 0 or more here and names the separator.
    std::uint32_t bpage = s == 0 ? c.left : ci[static_cast<std::size_t>(s - 1)].child;
    if (!read_node(bpage, b)) return false;
    int k = (b.count - n + 1) / 2;
    if (k > 0) {
        // Runs from the top down, since moving upwards in the same array would otherwise overwrite
        // items not yet moved.
        for (int i = n - 2; i >= 0; --i) a.items[static_cast<std::size_t>(i + k)] = a.items[static_cast<std::size_t>(i)];
        a.items[static_cast<std::size_t>(k - 1)] = ci[static_cast<std::size_t>(s)];
        // The old left link has to move to the separator before a.left is replaced by the subtree
        // of the item that goes up.
        a.items[static_cast<std::size_t>(k - 1)].child = a.left;
        int t = b.count - k;
        for (int i = 0; i < k - 1; ++i) a.items[static_cast<std::size_t>(i)] = b.items[static_cast<std::size_t>(t + 1 + i)];
        a.left = b.items[static_cast<std::size_t>(t)].child;
        ci[static_cast<std::size_t>(s)] = b.items[static_cast<std::size_t>(t)];
        ci[static_cast<std::size_t>(s)].child = apage;
        b.count = t;
        a.count = n - 1 + k;
        adj_ = false;
        return write_node(apage, a) && write_node(bpage, b);
    }
    int bc = b.count;
    if (bc + n > maxkeys_) return false;  // a damaged sibling; refuse to overrun
    b.items[static_cast<std::size_t>(bc)] = ci[static_cast<std::size_t>(s)];
    b.items[static_cast<std::size_t>(bc)].child = a.left;
    // Here the left sibling takes in the separator and a's items, and apage is the page that is
    // freed.
    for (int i = 0; i < n - 1; ++i) b.items[static_cast<std::size_t>(bc + 1 + i)] = a.items[static_cast<std::size_t>(i)];
    b.count = bc + n;
    for (int i = s; i < c.count - 1; ++i) ci[static_cast<std::size_t>(i)] = ci[static_cast<std::size_t>(i + 1)];
    --c.count;
    if (!free_node(apage)) return false;
    adj_ = c.count < n;
    return write_node(bpage, b);
}

// Replaces item k of a by the largest key of the subtree p, so that a key in an inner node is
// deleted by taking one out of a leaf: with 10 20 below 30, deleting 30 puts 20 in its place. The
// item's child link stays; the caller writes a.
bool BTree::get_rep(std::uint32_t p, Node& a, int k) {
    Depth d(depth_);
    if (depth_ > kMaxDepth) return false;  // a damaged tree that loops
    Node pn;
    if (!read_node(p, pn)) return false;
    if (pn.count < 1) return false;
    std::uint32_t q = pn.items[static_cast<std::size_t>(pn.count - 1)].child;
    if (q != 0) {
        if (!get_rep(q, a, k)) return false;
        // The leaf that gave up its last item may have become too short, so each level on the way
        // back repairs its last child.
        if (adj_) {
            if (!underflow(pn, q, pn.count - 1)) return false;
            return write_node(p, pn);
        }
        return true;
    }
    --pn.count;
    Item& last = pn.items[static_cast<std::size_t>(pn.count)];
    a.items[static_cast<std::size_t>(k)].key = last.key;
    a.items[static_cast<std::size_t>(k)].rec = last.rec;
    adj_ = pn.count < minkeys_;
    return write_node(p, pn);
}

bool BTree::bt_delete(Node& a, std::uint32_t page) {
    Depth d(depth_);
    if (depth_ > kMaxDepth) return false;  // a damaged tree that loops
    int r;
    int k = search_node(a, key_value_.data(), r);
    // On a match r is k - 1, so q is the subtree just below the matched key, where get_rep looks
    // for the replacement. In a leaf it is 0.
    std::uint32_t q = r < 0 ? a.left : a.items[static_cast<std::size_t>(r)].child;
    if (k >= 0) {
        result_ = a.items[static_cast<std::size_t>(k)].rec;
        --keys_;
        if (q == 0) {
            for (int i = k; i < a.count - 1; ++i) a.items[static_cast<std::size_t>(i)] = a.items[static_cast<std::size_t>(i + 1)];
            --a.count;
            adj_ = a.count < minkeys_;
            return write_node(page, a);
        }
        if (!get_rep(q, a, k)) return false;
        if (adj_ && !underflow(a, q, r)) return false;
        return write_node(page, a);
    }
    // The key is not in the index: result_ stays 0 and no node has been changed.
    if (q == 0) {
        adj_ = false;
        return true;
    }
    Node b;
    if (!read_node(q, b)) return false;
    if (!bt_delete(b, q)) return false;
    // This node changes just when its child had to be refilled, so otherwise it is not written
    // again.
    if (adj_) {
        if (!underflow(a, q, r)) return false;
        return write_node(page, a);
    }
    return true;
}

RecNum BTree::lioDelete(CBytes key) {
    if (!open_) return kBadRec;
    set_key(key);
    result_ = 0;
    adj_ = false;
    if (root_ == 0) return 0;
    Node root;
    if (!read_node(static_cast<std::uint32_t>(root_), root)) return kBadRec;
    if (!bt_delete(root, static_cast<std::uint32_t>(root_))) return kBadRec;
    // The root may hold fewer than minkeys_ items and is given up when it has none left. Its left
    // child then becomes the root, or 0 when the last key has gone, which makes the index empty
    // again.
    if (adj_ && root.count == 0) {
        std::uint32_t old = static_cast<std::uint32_t>(root_);
        root_ = static_cast<std::int32_t>(root.left);
        if (!free_node(old)) return kBadRec;
    } else if (root.count > 0) {
        if (!write_node(static_cast<std::uint32_t>(root_), root)) return kBadRec;
    }
    adj_ = false;
    return result_;
}

// ---- cursor ------------------------------------------------------------------

RecNum BTree::descend_edge(std::uint32_t page, bool leftmost, Bytes keyout) {
    // Adds the pages it passes to path_, so the path ends in the leaf that holds the answer. Page
    // 0 at the start is the empty index and gives 0, while a node without items is taken as
    // damage.
    Node n;
    while (page != 0) {
        if (!push(page) || !read_node(page, n)) return kBadRec;
        if (n.count < 1) return kBadRec;
        std::uint32_t next = leftmost ? n.left : n.items[static_cast<std::size_t>(n.count - 1)].child;
        if (next == 0) {
            const Item& it = n.items[leftmost ? 0 : static_cast<std::size_t>(n.count - 1)];
            set_current(it.key.data(), keyout);
            current_rec_ = it.rec;
            return it.rec;
        }
        page = next;
    }
    return 0;
}

RecNum BTree::lioFirst(Bytes keyout) {
    if (!open_) return kBadRec;
    path_.clear();
    current_.fill(0);
    return descend_edge(static_cast<std::uint32_t>(root_), true, keyout);
}

RecNum BTree::lioLast(Bytes keyout) {
    if (!open_) return kBadRec;
    path_.clear();
    current_.fill(0);
    return descend_edge(static_cast<std::uint32_t>(root_), false, keyout);
}

RecNum BTree::lioSrPrtl(CBytes key, Bytes keyout) {
    RecNum r = lioSearch(key);
    if (r == kBadRec) return kBadRec;
    set_key(key);
    while (!path_.empty()) {
        Node n;
        if (!read_node(path_.back(), n)) return kBadRec;
        for (int i = 0; i < n.count; ++i) {
            const Item& it = n.items[static_cast<std::size_t>(i)];
            // Finds the smallest key not below the wanted one, lowest node first, because
            // separators further up are larger than what lies below them. With 10 20 in a leaf
            // under 30, a search for 25 finds nothing in the leaf, drops it from the path and
            // answers 30.
            if (cmp(it.key.data(), key_value_.data()) >= 0) {
                set_current(it.key.data(), keyout);
                current_rec_ = it.rec;
                return it.rec;
            }
        }
        path_.pop_back();
    }
    return kBadRec;
}

// One step of the cursor.  Forward: from an item with a child, down to the
// leftmost leaf below it; in a leaf, the next item; climbing, the first item
// above the current key.  Backward is the mirror image.  When the path runs
// out, the current key and its record number are given once more.
RecNum BTree::step(bool fwd, Bytes keyout) {
    if (!open_) return kBadRec;
    // The path is empty once a scan has run out, so the step after the repeated last key gives 0.
    if (path_.empty()) return 0;
    auto answer = [&](const Item& it) {
        set_current(it.key.data(), keyout);
        current_rec_ = it.rec;
        return it.rec;
    };
    Node n;
    if (!read_node(path_.back(), n)) return kBadRec;
    int r;
    // After a search for an absent key current_ is in no node; k is then -1 and the loop below
    // looks for its neighbour, starting in the same leaf.
    const int k = search_node(n, current_.data(), r);
    if (k >= 0) {
        std::uint32_t child = fwd ? n.items[static_cast<std::size_t>(k)].child
                                  : (k == 0 ? n.left : n.items[static_cast<std::size_t>(k - 1)].child);
        if (child != 0) return descend_edge(child, fwd, keyout);
        const int next = fwd ? k + 1 : k - 1;
        if (next >= 0 && next < n.count) return answer(n.items[static_cast<std::size_t>(next)]);
        // The leaf has no further item on this side: from 20 in a leaf 10 20 the loop below goes
        // on in the parent, whose first key above 20 follows.
        path_.pop_back();
    }
    while (!path_.empty()) {
        if (!read_node(path_.back(), n)) return kBadRec;
        for (int j = 0; j < n.count; ++j) {
            const Item& it = n.items[static_cast<std::size_t>(fwd ? j : n.count - 1 - j)];
            const int c = cmp(it.key.data(), current_.data());
            if (fwd ? c > 0 : c < 0) return answer(it);
        }
        path_.pop_back();
    }
    // Copied because set_current clears current_ before it reads its key argument.
    Key cur = current_;
    set_current(cur.data(), keyout);
    return current_rec_;
}

RecNum BTree::lioNext(Bytes keyout) { return step(true, keyout); }
RecNum BTree::lioPrev(Bytes keyout) { return step(false, keyout); }

int BTree::lioTrPr() {
    std::uint8_t out[nd::kMaxKeyLen + 1];
    RecNum r = lioFirst(out);
    while (r != 0) {
        if (r == kBadRec) return -1;
        std::printf("%s\n", reinterpret_cast<const char*>(out));
        r = lioNext(out);
        if (path_.empty()) break;  // past the last key: given once more, not printed
    }
    return 0;
}

// ---- index maintenance and the index walk -------------------------------------

int kvlsrvstoreindex(BTree& bt, int index, CBytes key, RecNum rn) {
    if (key.empty()) return -1;
    std::uint8_t k[nd::kMaxKeyLen] = {};
    // The key is fitted to the index: with a key length of 8, a 5-byte key is filled up with three
    // zeros and a 12-byte key counts by its first 8 bytes.
    std::memcpy(k, key.data(), std::min<std::size_t>(key.size(), sizeof k));
    auto failed = [&] {
        dblog_fmt(": lioInsert failed, index,recnum,key[0],key[1],key[2] %d %d %d %d %d\n", index,
                  static_cast<int>(rn), static_cast<int>(static_cast<std::int8_t>(k[0])),
                  key.size() > 1 ? static_cast<int>(static_cast<std::int8_t>(k[1])) : 0,
                  key.size() > 2 ? static_cast<int>(static_cast<std::int8_t>(k[2])) : 0);
        return kBadPage;
    };
    (void)bt.lioInit();
    // The first key stored fixes the key length of a new index.
    if (bt.lioCreat(index, static_cast<int>(std::min<std::size_t>(key.size(), nd::kMaxKeyLen))) != 0 ||
        bt.lioOpen(index) != 0)
        return failed();
    RecNum got = bt.lioInsert(CBytes(k, static_cast<std::size_t>(bt.lioKeylen())), rn);
    // lioClose stands first so that it runs even when the insertion failed.
    if (bt.lioClose() != 0 || got == kBadRec) return failed();
    // Storing the same key with the same record number again succeeds; a different number comes
    // back when the key already belongs to another record.
    return got == rn ? 0 : kKeyTaken;
}

int kvlsrvdeleteindex(BTree& bt, int index, CBytes key) {
    (void)bt.lioInit();
    if (index < 0 || index > kMaxNumber) return 0;
    // An index that does not exist or cannot be opened has nothing to delete and still gives 0, as
    // does a failed deletion.
    if (bt.lioOpen(index) != 0) return 0;
    std::uint8_t k[nd::kMaxKeyLen + 1] = {};
    if (!key.empty()) std::memcpy(k, key.data(), std::min<std::size_t>(key.size(), nd::kMaxKeyLen));
    (void)bt.lioDelete(CBytes(k, static_cast<std::size_t>(bt.lioKeylen())));
    (void)bt.lioClose();
    return 0;
}

void index_walk(BTree& bt, int index, CBytes key, const std::function<bool(RecNum)>& take) {
    (void)bt.lioInit();
    if (index < 0 || index > kMaxNumber) return;
    if (bt.lioOpen(index) != 0) return;
    const std::size_t F = static_cast<std::size_t>(bt.lioKeylen());
    // A key shorter than the index's is a prefix, and an empty one asks for the whole index. With
    // a key length of 8, "ab" starts at the first key not below "ab" and six zeros, and ends where
    // the first two bytes differ.
    const std::size_t kl = std::min(key.size(), F);
    std::uint8_t want[nd::kMaxKeyLen] = {};
    if (kl) std::memcpy(want, key.data(), kl);
    auto ok = [](RecNum r) { return r != 0 && r != kBadRec; };
    // A full-length key matches one entry at most, so no walk is needed.
    if (kl == F) {
        RecNum r = bt.lioSearch(CBytes(want, F));
        if (ok(r)) take(r);
        return;
    }
    std::uint8_t got[nd::kMaxKeyLen + 1] = {};
    RecNum r = kl == 0 ? bt.lioFirst(got) : bt.lioSrPrtl(CBytes(want, F), got);
    if (!ok(r)) return;
    if (kl > 0 && std::memcmp(got, want, kl) != 0) return;
    // The walk's place is kept in bt, so `take` must not run another index operation on the same
    // object.
    if (!take(r)) return;
    RecNum last = r;
    std::uint8_t prev[nd::kMaxKeyLen + 1];
    std::memcpy(prev, got, sizeof prev);
    for (;;) {
        r = bt.lioNext(got);
        if (!ok(r)) return;
        // At the end lioNext gives the last record once more; it is passed over here and the next
        // call, giving 0, ends the loop.
        if (r == last) continue;
        // Keys have to rise from step to step; a tree damaged so that the cursor goes back ends
        // the walk instead of repeating it.
        if (std::memcmp(got, prev, F) <= 0) return;
        if (kl > 0 && std::memcmp(got, want, kl) != 0) return;
        if (!take(r)) return;
        last = r;
        std::memcpy(prev, got, sizeof prev);
    }
}

std::vector<RecNum> kvlsrvsearchindex(BTree& bt, int index, CBytes key, std::size_t max) {
    std::vector<RecNum> out;
    // Needed because the callback stores a record before it compares the count with `max`.
    if (max == 0) return out;
    index_walk(bt, index, key, [&](RecNum r) {
        out.push_back(r);
        return out.size() < max;
    });
    return out;
}

}  // namespace qor::db
