// The backup job launcher: a stored definition previewed (the backup runs at
// once and its job record says how it ended), queued for the scheduler
// daemon (one pending job, the daemon woken once) and then run by the
// background runner; failed launches leave nothing of theirs behind.
// qor-test-class: slow
#include "char/launch/dumprun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/wait.h>

#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/texts.h"
#include "char/launch/cmdline.h"
#include "char/launch/jobs.h"
#include "char/launch/wakeup.h"
#include "tests/char/defs/defstest.h"
#include "tests/char/launch/standin.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;
namespace R = qor::db::rec;
using namespace qor::defs;
using namespace qor::launch;

namespace {

using Rec = std::vector<std::uint8_t>;

struct Bench {
    defstest::Connected db;
    qortest::TempDir work{"qordumprun"};
    std::string tree = work / "tree", volume = work / "out.vol";

    Bench() {
        initmessages();
        set_date_order(1);
        for (const char* f : {"a", "sub/b", "sub/c"}) qortest::make_file(tree + "/" + f, 2000);
    }
    // A stored definition of the tree onto the volume.
    BackupDefinition stored(const std::string& name) {
        BackupDefinition def;
        def.connection = db.c;
        def.set_number(-1);
        EXPECT_EQ(kvlinitdump(0, def), 0);
        bdefrec::name.set(def.record.data(), name);
        bdefrec::device_id.set(def.record.data(), R::job::kDiskFile);
        bdefrec::device_name.set(def.record.data(), volume);
        bdefrec::kind.set(def.record.data(), 1);
        changeswitchval(def.switches, code::start_directory, tree, 0);
        offswitch(def.switches, code::index_file);
        changeswitchval(def.switches, 65, "/dev/null", 0);
        EXPECT_EQ(kvlwrtdump(db.c, def), 0);
        (void)kvldb_unlock_all(db.c);
        return def;
    }
    std::vector<Rec> jobs() {
        std::vector<Rec> out;
        (void)dbtest::fetch_all(db.c, R::job::kType, R::job::kVersion, qor::db::index_condition(43, {}), R::job::kSize,
                                out);
        return out;
    }
    std::map<int, std::string> job_switches(std::int32_t job) {
        std::map<int, std::string> m;
        for (const auto& r : defstest::records_of(db.c, R::jobswitch::kType, R::jobswitch::kVersion,
                                                  R::jobswitch::kIndex, job, R::jobswitch::kSize))
            m[R::jobswitch::code.get(r.data())] = R::jobswitch::value.str(r.data());
        return m;
    }
    // The stored definition of that number, read afresh.
    std::optional<BackupDefinition> read(std::int32_t number) {
        BackupDefinition d;
        d.connection = db.c;
        d.set_number(number);
        d.switches = dumpswitches;
        if (kvlrddump(db.c, d, 0) != 0) return std::nullopt;
        return d;
    }
};

std::int32_t word(const Rec& r, qor::layout::Field<std::int32_t> f) { return f.get(r.data()); }

Rec job_of(Bench& b, std::int32_t id) {
    for (auto& r : b.jobs())
        if (word(r, R::job::job_id) == id) return r;
    return {};
}

// The error boxes the launcher would show, by message number.
std::vector<int> shown;
void record_box(Widget*, int message, const std::vector<std::string>&) { shown.push_back(message); }
Widget* const kScreen = reinterpret_cast<Widget*>(0x1000);

}  // namespace

TEST(BackupLauncher, APreviewRunsTheBackupAtOnceAndItsJobRecordSaysHowItEnded) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    BackupDefinition def = b.stored("nightly");
    std::int32_t job = -1;
    const int pid = kvldumprun(nullptr, kPreviewNow, def, job);
    ASSERT_GT(pid, 0);
    ASSERT_GT(job, 0);
    EXPECT_EQ(qortest::wait_child(pid, std::chrono::seconds(60)), 0);
    const Rec r = job_of(b, job);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(word(r, R::job::state), R::job::kCompleted);
    EXPECT_EQ(word(r, R::job::kind), kBackupPreview);
    EXPECT_EQ(word(r, R::job::pending), kNotPending);
    EXPECT_EQ(word(r, jobrec::definition), def.number());
    EXPECT_EQ(jobrec::name.str(r.data()), "nightly");
    EXPECT_GT(word(r, R::job::start_time), 0);
    EXPECT_EQ(b.jobs().size(), 1u);  // the front end took this job, made none of its own

    const std::string out = b.work / "restored";
    fs::create_directory(out);
    auto rr = qortest::run(b.db.env.inst.program("qorrestore"), {"-omessagedev", "/dev/null", "-p", out, b.volume});
    ASSERT_EQ(rr.status, 0) << rr.err;
    EXPECT_TRUE(qortest::tree_differences(b.tree, out, false).empty());
}

TEST(BackupLauncher, AQueuedChangedDefinitionWaitsAsATemporaryOneUntilTheBackgroundRunStartsIt) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    BackupDefinition def = b.stored("weekly");
    const std::int32_t number = def.number();
    launchtest::StandIn daemon(b.db.env.inst / "skedd", b.work / "hangups");
    ASSERT_EQ(write_scheduler_record(b.db.c, daemon.pid, this_host().c_str()), 0);

    def.include = "sub/*";  // unsaved: the screen's definition is changed
    def.changed = true;
    const auto record_before = def.record;
    std::int32_t job = -1;
    ASSERT_EQ(kvldumprun(nullptr, kQueueJob, def, job), 0);
    EXPECT_TRUE(qortest::soon([&] { return daemon.hangups() == 1; }));
    // The screen keeps its definition, still changed.
    EXPECT_EQ(def.record, record_before);
    EXPECT_EQ(def.saved_name, "weekly");
    EXPECT_TRUE(def.changed);

    ASSERT_EQ(b.jobs().size(), 1u);
    Rec r = job_of(b, job);
    EXPECT_EQ(word(r, R::job::state), kQueued);
    EXPECT_EQ(word(r, R::job::pending), kPending);
    EXPECT_EQ(word(r, R::job::start_time), 0);
    EXPECT_EQ(word(r, R::job::kind), kBackupRun);
    EXPECT_EQ(word(r, jobrec::word7), -1);
    EXPECT_EQ(jobrec::name.str(r.data()), "");  // changed: no name
    EXPECT_EQ(b.job_switches(job), (std::map<int, std::string>{{kRunHostSwitch, this_host()}}));
    const std::int32_t temp = word(r, jobrec::definition);
    ASSERT_NE(temp, number);
    auto t = b.read(temp);
    ASSERT_TRUE(t);
    const std::string temp_name = bdefrec::name.str(t->record.data());
    EXPECT_EQ(temp_name.rfind("temp.", 0), 0u);
    EXPECT_EQ(temp_name.back(), kTemporaryMark);
    EXPECT_EQ(bdefrec::perm_owner.get(t->record.data()), 1);
    EXPECT_EQ(t->include, "sub/*");
    auto original = b.read(number);
    ASSERT_TRUE(original);
    EXPECT_EQ(original->include, std::nullopt);  // the stored one as it was

    // The background runner: the temporary definition read and run, taking
    // over what was set aside for the job (a volume gone since).
    Rec aside(R::jobvol::kSize, 0);
    R::jobvol::job_id.set(aside.data(), job);
    R::jobvol::value.set(aside.data(), 999);
    ASSERT_EQ(kvldb_write_record(b.db.c, R::jobvol::kType, R::jobvol::kVersion, aside.data(), R::jobvol::kSize), 0);
    (void)kvldb_unlock_all(b.db.c);
    const int pid = kvldumprun(nullptr, kRunNow, *t, job);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(qortest::wait_child(pid, std::chrono::seconds(60)), 0);
    r = job_of(b, job);
    EXPECT_EQ(word(r, R::job::state), R::job::kCompleted);
    EXPECT_EQ(word(r, jobrec::definition), -1);
    EXPECT_EQ(word(r, R::job::pending), kNotPending);
    EXPECT_FALSE(b.read(temp));  // deleted before the command started
    EXPECT_TRUE(defstest::records_of(b.db.c, R::jobvol::kType, R::jobvol::kVersion, R::jobvol::kIndex, job,
                                     R::jobvol::kSize)
                    .empty());
    const auto sw = b.job_switches(job);
    EXPECT_EQ(sw.at(77), this_host());  // the restore defaults
    EXPECT_EQ(sw.at(90), b.tree);
    const std::string out = b.work / "restored";
    fs::create_directory(out);
    auto rr = qortest::run(b.db.env.inst.program("qorrestore"), {"-omessagedev", "/dev/null", "-p", out, b.volume});
    ASSERT_EQ(rr.status, 0) << rr.err;
    EXPECT_TRUE(fs::exists(out + "/sub/b"));
    EXPECT_FALSE(fs::exists(out + "/a"));
    EXPECT_EQ(daemon.hangups(), 1);
}

TEST(BackupLauncher, AFailedLaunchLeavesTheStoredDefinitionAndTheJobsAsTheyWere) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    shown.clear();
    set_error_box(record_box);
    BackupDefinition def = b.stored("daily");
    const std::int32_t number = def.number();

    // No scheduler has ever run: the wake-up fails, and the changed
    // definition's temporary copy and its job go again.
    def.include = "a";
    def.changed = true;
    const auto record_before = def.record;
    std::int32_t job = -1;
    EXPECT_EQ(kvldumprun(kScreen, kQueueJob, def, job), -1);
    EXPECT_EQ(def.record, record_before);
    EXPECT_EQ(def.saved_name, "daily");
    EXPECT_TRUE(b.jobs().empty());
    auto stored = b.read(number);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->include, std::nullopt);
    EXPECT_EQ(b.read(number + 1), std::nullopt);  // no temporary definition

    // Unchanged, the job stays queued for the daemon's next look.
    def.changed = false;
    job = -1;
    EXPECT_EQ(kvldumprun(kScreen, kQueueJob, def, job), -1);
    ASSERT_EQ(b.jobs().size(), 1u);
    EXPECT_EQ(word(job_of(b, job), R::job::pending), kPending);

    // Neither a device record nor a path: refused before anything is written.
    bdefrec::device_name.set(def.record.data(), "");
    job = -1;
    EXPECT_EQ(kvldumprun(kScreen, kPreviewNow, def, job), -1);
    EXPECT_EQ(b.jobs().size(), 1u);
    // A job that does not exist.
    job = 9999;
    EXPECT_EQ(kvldumprun(kScreen, kPreviewNow, def, job), -1);
    // Without a parent nothing is shown.
    EXPECT_EQ(kvldumprun(nullptr, kPreviewNow, def, job), -1);
    EXPECT_EQ(shown, (std::vector<int>{kMsgNoWakeup, kMsgNoWakeup, kMsgNoDevice, kMsgJobRecord}));
    set_error_box(nullptr);
}

// The volumes and devices set aside for a job become the run's volume list,
// device and premount list, and their records go; another job's stay, and
// a job without any leaves the definition as it was.
TEST(BackupLauncher, TheVolumesAndDevicesSetAsideForAJobBecomeItsRunsOwn) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    namespace jv = R::jobvol;
    constexpr int kVolumes = 130, kPremount = 75;
    const auto set_aside = [&](int type, std::int32_t job, std::int32_t value) {
        Rec r(jv::kSize, 0);
        jv::job_id.set(r.data(), job);
        jv::value.set(r.data(), value);
        ASSERT_EQ(kvldb_write_record(b.db.c, type, jv::kVersion, r.data(), static_cast<int>(r.size())), 0);
    };
    for (std::int32_t v : {9, 5}) set_aside(jv::kType, 40, v);
    for (std::int32_t d : {7, 3}) set_aside(jv::kPremountType, 40, d);
    set_aside(jv::kType, 41, 6);
    (void)kvldb_unlock_all(b.db.c);
    BackupDefinition def = b.stored("pooled");
    changeswitchval(def.switches, kPremount, "*TAPE1", 0);
    const BackupDefinition before = def;

    take_mount_choices(b.db.c, def, 42);
    defstest::expect_same_switches(def.switches, before.switches);
    EXPECT_EQ(def.record, before.record);

    take_mount_choices(b.db.c, def, 40);
    (void)kvldb_unlock_all(b.db.c);
    const auto values = [&](int code) {
        std::vector<std::string> out;
        for (int i = 0; i < getnumswitchvals(def.switches, code); ++i) out.push_back(*getswitchval(def.switches, code, i));
        return out;
    };
    EXPECT_EQ(values(kVolumes), (std::vector<std::string>{"5", "9"}));
    EXPECT_EQ(bdefrec::device_id.get(def.record.data()), 3);
    EXPECT_EQ(values(kPremount), (std::vector<std::string>{"7"}));
    for (int type : {jv::kType, jv::kPremountType})
        EXPECT_TRUE(defstest::records_of(b.db.c, type, jv::kVersion, type + 1, 40, jv::kSize).empty());
    EXPECT_EQ(defstest::records_of(b.db.c, jv::kType, jv::kVersion, jv::kIndex, 41, jv::kSize).size(), 1u);
}
