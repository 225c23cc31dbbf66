/*
 * Moves a backup definition between memory and the database, and resets, deletes and inspects it.
 * A save writes the definition record first and its chunk records after it, because the chunks
 * carry the number held in that record. A read takes the same order and then checks that the
 * device and the pool named in the record still exist. The cutting and joining of texts and switch
 * values is left to the chunk functions, which learn from kBackupChunks which record types to use.
 */
#include "char/defs/backupdef.h"

#include <vector>

#include "char/defs/chunks.h"
#include "char/defs/dbsearch.h"
#include "common/paths.h"
#include "common/users.h"
#include "db/protocol.h"

namespace qor::defs {

std::string kvlhostname;
std::string kvldbname;

const std::string& this_host() {
    // A failed lookup leaves the name empty, so the caller gets an empty string and the next call
    // tries again.
    if (kvlhostname.empty()) {
        char name[256];
        if (kvlGetHostNm(name, sizeof name) == 0) kvlhostname = name;
    }
    return kvlhostname;
}

const std::string& database_path() {
    if (kvldbname.empty()) {
        if (kvlDir[0] == '\0') get_path(kvlDir);
        kvldbname = std::string(kvlDir) + "/db";
    }
    return kvldbname;
}

namespace {

// Looks the record up in the same version it is stored in, so the bytes read_stored keeps can go
// back unchanged through put_back.
constexpr OwnerRecord kStoredBackup{bdefrec::kType, bdefrec::kVersion, bdefrec::kNumberIndex, bdefrec::kSize,
                                    bdefrec::kVersion};

int write_new(int sock, BackupDefinition& def) {
    int icc = kvldb_write_record(sock, bdefrec::kType, bdefrec::kVersion, def.record.data(),
                                 static_cast<int>(bdefrec::kSize));
    if (icc != db::ICC_OK) return icc;
    // The number for the chunks is taken from the record only now, after the record write, since a
    // new definition has none before it.
    icc = write_chunks(sock, kBackupChunks, def.number(), def.switches, def.include, def.exclude);
    if (icc != db::ICC_OK) {
        (void)kvldmpdel(2, sock, def.number());
        // With -1 the next save takes the path for new definitions again; the deleted number would
        // send it to write_existing, which would look for a record that is gone.
        def.set_number(-1);
    }
    return icc;
}

// A save that fails after the record changed puts the stored definition back
// as it was and still reports the failure.
int write_existing(int sock, BackupDefinition& def) {
    const std::int32_t n = def.number();
    // The stored state has to be copied before the first change. If this read fails, the database
    // is untouched and the save stops here.
    StoredDefinition old;
    if (int icc = read_stored(sock, kBackupChunks, kStoredBackup, n, old)) return icc;
    auto key = key_of({n});
    int icc = kvldb_modify_record(sock, bdefrec::kType, bdefrec::kVersion, bdefrec::kNumberIndex, key.data(),
                                  static_cast<int>(key.size()), def.record.data(), static_cast<int>(bdefrec::kSize));
    // No put_back here: the chunks have not been touched yet.
    if (icc != db::ICC_OK) return icc;
    // Mode 1 deletes the chunks and keeps the record just modified. The old chunks must go before
    // the new ones are written, because a shorter text needs fewer of them and any left over would
    // be joined to it on the next read.
    icc = kvldmpdel(1, sock, n);
    if (icc == db::ICC_OK) icc = write_chunks(sock, kBackupChunks, n, def.switches, def.include, def.exclude);
    if (icc != db::ICC_OK) (void)put_back(sock, kBackupChunks, kStoredBackup, n, old);
    return icc;
}

// The device record's name, or the status of looking for it.
int device_name(int sock, std::int32_t id, std::string& name) {
    std::array<std::uint8_t, devrec::kSize> dev{};
    int icc = first_record(sock, devrec::kType, devrec::kVersion, devrec::kIdIndex, key_of({id}), false, dev);
    if (icc == db::ICC_OK) name = devrec::name.str(dev.data());
    return icc;
}

int pool_exists(int sock, std::int32_t id) {
    std::array<std::uint8_t, poolrec::kSize> pool{};
    return first_record(sock, poolrec::kType, poolrec::kVersion, poolrec::kIdIndex, key_of({id}), false, pool);
}

}  // namespace

int kvlwrtdump(int connection, BackupDefinition& def) {
    auto* rec = def.record.data();
    // While a device record is chosen its name is not stored.
    const bool device_chosen = bdefrec::device_id.get(rec) > 0;
    const std::string device_text = bdefrec::device_name.str(rec);
    // Blanked only for the write and restored whatever the outcome, so the caller's definition
    // still shows the name. The next read fills it from the device record, which also picks up a
    // renamed device.
    if (device_chosen) bdefrec::device_name.set(rec, "");
    const int icc = def.number() != -1 ? write_existing(connection, def) : write_new(connection, def);
    if (device_chosen) bdefrec::device_name.set(rec, device_text);
    if (icc == db::ICC_OK) def.saved_name = bdefrec::name.str(rec);
    return icc;
}

int kvlrddump(int connection, BackupDefinition& def, int lock) {
    auto* rec = def.record.data();
    // The search key is built from the number in def.record before that same buffer receives the
    // record found.
    int icc = first_record(connection, bdefrec::kType, bdefrec::kVersion, bdefrec::kNumberIndex, key_of({def.number()}),
                           lock != 0, def.record);
    if (icc != db::ICC_OK) return icc;
    def.saved_name = bdefrec::name.str(rec);
    const std::int32_t n = def.number();
    ChunkText inc = read_text(connection, kBackupIncludeType, kBackupIncludeIndex, n);
    if (inc.status != db::ICC_OK) return inc.status;
    ChunkText exc = read_text(connection, kBackupExcludeType, kBackupExcludeIndex, n);
    if (exc.status != db::ICC_OK) return exc.status;
    // Both texts are moved in only after both reads succeeded, so a failure on the second leaves
    // the old pair in place, although the record is already the new one.
    def.include = std::move(inc.text);
    def.exclude = std::move(exc.text);
    if (icc = read_switches(connection, kBackupChunks, n, def.switches); icc != db::ICC_OK) return icc;

    // From here on the result is a sum: device and pool both missing give 1 + 2 = 3. The
    // corrections are made in memory only and reach the database with the next save.
    int problems = 0;
    // Only ids above 0 refer to a device record; with -2 the typed path stored in the record stays
    // as the name.
    if (const std::int32_t dev = bdefrec::device_id.get(rec); dev > 0) {
        std::string name;
        icc = device_name(connection, dev, name);
        if (icc == db::ICC_OK) {
            bdefrec::device_name.set(rec, name);
        } else if (icc == db::ICC_NOTFOUND) {
            bdefrec::device_id.set(rec, -1);
            problems += kDeviceMissing;
        } else {
            // Any other status does not tell whether the device exists, so its id is kept and the
            // read fails.
            return icc;
        }
    }
    if (const std::int32_t pool = bdefrec::pool_id.get(rec); pool > 0) {
        icc = pool_exists(connection, pool);
        if (icc == db::ICC_NOTFOUND) {
            bdefrec::pool_id.set(rec, -1);
            offswitch(def.switches, code::volume_pool);
            problems += kPoolMissing;
        } else if (icc != db::ICC_OK) {
            return icc;
        }
    }
    return problems;
}

int kvlinitdump(int lock, BackupDefinition& def) {
    // Taken before the record is filled with zeros, which wipes the number; it is set again below
    // because kvlrddump searches by it.
    const std::int32_t n = def.number();
    def.switches = dumpswitches;
    def.changed = false;
    def.include.reset();
    def.exclude.reset();
    def.record.fill(0);
    auto* rec = def.record.data();
    bdefrec::perm_owner.set(rec, 7);
    bdefrec::perm_group.set(rec, 7);
    bdefrec::perm_other.set(rec, 7);
    // The first device in name order, or none (-2: a device path is typed).
    std::array<std::uint8_t, devrec::list::kSize> dev{};
    int icc = first_record(def.connection, devrec::kType, devrec::kShortVersion, devrec::kNameIndex, {}, false, dev);
    bdefrec::device_id.set(rec, icc == db::ICC_OK ? devrec::list::device_id.get(dev.data()) : -2);
    bdefrec::pool_id.set(rec, -1);
    bdefrec::owner.set(rec, username);
    bdefrec::group.set(rec, grpnames.empty() ? std::string() : grpnames[0]);
    offallswitches(def.switches);
    changeswitchval(def.switches, code::start_directory, "/", 0);
    // read_switches only adds to the set, so these values would stay on a stored definition that
    // has no records for them. They are given to new definitions alone.
    if (n < 1) {
        putdumpformat(def.switches, code::native);
        changeswitchval(def.switches, code::run_host, this_host(), 0);
        if (kvlDir[0] == '\0') get_path(kvlDir);
        changeswitchval(def.switches, code::index_file, std::string(kvlDir) + "/index/i.<date><time>", 0);
    }
    onswitch(def.switches, code::quiet);
    onswitch(def.switches, code::background);
    def.saved_name.clear();
    // Every number below 1 means a new definition and becomes -1, the one value kvlwrtdump takes
    // as not stored.
    if (n < 1) {
        def.set_number(-1);
        return 0;
    }
    def.set_number(n);
    return kvlrddump(def.connection, def, lock);
}

int kvldmpdel(int mode, int connection, std::int32_t number) {
    // The short version and size serve the search for the record; the delete itself goes by the
    // full version it is stored in.
    const OwnerRecord def{bdefrec::kType, bdefrec::kShortVersion, bdefrec::kNumberIndex, bdefrec::v2::kSize,
                          bdefrec::kVersion};
    return delete_definition(connection, kBackupChunks, def, number, mode);
}

bool disk_file_kept(const BackupDefinition& def) {
    const auto* r = def.record.data();
    if (bdefrec::device_id.get(r) != jobrec::kDiskFile) return false;
    const std::string path(bdefrec::device_name.get(r));
    // A path such as /dev/null is a device and holds no file to protect, while /backup/home.img
    // goes on to the switch test.
    if (path.empty() || path.rfind("/dev/", 0) == 0) return false;
    return !getswitch(def.switches, code::overwrite_protected) && !getswitch(def.switches, code::overwrite_delete);
}

std::int32_t kvllastdump(int connection, std::int32_t number, std::int32_t* base_job) {
    // Cleared first, so that the caller finds 0 when no run qualifies; a null pointer is allowed.
    if (base_job) *base_job = 0;
    Search s(connection, jobrec::kType, jobrec::kVersion, jobrec::kDefinitionIndex, key_of({number}), false);
    std::vector<std::uint8_t> rec(jobrec::kSize);
    // Newest first: the index keeps a definition's runs in job id order.
    while (s.prev(rec) == db::ICC_OK) {
        const auto* r = rec.data();
        // The amount is spread over two fields, so a small run with 0 in the first and 512 in the
        // second counts as written.
        const bool wrote = jobrec::written_millions.get(r) > 0 || jobrec::written_rest.get(r) > 0;
        if (jobrec::state.get(r) != jobrec::kCompleted || jobrec::kind.get(r) != jobrec::kBackup || !wrote) continue;
        if (base_job) *base_job = jobrec::base_run.get(rec.data());
        return jobrec::start_time.get(rec.data());
    }
    return 0;
}

}  // namespace qor::defs
