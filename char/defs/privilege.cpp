/*
 * Decides whether the current user may read, write or execute something, from permission digits
 * with an owner and a group. kvlinitpriv must run first: it loads the administrator record which
 * the checks consult, and sets the date formats from it. The calls for backups and jobs fetch the
 * record over an open connection, pack its digits into one mode and pass that to the common check.
 */
#include "char/defs/privilege.h"

#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/reclayouts.h"
#include "common/users.h"
#include "db/protocol.h"

namespace qor::defs {

// Zero until kvlinitpriv fills it; until then no user counts as administrator.
std::array<std::uint8_t, kAdminSize> glob_admin{};
int dateorderind = 1;
std::string dateorder = "%m/%d/%y  %X";
std::string dateorderafter = "%m/%d/%y:%X";

namespace {

namespace adminrec = db::rec::admin;

// All wanted bits must be there: digit 5 does not hold 6, since 5 & 6 is 4. Wanting nothing is
// refused, as it would otherwise match every digit.
bool holds(int digit, int wanted) { return wanted != 0 && (digit & wanted) == wanted; }

}  // namespace

// Any order but 2 and 3, 0 included, gives month first.
void set_date_order(int order) {
    switch (order) {
    case 2:
        dateorderind = 2;
        dateorder = "%d/%m/%y  %X";
        dateorderafter = "%d/%m/%y:%X";
        break;
    case 3:
        dateorderind = 3;
        dateorder = "%y/%m/%d  %X";
        dateorderafter = "%y/%m/%d:%X";
        break;
    default:
        dateorderind = 1;
        dateorder = "%m/%d/%y  %X";
        dateorderafter = "%m/%d/%y:%X";
    }
}

int kvlinitpriv() {
    int sock = -1;
    int icc = kvldb_open_database(database_path().c_str(), &sock);
    if (icc != db::ICC_OK) return icc;
    icc = first_record(sock, adminrec::kType, adminrec::kVersion, adminrec::kIndex, {}, false, glob_admin);
    (void)kvldb_close(sock);
    // Done even when the read failed, from whatever the record then holds; the caller still gets
    // the read's result.
    set_date_order(adminrec::date_order.get(glob_admin.data()));
    return icc;
}

// The classes are tried one after another and one that grants is enough, unlike Unix files, where
// an owner is judged by the owner digit alone. With mode 0070 an owner who is in the group passes.
// One class must hold all wanted bits; they are not added up across classes.
int kvl_have_priv(int mode, std::string_view owner, std::string_view group, int wanted) {
    // Empty names (an unread record, a user or group without a name) are
    // nobody's.
    const std::string_view admin = adminrec::owner(adminrec::kFirstClass).get(glob_admin.data());
    if (!username.empty() && username == admin) return 1;
    if (holds(mode & 7, wanted)) return 1;
    if (holds(mode >> 6 & 7, wanted) && !username.empty() && username == owner) return 1;
    if (holds(mode >> 3 & 7, wanted) && !group.empty())
        for (const auto& g : grpnames)
            if (g == group) return 1;
    return 0;
}

// Digits 6, 4 and 0 give 0640. The masks keep stray bits of one digit out of its neighbour.
int permission_mode(std::int32_t owner, std::int32_t group, std::int32_t other) {
    return (owner & 7) << 6 | (group & 7) << 3 | (other & 7);
}

int backup_have_priv(int connection, std::int32_t number, int wanted) {
    std::array<std::uint8_t, bdefrec::v2::kSize> rec{};
    int icc = first_record(connection, bdefrec::kType, bdefrec::kShortVersion, bdefrec::kNumberIndex, key_of({number}),
                           false, rec);
    // A backup without a record has no permissions to check and is open to everyone; any other
    // failure refuses.
    if (icc == db::ICC_NOTFOUND) return 1;
    if (icc != db::ICC_OK) return 0;
    namespace v2 = bdefrec::v2;
    const auto* r = rec.data();
    return kvl_have_priv(permission_mode(v2::perm_owner.get(r), v2::perm_group.get(r), v2::perm_other.get(r)), v2::owner.get(r),
                         v2::group.get(r), wanted);
}

int what_restore_priv(int connection, std::int32_t job_id, int& read, int& write, int& execute) {
    // Cleared first, so that a failed read grants nothing. A missing job comes back as an error
    // code, not as permission.
    read = write = execute = 0;
    std::vector<std::uint8_t> rec(jobrec::v2::kSize);
    int icc = first_record(connection, jobrec::kType, jobrec::kShortVersion, jobrec::kIdIndex, key_of({job_id}), false,
                           rec);
    if (icc != db::ICC_OK) return icc;
    namespace v2 = jobrec::v2;
    const auto* r = rec.data();
    const int mode = permission_mode(v2::perm_owner.get(r), v2::perm_group.get(r), v2::perm_other.get(r));
    const auto owner = v2::owner.get(r), group = v2::group.get(r);
    read = kvl_have_priv(mode, owner, group, kRead);
    write = kvl_have_priv(mode, owner, group, kWrite);
    execute = kvl_have_priv(mode, owner, group, kExecute);
    return 0;
}

}  // namespace qor::defs
