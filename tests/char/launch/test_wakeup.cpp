// The scheduler daemon's wake-up: found through the scheduler record,
// signalled here or through the agent of its host, and only when the pid is
// the install directory's scheduler daemon.
#include "char/launch/wakeup.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "char/defs/backupdef.h"
#include "common/rio.h"
#include "tests/char/defs/defstest.h"
#include "tests/char/launch/standin.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/xinetd.h"

namespace fs = std::filesystem;
using qor::launch::kvlsigback;
using qor::launch::write_scheduler_record;

using Sleeper = launchtest::StandIn;

TEST(Wakeup, FindsTheDaemonThroughItsRecordAndSignalsOnlyTheSchedulerDaemon) {
    defstest::Connected db;
    ASSERT_TRUE(db.ok());
    qortest::Xinetd agent(db.env.inst, {{"rqorio", "", {}, {}}});
    qor::rio::set_reports(false);
    const std::string skedd = db.env.inst / "skedd";
    const std::string other = db.env.inst / "notskedd";

    EXPECT_EQ(kvlsigback(db.c), 1000000);  // no daemon has ever run

    Sleeper daemon(skedd, db.env.inst / "daemon.count");
    Sleeper stranger(other, db.env.inst / "stranger.count");
    const std::string here = qor::defs::this_host();
    struct Case {
        std::int32_t pid;
        std::string host;
        int result;
        int daemon_hangups, stranger_hangups;  // counted so far
    };
    const Case cases[] = {
        {-1, here, 0, 0, 0},                   // the daemon ended: nothing is sent
        {daemon.pid, here, 0, 1, 0},           // signalled here
        {daemon.pid, "localhost", 0, 2, 0},    // another host: through its agent
        {stranger.pid, here, -1, 2, 0},        // not the scheduler daemon: refused here and by the agent
        {stranger.pid, "localhost", -1, 2, 0},
        {999999, here, -1, 2, 0},              // a stale pid
        {daemon.pid, "nosuchhost.invalid", -1, 2, 0},  // no agent there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pid) + "@" + c.host);
        ASSERT_EQ(write_scheduler_record(db.c, c.pid, c.host.c_str()), 0);
        EXPECT_EQ(kvlsigback(db.c), c.result);
        EXPECT_TRUE(qortest::soon([&] { return daemon.hangups() >= c.daemon_hangups; }));
        usleep(200000);
        EXPECT_EQ(daemon.hangups(), c.daemon_hangups);
        EXPECT_EQ(stranger.hangups(), c.stranger_hangups);
    }
    qor::rio::set_reports(true);
}
