// The chunk records both definition stores keep beside a definition: the
// include and exclude texts in 79-character chunks, and one switch record
// per switch value (long texts of the backup set in 255-character chunks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "char/defs/switchset.h"

namespace qor::defs {

struct ChunkKinds {
    int include_type, include_index;
    int exclude_type, exclude_index;
    int switch_type, switch_index;
    bool long_texts;  // values of switches 71 to 74 longer than 255 characters are split
};
extern const ChunkKinds kBackupChunks;
extern const ChunkKinds kRestoreChunks;

// Writes the texts and every switch that is on; the first failing write's
// status, or 0.
[[nodiscard]] int write_chunks(int sock, const ChunkKinds& k, std::int32_t owner, const SwitchSet& set,
                               const std::optional<std::string>& include, const std::optional<std::string>& exclude);

// The include or exclude text of `owner` (none without chunks), and its
// status (0, or that of a failed search).
struct ChunkText {
    int status = 0;
    std::optional<std::string> text;
};
[[nodiscard]] ChunkText read_text(int sock, int type, int index, std::int32_t owner);

// Reads the switch records of `owner` into the set: values and flags.  Codes
// the set does not hold are passed over.  The status of the search, or 0.
[[nodiscard]] int read_switches(int sock, const ChunkKinds& k, std::int32_t owner, SwitchSet& set);

// Deletes every include, exclude and switch record of `owner`.
void delete_chunks(int sock, const ChunkKinds& k, std::int32_t owner);

// The record a definition is stored in: its type, the version and size it is
// looked for in, and the index of its number.
struct OwnerRecord {
    int type, version, index;
    std::size_t size;
    int stored_version;
};
// Deletes the chunks of a stored definition, with mode 2 the definition
// record too: 0, 1000000 when it does not exist, or the status of that
// search.
[[nodiscard]] int delete_definition(int sock, const ChunkKinds& k, const OwnerRecord& owner_rec, std::int32_t owner,
                                    int mode);

// A stored definition's record and chunk records, byte for byte, read before
// a save changes them so that a save that fails can put them back.
struct StoredDefinition {
    std::vector<std::uint8_t> record;
    std::vector<std::vector<std::uint8_t>> include, exclude, switches;
};
// Reads them: 0, or the status of the first failed search.
[[nodiscard]] int read_stored(int sock, const ChunkKinds& k, const OwnerRecord& owner_rec, std::int32_t owner,
                              StoredDefinition& out);
// Replaces whatever `owner` has now with them: 0, or the first failing
// write's status.
[[nodiscard]] int put_back(int sock, const ChunkKinds& k, const OwnerRecord& owner_rec, std::int32_t owner,
                           StoredDefinition& stored);

}  // namespace qor::defs
