// Who may read, change or run a backup definition or a restore job: the
// permission digits stored with it, its owner and group, and the
// administrator named in the administration record, which also sets the
// program's date order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor::defs {

inline constexpr std::size_t kAdminSize = 416;
extern std::array<std::uint8_t, kAdminSize> glob_admin;

extern int dateorderind;           // 1 month/day/year, 2 day/month/year, 3 year/month/day
extern std::string dateorder;      // date and time, two blanks between
extern std::string dateorderafter; // the same with ':' before the time

// Sets the three from a date order (any value but 2 and 3 is month/day/year).
void set_date_order(int order);

// Reads the administration record into glob_admin and sets the date order
// from it (an unread record leaves the previous contents): 0, 1000000 when
// there is none, or the database status.
[[nodiscard]] int kvlinitpriv();

// Permission bits.
inline constexpr int kRead = 4, kWrite = 2, kExecute = 1;

// 1 when the user may do all that `wanted` asks on something of that octal
// mode, owner and group: the administrator may always; otherwise the others
// digit, the owner digit (for the owner) or the group digit (for a member of
// the group) must hold every wanted bit.
[[nodiscard]] int kvl_have_priv(int mode, std::string_view owner, std::string_view group, int wanted);

// The octal mode of three permission digits (owner, group, other).
[[nodiscard]] int permission_mode(std::int32_t owner, std::int32_t group, std::int32_t other);

// The test on a stored backup definition: one that is not found is
// permitted, another database error refused.
[[nodiscard]] int backup_have_priv(int connection, std::int32_t number, int wanted);

// The user's three rights on a restore job: 0 (flags set), 1000000 when the
// job is not found or the database status (flags 0).
[[nodiscard]] int what_restore_priv(int connection, std::int32_t job_id, int& read, int& write, int& execute);

}  // namespace qor::defs
