// Where a backup definition writes its volumes: the output destination
// screen (pool, device or output file, changer cartridge, format, device
// sizes, parallel run) and the premount list of further drives or volumes a
// run mounts in advance, with its editor.  The premount list is kept as the
// values of one switch (75 of a backup definition, 91 of a restore), one
// value per line: a device id in decimal, or '*' and a volume name.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "char/defs/switchset.h"
#include "char/widgets/widgets.h"
#include "db/records_fields.h"

namespace qor::defs {
struct BackupDefinition;
}

namespace qor::ui {

struct DumpEditor;

inline constexpr int kPremountLines = 17;
inline constexpr std::int32_t kFreeLine = -3;    // a line not in use
inline constexpr std::int32_t kVolumeLine = -2;  // a line naming a volume by its text
inline constexpr int kPremountSwitch = 75;       // of the backup switch set
inline constexpr std::size_t kPremountVolumeChars = 256;

struct PremountLine {
    std::int32_t device = kFreeLine;  // a device id (1 or more), kVolumeLine or kFreeLine
    std::string volume;               // the volume of a kVolumeLine line; a device line's name, for display
};

struct PremountList {
    std::array<PremountLine, kPremountLines> lines{};
    int count = 0;  // lines 0 .. count-1 are used
};

using DeviceRecord = std::array<std::uint8_t, db::rec::device::kSize>;
// A device record (version 1) by its id: 0 or the database status.
[[nodiscard]] int read_device_record(int db, std::int32_t id, DeviceRecord& d);

// The list held by switch `code` of a set: a value whose leading number is
// 1 or more names a device (dropped when its record cannot be read), any
// other value a volume (the value without its first character); at most 17.
[[nodiscard]] PremountList premount_from_switch(int db, const defs::SwitchSet& set, int code);
// Switch `code` off, then one value per used line.
void premount_to_switch(defs::SwitchSet& set, int code, const PremountList& list);

// The same on a backup definition's switch 75.
void kvloutfileinitpm(Widget* parent, const defs::BackupDefinition& def, PremountList& list);
void kvloutfilepmSave(Widget* parent, defs::BackupDefinition& def, const PremountList& list);

// True when the device (id 1 or more) and every used line's device (1 or
// more) have a record; else error 614 with the status, and false.
[[nodiscard]] bool kvloutfilepmVerify(Widget* parent, std::int32_t device, int db, const PremountList& list);

// The premount list editor on `list`, beside the destination's own device
// (below 0: no device record).  The list is written back, and `confirmed`
// run, only at OK; the list must outlive the editor.
void kvlpremount(Widget* parent, int db, PremountList& list, std::int32_t device,
                 std::function<void()> confirmed = {});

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
