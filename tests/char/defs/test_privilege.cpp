/*
 * Checks who may read, write or run stored backup definitions and restore jobs, and how the
 * administration record selects the date format. The identity being tested lives in globals that
 * As fills, and the privilege functions compare it with the owner, group and permission digits
 * they are given or read from the database. The last test changes the record in the database and
 * calls kvlinitpriv again, since that call is what brings the globals up to date.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/restoredef.h"
#include "common/dates.h"
#include "common/users.h"
#include "tests/char/defs/defstest.h"

using namespace qor::defs;
using defstest::Connected;

namespace {

// Runs with this user and groups and this administrator.
struct As {
    // Nothing is restored when the object ends: the identity stays until another As replaces it,
    // so building one is a lasting change and not a scoped one.
    As(const char* user, std::vector<std::string> groups, const char* admin) {
        username = user;
        grpnames = std::move(groups);
        numgrps = static_cast<std::int32_t>(grpnames.size());
        qor::layout::Text{32, 32}.set(glob_admin.data(), admin);
    }
};

}  // namespace

TEST(Privileges, OwnerGroupOthersAndTheAdministrator) {
    struct Case {
        const char* user;
        std::vector<std::string> groups;
        int mode, wanted, granted;
    } cases[] = {
        {"ann", {"users"}, 0750, 4, 1},         // the owner
        {"bob", {"users", "staff"}, 0750, 4, 1}, // a member of the group
        {"cy", {"users"}, 0750, 4, 0},          // anyone else
        {"root", {"wheel"}, 0000, 7, 1},        // the administrator
        {"cy", {"users"}, 0001, 1, 1},          // everybody may run it
        {"cy", {"users"}, 0001, 4, 0},
        {"ann", {"users"}, 0400, 6, 0},         // every wanted bit must be given
        {"ann", {"users"}, 0600, 6, 1},
        {"bob", {"staff"}, 0070, 3, 1},
        {"bob", {"staff"}, 0050, 3, 0},
        {"cy", {"users"}, 0007, 7, 1},
        {"ann", {"users"}, 0700, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.mode) + " " + std::to_string(c.wanted));
        As as(c.user, c.groups, "root");
        // All wanted bits must be present in the digit that applies: for bob, 7 holds both bits of
        // 3, but 5 holds just the 1 and is refused. Wanting 0 is refused even to the owner.
        EXPECT_EQ(kvl_have_priv(c.mode, "ann", "staff", c.wanted), c.granted);
    }
    // Names that are empty are nobody's.
    As nobody("", {""}, "");
    // Owner, group, user and administrator are all empty, so plain comparison would find them
    // equal and grant access.
    EXPECT_EQ(kvl_have_priv(0770, "", "", 4), 0);
}

TEST(Privileges, StoredDefinitionsAndJobs) {
    Connected db;
    ASSERT_TRUE(db.ok());
    As as("ann", {"users"}, "root");
    BackupDefinition def;
    def.connection = db.c;
    def.set_number(-1);
    ASSERT_EQ(kvlinitdump(0, def), 0);
    bdefrec::perm_owner.set(def.record.data(), 6);
    bdefrec::perm_group.set(def.record.data(), 4);
    bdefrec::perm_other.set(def.record.data(), 0);
    bdefrec::owner.set(def.record.data(), "bob");
    bdefrec::group.set(def.record.data(), "users");
    ASSERT_EQ(kvlwrtdump(db.c, def), 0);
    EXPECT_EQ(backup_have_priv(db.c, def.number(), kRead), 1);   // through the group
    EXPECT_EQ(backup_have_priv(db.c, def.number(), kWrite), 0);
    // A missing definition grants access here, while what_restore_priv below reports a missing job
    // as not found and clears all three results.
    EXPECT_EQ(backup_have_priv(db.c, def.number() + 50, kWrite), 1);  // not found: permitted

    ASSERT_EQ(kvlinitload(1, db.c, -1), 0);
    RestoreDefinition job;
    // Digits for owner, group and others: ann gets everything as the owner, cy just the run bit.
    job.permission = {7, 0, 1};
    job.owner = "ann";
    job.group = "staff";
    ASSERT_EQ(kvlwrtload(db.c, job, 0), 0);
    int r = -1, w = -1, x = -1;
    EXPECT_EQ(what_restore_priv(db.c, job.job_id, r, w, x), 0);
    // Packs the three flags into one number, run, write, read from the left: 111 is all of them,
    // 100 is run alone.
    EXPECT_EQ(r + 10 * w + 100 * x, 111);
    As other("cy", {"users"}, "root");
    EXPECT_EQ(what_restore_priv(db.c, job.job_id, r, w, x), 0);
    EXPECT_EQ(r + 10 * w + 100 * x, 100);
    EXPECT_EQ(what_restore_priv(db.c, job.job_id + 50, r, w, x), qor::db::ICC_NOTFOUND);
    EXPECT_EQ(r + w + x, 0);
}

TEST(Privileges, TheAdministrationRecordSetsTheDateOrder) {
    Connected db;
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(kvlinitpriv(), 0);
    EXPECT_EQ(qor::layout::Text({32, 32}).str(glob_admin.data()), "root");
    EXPECT_EQ(dateorderind, 1);
    struct Case {
        int order, ind;
        const char* format;
        const char* after;
        const char* shown;  // 31 December 1999
    } cases[] = {
        {2, 2, "%d/%m/%y  %X", "%d/%m/%y:%X", "31/12/99"},
        {3, 3, "%y/%m/%d  %X", "%y/%m/%d:%X", "99/12/31"},
        {1, 1, "%m/%d/%y  %X", "%m/%d/%y:%X", "12/31/99"},
        {0, 1, "%m/%d/%y  %X", "%m/%d/%y:%X", "12/31/99"},
    };
    std::tm tm{};
    // Months count from 0, so 11 is December; -1 leaves it to mktime to find out about daylight
    // saving time.
    tm.tm_year = 99, tm.tm_mon = 11, tm.tm_mday = 31, tm.tm_hour = 12, tm.tm_isdst = -1;
    const auto moment = static_cast<std::int32_t>(std::mktime(&tm));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        auto admin = glob_admin;
        // Changes a copy, so the global order can come out right only if kvlinitpriv reads the
        // stored record again. Order 0 falls back to 1, month first.
        qor::layout::Field<std::int32_t>{4}.set(admin.data(), c.order);
        ASSERT_EQ(kvldb_modify_record(db.c, 56, 0, 54, admin.data(), 4, admin.data(), 416), 0);
        EXPECT_EQ(kvlinitpriv(), 0);
        EXPECT_EQ(dateorderind, c.ind);
        EXPECT_EQ(dateorder, c.format);
        EXPECT_EQ(dateorderafter, c.after);
        // The first eight characters are the date; the time behind it is not compared.
        EXPECT_EQ(kvlstrftime(dateorder.c_str(), moment).substr(0, 8), c.shown);
    }
}
