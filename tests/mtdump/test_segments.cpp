/*
 * Creates the shared memory, queue and semaphores of a dump run for real and checks their sizes,
 * keys, registry entries and first queue counts. make_run does the setup in the engine's order;
 * the results are then read through sm1, this_process and run_objects, which are shared by the
 * whole process. To test refused sizes, limited_shmget is put in place of the system call. The
 * setup that must fail runs in a child, since it ends its process.
 */
#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/runctl.h"
#include "common/registry.h"
#include "common/runobjects.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"
#include "tests/common/runtest.h"
#include "tests/fixture/ipcguard.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bs = qor::bufseg;
namespace f1 = qor::sm1f;
using qor::regw::sm2_data_size;

namespace {

// A segment that cannot be queried counts as size 0, so it fails the size comparison.
std::size_t seg_size(int id) {
    shmid_ds ds{};
    return shmctl(id, IPC_STAT, &ds) == 0 ? ds.shm_segsz : 0;
}

void default_switches(std::uint8_t* s) {
    f1::buffer_size.set(s, 32768);
    f1::screen_size.set(s, 2048);
    f1::writer_low_water.set(s, -1);
}

// The engine's creation order for one drive.
void make_run(int run_id, bool index) {
    kvlgetallocsm(run_id, default_switches);
    kvlinitmq(run_id);
    initshared();
    if (index) li_init();
    ps_init(1, 0);
    ps_init(2, 0);
}

// Largest buffer segment limited_shmget lets through, in bytes with the header. A test sets it
// before installing the function; at 0 every new buffer segment would be refused.
std::size_t refuse_above = 0;
int limited_shmget(key_t k, std::size_t size, int flags) {
    // Buffer segments are known by their size, a header plus whole units. The main segment of
    // 54336 bytes passes: less the header of 31484 it leaves 22852, no multiple of 512.
    bool buffer_segment = size > bs::kHeaderSize && (size - bs::kHeaderSize) % bs::kUnit == 0;
    // Only creation is refused; looking up an existing segment goes through. EINVAL is what the
    // system reports for a size above its limit.
    if ((flags & IPC_CREAT) && buffer_segment && size > refuse_above) {
        errno = EINVAL;
        return -1;
    }
    return shmget(k, size, flags);
}

// Run ids of these tests lie apart from process ids, so that no other run
// of a test going on at the same time holds their keys.
int test_run_id() { return 0x40000000 + (getpid() % 1000000) * 8; }

}  // namespace

TEST(DumpSegments, SizesKeysAndRegistryOfAFreshRun) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    int run = test_run_id();
    qor::dump::RunObjectsGuard guard;
    make_run(run, true);
    // The specified layout, then the run's own area of whole device names,
    // an AES run's key record and the error number a worker ended on.
    EXPECT_EQ(seg_size(qor::dump::run_objects().main.id()), 46088u + 32 * 256 + 52 + 4);
    // 15 buffers of 32768 bytes are 491520, and the header of 31484 makes 523004.
    EXPECT_EQ(seg_size(qor::dump::run_objects().buffers[0].id()), 523004u);
    EXPECT_EQ(seg_size(qor::dump::run_objects().index.id()), 81476u);
    EXPECT_EQ(qor::layout::Text({0, 6}).get(sm1), "KVLDSM");
    EXPECT_EQ(f1::run_state.get(sm1), 1);
    EXPECT_EQ(this_process->sharedids[0], run);
    EXPECT_EQ(this_process->sharedids[1], run);
    // The registry gives the size of the specified layout, not the larger size the segment really
    // has.
    EXPECT_EQ(this_process->sharedids[2], 46088);
    EXPECT_EQ(this_process->sharedids[5], 81476);
    EXPECT_EQ(this_process->sharedids[sm2_data_size(0)], 491520);
    EXPECT_EQ(bs::nbuffers.get(this_process->sm2), 15);
    // Setup has replaced the -1 from default_switches.
    EXPECT_EQ(f1::writer_low_water.get(sm1), 5);
    // Keys count up from the main segment's key, each object one more.
    EXPECT_EQ(this_process->sharedids[3], run + 1);
    EXPECT_EQ(this_process->sharedids[4], run + 2);
    EXPECT_EQ(this_process->sharedids[8], run + 3);
    EXPECT_EQ(f1::next_key.get(sm1), run + 4);
    // The producer's first buffer is taken, all others are free.
    EXPECT_EQ(qor::layout::get_i32(this_process->sm2 + bs::free_queue + 8), 14);
    // The registry on disk says the same.
    std::string file = qortest::read_file(qor::registry_path(run));
    // 232 words of four bytes; the next check reads word 3, the same entry as sharedids[3].
    ASSERT_EQ(file.size(), 928u);
    EXPECT_EQ(qor::layout::get_i32(file.data() + 4 * 3), run + 1);
    // The objects are made for the run's user and group only.
    shmid_ds ds{};
    ASSERT_EQ(shmctl(qor::dump::run_objects().main.id(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
}

TEST(DumpSegments, AStaleSegmentOnTheRunIdIsPassedOver) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    int run = test_run_id();
    // IPC_EXCL makes sure the segment is the test's own, so that removing it later takes nothing
    // from anybody else.
    int stale = shmget(run, 46088, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(stale, 0) << "key " << run << " is taken";
    // A destructor does the removal because a failed ASSERT leaves the test early.
    struct Rm {
        int id;
        ~Rm() { shmctl(id, IPC_RMID, nullptr); }
    } rm{stale};
    qor::dump::RunObjectsGuard guard;
    make_run(run, false);
    EXPECT_NE(qor::dump::run_objects().main.id(), stale);
    EXPECT_EQ(this_process->sharedids[0], run + 1);
    // Looks the segment up by the next key, to show that the registry entry and the real object
    // agree.
    EXPECT_EQ(shmget(run + 1, 46088, 0), qor::dump::run_objects().main.id());
}

// The full 960 units need 523004 bytes and are refused. Half of them, 480, need 277244, which is
// below 300000. Their 245760 bytes hold seven whole buffers of 32768, the rest stays unused.
TEST(DumpSegments, ARefusedSizeHalvesTheUnits) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    refuse_above = 300000;
    qor::ipc::set_shmget(limited_shmget);
    qor::dump::RunObjectsGuard guard;
    make_run(getpid(), false);
    qor::ipc::set_shmget(nullptr);
    EXPECT_EQ(this_process->sharedids[sm2_data_size(0)], 480 * 512);
    EXPECT_EQ(seg_size(qor::dump::run_objects().buffers[0].id()), 31484u + 480 * 512);
    EXPECT_EQ(bs::nbuffers.get(this_process->sm2), 7);
}

// Halving 960 leads through 15 and 7 to 3. The ceiling would let three units pass, so it is the
// minimum of four that must end the run here, not another refusal.
TEST(DumpSegments, BelowFourUnitsTheRunEndsWithMessage219) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    qortest::Children kids;
    int run = getpid();
    pid_t p = kids.spawn([&] {
        qor::dump::RunObjectsGuard guard;
        // Set inside the child, so the limit does not reach the tests that follow.
        refuse_above = 31484 + 3 * 512;
        qor::ipc::set_shmget(limited_shmget);
        rptnotinit = 1;
        // The end routine of a real engine removes the run's objects.
        qor::set_end_routine([](int) {
            qor::dump::remove_run_objects();
            qor::remove_registry();
        });
        make_run(run, false);
        // Reached only if the setup wrongly succeeds; the parent expects 255 and would report the
        // 0.
        return 0;
    });
    int st = kids.wait(p);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 255);
    // The expected text comes from the catalogue, so the test holds when the message is reworded.
    std::string log = qortest::read_file(inst / "log/backup.log");
    EXPECT_NE(log.find(qortest::catalogue_text(219)), std::string::npos) << log;
}

// The counts fit five semaphores plus four for each drive: 9 for one, 17 for three, 133 for 32. A
// serial run counts as one drive however many are configured, and compression adds none.
TEST(DumpSegments, SemaphoreSetSize) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    struct Case {
        int parallel, drives, compress, nsems;
    } cases[] = {{0, 1, 0, 9}, {0, 3, 1, 9}, {1, 1, 0, 9}, {1, 3, 1, 17}, {1, 32, 0, 133}};
    for (auto& c : cases) {
        // One guard per case, because all cases use the same run id.
        qor::dump::RunObjectsGuard guard;
        kvlgetallocsm(getpid(), [](std::uint8_t* s) { default_switches(s); });
        // The switches must change before initshared, which sizes the set from them.
        f1::parallel.set(sm1, c.parallel);
        f1::drives.set(sm1, c.drives);
        f1::compress.set(sm1, c.compress);
        kvlinitmq(getpid());
        initshared();
        semid_ds ds{};
        // On Linux the caller has to define this union for semctl itself.
        union {
            int val;
            semid_ds* buf;
        } arg;
        arg.buf = &ds;
        ASSERT_EQ(semctl(this_process->sem_id, 0, IPC_STAT, arg), 0);
        EXPECT_EQ(static_cast<int>(ds.sem_nsems), c.nsems) << c.parallel << " " << c.drives;
    }
}

TEST(DumpSegments, ACompressingDriveGetsItsCompressorSegment) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    qor::dump::RunObjectsGuard guard;
    kvlgetallocsm(test_run_id(), [](std::uint8_t* s) {
        default_switches(s);
        f1::compress.set(s, 1);
    });
    kvlinitmq(test_run_id());
    initshared();
    ps_init(1, 0);
    ps_init(2, 0);
    EXPECT_EQ(this_process->sharedids[qor::regw::sm4_size(0)], 523004);
    // The two entries differ in kind: the one for sm4 is the whole segment, the one for sm2 only
    // the data without the 31484 byte header.
    EXPECT_EQ(this_process->sharedids[qor::regw::sm4_size(0)], this_process->sharedids[sm2_data_size(0)] + 31484);
    EXPECT_NE(this_process->sharedids[qor::regw::sm4_key(0)], -1);
    EXPECT_EQ(seg_size(qor::dump::run_objects().compressor[0].id()), 523004u);
    EXPECT_EQ(bs::nbuffers.get(this_process->sm4), 15);
    EXPECT_EQ(bs::drive.get(this_process->sm4), 0);
    // Both producers have their first buffer.
    EXPECT_EQ(qor::layout::get_i32(this_process->sm2 + bs::free_queue + 8), 14);
    EXPECT_EQ(qor::layout::get_i32(this_process->sm4 + bs::free_queue + 8), 14);
    // The file reader's bytes into the compressor segment count in sm2.
    this_process->pwhereto = 2;
    // 40000 bytes fill one buffer of 32768 and leave 7232 in the next, so exactly one buffer is on
    // the full queue.
    std::vector<std::uint8_t> data(40000, 3);
    int len = 40000;
    put_some(data.data(), len);
    EXPECT_EQ(bs::bytes_put.get(this_process->sm2), 40000.0);
    EXPECT_EQ(qor::layout::get_i32(this_process->sm4 + bs::full_queue + 8), 1);
    // pwhereto belongs to the whole process, so a 2 left here would carry over into later tests.
    this_process->pwhereto = 1;
}
