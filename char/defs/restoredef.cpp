/*
 * Keeps the one restore definition being edited in globals and moves it between them and a job
 * record with its include, exclude and switch chunks. kvlinitload resets the globals and, for a
 * job id above 0, has kvlrdload fill them. kvlwrtload saves them as a new, copied or modified
 * record and hands the chunks to kvlstoreload. Reading and saving share the global loadswitches. A
 * save takes several database steps, so kvlwrtload undoes the earlier ones when the chunks cannot
 * be stored.
 */
#include "char/defs/restoredef.h"

#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/chunks.h"
#include "char/defs/dbsearch.h"
#include "char/defs/reclayouts.h"
#include "engine/jobdel.h"
#include "char/defs/texts.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/paths.h"
#include "db/protocol.h"

namespace qor::defs {

std::string loadinclude;
std::string loadexclude;
RestoreSource kvldumpfile;
std::string kvlindex;

namespace {

constexpr int kDefaultIndexMessage = 554;
// These codes must stay in the load_slots table of switchset.cpp, because changeswitchval and
// onswitch end the program on a code the set lacks. There 90, 77 and 87 may hold one value, 25 and
// 100 none.
constexpr int kDirectory = 90, kRunHost = 77, kQuiet = 25, kBackground = 100, kIndex = 87;
constexpr int kUnsetWord = 270;  // the one screen word a reset leaves alone
constexpr std::int32_t kStateCompleted = 127;
constexpr std::int32_t kRestoreJobKind = 3;

std::optional<std::string> text_or_none(const std::string* t) {
    if (!t || t->empty()) return std::nullopt;
    return *t;
}

// Sets the edited fields and leaves the rest of the buffer alone, so a stored record that was read
// first keeps its state, start time and pool when it is modified or copied.
void put_definition(std::uint8_t* rec, const RestoreDefinition& def) {
    jobrec::perm_owner.set(rec, def.permission[0]);
    jobrec::perm_group.set(rec, def.permission[1]);
    jobrec::perm_other.set(rec, def.permission[2]);
    jobrec::name.set(rec, def.name);
    jobrec::owner.set(rec, def.owner);
    jobrec::group.set(rec, def.group);
    jobrec::device_id.set(rec, kvldumpfile.device);
    jobrec::device_path.set(rec, kvldumpfile.path);
    jobrec::device_host.set(rec, kvldumpfile.host);
    // The tape file number goes where reading takes it back from.
    jobrec::source_word.set(rec, kvldumpfile.word(266));
}

constexpr OwnerRecord kStoredRestore{jobrec::kType, jobrec::kVersion, jobrec::kIdIndex, jobrec::kSize,
                                     jobrec::kVersion};

}  // namespace

// offallswitches also turns off the switches that the built-in table starts on, which is why 25
// and 100 are switched on again further down. The reset is complete before the read, so a missing
// job leaves these defaults.
int kvlinitload(int mode, int connection, std::int32_t job_id) {
    offallswitches(loadswitches);
    changeswitchval(loadswitches, kDirectory, "/", 0);
    changeswitchval(loadswitches, kRunHost, this_host(), 0);
    if (kvlDir[0] == '\0') get_path(kvlDir);
    kvldumpfile.device = -2;
    kvldumpfile.path = std::string(kvlDir) + "/backup/diskdump";
    kvldumpfile.host = this_host();
    for (int w = RestoreSource::kFirstWord; w < RestoreSource::kFirstWord + 8; ++w)
        if (w != kUnsetWord) kvldumpfile.word(w) = -1;
    // The catalogue's "none" text once the catalogues are loaded.
    kvlindex = kvlmessages ? msgretrievemessage(kvlmessages.get(), kDefaultIndexMessage, nullptr, nullptr) : std::string();
    loadinclude.clear();
    loadexclude.clear();
    onswitch(loadswitches, kQuiet);
    onswitch(loadswitches, kBackground);
    if (job_id <= 0) return 0;
    int r = kvlrdload(connection, job_id, 0);
    if (mode == 1) changeswitchval(loadswitches, kDirectory, "/", 0);
    return r;
}

int kvlrdload(int connection, std::int32_t job_id, int lock) {
    std::vector<std::uint8_t> rec(jobrec::kSize);
    int icc = first_record(connection, jobrec::kType, jobrec::kVersion, jobrec::kIdIndex, key_of({job_id}), lock != 0,
                           rec);
    if (icc != db::ICC_OK) return icc;
    const auto* r = rec.data();
    kvldumpfile.device = jobrec::device_id.get(r);
    kvldumpfile.path = jobrec::device_path.str(r);
    kvldumpfile.host = jobrec::device_host.str(r);
    kvldumpfile.word(266) = jobrec::source_word.get(r);
    ChunkText inc = read_text(connection, kJobIncludeType, kJobIncludeIndex, job_id);
    if (inc.status != db::ICC_OK) return inc.status;
    ChunkText exc = read_text(connection, kJobExcludeType, kJobExcludeIndex, job_id);
    if (exc.status != db::ICC_OK) return exc.status;
    loadinclude = inc.text.value_or("").substr(0, kLoadTextMax);
    loadexclude = exc.text.value_or("").substr(0, kLoadTextMax);
    if (icc = read_switches(connection, kRestoreChunks, job_id, loadswitches); icc != db::ICC_OK) return icc;
    // The index path is the value of switch 87, so read_switches has to come first. A switch that
    // is off or has no value gives an empty path.
    const std::string* index = getswitch(loadswitches, kIndex) ? getswitchval(loadswitches, kIndex, 0) : nullptr;
    kvlindex = index ? index->substr(0, kLoadIndexMax) : std::string();

    int problems = 0;
    if (kvldumpfile.device > 0) {
        std::vector<std::uint8_t> dev(devrec::kSize);
        icc = first_record(connection, devrec::kType, devrec::kVersion, devrec::kIdIndex, key_of({kvldumpfile.device}),
                           false, dev);
        if (icc == db::ICC_OK) {
            // The device record's present name replaces the path that was copied into the job.
            kvldumpfile.path = devrec::name.str(dev.data());
        } else if (icc == db::ICC_NOTFOUND) {
            kvldumpfile.device = -1;
            problems += kDeviceMissing;
        } else {
            return icc;
        }
    }
    // The pool is looked up just to see that it exists; its contents are not used. With device and
    // pool both missing the result is 1 + 2 = 3.
    if (const std::int32_t pool = jobrec::pool_id.get(r); pool > 0) {
        std::vector<std::uint8_t> p(poolrec::kSize);
        icc = first_record(connection, poolrec::kType, poolrec::kVersion, poolrec::kIdIndex, key_of({pool}), false, p);
        if (icc == db::ICC_NOTFOUND) problems += kPoolMissing;
        else if (icc != db::ICC_OK) return icc;
    }
    return problems;
}

// A job id below 1 fills a zeroed record, `as_new` copies the stored one, and otherwise the stored
// one is modified in place. After a new record is written its id is taken from the buffer into
// def.job_id.
int kvlwrtload(int connection, RestoreDefinition& def, int as_new) {
    std::vector<std::uint8_t> rec(jobrec::kSize, 0);
    auto* r = rec.data();
    const int size = static_cast<int>(jobrec::kSize);
    int icc;
    StoredDefinition old;  // what a failed save of a stored definition puts back
    bool replacing = false;
    if (def.job_id < 1) {
        put_definition(r, def);
        jobrec::definition.set(r, -1);
        jobrec::word7.set(r, -1);
        jobrec::start_time.set(r, now32());
        jobrec::state.set(r, kStateCompleted);
        jobrec::pool_id.set(r, -1);
        // A restore job's kind: a named definition is never listed as a
        // finished backup run to restore from.
        jobrec::kind.set(r, kRestoreJobKind);
        jobrec::pending.set(r, -1);
        icc = kvldb_write_record(connection, jobrec::kType, jobrec::kVersion, r, size);
        if (icc != db::ICC_OK) return icc;
        def.job_id = jobrec::job_id.get(r);
    } else {
        const auto key = key_of({def.job_id});
        icc = first_record(connection, jobrec::kType, jobrec::kVersion, jobrec::kIdIndex, key, false, rec);
        if (icc != db::ICC_OK) return icc;
        put_definition(r, def);
        if (as_new) {
            // A copy under a new id: the stored definition keeps its chunks.
            icc = kvldb_write_record(connection, jobrec::kType, jobrec::kVersion, r, size);
            if (icc != db::ICC_OK) return icc;
            def.job_id = jobrec::job_id.get(r);
        } else {
            // The old content must be taken before the record is modified and its chunks are
            // deleted, or a failed save would have nothing to put back.
            if (icc = read_stored(connection, kRestoreChunks, kStoredRestore, def.job_id, old); icc != db::ICC_OK)
                return icc;
            icc = kvldb_modify_record(connection, jobrec::kType, jobrec::kVersion, jobrec::kIdIndex, key.data(),
                                      static_cast<int>(key.size()), r, size);
            if (icc != db::ICC_OK) return icc;
            replacing = true;
            // Mode 1 removes the old chunks and keeps the job record; without this step they would
            // remain beside the new ones.
            icc = kvllddel(1, connection, def.job_id);
        }
    }
    if (icc == db::ICC_OK) icc = kvlstoreload(connection, def.job_id, loadswitches, &loadinclude, &loadexclude);
    // A chunk failure is undone by kind: a modified job gets its old content back, while a new or
    // copied job is deleted together with its record.
    if (icc != db::ICC_OK && replacing) {
        (void)put_back(connection, kRestoreChunks, kStoredRestore, def.job_id, old);
    } else if (icc != db::ICC_OK) {
        (void)kvllddel(2, connection, def.job_id);
        // An id below 1 makes a repeated save create a new record instead of searching for the
        // deleted job.
        def.job_id = -1;
    }
    return icc;
}

int kvlstoreload(int connection, std::int32_t job_id, const SwitchSet& set, const std::string* include,
                 const std::string* exclude) {
    return write_chunks(connection, kRestoreChunks, job_id, set, text_or_none(include), text_or_none(exclude));
}

int kvllddel(int mode, int connection, std::int32_t job_id) { return dump::kvllddel(mode, connection, job_id); }

}  // namespace qor::defs
