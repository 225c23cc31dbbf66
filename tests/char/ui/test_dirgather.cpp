// The screens' directory segment: made once under free keys, owner-only,
// filled by the live-tree lister (twice into the same segment), the lister
// stopped on request, and the list-index command lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "char/ui/shared/dirgather.h"
#include "common/dirseg.h"
#include "common/paths.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/tmux.h"

namespace {

namespace fs = std::filesystem;
namespace ds = qor::dirseg;
namespace ui = qor::ui;

// The install directory for the programs started, and the program's
// segment removed whatever the test's end.
struct Owner {
    qortest::InstallDir inst;
    // The lister is looked up in kvlDir, so the directory has to be known before a test body
    // starts one.
    Owner() { get_path(kvlDir); }
    ~Owner() {
        // The order matters: the sleep flag is global and would slow the listers of later tests,
        // and a lister still running has to be stopped before the segment it fills is removed.
        ui::debuglocaldir = false;
        (void)ui::kvlkillgetdirs();
        ui::remove_dir_segment();
    }
    // A copy's destructor would stop the lister and remove the segment while the first owner still
    // uses them.
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
};

// The span is built anew at each call, because the address changes with the segment. After
// remove_dir_segment the address is null, so nothing may be read through it then.
std::span<const std::uint8_t> segment() { return {ui::dir_segment(), ds::segment_size}; }

// The tree is complete once the mark equals the number of published rows. The test for nonzero is
// needed because 0 equals 0 too, before any row is out.
bool tree_complete() {
    return qortest::Tmux::wait_until([] {
        const auto seg = segment();
        return ds::publish_mark.get(seg) != 0 && ds::publish_mark.get(seg) == ds::published.get(seg);
    });
}

// Rows come in the order they were published, parents first. Call it after tree_complete, or the
// list may be cut short.
std::vector<std::string> names() {
    std::vector<std::string> out;
    for (int n = 0; n < ds::published.get(segment()); ++n) out.emplace_back(ds::row_name(segment(), n));
    return out;
}

std::string this_host() {
    char host[64] = {};
    (void)kvlGetHostNm(host, 35);
    return host;
}

// The mask drops the status flags Linux keeps beside the permission bits. The tests take -1 as the
// sign that the id no longer exists.
int shm_mode(int id) {
    shmid_ds d{};
    return shmctl(id, IPC_STAT, &d) == 0 ? static_cast<int>(d.shm_perm.mode & 0777) : -1;
}
int sem_mode(int id) {
    semid_ds d{};
    return semctl(id, 0, IPC_STAT, &d) == 0 ? static_cast<int>(d.sem_perm.mode & 0777) : -1;
}

}  // namespace

TEST(DirSegment, MadeOnceUnderFreeKeysForItsOwnerOnly) {
    // Objects of other programs under the first keys are passed over.  The
    // keys after them may be taken too, by runs of other programs whose
    // keys start at their own pids: only the ones taken here are known.
    const key_t pid = getpid();
    // IPC_EXCL makes the call fail on a key already in use, so success means that this test made
    // the object and may remove it.
    const int taken_shm = shmget(pid, 16, IPC_CREAT | IPC_EXCL | 0600);
    const int taken_sem = semget(pid + 1, 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(taken_shm, 0);
    ASSERT_GE(taken_sem, 0);
    {
        // The inner scope ends the owner before the two blocking objects go.
        Owner o;
        ASSERT_TRUE(ui::make_dir_segment().ok());
        EXPECT_GT(ui::shmunique, pid);
        // With size 0 and no flags shmget only looks a key up, so this ties the published key to
        // the id in use.
        EXPECT_EQ(shmget(ui::shmunique, 0, 0), ui::uishmid);
        // Segments and semaphores have separate key spaces. If the segment gets pid + 1, that
        // number is still taken for semaphores, and the set has to go to pid + 2 or higher.
        EXPECT_GE(ui::semunique, ui::shmunique);
        EXPECT_NE(ui::semunique, pid + 1);
        EXPECT_EQ(semget(ui::semunique, 0, 0), ui::kvlsemid);
        EXPECT_EQ(shm_mode(ui::uishmid), 0600);
        EXPECT_EQ(sem_mode(ui::kvlsemid), 0600);
        EXPECT_EQ(semctl(ui::kvlsemid, 0, GETVAL), 0);
        const int shm = ui::uishmid, sem = ui::kvlsemid;
        // A second call has to keep both ids, since a lister may already have been given the keys.
        ASSERT_TRUE(ui::make_dir_segment().ok());
        EXPECT_EQ(ui::uishmid, shm);
        EXPECT_EQ(ui::kvlsemid, sem);
        ui::remove_dir_segment();
        EXPECT_EQ(shm_mode(shm), -1);
        EXPECT_EQ(sem_mode(sem), -1);
        EXPECT_EQ(ui::dir_segment(), nullptr);
    }
    // System V objects outlive the process that made them, so they are removed by hand.
    shmctl(taken_shm, IPC_RMID, nullptr);
    semctl(taken_sem, 0, IPC_RMID);
}

TEST(DirSegment, LiveTreesGatheredOneAfterTheOtherIntoTheSameSegment) {
    Owner o;
    qortest::TempDir work{"qorgd"};
    const std::string top = work / "top";
    // Making /b/x makes b as well. It is made before a, yet a is expected first, so the names
    // cannot simply follow creation order.
    for (const char* d : {"/b/x", "/a"}) fs::create_directories(top + d);
    fs::create_directory(work / "empty");

    const ui::GatherStatus first = ui::kvlgetdirs(this_host(), top);
    ASSERT_TRUE(first.ok()) << first.start_error;
    ASSERT_TRUE(tree_complete());
    EXPECT_EQ(names(), (std::vector<std::string>{top, "a", "b", "x"}));
    // The last row can be out before the process has ended, hence the wait before gatherpid is
    // checked.
    EXPECT_TRUE(qortest::Tmux::wait_until([] { return !ui::lister_running(); }));
    EXPECT_EQ(ui::gatherpid, 0);

    const key_t shm = ui::shmunique, sem = ui::semunique;
    const ui::GatherStatus second = ui::kvlgetdirs(this_host(), work / "empty");
    ASSERT_TRUE(second.ok()) << second.start_error;
    ASSERT_TRUE(tree_complete());
    EXPECT_EQ(names(), (std::vector<std::string>{work / "empty"}));
    // The first run published four rows. A mark of 1 shows that the second run started its count
    // afresh instead of adding to them.
    EXPECT_EQ(ds::publish_mark.get(segment()), 1);
    EXPECT_EQ(ui::shmunique, shm);
    EXPECT_EQ(ui::semunique, sem);
}

TEST(DirSegment, ListerStoppedOnRequestAndStartFailuresReturned) {
    Owner o;
    ui::debuglocaldir = true;  // the lister sleeps before it lists
    const ui::GatherStatus g = ui::kvlgetdirs(this_host(), "/");
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(ui::lister_running());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ui::kvlkillgetdirs(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(ui::gatherpid, 0);
    EXPECT_FALSE(ui::lister_running());
    // Signal 0 only asks whether the process exists, and a zombie would still answer with 0.
    EXPECT_EQ(kill(g.pid, 0), -1);  // reaped, not left a zombie

    // Without the program the start fails with its error and no pid.
    qortest::TempDir nothing{"qorgd"};
    // An empty directory in place of the install directory makes the program impossible to find.
    // The segment is still made, which is why its own status is fine while the whole start is not.
    std::strncpy(kvlDir, nothing.path().c_str(), sizeof kvlDir - 1);
    const ui::GatherStatus none = ui::kvlgetdirs(this_host(), "/");
    EXPECT_FALSE(none.ok());
    EXPECT_TRUE(none.segment.ok());
    EXPECT_EQ(none.start_error, ENOENT);
    EXPECT_EQ(ui::gatherpid, 0);
}

TEST(DirSegment, ListIndexCommandLines) {
    Owner o;
    // The command lines carry the keys as text, so the segment has to exist before they are built.
    ASSERT_TRUE(ui::make_dir_segment().ok());
    const std::string prog = kvlDirPath("qorlistindex"), shm = std::to_string(ui::shmunique),
                      sem = std::to_string(ui::semunique);
    struct Case {
        ui::ListIndexRun run;
        std::vector<std::string> want;
    } cases[] = {
        {{"/i/one", "", ""},
         {prog, "-uilishmid", shm, "-uilisemid", sem, "-index", "/i/one", "-omessagedev", "/dev/null", "-background",
          "xxx"}},
        {{"/i/two", "native k3y", "/tmp/qor1.z2"},
         {prog, "-uilishmid", "0", "-uilisemid", "0", "-index", "/i/two", "-encrypt", "native k3y", "-quiet",
          "-omessagedev", "/dev/null", "-background", "-uilidotz", "/tmp/qor1.z2", "xxx"}},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::list_index_words(c.run), c.want) << c.run.index_path;
}
