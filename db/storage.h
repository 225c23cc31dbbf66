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

namespace qor::db {

struct Storage {
    // `area`: the attached memory segment (or a private work area of
    // seg::kSize bytes while a database is created); `lock_table`: the
    // segment's record lock table, empty for a private work area.
    Storage(int fd, Bytes area, Bytes lock_table = {}) : file{fd, area}, locks{fd, lock_table} { dict.attach(records); }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    DbFile file;
    RecordLocks locks;
    PageCache cache;
    BTree btree{file, cache};
    Dictionary dict{file, btree};
    RecordStore records{file, dict, locks};
};

}  // namespace qor::db
