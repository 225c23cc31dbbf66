// The record store: records in slotted data pages.
//
// Stores a record into a page of its type with room, fetches it by record
// number (one forwarding hop from its home slot, optionally locking it,
// translating it to the wanted version), rewrites it in place or moves it
// while its record number stays, deletes it, and walks a type's records.
// Each record type keeps the list of its data pages that have room for one
// more record.  Data pages never go through the page cache; every change of
// the first page is written to the file at once.
#pragma once

#include "db/dbfile.h"

#include <array>
#include <cstdint>
#include <vector>

namespace qor::db {

class Dictionary;
class RecordLocks;

// Where a lookup found a record.
struct RecordPlace {
    std::uint32_t page = 0;
    int slot = 0;
    // The home slot, when the record number names a moved-record slot.
    bool moved = false;
    std::uint32_t home_page = 0;
    int home_slot = 0;
};

// Caller-owned cursor of a walk over one record type's pages.
struct SeqCursor {
    std::int32_t first = -1;  // first page held in the buffer, -1: none
    std::int32_t held = 0;    // pages held
    std::int32_t page = 0;    // current page
    std::int32_t slot = 0;    // current slot
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kFirstPageSize);
    // The record returned last.
    RecNum last() const noexcept { return make_recnum(static_cast<std::uint32_t>(page), slot - 1); }
};

class RecordStore {
public:
    RecordStore(DbFile& db, Dictionary& dict, RecordLocks& locks) noexcept : db_(db), dict_(dict), locks_(locks) {}

    // Stores a record body (at most 2026 bytes) of a type in a version; the
    // new record is write-locked for this process.  Its record number, or
    // kBadRec (logged) when no page could be read or written, the file is
    // full or the body is too long.
    RecNum kvlsrvstorerecord(int rt, int ver, CBytes rec);

    // Finds a record: 0 with `page` holding its page image, kNotFound for a
    // missing or deleted record, kBadPage for a damaged slot or forwarding.
    int kvlsrvgetrecordpage(RecNum rn, Bytes page, RecordPlace& where);

    // Fetches a record in `want_ver` into `out`: 0, kNotFound, kBadPage
    // (page of another type) or kLocked (lock wanted, another process has it).
    int kvlsrvgetrecord(int rt, int want_ver, RecNum rn, bool lock, std::vector<std::uint8_t>& out);

    // Replaces a record's body: kNotFound, kBadPage, or 0.
    int kvlsrvrewriterecord(RecNum rn, int rt, int ver, CBytes rec);

    // Deletes a record and releases this process's lock on it: 0,
    // kNotFound, kBadPage or kLocked.
    int kvlsrvdeleterecord(int rt, int ver, RecNum rn);

    // The next record of a type in file order: 0 (a record, `cur.last()` is
    // its number), kEndOfLoop, or -1 when its version is not in the dictionary.
    int kvlsrvgetseqrecord(int rt, int want_ver, SeqCursor& cur, std::vector<std::uint8_t>& out);

    // Brings a page image's free-space list membership up to date (before the
    // page is written), reading and writing its neighbours.
    void kvlsrvupdatepagechain(Bytes page, std::uint32_t page_off, int rt, int ver);

    // Removes slot `s`'s body from a page image, moving the bodies below it
    // up; the slot's offset becomes deleted.  `lowest` receives the lowest
    // record offset afterwards.
    static void kvlsrvcompresspage(Bytes page, int s, int& lowest);

private:
    struct PageBuf {
        std::array<std::uint8_t, kPageSize> b{};
        std::uint8_t* data() noexcept { return b.data(); }
    };
    int choose_slot(const std::uint8_t* page, std::uint32_t pageno, std::size_t len) const;
    bool read_page(std::uint32_t off, std::uint8_t* page);
    bool write_page(std::uint32_t off, const std::uint8_t* page);
    void refresh_links(std::uint8_t* page, std::uint32_t off);
    int record_len(int rt, int ver);

    DbFile& db_;
    Dictionary& dict_;
    RecordLocks& locks_;
};

}  // namespace qor::db
