// The storage core of one server process: the open database file with its
// shared area, the page cache, the B-tree, the dictionary and the record
// store, wired together.  The file must be opened once per process: closing
// any descriptor of it drops the process's byte-range locks, its claim on an
// owner slot of the record lock table among them.
#pragma once

#include "db/btree.h"
#include "db/byteorder.h"
#include "db/dbfile.h"
#include "db/dict.h"
#include "db/pagecache.h"
#include "db/reclocks.h"
#include "db/recstore.h"

#include <atomic>

namespace qor::db {

struct Storage {
    // `area`: the attached memory segment (or a private work area of
    // seg::kSize bytes while a database is created); `lock_table`: the
    // segment's record lock table, empty for a private work area.
    Storage(int fd, Bytes area, Bytes lock_table = {}) : lock_table_(lock_table), file{fd, area}, locks{fd, lock_table} {
        dict.attach([this](int type, RecNum rn, std::vector<std::uint8_t>& out) {
            return records.kvlsrvgetrecord(type, 0, rn, false, out) == 0;
        });
        dict.share(SharedMutex(lock_table));
        cache.follow(change_counter(lock_table));
    }
    // Before a request changes the file: other processes' cached pages are
    // no longer current.
    void changing() noexcept {
        if (std::uint64_t* c = change_counter(lock_table_)) std::atomic_ref<std::uint64_t>(*c).fetch_add(1);
    }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    Bytes lock_table_;
    DbFile file;
    RecordLocks locks;
    PageCache cache;
    BTree btree{file, cache};
    Dictionary dict{file, btree};
    RecordStore records{file, dict, locks};
};

}  // namespace qor::db
