// The wait-for-index popup's bar and the chosen backups the gathering
// takes from the chosen-backup table.
#include <gtest/gtest.h>

#include "char/ui/restore/indexgather.h"
#include "char/ui/restore/restore.h"

namespace ui = qor::ui;

TEST(WaitIndex, CellsFillAsIndexesAreMerged) {
    struct Case {
        int total, remaining, cells;
    };
    // A full bar is 20 cells and fractions are cut off: one of three merged gives 20/3, so 6, and
    // two give 40/3, so 13. A zero total fills nothing, and a negative remainder stops at 20.
    for (const Case c : {Case{3, 3, 0}, Case{3, 2, 6}, Case{3, 1, 13}, Case{3, 0, 20}, Case{0, 0, 0}, Case{0, 2, 0},
                         Case{2, -1, 20}, Case{3, 5, 13}}) {
        EXPECT_EQ(ui::filled_cells(c.total, c.remaining), c.cells) << c.total << " " << c.remaining;
    }
}

TEST(WaitIndex, ChosenIndexesKeepTheirPlaceAndKey) {
    // Entry 0 has no index path and is left out, yet positions still count it, so chosen[0]
    // reports 1.
    std::vector<ui::LoadInfo> loads(4);
    loads[1].index_path = "host:/ix/one";
    // The key is what follows the method word, here "secret".
    loads[1].encryption = "AES1secret";
    loads[2].index_path = "/ix/two";
    loads[3].index_path = "/ix/three";
    loads[3].encryption = "AES1";  // a method word without a key
    const auto chosen = ui::chosen_indexes(loads);
    ASSERT_EQ(chosen.size(), 3u);
    EXPECT_EQ(chosen[0].index_path, "host:/ix/one");
    EXPECT_EQ(chosen[0].key, "secret");
    EXPECT_EQ(chosen[0].chosen_position, 1);
    EXPECT_EQ(chosen[1].key, "");
    EXPECT_EQ(chosen[1].chosen_position, 2);
    EXPECT_EQ(chosen[2].key, "");
}
