// The restore switch vocabulary and its two command-line passes, on a
// private main segment image.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mtload/ld_cmd.h"
#include "mtload/ld_switches.h"
#include "engine/load_sm1.h"
#include "tests/fixture/fixture.h"

namespace L = qor::load_sm1;
using qor::ld::Args;
using qor::ld::SwitchState;

namespace {

// Parses one command line in its constructor, on its own zeroed segment, so no setting carries
// over from one case to the next. What a test reads afterwards is the segment image, the switch
// state with its queued errors, and the position where the switches ended.
struct Parse {
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(L::size, 0);
    SwitchState st;
    std::size_t pos = 0;
    Args argv;

    explicit Parse(std::vector<std::string> words, bool verify = false, bool listindex = false) {
        // The view has to be set before store_defaults, which writes through it.
        st.seg = qor::layout::Bytes(image);
        st.verify = verify;
        st.listindex = listindex;
        st.mainpid = 4242;
        // The defaults go in before the passes, so that a switch on the command line overrides
        // them and a field without a switch keeps its default.
        qor::ld::store_defaults(st, "thishost", "/tmp");
        argv.push_back("qorrestore");
        argv.insert(argv.end(), words.begin(), words.end());
        auto ctx = st.context();
        // The result is the index of the first word that belongs to no switch, where the device
        // list begins; argv[0], the program name, is counted.
        pos = qor::sw::switch_passes(ctx, qor::sw::switch_table(qor::sw::Build::restore), argv);
    }
    std::int32_t get(const L::I32& f) const { return f.get(image.data()); }
    std::string text(const qor::layout::Text& t) const { return t.str(image.data()); }
    // A command line that ends with its switches leaves pos at the end of argv; that gives an
    // empty string.
    std::string device() const { return pos < argv.size() ? argv[pos] : std::string(); }
    // Message numbers queued, in order.
    std::vector<int> queued() const {
        std::vector<int> n;
        // Entries of kind 2 are system errors and appear as -1, so a test can tell them from
        // numbered messages.
        for (auto& e : st.errors.items) n.push_back(e.kind == 2 ? -1 : e.number);
        return n;
    }
};

}  // namespace

TEST(RestoreSwitches, EverySettingOfTheTableHasItsHandler) {
    // The restore-only settings are all named by the restore table, so none
    // of its entries is left without code.
    auto table = qor::sw::switch_table(qor::sw::Build::restore);
    // The count is fixed on purpose: a switch added to or removed from the restore table has to be
    // matched here.
    ASSERT_EQ(table.size(), 104u);
    for (auto& e : qor::ld::restore_settings()) EXPECT_NE(qor::sw::cmd_search(table, e.name), nullptr) << e.name;
    for (auto& e : table) {
        // Each switch is given without a value, so many may rightly be refused. Only ENOSYS counts
        // as a failure, since it marks a setting that has no code behind it.
        Parse r({std::string("-") + e.name});
        for (auto& q : r.st.errors.items) EXPECT_NE(q.err, ENOSYS) << e.name;
    }
}

// The field is a pointer to one of the segment's field descriptions, so one table can check
// different fields through Parse::get.
struct FieldCase {
    std::vector<std::string> words;
    const L::I32* field;
    std::int32_t expected;
};

TEST(RestoreSwitches, ValuesReachTheirFields) {
    // Some values are changed on the way to their field. Screen sizes are held between 20 and
    // 2048, so 5 becomes 20 and 9999 becomes 2048; identifier 3 is stored as 2, counted from 0. A
    // word starting with a dash is not taken as a value: "-collision -quiet" leaves
    // replace_existing at 1 and sets quiet as well, and "-menuresponse -quiet" stores -1. A switch
    // can appear twice when it changes two fields, and -uilishmid turns off the names that -report
    // alone would turn on.
    const FieldCase cases[] = {
        {{"-devtype", "qic"}, &L::tapeblock, 512},
        {{"-devtype", "qic"}, &L::devtype, 0},
        {{"-devtype", "DLT"}, &L::devtype, 2},
        {{"-devtype", "DLT"}, &L::tapeblock, 32768},
        {{"-devtype", "DLT"}, &L::progbuffer, 32768},
        {{"-devtype", "floppy"}, &L::progbuffer, 10240},
        {{"-devtype", "floppy"}, &L::floppy_size, 1200},
        {{"-devtype", "reel"}, &L::device_is_tape, 1},
        {{"-devtype", "null"}, &L::devtype, 2},
        {{"-devtype", "null"}, &L::progbuffer, -1},
        {{"-devtype", "8mm", "-tapeblock", "1024"}, &L::tapeblock, 1024},
        {{"-screenbuffer", "5"}, &L::screen_size, 20},
        {{"-screenbuffer", "9999"}, &L::screen_size, 2048},
        {{"-identifier", "3"}, &L::identifier_number, 2},
        {{"-collision", "skip", "confirm"}, &L::replace_existing, 0},
        {{"-collision", "skip", "confirm"}, &L::confirm, 1},
        {{"-collision", "large"}, &L::collision, 2},
        {{"-k", "newer"}, &L::collision, 1},
        {{"-collision", "-quiet"}, &L::replace_existing, 1},
        {{"-collision", "-quiet"}, &L::quiet, 1},
        {{"-delete", "confirm"}, &L::confirm, 1},
        {{"-dateformat", "dmy"}, &L::dateformat_code, 2},
        {{"-links", "hardtosoft"}, &L::links_hard_to_soft, 1},
        {{"-l", "soft"}, &L::links_soft_to_hard, 1},
        {{"-on", "tapeerror", "skip"}, &L::on_tapeerror, 1},
        {{"-o", "tape", "quit"}, &L::on_tapeerror, 2},
        {{"-report"}, &L::report_names, 1},
        {{"-report", "names"}, &L::report_names_only, 1},
        {{"-v", "stat"}, &L::report_statistics, 1},
        {{"-revision", "first"}, &L::revision_first, 1},
        {{"-scope", "contents"}, &L::scope_contents, 1},
        {{"-shiftcase", "up"}, &L::shiftcase_up, 1},
        {{"-menuresponse", "17"}, &L::menuresponse, 17},
        {{"-menuresponse", "-quiet"}, &L::menuresponse, -1},
        {{"-partition"}, &L::partition, -1},
        {{"-background"}, &L::interactive, 0},
        {{"-uilishmid", "77"}, &L::uili_shmid, 77},
        {{"-report", "-uilishmid", "77"}, &L::report_names, 0},
        {{"-byterange", "startbyte", "10", "endbyte", "20"}, &L::byterange_end, 20},
        {{"-F", "Max", "100", "min", "5"}, &L::filesize_min, 5},
        {{"-encrypt", "DES", "abc"}, &L::encrypt_kind, 2},
        {{"-encrypt", "secret"}, &L::encrypt_kind, 3},
        {{"-index", "ontape"}, &L::index_ontape, 1},
        {{"-remotehost", "Other"}, &L::remotehost_flag, 1},
        {{"-sparse", "-tapeformat", "tar"}, &L::tapeformat, L::fmt_unknown},
    };
    for (const auto& c : cases) {
        Parse r(c.words);
        std::string what;
        for (auto& w : c.words) what += w + " ";
        // A value that reached its field with an error queued as well would still be a failure.
        EXPECT_TRUE(r.st.errors.items.empty()) << what;
        EXPECT_EQ(r.get(*c.field), c.expected) << what;
    }
}

TEST(RestoreSwitches, TextsAndListsAreStoredBounded) {
    // The text before the colon is the pool, blanks included, and the text behind it is split at
    // blanks into volumes, so "Pool A:V1 V2" gives one pool and two names. "weekly" is not a
    // number, so it is kept as a name and the identifier number becomes -1. The remote device's
    // host is stored in lower case.
    Parse r({"-identifier", "weekly", "-volid", "Pool A:V1 V2", "-p", "/data", "-remotedevice", "TapeHost",
           "-maildetail", "ops@example"});
    EXPECT_TRUE(r.st.errors.items.empty());
    EXPECT_EQ(r.text(L::identifier_name), "weekly");
    EXPECT_EQ(r.get(L::identifier_number), -1);
    EXPECT_EQ(r.text(L::volid_pool), "Pool A");
    EXPECT_EQ(r.get(L::volid_count), 2);
    EXPECT_EQ(L::volid_names.field(1, L::volid_name).str(r.image.data()), "V2");
    EXPECT_EQ(r.text(L::directory), "/data");
    // The directory is kept twice, in the segment and in the switch state, and both must agree.
    EXPECT_EQ(r.st.dirname, "/data");
    EXPECT_EQ(r.text(L::remotedevice_host), "tapehost");
    EXPECT_EQ(r.get(L::mail_detail_count), 1);

    // The named pipe for operator answers gets the run id.
    qortest::TempDir dir;
    // The directory is new and empty, so the parse itself has to create the file at this path.
    Parse pipe({"-pipename", dir / "answers"});
    EXPECT_TRUE(pipe.st.errors.items.empty());
    std::string word = qortest::read_file(dir / "answers");
    ASSERT_EQ(word.size(), 4u);
    // The run id is written as a four-byte integer, not as text; 4242 is the mainpid that Parse
    // sets.
    EXPECT_EQ(qor::layout::get_i32(word.data()), 4242);

    // More volumes than the list holds: the list stops at 32.
    std::string many = "p:";
    for (int i = 0; i < 40; ++i) many += "V" + std::to_string(i) + " ";
    // 40 names are offered; those beyond the 32nd are dropped and the count must not run past the
    // list.
    Parse full({"-volid", many});
    EXPECT_EQ(full.get(L::volid_count), 32);
}

TEST(RestoreSwitches, TheKeyStaysOutOfTheSegment) {
    Parse r({"-encrypt", "DES", "abcdefgh"});
    EXPECT_TRUE(r.st.errors.items.empty());
    EXPECT_EQ(r.st.key, "abcdefgh");
    // The key is held in the switch state only; each byte of its field in the segment must stay
    // zero.
    for (std::size_t i = 0; i < L::encrypt_key.width; ++i) EXPECT_EQ(r.image[L::encrypt_key.off + i], 0);

    // Eight characters were accepted above and nine are refused; a refused key must not be kept in
    // part.
    Parse too_long({"-encrypt", "DES", "abcdefghi"});
    EXPECT_EQ(too_long.queued(), (std::vector<int>{4609, 45}));  // its reason, then the switch
    EXPECT_TRUE(too_long.st.key.empty());

    // A kind word followed by a path: the kind word is the key.
    Parse kind_only({"-C", "native", "/dev/rmt0"});
    EXPECT_EQ(kind_only.st.key, "native");
    EXPECT_EQ(kind_only.device(), "/dev/rmt0");

    // The key is replaced by eight asterisks whatever its length, as the six letters of "secret"
    // show in the second call, so the printed line does not give the length away.
    EXPECT_EQ(qor::ld::command_line_text("Command line:", {"qorrestore", "-encrypt", "DES", "abcdefgh", "/dev/x"}),
              "Command line: qorrestore -encrypt DES ******** /dev/x");
    EXPECT_EQ(qor::ld::command_line_text("C:", {"qorrestore", "-C", "secret", "/dev/x"}),
              "C: qorrestore -C ******** /dev/x");
}

struct RefusalCase {
    std::vector<std::string> words;
    bool verify;
    std::vector<int> queued;
};

TEST(RestoreSwitches, ARefusedSwitchIsNamedOnceAndStopsTheParse) {
    // Where a value is at fault, the message with the reason comes first and 45, which names the
    // switch, follows. Where the switch itself does not belong to this kind of run, 45 stands
    // alone. The flag in each row makes it a verify run: "-collision skip" is refused there,
    // though a restore accepts it.
    const RefusalCase cases[] = {
        // A refused switch is named once.
        {{"-dir", "/x"}, false, {45}},
        {{"-append"}, false, {45}},
        {{"-links", "resolve"}, false, {45}},
        // Restore-only switches in a verify run.
        {{"-flat"}, true, {45}},
        {{"-updatetlm"}, true, {45}},
        {{"-collision", "skip"}, true, {45}},
        // Checked only in the switch's own pass.
        {{"-encrypt", "DES", "abcdefghi"}, false, {4609, 45}},
        {{"-on", "disk", "skip"}, false, {45}},
        {{"-volid", "p:TOOLONG1"}, false, {284, 45}},
        {{"-tapeformat", "tarx"}, false, {45}},
        {{"-filerange", "startbyte", "/abs"}, false, {180, 45}},
        {{"-olmrobot", "lib"}, false, {367, 45}},
        {{"-lastaccess", "lt", "00/12/99"}, false, {336, 45}},
    };
    for (const auto& c : cases) {
        Parse r(c.words, c.verify);
        std::string what;
        for (auto& w : c.words) what += w + " ";
        // The whole queue is compared, so a switch named a second time by the other pass would
        // fail the case.
        EXPECT_EQ(r.queued(), c.queued) << what;
    }

    // The switches behind a refused one are not read.
    Parse r({"-dir", "-quiet", "/dev/rmt0"});
    EXPECT_EQ(r.get(L::quiet), 0);
}

TEST(RestoreSwitches, DeviceListPosition) {
    qortest::TempDir dir;
    std::string idx = dir / "idx";
    qortest::write_file(idx, "index");
    struct Case {
        std::vector<std::string> words;
        std::string device;
    };
    // The device is the first word no switch claims. A lone "-" ends the switches, so
    // "-notaswitch" behind it is a device. An optional value is taken only if it is one the switch
    // knows: -report leaves /dev/rmt0 alone, and after the index path "ontape" is taken but
    // "extra" is not.
    const Case cases[] = {
        {{"-quiet", "-", "-notaswitch", "tmpl"}, "-notaswitch"},
        {{"-report", "/dev/rmt0"}, "/dev/rmt0"},
        {{"-index", idx, "extra"}, "extra"},
        {{"-index", idx, "ontape", "/dev/st0"}, "/dev/st0"},
        {{"-p", "/data", "/dev/st0", "a*"}, "/dev/st0"},
    };
    for (const auto& c : cases) {
        Parse r(c.words);
        EXPECT_TRUE(r.st.errors.items.empty()) << c.words[0];
        EXPECT_EQ(r.device(), c.device) << c.words[0];
    }
    Parse r({"-index", idx, "extra"});
    EXPECT_EQ(r.get(L::index_file_given), 1);
    EXPECT_EQ(r.text(L::index_path), idx);
    // The same switch takes a directory; it then sets complexindex instead of naming one index
    // file.
    Parse d({"-index", dir.path()});
    EXPECT_TRUE(d.st.complexindex);
    Parse missing({"-index", dir / "none"});
    ASSERT_EQ(missing.queued(), std::vector<int>{-1});  // a system error report naming the path
}

// The same day is written month first and day first; both must give the same time. Each comparison
// has its own slot: "gt" fills slot 3, and slot 0, which no word asked for, keeps -1.
TEST(RestoreSwitches, TimeFiltersReadTheRunsDateOrder) {
    Parse mdy({"-lastmodify", "gt", "12/25/99"});
    Parse dmy({"-dateformat", "dmy", "-lastmodify", "gt", "25/12/99"});
    ASSERT_TRUE(mdy.st.errors.items.empty());
    ASSERT_TRUE(dmy.st.errors.items.empty());
    EXPECT_EQ(mdy.get(L::lastmodify.flag()), 1);
    EXPECT_EQ(mdy.get(L::lastmodify.set(3)), 1);
    EXPECT_EQ(mdy.get(L::lastmodify.set(0)), -1);
    EXPECT_GT(mdy.get(L::lastmodify.time(3)), 0);
    EXPECT_EQ(mdy.get(L::lastmodify.time(3)), dmy.get(L::lastmodify.time(3)));
}

// Switches in a file are written without the dash, one to a line. The blank line and the comment,
// indented as it is, are passed over, so pretend stays 0.
TEST(RestoreSwitches, SwitchFileStoresAtOnceAndSkipsComments) {
    qortest::TempDir dir;
    qortest::write_file(dir / ".qorvanerc", "quiet\n   # pretend\n\nremotehost Far\nnosuchswitch 1\n");
    std::vector<std::uint8_t> image(L::size, 0);
    SwitchState st;
    st.seg = qor::layout::Bytes(image);
    // Only the defaults are stored here, without a command line, so the values checked below can
    // come from the switch file alone.
    qor::ld::store_defaults(st, "h", "/tmp");
    auto ctx = st.context();
    std::FILE* f = std::fopen((dir / ".qorvanerc").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // An unknown switch does not make the read fail: the result is still 0, and the word waits in
    // the error queue.
    EXPECT_EQ(qor::sw::get_config(f, ctx), 0);
    std::fclose(f);
    EXPECT_EQ(L::quiet.get(image.data()), 1);
    EXPECT_EQ(L::pretend.get(image.data()), 0);
    EXPECT_EQ(L::remotehost_flag.get(image.data()), 1);  // a pass-0 switch stores from a file too
    ASSERT_EQ(st.errors.items.size(), 1u);
    EXPECT_EQ(st.errors.items[0].args.at(0), "nosuchswitch");
}
