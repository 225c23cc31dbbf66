// Writes dictionary definitions into a test database through the storage
// core, as an initialiser would: field, index and record type records with
// their index entries.
#pragma once

#include "db/storage.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <vector>

namespace qortest {

// The field's number is not part of this, since define_version takes it from the place in the
// list.
struct FieldSpec {
    int kind, type, length, position;
};

// A failed ASSERT leaves only this function: the test is marked as failed, but define_version goes
// on with its next record.
inline void store_dict(qor::db::Storage& st, int type, int index, const std::vector<std::uint8_t>& rec,
                       const std::vector<std::uint8_t>& key) {
    // The record goes first because the index entry needs its record number.
    qor::db::RecNum rn = st.records.kvlsrvstorerecord(type, 0, rec);
    ASSERT_NE(rn, qor::db::kBadRec);
    ASSERT_EQ(qor::db::kvlsrvstoreindex(st.btree, index, key, rn), 0);
}

// One version of a record type: its fields in number order, and its indexes
// as lists of field numbers.
inline void define_version(qor::db::Storage& st, int rt, int ver, int latest, std::initializer_list<FieldSpec> fields,
                           std::initializer_list<std::pair<int, std::vector<int>>> indexes = {}) {
    using namespace qor::db;
    int n = 0;
    for (const FieldSpec& f : fields) {
        std::vector<std::uint8_t> r(fd::kSize, 0);
        fd::rectype.set(r.data(), static_cast<std::uint8_t>(rt));
        fd::version.set(r.data(), static_cast<std::uint8_t>(ver));
        fd::number.set(r.data(), static_cast<std::uint8_t>(n));
        fd::kind.set(r.data(), static_cast<std::uint8_t>(f.kind));
        fd::type.set(r.data(), static_cast<std::uint16_t>(f.type));
        fd::length.set(r.data(), static_cast<std::uint16_t>(f.length));
        fd::position.set(r.data(), static_cast<std::uint16_t>(f.position));
        store_dict(st, kFieldDictType, kFieldDictIndex, r, {r[0], r[1], r[2]});
        ++n;
    }
    // Each field of an index gets a record of its own, with parts counted from 0 again for each
    // index. An index given as {40, {2, 0}} yields field 2 as part 0 and field 0 as part 1.
    for (const auto& [index, parts] : indexes) {
        int part = 0;
        for (int field : parts) {
            std::vector<std::uint8_t> r(xd::kSize, 0);
            xd::rectype.set(r.data(), static_cast<std::uint8_t>(rt));
            xd::version.set(r.data(), static_cast<std::uint8_t>(ver));
            xd::field.set(r.data(), static_cast<std::uint8_t>(field));
            xd::part.set(r.data(), static_cast<std::uint8_t>(part));
            xd::index.set(r.data(), static_cast<std::uint16_t>(index));
            // Bytes 4 and 5 come before byte 3 in the key, so entries that agree in the rest are
            // ordered by byte 3.
            store_dict(st, kIndexDictType, kIndexDictIndex, r, {r[0], r[1], r[4], r[5], r[3]});
            ++part;
        }
    }
    // Older versions add only their fields and indexes; the record type's own entry, keyed by type
    // alone, is written with the latest one.
    if (ver == latest) {
        std::vector<std::uint8_t> r = {static_cast<std::uint8_t>(rt), static_cast<std::uint8_t>(latest)};
        store_dict(st, kRectypeDictType, kRectypeDictIndex, r, {r[0]});
    }
}

}  // namespace qortest
