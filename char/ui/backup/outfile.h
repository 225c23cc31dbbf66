// Where a backup definition writes its volumes: the output destination
// screen (pool, device or output file, changer cartridge, format, device
// sizes, parallel run) and its premount list of further drives or volumes a
// run mounts in advance (shared/premount.h), kept in switch 75.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "char/defs/switchset.h"
#include "char/ui/shared/premount.h"
#include "char/widgets/widgets.h"
#include "db/records_fields.h"

namespace qor::defs {
struct BackupDefinition;
}

namespace qor::ui {

struct DumpEditor;

inline constexpr int kPremountSwitch = 75;  // of the backup switch set

// The premount list on a backup definition's switch 75.
void kvloutfileinitpm(Widget* parent, const defs::BackupDefinition& def, PremountList& list);
void kvloutfilepmSave(Widget* parent, defs::BackupDefinition& def, const PremountList& list);

// What the destination screens need of the chosen device: its type
// (kVolumeLine for the typed file, -1 when unread), changer, slots and sizes.
struct DeviceFacts {
    std::int32_t type = -1;
    bool changer = false;
    std::int32_t slots = 0, buffer = -1, block = -1;
};
// 0 (with the facts) or the database status; ids below 1 need no record.
[[nodiscard]] int read_device_facts(int db, std::int32_t id, DeviceFacts& facts);

// Choice rows of every device by name, then the typed file (message 232,
// value kVolumeLine); `restricted` (a pool is chosen) keeps only devices of
// `type` (all for -1) and the typed file only for the types -1 and -2.  The
// texts live in `names`, which must outlive the rows.
[[nodiscard]] std::vector<BarItemDesc> destination_devices(int db, std::vector<std::string>& names, void* client,
                                                           CallbackProc proc, bool restricted, std::int32_t type);
// Every pool by name, then none (message 554, value -1).
[[nodiscard]] std::vector<BarItemDesc> pool_choices(int db, std::vector<std::string>& names, void* client,
                                                    CallbackProc proc);

// The retention days a volume pool gives the backups that write to it.  The
// pool record holds no such field, so a pool gives none (0) and a
// definition's retention stays its own.
[[nodiscard]] int pool_retention_days(const std::uint8_t* pool_record);
// The same of pool `id`; 0 when its record cannot be read.
[[nodiscard]] int pool_days(int db, std::int32_t id);

// The archive formats, which a volume pool never takes.
[[nodiscard]] bool is_archive_format(int format);

// Whether a backup to `device` in `format` may write to pool `id`: not in
// an archive format, the pool and the device readable, and the pool's
// device type the device's.  Else the reason is shown and false; on success
// the device's facts and the pool's retention days are filled in.
[[nodiscard]] bool pool_fits(Widget* w, int db, std::int32_t id, std::int32_t device, int format, DeviceFacts& facts,
                             int& retention);

// The output destination screen on the editor's definition; the editor is
// refreshed when the screen closes.
void kvloutfile(Widget* parent, void* editor, void* call);

}  // namespace qor::ui
