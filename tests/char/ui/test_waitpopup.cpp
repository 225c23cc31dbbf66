// qor-test-class: slow
// The wait-for-index popup in a real terminal: it counts
// the indexes still to merge with a bar that fills as they are merged and
// closes after the last; its Cancel stops the merging and asks the screen's
// leave question.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "char/ui/admin/admin.h"
#include "char/ui/shared/dirgather.h"
#include "char/ui/restore/indexgather.h"
#include "char/defs/masterindex.h"
#include "common/dirseg.h"
#include "common/paths.h"
#include "tests/char/ui/uirun.h"
#include "tests/fixture/changing_tree.h"

namespace {

namespace ui = qor::ui;
using uitest::Menu;

constexpr auto kMerging = std::chrono::milliseconds(40000);

// The popup's bar: the cells filled and the count beside it; none while
// no popup is shown.
struct Bar {
    int cells = -1, count = -1;
    bool operator==(const Bar&) const = default;
};

Bar bar_of(const std::string& screen) {
    static const std::regex row(R"(\|([* ]{20})\|\s+(\d+))");
    std::smatch m;
    if (!std::regex_search(screen, m, row)) return {};
    const std::string cells = m[1].str();
    return {static_cast<int>(std::count(cells.begin(), cells.end(), '*')), std::stoi(m[2].str())};
}

bool shows_bar(Menu& m, Bar want) {
    return qortest::Tmux::wait_until([&] { return bar_of(m.t().screen()) == want; }, kMerging);
}

std::string run_args(const qortest::ChangingTree& b) {
    std::string args;
    for (const auto& i : b.indexes) args += " " + i;
    return args;
}

// A master that already holds the first backup, as an earlier gathering
// left it.
void master_of_the_first(const qortest::ChangingTree& b) {
    std::snprintf(kvlDir, sizeof kvlDir, "%s", b.e.inst.path().c_str());
    ui::kvlservhost.clear();
    ui::kvlservpath.clear();
    ui::gathering().indexes_only = true;
    EXPECT_TRUE(ui::kvlgetldirs(nullptr, {{b.indexes[0], "", 0}}));
    EXPECT_EQ(ui::gathering().failures, 0);
    (void)ui::kvlkilllgetdirs();
    ui::gathering().indexes_only = false;
    ui::remove_dir_segment();
}

// The program, its gathering started.
void start(Menu& m, const qortest::InstallDir& inst) {
    ASSERT_TRUE(qortest::Tmux::wait_until(
        [&] { return qortest::read_file(inst / "stderr").find("idxwaiter: ready") != std::string::npos; }));
    m.t().keys({"Enter"});
}

// Its bar's Quit.
void quit(Menu& m) {
    m.t().keys({"Right", "Enter"});
    EXPECT_EQ(m.status(), 0);
}

}  // namespace

TEST(WaitPopup, CountsDownAsIndexesMergeThenCloses) {
    qortest::ChangingTree b(0);
    master_of_the_first(b);
    Menu m(b.e.inst, run_args(b), "", QOR_IDXWAITER);
    start(m, b.e.inst);
    ASSERT_TRUE(m.shows("Reading indexes")) << m.t().screen();
    EXPECT_TRUE(m.shows("Indexes still to be merged:")) << m.t().screen();
    EXPECT_TRUE(shows_bar(m, {0, 2})) << m.t().screen();
    EXPECT_TRUE(shows_bar(m, {10, 1})) << m.t().screen() << qortest::read_file(b.e.inst / "log/masterind.log")
                                       << qortest::read_file(b.e.inst / "stderr");
    ASSERT_TRUE(qortest::Tmux::wait_until([&] { return m.t().screen().find("Reading indexes") == std::string::npos; },
                                          kMerging))
        << m.t().screen();

    qor::master::MasterIndex saved({b.e.inst.path(), "here", "here"});
    std::vector<std::uint8_t> seg(qor::dirseg::segment_size);
    int got = 0;
    ASSERT_EQ(saved.get_master_index(seg, got), 0);
    EXPECT_EQ(saved.indx.size(), 3u);
    quit(m);
}

TEST(WaitPopup, CancelStopsWaitingAndAsksTheLeaveQuestion) {
    qortest::ChangingTree b(3);
    Menu m(b.e.inst, run_args(b), "", QOR_IDXWAITER);
    start(m, b.e.inst);
    // The first backup is listed straight into the tree; two are left.
    ASSERT_TRUE(shows_bar(m, {0, 2})) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("Reading indexes")) << m.t().screen();
    EXPECT_TRUE(qortest::Tmux::wait_until([&] {
        return qortest::read_file(b.e.inst / "stderr").find("idxwaiter: the leave question") != std::string::npos;
    }));
    quit(m);
}
