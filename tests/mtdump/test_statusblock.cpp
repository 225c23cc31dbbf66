/*
 * Checks the status block, the status text and the debug status of a dump run. No run is started:
 * main and drive segments are byte vectors filled with known numbers, and the time is passed in,
 * so each expected value can be worked out by hand. StatRun builds the segments and its make turns
 * them into a block. Only the debug status needs something real, two semaphores, because it locks
 * the index queues while reading them.
 */
#include "mtdump/statusblock.h"

#include "common/bufseg.h"
#include "mtdump/sm1.h"
#include "mtdump/sm1_switches.h"
#include "mtdump/sm1_volume.h"
#include "tests/common/runtest.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace f1 = qor::sm1f;
namespace bs = qor::bufseg;
namespace B = qor::dump::bstat;
using I32 = qor::layout::Field<std::int32_t>;
using F64 = qor::layout::Field<double>;

// Every drive gets the same numbers, so a sum over three drives is three times the value of one
// and a missed drive shows at once.
struct StatRun {
    std::vector<std::uint8_t> main = std::vector<std::uint8_t>(f1::kRunSize, 0);
    std::vector<std::vector<std::uint8_t>> drives;
    std::array<std::uint8_t, B::kSize> block{};

    explicit StatRun(int n) : drives(static_cast<std::size_t>(n), std::vector<std::uint8_t>(bs::kHeaderSize, 0)) {
        f1::drives.set(main.data(), n);
        for (auto& d : drives) {
            // Some fields are set by offset. The block gives the 2 at 572 back as directories, the
            // 2.5 million at 588 as bytes read and the 300 at 628 as description bytes.
            I32{572}.set(d.data(), 2);
            I32{576}.set(d.data(), 10);
            F64{588}.set(d.data(), 2'500'000.0);
            // Just over a million, to test the split into millions and rest: 1 and 7 for one
            // drive, 3 and 21 for three.
            bs::stream_position.set(d.data(), 1'000'007.0);
            bs::bytes_saved.set(d.data(), 12.0);
            I32{628}.set(d.data(), 300);
            I32{632}.set(d.data(), 10);
            bs::framing_bytes.set(d.data(), 40);
            bs::tape_file.set(d.data(), 4);
            bs::block_number.set(d.data(), 77);
        }
    }
    // Hands over all drives even for a serial run, so leaving out the idle ones is up to
    // make_status_block. The returned span points into this object and the next call overwrites
    // it.
    std::span<std::uint8_t, B::kSize> make(std::time_t now) {
        std::vector<const std::uint8_t*> segs;
        for (auto& d : drives) segs.push_back(d.data());
        qor::dump::make_status_block(main.data(), segs, now, block);
        return block;
    }
    std::int32_t at(I32 f) const { return f.get(block.data()); }
    // The length comes from the block's own drive count, so a wrong count makes the comparison
    // fail as well.
    std::vector<std::int32_t> states() const {
        std::vector<std::int32_t> v;
        for (int i = 0; i < at(B::drives); ++i) v.push_back(B::drive_states.field(static_cast<std::size_t>(i), I32{0}).get(block.data()));
        return v;
    }
};

TEST(StatusBlock, OutputKindsModesAndDriveStates) {
    struct Case {
        const char* name;
        bool tape, nowrite, parallel;
        int drives, volume_seq;
        std::int32_t volume, tape_file, written_millions, written_rest, dirs;
        std::vector<std::int32_t> states;
    };
    // Volumes count from 1 on tape and are 0 for a disk file. In the serial run on its second
    // volume the states are 1 for the drive already passed, 2 for the active one and 3 for the one
    // mounted ahead. With nowrite the written counts stay 0 although the stream position is past a
    // million.
    const Case cases[] = {
        {"disk file", false, false, false, 1, 0, 0, 0, 1, 7, 2, {2}},
        {"tape, second volume of three", true, false, false, 3, 1, 2, 4, 1, 7, 2, {1, 2, 3}},
        {"nowrite", true, true, false, 1, 0, 1, 4, 0, 0, 2, {2}},
        {"parallel sums every drive", true, false, true, 3, 0, 1, 4, 3, 21, 6, {2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatRun r(c.drives);
        f1::tape_device.set(r.main.data(), c.tape ? 1 : 0);
        f1::nowrite.set(r.main.data(), c.nowrite ? 1 : 0);
        f1::parallel.set(r.main.data(), c.parallel ? 1 : 0);
        bs::volume_seq.set(r.drives[0].data(), c.volume_seq);
        bs::volume_index.set(r.drives[0].data(), -1);  // no volume list
        r.make(1000);
        EXPECT_EQ(r.at(B::volume), c.volume);
        EXPECT_EQ(r.at(B::tape_file), c.tape_file);
        EXPECT_EQ(r.at(B::block), 77);
        EXPECT_EQ(r.at(B::written_millions), c.written_millions);
        EXPECT_EQ(r.at(B::written_rest), c.written_rest);
        EXPECT_EQ(r.at(B::directories), c.dirs);
        // A serial run counts drive 0 only, even with three drives configured.
        const int n = c.parallel ? c.drives : 1;
        // One drive has read 2.5 million, shown as 2 and 500000. Three have read 7.5 million, and
        // 15 / 2 in whole numbers gives 7, again with 500000 left.
        EXPECT_EQ(r.at(B::read_millions), (n * 5) / 2);
        EXPECT_EQ(r.at(B::read_rest), n % 2 ? 500'000 : 0);
        EXPECT_EQ(r.at(B::looked_at), 10 * n);
        EXPECT_EQ(r.at(B::looked_at2), 10 * n);
        EXPECT_EQ(r.at(B::description_bytes), 300 * n);
        EXPECT_EQ(r.at(B::framing_bytes), 40 * n);
        EXPECT_EQ(r.at(B::saved_rest), 12 * n);
        EXPECT_EQ(r.states(), c.states);
    }
}

TEST(StatusBlock, TextsStateAndTimes) {
    StatRun r(1);
    std::uint8_t* m = r.main.data();
    // Longer than the block's field, so the path must come back cut to 255 characters.
    f1::current_path.set(m, std::string(300, 'a'));
    f1::request_text.set(m, "Mount volume 2");
    // The block has one byte for the state, so of 0x102 only the low byte, 2, arrives.
    f1::run_state.set(m, 0x102);
    // Start of the statistics; with now at 1000 the elapsed time is 100.
    I32{44852}.set(m, 900);
    f1::volume_wait_total.set(m, 5);
    // This wait began at 990 and is still open, so 10 seconds are added to the 5 already counted.
    f1::volume_wait_start.set(m, 990);
    r.make(1000);
    EXPECT_EQ(B::current_file.str(r.block.data()), std::string(255, 'a'));
    EXPECT_EQ(B::request_text.str(r.block.data()), "Mount volume 2");
    EXPECT_EQ(r.block[B::run_state], 2);
    EXPECT_EQ(r.at(B::zero), 0);
    EXPECT_EQ(r.at(B::elapsed), 100);
    // A wait still running counts while the run is active, not once it has
    // no state.
    EXPECT_EQ(r.at(B::volume_wait), 15);
    f1::run_state.set(m, 0);
    r.make(1000);
    EXPECT_EQ(r.at(B::volume_wait), 5);
}

TEST(StatusText, LinesFollowTheRun) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    // A slash at the very start does not split the path, or the directory of "/etc" would be an
    // empty string.
    EXPECT_EQ(qor::dump::directory_part("/etc"), "/etc");
    EXPECT_EQ(qor::dump::directory_part("/etc/passwd"), "/etc");
    EXPECT_EQ(qor::dump::directory_part("src/a/b"), "src/a");

    struct Case {
        const char* name;
        bool tape, nowrite;
        int drives, volume_seq;
        std::time_t now;  // the statistics start at 900
        std::vector<std::string> has, lacks;
    };
    // At 900 no time has passed, so there must be no rate line. In the nowrite case 2500000 bytes
    // in 100 seconds are 25000 a second, or 1500000 a minute. On tape the position is file and
    // block, 4.77; a disk file shows the block alone.
    const Case cases[] = {
        {"disk file, right after the start", false, false, 1, 0, 900, {"Position 77\n"}, {"Rate:", "Volume 1"}},
        {"nowrite counts bytes read only", true, true, 1, 0, 1000,
         {"Bytes written: 0\n", "Rate: 1500000 bytes per minute"}, {}},
        {"second volume of three", true, false, 3, 1, 1000,
         {"Volume 2, position 4.77", "  2   ACTIVE", "  3   PREMOUNTED  /dev/nst2"}, {"  1   "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatRun r(c.drives);
        std::uint8_t* m = r.main.data();
        f1::tape_device.set(m, c.tape ? 1 : 0);
        f1::nowrite.set(m, c.nowrite ? 1 : 0);
        I32{44852}.set(m, 900);
        for (int i = 0; i < c.drives; ++i) f1::set_unit_device(m, static_cast<std::size_t>(i), "/dev/nst" + std::to_string(i));
        qor::bufseg::device_name.set(r.drives[0].data(), "/dev/nst0");
        bs::volume_seq.set(r.drives[0].data(), c.volume_seq);
        bs::volume_index.set(r.drives[0].data(), -1);  // no volume list
        f1::current_path.set(m, "/home/ann/src/a.c");
        // These runs are serial, so drive 0's segment is enough; the lines for the other drives
        // come from the unit table in the main segment.
        std::vector<const std::uint8_t*> segs{r.drives[0].data()};
        const std::string t = qor::dump::status_text(m, segs, c.now);
        EXPECT_TRUE(t.find("Directory: /home/ann/src\nFile: /home/ann/src/a.c\n") != std::string::npos) << t;
        for (const auto& h : c.has) EXPECT_TRUE(t.find(h) != std::string::npos) << h << "\n" << t;
        // The text is part of the failure message, since a missing or unwanted line is hard to
        // judge without its surroundings.
        for (const auto& l : c.lacks) EXPECT_TRUE(t.find(l) == std::string::npos) << l << "\n" << t;
    }
}

}  // namespace

#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/semlock.h"
#include "mtdump/dstatus.h"
#include "tests/fixture/ipcguard.h"

namespace {

TEST(StatusText, DebugStatusShowsBothIndexQueues) {
    EXPECT_EQ(qor::dump::getdstatbuf(nullptr, nullptr), "");
    std::vector<std::uint8_t> main(f1::kRunSize, 0), sm3(qor::idxseg::kSize, 0);
    // Leaves all 128 entries on the free queue. Moving one to the full queue gives the expected
    // 127 with the head at entry 1, and a full queue whose head and tail are both entry 0.
    qor::init_index_queues(sm3.data());
    int taken = -1;
    ASSERT_EQ(qor::dequeuei(sm3.data(), qor::idxseg::free_queue, taken), 0);
    (void)qor::enqueuei(sm3.data(), qor::idxseg::full_queue, taken);  // -1: the queue was empty
    // Dumping the queues takes their locks through this_process->sem_id, so it has to name an
    // existing set during the call. It is reset to -1 straight after, before the set goes out of
    // scope.
    qortest::PrivateSems sems(2);
    this_process->sem_id = sems.id();
    const std::string t = qor::dump::getdstatbuf(main.data(), sm3.data());
    this_process->sem_id = -1;
    EXPECT_TRUE(t.starts_with("wait_space=0,index_date=0,sm3=")) << t;
    EXPECT_TRUE(t.find("qdescfi,num=1,head=0,tail=0,off,prev,next\n 0,") != std::string::npos) << t;
    EXPECT_TRUE(t.find("qdescei,num=127,head=1,") != std::string::npos) << t;
    EXPECT_EQ(sems.value(0), 0);  // both queue locks given back
    EXPECT_EQ(sems.value(1), 0);
}

}  // namespace
