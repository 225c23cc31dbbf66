// The storage core of one server process: the open database file with its
// shared area, the page cache, the B-tree, the dictionary and the record
// store, wired together.  The file must be opened once per process: closing
// any descriptor of it drops every record lock the process holds.
#pragma once

#include "db/btree.h"
#include "db/byteorder.h"
#include "db/dbfile.h"
#include "db/dict.h"
#include "db/pagecache.h"
#include "db/recstore.h"

namespace qor::db {

struct Storage {
    // `area`: the attached memory segment (or a private work area of
    // seg::kSize bytes while a database is created).
    Storage(int fd, Bytes area) noexcept : file{fd, area} { dict.attach(records); }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    DbFile file;
    PageCache cache;
    BTree btree{file, cache};
    Dictionary dict{file, btree};
    RecordStore records{file, dict};
};

}  // namespace qor::db
