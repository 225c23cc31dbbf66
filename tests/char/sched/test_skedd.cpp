// qor-test-class: slow
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "char/defs/schedule.h"
#include "char/sched/table.h"
#include "tests/char/sched/skedd_run.h"

using namespace std::chrono_literals;
using skeddtest::Install;
using skeddtest::show;
namespace job = qor::db::rec::job;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The current local minute as hh:mm.
std::string this_minute() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[8];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

}  // namespace

TEST(Skedd, InitOnlyHoldsTheDatabaseAndASecondDaemonIsRefused) {
    Install in;
    ASSERT_TRUE(in.made);
    auto bad = in.start({"-bogus"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(has(bad.out, "unknown argument -bogus")) << bad.out;
    EXPECT_LT(in.segment_in_file(), 0);

    // The switch in any case: the database goes in service, nothing else.
    auto r = in.start({"-initOnly"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "skedd is now starting.")) << r.out;
    ASSERT_TRUE(qortest::soon([&] { return in.logged_pid() > 0; }));
    in.daemon = in.logged_pid();
    // The warning follows the start line once the database is in service.
    EXPECT_TRUE(qortest::soon([&] { return has(in.log(), "Warning, started with -initonly switch"); })) << in.log();
    const std::int32_t segment = in.segment_in_file();
    EXPECT_GE(segment, 0);
    ASSERT_TRUE(in.connect());
    EXPECT_EQ(in.scheduler_pid(), -99);  // no scheduler record

    auto second = in.start();
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(has(second.out, "Database already initialized.  This means either skedd is already\n")) << second.out;
    EXPECT_TRUE(has(second.out, "The id of skedd's shared memory is " + std::to_string(segment) + "\n"));
    EXPECT_TRUE(skeddtest::alive(in.daemon));
    EXPECT_EQ(in.segment_in_file(), segment);

    (void)kvldb_close(in.c);
    in.c = -1;
    dbtest::reap_servers();
    ASSERT_TRUE(in.stop());
    EXPECT_TRUE(has(in.log(), "Backup Scheduler Daemon Ended at"));
    EXPECT_LT(in.segment_in_file(), 0);
}

TEST(Skedd, DueWorkIsHandedOverOnceAndAWakeUpBringsNewJobs) {
    Install in;
    ASSERT_TRUE(in.made);
    in.stand_in_runner();

    // Work made while no daemon ran: a job queued for now, one for an hour
    // from now, and schedule entries of this minute that came after the
    // last collection (a daemon started later catches up on them), one of
    // them on a held schedule.
    std::int32_t queued = 0, later = 0;
    {
        dbtest::ServiceGuard guard;
        ASSERT_EQ(kvldb_init_db(1, (in.inst / "db").c_str(), nullptr), 0);
        ASSERT_TRUE(in.connect());
        ASSERT_EQ(qor::sched::write_lastrun(in.c, std::time(nullptr) - 120), 0);
        (void)kvldb_unlock_all(in.c);
        const auto now = static_cast<std::int32_t>(std::time(nullptr));
        queued = in.queue_job(5, 1, 0);
        later = in.queue_job(6, 1, now + 3600);
        const int daily = skeddtest::write_schedule(in.c, qor::defs::kDaily, "daily");
        const std::string minute = this_minute();
        skeddtest::write_row(in.c, daily, 0, minute.c_str(), 12, 0);
        skeddtest::write_row(in.c, daily, 0, minute.c_str(), -7, 1, 1);
        const int held = skeddtest::write_schedule(in.c, qor::defs::kDaily, "held", 0, "", 1);
        skeddtest::write_row(in.c, held, 0, minute.c_str(), 13, 0);
        (void)kvldb_close(in.c);
        in.c = -1;
        dbtest::reap_servers();
    }
    ASSERT_EQ(in.start().status, 0);
    ASSERT_TRUE(in.connect());
    ASSERT_TRUE(qortest::soon([&] { return in.scheduler_pid() > 1; }));
    in.daemon = in.scheduler_pid();
    (void)in.start();  // refused: the running daemon is untouched
    EXPECT_TRUE(skeddtest::alive(in.daemon));

    ASSERT_TRUE(qortest::soon([&] { return in.taken().size() == 1; }, 15s)) << in.log();
    EXPECT_EQ(show(in.taken()[0]), (std::vector<std::string>{
                                       "0 5 -1 -1 0 " + std::to_string(queued) + " 1 2",
                                       "0 12 0 0 0 -1 1 2",
                                       "1 7 0 0 1 -1 5 2",
                                   }));
    EXPECT_EQ(job::pending.get(in.job_record(queued).data()), -1);
    EXPECT_EQ(job::pending.get(in.job_record(later).data()), -2);

    // A job queued while the daemon pauses after the hand-over, and a
    // wake-up that arrives then, are not lost; the entries do not come again.
    const std::int32_t next = in.queue_job(8, 3, 0, 2);
    ASSERT_EQ(::kill(in.daemon, SIGHUP), 0);
    ASSERT_TRUE(qortest::soon([&] { return in.taken().size() == 2; }, 25s)) << in.log();
    EXPECT_EQ(show(in.taken()[1]), (std::vector<std::string>{"2 8 -1 -1 0 " + std::to_string(next) + " 3 2"}));
    // Nor does an entry saved for this minute, already begun, run at the
    // wake-up that follows its save.
    std::this_thread::sleep_for(12s);
    const int saved = skeddtest::write_schedule(in.c, qor::defs::kDaily, "saved-late");
    skeddtest::write_row(in.c, saved, 0, this_minute().c_str(), 14, 0);
    ASSERT_EQ(::kill(in.daemon, SIGHUP), 0);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(in.taken().size(), 2u) << in.log();

    (void)kvldb_close(in.c);
    in.c = -1;
    dbtest::reap_servers();
    ASSERT_TRUE(in.stop());
    EXPECT_TRUE(has(in.log(), "Backup Scheduler Daemon Ended at"));
    // Put back in service, the database says that no daemon runs.
    {
        dbtest::ServiceGuard guard;
        ASSERT_EQ(kvldb_init_db(1, (in.inst / "db").c_str(), nullptr), 0);
        ASSERT_TRUE(in.connect());
        EXPECT_EQ(in.scheduler_pid(), -1) << in.log();
        (void)kvldb_close(in.c);
        in.c = -1;
        dbtest::reap_servers();
    }
}

TEST(Skedd, JobsOfAListNoRunnerTookAreMarkedFailed) {
    Install in;
    ASSERT_TRUE(in.made);
    in.stand_in_runner(3, false);
    ASSERT_EQ(in.start().status, 0);
    ASSERT_TRUE(in.connect());
    ASSERT_TRUE(qortest::soon([&] { return in.scheduler_pid() > 1; }));
    in.daemon = in.scheduler_pid();
    const std::int32_t queued = in.queue_job(5, 1, 0);
    ASSERT_EQ(::kill(in.daemon, SIGHUP), 0);
    ASSERT_TRUE(qortest::soon([&] { return job::state.get(in.job_record(queued).data()) == job::kFailed; }, 30s))
        << in.log();
    EXPECT_EQ(job::pending.get(in.job_record(queued).data()), -1);
    EXPECT_TRUE(has(in.log(), "skedrun ended with status 3 before it took the run list")) << in.log();
    EXPECT_TRUE(qortest::soon([&] { return ::access(in.list.c_str(), F_OK) != 0; }));
}
