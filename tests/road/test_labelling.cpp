// qor-test-class: slow
// The labeller (qorscratch) as the labelling screen starts it: it checks the
// mounted volume, waits for the go-ahead on its run queue, writes the label
// of the pool's volume at the start of the tape and ends; a later backup of
// the pool takes the labelled volume.
#include <algorithm>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/layout.h"
#include "db/client.h"
#include "db/protocol.h"
#include "db/records_fields.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/answer.h"
#include "tests/fixture/console.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"
#include "tests/fixture/tree.h"
#include "tests/fixture/xinetd.h"

namespace R = qor::db::rec;

namespace {

using Rec = std::vector<std::uint8_t>;

struct LabelBench {
    dbtest::InServiceDb db;
    qortest::TempDir work{"qorlabel"};
    std::int32_t pool_id = -1;
    int sock = -1;

    LabelBench() {
        qortest::write_file(db.inst / "simtape", "/dev/nst0 a.img\n");
        if (!db.ok || kvldb_open_database((db.inst / "db").c_str(), &sock) != 0) return;
        Rec p(R::pool::kSize, 0);
        R::pool::pool_id.set(p.data(), -1);
        R::pool::media_type.set(p.data(), R::device::kDds);
        R::pool::max_uses.set(p.data(), 5);
        R::pool::name.set(p.data(), "Mount");
        R::pool::prefix.set(p.data(), "VOL");
        if (kvldb_write_record(sock, R::pool::kType, R::pool::kVersion, p.data(), static_cast<int>(p.size())) != 0)
            return;
        pool_id = R::pool::pool_id.get(p.data());
        // The record the labelling screen writes before it starts the labeller.
        Rec v(R::vol::kSize, 0);
        R::vol::volume_id.set(v.data(), -1);
        R::vol::pool_id.set(v.data(), pool_id);
        R::vol::device_type.set(v.data(), R::device::kDds);
        R::vol::capacity_millions.set(v.data(), 40000);
        R::vol::remaining_millions.set(v.data(), 40000);
        R::vol::max_uses.set(v.data(), 5);
        R::vol::name.set(v.data(), "VOL001");
        (void)kvldb_write_record(sock, R::vol::kType, R::vol::kVersion, v.data(), static_cast<int>(v.size()));
        (void)kvldb_unlock_all(sock);
    }
    ~LabelBench() {
        if (sock >= 0) (void)kvldb_close(sock);
        dbtest::reap_servers();
    }

    // Runs the labeller on `device` and gives `answer` (a word of the
    // operator-reply catalogue) once its queue exists.
    qortest::RunResult label(const std::string& device, const std::string& answer,
                             const std::vector<std::string>& more = {}, const std::string& volid = "Mount:VOL001") {
        qortest::RunOptions o;
        o.timeout = std::chrono::seconds(60);
        auto run = std::async(std::launch::async, [&] {
            std::vector<std::string> args = {"-menuresponse", "-quiet", "-background", "-volid", volid,
                                             "-devtype", "dds", "-tapeblock", "1024"};
            args.insert(args.end(), more.begin(), more.end());
            args.push_back(device);
            return qortest::run(db.inst.program("qorscratch"), args, o);
        });
        std::vector<pid_t> fe;
        // A labeller that refuses the device can end before it is seen.
        (void)qortest::soon([&] {
            return !(fe = qortest::children_named(::getpid(), "qorscratch")).empty() ||
                   run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        if (!fe.empty()) {
            qortest::RunSweep sweep{fe[0]};
            // A labeller that refuses the device ends without a queue to answer.
            (void)qortest::soon(
                [&] {
                    return qortest::send_answer(fe[0], answer) ||
                           run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                },
                std::chrono::seconds(30));
            return run.get();
        }
        return run.get();
    }
};

// The first record of the simulated tape, read from its image: a 40-byte
// header, then each record as its big-endian length, the bytes and the
// length again.
std::string first_block(const std::string& image_path) {
    const std::string image = qortest::read_file(image_path);
    constexpr std::size_t kHeader = 40;
    if (image.size() < kHeader + 4) return {};
    const std::uint32_t n = qor::layout::get_be32(reinterpret_cast<const std::uint8_t*>(image.data()) + kHeader);
    if (n == 0xFFFFFFFFu || image.size() < kHeader + 4 + n) return {};
    return image.substr(kHeader + 4, n);
}

std::int32_t be_word(const std::string& b, std::size_t off) {
    return qor::layout::get_bei32(reinterpret_cast<const std::uint8_t*>(b.data()) + off);
}

std::string text_at(const std::string& b, std::size_t off) { return std::string(b.c_str() + off); }

}  // namespace

TEST(Labelling, ABlankTapeGetsThePoolsLabelAndABackupTakesIt) {
    LabelBench b;
    ASSERT_GT(b.pool_id, 0);
    auto r = b.label("/dev/nst0", "NEW");
    ASSERT_EQ(r.status, 0) << r.out << r.err << qortest::read_file(b.db.inst / "log/backup.log");
    const std::string block = first_block(b.db.inst / "a.img");
    ASSERT_EQ(block.size(), 1024u) << "one label block of the tape block size";
    EXPECT_EQ(be_word(block, 0), 1) << "a start-of-dump record";
    EXPECT_EQ(be_word(block, 12), 0) << "kept no days";
    EXPECT_EQ(text_at(block, 28), "Mount");
    EXPECT_EQ(text_at(block, 60), "VOL001");
    EXPECT_EQ(be_word(block, 156), 7) << "then an end-of-dump record";

    // A backup of the pool writes onto the labelled volume.
    qortest::TempDir src{"qorlabelsrc"};
    qortest::write_file(src / "a", "data\n");
    qortest::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    auto backup = qortest::run(b.db.inst.program("qorbackup"),
                               {"-omessagedev", "null", "-compress", "none", "-volid", "Mount:VOL001", "-tapeblock",
                                "1024", "-p", src.path(), "/dev/nst0"},
                               o);
    EXPECT_EQ(backup.status, 0) << backup.out << backup.err << qortest::read_file(b.db.inst / "log/backup.log");
}

// The question names the device and the answers that go on; YES labels the
// tape as NEW does.
TEST(Labelling, TheQuestionNamesTheDeviceAndYesGoesOn) {
    LabelBench b;
    ASSERT_GT(b.pool_id, 0);
    qortest::Console con;
    auto r = b.label("/dev/nst0", "YES", {"-omessagedev", con.arg()});
    ASSERT_EQ(r.status, 0) << r.out << r.err << qortest::read_file(b.db.inst / "log/backup.log");
    EXPECT_EQ(text_at(first_block(b.db.inst / "a.img"), 60), "VOL001");
    EXPECT_NE(con.text().find("The volume in /dev/nst0 is about to be labelled: answer NEW or YES to label it, QUIT"),
              std::string::npos)
        << con.text();
}

TEST(Labelling, QuitLeavesTheTapeAndADiskFileIsRefused) {
    LabelBench b;
    ASSERT_GT(b.pool_id, 0);
    auto r = b.label("/dev/nst0", "QUIT");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(first_block(b.db.inst / "a.img").empty()) << "nothing written";

    const std::string file = b.work / "vol";
    qortest::write_file(file, "");
    auto d = b.label(file, "NEW");
    EXPECT_NE(d.status, 0);
    EXPECT_NE(qortest::read_file(b.db.inst / "log/backup.log").find("Only a tape can be labelled."), std::string::npos);
    EXPECT_TRUE(qortest::read_file(file).empty());
}

namespace {

// The labeller on a drive of another host: that host's install directory
// with its simulated tape, and its dump device server under xinetd on
// loopback. The device host comes first, so that the environment names the
// run's install directory while both live.
struct RemoteLabelBench {
    qortest::InstallDir device_host;
    LabelBench b;
    std::unique_ptr<qortest::Xinetd> xinetd;
    RemoteLabelBench() {
        qortest::write_file(device_host / "simtape", "/dev/nst0 a.img\n");
        xinetd = std::make_unique<qortest::Xinetd>(
            b.db.inst, std::vector<qortest::XinetdService>{{"rqorddev", "", {}, {}, device_host.path()}});
    }
    std::string log() const { return qortest::read_file(b.db.inst / "log/backup.log"); }
};

const std::vector<std::string> kRemote = {"-remotedevice", "localhost"};

}  // namespace

// A tape on another host, labelled through its dump device server, carries
// the label a local drive gets (its time apart), and the server ends with
// the labelling.
TEST(Labelling, OverADeviceServerATapeGetsTheLabelALocalDriveGives) {
    RemoteLabelBench r;
    ASSERT_GT(r.b.pool_id, 0);
    auto there = r.b.label("/dev/nst0", "NEW", kRemote);
    ASSERT_EQ(there.status, 0) << there.out << there.err << r.log();
    auto here = r.b.label("/dev/nst0", "NEW");
    ASSERT_EQ(here.status, 0) << here.out << here.err << r.log();
    std::string remote_block = first_block(r.device_host / "a.img"), local_block = first_block(r.b.db.inst / "a.img");
    ASSERT_EQ(remote_block.size(), 1024u);
    ASSERT_EQ(local_block.size(), 1024u);
    EXPECT_EQ(text_at(remote_block, 60), "VOL001");
    constexpr std::size_t kStartTime = 20;
    remote_block.replace(kStartTime, 4, 4, '\0');
    local_block.replace(kStartTime, 4, 4, '\0');
    EXPECT_EQ(remote_block, local_block);
    // The fixture's probe closes at once and is refused (1); the server
    // that labelled ended well.
    std::vector<int> ends;
    EXPECT_TRUE(qortest::soon([&] { return (ends = r.xinetd->exit_statuses("rqorddev")).size() >= 2; }));
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (std::vector<int>{0, 1}));
}

// A new volume ("-volid POOL:new") gets the pool's next name on the run's
// host, and the device server writes that name, not the word "new".
TEST(Labelling, OverADeviceServerANewVolumeIsLabelledWithThePoolsNextName) {
    RemoteLabelBench r;
    ASSERT_GT(r.b.pool_id, 0);
    auto there = r.b.label("/dev/nst0", "NEW", kRemote, "Mount:new");
    ASSERT_EQ(there.status, 0) << there.out << there.err << r.log();
    EXPECT_EQ(text_at(first_block(r.device_host / "a.img"), 60), "VOL002");
}

// Through a device server as on a local drive: when the operator quits,
// nothing is written and the labeller fails; a disk file is not labelled.
TEST(Labelling, OverADeviceServerQuitLeavesTheTapeAndADiskFileIsRefused) {
    RemoteLabelBench r;
    ASSERT_GT(r.b.pool_id, 0);
    auto q = r.b.label("/dev/nst0", "QUIT", kRemote);
    EXPECT_NE(q.status, 0);
    EXPECT_TRUE(first_block(r.device_host / "a.img").empty()) << "nothing written";

    const std::string file = r.b.work / "vol";
    qortest::write_file(file, "");
    auto d = r.b.label(file, "NEW", kRemote);
    EXPECT_NE(d.status, 0);
    EXPECT_NE(r.log().find("Only a tape can be labelled."), std::string::npos) << r.log();
    EXPECT_TRUE(qortest::read_file(file).empty());
}
