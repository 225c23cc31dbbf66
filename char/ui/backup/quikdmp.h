// The quick backup editor: a backup definition's most used settings on one
// page, from the definition editor (mode 1) or as the whole editor of a
// definition chosen in the definition list (mode 2).
#pragma once

#include <cstdint>

#include "char/ui/backup/backupdefs.h"

namespace qor::ui {

// Opens the page on the editor's definition.  In mode 2 the page owns the
// editor block and its database connection and frees them when it closes
// (also when it does not open).
void kvlquikdmp(Widget* parent, DumpEditor* editor, int mode);
// The definition editor's Options entry (mode 1).
void kvlquikdmpeditor(Widget* w, void* editor, void* call);
// The definition list's quick entries (mode 2): a new block with its own
// connection on definition `number` (-1 a new one).
void kvlquikdmplist(Widget* parent, DumpList* list, std::int32_t number);

}  // namespace qor::ui
