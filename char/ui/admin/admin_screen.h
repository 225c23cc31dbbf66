// The administration screen's context, shared with the two dialogs that
// edit its working record (the privilege editor and the date order dialog).
#pragma once

#include <array>
#include <cstdint>

#include "char/ui/admin/admin.h"
#include "db/records_fields.h"

namespace qor::ui {

inline constexpr int kAdminClasses = db::rec::admin::kLastClass - db::rec::admin::kFirstClass + 1;

struct AdminScreen {
    int db = -1;
    // The record the dialogs edit; glob_admin takes it at a good Quit.
    std::array<std::uint8_t, db::rec::admin::kSize> working{};
    Label* date_order = nullptr;
    std::array<Label*, kAdminClasses> owners{}, modes{};
    // Run when the privilege editor, a list or the date order dialog closes.
    DestroyRecord priv_record, list_record, screen_record;
    int count = 0;
    ListEntry* entries = nullptr;
    List* list = nullptr;
    Frame* frame = nullptr;
    char changed = 0;  // the working record differs from the database's
};

}  // namespace qor::ui
