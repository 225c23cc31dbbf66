// A restore run's status text and block, its run status and its report.
#include "mtload/ld_status.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/bstat.h"
#include "common/paths.h"
#include "db/protocol.h"
#include "engine/load_sm1.h"
#include "tests/common/runtest.h"
#include "tests/db/dbfixture.h"

namespace {

namespace L = qor::load_sm1;
namespace B = qor::bstat;
using I32 = qor::layout::Field<std::int32_t>;

// A run that started at 1000 with 600000 bytes read and 400000 restored on three units; the rates
// and the elapsed time expected in the tests are worked out from these figures.
struct Seg {
    std::vector<std::uint8_t> b = std::vector<std::uint8_t>(L::run_size, 0);
    std::uint8_t* p() { return b.data(); }
    Seg() {
        L::start_time.set(p(), 1000);
        L::bytes_read.set(p(), 600000.0);
        L::bytes_restored.set(p(), 400000.0);
        L::unit_count.set(p(), 3);
        for (std::size_t i = 0; i < 3; ++i)
            L::set_unit_device_name(qor::layout::Bytes(p(), L::run_size), i, "/dev/nst" + std::to_string(i));
        L::device_path.set(p(), "/dev/nst0");
        L::position_path.set(p(), "//etc/passwd");
    }
};

bool has(const std::string& t, const std::string& w) { return t.find(w) != std::string::npos; }

// The text and the binary block are made from the same segment at the same moment, so each case
// checks both against one set of figures.
TEST(RestoreStatus, TextAndBlockFollowTheRun) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    struct Case {
        const char* name;
        bool pretend;
        std::int32_t volume_index, wait;
        std::time_t now;
        std::vector<std::string> has, lacks;
        std::vector<std::int32_t> states;
    };
    // The rate is bytes handled per minute of running time. At 1100 the run is 100 seconds old:
    // (600000 + 400000) * 60 / 100 = 600000, and for a listing, which leaves out the restored
    // bytes, 600000 * 60 / 100 = 360000. Mount wait is taken off the time; a wait of 500 would
    // make it negative, so one second is used and the rate is 1000000 * 60 = 60000000. Units
    // before the current volume have state 1, the current one 2, later ones 3; with volume -1 all
    // are 3.
    const Case cases[] = {
        {"restoring from the first volume", false, 0, 0, 1100,
         {"Rate: 600000 bytes per minute", "  1   ACTIVE      /dev/nst0", "  2   PREMOUNTED  /dev/nst1"}, {}, {2, 3, 3}},
        {"a listing counts bytes read only", true, 1, 0, 1100,
         {"Bytes written: 0\n", "Rate: 360000 bytes per minute", "  3   PREMOUNTED  /dev/nst2"}, {"/dev/nst1"}, {1, 2, 3}},
        {"a wait longer than the run", false, 0, 500, 1100, {"Rate: 60000000 bytes per minute"}, {}, {2, 3, 3}},
        {"no volume yet", false, -1, 0, 1100, {"  2   PREMOUNTED  /dev/nst1"}, {"ACTIVE", "/dev/nst0"}, {3, 3, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seg s;
        L::pretend.set(s.p(), c.pretend ? 1 : 0);
        L::position_volume.set(s.p(), c.volume_index);
        L::mount_wait.set(s.p(), c.wait);
        const std::string t = qor::ld::status_text(s.p(), c.now);
        for (const auto& h : c.has) EXPECT_TRUE(has(t, h)) << h << "\n" << t;
        for (const auto& l : c.lacks) EXPECT_FALSE(has(t, l)) << l << "\n" << t;
        std::array<std::uint8_t, B::kSize> b{};
        qor::ld::make_status_block(s.p(), c.now, b);
        // The segment holds "//etc/passwd"; the block shows it with the doubled leading slash
        // reduced to one.
        EXPECT_EQ(B::current_file.str(b.data()), "/etc/passwd");
        // The elapsed time is 1100 - 1000 in every case, the mount wait included; only the rate
        // leaves the wait out.
        EXPECT_EQ(B::elapsed.get(b.data()), 100);
        EXPECT_EQ(B::written_rest.get(b.data()), c.pretend ? 0 : 400000);
        std::vector<std::int32_t> states;
        for (std::size_t i = 0; i < 3; ++i) states.push_back(B::drive_states.field(i, I32{0}).get(b.data()));
        EXPECT_EQ(states, c.states);
    }
}

TEST(RestoreStatus, FinalStatesStayAndTheReportStopsAtAnEmptyDepth) {
    Seg s;
    L::menuresponse.set(s.p(), -1);  // no job record: nothing but the word changes
    // The steps run in order on one segment, each starting from the status the last one left. Once
    // 126 is set, neither 127 nor 1 replaces it.
    const std::pair<int, int> steps[] = {{1, 1}, {2, 2}, {126, 126}, {127, 126}, {1, 126}};
    for (const auto& [set, expect] : steps) {
        qor::ld::ldchgstat(s.p(), set);
        EXPECT_EQ(L::run_status.get(s.p()), expect) << set;
    }

    qortest::InstallDir inst;
    qortest::load_catalogue();
    qor::ld::DepthCounts d;
    d.countd[0] = 1;
    d.countf[0] = 4;
    d.countf[1] = 2;
    d.countd[3] = 9;  // after an empty depth: not shown
    // The counts are already there, but no line comes out until report_statistics is set.
    EXPECT_TRUE(qor::ld::dostat_lines(s.p(), d).empty());
    L::report_statistics.set(s.p(), 1);
    int rows = 0;
    // Each shown depth gives one line with message 175. Depths 0 and 1 have counts and depth 2 has
    // none, so two lines are expected.
    for (const auto& l : qor::ld::dostat_lines(s.p(), d)) rows += l.number == 175;
    EXPECT_EQ(rows, 2);
}

// The job id in menuresponse ties the segment to a database record, and ldchgstat copies the run's
// figures there along with the status. The segment fields must therefore be set before the call.
TEST(RestoreStatus, TheJobRecordFollowsTheRunStatus) {
    dbtest::InServiceDb env;
    ASSERT_TRUE(env.ok);
    qortest::load_catalogue();
    int sock = -1;
    ASSERT_EQ(kvldb_open_database(kvlDirPath("db").c_str(), &sock), 0);
    std::vector<std::uint8_t> rec(1826, 0);
    ASSERT_EQ(kvldb_write_record(sock, 30, 1, rec.data(), 1826), 0);
    std::vector<std::vector<std::uint8_t>> all;  // the id the database gave it
    // The record was written with a zero id, so it is looked up without a key; it has to be the
    // only one for all[0] to be the right record.
    ASSERT_EQ(dbtest::fetch_all(sock, 30, 1, qor::db::index_condition(43, {}), 1826, all), 0);
    ASSERT_EQ(all.size(), 1u);
    const std::int32_t job = dbtest::word(all[0], 0);
    (void)kvldb_unlock_all(sock);
    // Reads the record afresh on each call, by its id. If none is found it returns zeros, so the
    // comparisons fail instead of reading past an empty vector.
    auto stored = [&] {
        std::vector<std::vector<std::uint8_t>> got;
        EXPECT_EQ(dbtest::fetch_all(sock, 30, 1, qor::db::index_condition(31, dbtest::host32(job)), 1826, got), 0);
        return got.empty() ? std::vector<std::uint8_t>(1826, 0) : got[0];
    };

    Seg s;
    L::menuresponse.set(s.p(), job);
    L::run_pid.set(s.p(), 4321);
    L::entries.set(s.p(), 17);
    L::prompt.set(s.p(), "Mount volume 2");
    qor::ld::ldchgstat(s.p(), 2);
    auto r = stored();
    EXPECT_EQ(dbtest::word(r, 28), 4321);
    EXPECT_EQ(dbtest::word(r, 32), 1000);
    EXPECT_EQ(dbtest::word(r, 36), 2);
    EXPECT_EQ(dbtest::word(r, 60), 17);
    EXPECT_EQ(dbtest::word(r, 72), 600000);  // bytes read, below a million
    // The start time plus 2592000 seconds, which is 30 days of 86400.
    EXPECT_EQ(dbtest::word(r, 120), 1000 + 2592000);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[1282])), "Mount volume 2");
    qor::ld::ldchgstat(s.p(), 126);
    qor::ld::ldchgstat(s.p(), 127);
    // The final 126 holds in the stored record just as in the segment: the later 127 must not
    // reach it.
    EXPECT_EQ(dbtest::word(stored(), 36), 126);
    EXPECT_EQ(kvldb_close(sock), 0);
    dbtest::reap_servers();
}

}  // namespace
