/*
 * Puts one Storage object behind the Engine interface: calls on the dictionary, record store, lock
 * table and B-tree are passed to the matching part, and their result codes are turned into the
 * simpler answers the handlers test (false, an empty list, record number 0). The state lives in
 * that Storage, so calls on one Engine see the same page cache and dictionary. The one longer
 * routine, seed_dictionary, writes the definitions by which the dictionary describes its own three
 * record types, which later lookups need before any other type can be defined.
 */
#include "db/engine.h"

#include "db/storage.h"

namespace qor::db {

struct Engine::Impl {
    // The area is taken to be seg::kSize bytes long whatever the caller passed, so a shorter
    // buffer would be overrun.
    Impl(int fd, std::uint8_t* area, Bytes lock_table) : st(fd, Bytes(area, seg::kSize), lock_table) {}
    Storage st;
};

Engine::Engine(int fd, std::uint8_t* area, Bytes lock_table) : impl_(std::make_unique<Impl>(fd, area, lock_table)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Engine::~Engine() = default;

// Keeps a reference to the engine and uses it again on destruction, so the engine must outlive the
// hold.
Engine::DictionaryHold::DictionaryHold(Engine& e) : e_(e) { e_.impl_->st.dict.hold(); }
Engine::DictionaryHold::~DictionaryHold() { e_.impl_->st.dict.release(); }

void Engine::changing() { impl_->st.changing(); }

int Engine::record_length(int rt, int ver) { return impl_->st.dict.kvlsrvgetrecordlen(rt, ver); }
int Engine::latest_version(int rt, int ver) { return impl_->st.dict.kvlsrvgetrtlatest(rt, ver); }

// An empty list can mean an unknown version as well as a version without indexes; entries gathered
// before a failure are dropped.
std::vector<int> Engine::indexes(int rt, int ver) {
    std::vector<int> out;
    if (impl_->st.dict.kvlsrvgetindexes(rt, ver, out) < 0) out.clear();
    return out;
}

bool Engine::build_key(int rt, int ver, int index, CBytes record, std::vector<std::uint8_t>& key) {
    key.clear();
    // A key of no bytes counts as failure too, so a caller that gets true has something to search
    // or store.
    return impl_->st.dict.kvlbldindexkey(rt, ver, index, record, key) == 0 && !key.empty();
}

int Engine::to_latest(int rt, int ver, CBytes src, std::vector<std::uint8_t>& dst, bool assign_id, int& id_offset,
                      std::int32_t& id, int& latest) {
    std::uint32_t new_id = 0;
    int r = impl_->st.dict.kvlsrvtranstolatest(rt, ver, src, dst, latest, assign_id, id_offset, new_id);
    id = static_cast<std::int32_t>(new_id);
    return r;
}

void Engine::keep_ids_above(int rt, int ver, CBytes stored) { impl_->st.dict.keep_ids_above(rt, ver, stored); }

std::vector<FieldPlace> Engine::field_places(int rt, int ver, CBytes record, bool client_order) {
    std::vector<FieldPlace> out;
    for (const auto& f : impl_->st.dict.kvlsrvgetfieldinfo(rt, ver, record, client_order))
        out.push_back({f.number, f.offset, f.length, f.type});
    return out;
}

bool Engine::record_from_client(int rt, int ver, Bytes record) {
    return kvlsrvinternetrecord(impl_->st.dict, kFromClient, rt, ver, record) == 0;
}
bool Engine::record_to_client(int rt, int ver, Bytes record) {
    return kvlsrvinternetrecord(impl_->st.dict, kToClient, rt, ver, record) == 0;
}
bool Engine::key_from_client(int rt, int ver, int index, Bytes key) {
    return kvlsrvinternetindex(impl_->st.dict, kFromClient, rt, ver, index, key) == 0;
}

RecordNumber Engine::store(int rt, int ver, CBytes record) {
    RecNum rn = impl_->st.records.kvlsrvstorerecord(rt, ver, record);
    // Maps the store's failure value to 0, so callers can test the number as a truth value.
    return rn == kBadRec ? 0 : rn;
}

int Engine::fetch(int rt, int ver, RecordNumber rn, bool lock, std::vector<std::uint8_t>& out) {
    return impl_->st.records.kvlsrvgetrecord(rt, ver, rn, lock, out);
}

void Engine::unlock(RecordNumber rn) { impl_->st.locks.unlock(rn); }
void Engine::unlock_all() { impl_->st.locks.unlock_all(); }
bool Engine::locks_usable() const { return impl_->st.locks.usable(); }

int Engine::rewrite(RecordNumber rn, int rt, int ver, CBytes record) {
    return impl_->st.records.kvlsrvrewriterecord(rn, rt, ver, record);
}

int Engine::erase(int rt, int ver, RecordNumber rn) { return impl_->st.records.kvlsrvdeleterecord(rt, ver, rn); }

// One buffer serves the whole scan, so `take` may change or empty the record but must not keep a
// reference to it. Only kEndOfLoop counts as a full scan; any other nonzero result stops it with
// false, after `take` may already have seen some records.
bool Engine::scan(int rt, int ver, const std::function<void(RecordNumber, std::vector<std::uint8_t>&)>& take) {
    SeqCursor cur;
    std::vector<std::uint8_t> rec;
    for (;;) {
        int r = impl_->st.records.kvlsrvgetseqrecord(rt, ver, cur, rec);
        if (r == kEndOfLoop) return true;
        if (r != 0) return false;
        take(cur.last(), rec);
    }
}

void Engine::walk(int index, CBytes key, const std::function<bool(RecordNumber)>& take) {
    index_walk(impl_->st.btree, index, key, take);
}

std::vector<RecordNumber> Engine::find(int index, CBytes key, std::size_t max) {
    return kvlsrvsearchindex(impl_->st.btree, index, key, max);
}

int Engine::store_key(int index, CBytes key, RecordNumber rn) { return kvlsrvstoreindex(impl_->st.btree, index, key, rn); }
int Engine::delete_key(int index, CBytes key) { return kvlsrvdeleteindex(impl_->st.btree, index, key); }

int Engine::seed_dictionary() {
    Storage& st = impl_->st;
    struct FieldSeed {
        std::uint8_t rt;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> fields;  // type, length
    };
    // The list position is the field number, and the lengths must add up to the record sizes in
    // db/dict.h: type 0 gives 4 * 1 + 2 + 2 + 30 + 2 = 40, type 1 gives 4 + 2 + 30 + 2 = 38, type
    // 4 gives 2.
    const FieldSeed fields[] = {
        {0, {{3, 1}, {3, 1}, {3, 1}, {3, 1}, {2, 2}, {2, 2}, {4, 30}, {2, 2}}},
        {1, {{3, 1}, {3, 1}, {3, 1}, {3, 1}, {2, 2}, {4, 30}, {2, 2}}},
        {4, {{3, 1}, {3, 1}}},
    };
    struct IndexSeed {
        std::uint8_t rt;
        std::uint16_t index;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> parts;  // field, part
    };
    // The parts must name the fields in the order in which the keys below are put together. Index
    // 3 takes field 4 (the index number) before field 3 (the part), so that the parts of one index
    // lie next to each other in key order.
    const IndexSeed indexes[] = {
        {0, 2, {{0, 0}, {1, 1}, {2, 2}}},
        {1, 3, {{0, 0}, {1, 1}, {4, 2}, {3, 3}}},
        {4, 5, {{0, 0}}},
    };
    st.btree.lioInit();
    st.cache.hold(true);
    bool ok = true;
    // Stores the record first because its key needs the record number. A record that fails gets no
    // key and marks the whole seeding as failed, while the remaining records are still tried.
    auto put = [&](int rt, CBytes rec, int index, CBytes key) {
        RecNum rn = st.records.kvlsrvstorerecord(rt, 0, rec);
        if (rn == kBadRec) {
            ok = false;
            return;
        }
        (void)kvlsrvstoreindex(st.btree, index, key, rn);
    };
    for (const auto& f : fields) {
        for (std::size_t i = 0; i < f.fields.size(); ++i) {
            // Zero filling supplies what is not set below: version 0, kind kPlain and an empty
            // name. The first three bytes then serve directly as the key; field 4 of type 1 has
            // the key 01 00 04.
            std::uint8_t r[fd::kSize] = {};
            fd::rectype.set(r, f.rt);
            fd::number.set(r, static_cast<std::uint8_t>(i));
            fd::type.set(r, f.fields[i].first);
            fd::length.set(r, f.fields[i].second);
            fd::position.set(r, static_cast<std::uint16_t>(i));
            put(kFieldDictType, CBytes(r, sizeof r), kFieldDictIndex, CBytes(r, 3));
        }
    }
    for (const auto& x : indexes) {
        for (const auto& [field, part] : x.parts) {
            std::uint8_t r[xd::kSize] = {};
            xd::rectype.set(r, x.rt);
            xd::field.set(r, field);
            xd::part.set(r, part);
            xd::index.set(r, x.index);
            r[xd::spare.off] = field;
            // Picks the key bytes out of the record: type, version, both bytes of the index
            // number, part. For type 1, index 3, field 4, part 2 this gives 01 00 00 03 02.
            std::uint8_t key[5] = {r[0], r[1], r[4], r[5], r[3]};
            put(kIndexDictType, CBytes(r, sizeof r), kIndexDictIndex, CBytes(key, sizeof key));
        }
    }
    for (std::uint8_t rt : {0, 1, 4}) {
        // Latest version 0, matching the version under which the definitions above are stored; the
        // key is the type byte alone.
        std::uint8_t r[td::kSize] = {rt, 0};
        put(kRectypeDictType, CBytes(r, sizeof r), kRectypeDictIndex, CBytes(r, 1));
    }
    st.cache.hold(false);
    // The flush is part of the result: pages that cannot be written make the seeding fail even
    // when every record was stored.
    if (st.cache.bufIo(PageCache::kFlush, st.file.fd, nullptr, 0, 0) != 0) ok = false;
    return ok ? 0 : kBadPage;
}

}  // namespace qor::db
