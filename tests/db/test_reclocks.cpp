// Record locks between server processes: a holder keeps its records from
// every other process until it unlocks them, closes the file or dies; the
// words a dead holder left never come back to life for a later process.
// The dictionary's mutex is never lost with a holder that dies.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/reclocks.h"
#include "tests/db/dbtest.h"
#include "tests/fixture/procs.h"

using namespace qor::db;
using qortest::SharedLockTable;
using qortest::TestDb;

namespace {

constexpr RecNum kFirst = make_recnum(16, 0), kSecond = make_recnum(16, 1), kFar = make_recnum(40000, 7);

// A server process stand-in: opens the file, claims an owner slot, locks
// the records it is given, then obeys one command byte from the pipe:
// 'u' unlock all, 'c' close the file; each answered with 'y'.
class Holder {
public:
    Holder(const TestDb& db, const SharedLockTable& table, std::vector<RecNum> records) {
        if (pipe(to_) != 0 || pipe(from_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            int fd = ::open(db.path().c_str(), O_RDWR);
            auto* locks = new RecordLocks(fd, table.bytes());
            char c = 'y';
            for (RecNum r : records)
                if (locks->lock(r) != 0) c = 'n';
            (void)!write(from_[1], &c, 1);
            while (read(to_[0], &c, 1) == 1) {
                if (c == 'u') locks->unlock_all();
                if (c == 'c') {
                    delete locks;
                    ::close(fd);
                }
                (void)!write(from_[1], "y", 1);
            }
            _exit(0);
        }
    }
    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)qortest::wait_child(pid_);
        }
        for (int fd : {to_[0], to_[1], from_[0], from_[1]}) ::close(fd);
    }
    // The answer to the last step ('y' when it went through).
    char answer() {
        char c = 0;
        return read(from_[0], &c, 1) == 1 ? c : 0;
    }
    char command(char c) {
        (void)!write(to_[1], &c, 1);
        return answer();
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        EXPECT_EQ(qortest::wait_child(pid_), 128 + SIGKILL);
        pid_ = -1;
    }

private:
    int to_[2] = {-1, -1}, from_[2] = {-1, -1};
    pid_t pid_ = -1;
};

TEST(RecordLocks, AHolderKeepsItsRecordsUntilItUnlocksClosesOrDies) {
    enum class End { unlock_all, close, killed };
    for (End end : {End::unlock_all, End::close, End::killed}) {
        SCOPED_TRACE(static_cast<int>(end));
        TestDb db;
        SharedLockTable table;
        RecordLocks mine(db.file().fd, table.bytes());
        ASSERT_TRUE(mine.usable());
        Holder holder(db, table, {kFirst, kSecond, kFar});
        ASSERT_EQ(holder.answer(), 'y');
        for (RecNum r : {kFirst, kSecond, kFar}) {
            EXPECT_FALSE(mine.free_of_others(r));
            EXPECT_EQ(mine.lock(r), kLocked);
        }
        // A record nobody holds is this process's to take, and taking it
        // again is no conflict.
        const RecNum free = make_recnum(16, 2);
        EXPECT_EQ(mine.lock(free), 0);
        EXPECT_EQ(mine.lock(free), 0);
        switch (end) {
            case End::unlock_all: ASSERT_EQ(holder.command('u'), 'y'); break;
            case End::close: ASSERT_EQ(holder.command('c'), 'y'); break;
            case End::killed: holder.kill(); break;
        }
        // A later process may take the slot of the one that is gone; the
        // words it left still name nobody.
        Holder later(db, table, {});
        ASSERT_EQ(later.answer(), 'y');
        for (RecNum r : {kFirst, kSecond, kFar}) {
            EXPECT_TRUE(mine.free_of_others(r));
            EXPECT_EQ(mine.lock(r), 0);
        }
        // And what this process holds now, the later one cannot take.
        Holder rival(db, table, {kFirst});
        EXPECT_EQ(rival.answer(), 'n');
        mine.unlock(kFirst);
        Holder second(db, table, {kFirst});
        EXPECT_EQ(second.answer(), 'y');
    }
}

// The dictionary's mutex passes on from a holder that dies holding it, and
// the next holder learns so.
TEST(RecordLocks, TheDictionaryMutexOfADeadHolderPassesOn) {
    SharedLockTable table;
    SharedMutex m(table.bytes());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        SharedMutex held(table.bytes());
        (void)held.lock();
        (void)!write(ready[1], "y", 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    EXPECT_EQ(qortest::wait_child(child), 128 + SIGKILL);
    EXPECT_TRUE(m.lock());
    m.unlock();
    EXPECT_FALSE(m.lock());
    m.unlock();
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
