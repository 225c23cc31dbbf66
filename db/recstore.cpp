/*
 * Stores, reads, rewrites and deletes variable-length records in slotted data pages, where a slot
 * directory grows up from the header and the bodies grow down from the page's end. A record number
 * is a page and a slot; when a body outgrows its page, the home slot forwards to the new place, so
 * the number stays valid. Pages with room for another record of their type form a doubly linked
 * list whose head lies in the first page's image. Changes follow one order: edit the page in
 * memory, set its free bytes, update the list, then write the page.
 */
#include "db/recstore.h"

#include "common/fileio.h"
#include "db/dblog.h"
#include "db/dict.h"
#include "db/reclocks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qor::db {

namespace {

// A data page whose header and slot directory can be trusted: every count
// and offset in it lies within the page and the free bytes agree with them.
bool page_sane(const std::uint8_t* p) noexcept {
    int sc = dp::slot_count.get(p);
    // The count is checked before the loop, since a wrong one would send the slot reads past the
    // page.
    if (sc > dp::kMaxSlots || dp::slot_at(sc) > kPageSize || dp::spare.get(p) != 0) return false;
    const int dir_end = static_cast<int>(dp::slot_at(sc));
    int lowest = static_cast<int>(kPageSize);
    for (int s = 0; s < sc; ++s) {
        int off = dp::slot_off(s).get(p);
        // Deleted and forwarding slots have no body here, so their offset marks nothing to check.
        if (off <= 0) continue;
        int len = dp::slot_len(s).get(p);
        if (off < dir_end || off + len > static_cast<int>(kPageSize)) return false;
        lowest = std::min(lowest, off);
    }
    // The free bytes are exactly the gap between the directory and the lowest body: with the
    // directory ending at 100 and the lowest body at 300 they must be 200. Storing relies on this,
    // as it places a new body straight below the lowest one.
    return dp::free_bytes.get(p) == lowest - dir_end;
}

int lowest_offset(const std::uint8_t* p) noexcept {
    // A page without bodies gives the page size, so its first body will end at the page's last
    // byte.
    int lowest = static_cast<int>(kPageSize);
    for (int s = 0, sc = dp::slot_count.get(p); s < sc; ++s) {
        int off = dp::slot_off(s).get(p);
        if (off > 0) lowest = std::min(lowest, off);
    }
    return lowest;
}

void clear_slot(std::uint8_t* p, int s) noexcept {
    // The slot stays in the directory, because removing it would renumber the slots after it and
    // break their record numbers. `choose_slot` can hand it out again.
    dp::slot_off(s).set(p, dp::kDeleted);
    dp::slot_fwd(s).set(p, 0);
}

}  // namespace

bool RecordStore::read_page(std::uint32_t off, std::uint8_t* page) {
    return read_at(db_.fd, page, kPageSize, off);
}

bool RecordStore::write_page(std::uint32_t off, const std::uint8_t* page) {
    return write_at(db_.fd, page, kPageSize, off);
}

int RecordStore::record_len(int rt, int ver) { return dict_.kvlsrvgetrecordlen(rt, ver); }

// A link read from a page names a data page of this file, never the first page.
static bool link_ok(const DbFile& db, std::uint32_t off) noexcept {
    auto pc = static_cast<std::uint32_t>(fp::page_count.get(db.image().data()));
    return off % kPageSize == 0 && off / kPageSize >= kFirstDataPage && off / kPageSize < pc;
}

// Puts the page on its type's list or takes it off, by whether its free bytes still hold one
// record of this type and version. The free bytes must be up to date on entry. Neighbours and the
// first page are written here, but the page itself is changed only in memory, so the caller must
// write it afterwards. Failures are logged, not returned.
void RecordStore::kvlsrvupdatepagechain(Bytes page, std::uint32_t page_off, int rt, int ver) {
    if (rt < 0 || rt > kMaxNumber) return;
    std::uint8_t* p = page.data();
    const int need = record_len(rt, ver);
    const int free = dp::free_bytes.get(p);
    const std::uint32_t next = dp::next.get(p);
    const bool listed = next != dp::kNotListed;
    auto head = fp::entry(rt);
    // Sets one link of the neighbour page at `at`; a failure is logged.
    auto relink = [&](std::uint32_t at, const auto& link, std::uint32_t value) {
        // The neighbour is changed on disk through a buffer of its own, so a copy of that page
        // held elsewhere in memory has old links from here on and must be read again before it is
        // written.
        std::uint8_t nb[kPageSize];
        if (!link_ok(db_, at) || !read_page(at, nb)) {
            dblog_fmt(": read failed, offset=%d, errno=%d\n", static_cast<int>(at), errno);
            return false;
        }
        link.set(nb, value);
        if (!write_page(at, nb)) {
            dblog_fmt(": write failed, offset=%d, errno=%d\n", static_cast<int>(at), errno);
            return false;
        }
        return true;
    };
    // Too full, so it leaves the list. With A, B, C listed and B full, A's next becomes C and C's
    // previous becomes A. When the page is the head, the first page's entry takes the place of A's
    // link.
    if (free < need && listed) {
        const std::uint32_t prev = dp::prev.get(p);
        if (head.get(db_.image().data()) == page_off) {
            head.set(db_.image().data(), next);
            if (!write_first_page(db_)) {
                dblog_fmt(": write failed, 0th page, errno=%d\n", errno);
                return;
            }
        } else if (!relink(prev, dp::next, next)) {
            return;
        }
        if (next != 0 && !relink(next, dp::prev, prev)) return;
        // The page's own links change last: after a failed relink it still counts as listed.
        dp::next.set(p, dp::kNotListed);
        dp::prev.set(p, 0);
    } else if (free >= need && !listed) {
        // Room again, so the page goes in at the head, which needs only one neighbour changed, the
        // old first page. Link 0 ends the list, while `kNotListed` means the page is in no list at
        // all.
        const std::uint32_t first = head.get(db_.image().data());
        dp::next.set(p, first);
        dp::prev.set(p, 0);
        if (first != 0 && !relink(first, dp::prev, page_off)) {
            // The old head could not be linked back to this page, so the page is marked unlisted
            // again and the head stays as it was.
            dp::next.set(p, dp::kNotListed);
            return;
        }
        head.set(db_.image().data(), page_off);
        if (!write_first_page(db_)) dblog_fmt(": write failed, 0th page, errno=%d\n", errno);
    }
}

// Takes the body of slot `s` out and closes the gap by sliding every body below it up by that
// length. `lowest` returns the new lowest offset. The slot is left deleted and the free bytes are
// unchanged: both are the caller's to set.
void RecordStore::kvlsrvcompresspage(Bytes page, int s, int& lowest) {
    std::uint8_t* p = page.data();
    const int o = dp::slot_off(s).get(p);
    const int n = dp::slot_len(s).get(p);
    dp::slot_off(s).set(p, dp::kDeleted);
    const int sc = dp::slot_count.get(p);
    lowest = static_cast<int>(kPageSize);
    for (int i = 0; i < sc; ++i) {
        if (i == s) continue;
        int off = dp::slot_off(i).get(p);
        if (off < 0) continue;
        if (off < o) {
            off += n;
            dp::slot_off(i).set(p, static_cast<std::int16_t>(off));
        }
        lowest = std::min(lowest, off);
    }
    const int from = lowest - n;
    // Removing 50 bytes at 900 with another body at 800 to 899: that slot now says 850, `lowest`
    // is 850, `from` is 800, and 100 bytes move from 800 to 850. The ranges overlap, hence
    // memmove. If the removed body was the lowest, `from` equals `o` and nothing moves.
    if (o > from && from >= 0) std::memmove(p + lowest, p + from, static_cast<std::size_t>(o - from));
}

// Returns a deleted slot to reuse, the slot count when a new slot must be added, or -1 when the
// page cannot take the record.
int RecordStore::choose_slot(const std::uint8_t* page, std::uint32_t pageno, std::size_t len) const {
    const int sc = dp::slot_count.get(page);
    // A negative count would turn into a huge unsigned number and make the page look empty.
    const auto free = static_cast<std::size_t>(std::max<int>(0, dp::free_bytes.get(page)));
    // A deleted slot whose lock another process still holds would
    // leave the stored record unlockable: take the highest free one.
    if (free >= len)
        for (int s = sc - 1; s >= 0; --s)
            if (dp::slot_off(s).get(page) == dp::kDeleted && locks_.free_of_others(make_recnum(pageno, s)))
                return s;
    // A new slot also uses directory space, so it needs the slot's size on top of the body.
    if (sc < dp::kMaxSlots && free >= len + dp::kSlotSize) return sc;
    return -1;
}

// Returns the number of the stored record, now locked, or `kBadRec`. The first listed page with
// room takes it; a new page is added only when none does.
RecNum RecordStore::kvlsrvstorerecord(int rt, int ver, CBytes rec) {
    const std::size_t len = rec.size();
    if (rt < 0 || rt > kMaxNumber || len > dp::kMaxRecord) return kBadRec;
    PageBuf pb;
    std::uint8_t* p = pb.data();
    std::uint32_t off = fp::entry(rt).get(db_.image().data());
    const auto pc = static_cast<std::uint32_t>(fp::page_count.get(db_.image().data()));
    int slot = -1;
    // A list cannot be longer than the file has pages, so this bound ends the walk even if damaged
    // links form a circle.
    for (std::uint32_t steps = 0; off != 0 && steps < pc; ++steps) {
        if (!link_ok(db_, off) || !read_page(off, p)) {
            dblog_fmt(": read failed, offset=%d, errno=%d\n", static_cast<int>(off), errno);
            return kBadRec;
        }
        // Room for a slot is asked for even when a deleted one might be reused. A page of another
        // type or with an inconsistent directory is passed over, not written to.
        if (page_sane(p) && dp::rectype.get(p) == rt && dp::free_bytes.get(p) >= static_cast<int>(len + dp::kSlotSize) &&
            (slot = choose_slot(p, off / kPageSize, len)) >= 0)
            break;
        slot = -1;
        off = dp::next.get(p);
        if (off == dp::kNotListed) break;
    }
    if (slot < 0) {
        off = kvlsrvnewpage(db_, rt, false);
        if (off == 0) return kBadRec;  // the file is full, or a write failed
        if (!read_page(off, p)) {
            dblog_fmt(": read failed, offset=%d, errno=%d\n", static_cast<int>(off), errno);
            return kBadRec;
        }
        slot = choose_slot(p, off / kPageSize, len);
        if (slot < 0) return kBadRec;
    }
    const int sc = dp::slot_count.get(p);
    // Worked out before the slot is filled in, so that only existing bodies count: with the lowest
    // at 700 and a length of 120, the new body starts at 580.
    const int body = lowest_offset(p) - static_cast<int>(len);
    if (slot == sc) {
        dp::slot_count.set(p, static_cast<std::uint16_t>(sc + 1));
        // A new slot moves the directory's end up as the body moves the other end down, so both
        // sizes come off; a reused slot costs the body alone.
        dp::free_bytes.set(p, static_cast<std::int16_t>(dp::free_bytes.get(p) - static_cast<int>(len + dp::kSlotSize)));
    } else {
        dp::free_bytes.set(p, static_cast<std::int16_t>(dp::free_bytes.get(p) - static_cast<int>(len)));
    }
    dp::slot_off(slot).set(p, static_cast<std::int16_t>(body));
    dp::slot_len(slot).set(p, static_cast<std::uint16_t>(len));
    dp::slot_ver(slot).set(p, static_cast<std::uint8_t>(ver));
    dp::slot_pad(slot).set(p, 0);
    if (len) std::memcpy(p + body, rec.data(), len);
    kvlsrvupdatepagechain(Bytes(pb.b), off, rt, ver);
    if (!write_page(off, p)) {
        dblog_fmt(": write failed, offset=%d, errno=%d\n", static_cast<int>(off), errno);
        return kBadRec;
    }
    const RecNum rn = make_recnum(off / kPageSize, slot);
    // The slot was chosen with its lock free, so this cannot fail
    // while the request holds the page-0 lock.
    if (locks_.lock(rn) != 0) dblog_fmt(": record %u stored but not locked\n", rn);
    return rn;
}

// On success `page` holds the page with the body, and `where` names that slot and, for a moved
// record, its home slot too. A missing slot is `kNotFound` at the home place but mostly `kBadPage`
// after a hop, because a forward link must lead to a record.
int RecordStore::kvlsrvgetrecordpage(RecNum rn, Bytes page, RecordPlace& where) {
    where = RecordPlace{};
    const auto pc = static_cast<std::uint32_t>(fp::page_count.get(db_.image().data()));
    for (int hop = 0;; ++hop) {
        const std::uint32_t pg = rec_page(rn);
        const int s = rec_slot(rn);
        if (pg < kFirstDataPage || pg >= pc) return hop ? kBadPage : kNotFound;
        if (!read_page(static_cast<std::uint32_t>(page_offset(pg)), page.data())) return kNotFound;
        const std::uint8_t* p = page.data();
        if (!page_sane(p)) return kBadPage;
        if (s >= dp::slot_count.get(p)) return hop ? kBadPage : kNotFound;
        const int off = dp::slot_off(s).get(p);
        if (off > 0) {
            where.page = pg;
            where.slot = s;
            return 0;
        }
        if (off != dp::kMoved) return hop ? kBadPage : kNotFound;
        // A record moves at most once from its home slot: a second hop
        // means a damaged file.
        if (hop) return kBadPage;
        where.moved = true;
        where.home_page = pg;
        where.home_slot = s;
        // The link is taken out of the buffer now, since the next round reads the other page into
        // it.
        rn = dp::slot_fwd(s).get(p);
    }
}

int RecordStore::kvlsrvgetrecord(int rt, int want_ver, RecNum rn, bool lock, std::vector<std::uint8_t>& out) {
    PageBuf pb;
    RecordPlace w;
    int rc = kvlsrvgetrecordpage(rn, Bytes(pb.b), w);
    if (rc != 0) return rc == kBadPage ? kBadPage : kNotFound;
    const std::uint8_t* p = pb.data();
    if (dp::rectype.get(p) != rt) {
        dblog_fmt(": backptr not recordtype in getrecord, backptr=%d,rt=%d\n", dp::rectype.get(p), rt);
        return kBadPage;
    }
    // The lock is on the slot that holds the body, not on the home slot of a moved record;
    // deleting releases that same number.
    if (lock && locks_.lock(make_recnum(w.page, w.slot)) != 0) return kLocked;
    const int off = dp::slot_off(w.slot).get(p);
    const int len = dp::slot_len(w.slot).get(p);
    const int ver = dp::slot_ver(w.slot).get(p);
    CBytes body(p + off, static_cast<std::size_t>(len));
    if (ver == want_ver) {
        out.assign(body.begin(), body.end());
        return 0;
    }
    int id_off;
    std::uint32_t id;
    // A version the dictionary does not know cannot be delivered.
    if (dict_.kvlsrvtranslate(rt, ver, want_ver, body, out, false, id_off, id) != 0) return kBadPage;
    return 0;
}

// Takes the list links now on disk into a page copy held in memory, so that writing the copy does
// not undo later list changes. If the read fails, the copy keeps its own links.
void RecordStore::refresh_links(std::uint8_t* page, std::uint32_t off) {
    std::uint8_t cur[kPageSize];
    if (!read_page(off, cur)) return;
    dp::next.set(page, dp::next.get(cur));
    dp::prev.set(page, dp::prev.get(cur));
}

// Replaces a record under the same number, in one of three ways: over the old body when the length
// is equal, elsewhere in the same page when the room suffices, or in another page with a forward
// link from the home slot.
int RecordStore::kvlsrvrewriterecord(RecNum rn, int rt, int ver, CBytes rec) {
    const int m = static_cast<int>(rec.size());
    if (rec.size() > dp::kMaxRecord) return kBadPage;
    PageBuf pb;
    std::uint8_t* p = pb.data();
    RecordPlace w;
    int rc = kvlsrvgetrecordpage(rn, Bytes(pb.b), w);
    if (rc != 0) return rc == kBadPage ? kBadPage : kNotFound;
    // A record number that leads into a page of another type would have the
    // rewrite overwrite a foreign record.
    if (dp::rectype.get(p) != rt) return kBadPage;
    std::uint32_t off = static_cast<std::uint32_t>(page_offset(w.page));
    const int n = dp::slot_len(w.slot).get(p);
    const int free = dp::free_bytes.get(p);
    // Equal length leaves the free bytes as they are, so the list needs no upkeep.
    if (m == n) {
        if (m) std::memcpy(p + dp::slot_off(w.slot).get(p), rec.data(), rec.size());
        dp::slot_ver(w.slot).set(p, static_cast<std::uint8_t>(ver));
        if (!write_page(off, p)) {
            dblog_fmt(": write failed in rewriterecord 1, offset=%d, errno=%d\n", static_cast<int>(off), errno);
            return kBadPage;
        }
        return 0;
    }
    // The old body's bytes count as room. With 30 free, 100 old and 120 new, 130 is enough and 10
    // stay free. The old body must be squeezed out first, so that the room is in one piece below
    // `lowest`.
    if (free + n >= m) {
        int lowest;
        kvlsrvcompresspage(Bytes(pb.b), w.slot, lowest);
        dp::free_bytes.set(p, static_cast<std::int16_t>(free + n - m));
        const int body = lowest - m;
        dp::slot_off(w.slot).set(p, static_cast<std::int16_t>(body));
        dp::slot_len(w.slot).set(p, static_cast<std::uint16_t>(m));
        dp::slot_ver(w.slot).set(p, static_cast<std::uint8_t>(ver));
        dp::slot_pad(w.slot).set(p, 0);
        if (m) std::memcpy(p + body, rec.data(), rec.size());
        kvlsrvupdatepagechain(Bytes(pb.b), off, rt, ver);
        if (!write_page(off, p)) {
            dblog_fmt(": write failed in rewrite record 2, offset=%d, errno=%d\n", static_cast<int>(off), errno);
            return kBadPage;
        }
        return 0;
    }
    // The body must move.  It is stored first, so that a failure leaves the
    // record as it was and no slot ever names a record that is not there.
    const RecNum moved_to = kvlsrvstorerecord(rt, ver, rec);
    if (moved_to == kBadRec) return kBadPage;
    // The store may have changed list links of the pages held: look again.
    rc = kvlsrvgetrecordpage(rn, Bytes(pb.b), w);
    if (rc != 0) return kBadPage;
    off = static_cast<std::uint32_t>(page_offset(w.page));
    int lowest;
    kvlsrvcompresspage(Bytes(pb.b), w.slot, lowest);
    // Only the body's bytes come back; the slot itself stays in use as a forward link or as a
    // deleted entry.
    dp::free_bytes.set(p, static_cast<std::int16_t>(dp::free_bytes.get(p) + n));
    if (!w.moved) {
        dp::slot_off(w.slot).set(p, dp::kMoved);
        // First move: the home slot now forwards to the new place, and callers keep using the old
        // number.
        dp::slot_fwd(w.slot).set(p, moved_to);
        kvlsrvupdatepagechain(Bytes(pb.b), off, rt, ver);
        if (!write_page(off, p)) {
            dblog_fmt(": write failed in rewrite record 5, offset=%d, errno=%d\n", static_cast<int>(off), errno);
            return kBadPage;
        }
        return 0;
    }
    // The record had moved before, so its middle slot is freed and the home slot is pointed at the
    // newest place. Chaining from the middle slot instead would need two hops, which
    // `kvlsrvgetrecordpage` rejects.
    clear_slot(p, w.slot);
    kvlsrvupdatepagechain(Bytes(pb.b), off, rt, ver);
    if (!write_page(off, p)) {
        dblog_fmt(": write failed in rewrite record 3, offset=%d, errno=%d\n", static_cast<int>(off), errno);
        return kBadPage;
    }
    const auto hoff = static_cast<std::uint32_t>(page_offset(w.home_page));
    // Read after the list upkeep, which may have changed this page's links. The buffer can be
    // reused, as `w` keeps the home place. Only a link changes here, so the free bytes stay the
    // same.
    if (!read_page(hoff, p)) return kBadPage;
    dp::slot_off(w.home_slot).set(p, dp::kMoved);
    dp::slot_fwd(w.home_slot).set(p, moved_to);
    if (!write_page(hoff, p)) {
        dblog_fmt(": write failed in rewrite record 4, offset=%d, errno=%d\n", static_cast<int>(hoff), errno);
        return kBadPage;
    }
    return 0;
}

// Frees the body and its slot, and for a moved record then the home slot, each with its lock. If a
// write fails, the lock of that slot is kept.
int RecordStore::kvlsrvdeleterecord(int rt, int ver, RecNum rn) {
    PageBuf pb;
    std::uint8_t* p = pb.data();
    RecordPlace w;
    int rc = kvlsrvgetrecordpage(rn, Bytes(pb.b), w);
    if (rc != 0) return rc == kBadPage ? kBadPage : kNotFound;
    if (dp::rectype.get(p) != rt) {
        dblog_fmt(": backptr not rt in delete record, backptr=%d,rt=%d\n", dp::rectype.get(p), rt);
        return kBadPage;
    }
    const auto off = static_cast<std::uint32_t>(page_offset(w.page));
    const int n = dp::slot_len(w.slot).get(p);
    int lowest;
    kvlsrvcompresspage(Bytes(pb.b), w.slot, lowest);
    clear_slot(p, w.slot);
    dp::free_bytes.set(p, static_cast<std::int16_t>(dp::free_bytes.get(p) + n));
    kvlsrvupdatepagechain(Bytes(pb.b), off, rt, ver);
    if (!write_page(off, p)) {
        dblog_fmt(": write failed in delete record 1, offset=%d, errno=%d\n", static_cast<int>(off), errno);
        return kBadPage;
    }
    locks_.unlock(make_recnum(w.page, w.slot));
    if (w.moved) {
        // Read afresh: the list upkeep above may have rewritten its links.
        const auto hoff = static_cast<std::uint32_t>(page_offset(w.home_page));
        if (!read_page(hoff, p)) return kBadPage;
        // The home slot held just a link, so no free bytes come back and the list is left alone.
        clear_slot(p, w.home_slot);
        if (!write_page(hoff, p)) {
            dblog_fmt(": write failed in delete record 2, offset=%d, errno=%d\n", static_cast<int>(hoff), errno);
            return kBadPage;
        }
        locks_.unlock(make_recnum(w.home_page, w.home_slot));
    }
    return 0;
}

// Scans the file page by page for records of one type, without using an index or taking locks. The
// cursor carries the position and a buffer of several pages between calls, so changes made to a
// page after it was buffered are not seen.
int RecordStore::kvlsrvgetseqrecord(int rt, int want_ver, SeqCursor& cur, std::vector<std::uint8_t>& out) {
    if (cur.buffer.size() < kFirstPageSize) cur.buffer.resize(kFirstPageSize);
    if (cur.page < static_cast<std::int32_t>(kFirstDataPage)) cur.page = kFirstDataPage;
    for (;;) {
        if (cur.first < 0 || cur.page < cur.first || cur.page >= cur.first + cur.held) {
            const ssize_t got =
                ::pread_full(db_.fd, cur.buffer.data(), kFirstPageSize, page_offset(static_cast<std::uint32_t>(cur.page)));
            // Only whole pages count, so a partial page at the end of the file is ignored; when
            // none is left the scan is over.
            cur.held = static_cast<std::int32_t>(got / kPageSize);
            if (cur.held == 0) {
                cur.first = -1;
                return kEndOfLoop;
            }
            cur.first = cur.page;
            cur.slot = 0;
        }
        const std::uint8_t* p = cur.buffer.data() + static_cast<std::size_t>(cur.page - cur.first) * kPageSize;
        // Index pages can look like data pages of type 0 by their first
        // bytes; only a page whose directory is consistent is read.
        if (dp::rectype.get(p) == rt && page_sane(p) && cur.slot < dp::slot_count.get(p)) {
            // Stepped on before the slot is looked at, so the next call goes past this record even
            // if its translation fails.
            const int s = cur.slot++;
            const int off = dp::slot_off(s).get(p);
            // A forwarding slot is skipped too: the record is delivered from the page that holds
            // its body, so it does not turn up twice.
            if (off <= 0) continue;
            CBytes body(p + off, dp::slot_len(s).get(p));
            const int ver = dp::slot_ver(s).get(p);
            if (ver == want_ver) {
                out.assign(body.begin(), body.end());
                return 0;
            }
            int id_off;
            std::uint32_t id;
            return dict_.kvlsrvtranslate(rt, ver, want_ver, body, out, false, id_off, id) == 0 ? 0 : -1;
        }
        cur.slot = 0;
        ++cur.page;
    }
}

}  // namespace qor::db
