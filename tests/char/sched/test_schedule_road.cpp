// The scheduler daemon, the background runner and the backup command
// together: queued backups run unattended, once, and their job records say
// how they ended.
// qor-test-class: slow
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <thread>
#include <string>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/switchset.h"
#include "char/defs/texts.h"
#include "char/defs/restoredef.h"
#include "char/launch/dumprun.h"
#include "char/launch/jobs.h"
#include "char/launch/ldjobs.h"
#include "char/launch/loadrun.h"
#include "tests/char/sched/skedd_run.h"
#include "tests/char/ui/uirun.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;
using namespace qor::defs;
using skeddtest::Install;
namespace job = qor::db::rec::job;

namespace {

struct Road : Install {
    qortest::TempDir work{"qorsched"};
    std::string tree = work / "tree";
    bool up = false;

    Road() {
        initmessages();
        set_date_order(1);
        for (const char* f : {"a", "sub/b"}) qortest::make_file(tree + "/" + f, 3000);
        if (!made || start().status != 0 || !connect()) return;
        up = qortest::soon([&] { return scheduler_pid() > 1; });
        daemon = scheduler_pid();
    }
    // A stored definition of the tree onto `volume`.
    BackupDefinition stored(const std::string& name, const std::string& volume) {
        BackupDefinition def;
        def.connection = c;
        def.set_number(-1);
        EXPECT_EQ(kvlinitdump(0, def), 0);
        bdefrec::name.set(def.record.data(), name);
        bdefrec::device_id.set(def.record.data(), job::kDiskFile);
        bdefrec::device_name.set(def.record.data(), volume);
        bdefrec::kind.set(def.record.data(), 1);
        changeswitchval(def.switches, code::start_directory, tree, 0);
        offswitch(def.switches, code::index_file);
        changeswitchval(def.switches, 65, "/dev/null", 0);
        EXPECT_EQ(kvlwrtdump(c, def), 0);
        (void)kvldb_unlock_all(c);
        return def;
    }
    std::int32_t queue(BackupDefinition& def) {
        std::int32_t id = -1;
        EXPECT_EQ(qor::launch::kvldumprun(nullptr, qor::launch::kQueueJob, def, id), 0);
        return id;
    }
    std::int32_t state(std::int32_t id) { return job::state.get(job_record(id).data()); }
    // A backup of the tree with an index, run through the scheduler to its end.
    std::int32_t indexed_backup(const std::string& name) {
        BackupDefinition def = stored(name, work / (name + ".vol"));
        changeswitchval(def.switches, code::index_file, work / (name + ".idx"), 0);
        EXPECT_EQ(kvlwrtdump(c, def), 0);
        (void)kvldb_unlock_all(c);
        const std::int32_t id = queue(def);
        EXPECT_TRUE(qortest::soon([&] { return state(id) == job::kCompleted; }, std::chrono::seconds(30))) << runlog();
        return id;
    }
    // A finished run as the restore screens choose it.
    qor::launch::ChosenBackup chosen(std::int32_t id) {
        qor::launch::ChosenBackup b;
        b.job_id = id;
        b.start = job::start_time.get(job_record(id).data());
        std::string text;
        if (qor::launch::read_job_switch(c, id, 87, text)) b.index = text;
        if (qor::launch::read_job_switch(c, id, 90, text)) b.base = text.size() > 1 ? text + "/" : text;
        if (qor::launch::read_job_switch(c, id, 200, text)) b.encryption = text;
        return b;
    }
    std::string runlog() const { return qortest::read_file(inst / "log/schedrun.log"); }
    // The restore jobs stored so far, in id order.
    std::vector<std::int32_t> restore_jobs() {
        std::vector<std::vector<std::uint8_t>> all;
        (void)dbtest::fetch_all(c, job::kType, job::kVersion, qor::db::index_condition(job::kIdIndex, {}), job::kSize,
                                all);
        std::vector<std::int32_t> ids;
        for (const auto& rec : all)
            if (job::kind.get(rec.data()) == qor::launch::kRestoreJob) ids.push_back(job::job_id.get(rec.data()));
        return ids;
    }
};

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(ScheduleRoad, AQueuedBackupRunsOnceAndEndsCompleted) {
    Road r;
    ASSERT_TRUE(r.up) << r.log();
    BackupDefinition def = r.stored("nightly", r.work / "out.vol");
    const std::int32_t id = r.queue(def);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(qortest::soon([&] { return r.state(id) == job::kCompleted; }, std::chrono::seconds(60)))
        << r.log() << r.runlog();
    EXPECT_EQ(job::pending.get(r.job_record(id).data()), -1);
    EXPECT_EQ(count(r.runlog(), "start backup"), 1) << r.runlog();

    // The volume holds the tree.
    const std::string out = r.work / "restored";
    fs::create_directory(out);
    auto rr = qortest::run(r.inst.program("qorrestore"), {"-omessagedev", "/dev/null", "-p", out, r.work / "out.vol"});
    ASSERT_EQ(rr.status, 0) << rr.err;
    EXPECT_TRUE(fs::exists(out + "/sub/b"));

    // A wake-up later does not run it again.
    ASSERT_EQ(::kill(r.daemon, SIGHUP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(count(r.runlog(), "start backup"), 1);
}

TEST(ScheduleRoad, AQueuedBackupWhoseEngineIsKilledEndsFailed) {
    Road r;
    ASSERT_TRUE(r.up) << r.log();
    // A named pipe no one reads: the engine waits on it until it is killed.
    const std::string pipe = r.work / "pipe.vol";
    qortest::make_fifo(pipe);
    BackupDefinition def = r.stored("stuck", pipe);
    const std::int32_t id = r.queue(def);
    ASSERT_GT(id, 0);
    pid_t engine = -1;
    ASSERT_TRUE(qortest::soon(
        [&] {
            const auto front = job::origin_run_id.get(r.job_record(id).data());
            if (front < 2) return false;
            const auto engines = qortest::children_named(front, "qorddisk");
            if (engines.empty()) return false;
            engine = engines[0];
            return true;
        },
        std::chrono::seconds(60)))
        << r.runlog();
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    EXPECT_TRUE(qortest::soon([&] { return r.state(id) == job::kFailed; }, std::chrono::seconds(30)))
        << "state " << r.state(id);
}

TEST(ScheduleRoad, ARestoreOfOrderGroupOneStartsWhenTheBackupOfGroupZeroHasEnded) {
    Road r;
    ASSERT_TRUE(r.up) << r.log();
    BackupDefinition first = r.stored("first", r.work / "one.vol");
    const std::int32_t done = r.queue(first);
    ASSERT_TRUE(qortest::soon([&] { return r.state(done) == job::kCompleted; }, std::chrono::seconds(60)))
        << r.runlog();

    // Both are queued while the daemon is held, so that one collection takes
    // them: a backup onto a pipe no one reads yet, and a restore of the
    // first backup in order group 1.
    const std::string pipe = r.work / "two.vol", out = r.work / "out";
    qortest::make_fifo(pipe);
    fs::create_directory(out);
    ASSERT_EQ(::kill(r.daemon, SIGSTOP), 0);
    BackupDefinition second = r.stored("second", pipe);
    const std::int32_t backup = r.queue(second);
    ASSERT_EQ(kvlinitload(0, r.c, done), 0);
    changeswitchval(loadswitches, 90, out, 0);
    kvldumpfile.device = job::kDiskFile;
    (void)kvldb_unlock_all(r.c);
    std::int32_t restore = -1;
    EXPECT_EQ(qor::launch::kvlloadrun(nullptr, qor::launch::kFirstPendingMode, 0, -1, restore, done), -1);
    ASSERT_GT(restore, 0);
    auto rec = r.job_record(restore);
    jobrec::order_group.set(rec.data(), 1);
    auto key = key_of({restore});
    ASSERT_EQ(kvldb_modify_record(r.c, job::kType, job::kVersion, job::kIdIndex, key.data(),
                                  static_cast<int>(key.size()), rec.data(), static_cast<int>(rec.size())),
              0);
    (void)kvldb_unlock_all(r.c);
    ASSERT_EQ(::kill(r.daemon, SIGCONT), 0);

    // The backup waits on its pipe: the restore does not start.
    ASSERT_TRUE(qortest::soon([&] { return job::origin_run_id.get(r.job_record(backup).data()) > 1; },
                              std::chrono::seconds(30)))
        << r.runlog();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(r.state(restore), 12) << r.runlog();
    const int reader = ::open(pipe.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    char buf[65536];
    while (::read(reader, buf, sizeof buf) > 0) {
    }
    ::close(reader);
    ASSERT_TRUE(qortest::soon([&] { return r.state(backup) == job::kCompleted; }, std::chrono::seconds(60)));
    ASSERT_TRUE(qortest::soon([&] { return r.state(restore) == job::kCompleted; }, std::chrono::seconds(60)))
        << "state " << r.state(restore) << r.runlog();
    EXPECT_TRUE(qortest::tree_differences(r.tree, out, false).empty());
}

// The execute dialog through a terminal over the chosen runs, with the
// restore directory and template rows given to the opener.
uitest::Menu execute(Road& r, const std::vector<qor::launch::ChosenBackup>& runs, const std::string& words) {
    std::string args = " execute " + words;
    for (const auto& b : runs) args += " " + std::to_string(b.job_id);
    return uitest::Menu(r.inst, args, "", QOR_LDOPENER);
}

// A copy of a directory's files that keeps their modification times, as a
// restore gives them back.
void keep_copy(const std::string& from, const std::string& to) {
    fs::copy(from, to, fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(from))
        if (e.is_regular_file()) fs::last_write_time(to / fs::relative(e.path(), from), e.last_write_time());
}

// The six date fields of the dialog, in date order 1, set to `when`.
void type_moment(uitest::Menu& m, std::time_t when) {
    std::tm tm{};
    (void)localtime_r(&when, &tm);
    for (const int v : {tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec}) {
        char two[3];
        std::snprintf(two, sizeof two, "%02d", v);
        m.t().keys({"Tab"});
        uitest::retype_pair(m, two);
    }
}

// Three indexed backups of a changing tree; one directory of the second,
// restored now from the execute dialog, equals that backup's version, and
// nothing else is restored.
TEST(ScheduleRoad, ADirectoryOfTheSecondOfThreeBackupsRestoresNow) {
    Road r;
    ASSERT_TRUE(r.up) << r.log();
    const std::string second_sub = r.work / "second_sub";
    std::vector<qor::launch::ChosenBackup> runs;
    for (int i = 0; i < 3; ++i) {
        qortest::make_file(r.tree + "/sub/b", 3000 + 100 * static_cast<std::size_t>(i));
        qortest::make_file(r.tree + "/sub/v" + std::to_string(i), 500);
        runs.push_back(r.chosen(r.indexed_backup("run" + std::to_string(i))));
        if (i == 1) keep_copy(r.tree + "/sub", second_sub);
    }
    ASSERT_TRUE(runs[1].index && runs[1].base) << r.runlog();
    const std::string target = r.work / "target";
    fs::create_directory(target);
    uitest::Menu m = execute(r, runs, "-d " + target + " -t " + *runs[1].index + " " + r.tree + "/sub/# " + *runs[1].base);
    ASSERT_TRUE(m.shows("-Run the restore-")) << m.t().screen() << qortest::read_file(r.inst / "stderr");
    m.t().keys({"Enter"});
    // One job: its status screen follows it to the end.
    ASSERT_TRUE(m.shows("Completed", std::chrono::seconds(60))) << m.t().screen() << r.runlog() << r.log();
    const auto jobs = r.restore_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    const auto rec = r.job_record(jobs[0]);
    EXPECT_EQ(job::state.get(rec.data()), job::kCompleted);
    EXPECT_EQ(job::launcher_word.get(rec.data()), runs[1].job_id);
    EXPECT_EQ(jobrec::order_group.get(rec.data()), 0);
    const std::string restored = target + r.tree;
    const auto differences = qortest::tree_differences(second_sub, restored + "/sub", false);
    EXPECT_TRUE(differences.empty()) << differences.front();
    EXPECT_FALSE(fs::exists(restored + "/a"));
    EXPECT_FALSE(fs::exists(restored + "/sub/v2"));
    EXPECT_EQ(count(r.runlog(), "start restore"), 1) << r.runlog();
}

// Three indexed backups of a file that changes each time: a group marked
// newest leaves the newest version on disk, one marked oldest the oldest,
// though every run holds the file and the restores replace existing files.
TEST(ScheduleRoad, TheNewestOrTheOldestOfThreeVersionsIsTheOneLeftOnDisk) {
    Road r;
    ASSERT_TRUE(r.up) << r.log();
    std::vector<qor::launch::ChosenBackup> runs;
    std::vector<std::string> versions;
    for (int i = 0; i < 3; ++i) {
        versions.push_back("version " + std::to_string(i) + std::string(100 * static_cast<std::size_t>(i + 1), 'x'));
        qortest::write_file(r.tree + "/sub/b", versions.back());
        runs.push_back(r.chosen(r.indexed_backup("run" + std::to_string(i))));
        ASSERT_TRUE(runs.back().index) << r.runlog();
    }
    const struct {
        const char* key;
        std::size_t version;
    } cases[] = {{"<M", 2}, {"<O", 0}};
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string target = r.work / ("target" + std::string(c.key + 1));
        fs::create_directory(target);
        uitest::Menu m = execute(r, runs, "-d " + target + " -t '" + c.key + "' " + r.tree + "/sub/# /");
        ASSERT_TRUE(m.shows("-Run the restore-")) << m.t().screen() << qortest::read_file(r.inst / "stderr");
        m.t().keys({"Enter"});
        ASSERT_TRUE(m.shows("Job Monitor")) << m.t().screen();
        std::vector<std::int32_t> jobs;
        ASSERT_TRUE(qortest::soon(
            [&] {
                jobs = r.restore_jobs();
                if (jobs.size() != before + 3) return false;
                for (std::size_t j = before; j < jobs.size(); ++j)
                    if (r.state(jobs[j]) != job::kCompleted) return false;
                return true;
            },
            std::chrono::seconds(90)))
            << r.runlog() << r.log();
        before = jobs.size();
        EXPECT_EQ(qortest::read_file(target + r.tree + "/sub/b"), versions[c.version]);
    }
}

// Queued from the dialog for a minute later, the restore waits, then runs
// once.
TEST(ScheduleRoad, ARestoreQueuedForAMinuteLaterRunsOnce) {
    Road r;
    ASSERT_TRUE(r.up) << r.log();
    const std::vector<qor::launch::ChosenBackup> runs{r.chosen(r.indexed_backup("only"))};
    const std::string target = r.work / "target";
    fs::create_directory(target);
    uitest::Menu m = execute(r, runs, "-d " + target);
    ASSERT_TRUE(m.shows("-Run the restore-")) << m.t().screen() << qortest::read_file(r.inst / "stderr");
    m.t().type("A");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("Date and time:")) << m.t().screen();
    const std::time_t at = std::time(nullptr) + 60;
    type_moment(m, at);
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Run the restore-")) << m.t().screen();
    std::vector<std::int32_t> jobs;
    ASSERT_TRUE(qortest::soon([&] { return (jobs = r.restore_jobs()).size() == 1; })) << m.t().screen();
    const std::int32_t id = jobs[0];
    EXPECT_EQ(r.state(id), qor::launch::kQueuedLater);
    EXPECT_EQ(job::start_time.get(r.job_record(id).data()), static_cast<std::int32_t>(at));
    std::this_thread::sleep_for(std::chrono::seconds(30));
    EXPECT_EQ(r.state(id), qor::launch::kQueuedLater) << r.runlog();
    ASSERT_TRUE(qortest::soon([&] { return r.state(id) == job::kCompleted; }, std::chrono::seconds(70)))
        << "state " << r.state(id) << r.runlog() << r.log();
    EXPECT_GE(std::time(nullptr), at);
    EXPECT_TRUE(qortest::tree_differences(r.tree, target + r.tree, false).empty());
    ASSERT_EQ(::kill(r.daemon, SIGHUP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(count(r.runlog(), "start restore"), 1) << r.runlog();
}
