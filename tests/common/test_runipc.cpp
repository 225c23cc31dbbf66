/*
 * Checks the semaphore locks and the message queue that the processes of a run use to exclude,
 * wake and answer each other. Each test makes a private semaphore set or queue, or makes do
 * without a valid one, and puts the id in this_process before it starts children, which inherit it
 * through fork. Children report through their exit status and, in the lock tests, through a shared
 * memory page. Much of the work is about timing: signals that arrive during or just before a wait,
 * wake-ups sent before the sleep, and a queue removed under a sleeping waiter.
 */
#include "common/runctl.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "tests/common/runtest.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"

#include <atomic>
#include <set>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using qortest::Children;

namespace {

// Lives in memory shared between parent and children, so plain ints would race; the page is the
// only way a child can show its progress before it exits.
struct Shared {
    // The pid of the process inside the lock, or 0 when nobody is.
    std::atomic<int> holder;
    std::atomic<int> overlaps;
    std::atomic<int> taken;
    std::atomic<int> ready;
};

// The mapping must be made before the children are started: MAP_SHARED carries over a fork, so all
// of them then see the same page. The object is built in place and starts at zero; the caller
// gives it back with munmap(), not delete.
Shared* shared_page() {
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (p) Shared{};
}

// Does nothing on purpose: what counts is that the signal interrupts a wait.
void note_usr1(int) {}

}  // namespace

TEST(RunLocks, TwoProcessesNeverHoldTheSameSemaphoreAndSignalsLoseNoWait) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    qortest::PrivateSems sems(9);
    this_process->sem_id = sems.id();
    Shared* sh = shared_page();
    Children kids;
    auto worker = [&] {
        // Registered before `ready` is raised, because the parent starts sending SIGUSR1 once both
        // children are counted and the default action would kill them.
        qor::defer_signal(SIGUSR1, note_usr1);
        sh->ready++;
        for (int i = 0; i < 300; ++i) {
            if (lockit(4) != 0) return 2;
            // exchange() returns the previous value. On entry it must be 0, and on leaving it must
            // still be this process's own pid; anything else means that the other process was
            // inside too. The short sleep between makes it likely that the other one is waiting at
            // that moment.
            if (sh->holder.exchange(getpid()) != 0) sh->overlaps++;
            usleep(100);
            if (sh->holder.exchange(0) != getpid()) sh->overlaps++;
            sh->taken++;
            unlockit(4);
        }
        return 0;
    };
    pid_t a = kids.spawn(worker), b = kids.spawn(worker);
    while (sh->ready < 2) usleep(1000);
    // A storm of signals while both wait for the lock in turn.
    for (int i = 0; i < 200; ++i) {
        kill(a, SIGUSR1);
        kill(b, SIGUSR1);
        usleep(500);
    }
    int sa = kids.wait(a), sb = kids.wait(b);
    ASSERT_TRUE(WIFEXITED(sa) && WIFEXITED(sb));
    EXPECT_EQ(WEXITSTATUS(sa), 0);
    EXPECT_EQ(WEXITSTATUS(sb), 0);
    EXPECT_EQ(sh->overlaps.load(), 0);
    // Two workers with 300 rounds each: a wait that a signal broke off and that was not resumed
    // would have ended its worker with status 2.
    EXPECT_EQ(sh->taken.load(), 600);
    // The value is 0 when free and 1 when held, so no lock is left behind.
    EXPECT_EQ(sems.value(4), 0);
    munmap(sh, sizeof(Shared));
}

TEST(RunLocks, WaiterTakesTheLockOnlyAfterTheHolderGivesItBack) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    qortest::PrivateSems sems(9);
    this_process->sem_id = sems.id();
    Shared* sh = shared_page();
    // Taken before the child exists, so the child has to wait.
    ASSERT_EQ(lockit(4), 0);
    Children kids;
    pid_t w = kids.spawn([&] {
        qor::defer_signal(SIGUSR1, note_usr1);
        sh->ready = 1;
        int r = lockit(4);
        sh->taken = 1;
        unlockit(4);
        return r == 0 ? 0 : 2;
    });
    while (!sh->ready) usleep(1000);
    for (int i = 0; i < 20; ++i) {
        kill(w, SIGUSR1);
        usleep(5000);
    }
    // After 20 signals over about 100 ms the child must still be waiting: an interrupted wait does
    // not count as getting the lock. This has to be read before the unlock below.
    EXPECT_EQ(sh->taken.load(), 0);
    unlockit(4);
    int st = kids.wait(w);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(sh->taken.load(), 1);
    munmap(sh, sizeof(Shared));
}

// Unlocking when locked returns 0 both for a free semaphore and for a held one, so the return
// value does not tell the caller which it was. A free one stays at 0.
TEST(RunLocks, UnlockIfLockedFreesOnlyAHeldSemaphore) {
    qortest::PrivateSems sems(9);
    this_process->sem_id = sems.id();
    EXPECT_EQ(unlck_lcked(6), 0);
    EXPECT_EQ(sems.value(6), 0);
    ASSERT_EQ(lockit(6), 0);
    EXPECT_EQ(sems.value(6), 1);
    EXPECT_EQ(unlck_lcked(6), 0);
    EXPECT_EQ(sems.value(6), 0);
}

TEST(RunLocks, FailureIsReportedAndReturned) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    // With no valid semaphore set the lock operation itself fails, and lockit() must hand that
    // back instead of ending the process.
    this_process->sem_id = -1;
    EXPECT_EQ(lockit(4), -1);
    std::string log = qortest::read_file(inst / "log/backup.log");
    msgsetarg(0, "4");
    EXPECT_NE(log.find(qortest::catalogue_text(39)), std::string::npos) << log;
    EXPECT_NE(log.find("why?"), std::string::npos) << log;
}

TEST(RunQueue, WakeupSentBeforeSleepIsKeptAndNeverTakenForAReply) {
    qortest::PrivateQueue q;
    this_process->msgid = q.id();
    // A reply typed with process id 5 and a wake-up for waiter 5.
    ASSERT_TRUE(qor::send_reply(5, "answer"));
    wakeup(5);
    // Returns at once, since the earlier wake-up waits in the queue. Had it been lost, or had the
    // reply been taken in its place, this call would hang or the next receive would fail.
    sleepy(5);
    struct {
        long type;
        char text[64];
    } m;
    ASSERT_GE(msgrcv(this_process->msgid, &m, sizeof m.text, 5, IPC_NOWAIT), 0);
    EXPECT_STREQ(m.text, "answer");
    // Type 0 takes the first message of whatever type, so failure here shows that the wake-up was
    // consumed by sleepy().
    EXPECT_LT(msgrcv(this_process->msgid, &m, sizeof m.text, 0, IPC_NOWAIT), 0) << "nothing else is left";
}

// Replies and wake-ups travel on one queue and are told apart by type alone. A reply may not use
// zero, a negative number, a wake-up type or one of the reserved types; the number right after the
// lock token is allowed again.
TEST(RunQueue, ReplyTypesThatNameInternalOrSharedTypesAreRefused) {
    struct Case {
        long type;
        bool ok;
    } cases[] = {
        {1, true},
        {4194304, true},
        {qor::wake_wire_type(1), false},
        {qor::wake_wire_type(qor::dwake::reader_savemark(31)), false},
        {qor::kStatusCommandType, false},
        {qor::kOperatorAnswerType, false},
        {qor::kLockTokenType, false},
        {qor::kLockTokenType + 1, true},
        {0, false},
        {-3, false},
    };
    for (auto& c : cases) EXPECT_EQ(qor::reply_type_ok(c.type), c.ok) << c.type;
    // Every drive's waiters have types of their own.
    std::set<long> seen{qor::dwake::index_builder, qor::dwake::index_producer, qor::dwake::engine};
    for (int s = 0; s < 32; ++s)
        for (long t : {qor::dwake::writer_full(s), qor::dwake::producer_free(s), qor::dwake::reader_free4(s),
                       qor::dwake::compressor_full(s), qor::dwake::reader_index_done(s),
                       qor::dwake::reader_savemark(s), qor::dwake::writer_eov_ack(s)}) {
            EXPECT_TRUE(seen.insert(t).second) << "type " << t << " of drive " << s;
            EXPECT_TRUE(qor::is_wake_wire_type(qor::wake_wire_type(t)));
        }
}

TEST(RunQueue, LongTextIsCutTo2048Bytes) {
    qortest::PrivateQueue q;
    this_process->msgid = q.id();
    std::vector<char> buf(sizeof(long) + 3000, 'x');
    long type = 777;
    std::memcpy(buf.data(), &type, sizeof type);
    // Sent with the raw call to get an oversized message onto the queue. The size given to
    // msgsnd() leaves out the leading type, which is why the buffer is sizeof(long) larger.
    ASSERT_EQ(msgsnd(this_process->msgid, buf.data(), 3000, 0), 0);
    std::string t = wait_msg(777);
    EXPECT_EQ(t.size(), 2048u);
    EXPECT_EQ(t, std::string(2048, 'x'));
    reply_msg(778, "short text");
    EXPECT_EQ(wait_msg(778), "short text");
}

TEST(RunQueue, RemovedQueueEndsTheWaiter) {
    qortest::InstallDir inst;
    for (bool text : {false, true}) {
        qortest::PrivateQueue q;
        this_process->msgid = q.id();
        Children kids;
        pid_t w = kids.spawn([&] {
            if (text)
                (void)wait_msg(12345);
            else
                sleepy(9);
            return 0;
        });
        // Removed once the waiter sleeps in msgrcv: a queue removed before
        // it got there answers EINVAL instead.
        EXPECT_TRUE(qortest::soon([&] {
            return qortest::read_file("/proc/" + std::to_string(w) + "/wchan").find("msgrcv") != std::string::npos;
        }));
        // Kept because the expected log line names the queue's id.
        int id = q.id();
        q.remove();
        int st = kids.wait(w);
        ASSERT_TRUE(WIFEXITED(st)) << "waiter must end";
        // The waiter leaves with the error number as its status, so neither call returns to the
        // code behind it, which would have given 0.
        EXPECT_EQ(WEXITSTATUS(st), EIDRM);
        if (text) {
            std::string log = qortest::read_file(inst / "log/backup.log");
            std::regex line(R"(\d\d/\d\d/\d\d  \d\d:\d\d:\d\d: wait_msg: errno= )" + std::to_string(EIDRM) +
                            " on msgrcv \\(msgid= " + std::to_string(id) + "\\)\n");
            EXPECT_TRUE(std::regex_search(log, line)) << log;
        }
    }
}

namespace {
// The stop check of the race test: on its first run it records a signal, as
// a signal arriving just after the last safe point and before the wait blocks
// would; the signal's work ends the waiter.
void record_usr1_once() {
    // Each waiter is a fresh fork of a parent that never runs this function, so the flag starts
    // out false in both rounds.
    static bool done = false;
    if (done) return;
    done = true;
    raise(SIGUSR1);
}
// Status 7 tells the signal's work apart from a wait that simply returned, which would give 0.
void leave_with_7(int) { _exit(7); }
}  // namespace

// A signal recorded after the last safe point before a wait blocks still has
// its work done while the wait goes on: on the queue and on a semaphore.
TEST(RunQueue, ASignalJustBeforeAWaitBlocksIsNotLeftUndone) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    for (bool on_semaphore : {false, true}) {
        SCOPED_TRACE(on_semaphore ? "semaphore" : "queue");
        qortest::PrivateQueue q;
        qortest::PrivateSems sems(9);
        this_process->msgid = q.id();
        this_process->sem_id = sems.id();
        Children kids;
        pid_t w = kids.spawn([&] {
            // The handler must be in place before the stop check can raise the signal; otherwise
            // SIGUSR1 would kill the process by default and the exit status would not be 7.
            qor::defer_signal(SIGUSR1, leave_with_7);
            qor::set_stop_check(record_usr1_once);
            if (on_semaphore) {
                (void)lockit(4);
                (void)lockit(4);  // held by this process already: waits
            } else {
                sleepy(9);  // nobody wakes it
            }
            return 0;
        });
        // The bound turns a lost signal into a failure, reported as -1, instead of a test that
        // never ends.
        int st = kids.wait(w, std::chrono::seconds(5));
        ASSERT_NE(st, -1) << "the wait never ran the signal's work";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << st;
    }
}
