// B-tree indexes: fixed-length keys of 1 to 64 bytes mapped to record
// numbers, unique within an index, compared as unsigned bytes.
//
// One index is open at a time.  An index operation is always
//   lioInit; [lioCreat;] lioOpen; the operation or a cursor walk; lioClose
// (lioClose only after a change), all under the request's page-0 lock.  Page
// traffic goes through the process's page cache; new node pages are added at
// the end of the file and never taken back.
#pragma once

#include "db/dbfile.h"
#include "db/pagecache.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace qor::db {

// Key results: the record number, kNoRec (0) when there is no such key,
// kBadRec (all bits set) when a page cannot be read or written.
constexpr int bt_maxkeys(int keylen) noexcept {
    int m = 2039 / (keylen + 13);
    if (m % 2) --m;
    if (m > 168) m = 168;
    return m < 1 ? 1 : m;
}
constexpr int bt_minkeys(int keylen) noexcept {
    int m = bt_maxkeys(keylen) / 2;
    return m < 1 ? 1 : m;
}
static_assert(bt_maxkeys(1) == 144 && bt_maxkeys(19) == 62 && bt_maxkeys(64) == 26);

class BTree {
public:
    static constexpr int kMaxDepth = 255;
    using Key = std::array<std::uint8_t, nd::kMaxKeyLen + 1>;

    BTree(DbFile& db, PageCache& cache) noexcept : db_(db), cache_(cache) {}

    // Starts an index operation: clears the open index and empties the cache.
    int lioInit();
    // Creates the index unless the first page already names its header page.
    // Returns 0, or -1 when the key length is outside 1..64, the number is
    // outside the first page's numbering or the file is full.
    int lioCreat(int index, int keylen, int keytype = 1);
    // 0, or -2 when the header page cannot be read whole (or is not the
    // header of this index).
    [[nodiscard]] int lioOpen(int index);
    // Writes the header's changing words and flushes the cache: 0 or -1.
    [[nodiscard]] int lioClose();
    [[nodiscard]] int lioFlush();

    // Inserts key -> record number.  An existing key is left as it is and
    // its stored record number returned.
    RecNum lioInsert(CBytes key, RecNum rn);
    // Finds a key; leaves the path at the node that holds or would hold it.
    RecNum lioSearch(CBytes key);
    // Removes a key; its record number, or kNoRec when absent.
    RecNum lioDelete(CBytes key);

    // Cursor.  `keyout` receives the key and a zero byte (key length + 1).
    RecNum lioFirst(Bytes keyout);
    RecNum lioLast(Bytes keyout);
    // Smallest key not below `key`; kBadRec also when every key is below it.
    RecNum lioSrPrtl(CBytes key, Bytes keyout);
    // After the last key, lioNext gives it once more, then kNoRec.
    RecNum lioNext(Bytes keyout);
    RecNum lioPrev(Bytes keyout);

    // Debugging: every key in key order, one per line on standard output.
    int lioTrPr();
    int lioKeylen() const noexcept { return keylen_; }
    int lioSize() const noexcept { return keytype_ == 6 ? nodes_ : keys_; }

    // The open index's state, as lioClose writes it to the header.
    int index() const noexcept { return index_; }
    int maxkeys() const noexcept { return maxkeys_; }
    int minkeys() const noexcept { return minkeys_; }
    std::int32_t root() const noexcept { return root_; }
    std::int32_t key_count() const noexcept { return keys_; }
    std::int32_t node_count() const noexcept { return nodes_; }
    std::int32_t free_head() const noexcept { return free_head_; }

private:
    struct Item {
        Key key{};
        std::uint32_t child = 0;
        RecNum rec = 0;
    };
    struct Node {
        std::uint32_t left = 0;
        std::vector<Item> items;  // room for maxkeys + 1
        int count = 0;
    };

    bool read_node(std::uint32_t page, Node& n);
    bool write_node(std::uint32_t page, const Node& n);
    std::uint32_t new_node_page();
    bool free_node(std::uint32_t page);
    int cmp(const std::uint8_t* a, const std::uint8_t* b) const noexcept;
    // Binary search of a node: sets r (the item to descend right of, -1 for
    // the leftmost child) and returns the index of the equal item or -1.
    int search_node(const Node& n, const std::uint8_t* key, int& r) const noexcept;
    void set_key(CBytes key);
    void set_current(const std::uint8_t* key, Bytes keyout);
    Node make_node() const;

    bool bt_search(Node& a, Item& up, std::uint32_t page);
    bool bt_insert(Node& a, const Item& u, int r, Item& v);
    bool bt_delete(Node& a, std::uint32_t page);
    bool get_rep(std::uint32_t p, Node& a, int k);
    bool underflow(Node& c, std::uint32_t apage, int s);
    bool push(std::uint32_t page);
    RecNum descend_edge(std::uint32_t page, bool leftmost, Bytes keyout);
    RecNum step(bool forward, Bytes keyout);

    DbFile& db_;
    PageCache& cache_;
    // open index (descriptor 0)
    int index_ = 0;
    std::uint32_t header_off_ = 0;
    int keylen_ = 0;
    int keytype_ = 0;
    int node_size_ = 0;
    std::int32_t nodes_ = 0;
    std::int32_t keys_ = 0;
    std::int32_t free_head_ = 0;
    std::int32_t root_ = 0;
    bool open_ = false;
    int maxkeys_ = 0;
    int minkeys_ = 0;
    // cursor
    std::vector<std::uint32_t> path_;
    Key current_{};
    RecNum current_rec_ = 0;
    // operation state
    Key key_value_{};
    RecNum key_rec_ = 0;
    RecNum result_ = 0;
    bool adj_ = false;
    bool insert_ok_ = true;
    int depth_ = 0;
    struct Depth {
        int& d;
        explicit Depth(int& v) : d(++v) {}
        ~Depth() { --d; }
    };
};

// Index maintenance of record changes and database creation.
// Stores {key, record number}, creating the index with this key length when
// it does not exist: 0 (also when the key already names this record), -1
// for an empty key, kKeyTaken when another record holds the key (nothing
// changes: keys are unique within an index), kBadPage when the index could
// not be read or written (logged).
inline constexpr int kKeyTaken = 1;
int kvlsrvstoreindex(BTree& bt, int index, CBytes key, RecNum rn);
// Deletes the entry with this key when the index exists: 0.
int kvlsrvdeleteindex(BTree& bt, int index, CBytes key);

// The index walk: the whole key gives the one exact match; a shorter key
// every entry with that prefix and key length 0 every entry, in key order,
// until a key is not greater than the one before.  `take` receives each
// record number and returns false to stop.  Nothing is found when the index
// does not exist.
void index_walk(BTree& bt, int index, CBytes key, const std::function<bool(RecNum)>& take);
// The same walk into an array of at most `max` record numbers.
std::vector<RecNum> kvlsrvsearchindex(BTree& bt, int index, CBytes key, std::size_t max);

}  // namespace qor::db
