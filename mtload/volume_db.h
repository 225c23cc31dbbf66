// What the database knows of the volumes of a backup being restored: the
// backup's job id from its pool, a volume of it and its dump time, and the
// name of a later volume of the backup.  Each call opens the install
// directory's database for itself and reports what it could not find.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::restore::voldb {

// The job id of the backup that volume `volume` of pool `pool` holds.
// When several backups used the volume, the one whose job started at
// `dump_time`; when none did, the last one looked at.  0, or -1 (reported).
[[nodiscard]] int get_backup_id(std::string_view pool, std::string_view volume, std::int32_t dump_time,
                                std::int32_t& dump_id);

// The name of volume `volume_word` (0-based) of stream `stream` of backup
// `dump_id`.  0, or -1 (reported).
[[nodiscard]] int next_volid(std::int32_t dump_id, std::int32_t volume_word, std::int32_t stream, std::string& name);

}  // namespace qor::restore::voldb
