/*
 * Keeps the texts and switch values of a definition as database records of fixed size that carry
 * the definition's number as owner. Writing cuts the values into pieces and reading joins them
 * again, which relies on the index returning an owner's records in order. Backup and restore
 * definitions share the code and differ in the ChunkKinds they pass. To guard a save, read_stored
 * copies the records beforehand, and put_back clears what is there and writes the copy again.
 */
#include "char/defs/chunks.h"

#include <array>
#include <cerrno>
#include <vector>

#include "char/defs/dbsearch.h"
#include "char/defs/reclayouts.h"
#include "db/protocol.h"

namespace qor::defs {

const ChunkKinds kBackupChunks{kBackupIncludeType, kBackupIncludeIndex, kBackupExcludeType, kBackupExcludeIndex,
                               kBackupSwitchType,  kBackupSwitchIndex,  true};
// With the last field false no value is split, so write_switch cuts restore values at 255
// characters.
const ChunkKinds kRestoreChunks{kJobIncludeType, kJobIncludeIndex, kJobExcludeType, kJobExcludeIndex,
                                kJobSwitchType,  kJobSwitchIndex,  false};

namespace {

constexpr int kChunkVersion = 0;
constexpr std::size_t kLongValue = 1023;  // a long text holds at most this much

bool is_long(const ChunkKinds& k, int code) { return k.long_texts && code >= 71 && code <= 74; }

int write_text(int sock, int type, std::int32_t owner, const std::optional<std::string>& text) {
    // No text writes no records, and neither does an empty one, so an empty text comes back from
    // read_text as none.
    if (!text) return 0;
    std::array<std::uint8_t, chunkrec::kSize> rec{};
    // 200 characters give records at offsets 0, 79 and 158, the last one holding 42. The buffer is
    // cleared each time so that nothing of the piece before remains behind a shorter one.
    for (std::size_t at = 0; at < text->size(); at += chunkrec::kChars) {
        rec.fill(0);
        chunkrec::offset.set(rec.data(), static_cast<std::int32_t>(at));
        chunkrec::owner.set(rec.data(), owner);
        chunkrec::text.set(rec.data(), std::string_view(*text).substr(at, chunkrec::kChars));
        int icc = kvldb_write_record(sock, type, kChunkVersion, rec.data(), static_cast<int>(rec.size()));
        if (icc != db::ICC_OK) return icc;
    }
    return 0;
}

int write_switch(int sock, int type, std::int32_t index, int code, std::int32_t owner, std::string_view value) {
    std::array<std::uint8_t, switchrec::kSize> rec{};
    switchrec::index.set(rec.data(), index);
    switchrec::code.set(rec.data(), code);
    switchrec::owner.set(rec.data(), owner);
    // Whatever exceeds the field is cut off here, so a caller that has to keep more must split the
    // value first, as write_slot does.
    switchrec::value.set(rec.data(), value.substr(0, switchrec::kChars));
    return kvldb_write_record(sock, type, kChunkVersion, rec.data(), static_cast<int>(rec.size()));
}

int write_slot(int sock, const ChunkKinds& k, std::int32_t owner, const SwitchSlot& s) {
    // A switch without values still needs a record, or nothing would tell read_switches that it is
    // on. The empty value is the sign for it.
    if (s.count == 0) return write_switch(sock, k.switch_type, 0, s.code, owner, {});
    for (int i = 0; i < s.count && static_cast<std::size_t>(i) < s.values.size(); ++i) {
        const std::string value = s.values[static_cast<std::size_t>(i)].value_or("");
        // A value of up to 255 characters fits one record and is written by position below. One of
        // 600 goes out as pieces with offsets 0, 255 and 510, which read_switches joins in that
        // order.
        if (is_long(k, s.code) && value.size() > switchrec::kChars) {
            // A long text goes in pieces whose first word is their offset.
            for (std::size_t at = 0; at < value.size(); at += switchrec::kChars) {
                std::string_view piece = std::string_view(value).substr(at, switchrec::kChars);
                if (int icc = write_switch(sock, k.switch_type, static_cast<std::int32_t>(at), s.code, owner, piece))
                    return icc;
            }
            continue;
        }
        if (int icc = write_switch(sock, k.switch_type, i, s.code, owner, value)) return icc;
    }
    return 0;
}

void store_value(SwitchSet& set, int code, std::string_view text, int index) {
    if (getnumswitchvals(set, code) < 0) return;  // a code this set does not hold
    changeswitchval(set, code, text, index);
}

}  // namespace

int write_chunks(int sock, const ChunkKinds& k, std::int32_t owner, const SwitchSet& set,
                 const std::optional<std::string>& include, const std::optional<std::string>& exclude) {
    if (int icc = write_text(sock, k.include_type, owner, include)) return icc;
    if (int icc = write_text(sock, k.exclude_type, owner, exclude)) return icc;
    for (int i = 0; i < set.used && i < kSlots; ++i) {
        const SwitchSlot& s = set.slots[static_cast<std::size_t>(i)];
        // A switch that is off leaves no record, so a later read does not touch it and the set
        // passed to that read decides its state.
        if (!s.on) continue;
        if (int icc = write_slot(sock, k, owner, s)) return icc;
    }
    return 0;
}

ChunkText read_text(int sock, int type, int index, std::int32_t owner) {
    ChunkText out;
    Search s(sock, type, kChunkVersion, index, key_of({owner}), false);
    // Keeps a failed search apart from an owner without chunks: the first returns its status, the
    // second 0 and no text.
    if (s.status() != db::ICC_OK) {
        out.status = s.status();
        return out;
    }
    std::array<std::uint8_t, chunkrec::kSize> rec{};
    while (s.next(rec) == db::ICC_OK) {
        if (!out.text) out.text.emplace();
        *out.text += chunkrec::text.get(rec.data());
    }
    return out;
}

int read_switches(int sock, const ChunkKinds& k, std::int32_t owner, SwitchSet& set) {
    Search s(sock, k.switch_type, kChunkVersion, k.switch_index, key_of({owner}), false);
    if (s.status() != db::ICC_OK) return s.status();
    std::array<std::uint8_t, switchrec::kSize> rec{};
    // counter gives the position of a value within its code; the index stored in the record is not
    // used for that. It starts again whenever the code changes.
    int code = -1, counter = 0;
    std::optional<std::string> pending;  // the long text being joined
    // A joined text is complete only when the code changes or the records end, so this runs at
    // both places. It stores the text at position 0, cut to 1023 characters, and does nothing when
    // no text is being joined.
    auto flush = [&] {
        if (pending) store_value(set, code, pending->substr(0, kLongValue), 0);
        pending.reset();
    };
    while (s.next(rec) == db::ICC_OK) {
        const int c = switchrec::code.get(rec.data());
        if (c != code) {
            // Has to come before code is replaced, because the pending text belongs to the old
            // code.
            flush();
            code = c;
            counter = 0;
        }
        const std::string_view text = switchrec::value.get(rec.data());
        // An empty value is how write_slot marks a switch that is on without values, so only the
        // flag is set.
        if (text.empty()) {
            if (getnumswitchvals(set, c) >= 0) onswitch(set, c);
            continue;
        }
        if (is_long(k, c)) {
            if (!pending) pending.emplace();
            *pending += text;
        } else {
            store_value(set, c, text, counter);
        }
        ++counter;
    }
    flush();
    return 0;
}

void delete_chunks(int sock, const ChunkKinds& k, std::int32_t owner) {
    // Each record is deleted by its whole key; a failed search deletes nothing.
    auto erase_texts = [&](int type, int index) {
        Search s(sock, type, kChunkVersion, index, key_of({owner}), true);
        std::array<std::uint8_t, chunkrec::kSize> rec{};
        while (s.next(rec) == db::ICC_OK) {
            auto key = key_of({owner, chunkrec::offset.get(rec.data())});
            (void)kvldb_delete_record(sock, type, kChunkVersion, index, key.data(), static_cast<int>(key.size()));
        }
    };
    erase_texts(k.include_type, k.include_index);
    erase_texts(k.exclude_type, k.exclude_index);
    Search s(sock, k.switch_type, kChunkVersion, k.switch_index, key_of({owner}), true);
    std::array<std::uint8_t, switchrec::kSize> rec{};
    while (s.next(rec) == db::ICC_OK) {
        // One code can have several records, so the owner and the code are not enough to name one;
        // the index completes the key.
        auto key = key_of({owner, switchrec::code.get(rec.data()), switchrec::index.get(rec.data())});
        (void)kvldb_delete_record(sock, k.switch_type, kChunkVersion, k.switch_index, key.data(),
                                  static_cast<int>(key.size()));
    }
}

int delete_definition(int sock, const ChunkKinds& k, const OwnerRecord& o, std::int32_t owner, int mode) {
    std::vector<std::uint8_t> rec(o.size);
    const auto key = key_of({owner});
    // A missing definition ends the call before any chunk is touched. The search asks for the
    // lock, since a delete follows.
    int icc = first_record(sock, o.type, o.version, o.index, key, true, rec);
    if (icc != db::ICC_OK) return icc;
    // The chunks go before the record: if the work stops in between, the record is still there for
    // a second delete to find, while without it the search above would end that delete at once.
    delete_chunks(sock, k, owner);
    // Other modes leave the record in place, which write_existing relies on when it replaces only
    // the chunks.
    if (mode == 2)
        (void)kvldb_delete_record(sock, o.type, o.stored_version, o.index, key.data(), static_cast<int>(key.size()));
    return 0;
}

namespace {

int read_all(int sock, int type, int index, std::int32_t owner, std::size_t size,
             std::vector<std::vector<std::uint8_t>>& out) {
    Search s(sock, type, kChunkVersion, index, key_of({owner}), false);
    if (s.status() != db::ICC_OK) return s.status();
    // One buffer serves the whole search; push_back copies it, so the next record may overwrite
    // it.
    std::vector<std::uint8_t> rec(size);
    while (s.next(rec) == db::ICC_OK) out.push_back(rec);
    return 0;
}

// A key still taken is a record the delete before could not take (another
// session holds its lock): it is still the stored one.
int write_all(int sock, int type, std::vector<std::vector<std::uint8_t>>& recs) {
    for (auto& r : recs) {
        int icc = kvldb_write_record(sock, type, kChunkVersion, r.data(), static_cast<int>(r.size()));
        if (icc != db::ICC_OK && icc != EEXIST) return icc;
    }
    return 0;
}

}  // namespace

int read_stored(int sock, const ChunkKinds& k, const OwnerRecord& o, std::int32_t owner, StoredDefinition& out) {
    // The size must belong to the stored version, because the record is read in that version and
    // put_back writes these same bytes back.
    out.record.assign(o.size, 0);
    if (int icc = first_record(sock, o.type, o.stored_version, o.index, key_of({owner}), false, out.record)) return icc;
    // read_all appends to its list, so the three lists in out have to be empty on entry; only the
    // record is reset here.
    if (int icc = read_all(sock, k.include_type, k.include_index, owner, chunkrec::kSize, out.include)) return icc;
    if (int icc = read_all(sock, k.exclude_type, k.exclude_index, owner, chunkrec::kSize, out.exclude)) return icc;
    return read_all(sock, k.switch_type, k.switch_index, owner, switchrec::kSize, out.switches);
}

int put_back(int sock, const ChunkKinds& k, const OwnerRecord& o, std::int32_t owner, StoredDefinition& stored) {
    // Clears the records the failed save managed to write, which would otherwise mix with the old
    // ones and be joined into the text on the next read.
    delete_chunks(sock, k, owner);
    const auto key = key_of({owner});
    // The record is modified and not written anew, so it must still exist; write_existing sees to
    // that by deleting with mode 1.
    if (int icc = kvldb_modify_record(sock, o.type, o.stored_version, o.index, key.data(), static_cast<int>(key.size()),
                                      stored.record.data(), static_cast<int>(stored.record.size())))
        return icc;
    if (int icc = write_all(sock, k.include_type, stored.include)) return icc;
    if (int icc = write_all(sock, k.exclude_type, stored.exclude)) return icc;
    return write_all(sock, k.switch_type, stored.switches);
}

}  // namespace qor::defs
