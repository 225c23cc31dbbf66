// qor-test-class: slow
// The README's steps for rebuilding the database in place, run as written.
#include <gtest/gtest.h>

#include <string>

#include "tests/char/sched/skedd_run.h"

using skeddtest::Install;

namespace {

// Each row starts with a record's type, version, index and size and ends with its key length, in
// line with the calls in the test below. A kind missing from this list would escape the comparison
// of old and rebuilt database.
dbtest::Records every_record(int c) {
    return dbtest::snapshot(c, {{dbtest::kVolType, dbtest::kVolVersion, 48, dbtest::kVolSize, 0, 4},
                                {28, 0, 29, 12, 0, 12},
                                {56, 0, 54, 416, 0, 4},
                                {61, 0, 62, 42, 0, 4},
                                {26, 0, 27, 8, 0, 4}});
}

}  // namespace

TEST(RebuildSteps, TheReadmeStepsPutTheSameRecordsInService) {
    Install in;
    ASSERT_TRUE(in.made);
    // A database that served: the daemon wrote its records, users theirs.
    ASSERT_EQ(in.start().status, 0);
    ASSERT_TRUE(qortest::soon([&] { return in.logged_pid() > 0; }));
    in.daemon = in.logged_pid();
    // The logged pid alone does not show that the daemon serves. The wait ends when a connection
    // works and the scheduler record names that same process.
    ASSERT_TRUE(qortest::soon([&] { return in.connect() && in.scheduler_pid() == in.daemon; }));
    std::vector<std::int32_t> vols;
    for (int i = 0; i < 200; ++i) {
        auto v = dbtest::volume(i % 3, "V" + std::to_string(i));
        ASSERT_EQ(kvldb_write_record(in.c, dbtest::kVolType, dbtest::kVolVersion, v.data(), dbtest::kVolSize), 0);
        vols.push_back(dbtest::word(v, 0));
    }
    for (int i = 0; i < 60; ++i) {
        // Sixty different months from 2030 to 2034, so no two holidays share a date.
        auto h = dbtest::holiday(2030 + i / 12, i % 12, 1 + i % 27);
        ASSERT_EQ(kvldb_write_record(in.c, 28, 0, h.data(), 12), 0);
    }
    (void)kvldb_unlock_all(in.c);
    // Deletes indexes 0, 5, up to 195: 40 of the 200 volumes, which leaves 160. The rebuild thus
    // meets a file with deleted records in it.
    for (std::size_t i = 0; i < vols.size(); i += 5)
        ASSERT_EQ(kvldb_delete_record(in.c, dbtest::kVolType, dbtest::kVolVersion, 48, dbtest::host32(vols[i]).data(), 4), 0);
    std::vector<std::vector<std::uint8_t>> admin;
    ASSERT_EQ(dbtest::fetch_all(in.c, 56, 0, qor::db::index_condition(54, {}), 416, admin), 0);
    ASSERT_EQ(admin.size(), 1u);
    qor::layout::put_i32(&admin[0][4], 7);
    // The key is the record's first four bytes. The change above starts at byte 4, so one buffer
    // can serve as both key and new content.
    ASSERT_EQ(kvldb_modify_record(in.c, 56, 0, 54, admin[0].data(), 4, admin[0].data(), 416), 0);
    (void)kvldb_close(in.c);
    in.c = -1;
    ASSERT_TRUE(in.stop());

    // What the old file holds, read while it is in service and unchanged.
    ASSERT_EQ(in.start({"-INITONLY"}).status, 0);
    // The log can still name the daemon just stopped, so the wait asks for a different pid.
    ASSERT_TRUE(qortest::soon([&] { return in.logged_pid() != in.daemon && in.logged_pid() > 0; }));
    in.daemon = in.logged_pid();
    ASSERT_TRUE(qortest::soon([&] { return in.connect(); }));
    const dbtest::Records before = every_record(in.c);
    EXPECT_EQ(before.size(), 160u + 60u + 3u);
    // With -INITONLY no daemon is entered in the scheduler record. The snapshot is taken in this
    // state both before and after the rebuild, so a pid cannot make the two differ.
    EXPECT_EQ(in.scheduler_pid(), qor::db::rec::scheduler::kNoDaemon);
    (void)kvldb_close(in.c);
    in.c = -1;
    ASSERT_TRUE(in.stop());

    // The steps as the README gives them, the daemon already stopped.
    const pid_t old_daemon = in.daemon;
    qortest::RunOptions o = in.opt;
    o.env = {"PATH=" + in.inst.path() + ":/usr/bin:/bin"};
    // -e ends the script at the first failing command, so status 0 covers all four steps. The old
    // files must move away before initialize_db makes new ones, and rebuilddb comes after the
    // daemon has been started on them.
    auto steps = qortest::run("/bin/sh",
                              {"-ec",
                               "mv $Qorvane/db $Qorvane/db.old\n"
                               "initialize_db\n"
                               "skedd -INITONLY\n"
                               "rebuilddb $Qorvane/db.old db\n"},
                              o);
    EXPECT_EQ(steps.status, 0) << steps.out << steps.err;
    EXPECT_NE(steps.out.find("were copied into " + (in.inst / "db")), std::string::npos) << steps.out;
    ASSERT_TRUE(qortest::soon([&] { return in.logged_pid() != old_daemon && in.logged_pid() > 0; }));
    in.daemon = in.logged_pid();
    ASSERT_TRUE(in.connect());
    EXPECT_TRUE(every_record(in.c) == before) << "the rebuilt database differs";
    (void)kvldb_close(in.c);
    in.c = -1;

    // Then the daemon as usual, on the rebuilt database.
    ASSERT_TRUE(in.stop());
    ASSERT_EQ(in.start().status, 0);
    ASSERT_TRUE(qortest::soon([&] { return in.logged_pid() != in.daemon && in.logged_pid() > 0; }));
    in.daemon = in.logged_pid();
    ASSERT_TRUE(qortest::soon([&] { return in.connect() && in.scheduler_pid() == in.daemon; }));
    std::vector<std::vector<std::uint8_t>> vol_left;
    EXPECT_EQ(dbtest::fetch_all(in.c, dbtest::kVolType, dbtest::kVolVersion, qor::db::index_condition(48, {}),
                                dbtest::kVolSize, vol_left),
              0);
    // The deleted volumes must not come back once the daemon runs normally on the rebuilt files.
    EXPECT_EQ(vol_left.size(), 160u);
}
