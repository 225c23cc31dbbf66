/*
 * Answers questions about record layouts (fields, indexes, lengths) and uses the answers to find
 * fields in a record, build index keys, hand out record ids and translate records between
 * versions. The layouts come from cache tables in the shared memory area; rt_entry and index_entry
 * search them and, on a miss, load the definitions from the database's dictionary records,
 * evicting the oldest entries for room. Cache entries are named by entry number, and evictions
 * shift these numbers, so lookups run under the mutex held by Guard. record_type and index_fields
 * hand out copies, on which the record work then runs.
 */
#include "db/dict.h"


#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qor::db {

namespace L = layout;

namespace {

// Cache entry layouts (host order, inside the shared area).
namespace rte {  // record-type entry, 30 bytes
// Both are signed bytes: type 200 is stored as -56, and rt_entry casts the type it looks for the
// same way before comparing.
constexpr L::Field<std::int8_t> rectype{0}, version{1};
// first and count name the entry's block of fields in field_cache. nindex is -1 until
// kvlsrvgetindexes has gathered the index list; 0 means gathered and empty.
constexpr L::Field<std::int16_t> latest{2}, first{4}, count{6}, nindex{8};
constexpr L::Field<std::int16_t> index(int i) { return {10 + 2 * static_cast<std::size_t>(i)}; }
}  // namespace rte
namespace fe {  // field entry, 10 bytes
constexpr L::Field<std::int16_t> owner{0};
constexpr L::Field<std::uint8_t> number{2}, kind{3};
constexpr L::Field<std::int16_t> type{4}, length{6}, position{8};
}  // namespace fe
namespace ie {  // index entry, 8 bytes
// owner is an rt_cache entry number, or -1 once that record type was evicted; first and count name
// the block of key parts in keypart_cache.
constexpr L::Field<std::int16_t> owner{0}, index{2}, first{4}, count{6};
}
namespace pe {  // key-part entry, 4 bytes
constexpr L::Field<std::int16_t> owner{0};
constexpr L::Field<std::uint8_t> field{2}, part{3};
}  // namespace pe
static_assert(rte::index(9).end() == 30);

}  // namespace

// Only the outermost hold takes the mutex; nested ones just count, so a method that holds it may
// call another that does. Each hold needs its release.
void Dictionary::hold() {
    if (lock_depth_++ == 0) {
        // A holder that died may have left the caches half changed: they
        // start again empty and refill from the file.
        if (mutex_.lock()) clear_caches();
        check_counters();
    }
}

void Dictionary::release() {
    if (--lock_depth_ == 0) mutex_.unlock();
}

// Holds the mutex for a scope, so that the early returns below release it too. Copying is ruled
// out because a copy would release a second time.
class Dictionary::Guard {
public:
    explicit Guard(Dictionary& d) : d_(d) { d_.hold(); }
    ~Guard() { d_.release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    Dictionary& d_;
};

void Dictionary::check_counters() {
    std::uint8_t* a = db_.area.data();
    auto in = [&](L::Field<std::int32_t> f, int max) { return f.get(a) >= 0 && f.get(a) <= max; };
    // Counters out of their bounds would send every lookup outside the
    // tables: the caches start again empty and refill from the file.
    if (!in(seg::rt_used, kMaxRtEntries) || !in(seg::field_used, kMaxFieldEntries) ||
        !in(seg::index_used, kMaxIndexEntries) || !in(seg::keypart_used, kMaxPartEntries))
        clear_caches();
}

// Zeroing the four counters is enough: searches stop at the counter, so the old entry bytes are no
// longer reached and get overwritten by new entries.
void Dictionary::clear_caches() {
    for (auto f : {seg::rt_used, seg::field_used, seg::index_used, seg::keypart_used}) f.set(db_.area.data(), 0);
}

bool Dictionary::fetch(int type, RecNum rn, std::vector<std::uint8_t>& out) {
    return fetch_ && fetch_(type, rn, out);
}

namespace {

// Entries of one cache table that name their owner by entry number.
struct OwnerRefs {
    L::Table table;
    L::Field<std::int32_t> used;
    L::Field<std::int16_t> owner;
};

// Evicts entry 0 of a cache table together with its block of child entries
// (fields of a record type, key parts of an index); everything after moves
// down, and every reference is adjusted to name the same entry as before.
// References to the evicted entry become -1, which no lookup matches.
void evict_oldest(std::uint8_t* a, L::Table entries, L::Field<std::int32_t> used, L::Field<std::int16_t> first_f,
                  L::Field<std::int16_t> count_f, L::Table children, L::Field<std::int32_t> children_used,
                  std::initializer_list<OwnerRefs> owners) {
    // Example with two entries owning 3 and 2 children: children 3 and 4 move to 0 and 1, the
    // second entry becomes entry 0, its first drops from 3 to 0, and its children's owner changes
    // from 1 to 0.
    const int n = used.get(a);
    if (n <= 0) return;
    const int first = first_f.get(a + entries.at(0));
    const int count = std::max<int>(0, count_f.get(a + entries.at(0)));
    const int cused = children_used.get(a);
    if (count > 0 && first >= 0 && first + count <= cused) {
        std::memmove(a + children.at(static_cast<std::size_t>(first)),
                     a + children.at(static_cast<std::size_t>(first + count)),
                     static_cast<std::size_t>(cused - first - count) * children.stride);
        children_used.set(a, cused - count);
    }
    std::memmove(a + entries.at(0), a + entries.at(1), static_cast<std::size_t>(n - 1) * entries.stride);
    used.set(a, n - 1);
    for (int i = 0; i < n - 1; ++i) {
        std::uint8_t* e = a + entries.at(static_cast<std::size_t>(i));
        const int f = first_f.get(e);
        if (f > first) first_f.set(e, static_cast<std::int16_t>(f - count));
    }
    // The child counter is already lowered, so for the children this walks only those that remain.
    // Owner 0 was the evicted entry and turns into -1, an owner of -1 stays -1, and 5 becomes 4.
    for (const OwnerRefs& o : owners)
        for (int i = 0, m = o.used.get(a); i < m; ++i) {
            std::uint8_t* e = a + o.table.at(static_cast<std::size_t>(i));
            const int r = o.owner.get(e);
            o.owner.set(e, static_cast<std::int16_t>(r > 0 ? r - 1 : -1));
        }
}

}  // namespace

// Index entries of the evicted record type stay in index_cache with owner -1 until evict_index
// reaches them or the caches are cleared.
void Dictionary::evict_rt() {
    evict_oldest(db_.area.data(), seg::rt_cache, seg::rt_used, rte::first, rte::count, seg::field_cache,
                 seg::field_used,
                 {{seg::field_cache, seg::field_used, fe::owner}, {seg::index_cache, seg::index_used, ie::owner}});
}

void Dictionary::evict_index() {
    evict_oldest(db_.area.data(), seg::index_cache, seg::index_used, ie::first, ie::count, seg::keypart_cache,
                 seg::keypart_used, {{seg::keypart_cache, seg::keypart_used, pe::owner}});
}

// Returns the rt_cache entry number for a type and version, or -1. Call it with the mutex held,
// and treat the number as good only until the next eviction. On a miss everything is read from the
// dictionary before the new entry is made, so a failed fetch leaves no half-filled entry behind.
int Dictionary::rt_entry(int rt, int ver) {
    std::uint8_t* a = db_.area.data();
    const auto srt = static_cast<std::int8_t>(rt), sver = static_cast<std::int8_t>(ver);
    const int used = seg::rt_used.get(a);
    for (int i = 0; i < used && i < kMaxRtEntries; ++i) {
        const std::uint8_t* e = a + seg::rt_cache.at(static_cast<std::size_t>(i));
        if (rte::rectype.get(e) == srt && rte::version.get(e) == sver) return i;
    }
    std::uint8_t prefix[2] = {static_cast<std::uint8_t>(rt), static_cast<std::uint8_t>(ver)};
    // Asks for one more than the limit, so that a version with too many fields shows up as such
    // instead of being cut off.
    auto found = kvlsrvsearchindex(bt_, kFieldDictIndex, prefix, kMaxFields + 1);
    // A version with more fields than the cache can describe is refused.
    if (found.empty() || found.size() > static_cast<std::size_t>(kMaxFields)) return -1;
    const int nf = static_cast<int>(found.size());
    std::uint8_t key[1] = {static_cast<std::uint8_t>(rt)};
    auto def = kvlsrvsearchindex(bt_, kRectypeDictIndex, key, 1);
    std::vector<std::uint8_t> rec;
    if (def.empty() || !fetch(kRectypeDictType, def[0], rec) || rec.size() < td::kSize) return -1;
    const int latest = td::latest.get(rec.data());
    std::vector<FieldDef> fields;
    for (RecNum rn : found) {
        if (!fetch(kFieldDictType, rn, rec) || rec.size() < fd::kSize) return -1;
        const std::uint8_t* r = rec.data();
        fields.push_back({fd::number.get(r), fd::kind.get(r), fd::type.get(r), fd::length.get(r), fd::position.get(r)});
    }
    while (seg::rt_used.get(a) >= kMaxRtEntries || seg::field_used.get(a) > kMaxFieldEntries - nf) evict_rt();
    // Read only after the evictions, which lower both counters; the new entry and its fields go to
    // the end of their tables.
    const int idx = seg::rt_used.get(a);
    const int first = seg::field_used.get(a);
    std::uint8_t* e = a + seg::rt_cache.at(static_cast<std::size_t>(idx));
    std::memset(e, 0, seg::rt_cache.stride);
    rte::rectype.set(e, srt);
    rte::version.set(e, sver);
    rte::latest.set(e, static_cast<std::int16_t>(latest));
    rte::first.set(e, static_cast<std::int16_t>(first));
    rte::count.set(e, static_cast<std::int16_t>(nf));
    // Index list not gathered yet; the memset above would otherwise leave 0, which reads as a type
    // without indexes.
    rte::nindex.set(e, -1);
    for (int i = 0; i < nf; ++i) {
        std::uint8_t* f = a + seg::field_cache.at(static_cast<std::size_t>(first + i));
        const FieldDef& d = fields[static_cast<std::size_t>(i)];
        fe::owner.set(f, static_cast<std::int16_t>(idx));
        fe::number.set(f, static_cast<std::uint8_t>(d.number));
        fe::kind.set(f, static_cast<std::uint8_t>(d.kind));
        fe::type.set(f, static_cast<std::int16_t>(d.type));
        fe::length.set(f, static_cast<std::int16_t>(d.length));
        fe::position.set(f, static_cast<std::int16_t>(d.position));
    }
    // Raised last: until then the new entries lie beyond the used part and no search sees them.
    seg::field_used.set(a, first + nf);
    seg::rt_used.set(a, idx + 1);
    return idx;
}

// Works as rt_entry does, for one index. The record type is loaded first because index entries are
// matched by the entry number of their owner; that number is not negative past the check, so
// entries orphaned by an eviction cannot match.
int Dictionary::index_entry(int rt, int ver, int index) {
    const int r = rt_entry(rt, ver);
    if (r < 0) return -1;
    std::uint8_t* a = db_.area.data();
    const int used = seg::index_used.get(a);
    for (int i = 0; i < used && i < kMaxIndexEntries; ++i) {
        const std::uint8_t* e = a + seg::index_cache.at(static_cast<std::size_t>(i));
        if (ie::owner.get(e) == r && ie::index.get(e) == static_cast<std::int16_t>(index)) return i;
    }
    std::uint8_t prefix[4] = {static_cast<std::uint8_t>(rt), static_cast<std::uint8_t>(ver), 0, 0};
    // The search prefix is type, version and the index number in big-endian order: index 3 of type
    // 7, version 1 gives 07 01 00 03.
    L::put_be16(prefix + 2, static_cast<std::uint16_t>(index));
    auto found = kvlsrvsearchindex(bt_, kIndexDictIndex, prefix, kMaxKeyParts + 1);
    if (found.empty() || found.size() > static_cast<std::size_t>(kMaxKeyParts)) return -1;
    const int np = static_cast<int>(found.size());
    std::vector<std::pair<int, int>> parts;
    std::vector<std::uint8_t> rec;
    for (RecNum rn : found) {
        if (!fetch(kIndexDictType, rn, rec) || rec.size() < xd::kSize) return -1;
        parts.emplace_back(xd::field.get(rec.data()), xd::part.get(rec.data()));
    }
    while (seg::index_used.get(a) >= kMaxIndexEntries || seg::keypart_used.get(a) > kMaxPartEntries - np) evict_index();
    const int idx = seg::index_used.get(a);
    const int first = seg::keypart_used.get(a);
    std::uint8_t* e = a + seg::index_cache.at(static_cast<std::size_t>(idx));
    ie::owner.set(e, static_cast<std::int16_t>(r));
    ie::index.set(e, static_cast<std::int16_t>(index));
    ie::first.set(e, static_cast<std::int16_t>(first));
    ie::count.set(e, static_cast<std::int16_t>(np));
    for (int i = 0; i < np; ++i) {
        std::uint8_t* pp = a + seg::keypart_cache.at(static_cast<std::size_t>(first + i));
        pe::owner.set(pp, static_cast<std::int16_t>(idx));
        pe::field.set(pp, static_cast<std::uint8_t>(parts[static_cast<std::size_t>(i)].first));
        pe::part.set(pp, static_cast<std::uint8_t>(parts[static_cast<std::size_t>(i)].second));
    }
    seg::keypart_used.set(a, first + np);
    seg::index_used.set(a, idx + 1);
    return idx;
}

// Copies the entry out of shared memory, so that the result stays usable after the mutex is
// released and the entry has moved. Fields beyond the used part of field_cache are left out.
RecordTypeInfo Dictionary::copy_rt(int entry) const {
    const std::uint8_t* a = db_.area.data();
    const std::uint8_t* e = a + seg::rt_cache.at(static_cast<std::size_t>(entry));
    RecordTypeInfo info;
    info.latest = rte::latest.get(e);
    const int first = rte::first.get(e), count = rte::count.get(e);
    const int used = seg::field_used.get(a);
    for (int i = 0; i < count && first >= 0 && first + i < used; ++i) {
        const std::uint8_t* f = a + seg::field_cache.at(static_cast<std::size_t>(first + i));
        info.fields.push_back({fe::number.get(f), fe::kind.get(f), fe::type.get(f), fe::length.get(f), fe::position.get(f)});
    }
    return info;
}

int Dictionary::kvlsrvgetrtcache(int rt, int ver) {
    Guard g(*this);
    return rt_entry(rt, ver);
}

int Dictionary::kvlsrvgetindexcache(int rt, int ver, int index) {
    Guard g(*this);
    return index_entry(rt, ver, index);
}

std::optional<RecordTypeInfo> Dictionary::record_type(int rt, int ver) {
    Guard g(*this);
    int e = rt_entry(rt, ver);
    if (e < 0) return std::nullopt;
    return copy_rt(e);
}

// Joins two caches: the key parts give field numbers, and the record type's copied fields give
// their definitions, in the order of the cached parts. One part naming a field the version lacks
// makes the whole call return nothing.
std::optional<std::vector<FieldDef>> Dictionary::index_fields(int rt, int ver, int index) {
    Guard g(*this);
    int x = index_entry(rt, ver, index);
    if (x < 0) return std::nullopt;
    int r = rt_entry(rt, ver);
    if (r < 0) return std::nullopt;
    RecordTypeInfo info = copy_rt(r);
    const std::uint8_t* a = db_.area.data();
    const std::uint8_t* e = a + seg::index_cache.at(static_cast<std::size_t>(x));
    std::vector<FieldDef> out;
    const int pused = seg::keypart_used.get(a);
    for (int i = 0, first = ie::first.get(e), n = ie::count.get(e); i < n; ++i) {
        if (first < 0 || first + i >= pused) return std::nullopt;
        const std::uint8_t* pp = a + seg::keypart_cache.at(static_cast<std::size_t>(first + i));
        const int field = pe::field.get(pp);
        auto it = std::find_if(info.fields.begin(), info.fields.end(), [&](const FieldDef& f) { return f.number == field; });
        if (it == info.fields.end()) return std::nullopt;
        out.push_back(*it);
    }
    return out;
}

// Adds up a nominal length without looking at a record. A fixed repeat multiplies the next field,
// a counted one leaves it counted once, and neither adds bytes itself: plain 4, fixed repeat 3,
// plain 10 gives 4 + 3 * 10 = 34.
int Dictionary::record_length(const std::vector<FieldDef>& fields) noexcept {
    enum { none, counted, fixed } pending = none;
    int fixed_count = 0, total = 0;
    for (const FieldDef& f : fields) {
        int size;
        switch (f.kind) {
        case kPlain: size = f.length; break;
        case kVariable: size = 7; break;
        case kRepeatCount: pending = counted; continue;
        case kFixedRepeat: pending = fixed; fixed_count = f.length; continue;
        default: pending = none; continue;
        }
        total += pending == fixed ? size * fixed_count : size;
        pending = none;
    }
    return total;
}

int Dictionary::kvlsrvgetrecordlen(int rt, int ver) {
    auto info = record_type(rt, ver);
    return info ? record_length(info->fields) : -1;
}

int Dictionary::kvlsrvgetindexlen(int rt, int ver, int index) {
    auto parts = index_fields(rt, ver, index);
    if (!parts) return -1;
    int n = 0;
    for (const FieldDef& f : *parts) n += f.length;
    return n;
}

int Dictionary::kvlsrvgetrtlatest(int rt, int ver) {
    auto info = record_type(rt, ver);
    return info ? info->latest : -1;
}

// Fills out with the index numbers of a version and returns how many, or -1 with out empty. The
// list is gathered on the first call and kept in the cache entry.
int Dictionary::kvlsrvgetindexes(int rt, int ver, std::vector<int>& out) {
    Guard g(*this);
    out.clear();
    int r = rt_entry(rt, ver);
    if (r < 0) return -1;
    std::uint8_t* e = db_.area.data() + seg::rt_cache.at(static_cast<std::size_t>(r));
    if (rte::nindex.get(e) < 0) {
        std::uint8_t prefix[2] = {static_cast<std::uint8_t>(rt), static_cast<std::uint8_t>(ver)};
        auto found = kvlsrvsearchindex(bt_, kIndexDictIndex, prefix, kMaxIndexDefs + 1);
        if (found.size() > static_cast<std::size_t>(kMaxIndexDefs)) return -1;
        std::vector<int> list;
        std::vector<std::uint8_t> rec;
        for (RecNum rn : found) {
            if (!fetch(kIndexDictType, rn, rec) || rec.size() < xd::kSize) return -1;
            int n = xd::index.get(rec.data());
            // Each index has one dictionary record per key part. Comparing with the last number
            // alone relies on the records of one index coming together: 1, 1, 2 gives 1, 2.
            if (list.empty() || list.back() != n) list.push_back(n);
        }
        if (list.size() > static_cast<std::size_t>(kMaxIndexes)) return -1;
        // The fetches above may have evicted and moved entries: find it again.
        r = rt_entry(rt, ver);
        if (r < 0) return -1;
        e = db_.area.data() + seg::rt_cache.at(static_cast<std::size_t>(r));
        for (std::size_t i = 0; i < list.size(); ++i) rte::index(static_cast<int>(i)).set(e, static_cast<std::int16_t>(list[i]));
        rte::nindex.set(e, static_cast<std::int16_t>(list.size()));
    }
    for (int i = 0, n = rte::nindex.get(e); i < n && i < kMaxIndexes; ++i) out.push_back(rte::index(i).get(e));
    return static_cast<int>(out.size());
}

// Gives each field's offset in this particular record, found by walking it, since counts and
// variable lengths shift what follows. With plain 4, a count byte of 2 and plain 10 the offsets
// are 0, 4 and 5, and a further field is at 25. An unknown layout gives an empty list.
std::vector<FieldInfo> Dictionary::kvlsrvgetfieldinfo(int rt, int ver, CBytes rec, bool client_little) {
    std::vector<FieldInfo> out;
    auto info = record_type(rt, ver);
    if (!info) return out;
    std::size_t off = 0;
    int repeat = 1;
    bool pending = false;
    for (const FieldDef& f : info->fields) {
        out.push_back({f.number, static_cast<std::int32_t>(off), f.length, f.type});
        switch (f.kind) {
        case kPlain:
            off += static_cast<std::size_t>(f.length) * static_cast<std::size_t>(pending ? std::max(repeat, 0) : 1);
            pending = false;
            break;
        case kRepeatCount:
            // The count is a signed byte, so 200 reads as -56 and later gives no repetitions; a
            // count past the end of the record is taken as 0.
            repeat = off < rec.size() ? static_cast<std::int8_t>(rec[off]) : 0;
            pending = true;
            off += 1;
            break;
        case kFixedRepeat:
            repeat = f.length;
            pending = true;
            break;
        default:
            // Each repetition is a two-byte length in the client's byte order and then the data. A
            // prefix that does not fit in the record ends the walk of this field.
            for (int j = 0, n = pending ? std::max(repeat, 0) : 1; j < n; ++j) {
                if (off + 2 > rec.size()) {
                    off += 2;
                    break;
                }
                const std::size_t len = client_little ? (rec[off] | rec[off + 1] << 8) : (rec[off] << 8 | rec[off + 1]);
                off += 2 + len;
            }
            pending = false;
            break;
        }
    }
    return out;
}

// Sets value to a view into rec, so it lasts no longer than the record's bytes. field counts
// places in the field list from 0 and occ counts repetitions from 0; a repetition the record does
// not have, a value running past its end or an unknown layout gives -1.
int Dictionary::kvlgetfldvalue(int rt, int ver, CBytes rec, int field, int occ, CBytes& value) {
    auto info = record_type(rt, ver);
    if (!info) return -1;
    std::size_t pos = 0;
    int repeat = 1;
    for (std::size_t fi = 0; fi < info->fields.size(); ++fi) {
        const FieldDef& f = info->fields[fi];
        int next_repeat = 1;
        for (int j = 0; j < repeat; ++j) {
            std::size_t vpos = pos, vlen = static_cast<std::size_t>(std::max(f.length, 0));
            if (f.kind == kVariable) {
                if (pos + 2 > rec.size()) return -1;
                vlen = L::get_be16(rec.data() + pos);
                vpos = pos + 2;
            }
            if (static_cast<int>(fi) == field && j == occ) {
                if (vpos + vlen > rec.size()) return -1;
                value = rec.subspan(vpos, vlen);
                return 0;
            }
            switch (f.kind) {
            case kFixedRepeat: next_repeat = f.length; break;
            case kRepeatCount:
                if (pos >= rec.size()) return -1;
                next_repeat = std::max<int>(0, static_cast<std::int8_t>(rec[pos]));
                pos += 1;
                break;
            case kVariable: pos = vpos + vlen; break;
            default: pos += vlen; break;
            }
        }
        repeat = next_repeat;
    }
    return -1;
}

// Joins the values of the key fields in key order, the first repetition of each. On -1, key may
// hold a part of the key or one that is too long.
int Dictionary::kvlbldindexkey(int rt, int ver, int index, CBytes rec, std::vector<std::uint8_t>& key) {
    key.clear();
    auto parts = index_fields(rt, ver, index);
    if (!parts) return -1;
    for (const FieldDef& f : *parts) {
        CBytes v;
        if (kvlgetfldvalue(rt, ver, rec, f.number, 0, v) != 0) return -1;
        key.insert(key.end(), v.begin(), v.end());
    }
    return key.size() <= static_cast<std::size_t>(nd::kMaxKeyLen) ? 0 : -1;
}

// Steps the counter in the shared image and writes the page out before the id is returned. The id
// is used up even when field is shorter than 4 bytes and does not receive it.
std::uint32_t Dictionary::issue_id(Bytes field) {
    auto img = db_.image();
    const auto id = static_cast<std::uint32_t>(fp::last_id.get(img.data())) + 1;
    fp::last_id.set(img.data(), static_cast<std::int32_t>(id));
    (void)write_first_page(db_);
    if (field.size() >= 4) L::put_be32(field.data(), id);
    return id;
}

// Lifts the counter to the highest record id found in a stored record, so that issue_id does not
// give that id out again: with the counter at 100 and a stored 250, the next id is 251.
void Dictionary::keep_ids_above(int rt, int ver, CBytes stored) {
    auto info = record_type(rt, ver);
    if (!info) return;
    std::size_t pos = 0;
    for (const FieldDef& f : info->fields) {
        if (f.kind != kPlain) return;  // later fields have no fixed place
        if (f.type == kRecordId && pos + 4 <= stored.size()) {
            const auto id = L::get_be32(stored.data() + pos);
            auto img = db_.image();
            if (id > static_cast<std::uint32_t>(fp::last_id.get(img.data())) && id <= INT32_MAX) {
                fp::last_id.set(img.data(), static_cast<std::int32_t>(id));
                (void)write_first_page(db_);
            }
        }
        pos += static_cast<std::size_t>(std::max(f.length, 0));
    }
}

namespace {

// Bounded access to a source record: bytes past its end read as zero.
struct Src {
    CBytes b;
    std::uint8_t at(std::size_t i) const noexcept { return i < b.size() ? b[i] : 0; }
    std::uint16_t be16(std::size_t i) const noexcept { return static_cast<std::uint16_t>(at(i) << 8 | at(i + 1)); }
    // Reads a big-endian number of len bytes and extends its sign: FF FE with len 2 is 65534, bit
    // 15 is set, the upper bits are filled and the result is -2.
    std::int64_t sint(std::size_t i, int len) const noexcept {
        std::uint64_t v = 0;
        for (int k = 0; k < len; ++k) v = v << 8 | at(i + static_cast<std::size_t>(k));
        if (len > 0 && len < 8 && (v >> (8 * len - 1)) & 1) v |= ~std::uint64_t{0} << (8 * len);
        return static_cast<std::int64_t>(v);
    }
};

// Destination that grows as it is written.
struct Dst {
    std::vector<std::uint8_t>& v;
    // The pointer is good only until the next at(), which may resize the vector and move its
    // bytes.
    std::uint8_t* at(std::size_t q, std::size_t n) {
        if (v.size() < q + n) v.resize(q + n, 0);
        return v.data() + q;
    }
    void zero(std::size_t q, std::size_t n) { std::memset(at(q, n), 0, n); }
    // Writes the low len bytes big-endian and drops the higher ones: 300 in 2 bytes is 01 2C.
    void put_int(std::size_t q, int len, std::int64_t val) {
        std::uint8_t* p = at(q, static_cast<std::size_t>(len));
        for (int k = len - 1; k >= 0; --k, val >>= 8) p[k] = static_cast<std::uint8_t>(val);
    }
};

constexpr std::size_t kMaxTranslated = 1u << 20;

int norm_type(int t) { return t == kRecordId ? kInt32 : t; }

std::size_t field_length(const FieldDef& f) { return static_cast<std::size_t>(std::max(f.length, 0)); }
int repeat_of(std::uint8_t count) { return std::max<int>(0, static_cast<std::int8_t>(count)); }

// Walks a record of one version field by field: the record-id fields are
// handed to `on_id`, and plain text fields are cleared after their first NUL.
template <class OnId>
void walk_same_version(const std::vector<FieldDef>& fields, std::vector<std::uint8_t>& rec, OnId on_id) {
    std::size_t pos = 0;
    int repeat = 1;
    for (const FieldDef& f : fields) {
        if (f.type == kRecordId) {
            if (pos + 4 <= rec.size()) on_id(pos);
            pos += 4;
            repeat = 1;
            continue;
        }
        int next_repeat = 1;
        for (int j = 0; j < repeat; ++j) {
            if (f.type == kText && f.kind == kPlain) {
                // Both ends are cut to the record, so a field partly or wholly past its end is
                // cleared only as far as it exists. In a field of 6, AB, NUL, xyz becomes AB and
                // four NULs.
                const std::size_t from = std::min(pos, rec.size());
                const std::size_t end = std::min(rec.size(), pos + field_length(f));
                auto z = std::find(rec.begin() + static_cast<std::ptrdiff_t>(from),
                                   rec.begin() + static_cast<std::ptrdiff_t>(end), 0);
                std::fill(z, rec.begin() + static_cast<std::ptrdiff_t>(end), 0);
                pos += field_length(f);
            } else if (f.kind == kPlain) {
                pos += field_length(f);
            } else if (f.kind == kVariable) {
                pos += 2 + (pos + 2 <= rec.size() ? L::get_be16(rec.data() + pos) : 0);
            } else if (f.kind == kRepeatCount) {
                next_repeat = pos < rec.size() ? repeat_of(rec[pos]) : 0;
                pos += 1;
            } else if (f.kind == kFixedRepeat) {
                next_repeat = f.length;
            }
        }
        repeat = next_repeat;
    }
}

// One translation of a record from one version's field list to another's.
// Fields are matched by their position numbers: a target field the source
// lacks gets its default, a source field the target lacks is passed over.
class Translator {
public:
    Translator(CBytes src, std::vector<std::uint8_t>& out) : src_{src}, dst_{out} {}

    std::size_t p = 0, q = 0;  // read place in the source, write place in the target
    int next_rt = 1, next_rs = 1;  // repeat counts the field being read sets for the next one

    // The target field's default, where the source has nothing for it.
    void fill_default(const FieldDef& t) {
        // A missing count is written as 0 and next_rt follows it, so the field it governs gets no
        // repetitions. A missing fixed repeat writes nothing, but sets the next field to be
        // repeated length times.
        switch (t.kind) {
        case kPlain: dst_.zero(q, field_length(t)); q += field_length(t); break;
        case kVariable: dst_.zero(q, 2); q += 2; break;
        case kRepeatCount: dst_.zero(q, 1); q += 1; next_rt = 0; break;
        case kFixedRepeat: next_rt = t.length; break;
        default: break;
        }
    }

    void skip_source(const FieldDef& f) {
        switch (f.kind) {
        case kPlain: p += field_length(f); break;
        case kVariable: p += 2 + src_.be16(p); break;
        case kRepeatCount: next_rs = repeat_of(src_.at(p)); p += 1; break;
        case kFixedRepeat: next_rs = f.length; break;
        default: break;
        }
    }

    // One repetition of source field `s` into target field `t`.
    void convert(const FieldDef& s, const FieldDef& t) {
        // Each of the three returns false without moving p or q when the pair is not its own, so
        // they can be tried in turn.
        if (convert_repeat(s, t) || convert_variable(s, t) || convert_plain(s, t)) return;
        // No conversion between these forms: the target keeps its default
        // and the source is passed over.
        fill_default(t);
        skip_source(s);
    }

    Src src_;
    Dst dst_;

private:
    bool convert_repeat(const FieldDef& s, const FieldDef& t) {
        if (s.kind == kFixedRepeat && t.kind == kRepeatCount) {
            dst_.put_int(q, 1, s.length);
            q += 1;
            next_rt = next_rs = s.length;
        } else if (s.kind == kRepeatCount && t.kind == kFixedRepeat) {
            next_rs = repeat_of(src_.at(p));
            p += 1;
            // The target repeats t.length times whatever the count: with a count of 2 and a length
            // of 5, translate_fields converts 2 repetitions of the matching field that follows and
            // defaults 3.
            next_rt = t.length;
        } else if (s.kind == kRepeatCount && t.kind == kRepeatCount) {
            const std::uint8_t c = src_.at(p);
            *dst_.at(q, 1) = c;
            p += 1;
            q += 1;
            next_rs = next_rt = repeat_of(c);
        } else if (s.kind == kFixedRepeat && t.kind == kFixedRepeat) {
            next_rs = s.length;
            next_rt = t.length;
        } else {
            return false;
        }
        return true;
    }

    bool convert_variable(const FieldDef& s, const FieldDef& t) {
        const std::size_t tl = field_length(t), sl = field_length(s);
        if (s.kind == kVariable && t.kind == kVariable) {
            const std::size_t n = src_.be16(p);
            copy_source(dst_.at(q, 2 + n), 2 + n);
            p += 2 + n;
            q += 2 + n;
        } else if (s.kind == kVariable && t.kind == kPlain && norm_type(t.type) == kText) {
            const std::size_t n = src_.be16(p);
            std::uint8_t* d = dst_.at(q, tl);
            // Cut or padded with zeros to the target's width: HELLO gives HEL in 3 bytes, and
            // HELLO with three zeros in 8. No closing NUL is added when it is cut.
            for (std::size_t k = 0; k < tl; ++k) d[k] = k < n ? src_.at(p + 2 + k) : 0;
            p += 2 + n;
            q += tl;
        } else if (s.kind == kPlain && norm_type(s.type) == kText && t.kind == kVariable) {
            std::size_t n = 0;
            while (n < sl && src_.at(p + n) != 0) ++n;
            std::uint8_t* d = dst_.at(q, 2 + n + 1);
            // The stored length includes a closing NUL: AB in a text of 10 gives 00 03 41 42 00,
            // so p moves by 10 and q by 5.
            L::put_be16(d, static_cast<std::uint16_t>(n + 1));
            for (std::size_t k = 0; k < n; ++k) d[2 + k] = src_.at(p + k);
            d[2 + n] = 0;
            p += sl;
            q += 2 + n + 1;
        } else {
            return false;
        }
        return true;
    }

    // Plain to plain: texts are cut or padded, numbers widened or narrowed
    // (a value the narrower field cannot hold becomes 0), equal forms copied.
    bool convert_plain(const FieldDef& s, const FieldDef& t) {
        const int stype = norm_type(s.type), ttype = norm_type(t.type);
        const std::size_t tl = field_length(t), sl = field_length(s);
        const int sw = static_cast<int>(sl), tw = static_cast<int>(tl);
        const bool plain = s.kind == kPlain && t.kind == kPlain;
        if (plain && stype == kText && ttype == kText) {
            std::uint8_t* d = dst_.at(q, tl);
            bool ended = false;
            for (std::size_t k = 0; k < tl; ++k) {
                // Once a NUL is seen the rest is zero, so stale bytes behind it are not carried
                // over.
                std::uint8_t c = k < sl && !ended ? src_.at(p + k) : 0;
                if (c == 0) ended = true;
                d[k] = c;
            }
        } else if (plain && ((stype == kInt8 && (ttype == kInt16 || ttype == kInt32)) ||
                             (stype == kInt16 && ttype == kInt32))) {
            dst_.put_int(q, tw, src_.sint(p, sw));
        } else if (plain && (stype == kInt16 || stype == kInt32) && ttype == kInt8) {
            const std::int64_t v = src_.sint(p, sw);
            dst_.put_int(q, tw, v > 255 ? 0 : (v & 0xFF));
        } else if (plain && stype == kInt32 && ttype == kInt16) {
            const std::int64_t v = src_.sint(p, sw);
            dst_.put_int(q, tw, (v < -32768 || v > 32768) ? 0 : (v & 0xFFFF));
        } else if (s.kind == t.kind && stype == ttype && sl == tl) {
            copy_source(dst_.at(q, tl), tl);
        } else {
            return false;
        }
        p += sl;
        q += tl;
        return true;
    }

    void copy_source(std::uint8_t* d, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) d[k] = src_.at(p + k);
    }
};

}  // namespace

// Gives each record-id field that lies within the record a fresh id in place. With several such
// fields, id_off and new_id tell the last one.
void Dictionary::assign_id_in_place(const std::vector<FieldDef>& fields, std::vector<std::uint8_t>& rec, int& id_off,
                                    std::uint32_t& new_id) {
    walk_same_version(fields, rec, [&](std::size_t pos) {
        new_id = issue_id(Bytes(rec).subspan(pos, 4));
        id_off = static_cast<int>(pos);
    });
}

// src_b must not lie in out, which is emptied and regrown. Without assign_id, id_off stays -1 and
// new_id 0.
int Dictionary::kvlsrvtranslate(int rt, int from, int to, CBytes src_b, std::vector<std::uint8_t>& out, bool assign_id,
                                int& id_off, std::uint32_t& new_id) {
    id_off = -1;
    new_id = 0;
    auto tinfo = record_type(rt, to);
    if (!tinfo) return -1;
    if (from == to) {
        out.assign(src_b.begin(), src_b.end());
        // Without assign_id a record of the same version is an exact copy; the clearing behind
        // text NULs happens only in the walk that gives ids.
        if (assign_id) assign_id_in_place(tinfo->fields, out, id_off, new_id);
        return 0;
    }
    auto sinfo = record_type(rt, from);
    if (!sinfo) return -1;
    out.clear();
    if (translate_fields(sinfo->fields, tinfo->fields, src_b, out, assign_id, id_off, new_id) < 0) return -1;
    if (id_off < 0) new_id = 0;
    return 0;
}

// Merges the two field lists, which must both be in ascending position order. With source
// positions 1, 3 and target positions 1, 2, 3, field 1 is converted, 2 gets its default while the
// source waits at 3, and then 3 is converted. rt_rep and rs_rep hold the repetitions the previous
// field set for the current one on each side.
int Dictionary::translate_fields(const std::vector<FieldDef>& sf, const std::vector<FieldDef>& tf, CBytes src_b,
                                 std::vector<std::uint8_t>& out, bool assign_id, int& id_off, std::uint32_t& new_id) {
    Translator x(src_b, out);
    int rt_rep = 1, rs_rep = 1;
    std::size_t ti = 0, si = 0;
    while (ti < tf.size()) {
        const FieldDef& t = tf[ti];
        // A new id is written instead of the source's value, and si is left alone; a source field
        // at the same position is then behind the next target field and is passed over on the next
        // round.
        if (t.type == kRecordId && assign_id) {
            new_id = issue_id(Bytes(x.dst_.at(x.q, 4), 4));
            id_off = static_cast<int>(x.q);
            x.q += 4;
            rt_rep = 1;
            ++ti;
            continue;
        }
        const FieldDef* s = si < sf.size() ? &sf[si] : nullptr;
        if (s && s->type == kRecordId && assign_id) id_off = static_cast<int>(x.p);
        x.next_rt = x.next_rs = 1;
        int converted = 0;
        for (int j = 0; j < rt_rep; ++j) {
            // For matching fields with 2 source repetitions and 5 target ones, the first 2 are
            // converted and the last 3 get the default.
            if (!s || s->position > t.position || j >= rs_rep) {
                x.fill_default(t);
                continue;
            }
            if (s->position < t.position) continue;
            ++converted;
            x.convert(*s, t);
        }
        const bool equal = s && s->position == t.position;
        if (s && s->position <= t.position) {
            // Repetitions of the source not converted are passed over.
            for (int j = converted; j < rs_rep; ++j) x.skip_source(*s);
            ++si;
            rs_rep = x.next_rs;
        }
        // Fields at the same position move on together; otherwise only the one with the lower
        // position does, and the other keeps its repeat count.
        if (equal || !s || s->position > t.position) {
            ++ti;
            rt_rep = x.next_rt;
        }
        // Repeat counts and prefixes come from the record: bound what they build.
        if (x.q > kMaxTranslated) return -1;
    }
    out.resize(x.q);
    return 0;
}

// latest is set even on failure: -1 means the given version could not be loaded, another value
// that the translation itself failed.
int Dictionary::kvlsrvtranstolatest(int rt, int ver, CBytes src, std::vector<std::uint8_t>& dst, int& latest,
                                    bool assign_id, int& id_off, std::uint32_t& new_id) {
    latest = kvlsrvgetrtlatest(rt, ver);
    if (latest < 0) return -1;
    return kvlsrvtranslate(rt, ver, latest, src, dst, assign_id, id_off, new_id);
}

}  // namespace qor::db
