// The directory segment the listings write: rows and names never meet, and
// a writer terminated around the lock never leaves it held.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/dirseg.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/uiseg.h"

namespace ds = qor::dirseg;

TEST(DirSegment, RowsStopBeforeTheirNamesWouldMeetThem) {
    struct Case {
        std::size_t name_length;
    } cases[] = {{1}, {40}, {255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name_length);
        ds::Segment seg;
        int err = 0;
        ASSERT_EQ(seg.attach(0, 0, true, err), ds::AttachError::none);
        ASSERT_TRUE(seg.begin("/start", ds::index_start_mark));
        bool lock_failed = false;
        int added = 0;
        while (seg.add(std::string(c.name_length, 'n'), 1, 0, added, lock_failed)) ++added;
        EXPECT_FALSE(lock_failed);
        auto b = seg.bytes();
        const int used = ds::used.get(b);
        EXPECT_EQ(used, added + 1);
        EXPECT_EQ(ds::published.get(b), used);
        EXPECT_LE(used, ds::max_rows);
        // The lowest name lies above the last row, and every name reads back whole.
        EXPECT_GE(static_cast<std::size_t>(ds::read_row(b, used - 1).name_offset), ds::row_offset(used));
        EXPECT_EQ(ds::row_name(b, 0), "/start");
        for (int n = 1; n < used; n += 97) EXPECT_EQ(ds::row_name(b, n).size(), c.name_length);
        ASSERT_TRUE(seg.finish());
        EXPECT_EQ(ds::publish_mark.get(b), used);
    }
}

TEST(DirSegment, SigtermNeverLeavesTheLockHeld) {
    qortest::UiDirSegment ui;
    qortest::Children kids;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // A writer holding the lock ends only once it has given it back.
    const pid_t holder = kids.spawn([&] {
        ds::Segment seg;
        int err = 0;
        if (seg.attach(ui.shm_key(), ui.sem_key(), false, err) != ds::AttachError::none) return 2;
        if (!seg.uilockit()) return 3;
        (void)!write(ready[1], "l", 1);
        // It gives the lock back once the stop is pending (held back while
        // the lock is held), however late the stop comes.
        sigset_t pending;
        for (int i = 0; i < 2000; ++i) {
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1) break;
            usleep(5000);
        }
        (void)seg.uiunlockit();
        return 0;  // not reached: the SIGTERM waiting for the unlock ends it
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(holder, SIGTERM);
    const int st = kids.wait(holder, std::chrono::seconds(10));
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    EXPECT_EQ(ui.semaphore(), 0);

    // A writer killed while holding it: the kernel gives it back.
    const pid_t killed = kids.spawn([&] {
        ds::Segment seg;
        int err = 0;
        if (seg.attach(ui.shm_key(), ui.sem_key(), false, err) != ds::AttachError::none) return 2;
        if (!seg.uilockit()) return 3;
        (void)!write(ready[1], "l", 1);
        pause();
        return 0;
    });
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(ui.semaphore(), 1);
    kill(killed, SIGKILL);
    (void)kids.wait(killed, std::chrono::seconds(10));
    EXPECT_EQ(ui.semaphore(), 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(DirSegment, AttachingNeverMakesASegment) {
    qortest::UiDirSegment ui;
    struct Case {
        key_t shm, sem;
        ds::AttachError want;
    } cases[] = {
        {0, ui.sem_key(), ds::AttachError::shmget},  // key 0 would make a private one
        {ui.shm_key() + 6, ui.sem_key(), ds::AttachError::shmget},
        {ui.shm_key(), ui.sem_key() + 6, ds::AttachError::semget},
        {ui.shm_key(), ui.sem_key(), ds::AttachError::none},
    };
    for (const auto& c : cases) {
        ds::Segment seg;
        int err = 0;
        EXPECT_EQ(seg.attach(c.shm, c.sem, false, err), c.want) << c.shm << " " << c.sem;
    }
}
