/*
 * Picks the mode, owner and group of privilege class k out of an administration record for the
 * common privilege test, applies that test to glob_admin as a yes or no, and tells a refused user
 * by name.
 */
#include "char/ui/shared/rights.h"

#include "char/defs/privilege.h"
#include "char/widgets/widgets.h"
#include "common/catalog.h"
#include "common/users.h"
#include "db/records_fields.h"

namespace qor::ui {

namespace adminrec = db::rec::admin;

namespace {
constexpr int kRefused = 767;
}  // namespace

int class_have_priv(const std::uint8_t* admin, int k, int wanted) {
    return defs::kvl_have_priv(adminrec::mode(k).get(admin), adminrec::owner(k).get(admin),
                               adminrec::group(k).get(admin), wanted);
}

bool may_use_class(int k, int wanted) { return class_have_priv(defs::glob_admin.data(), k, wanted) != 0; }

void refuse_user(Widget* w) {
    msgsetarg(0, username);
    msgshowerror(w, kvlmessages, kRefused, msgargs);
}

}  // namespace qor::ui
