/*
 * Packs key words and runs index searches through the client library: the constructor starts the
 * loop, `next` and `prev` step it, and the destructor closes it on every way out.
 */
#include "db/records_search.h"

#include "common/layout.h"
#include "db/protocol.h"

namespace qor::db {

std::vector<std::uint8_t> key_of(std::initializer_list<std::int32_t> words) {
    // Four bytes a word, back to back: {7, 9} gives 8 bytes, 7 at offset 0 and 9 at 4.
    std::vector<std::uint8_t> k(words.size() * 4);
    std::size_t at = 0;
    for (std::int32_t w : words) {
        layout::put_i32(&k[at], w);
        at += 4;
    }
    return k;
}

Search::Search(int sock, int rectype, int version, int index, std::span<const std::uint8_t> key, bool lock) {
    auto cond = index_condition(static_cast<std::uint16_t>(index), key);
    status_ = kvldb_search_record(sock, rectype, version, cond.data(), static_cast<int>(cond.size()), lock ? 1 : 0,
                                  &count_, &loop_);
    if (status_ != ICC_OK) count_ = 0;
}

Search::~Search() { (void)close(); }

int Search::next(std::span<std::uint8_t> record) {
    if (status_ != ICC_OK || !loop_) return status_ != ICC_OK ? status_ : ICC_ENDLOOP;
    // The span's size is not passed on, so the buffer must hold a whole record of the version
    // searched for.
    return kvldb_get_next_record(loop_, record.data());
}

int Search::prev(std::span<std::uint8_t> record) {
    if (status_ != ICC_OK || !loop_) return status_ != ICC_OK ? status_ : ICC_ENDLOOP;
    return kvldb_get_prev_record(loop_, record.data());
}

int Search::close() { return loop_ ? kvldb_close_loop(loop_) : 0; }

int first_record(int sock, int rectype, int version, int index, std::span<const std::uint8_t> key, bool lock,
                 std::span<std::uint8_t> record) {
    Search s(sock, rectype, version, index, key, lock);
    if (s.status() != ICC_OK) return s.status();
    if (s.count() <= 0) return ICC_NOTFOUND;
    int icc = s.next(record);
    // A loop that ends before its first record means the same to the caller as a count of zero.
    return icc == ICC_ENDLOOP ? ICC_NOTFOUND : icc;
}

}  // namespace qor::db
