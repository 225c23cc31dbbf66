// qor-test-class: slow
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "char/defs/dbsearch.h"
#include "char/defs/reclayouts.h"
#include "char/sched/runlist.h"
#include "char/sched/runner.h"
#include "tests/char/sched/skedd_run.h"

using namespace qor::sched;
using skeddtest::Install;
namespace sr = qor::defs::scriptrec;
namespace job = qor::db::rec::job;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A runner's install directory: the database in service (held by skedd
// -INITONLY), scripts run through a wrapper that notes each start and end
// and sets the script's status to its first word's number (a first word
// "silent" sets none).
struct RunnerInstall : Install {
    // Each early return leaves ready false, so a test must begin with ASSERT_TRUE(in.ready). The
    // process id is read from the log because the command that starts the daemon returns before
    // the daemon has necessarily logged it, and connect() comes last since it needs the database
    // in service.
    RunnerInstall() {
        if (!made || start({"-INITONLY"}).status != 0) return;
        if (!qortest::soon([&] { return logged_pid() > 0; })) return;
        daemon = logged_pid();
        const std::string wrapper = inst / "EXECSCRIPT";
        // After the shift, $# counts the words of the command, so script 7 with "1 fails" logs
        // "start 7 2:1 fails". The one-second sleep makes overlap visible: scripts started
        // together both log their start before either logs its end. The end line is written before
        // the status is set.
        qortest::write_file(wrapper,
                            "#!/bin/sh\n"
                            "id=$1; shift\n"
                            "echo \"start $id $#:$*\" >> \"$Qorvane/runs\"\n"
                            "sleep 1\n"
                            "echo \"end $id\" >> \"$Qorvane/runs\"\n"
                            "[ \"$1\" = silent ] && exit 0\n"
                            "exec \"$Qorvane/kvlsetstatus\" \"$id\" \"$1\"\n");
        ::chmod(wrapper.c_str(), 0755);
        ready = connect();
    }
    bool ready = false;

    // Stores a script record and returns its id, which is read from the same buffer after the
    // write has filled it in. The write is checked with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::int32_t script(const std::string& command) {
        std::vector<std::uint8_t> r(sr::kSize, 0);
        sr::status.set(r.data(), 99);
        sr::command.set(r.data(), command);
        EXPECT_EQ(kvldb_write_record(c, sr::kType, sr::kVersion, r.data(), static_cast<int>(r.size())), 0);
        (void)kvldb_unlock_all(c);
        return sr::id.get(r.data());
    }
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        std::istringstream in(qortest::read_file(inst / "runs"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Works on a copy of opt, so the longer limit of 60 seconds holds for this run only.
    qortest::RunResult runner() {
        qortest::RunOptions o = opt;
        o.timeout = std::chrono::seconds(60);
        return qortest::run(inst / "skedrun", {}, o);
    }
    std::string runlog() const { return qortest::read_file(inst / "log/schedrun.log"); }
};

// The sixth value, -1, stands where an item made from a queued job carries the id of its job
// record.
RunItem script_item(std::int32_t order, std::int32_t id, std::int32_t dependency = 0, std::int32_t run_time = 0) {
    return {order, id, run_time, 0, dependency, -1, kItemScript, kItemPending};
}

}  // namespace

TEST(Skedrun, ArgumentsOfAScript) {
    // Spaces and commas both separate words, and several in a row count as one, so no empty
    // argument appears between "two" and "three".
    EXPECT_EQ(script_arguments("/bin/sh", "/i/EXECSCRIPT", 7, "one,two  three"),
              (std::vector<std::string>{"/bin/sh", "/i/EXECSCRIPT", "7", "one", "two", "three"}));
    // Index 3 is the first word of the command, after the shell, the wrapper and the id. The
    // leading space and comma are skipped, while the semicolon is an ordinary character and stays
    // in the word.
    EXPECT_EQ(script_arguments("/bin/sh", "/i/EXECSCRIPT", 7, " ,;rm -rf $HOME; ")[3], ";rm");
    // A word of 1500 characters is cut to 1023.
    EXPECT_EQ(script_arguments("/bin/sh", "w", 1, std::string(1500, 'x'))[3].size(), 1023u);
}

TEST(Skedrun, OrderGroupsRunInTurnAndDependantsOfAFailureAreSkipped) {
    RunnerInstall in;
    ASSERT_TRUE(in.ready);
    // The comma in "0,b" is a separator too, so this script logs the words "0 b".
    const std::int32_t a = in.script("0 a"), b = in.script("0,b"), c = in.script("0 c");
    const std::int32_t fail = in.script("1 fails"), dep = in.script("0 dependant"), dep2 = in.script("0 chained");
    const std::int32_t never = in.script("0 never");
    // The list is deliberately out of order, so running it from top to bottom would fail the
    // checks below. Dependency 1 marks a dependant and is not the order number of the item it
    // waits for: the next test uses the same value behind an item of order 0. The item of order
    // 10000 is expected not to run at all.
    ASSERT_EQ(write_runlist(in.list, {script_item(5, a), script_item(0, b), script_item(5, c),
                                      script_item(10000, never), script_item(1, fail, 0, 1),
                                      script_item(2, dep, 1, 1), script_item(3, dep2, 1, 1)}),
              0);
    auto r = in.runner();
    // A failed script does not make the runner itself fail; the status stays 0.
    EXPECT_EQ(r.status, 0) << in.runlog();
    const auto runs = in.runs();
    // Gives the position of a line in the run log. A line that is absent gets runs.size(), which
    // lies behind every line present.
    auto at = [&](const std::string& line) { return std::find(runs.begin(), runs.end(), line) - runs.begin(); };
    const auto id = [](std::int32_t v) { return std::to_string(v); };
    // Group 0 ends before group 1 starts; both items of group 5 run together.
    EXPECT_LT(at("end " + id(b)), at("start " + id(fail) + " 2:1 fails"));
    EXPECT_LT(at("end " + id(fail)), at("start " + id(a) + " 2:0 a"));
    // Script c starts before a ends, which shows that the two overlap; the wrapper's sleep leaves
    // time for this.
    EXPECT_LT(at("start " + id(c) + " 2:0 c"), at("end " + id(a)));
    EXPECT_EQ(at("start " + id(b) + " 2:0 b"), 0);
    EXPECT_EQ(runs.size(), 8u) << qortest::read_file(in.inst / "runs");  // a, b, c and fails: never and the dependants do not run
    // The space after the id keeps one id from matching a longer one: "start 1 " is not found in
    // "start 12 2:0 a".
    for (std::int32_t skipped : {dep, dep2, never})
        for (const auto& l : runs) EXPECT_FALSE(has(l, "start " + id(skipped) + " ")) << l;
    // The runner removes the list it has taken.
    EXPECT_NE(::access(in.list.c_str(), F_OK), 0);
    EXPECT_TRUE(has(in.runlog(), "start backup script"));
}

TEST(Skedrun, AScriptThatNeverReportsIsNoSuccessForItsDependant) {
    RunnerInstall in;
    ASSERT_TRUE(in.ready);
    // Its last run succeeded: this run must not inherit that.
    const std::int32_t silent = in.script("silent"), dep = in.script("0 dependant");
    {
        std::vector<std::uint8_t> r(sr::kSize);
        ASSERT_EQ(qor::defs::first_record(in.c, sr::kType, sr::kVersion, sr::kIndex, qor::defs::key_of({silent}), true, r),
                  0);
        // script() stored 99, so the record is rewritten with 0, the value of a successful run,
        // before the runner sees it.
        sr::status.set(r.data(), 0);
        const auto key = qor::defs::key_of({silent});
        ASSERT_EQ(kvldb_modify_record(in.c, sr::kType, sr::kVersion, sr::kIndex, key.data(), static_cast<int>(key.size()),
                                      r.data(), static_cast<int>(r.size())),
                  0);
        (void)kvldb_unlock_all(in.c);
    }
    ASSERT_EQ(write_runlist(in.list, {script_item(0, silent, 0, 1), script_item(1, dep, 1, 1)}), 0);
    auto r = in.runner();
    EXPECT_EQ(r.status, 0) << in.runlog();
    for (const auto& l : in.runs()) EXPECT_FALSE(has(l, "start " + std::to_string(dep) + " ")) << l;
    std::vector<std::uint8_t> rec(sr::kSize);
    ASSERT_EQ(qor::defs::first_record(in.c, sr::kType, sr::kVersion, sr::kIndex, qor::defs::key_of({silent}), false, rec),
              0);
    // The wrapper sets nothing for "silent", so this value comes from the runner, which has
    // replaced the old 0.
    EXPECT_EQ(sr::status.get(rec.data()), sr::kNotReported);
}

TEST(Skedrun, AQueuedJobThatCannotStartIsMarkedFailed) {
    RunnerInstall in;
    ASSERT_TRUE(in.ready);
    // The id of the job record goes into the item below, which is how the runner knows which
    // queued job to mark as failed.
    const std::int32_t queued = in.queue_job(4242, kItemBackup, 0);
    ASSERT_EQ(write_runlist(in.list, {{0, 4242, -1, -1, 0, queued, kItemBackup, kItemPending}}), 0);
    EXPECT_EQ(in.runner().status, 0);
    EXPECT_TRUE(has(in.runlog(), ", error on dump id 4242 :: db error with icc = 1000000")) << in.runlog();
    EXPECT_EQ(job::state.get(in.job_record(queued).data()), job::kFailed);

    // No list: one line and status 1.
    EXPECT_EQ(in.runner().status, kRunnerNoList);
    // Error 2 is ENOENT: the first run has already removed the list.
    EXPECT_TRUE(has(in.runlog(), "Open on skeddexec failed, err=2"));
}
