// The changer screens of a changer device: its volumes by slot, the jukebox
// inventory that brings the volume records' slots into line with the
// changer, and the device operations dialog that takes a drive off line or
// moves a cartridge.  Whatever they would ask of or do to a changer goes
// through the changer layer, which says when no changer can be worked from
// this machine; the screens then say so and change nothing.
#pragma once

#include <cstdint>
#include <string>

#include "char/widgets/widgets.h"

namespace qor::ui {

// The changer volume list of device `device_id` on the device list's
// connection `db`; `listed_name` names the device in a failure box.  Needs
// read on the volume pool class.
void mcdvolstat(Widget* parent, int db, std::int32_t device_id, const std::string& listed_name);

// The device operations dialog for device `device_id` on the device list's
// connection `db`.  Its operations need execute on the device class.
void kvldeviceoper(Widget* parent, int db, std::int32_t device_id, const std::string& listed_name);

// The used share of a volume as the changer list shows it: a whole
// percentage and "%", nothing when the capacity is not known (0 or less).
[[nodiscard]] std::string used_percent_text(double capacity, double free_space);

// The checks of the device operations dialog's OK: 0, or the message of the
// first number out of its range for operation `op` (1 off line, 2 to 7
// moves) on a changer with `slots` slots and `drives` drives.
[[nodiscard]] int device_operation_check(int op, int slot, int drive, int element, std::int32_t slots,
                                         std::int32_t drives);

}  // namespace qor::ui
