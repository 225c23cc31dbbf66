// What the request handlers need of the storage core, for one open database
// (or a database being created) in one server process: the dictionary, the
// byte-order conversion of records and keys, the record store and the index
// maintenance, behind one object that owns the process's page cache.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "db/condition.h"
#include "db/protocol.h"

namespace qor::db {

using RecordNumber = std::uint32_t;

class Engine {
public:
    // `fd` is the open database file, `area` the 50388-byte area laid out
    // like the memory segment (the segment itself, or a private work area
    // while a database is created), `lock_table` the segment's record lock
    // table (empty with a private work area).
    Engine(int fd, std::uint8_t* area, Bytes lock_table = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Marks the start of a request that changes the file, under the
    // exclusive page-0 lock.
    void changing();

    // ---- dictionary
    int record_length(int rectype, int version);        // -1 when unknown
    int latest_version(int rectype, int version);       // -1 when unknown
    std::vector<int> indexes(int rectype, int version); // of that version
    // Builds the key of `index` from a stored-form record; false when the
    // dictionary cannot.
    bool build_key(int rectype, int version, int index, CBytes record, std::vector<std::uint8_t>& key);
    // Translates a record to the latest version of its type; with `assign_id`
    // a record id is issued when the type has an id field.  `id_offset` is
    // the id's offset in the record as given (-1 none), `id` the id issued
    // (0 none).  0, or -1 when the dictionary lacks a version.
    int to_latest(int rectype, int version, CBytes src, std::vector<std::uint8_t>& dst, bool assign_id,
                  int& id_offset, std::int32_t& id, int& latest);
    // Keeps the ids issued later above the ids of a record taken over as it is.
    void keep_ids_above(int rectype, int version, CBytes stored);
    // Where each field of the record (in that version) lies, for conditions.
    std::vector<FieldPlace> field_places(int rectype, int version, CBytes record, bool client_order);

    // ---- byte order (for a little-endian client); false when unknown
    bool record_from_client(int rectype, int version, Bytes record);
    bool record_to_client(int rectype, int version, Bytes record);
    bool key_from_client(int rectype, int version, int index, Bytes key);

    // ---- record store (records in stored, big-endian form)
    // The new record's number, or 0 when it cannot be stored.
    RecordNumber store(int rectype, int version, CBytes record);
    // 0, 1000000, 1000002 or 1000005.
    int fetch(int rectype, int version, RecordNumber rn, bool lock, std::vector<std::uint8_t>& out);
    // Releases this process's lock on a record, without waiting.
    void unlock(RecordNumber rn);
    // Releases every record lock of this process.
    void unlock_all();
    // False when the record lock table has no owner slot left for this
    // process.
    bool locks_usable() const;
    int rewrite(RecordNumber rn, int rectype, int version, CBytes record);
    int erase(int rectype, int version, RecordNumber rn);
    // Every record of the type in file order: `take` gets each record (in
    // `version`) and its number.  Returns false when a version is unknown.
    bool scan(int rectype, int version, const std::function<void(RecordNumber, std::vector<std::uint8_t>&)>& take);

    // ---- indexes
    void walk(int index, CBytes key, const std::function<bool(RecordNumber)>& take);
    std::vector<RecordNumber> find(int index, CBytes key, std::size_t max);
    // 0, kKeyTaken (another record holds the key) or kBadPage (db/btree.h).
    int store_key(int index, CBytes key, RecordNumber rn);
    int delete_key(int index, CBytes key);

    // ---- creation: seeds the three dictionary types into a new file.
    // 0, or an errno / 1000002.
    int seed_dictionary();

    // Holds the dictionary lock for its life, so that one request's
    // dictionary calls take it once.  Taken after the page-0 lock and never
    // kept while waiting for another lock: other servers wait for it with
    // theirs held.
    class DictionaryHold {
    public:
        explicit DictionaryHold(Engine& e);
        ~DictionaryHold();
        DictionaryHold(const DictionaryHold&) = delete;
        DictionaryHold& operator=(const DictionaryHold&) = delete;

    private:
        Engine& e_;
    };

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qor::db
