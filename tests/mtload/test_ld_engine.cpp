// Pieces of the restore engine's start-up and end: the run words, the
// remote start block, the final status, and the checks after the switches.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/catalog.h"
#include "common/fixargs.h"
#include "common/layout.h"
#include "mtload/ld_cmd.h"
#include "mtload/ld_engine.h"
#include "mtload/ld_remote.h"
#include "mtload/load_sm1.h"
#include "tests/fixture/fixture.h"

namespace L = qor::load_sm1;
using qor::ld::RunWords;

TEST(RestoreStart, RunWordsAreTakenOnlyFromTheEnd) {
    struct Case {
        std::vector<std::string> argv;
        std::int32_t mainpid;
        bool listindex, verify, debug;
        std::size_t left;
    };
    const Case cases[] = {
        {{"qorltape", "/dev/st0", "K4TPID123"}, 123, false, false, false, 2},
        {{"qorltape", "/dev/st0", "-VERIFY", "K4TPID77"}, 77, false, true, false, 2},
        {{"qorltape", "/dev/st0", "-LISTINDEX"}, -1, true, false, false, 2},
        {{"qorltape", "K4TPID5", "/dev/st0"}, -1, false, false, false, 3},   // not last: an ordinary word
        {{"qorltape", "/dev/st0", "K4TPID0"}, -1, false, false, false, 3},   // below 1: stays
        {{"qorltape", "/dev/st0", "K4TDEB9"}, 9, false, false, true, 2},
        {{"qorltape", "-VERIFY", "/dev/st0", "K4TPID8"}, 8, false, false, false, 3},
    };
    for (const auto& c : cases) {
        auto argv = c.argv;
        RunWords w = qor::ld::take_run_words(argv);
        EXPECT_EQ(w.mainpid, c.mainpid) << c.argv.back();
        EXPECT_EQ(w.listindex, c.listindex) << c.argv.back();
        EXPECT_EQ(w.verify, c.verify) << c.argv.back();
        EXPECT_EQ(w.debug_wait, c.debug) << c.argv.back();
        EXPECT_EQ(argv.size(), c.left) << c.argv.back();
    }
    EXPECT_EQ(qor::ld::run_kind_name(true, true, false), "rqorrestore");
    EXPECT_EQ(qor::ld::run_kind_name(false, true, false), "qorlistindex");
    EXPECT_EQ(qor::ld::run_kind_name(false, false, true), "qorverify");
    EXPECT_EQ(qor::ld::run_kind_name(false, false, false), "qorrestore");
}

TEST(RestoreStart, ArgumentBlockSplitsIntoWords) {
    struct Case {
        std::string block;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"qorverify^-p^/data dir^/dev/st0", {"qorverify", "-p", "/data dir", "/dev/st0"}},
        {"a b,c^d e,f", {"a", "b", "c", "d e", "f"}},
        {"x^\"a^b\"^y", {"x", "a^b", "y"}},
        {"^^a^^", {"a"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> w;
        EXPECT_EQ(fix_args(c.block, 512, w), 0) << c.block;
        EXPECT_EQ(w, c.words) << c.block;
    }
    std::string many;
    for (int i = 0; i < 513; ++i) many += "w^";
    std::vector<std::string> w;
    EXPECT_EQ(fix_args(many, 512, w), -1);
    EXPECT_TRUE(w.empty());
}

TEST(RestoreStart, RemoteStartHeaderAndReply) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::uint8_t hdr[qor::ld::bsv::size] = {};
    std::string block = "qorrestore^/dev/st0";
    qor::ld::bsv::block_length.set(hdr, static_cast<std::int32_t>(block.size()));
    qor::ld::bsv::interactive.set(hdr, 1);
    qor::ld::bsv::origin_run_id.set(hdr, 4711);
    qor::ld::bsv::origin_host.set(hdr, "front");
    ASSERT_EQ(write(sv[1], hdr, sizeof hdr), static_cast<ssize_t>(sizeof hdr));
    ASSERT_EQ(write(sv[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
    qor::ld::RemoteStart rs;
    ASSERT_EQ(qor::ld::read_remote_start(sv[0], rs), 0);
    EXPECT_EQ(rs.interactive, 1);
    EXPECT_EQ(rs.origin_run_id, 4711);
    EXPECT_EQ(rs.origin_host, "front");
    EXPECT_EQ(rs.block, block);
    ASSERT_EQ(qor::ld::write_rinit(sv[0], "backhost", 99), 0);
    std::uint8_t rep[qor::ld::rinit::size];
    ASSERT_EQ(read(sv[1], rep, sizeof rep), static_cast<ssize_t>(sizeof rep));
    EXPECT_EQ(qor::ld::rinit::host.str(rep), "backhost");
    EXPECT_EQ(qor::layout::get_bei32(rep + 36), 99);

    // A block longer than the buffer is refused; so is a short header.
    qor::ld::bsv::block_length.set(hdr, 40000);
    ASSERT_EQ(write(sv[1], hdr, sizeof hdr), static_cast<ssize_t>(sizeof hdr));
    EXPECT_EQ(qor::ld::read_remote_start(sv[0], rs), E2BIG);
    ASSERT_EQ(write(sv[1], hdr, 10), 10);
    close(sv[1]);
    EXPECT_EQ(qor::ld::read_remote_start(sv[0], rs), EPROTO);
    close(sv[0]);
}

TEST(RestoreEnd, FinalStatusAndMessage) {
    struct Case {
        int code;
        bool errors, verify;
        std::int32_t status;
        int message;
    };
    const Case cases[] = {
        {0, false, false, 127, 28}, {0, true, false, 125, 28},   {0, false, true, 127, 347},
        {-4, false, false, 124, 21}, {-4, false, true, 124, 348}, {-1, false, false, 126, 21},
        {-2, true, false, 126, 21},  {5, false, true, 126, 348},
    };
    for (const auto& c : cases) {
        auto fs = qor::ld::final_status(c.code, c.errors, c.verify);
        EXPECT_EQ(fs.status, c.status) << c.code;
        EXPECT_EQ(fs.message, c.message) << c.code;
    }
}

namespace {

// process_cmd on a private segment, its catalogue from a private install.
struct Command {
    qortest::InstallDir inst;
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(L::size, 0);
    qor::ld::SwitchState st;
    std::vector<std::string> templates;
    qor::ld::CmdOutcome outcome{};

    Command(std::vector<std::string> words, const std::string& cwd, bool listindex = false) {
        msg = msggetmessages(1, (inst / "cmd_switch").c_str());
        st.seg = qor::layout::Bytes(image);
        st.mainpid = static_cast<std::int32_t>(getpid());
        st.listindex = listindex;
        L::menuresponse.set(image.data(), 0);
        qor::ld::Args argv{"qorrestore"};
        // Messages of the run go to a device that is not a terminal.
        argv.insert(argv.end(), {"-menuresponse", "1"});
        argv.insert(argv.end(), words.begin(), words.end());
        qor::ld::CmdSetup setup{inst.path(), "thishost", cwd};
        outcome = qor::ld::process_cmd(st, argv, setup, templates);
    }
    ~Command() { unlink(("/tmp/qorc" + std::to_string(getpid())).c_str()); }
    std::int32_t get(const L::I32& f) const { return f.get(image.data()); }
    std::vector<int> queued() const {
        std::vector<int> n;
        for (auto& e : st.errors.items) n.push_back(e.number);
        return n;
    }
};

}  // namespace

TEST(RestoreCommand, SizesAndIndexUseAreSettledAfterTheSwitches) {
    qortest::TempDir dir;
    {
        Command c({"-tapeblock", "10240", "-progbuffer", "16384", "/dev/null"}, dir.path());
        EXPECT_EQ(c.outcome, qor::ld::CmdOutcome::go_on);
        EXPECT_EQ(c.get(L::progbuffer), 10240);
    }
    {
        Command c({"-devtype", "qic", "-index", "ontape", "/dev/null"}, dir.path());
        EXPECT_EQ(c.get(L::tapeblock), 512);
        EXPECT_EQ(c.get(L::progbuffer), 32768);
        EXPECT_EQ(c.get(L::index_flag), 0);
    }
    {
        Command c({"/dev/null", "a*", "b"}, dir.path());
        EXPECT_EQ(c.get(L::tapeblock), 32768);
        EXPECT_EQ(c.templates, (std::vector<std::string>{"a*", "b"}));
        EXPECT_EQ(L::device_path.str(c.image.data()), "/dev/null");
        EXPECT_EQ(c.get(L::identifier_number), 0);
        EXPECT_EQ(c.get(L::engine_pid), static_cast<std::int32_t>(getpid()));
    }
}

TEST(RestoreCommand, UnitTableHoldsAtMost32Devices) {
    qortest::TempDir dir;
    std::string list;
    for (int i = 0; i < 40; ++i) list += "/dev/st" + std::to_string(i) + " ";
    Command c({list}, dir.path());
    EXPECT_EQ(c.get(L::unit_count), 32);
    EXPECT_EQ(L::unit_device_at(31).str(c.image.data()), "/dev/st31");
    EXPECT_EQ(L::unit_state_at(1).get(c.image.data()), L::unit_premounted);
    EXPECT_EQ(L::unit_volume_at(1).get(c.image.data()), -1);
}

TEST(RestoreCommand, RunRefusals) {
    qortest::TempDir dir;
    std::string ro = dir / "ro";
    mkdir(ro.c_str(), 0555);
    struct Case {
        std::vector<std::string> words;
        bool listindex;
        std::vector<int> queued;
    };
    const bool root = getuid() == 0;
    const Case cases[] = {
        {{"-p", "/nonexistent", "/dev/null"}, false, {341}},
        {{"-p", "/dev/null", "/dev/null"}, false, {342}},
        {{"-p", ro, "/dev/null"}, false, root ? std::vector<int>{} : std::vector<int>{340}},
        {{"-p", ro, "-pretend", "/dev/null"}, false, {}},
        {{"/dev/null"}, true, {45}},
        {{}, false, {46}},
    };
    for (const auto& c : cases) {
        Command cmd(c.words, dir.path(), c.listindex);
        EXPECT_EQ(cmd.queued(), c.queued) << (c.words.empty() ? "" : c.words[0]);
        EXPECT_EQ(cmd.outcome, c.queued.empty() ? qor::ld::CmdOutcome::go_on : qor::ld::CmdOutcome::fail);
    }
    chmod(ro.c_str(), 0755);
}
