// The privilege checks every menu entry makes: a class of the
// administration record (glob_admin) tested for this user, and the box
// that refuses a user who lacks the right.
#pragma once

#include <cstdint>

struct Widget;

namespace qor::ui {

// The privilege class of backup definitions in the administration record.
inline constexpr int kBackupDefClass = 3;

// The privilege test on class k (2..7) of an administration record.
[[nodiscard]] int class_have_priv(const std::uint8_t* admin, int k, int wanted);
// The privilege test on class k of the record in force.
[[nodiscard]] bool may_use_class(int k, int wanted);
// Shows error 767 with the user's name over `w`.
void refuse_user(Widget* w);

}  // namespace qor::ui
