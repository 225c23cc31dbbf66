// The in-memory backup definition every backup screen, the background runner
// and the labeller work on, and the store that reads it from the database and
// writes it back: one definition record (backup_def_rec) plus chunk records
// for its include paths, its exclude paths and its switch values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "char/defs/reclayouts.h"
#include "char/defs/switchset.h"

namespace qor::defs {

struct BackupDefinition {
    int connection = -1;                  // the database connection its records go through
    std::optional<std::string> include;   // include templates separated by blanks; none without
    std::optional<std::string> exclude;   // exclude templates; none without
    std::array<std::uint8_t, bdefrec::kSize> record{};  // the definition record as stored
    std::string saved_name;               // the name as last read or written; empty for a new one
    SwitchSet switches;                   // its own copy of the backup switch set
    bool changed = false;                 // set by the dialogs, cleared by a reset and a save

    [[nodiscard]] std::int32_t number() const { return bdefrec::number.get(record.data()); }
    void set_number(std::int32_t n) { bdefrec::number.set(record.data(), n); }
};

// Problem counts of a read: what was missing and has been cleared.
inline constexpr int kDeviceMissing = 1;
inline constexpr int kPoolMissing = 2;

// Writes the definition: a stored one (number other than -1) is modified in
// place after its old chunks are deleted, a new one gets its number from the
// database; then its chunks.  0, or the status of the first failing call.  A
// definition whose chunks cannot all be written is removed from the database
// (number -1 again in memory) rather than left looking complete.
[[nodiscard]] int kvlwrtdump(int connection, BackupDefinition& def);

// Reads definition number def.number() into the definition: the record, the
// saved name, the texts and the switch values.  The database status (1000000
// for a missing definition), or the problem count: +1 its device record is
// missing (device id -1), +2 its pool is missing (pool id -1, switch 129 off).
[[nodiscard]] int kvlrddump(int connection, BackupDefinition& def, int lock);

// Resets the definition; for a stored one (number 1 or more) reads it.  0 for
// a new definition, else kvlrddump's result.
[[nodiscard]] int kvlinitdump(int lock, BackupDefinition& def);

// Deletes the include, exclude and switch records of a stored definition;
// mode 2 the definition record too.  0, 1000000 when the definition does not
// exist, or the status of that first search.
[[nodiscard]] int kvldmpdel(int mode, int connection, std::int32_t number);

// The start time of the newest completed run of a definition that wrote a
// backup (0 when there is none): previews, runs that wrote nothing and
// restores of the definition's backups do not count.  `base_job` gets that
// run's base run id (0 when none).
[[nodiscard]] std::int32_t kvllastdump(int connection, std::int32_t number, std::int32_t* base_job);

// Whether a definition writes a disk file it is not allowed to replace:
// its output is a typed path that is no device, and neither overwriting
// (switch 54) nor deleting the file first (switch 40) is on.  Such a backup
// runs once; each later run finds the file there and stops.
[[nodiscard]] bool disk_file_kept(const BackupDefinition& def);

// The output format group on a definition's switch set.
[[nodiscard]] inline int getdmpfrmt(const BackupDefinition& d) { return getdmpfrmt(d.switches); }
inline void putdumpformat(BackupDefinition& d, int format) { putdumpformat(d.switches, format); }
[[nodiscard]] inline int getdumpformatlabel(const BackupDefinition& d) { return getdumpformatlabel(d.switches); }

// This host's name (looked up once) and the database path of the install
// directory, unless the start-up set them.
extern std::string kvlhostname;
extern std::string kvldbname;
[[nodiscard]] const std::string& this_host();
[[nodiscard]] const std::string& database_path();

}  // namespace qor::defs
