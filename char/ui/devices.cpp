/*
 * Placeholder entries for two administration screens, each only reporting that it is not
 * implemented.
 */
#include "char/ui/admin.h"

namespace qor::ui {
void kvllistdev(Widget* parent, const DestroyRecord*, void*) { kvlNotImplemented(parent, "Devices"); }
void mainvolumepool(Widget* parent, const DestroyRecord*, void*) { kvlNotImplemented(parent, "Volume pools"); }
}  // namespace qor::ui
