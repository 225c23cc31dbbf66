/*
 * Serves one client connection to a record database, one request at a time, until the connection
 * ends. The main loop receives a request, dispatch decodes it and calls the matching handler, and
 * the handler leaves its answer in the shared Server's status and body, which the loop then frames
 * and sends. Handlers take the page 0 lock themselves, and the loop drops it after dispatch,
 * before any reply is written. Create, open and close are accepted at any time; the other requests
 * need a successful open first. A close, a failed open or a broken connection ends the whole
 * process through die_now.
 */
#include "db/server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/paths.h"
#include "common/peer.h"
#include "db/btree.h"
#include "db/client.h"
#include "db/condition.h"
#include "db/dbfile.h"
#include "db/dblog.h"
#include "db/dbseg.h"
#include "db/engine.h"
#include "db/loops.h"
#include "db/protocol.h"
#include "db/reclocks.h"

namespace qor::db {

namespace {

// Process state of the server.
struct Server {
    int sockfd = -1;
    // Path of the client's socket, unlinked by die_now. It stays empty when the server was started
    // with a connected descriptor.
    std::string sock_addr_name;
    std::uint8_t* segment = nullptr;
    bool created = false;  // a create was served: only close is left
    // True on a little-endian host; little_client combines it with the request's swap flag.
    bool backwards = !layout::host_is_big;
    Words w;               // the current request's order (swap = kvlsrvflip)
    LoopTable loops;
    std::unique_ptr<Engine> engine;
    Inbox inbox;
    Message request;
    // Reply of the current request: each handler sets status and body, and the main loop frames
    // them.
    std::int32_t status = 0;
    std::vector<std::uint8_t> body;

    // The client is little-endian when exactly one of "swapped" and "host is little-endian" holds.
    // On a little-endian host, swap = false gives false != true, so true; swap = true means a
    // big-endian client and gives false.
    bool little_client() const { return w.swap != backwards; }
    // Descriptor 0 counts as not open; it is the client connection when the daemon starts the
    // server. kvlsrvopen sets all three parts together at its end.
    bool is_open() const { return kvlopeninfo.fd > 0 && segment != nullptr && engine != nullptr; }
};

// Lets die_now reach the state without a parameter; null until server_main has run its first
// lines.
Server* srv = nullptr;

// With SIGTERM, SIGINT and SIGHUP in this list, an ordinary kill or hangup does not stop the
// server between changing the shared segment and writing the file.
const int kIgnored[] = {SIGTERM, SIGINT, SIGALRM, SIGHUP, SIGILL, SIGABRT, SIGPROF, SIGTRAP,
                        SIGUSR1, SIGUSR2, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGQUIT, SIGPIPE};

void set_signals() {
    // A broken connection shows up as EPIPE from the write, which ends the
    // server through die_now like the signal would, but outside a handler.
    for (int s : kIgnored) signal(s, SIG_IGN);
    // An ignored signal stays ignored across exec, so these are put back to their default in case
    // the starting process had ignored them.
    for (int s : {SIGBUS, SIGFPE, SIGPWR, SIGSEGV, SIGTTIN, SIGTTOU}) signal(s, SIG_DFL);
}

// ---- open, create, close, set revision ------------------------------------

void kvlsrvclose(Server& s) {
    // Closing with nothing open is not an error: the steps below are guarded and the status stays
    // ICC_OK.
    s.status = ICC_OK;
    s.body.clear();
    s.loops.clear();
    // The engine works on the descriptor and the segment, so it goes before the descriptor is
    // closed.
    s.engine.reset();
    if (s.segment && kvlopeninfo.fd > 0) {
        (void)page0_lock(kvlopeninfo.fd, F_WRLCK);
        std::uint8_t* img = image(s.segment);
        // Undoes the increment made by kvlsrvopen. The shared image changes first and the file
        // follows, both under the page 0 lock.
        page0::openers.set(img, page0::openers.get(img) - 1);
        // A failed write is reported in the status, but the close still runs to its end.
        if (int e = write_first_page(kvlopeninfo.fd, img); e != 0) s.status = e;
    }
    if (kvlopeninfo.fd > 0) close(kvlopeninfo.fd);
    // Makes is_open false and keeps die_now, which runs after a close request, from closing and
    // counting down a second time.
    kvlopeninfo.fd = -1;
}

// Opens a database in the install directory and attaches its shared segment. Checks run from cheap
// to costly, and each refusal undoes what was acquired so far, so the Server and kvlopeninfo
// change only when everything has succeeded.
void kvlsrvopen(Server& s, const char* reqpath) {
    s.status = ICC_OK;
    // The reply carries a revision of -1 until the real one has been read from the file.
    s.body = encode_word(-1, s.w);
    if (s.is_open() || s.created) {
        s.status = EBUSY;
        return;
    }
    // The client's directory part is dropped: "/data/x/stock" opens "stock" in the install
    // directory.
    const char* slash = std::strrchr(reqpath, '/');
    std::string path = install_dir() + "/" + (slash ? slash + 1 : reqpath);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        s.status = errno;
        dblog_fmt(": my Database %s open fail.\n", path.c_str());
        return;
    }
    (void)page0_lock(fd, F_WRLCK);
    std::uint8_t page[seg::kFirstPage];
    if (!read_at(fd, page, seg::kFirstPage, 0)) {
        s.status = ICC_PAGEERR;
        close(fd);
        return;
    }
    // The revision is copied as stored and reversed only for a client of the other byte order. It
    // is set before the remaining checks, so a refusal further down still tells the client the
    // revision.
    std::memcpy(s.body.data(), page + page0::revision.off, 4);
    if (s.w.swap) std::reverse(s.body.begin(), s.body.end());
    std::int32_t id = page0::segment_id.get(page);
    // An id of -1, as kvlsrvcreate writes it, means no segment was set up yet. It is mapped to the
    // value shmat returns on failure, so one test covers both cases.
    void* a = id == -1 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
    if (a == reinterpret_cast<void*>(-1)) {
        dblog_fmt(": Database %s opened before init\n", reqpath);
        s.status = ICC_NOINIT;
        close(fd);
        return;
    }
    auto* sg = static_cast<std::uint8_t*>(a);
    if (std::memcmp(sg, seg::kIdent, sizeof seg::kIdent) != 0) {
        dblog_fmt(": Database %s shared memory not correct, firstpart=%.53s,id=%d\n", reqpath,
                  std::string(seg::ident.get(sg)).c_str(), id);
        shmdt(a);
        s.status = ICC_BADSEG;
        close(fd);
        return;
    }
    // The segment's copy of the first page must match the file byte for byte. The comparison comes
    // after taking the page 0 lock because a change reaches the segment first and the file a
    // moment later.
    if (std::memcmp(image(sg), page, sizeof page) != 0) {
        dblog_fmt(": Database %s page 0 was inconsistent.  \n     Please get all users out of the database and kill and restart skedd.\n",
                  reqpath);
        shmdt(a);
        s.status = ICC_INCONSISTENT;
        close(fd);
        return;
    }
    shmid_ds ds{};
    // The segment must reach to the end of the lock table before the engine is given a view of it;
    // a shorter one would put that view past the mapping.
    if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < seg::kLockTableOff + kLockTableSize) {
        dblog_fmt(": Database %s shared memory has no record lock table, id=%d\n", reqpath, id);
        shmdt(a);
        s.status = ICC_BADSEG;
        close(fd);
        return;
    }
    auto engine = std::make_unique<Engine>(fd, sg, Bytes(sg + seg::kLockTableOff, kLockTableSize));
    if (!engine->locks_usable()) {
        dblog_fmt(": Database %s has %d servers open, no more can open it\n", reqpath, kLockOwners);
        // The engine holds a view into the segment, so it is destroyed before the segment is
        // detached.
        engine.reset();
        shmdt(a);
        s.status = EMFILE;
        close(fd);
        return;
    }
    std::uint8_t* img = image(sg);
    page0::openers.set(img, page0::openers.get(img) + 1);
    if (int e = write_first_page(fd, img); e != 0) {
        // Takes the count back in shared memory, so that it again agrees with the file that was
        // not updated; a lasting difference would make later opens fail the comparison above.
        page0::openers.set(img, page0::openers.get(img) - 1);
        s.status = e;
        engine.reset();
        close(fd);
        shmdt(a);
        dblog_line("kvlsrvopen: database first page write failed");
        return;
    }
    // From here on is_open holds, and the main loop releases the page 0 lock through this
    // descriptor.
    kvlopeninfo = {fd, sg};
    s.segment = sg;
    s.engine = std::move(engine);
}

// Creates and seeds a database file, leaving an existing one untouched. The descriptor never
// enters kvlopeninfo, so the main loop will not unlock it and this function has to release and
// close it itself.
void kvlsrvcreate(Server& s, const char* path) {
    s.status = ICC_OK;
    s.body.clear();
    if (kvldblocal != 1) {
        // Creating files at a client's chosen path is for local clients only.
        s.status = EPERM;
        return;
    }
    if (s.is_open()) {
        s.status = EBUSY;
        return;
    }
    // Set before the file is tried, so a later open on this connection gets EBUSY whether or not
    // the create succeeds.
    s.created = true;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return;
    }
    // O_EXCL makes this fail if the name appeared since the attempt above, so a file made by
    // someone else in between is not seeded over.
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
        s.status = errno;
        return;
    }
    (void)share_with_install_group(fd, 0660, install_dir());
    (void)page0_lock(fd, F_WRLCK);
    // A zeroed private buffer takes the place of the shared segment while the dictionary is
    // seeded; no other process sees it.
    std::vector<std::uint8_t> area(seg::kSize, 0);
    std::uint8_t* img = image(area.data());
    // Opens answer ICC_NOINIT for as long as the file holds this id.
    page0::segment_id.set(img, -1);
    page0::page_count.set(img, 16);
    if (int e = write_first_page(fd, img); e != 0) {
        s.status = e;
    } else {
        Engine eng(fd, area.data());
        s.status = eng.seed_dictionary();
    }
    (void)page0_lock(fd, F_UNLCK);
    close(fd);
}

void kvlsrvsetrevision(Server& s, std::int32_t rev) {
    s.status = ICC_OK;
    s.body.clear();
    (void)page0_lock(kvlopeninfo.fd, F_WRLCK);
    // The change is made in the shared image and the whole first page is written from it, which
    // keeps the file equal to the segment as kvlsrvopen demands.
    std::uint8_t* img = image(s.segment);
    page0::revision.set(img, rev);
    if (int e = write_first_page(kvlopeninfo.fd, img); e != 0) {
        s.status = e;
        dblog_line("kvlsrvsetrevision, database first page write failed");
    }
}

// ---- searches and loops ----------------------------------------------------

void kvlsrvsearch(Server& s, const SearchRequest& r) {
    Engine& e = *s.engine;
    SearchReply rep;
    // The record length goes into the reply first, so that every refusal below still returns it,
    // with no loop and no count filled in.
    rep.reclen = e.record_length(r.rectype, r.version);
    s.status = ICC_OK;
    s.body = encode(rep, s.w);
    if (s.loops.full()) {
        // Every search keeps a loop until the client closes it.
        s.status = EMFILE;
        dblog_line("search refused: " + std::to_string(LoopTable::kMaxOpen) +
                   " search loops are open on this connection; close loops that are done with");
        return;
    }
    (void)page0_lock(kvlopeninfo.fd, F_RDLCK);
    Engine::DictionaryHold dict(e);
    auto loop = std::make_unique<SearchLoop>(r.rectype, r.version);
    CBytes cond(r.condition);
    bool lock = r.lock == 1;
    // Turns false on the first put that fails and stays false. put stands on the left of the && so
    // that it still runs for later records.
    bool spill_ok = true;
    std::vector<std::uint8_t> rec;

    // Takes a record of the loop when the condition holds for it.
    auto consider = [&](RecordNumber rn, std::vector<std::uint8_t>& record) {
        // The record is brought to the client's byte order before the test, because the condition
        // is read in that order too. A record that cannot be converted is left out.
        if (s.little_client() && !e.record_to_client(r.rectype, r.version, record)) return;
        auto places = e.field_places(r.rectype, r.version, record, true);
        if (condition_holds(record, places, cond, s.w)) spill_ok = loop->put(rn) && spill_ok;
    };
    // A locking search locks what it returns; a record another server holds
    // answers "locked".
    auto lock_all = [&]() -> bool {
        // Without a lock request the loop is untouched. Otherwise it is walked once to lock each
        // record and then rewound, so the client's first step still starts at the beginning.
        if (!lock) return true;
        for (auto rn = loop->next(); rn; rn = loop->next()) {
            // Only a record held by another server stops the search; one that can't be fetched for
            // another reason is passed over here.
            if (e.fetch(r.rectype, r.version, *rn, true, rec) == ICC_LOCKED) return false;
        }
        loop->rewind();
        return true;
    };

    LeadingIndex lead;
    // Three ways to find records: an index named outright by the condition, an index that fits the
    // start of the condition, or a scan of the whole type.
    if (!cond.empty() && cond[0] == COND_INDEX) {
        if (cond.size() < 5) {
            s.status = EINVAL;
            return;
        }
        int index = s.w.u16(&cond[1]);
        // The condition is one code byte, a two-byte index, a two-byte key length and then the
        // key. The length is limited to the bytes present and to kMaxKey: with 14 bytes in all and
        // a stated length of 12, at most 14 - 5 = 9 are used.
        std::size_t k = std::min<std::size_t>({s.w.u16(&cond[3]), cond.size() - 5, kMaxKey});
        std::vector<std::uint8_t> key(cond.begin() + 5, cond.begin() + 5 + static_cast<long>(k));
        if (s.little_client()) (void)e.key_from_client(r.rectype, r.version, index, key);
        // Records from the walk enter the loop without being fetched or tested, as the key is the
        // whole condition here.
        e.walk(index, key, [&](RecordNumber rn) {
            spill_ok = loop->put(rn) && spill_ok;
            return true;
        });
        if (!lock_all()) {
            s.status = ICC_LOCKED;
            return;
        }
    } else if (leading_index(cond, s.w, lead)) {
        std::vector<std::uint8_t> key(lead.key.begin(), lead.key.begin() + static_cast<long>(std::min(lead.key.size(), kMaxKey)));
        if (s.little_client()) (void)e.key_from_client(r.rectype, r.version, lead.index, key);
        // Record numbers are gathered first, so the index walk is over before any record is
        // fetched. The index only narrows the choice: consider still tests the full condition on
        // each record.
        std::vector<RecordNumber> found;
        e.walk(lead.index, key, [&](RecordNumber rn) {
            found.push_back(rn);
            return true;
        });
        for (RecordNumber rn : found) {
            if (e.fetch(r.rectype, r.version, rn, false, rec) == ICC_OK) consider(rn, rec);
        }
        if (!lock_all()) {
            s.status = ICC_LOCKED;
            return;
        }
    } else {
        (void)e.scan(r.rectype, r.version, [&](RecordNumber rn, std::vector<std::uint8_t>& record) { consider(rn, record); });
        if (!lock_all()) {
            s.status = ICC_LOCKED;
            return;
        }
    }
    // A loop that lost a record would give wrong results without notice, so the search fails as a
    // whole.
    if (!spill_ok) {
        s.status = ENOSPC;
        return;
    }
    // The count is read before the loop moves into the table, which owns it from then on. The
    // reply is then encoded again, now with count and loop id.
    rep.found = loop->count();
    rep.loop = s.loops.add(std::move(loop));
    s.body = encode(rep, s.w);
}

// Fills one batch by moving a search loop forward or backward. An unknown loop gives ICC_NOTFOUND
// with a zeroed batch header.
void kvlsrvstep(Server& s, const StepRequest& r, bool forward) {
    s.status = ICC_OK;
    std::vector<std::uint8_t> out(kBatchHeader, 0);
    SearchLoop* loop = s.loops.find(r.loop);
    if (!loop) {
        s.status = ICC_NOTFOUND;
        s.body = out;
        return;
    }
    (void)page0_lock(kvlopeninfo.fd, F_RDLCK);
    Engine& e = *s.engine;
    Engine::DictionaryHold dict(e);
    std::int32_t sent = 0;
    std::vector<std::uint8_t> rec;
    // Counts steps, not records sent: if 10 are wanted and 2 of them can no longer be fetched, 8
    // go out. A short batch therefore does not prove that the loop has ended.
    for (std::int32_t i = 0; i < r.wanted; ++i) {
        auto rn = forward ? loop->next() : loop->prev();
        if (!rn) break;
        if (e.fetch(loop->rectype(), loop->version(), *rn, false, rec) != ICC_OK) continue;
        if (s.little_client() && !e.record_to_client(loop->rectype(), loop->version(), rec)) continue;
        if (out.size() + rec.size() > kMaxBody) {
            // Keep it for the next batch.
            (void)(forward ? loop->prev() : loop->next());
            break;
        }
        out.insert(out.end(), rec.begin(), rec.end());
        ++sent;
    }
    // Fills the header reserved at the start: the record count, then the number of record bytes
    // without the header, both in the client's order.
    s.w.put(&out[0], sent);
    s.w.put(&out[4], static_cast<std::int32_t>(out.size() - kBatchHeader));
    s.body = std::move(out);
}

// ---- record changes ----------------------------------------------------------

// Logs a record whose length is not its type's; the record is served all
// the same, zero-filled or cut to the type's length so that its fields lie
// where the dictionary says.  Returns the dictionary's length (-1: the type
// is unknown).
int check_length(Engine& e, int rectype, int version, std::vector<std::uint8_t>& record) {
    int want = e.record_length(rectype, version);
    if (want != static_cast<int>(record.size())) {
        dblog_fmt(": Invalid length on write, rt=%d,ver=%d,passlen=%d,dblen=%d\n", rectype, version,
                  static_cast<int>(record.size()), want);
        // For a type of 40 bytes, a 36-byte record gets four zero bytes and a 44-byte one loses
        // its last four. Without a positive length the record stays as it came.
        if (want > 0) record.resize(static_cast<std::size_t>(want), 0);
    }
    return want;
}

// Takes back the id a refused write was given, while it is still the last
// one issued (nobody else issues one while the request holds page 0).
void give_back_id(Server& s, std::int32_t id) {
    std::uint8_t* img = image(s.segment);
    // Id 0 means none was issued. With id 57 the counter goes back to 56 only if it still reads
    // 57; any other value is left alone, since lowering it could issue an id twice.
    if (id == 0 || page0::last_id.get(img) != id) return;
    page0::last_id.set(img, id - 1);
    (void)write_first_page(kvlopeninfo.fd, img);
}

// Stores a new record in the type's latest version and enters it in each index that has a key for
// it. The record goes first because index entries need its number; a refused key undoes everything
// done so far.
void kvlsrvwrite(Server& s, WriteRequest& r) {
    Engine& e = *s.engine;
    s.status = ICC_OK;
    WriteReply rep;
    s.body = encode(rep);
    (void)page0_lock(kvlopeninfo.fd, F_WRLCK);
    e.changing();
    Engine::DictionaryHold dict(e);
    (void)check_length(e, r.rectype, r.version, r.record);
    if (s.little_client() && !e.record_from_client(r.rectype, r.version, r.record)) {
        s.status = ICC_PAGEERR;
        return;
    }
    std::vector<std::uint8_t> stored;
    int latest = 0;
    if (e.to_latest(r.rectype, r.version, r.record, stored, r.flag == 1, rep.offset, rep.id, latest) != 0) {
        s.status = ICC_PAGEERR;
        return;
    }
    // Encoded again because to_latest has filled in the offset and the id that the client gets
    // back.
    s.body = encode(rep);
    if (r.flag != 1) e.keep_ids_above(r.rectype, latest, stored);
    RecordNumber rn = e.store(r.rectype, latest, stored);
    if (rn == 0) {
        dblog_fmt(": -1 return from storerecord in srvwrite\n");
        s.status = ICC_PAGEERR;
        return;
    }
    // Keys are unique within an index: a key that another record holds, or
    // one that cannot be stored, refuses the write, and what it stored is
    // taken back.
    struct Stored {
        int index;
        std::vector<std::uint8_t> key;
    };
    std::vector<Stored> keys;
    std::vector<std::uint8_t> key;
    for (int index : e.indexes(r.rectype, latest)) {
        // An index for which this record yields no key is skipped, not treated as an error.
        if (!e.build_key(r.rectype, latest, index, stored, key)) continue;
        int icc = e.store_key(index, key, rn);
        if (icc == 0) {
            keys.push_back({index, key});
            continue;
        }
        // Undo runs keys first, then the record, then the id. If the third index refuses, the two
        // entries already stored are deleted, so no index is left pointing to the erased record.
        for (const auto& k : keys) (void)e.delete_key(k.index, k.key);
        (void)e.erase(r.rectype, latest, rn);
        give_back_id(s, rep.id);
        s.status = icc == kKeyTaken ? EEXIST : ICC_PAGEERR;
        s.body = encode(WriteReply{});
        return;
    }
}

// Replaces the record found by the old key with a new body and moves its index entries. The order
// is lock, check all new keys, rewrite, then change the indexes, so a key conflict is found while
// nothing has been written.
void kvlsrvmodify(Server& s, ModifyRequest& r) {
    Engine& e = *s.engine;
    s.status = ICC_OK;
    s.body.clear();
    (void)page0_lock(kvlopeninfo.fd, F_WRLCK);
    e.changing();
    Engine::DictionaryHold dict(e);
    (void)check_length(e, r.rectype, r.version, r.record);
    if (s.little_client()) {
        (void)e.key_from_client(r.rectype, r.version, r.index, r.key);
        if (!e.record_from_client(r.rectype, r.version, r.record)) {
            s.status = ICC_PAGEERR;
            return;
        }
    }
    // One match is enough, as keys are unique within an index.
    auto found = e.find(r.index, r.key, 1);
    if (found.empty()) {
        s.status = ICC_NOTFOUND;
        return;
    }
    RecordNumber rn = found[0];
    std::vector<std::uint8_t> fresh, old;
    int latest = 0, id_off = -1;
    std::int32_t id = 0;
    if (e.to_latest(r.rectype, r.version, r.record, fresh, false, id_off, id, latest) != 0) {
        s.status = ICC_PAGEERR;
        return;
    }
    // The old body is needed to work out the old keys, and the fetch also locks the record. Each
    // exit after a successful fetch must unlock it.
    if (int icc = e.fetch(r.rectype, latest, rn, true, old); icc != ICC_OK) {
        s.status = icc;
        if (icc != ICC_LOCKED) dblog_fmt(": %s: unable to retrieve record, icc= %d\n", "kvlsrvmodify", icc);
        return;
    }
    // Keys that change, checked before anything is written: a new key that
    // another record already holds refuses the whole modify.
    struct Change {
        int index;
        std::vector<std::uint8_t> from, to;
    };
    std::vector<Change> changes;
    for (int index : e.indexes(r.rectype, latest)) {
        Change c{index, {}, {}};
        // An index is changed only if both the old and the new body yield a key for it; equal keys
        // need no work.
        if (!e.build_key(r.rectype, latest, index, old, c.from) || !e.build_key(r.rectype, latest, index, fresh, c.to)) continue;
        if (c.from == c.to) continue;
        auto holder = e.find(index, c.to, 1);
        // Finding this same record under the new key is no conflict.
        if (!holder.empty() && holder[0] != rn) {
            s.status = EEXIST;
            e.unlock(rn);
            return;
        }
        changes.push_back(std::move(c));
    }
    int rr = e.rewrite(rn, r.rectype, latest, fresh);
    if (rr == ICC_NOTFOUND || rr == ICC_PAGEERR) {
        s.status = ICC_PAGEERR;
        e.unlock(rn);
        return;
    }
    // The new entry is stored before the old one is removed, so if storing fails the record can
    // still be found in that index by its old key.
    for (const auto& c : changes) {
        if (e.store_key(c.index, c.to, rn) != 0) {
            // The record is rewritten already: it keeps its old key there,
            // and the modify reports the failure.
            s.status = ICC_PAGEERR;
            continue;
        }
        // Only an entry that names this record is ours to remove.
        auto holder = e.find(c.index, c.from, 1);
        if (!holder.empty() && holder[0] == rn) (void)e.delete_key(c.index, c.from);
    }
    e.unlock(rn);
}

// Deletes the record found by a key, then its entries in the type's indexes.
void kvlsrvdelete(Server& s, DeleteRequest& r) {
    Engine& e = *s.engine;
    int latest = e.latest_version(r.rectype, r.version);
    s.status = ICC_OK;
    s.body.clear();
    (void)page0_lock(kvlopeninfo.fd, F_WRLCK);
    e.changing();
    Engine::DictionaryHold dict(e);
    if (s.little_client()) (void)e.key_from_client(r.rectype, r.version, r.index, r.key);
    auto found = e.find(r.index, r.key, 1);
    if (found.empty() || latest < 0) {
        s.status = ICC_NOTFOUND;
        return;
    }
    RecordNumber rn = found[0];
    std::vector<std::uint8_t> old, key;
    // The body is kept because the index keys are built from it after the record itself is gone.
    if (int icc = e.fetch(r.rectype, latest, rn, true, old); icc != ICC_OK) {
        s.status = icc;
        return;
    }
    // The erase comes before the index work, so a refused erase leaves all entries in place.
    if (int icc = e.erase(r.rectype, latest, rn); icc != ICC_OK) {
        s.status = icc;
        return;
    }
    for (int index : e.indexes(r.rectype, latest)) {
        if (!e.build_key(r.rectype, latest, index, old, key)) continue;
        auto holder = e.find(index, key, 1);
        // An entry under the same key that names another record stays.
        if (!holder.empty() && holder[0] == rn) (void)e.delete_key(index, key);
    }
}

void kvlsrvunlockall(Server& s) {
    s.status = ICC_OK;
    s.body.clear();
    s.engine->unlock_all();
    // Byte-range locks below the owner slots too; the slot itself stays
    // claimed while the file is open.
    struct flock fl{};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    // Starts at offset 0, so bytes 0 to kOwnerToken - 1 are unlocked and the owner slots from
    // kOwnerToken on keep their locks.
    fl.l_len = kOwnerToken;
    (void)fcntl(kvlopeninfo.fd, F_SETLK, &fl);
}

// ---- the loop ------------------------------------------------------------------

[[noreturn]] void die_now() {
    set_signals();
    if (srv) {
        srv->loops.clear();
        // Closing here lowers the opener count even when the client went away without a close
        // request.
        if (kvlopeninfo.fd > 0) kvlsrvclose(*srv);
        if (srv->sockfd >= 0) close(srv->sockfd);
        if (!srv->sock_addr_name.empty()) unlink(srv->sock_addr_name.c_str());
    }
    // _exit skips static destructors and exit handlers; the cleanup above is all that runs.
    _exit(1);
}

// Serves one decoded request.
void dispatch(Server& s) {
    // Cases return once their handler has run. A body that fails to decode breaks out of the
    // switch instead and reaches the EINVAL at the end.
    const Message& m = s.request;
    CBytes body = m.view();
    s.status = ICC_OK;
    s.body.clear();
    bool bad = false;
    switch (m.code) {
        case REQ_CREATE:
        case REQ_OPEN: {
            std::vector<char> path;
            if (!decode_path(body, path)) {
                bad = true;
                break;
            }
            if (m.code == REQ_CREATE)
                kvlsrvcreate(s, path.data());
            else
                kvlsrvopen(s, path.data());
            return;
        }
        case REQ_CLOSE:
            kvlsrvclose(s);
            return;
        default:
            break;
    }
    if (bad) {
        s.status = EINVAL;
        return;
    }
    // Valid codes are the odd ones from REQ_CREATE to REQ_SETREV except 13. This is tested before
    // the open state, so an unknown code gets EINVAL even when no database is open.
    if (m.code < REQ_CREATE || m.code > REQ_SETREV || m.code % 2 == 0 || m.code == 13) {
        dblog_fmt(": Invalid message type: %d\n", m.code);
        s.status = EINVAL;
        return;
    }
    if (!s.is_open()) {
        // Nothing but create, open and close has a meaning before an open.
        s.status = EBADF;
        return;
    }
    switch (m.code) {
        case REQ_SEARCH: {
            SearchRequest r;
            if (!decode(body, s.w, r)) break;
            kvlsrvsearch(s, r);
            return;
        }
        case REQ_NEXT:
        case REQ_PREV: {
            StepRequest r;
            if (!decode(body, s.w, r)) break;
            kvlsrvstep(s, r, m.code == REQ_NEXT);
            return;
        }
        case REQ_CLOSELOOP: {
            LoopId id;
            if (!decode_loop(body, id)) break;
            (void)page0_lock(kvlopeninfo.fd, F_RDLCK);
            // The status stays ICC_OK whatever the id names.
            s.loops.close(id);
            return;
        }
        case REQ_MODIFY: {
            ModifyRequest r;
            if (!decode(body, s.w, r)) break;
            kvlsrvmodify(s, r);
            return;
        }
        case REQ_WRITE: {
            WriteRequest r;
            if (!decode(body, s.w, r)) break;
            kvlsrvwrite(s, r);
            return;
        }
        case REQ_UNLOCKALL:
            kvlsrvunlockall(s);
            return;
        case REQ_DELETE: {
            DeleteRequest r;
            if (!decode(body, s.w, r)) break;
            kvlsrvdelete(s, r);
            return;
        }
        case REQ_SETREV: {
            std::int32_t rev;
            if (!decode_word(body, s.w, rev)) break;
            kvlsrvsetrevision(s, rev);
            return;
        }
        default:
            break;
    }
    // A body whose lengths do not fit it.
    s.status = EINVAL;
    s.body.clear();
}

// The client that named `path` ended before we reached it (nothing listens
// there any more): the socket it left serves nobody.
void remove_orphaned_name(const char* path) {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is not taken for a socket and stays.
    if (std::string_view(path).starts_with("/tmp/qordb") && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        (void)unlink(path);
}

}  // namespace

// Runs the server in one of two ways: with an argument it connects back to the socket the local
// client listens on; without one, descriptor 0 is already the connection. Returns only if that
// setup fails; afterwards the process ends through die_now.
int server_main(int argc, char** argv) {
    static Server server;
    srv = &server;
    Server& s = server;
    set_signals();
    if (argc > 1) {
        s.sockfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s.sockfd < 0) {
            dblog_line("qordbserver: can't open a socket, errno= " + std::to_string(errno));
            return 5;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short, so the path stays terminated;
        // a longer one is cut.
        std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
        int r;
        do {
            r = connect(s.sockfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            // Saved at once, because logging may change errno before it is compared below.
            const int error = errno;
            dblog_line("qordbserver: can't connect to client, errno= " + std::to_string(error));
            if (error == ECONNREFUSED) remove_orphaned_name(argv[1]);
            close(s.sockfd);
            return 6;
        }
        // Set only once connected; from here on die_now removes the socket's name.
        s.sock_addr_name = argv[1];
        // Allows create requests, which kvlsrvcreate refuses to peers that came through the
        // daemon.
        kvldblocal = 1;
    } else {
        // Started by the internet daemon: only trusted peers reach the
        // database, each with its own user's rights.
        if (kvlDir[0] == '\0') get_path(kvlDir);
        if (!qor::serve_as_peer(0, kvlDir, "qordbserver", "db.log")) return 0;
        s.sockfd = 0;
        kvldblocal = 0;
    }
    // Replies of requests that came together go out together: the client
    // reads them in order, and is woken once for them.
    std::vector<std::uint8_t> outbox;
    auto send_replies = [&]() {
        int e = send_all(s.sockfd, outbox);
        outbox.clear();
        return e;
    };
    for (;;) {
        RecvResult rr = recv_request(s.sockfd, s.inbox, s.request, s.w);
        if (rr.what != Recv::ok) {
            (void)send_replies();
            // EPIPE is a client that simply left and is not logged. Replies still waiting were
            // sent just above, as the client may have stopped sending but still be reading.
            if (rr.err != EPIPE) {
                if (rr.what == Recv::eof || rr.what == Recv::short_header)
                    dblog_fmt(": Invalid socket read, pid = %d, local=%d, err=%d, nread=%d\n", static_cast<int>(getpid()),
                              kvldblocal, rr.err, static_cast<int>(rr.nread));
                else
                    dblog_fmt(": Invalid socket read, local=%d, err=%d, nread=%d, rdlength=%d\n", kvldblocal, rr.err,
                              static_cast<int>(rr.nread), static_cast<int>(rr.wanted));
            }
            die_now();
        }
        dispatch(s);
        // Releases what the handler locked before any reply is sent, so a slow client does not
        // keep other servers waiting for page 0.
        if (kvlopeninfo.fd > 0) (void)page0_lock(kvlopeninfo.fd, F_UNLCK);
        auto wire = frame(s.status, s.body, s.w);
        outbox.insert(outbox.end(), wire.begin(), wire.end());
        // After a close or a failed open the connection has no further use; the reply is still
        // sent before the process ends.
        const bool ends = s.request.code == REQ_CLOSE || (s.request.code == REQ_OPEN && s.status != ICC_OK);
        // Replies are held while another complete request is already waiting. If three arrive
        // together, the first two replies wait and all three leave after the last, unless the
        // outbox reaches kMaxBody earlier.
        if (ends || !s.inbox.holds_message() || outbox.size() >= kMaxBody) {
            if (int e = send_replies(); e != 0) {
                if (e != EPIPE) dblog_fmt(": Invalid write on channel, local=%d, err=%d\n", kvldblocal, e);
                die_now();
            }
        }
        if (ends) die_now();
    }
}

}  // namespace qor::db
