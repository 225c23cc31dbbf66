/*
 * Reads pool and volume records from the record database, picks volumes a dump may take, and
 * prepares and stores the records of new volumes. Picking takes two passes: an unlocked search
 * gathers candidate ids, then each is read again under a lock and tested a second time. A new
 * volume runs from write_vol_rec through vol_rec_init and get_next_pool_vol_name to
 * next_pool_volume_name, each step handing its open connection to the next. A failure comes back
 * as a database status or a small result code, and only write_vol_rec turns it into a message.
 */
#include "engine/volrecords.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/kvlout.h"
#include "common/paths.h"
#include "db/protocol.h"
#include "db/records_search.h"
#include "engine/tapefile.h"
#include "engine/volrules.h"

namespace qor::dump {

namespace {

namespace vol = rec::vol;
namespace pool = rec::pool;
using db::first_record;
using db::key_of;
using db::Search;

}  // namespace

int kvlGetPoolRec(int db, std::string_view name, bool lock, std::span<std::uint8_t, pool::kSize> out) {
    std::vector<std::uint8_t> key(name.begin(), name.end());
    // The key carries its terminating zero: a name of 4 characters makes a key of 5 bytes.
    key.push_back(0);
    return first_record(db, pool::kType, pool::kVersion, pool::kNameIndex, key, lock, out);
}

int read_pool_volume(int db, std::string_view name, std::int32_t pool_id, bool lock,
                     std::span<std::uint8_t, vol::kSize> out) {
    // An empty name, or one wider than the record's name field, is answered as not found without a
    // database call.
    if (name.empty() || name.size() > vol::kNameWidth) return db::ICC_NOTFOUND;
    // A string_view need not end in a zero byte, so the copy supplies the C string that the call
    // takes.
    std::string n(name);
    return kvldb_GetVolRecByVolnmPoolid(db, n.c_str(), pool_id, lock ? 1 : 0, out.data());
}

namespace {

// Up to `n` volumes of the pool that may be taken, each read again with a
// lock (another run may have taken it since the search), leaving out the
// excluded ids.  The status of reading the pool; with `strict` also of a
// volume that could not be read again.
int usable_pool_volumes(int db, std::int32_t pool_id, int flag, std::size_t n, std::span<const std::int32_t> excluded,
                        bool strict, std::vector<std::array<std::uint8_t, vol::kSize>>& out) {
    // Read once and without a lock; both passes below test the volumes against this one copy.
    std::array<std::uint8_t, pool::kSize> p{};
    auto pkey = key_of({pool_id});
    if (int icc = first_record(db, pool::kType, pool::kVersion, pool::kIdIndex, pkey, false, p); icc != db::ICC_OK)
        return icc;
    // Only ids are kept, and the inner scope ends the search before the first locked read starts.
    std::vector<std::int32_t> candidates;
    {
        Search s(db, vol::kType, vol::kVersion, vol::kPoolIndex, pkey, false);
        std::array<std::uint8_t, vol::kSize> r{};
        while (s.status() == db::ICC_OK && s.next(r) == db::ICC_OK) {
            const std::int32_t id = vol::volume_id.get(r.data());
            if (std::find(excluded.begin(), excluded.end(), id) != excluded.end()) continue;
            if (kvlisvolok(flag, r.data(), p.data())) candidates.push_back(id);
        }
    }
    for (std::int32_t id : candidates) {
        // Checked before the read, so no more volumes are locked once `n` have been found. No lock
        // is released here; those taken stay on the caller's connection.
        if (out.size() >= n) break;
        std::array<std::uint8_t, vol::kSize> r{};
        if (int icc = first_record(db, vol::kType, vol::kVersion, vol::kIdIndex, key_of({id}), true, r); icc != db::ICC_OK) {
            // Volumes found so far stay in `out` on this return, which is why kvlgetpoolvolumes
            // clears it.
            if (strict) return icc;
            continue;
        }
        // The same test on the locked copy: a volume taken or filled since the search drops out
        // here.
        if (kvlisvolok(flag, r.data(), p.data())) out.push_back(r);
    }
    // Also the result when nothing was found; callers have to look at the size of `out`.
    return db::ICC_OK;
}

}  // namespace

int kvlgetpoolvol(int db, std::int32_t pool_id, int flag, std::span<std::uint8_t, vol::kSize> out) {
    std::vector<std::array<std::uint8_t, vol::kSize>> found;
    // Not strict: a candidate that cannot be read again is passed over and the next one tried.
    if (int icc = usable_pool_volumes(db, pool_id, flag, 1, {}, false, found); icc != db::ICC_OK) return icc;
    if (found.empty()) return db::ICC_NOTFOUND;
    std::copy(found[0].begin(), found[0].end(), out.begin());
    return db::ICC_OK;
}

int kvlgetpoolvolumes(int db, int flag, std::int32_t pool_id, int n, std::span<const std::int32_t> excluded,
                      std::vector<std::array<std::uint8_t, vol::kSize>>& out) {
    out.clear();
    if (n <= 0) return 0;
    // Fewer volumes than asked for are no error: with `n` 3 and two usable volumes the result is
    // 2. Any failed read discards the partial list, so the caller never sees one together with -1.
    if (usable_pool_volumes(db, pool_id, flag, static_cast<std::size_t>(n), excluded, true, out) != db::ICC_OK) {
        out.clear();
        return -1;
    }
    return static_cast<int>(out.size());
}

namespace {

// A connection for one call: the caller's, or one opened (and closed) here.
class CallDb {
public:
    explicit CallDb(int given) : fd_(given) {
        // A positive descriptor is the caller's. `owned_` then stays false and the destructor
        // leaves the connection and its locks alone. Zero or less opens a connection.
        if (fd_ > 0) return;
        fd_ = -1;
        icc_ = kvldb_open_database(kvlDirPath("db").c_str(), &fd_);
        if (icc_ != db::ICC_OK) fd_ = -1;
        owned_ = fd_ >= 0;
    }
    ~CallDb() {
        if (!owned_) return;
        (void)kvldb_unlock_all(fd_);
        (void)kvldb_close(fd_);
    }
    // A copy would unlock and close the same connection a second time.
    CallDb(const CallDb&) = delete;
    CallDb& operator=(const CallDb&) = delete;
    [[nodiscard]] int fd() const noexcept { return fd_; }
    // Meaningful only while fd() is negative. An open that reported no error yet gave no usable
    // descriptor becomes ICC_CONNFAIL, so a failure is never passed on as 0.
    [[nodiscard]] int icc() const noexcept { return icc_ != 0 ? icc_ : db::ICC_CONNFAIL; }

private:
    int fd_ = -1;
    int icc_ = 0;
    bool owned_ = false;
};

// Naming results leave vol_rec_init raised by 10, so kNoPool comes out as 12 and cannot be
// mistaken for kInitNoPool, which is 2.
constexpr int kNameReady = 0, kNoPool = 2, kSearchFailed = 3, kNoPrefix = 4, kPoolFull = 5;
constexpr int kInitReady = 0, kInitNoDb = 1, kInitNoPool = 2;

}  // namespace

// Takes the last fitting name in the order the pool index delivers them; the numbers themselves
// are not compared.
int find_highest_pool_vol(int db, std::int32_t pool_id, std::string_view prefix, std::string& name,
                          std::set<std::string, std::less<>>* taken) {
    name.clear();
    Search s(db, vol::kType, vol::kVersion, vol::kPoolIndex, key_of({pool_id}), false);
    // Not found means a pool without volumes: the call goes on with no names and returns ICC_OK
    // with `name` empty.
    if (s.status() != db::ICC_OK && s.status() != db::ICC_NOTFOUND) return s.status();
    std::vector<std::string> names;
    std::array<std::uint8_t, vol::kSize> r{};
    while (s.status() == db::ICC_OK && s.next(r) == db::ICC_OK) names.emplace_back(vol::name.get(r.data()));
    // Every name of the pool goes in, whether or not it carries the prefix.
    if (taken) taken->insert(names.begin(), names.end());
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        std::string_view n = *it;
        // A name equal to the prefix is refused here, because all_of below would accept its empty
        // digit part. With prefix "AB", "AB007" fits while "AB" and "ABC01" do not.
        if (n.size() <= prefix.size() || n.substr(0, prefix.size()) != prefix) continue;
        std::string_view digits = n.substr(prefix.size());
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            name = *it;
            break;
        }
    }
    return db::ICC_OK;
}

int get_next_pool_vol_name(int db_given, std::int32_t pool_id, std::string& name, int& icc) {
    name.clear();
    CallDb db(db_given);
    if (db.fd() < 0) {
        icc = db.icc();
        return kSearchFailed;
    }
    std::array<std::uint8_t, pool::kSize> p{};
    icc = first_record(db.fd(), pool::kType, pool::kVersion, pool::kIdIndex, key_of({pool_id}), false, p);
    if (icc != db::ICC_OK) return kNoPool;
    const std::string prefix(pool::prefix.get(p.data()));
    // Catches an empty prefix as well as one made of blanks only.
    if (prefix.find_first_not_of(' ') == std::string::npos) return kNoPrefix;
    std::string highest;
    std::set<std::string, std::less<>> taken;
    icc = find_highest_pool_vol(db.fd(), pool_id, prefix, highest, &taken);
    if (icc != db::ICC_OK) return kSearchFailed;
    auto next = next_pool_volume_name(prefix, highest, taken);
    if (!next) return kPoolFull;
    name = *next;
    return kNameReady;
}

int vol_rec_init(int db_given, std::string_view pool_name, std::span<std::uint8_t, vol::kSize> out, int& icc) {
    CallDb db(db_given);
    if (db.fd() < 0) {
        icc = db.icc();
        return kInitNoDb;
    }
    std::array<std::uint8_t, pool::kSize> p{};
    icc = kvlGetPoolRec(db.fd(), pool_name, false, p);
    if (icc != db::ICC_OK) return kInitNoPool;
    std::string name;
    // Passes on the connection opened above, so the naming step does not open another. Its
    // failures come out as 12 to 15, and `out` is still untouched then.
    if (int r = get_next_pool_vol_name(db.fd(), pool::pool_id.get(p.data()), name, icc); r != kNameReady) return 10 + r;
    // Fields not set below stay zero bytes, whatever the caller's buffer held.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    auto* r = out.data();
    vol::volume_id.set(r, -1);
    vol::pool_id.set(r, pool::pool_id.get(p.data()));
    vol::device_type.set(r, pool::media_type.get(p.data()));
    const auto millions = static_cast<std::int32_t>(medium_size(pool::media_type.get(p.data())));
    // Capacity and remaining capacity start out equal, which is how kvlCanWriteVol recognises an
    // unused volume.
    vol::capacity_millions.set(r, millions);
    vol::remaining_millions.set(r, millions);
    vol::max_uses.set(r, pool::max_uses.get(p.data()));
    vol::name.set(r, name);
    vol::pool_text.set(r, pool::text.get(p.data()).substr(0, 14));
    return kInitReady;
}

// A failure shows only as an empty `name` and a message; nothing is returned.
void write_vol_rec(int db_given, std::string_view pool_name, std::string& name) {
    name.clear();
    CallDb db(db_given);
    if (db.fd() < 0) {
        kvl_msg(dest::operator_error, 459, 1, 281, {std::to_string(db.icc())});
        return;
    }
    std::array<std::uint8_t, vol::kSize> r{};
    int icc = 0;
    switch (int result = vol_rec_init(db.fd(), pool_name, r, icc)) {
    case kInitReady:
        // The unlock that follows runs whether or not the write succeeded, and on a caller's
        // connection too.
        icc = kvldb_write_record(db.fd(), vol::kType, vol::kVersion, r.data(), static_cast<int>(r.size()));
        // The name is handed out only after the write succeeded, so a name given always belongs to
        // a stored record.
        if (icc == db::ICC_OK) name = vol::name.get(r.data());
        else kvl_msg(dest::operator_error, 458, 1, 376, {std::to_string(icc)});
        (void)kvldb_unlock_all(db.fd());
        break;
    case kInitNoDb: kvl_msg(dest::operator_error, 459, 1, 281, {std::to_string(icc)}); break;
    case kInitNoPool: kvl_msg(dest::operator_error, 460, 1, 283, {std::string(pool_name), std::to_string(icc)}); break;
    // Receives the naming failures, 12 to 15, and prints the raised number.
    default: kvl_msg(dest::operator_error, 461, 1, 124, {std::to_string(result)}); break;
    }
}

}  // namespace qor::dump
