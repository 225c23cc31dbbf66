// The premount list of further drives or volumes a run mounts in advance,
// which the backup's output destination and the restore source both edit:
// kept as the values of one switch (75 of a backup definition, 91 of a
// restore), one value per line: a device id in decimal, or '*' and a volume
// name; the check that every device it names still exists, and its editor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "char/defs/switchset.h"
#include "db/records_fields.h"

struct Widget;

namespace qor::ui {

inline constexpr int kPremountLines = 17;
inline constexpr std::int32_t kFreeLine = -3;    // a line not in use
inline constexpr std::int32_t kVolumeLine = -2;  // a line naming a volume by its text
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

// True when the device (id 1 or more) and every used line's device (1 or
// more) have a record; else error 614 with the status, and false.
[[nodiscard]] bool kvloutfilepmVerify(Widget* parent, std::int32_t device, int db, const PremountList& list);

// The premount list editor on `list`, beside the destination's own device
// (below 0: no device record); it needs read on the backup definition
// class, and opens for looking only without write.  The list is written back, and `confirmed`
// run, only at OK; the list must outlive the editor.
void kvlpremount(Widget* parent, int db, PremountList& list, std::int32_t device,
                 std::function<void()> confirmed = {});

}  // namespace qor::ui
