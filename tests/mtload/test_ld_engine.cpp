// Pieces of the restore engine's start-up and end: the run words, the
// final status, and the checks after the switches.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/catalog.h"
#include "common/layout.h"
#include "mtload/ld_cmd.h"
#include "mtload/ld_engine.h"
#include "engine/load_sm1.h"
#include "tests/fixture/fixture.h"

namespace L = qor::load_sm1;
using qor::ld::RunWords;

// The words are taken off the end one by one until an ordinary word is met. With "-VERIFY
// K4TPID77" last, both go and two words are left; with "-VERIFY /dev/st0 K4TPID8" only the pid
// word goes, because the device stops the search before -VERIFY, so verify stays false and three
// words are left.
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
        // take_run_words shortens the vector it is given, so it gets a copy and the case keeps its
        // words for the failure text.
        auto argv = c.argv;
        RunWords w = qor::ld::take_run_words(argv);
        EXPECT_EQ(w.mainpid, c.mainpid) << c.argv.back();
        EXPECT_EQ(w.listindex, c.listindex) << c.argv.back();
        EXPECT_EQ(w.verify, c.verify) << c.argv.back();
        EXPECT_EQ(w.debug_wait, c.debug) << c.argv.back();
        EXPECT_EQ(argv.size(), c.left) << c.argv.back();
    }
    // The first flag outranks the second: with both set the name is rqorrestore, and the second
    // decides only when the first is off.
    EXPECT_EQ(qor::ld::run_kind_name(true, true, false), "rqorrestore");
    EXPECT_EQ(qor::ld::run_kind_name(false, true, false), "qorlistindex");
    EXPECT_EQ(qor::ld::run_kind_name(false, false, true), "qorverify");
    EXPECT_EQ(qor::ld::run_kind_name(false, false, false), "qorrestore");
}

TEST(RestoreEnd, FinalStatusAndMessage) {
    struct Case {
        int code;
        bool errors, verify;
        std::int32_t status;
        int message;
        int exit_status;
    };
    // A run that ends with code 0 is split by the errors flag: 127 with exit 0 if clean, 125 with
    // exit 200 if errors were counted. With any other code here the code alone settles status and
    // exit status, as {-2, true} gives the same 126 and 255 as {-1, false}. The verify flag
    // changes the message number, never the status.
    const Case cases[] = {
        {0, false, false, 127, 28, 0},    {0, true, false, 125, 3421, 200}, {0, true, true, 125, 3422, 200},
        // A quit or stop 252, a failure or a killed worker 255, an error number itself.
        {0, false, true, 127, 347, 0},    {-4, false, false, 124, 21, 252}, {-4, false, true, 124, 348, 252},
        {-1, false, false, 126, 21, 255}, {-2, true, false, 126, 21, 255},  {5, false, true, 126, 348, 5},
    };
    for (const auto& c : cases) {
        auto fs = qor::ld::final_status(c.code, c.errors, c.verify);
        EXPECT_EQ(fs.status, c.status) << c.code;
        EXPECT_EQ(fs.message, c.message) << c.code;
        EXPECT_EQ(fs.exit_status, c.exit_status) << c.code;
    }
}

namespace {

// process_cmd on a private segment, its catalogue from a private install.
struct Command {
    qortest::InstallDir inst;
    // st.seg is a view into this vector, so it must not be resized or replaced once the
    // constructor has run.
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(L::size, 0);
    qor::ld::SwitchState st;
    std::vector<std::string> templates;
    qor::ld::CmdOutcome outcome{};

    // Runs process_cmd once, in the constructor, so a test only reads what it left: the segment
    // image, the templates, the queued errors and the outcome. The catalogue and the segment view
    // have to be in place before that call.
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
        setup.refuse_unbuilt = false;  // the parse alone
        outcome = qor::ld::process_cmd(st, argv, setup, templates);
    }
    // The name depends on the process id alone, so every Command in this test program shares it;
    // removing it keeps one case from meeting the file of the case before.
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
        // 16384 is one block of 10240 and 6144 bytes over; the buffer is expected to come out as
        // the one whole block.
        Command c({"-tapeblock", "10240", "-progbuffer", "16384", "/dev/null"}, dir.path());
        EXPECT_EQ(c.outcome, qor::ld::CmdOutcome::go_on);
        EXPECT_EQ(c.get(L::progbuffer), 10240);
    }
    {
        // The tape block comes from the device type, 512 for qic, and the 32768 buffer is 64 such
        // blocks. An index on tape is no index file, so index_flag stays 0.
        Command c({"-devtype", "qic", "-index", "ontape", "/dev/null"}, dir.path());
        EXPECT_EQ(c.get(L::tapeblock), 512);
        EXPECT_EQ(c.get(L::progbuffer), 32768);
        EXPECT_EQ(c.get(L::index_flag), 0);
    }
    {
        // Without switches the first word is the device and the rest are templates, kept in order.
        // The identifier counts from 0, so 0 is the first dump.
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
    // All 40 devices arrive as one word, split at the spaces. The table stops at 32 without
    // growing, so the last entry is index 31, /dev/st31; a unit not yet reached is premounted and
    // has volume -1.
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
    // Root may write to a directory of mode 0555, so the refusal 340 can be expected only for
    // other users.
    const bool root = getuid() == 0;
    const Case cases[] = {
        {{"-p", "/nonexistent", "/dev/null"}, false, {341}},
        {{"-p", "/dev/null", "/dev/null"}, false, {342}},
        {{"-p", ro, "/dev/null"}, false, root ? std::vector<int>{} : std::vector<int>{340}},
        {{"-p", ro, "-pretend", "/dev/null"}, false, {}},
        {{"/dev/null"}, true, {4610}},  // a listing without -index
        {{}, false, {46}},
    };
    for (const auto& c : cases) {
        Command cmd(c.words, dir.path(), c.listindex);
        EXPECT_EQ(cmd.queued(), c.queued) << (c.words.empty() ? "" : c.words[0]);
        // One queued message is enough to fail the command; with an empty queue it goes on.
        EXPECT_EQ(cmd.outcome, c.queued.empty() ? qor::ld::CmdOutcome::go_on : qor::ld::CmdOutcome::fail);
    }
    chmod(ro.c_str(), 0755);
}
