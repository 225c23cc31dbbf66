/*
 * Saves, reloads and deletes restore definitions in a test database and compares the outcome. The
 * definition being edited lives in globals: loadswitches, loadinclude, loadexclude and
 * kvldumpfile. kvlwrtload stores them under the job id of a RestoreDefinition, and kvlinitload
 * either resets them (first argument 1) or fills them from a stored job (0 and 2 here). As the
 * globals outlast a test, each test makes a reset call before it checks or stores them. records_of
 * looks past the globals at the stored records themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/reclayouts.h"
#include "char/defs/restoredef.h"
#include "tests/char/defs/defstest.h"

using namespace qor::defs;
using defstest::Connected;
using defstest::records_of;

namespace {

// Dereferences what getswitchval returns, so it suits only codes with a value at each index below
// their count. An absent code has a count of -1 and gives an empty list.
std::vector<std::string> values(int code) {
    std::vector<std::string> out;
    for (int i = 0; i < getnumswitchvals(loadswitches, code); ++i) out.push_back(*getswitchval(loadswitches, code, i));
    return out;
}

// Codes come in slot order, not sorted, so the expected lists must follow the order of the slots.
std::vector<int> on_codes() {
    std::vector<int> out;
    for (int i = 0; i < loadswitches.used; ++i)
        if (loadswitches.slots[static_cast<std::size_t>(i)].on) out.push_back(loadswitches.slots[static_cast<std::size_t>(i)].code);
    return out;
}

}  // namespace

TEST(RestoreStore, AResetLeavesTheDefaults) {
    Connected db;
    ASSERT_TRUE(db.ok());
    // Gives the reset something to clear: 72 must be gone from the codes that are on afterwards.
    changeswitchval(loadswitches, 72, "someone", -1);
    loadinclude = "/old";
    EXPECT_EQ(kvlinitload(1, db.c, -1), 0);
    // The built-in restore set has 132, 25 and 100 on. The reset leaves 132 off and turns on 90
    // and 77, whose values are checked next.
    EXPECT_EQ(on_codes(), (std::vector<int>{90, 77, 25, 100}));
    EXPECT_EQ(values(90), (std::vector<std::string>{"/"}));
    EXPECT_EQ(values(77), (std::vector<std::string>{this_host()}));
    EXPECT_EQ(kvldumpfile.device, -2);
    EXPECT_EQ(kvldumpfile.path, std::string(kvlDir) + "/backup/diskdump");
    EXPECT_EQ(kvldumpfile.host, this_host());
    EXPECT_EQ(kvldumpfile.word(266), -1);
    EXPECT_EQ(kvldumpfile.word(273), -1);
    EXPECT_TRUE(loadinclude.empty());
}

TEST(RestoreStore, ADefinitionRoundTrips) {
    Connected db;
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(kvlinitload(1, db.c, -1), 0);
    std::string include;
    // Ten paths of 6 characters, thirty of 7 and 39 blanks make 309 characters, which is too long
    // for one chunk record.
    for (int i = 0; i < 40; ++i) include += (i ? " " : "") + std::string("/r/in") + std::to_string(i);
    std::string exclude;
    // Ten paths of 7 characters and nine blanks make exactly 79, the chunk length used in the size
    // check below.
    for (int i = 0; i < 10; ++i) exclude += (i ? " " : "") + std::string("/r/out") + std::to_string(i);
    loadinclude = include;
    loadexclude = exclude;
    for (const char* who : {"ann", "bob", "cy"}) changeswitchval(loadswitches, 72, who, -1);
    for (int i = 0; i < 32; ++i) changeswitchval(loadswitches, 101, "user" + std::to_string(i), -1);
    changeswitchval(loadswitches, 87, "host:/idx/i.1", 0);
    onswitch(loadswitches, 38);
    kvldumpfile.path = "/tmp/disk-volume";
    kvldumpfile.word(266) = 3;
    // Loading overwrites loadswitches, so the comparison needs a copy with its own values.
    const SwitchSet written = loadswitches;

    RestoreDefinition def;
    def.name = "nightly";
    def.owner = "ann";
    def.group = "staff";
    def.permission = {7, 5, 0};
    ASSERT_EQ(kvlwrtload(db.c, def, 0), 0);
    ASSERT_GT(def.job_id, 0);
    // Three values were appended to 72; each must have its own record, numbered from 0 in the
    // order they were added.
    auto switches = records_of(db.c, kJobSwitchType, 0, kJobSwitchIndex, def.job_id, switchrec::kSize);
    std::vector<std::int32_t> indexes;
    for (const auto& r : switches)
        if (switchrec::code.get(r.data()) == 72) indexes.push_back(switchrec::index.get(r.data()));
    EXPECT_EQ(indexes, (std::vector<std::int32_t>{0, 1, 2}));

    ASSERT_EQ(kvlinitload(0, db.c, def.job_id), 0);
    EXPECT_EQ(loadinclude, include);
    EXPECT_EQ(loadexclude, exclude);
    EXPECT_EQ(kvlindex, "host:/idx/i.1");
    EXPECT_EQ(kvldumpfile.path, "/tmp/disk-volume");
    EXPECT_EQ(kvldumpfile.word(266), 3);
    defstest::expect_same_switches(written, loadswitches);

    // Written back as it was read, the records come out the same.
    auto records = [&](std::int32_t job) {
        return std::vector{records_of(db.c, jobrec::kType, 1, jobrec::kIdIndex, job, jobrec::kSize),
                           records_of(db.c, kJobIncludeType, 0, kJobIncludeIndex, job, chunkrec::kSize),
                           records_of(db.c, kJobExcludeType, 0, kJobExcludeIndex, job, chunkrec::kSize),
                           records_of(db.c, kJobSwitchType, 0, kJobSwitchIndex, job, switchrec::kSize)};
    };
    const auto stored = records(def.job_id);
    // Rounds up to whole chunks of 79 characters: (309 + 78) / 79 is 4.
    EXPECT_EQ(stored[1].size(), (include.size() + 78) / 79);
    ASSERT_EQ(kvlwrtload(db.c, def, 0), 0);
    EXPECT_TRUE(records(def.job_id) == stored);

    // Rewritten in place; saved as a new one, the first keeps its chunks.
    const std::int32_t first = def.job_id;
    // The text shrinks from four chunks to one; a leftover chunk would make the count below larger
    // than 1.
    loadinclude = "/one /two";
    ASSERT_EQ(kvlwrtload(db.c, def, 0), 0);
    EXPECT_EQ(def.job_id, first);
    auto inc = records_of(db.c, kJobIncludeType, 0, kJobIncludeIndex, first, chunkrec::kSize);
    ASSERT_EQ(inc.size(), 1u);
    EXPECT_EQ(chunkrec::text.get(inc[0].data()), "/one /two");
    // With a last argument of 1 the definition is saved under a new id even though def already has
    // one. def.job_id is overwritten, which is why the old id was kept in first.
    ASSERT_EQ(kvlwrtload(db.c, def, 1), 0);
    EXPECT_NE(def.job_id, first);
    EXPECT_EQ(records_of(db.c, kJobIncludeType, 0, kJobIncludeIndex, first, chunkrec::kSize).size(), 1u);
    EXPECT_EQ(records_of(db.c, kJobIncludeType, 0, kJobIncludeIndex, def.job_id, chunkrec::kSize).size(), 1u);

    EXPECT_EQ(kvllddel(2, db.c, first), 0);
    EXPECT_TRUE(records_of(db.c, kJobSwitchType, 0, kJobSwitchIndex, first, switchrec::kSize).empty());
    EXPECT_EQ(kvlinitload(0, db.c, first), qor::db::ICC_NOTFOUND);
    EXPECT_EQ(kvllddel(1, db.c, first), qor::db::ICC_NOTFOUND);
}

TEST(RestoreStore, AMissingDeviceIsCleared) {
    Connected db;
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(kvlinitload(1, db.c, -1), 0);
    kvldumpfile.device = 42;  // no such device record
    RestoreDefinition def;
    ASSERT_EQ(kvlwrtload(db.c, def, 0), 0);
    // The load reports the missing device through its result and sets the device to -1, which
    // differs from the -2 a reset leaves.
    EXPECT_EQ(kvlinitload(2, db.c, def.job_id), kDeviceMissing);
    EXPECT_EQ(kvldumpfile.device, -1);
}
