// qor-test-class: slow
// Gathering the tree of chosen backups without screens (the -I run): the
// first backup ever is listed straight into the segment and saved as the
// first master, the others are listed into image files and merged; a later
// gathering of backups the master holds starts no listing at all.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "char/defs/dirtree.h"
#include "char/defs/filelist.h"
#include "char/defs/masterindex.h"
#include "char/ui/admin/admin.h"
#include "char/ui/shared/dirgather.h"
#include "char/ui/restore/indexgather.h"
#include "common/dirseg.h"
#include "common/paths.h"
#include "tests/char/ui/restorejobs.h"
#include "tests/fixture/changing_tree.h"
#include "tests/fixture/fixture.h"

namespace {

namespace fs = std::filesystem;
namespace ds = qor::dirseg;
namespace dt = qor::dirtree;
namespace ui = qor::ui;

// The backups, with the gathering's segment and runs gone whatever the
// test's end.
struct Backups : qortest::ChangingTree {
    Backups() : ChangingTree(0) {
        std::snprintf(kvlDir, sizeof kvlDir, "%s", e.inst.path().c_str());
        ui::kvlservhost.clear();
        ui::kvlservpath.clear();
    }
    ~Backups() {
        (void)ui::kvlkilllgetdirs();
        ui::gathering().indexes_only = false;
        ui::remove_dir_segment();
    }
    std::vector<ui::ChosenIndex> chosen(std::vector<int> which) const {
        std::vector<ui::ChosenIndex> out;
        for (int b : which) out.push_back({indexes[static_cast<std::size_t>(b)], "", b});
        return out;
    }
};

std::span<std::uint8_t> segment() { return {ui::dir_segment(), ds::segment_size}; }

int row_of(const std::string& path) {
    for (int r = 0; r < ds::published.get(segment()); ++r)
        if (dt::row_path(segment(), r) == path) return r;
    return -1;
}

// Each name of a directory with the backups of its versions.
std::vector<std::string> listing(int row) { return restoretest::version_lines(ui::file_list_of_row(row)); }

bool image_files_left() {
    const std::string prefix = "qor" + std::to_string(getpid()) + ".z";
    for (const auto& f : fs::directory_iterator("/tmp"))
        if (f.path().filename().string().starts_with(prefix)) return true;
    return false;
}

void (*sigchld_handler())(int) {
    struct sigaction now{};
    (void)sigaction(SIGCHLD, nullptr, &now);
    return now.sa_handler;
}

}  // namespace

TEST(IndexGathering, TheFirstBackupBecomesTheMasterAndTheOthersMergeIntoIt) {
    Backups b;
    ui::IndexGathering& g = ui::gathering();
    g.indexes_only = true;
    std::signal(SIGCHLD, SIG_DFL);

    ASSERT_TRUE(ui::kvlgetldirs(nullptr, b.chosen({0, 1, 2})));
    EXPECT_EQ(g.failures, 0);
    EXPECT_EQ(sigchld_handler(), SIG_DFL);
    EXPECT_FALSE(image_files_left());
    EXPECT_TRUE(g.reader_pids.empty());
    EXPECT_TRUE(fs::exists(b.e.inst / "index/master.index"));
    ASSERT_EQ(g.master().indx.size(), 3u);
    EXPECT_EQ(g.master().indx[0].root, std::optional<std::string>(b.src + "/"));

    const int dir = row_of(b.src);
    ASSERT_GT(dir, 0);
    // A file changed in each backup has three versions, one unchanged is
    // listed once, one deleted before the third is in the first two.
    EXPECT_EQ(listing(dir), (std::vector<std::string>{" +gone 0 1", " +grow 0 2 1", "  keep 0"}));
    EXPECT_NE(row_of(b.src + "/only2"), -1);

    // The master holds all three now: no listing is started, and the tree
    // shows only the directories of the backups chosen.
    ASSERT_TRUE(ui::kvlgetldirs(nullptr, b.chosen({2})));
    EXPECT_EQ(g.failures, 0);
    EXPECT_TRUE(g.reader_pids.empty());
    EXPECT_EQ(ui::ldgatherpid, 0);
    EXPECT_EQ(row_of(b.src + "/only2"), -1);
    EXPECT_EQ(listing(row_of(b.src)), (std::vector<std::string>{"  grow 2", "  keep 2"}));
}

TEST(IndexGathering, AnIndexThatCannotBeListedIsLeftOutAndCounted) {
    Backups b;
    ui::IndexGathering& g = ui::gathering();
    g.indexes_only = true;
    auto chosen = b.chosen({0, 1, 2});
    chosen[1].index_path = b.work / "missing.idx";

    ASSERT_TRUE(ui::kvlgetldirs(nullptr, chosen));
    EXPECT_EQ(g.failures, 1);
    EXPECT_EQ(g.left_out, 1);
    EXPECT_FALSE(image_files_left());
    ASSERT_EQ(g.master().indx.size(), 2u);
    EXPECT_NE(qortest::read_file(b.e.inst / "log/masterind.log").find("missing.idx"), std::string::npos);
    EXPECT_EQ(listing(row_of(b.src)), (std::vector<std::string>{"  gone 0", " +grow 0 2", "  keep 0"}));
}

TEST(IndexGathering, WithoutTheFirstTreeTheWaitingEnds) {
    Backups b;
    ui::IndexGathering& g = ui::gathering();
    auto chosen = b.chosen({0, 1, 2});
    chosen[0].index_path = b.work / "missing.idx";
    auto* ctx = new ui::ProgressContext;  // the popup's, freed when the waiting ends
    ASSERT_TRUE(ui::kvlgetldirs(ctx, chosen));
    EXPECT_EQ(ctx->total, 2);
    // The first backup's listing ends without a tree.
    siginfo_t ended{};
    ASSERT_GT(ui::ldgatherpid, 1);
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ui::ldgatherpid), &ended, WEXITED | WNOWAIT), 0);

    ui::process_index(ctx);
    EXPECT_EQ(g.left_out, 3);
    EXPECT_EQ(g.failures, 3);
    EXPECT_TRUE(g.todolist.empty());
    EXPECT_TRUE(g.reader_pids.empty());
    EXPECT_EQ(g.context, nullptr);
    EXPECT_EQ(alarm(0), 0u);  // the background merging is not armed again
    EXPECT_FALSE(image_files_left());
}
