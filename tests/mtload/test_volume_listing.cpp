// The directory rows a restore run puts into the user interface's segment:
// when the rows no longer fit, the listing stops and says so once, and the
// run that feeds it goes on.
#include "mtload/list_index.h"

#include <gtest/gtest.h>
#include <string>

#include "common/dirseg.h"
#include "tests/fixture/fixture.h"

namespace ds = qor::dirseg;

TEST(VolumeListing, AFullSegmentStopsTheListingNotTheRun) {
    qortest::InstallDir inst;
    qortest::TempDir work{"qorvl"};
    qor::restore::ListIndexRun run;
    run.shm_key = 0;  // a private image
    run.target_dir = "/restore/here";
    run.image = work / "image";
    qor::restore::VolumeListing listing;
    ASSERT_EQ(listing.open(run), 0);
    const std::string name(250, 'd');
    for (int i = 0; i < 5000; ++i) listing.add(name, 1, i);
    ASSERT_EQ(listing.close(true), 0);
    const std::string img = qortest::read_file(run.image);
    ASSERT_EQ(img.size(), ds::segment_size);
    const qor::layout::CBytes seg(reinterpret_cast<const std::uint8_t*>(img.data()), img.size());
    const int used = ds::used.get(seg);
    EXPECT_GT(used, 3000);
    EXPECT_LT(used, 5001);
    EXPECT_EQ(ds::published.get(seg), used);
    EXPECT_EQ(ds::publish_mark.get(seg), used);
    EXPECT_EQ(ds::row_name(seg, 0), run.target_dir);
    EXPECT_EQ(ds::row_name(seg, used - 1), name);
    const std::string log = qortest::read_file(inst / "log/masterind.log");
    EXPECT_NE(log.find("too many directories"), std::string::npos);
    EXPECT_EQ(log.find("too many directories"), log.rfind("too many directories")) << "said once";
}
