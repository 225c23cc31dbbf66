/*
 * Checks how dump and restore command lines become values in a shared run segment, a queue of
 * error numbers and a list of templates. The first tests probe the lookup tables and string
 * helpers alone. Most others pass a word list to parse_args, then read the segment through the
 * offsets in qor::sm1f and the rest of the result through p.cmd. A few build the segment and
 * Command by hand, to reach process_cmd, handover_vector or single handlers. The tests share
 * process state, namely the working directory and HOME, so a test that changes either puts it
 * back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/cipher.h"
#include "common/dates.h"
#include "common/registry.h"
#include "mtdump/command.h"
#include "mtdump/sm1_switches.h"
#include "engine/switches.h"
#include "tests/fixture/fixture.h"
#include "tests/mtdump/switch_run.h"

using namespace qor;
using qortest::parse_args;
using qortest::ParseOptions;
namespace s = qor::sm1f;

namespace {
// Stands in as the device word in most command lines. A line without a device ends in error 46, so
// a case that leaves it out is testing that error or stops earlier on a refused switch.
const std::string dev = "/dev/null";
using V = std::vector<std::string>;
}  // namespace

// Both tables are checked by exact size, so adding or removing a switch name means changing these
// counts along with the table.
TEST(SwitchTable, SortedAndComplete) {
    for (auto [b, n] : {std::pair{sw::Build::dump, 107u}, std::pair{sw::Build::restore, 104u}}) {
        auto t = sw::switch_table(b);
        EXPECT_EQ(t.size(), n);
        // Names are ordered by byte value, which puts capitals before small letters: "A" and "W"
        // come ahead of "a". Equal neighbours would also pass is_sorted, so this proves order and
        // not uniqueness.
        EXPECT_TRUE(std::is_sorted(t.begin(), t.end(), [](auto& x, auto& y) { return std::string_view(x.name) < y.name; }));
        int pass0 = 0;
        for (auto& e : t) {
            EXPECT_NE(e.handler, nullptr) << e.name;
            // The comparison yields 0 or 1, so the sum counts the names handled in pass 0.
            pass0 += e.pass == 0;
        }
        // Names are counted here, not handlers, so a handler reachable by a long and a short name
        // adds two.
        EXPECT_EQ(pass0, b == sw::Build::dump ? 16 : 9) << "pass-0 names of the ten first-pass handlers";
    }
    auto t = sw::switch_table(sw::Build::dump);
    // A long name and its letter are separate rows that must lead to one handler, as "report" and
    // "v" do.
    EXPECT_EQ(sw::cmd_search(t, "report")->handler, sw::cmd_search(t, "v")->handler);
    EXPECT_EQ(sw::cmd_search(t, "repo"), nullptr) << "switch names are never abbreviated";
    EXPECT_EQ(sw::cmd_search(t, "zz"), nullptr);
    // The two builds have separate tables; a dump-only switch must not be found through the
    // restore one.
    EXPECT_EQ(sw::cmd_search(sw::switch_table(sw::Build::restore), "compress"), nullptr);
}

TEST(SwitchTable, KeywordLookupByLeadingPart) {
    // With exact false, a word matches when it is the leading part of a keyword: "med" finds code
    // 2, while "nonex" runs past "none" and gives -1. With exact true, the whole word must match
    // in the same case, so "qi" and "des" both give -1 although "qic" and "DES" are known. This is
    // what lets "cpio" and "cpioc" have different codes, 2 and 5.
    struct Case {
        const char* word;
        const std::vector<sw::Keyword>* table;
        bool exact;
        int code;
    } cases[] = {
        {"h", &sw::kw::compress, false, 3},     {"med", &sw::kw::compress, false, 2},
        {"none", &sw::kw::compress, false, 1},  {"nonex", &sw::kw::compress, false, -1},
        {"y", &sw::kw::dateformat, false, 3},   {"qic", &sw::kw::devtype, true, 0},
        {"qi", &sw::kw::devtype, true, -1},     {"DES", &sw::kw::encryption, true, 2},
        {"des", &sw::kw::encryption, true, -1}, {"l", &sw::kw::relation, false, 0},
        {"g", &sw::kw::relation, false, 3},     {"s", &sw::kw::links, false, 2},
        {"st", &sw::kw::report, false, 3},      {"cpio", &sw::kw::tapeformat, true, 2},
        {"cpioc", &sw::kw::tapeformat, true, 5}, {"", &sw::kw::dateformat, false, 1},
        {"x", &sw::kw::scope, false, -1},       {"u", &sw::kw::shiftcase, false, 2},
    };
    for (auto& c : cases) { EXPECT_EQ(sw::search_para(c.word, *c.table, c.exact), c.code) << c.word; }
    // The first argument may be shorter: a result of 0 means it is a leading part of the second,
    // not that the two are equal. The order of the arguments therefore matters.
    EXPECT_EQ(sw::my_strcmp("st", "startbyte"), 0);
    EXPECT_NE(sw::my_strcmp("max", "Max"), 0);
    // Only the first two characters are compared, so the differing third one does not count. With
    // a length of 3 the next check reaches 'd' against 'c' and gets 1.
    EXPECT_EQ(sw::my_strncmp("abc", "abd", 2), 0);
    EXPECT_EQ(sw::my_strncmp("abd", "abc", 3), 1);
}

TEST(SwitchTable, ExpandPathScrambleLower) {
    const std::string date = kvlstrftime("%y%m%d", now32());
    // A closed mark is always removed in these cases, and only the exact word date leaves text
    // behind: "<x>" and "<dates>" vanish without an error. An unclosed mark returns -1 and cuts
    // the path at the "<", so "/tmp/<date" is left as "/tmp/".
    struct Case {
        std::string in, out;
        int status;
    } cases[] = {
        {"/tmp/list.<date>", "/tmp/list." + date, 0}, {"/tmp/<date>.lst", "/tmp/" + date + ".lst", 0},
        {"/tmp/<x>.lst", "/tmp/.lst", 0},             {"/tmp/<date", "/tmp/", -1},
        {"/plain/path", "/plain/path", 0},            {"<dates>x", "x", 0},
    };
    for (auto c : cases) {
        // kvlexpandpath rewrites its argument in place, so it gets a copy and c.in stays readable
        // for the failure message.
        std::string p = c.in;
        EXPECT_EQ(sw::kvlexpandpath(p), c.status) << c.in;
        if (c.in != "/tmp/<date>.lst" || date.substr(0, 1) == c.out.substr(5, 1)) { EXPECT_EQ(p, c.out) << c.in; }
    }
    std::string key = "secret";
    // Scrambling works in place and is its own inverse: one call changes the text and a second
    // brings it back, so no separate decoding call is used.
    sw::my_encrypt(key);
    EXPECT_NE(key, "secret");
    sw::my_encrypt(key);
    EXPECT_EQ(key, "secret");
    std::string l = "HostB";
    sw::lower(l);
    EXPECT_EQ(l, "hostb");
}

// Pins the value of each setting when only a device is given. The other tests lean on these
// numbers, so a changed default shows here first.
TEST(Switches, DefaultsWithNoSwitches) {
    auto p = parse_args({dev});
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.i(s::parallel), 0);
    EXPECT_EQ(p.i(s::tape_format), 4);
    // The compression setting is split over two fields. The rows further down show the pairs:
    // "none" gives 0 in the first, "low" gives 2 with method 1, and "high dynamic" gives 1 with
    // method 3, the same pair as this default.
    EXPECT_EQ(p.i(s::compress), 1);
    EXPECT_EQ(p.i(s::compress_method), 3);
    EXPECT_EQ(p.i(s::device_type), 2);
    EXPECT_EQ(p.i(s::buffer_size), 32768);
    EXPECT_EQ(p.i(s::tape_block), 32768);
    EXPECT_EQ(p.i(s::partition_size), 32768000);
    EXPECT_EQ(p.d(s::capacity), 20000000000.0);
    EXPECT_EQ(p.i(s::prompt_delay), 120);
    EXPECT_EQ(p.i(s::screen_size), 2048);
    EXPECT_EQ(p.t(s::date_format), "%m/%d/%y  %X");
    EXPECT_EQ(p.i(s::own_job_id), 1);
    EXPECT_EQ(p.i(s::include_nfs), 1);
    EXPECT_EQ(p.i(s::stacker_slots), 5);
    EXPECT_EQ(p.i(s::drives), 1);
    // The device word is stored in the first entry of the unit table, whose name field is 32 bytes
    // wide at the start of the entry.
    EXPECT_EQ(p.t(qor::layout::Text{s::unit_table.at(0), 32}), dev);
    // This word is -1 for an ordinary dump and becomes 1 when the line is parsed as a tape copy.
    EXPECT_EQ(p.i(s::tape_copy_word), -1);
    EXPECT_EQ(p.i(s::run_id_copy), p.cmd.mainpid);
    char cwd[300];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // Without a directory switch the start directory is the caller's own, kept both in the command
    // and in the segment.
    EXPECT_EQ(p.cmd.dirname, cwd);
    EXPECT_EQ(p.t(s::directory), cwd);
}

TEST(Switches, DerivedValues) {
    // The buffer ends up as a whole number of tape blocks. With a block of 512, a request for 1000
    // comes down to 512, 1024 stays as two blocks, and 256, less than one block, is raised to 512.
    // Device type and tape format bring their own sizes: floppy gives 10240 over 512, and tar uses
    // 10240 for both, turns compression off and sets the partition size to -1.
    struct Case {
        V args;
        std::int32_t buffer, block, partition;
        double capacity;
        std::int32_t compress;
    } cases[] = {
        {{"-devtype", "qic"}, 32768, 512, 1, 2e10, 1},
        {{"-devtype", "floppy"}, 10240, 512, 32768000, 1200000, 1},
        {{"-devtype", "DDS"}, 32768, 32768, 32768000, 2e10, 1},
        {{"-tapeformat", "tar"}, 10240, 10240, -1, 2e10, 0},
        {{"-tapeformat", "cpioc"}, 512, 512, -1, 2e10, 0},
        {{"-progbuffer", "1000", "-tapeblock", "512"}, 512, 512, 32768000, 2e10, 1},
        {{"-progbuffer", "1024", "-tapeblock", "512"}, 1024, 512, 32768000, 2e10, 1},
        {{"-progbuffer", "256", "-tapeblock", "512"}, 512, 512, 32768000, 2e10, 1},
    };
    for (auto& c : cases) {
        // The device goes last because a switch after it is refused with 4602, as the error cases
        // show.
        auto args = c.args;
        args.push_back(dev);
        auto p = parse_args(args);
        ASSERT_EQ(p.status, 0) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(p.i(s::buffer_size), c.buffer) << c.args[1];
        EXPECT_EQ(p.i(s::tape_block), c.block) << c.args[1];
        EXPECT_EQ(p.i(s::partition_size), c.partition) << c.args[1];
        // Exact comparison of doubles works because these capacities are whole numbers that a
        // double holds without rounding.
        EXPECT_EQ(p.d(s::capacity), c.capacity) << c.args[1];
        EXPECT_EQ(p.i(s::compress), c.compress) << c.args[1];
    }
    auto tar = parse_args({"-tapeformat", "tar", "-index", dev});
    EXPECT_EQ(tar.i(s::index_flag), 0) << "tar has no index";
    // In a tape copy the second word is the source device and not a template, and compression goes
    // off without a switch asking for it.
    auto copy = parse_args({dev, "/dev/src"}, ParseOptions{.rc = "", .tapecopy = true});
    EXPECT_EQ(copy.status, 0);
    EXPECT_EQ(copy.i(s::compress), 0);
    EXPECT_EQ(copy.i(s::tape_copy_word), 1);
    EXPECT_EQ(copy.cmd.tapecopydevice, "/dev/src");
}

// Every name of the dump table, each row checking the fields it sets.
TEST(Switches, EveryNameParsesIntoItsField) {
    // Rows that name list, error or pipe files point into this directory, so that parsing them
    // leaves nothing elsewhere.
    qortest::TempDir d("qorsw");
    const std::string pipe = d / "pipe";
    struct Check {
        s::I32 field;
        std::int32_t value;
    };
    // The first word of args also steers the loop below: it decides on extra operands, on the
    // remote half and on the special checks. A row that depends on one of these must begin with
    // that switch. An empty checks list still requires the line to parse without errors.
    struct Row {
        V args;
        std::vector<Check> checks;
    };
    std::int32_t t12 = 0, st = 0;
    // The third argument of the check further down is this same conversion, so the test does not
    // fix a number of seconds that would depend on the time zone. The 8 is the length of the date
    // text.
    datetime("12/25/99", 8, 1, t12, st);
    // Some rows put "-q" after a switch whose operand is optional, since the device appended by
    // the loop could otherwise be read as that operand. Others show limits and order: a screen
    // buffer of 5 is raised to 20 and 9999 is cut to 2048, "-parallel -serial" ends as serial, and
    // "-h" beats a later "-append". In a drive range an open start becomes 1, so ",4" gives 1 to
    // 4, and an end of 0 becomes 32768.
    const std::vector<Row> rows = {
        {{"-A", "lt", "12/25/99"}, {{s::access_filter, 1}}},
        {{"-lastaccess", "gt", "12/25/99"}, {{s::access_filter, 1}}},
        {{"-B", "eq", "12/25/99"}, {{s::change_filter, 1}}},
        {{"-lastfschange", "ne", "12/25/99"}, {{s::change_filter, 1}}},
        {{"-b", "lt", "12/25/99"}, {{s::modify_filter, 1}}},
        {{"-lastmodify", "lt", "12/25/99"}, {{s::modify_filter, 1}}},
        {{"-D", d / "l1"}, {{s::list_only, 1}}},
        {{"-listfile", d / "l2"}, {{s::list_only, 1}}},
        {{"-E", d / "e1"}, {{s::errorfile, 1}}},
        {{"-errorfile", d / "e2"}, {{s::errorfile, 1}}},
        {{"-F", "Max", "100", "min", "10"}, {{s::size_max, 100}, {s::size_min, 10}}},
        {{"-filesize", "M", "100", "mi", "10"}, {{s::size_max, 100}, {s::size_min, 10}}},
        {{"-G", "startbyte", "10", "endbyte", "20"}, {{s::start_byte, 10}, {s::end_byte, 20}}},
        {{"-byterange", "st", "5"}, {{s::start_byte, 5}, {s::end_byte, -1}}},
        {{"-H"}, {{s::overwrite, 1}}},
        {{"-overwrite"}, {{s::overwrite, 1}}},
        {{"-K", "readlock"}, {{s::skip_read_locked, 1}}},
        {{"-skipfile", "w"}, {{s::skip_write_locked, 1}}},
        {{"-M", "ops@example"}, {{s::mail_summary_count, 1}, {s::report_stats, 1}}},
        {{"-mailsummary", "a@b"}, {{s::mail_summary_count, 1}}},
        {{"-m", "a@b"}, {{s::mail_detail_count, 1}, {s::file_listing, 1}}},
        {{"-maildetail", "a@b", "-maildetail", "c@d"}, {{s::mail_detail_count, 2}}},
        {{"-N"}, {{s::parallel, 1}}},
        {{"-parallel", "-serial"}, {{s::parallel, 0}}},
        {{"-O"}, {}},
        {{"-online"}, {}},
        {{"-P"}, {{s::nowrite, 1}}},
        {{"-nowrite", "-d"}, {{s::nowrite, 1}, {s::delete_after, 0}}},
        {{"-pretend"}, {{s::nowrite, 1}}},
        {{"-R", "HostA"}, {{s::remote_device, 1}}},
        {{"-remotedevice", "hosta"}, {{s::remote_device, 1}}},
        {{"-V", "pool:A1 A2"}, {{s::volume_list_flag, 1}, {s::volume_id_count, 2}}},
        {{"-volid", "pool"}, {{s::volume_list_flag, 1}, {s::volume_id_count, 0}}},
        {{"-W"}, {{s::raw, 1}}},
        {{"-raw"}, {{s::raw, 1}}},
        {{"-X", "30"}, {{s::retention_days, 30}}},
        {{"-expire", "7"}, {{s::retention_days, 7}}},
        {{"-a"}, {{s::append, 1}}},
        {{"-append"}, {{s::append, 1}}},
        {{"-h", "-append"}, {{s::scratch, 1}, {s::append, 0}}},
        {{"-anyuser"}, {{s::any_user, 1}}},
        {{"-background"}, {{s::interactive, 0}}},
        {{"-c", "low"}, {{s::compress, 2}, {s::compress_method, 1}}},
        {{"-compress", "high", "dynamic"}, {{s::compress, 1}, {s::compress_method, 3}}},
        {{"-compress", "none"}, {{s::compress, 0}}},
        {{"-compress", "-q"}, {{s::compress, 2}, {s::compress_method, 3}}},
        {{"-d", "confirm"}, {{s::delete_after, 1}, {s::delete_confirm, 1}}},
        {{"-delete"}, {{s::delete_after, 1}, {s::delete_confirm, 0}}},
        {{"-dateformat", "dmy"}, {{s::date_code, 2}}},
        {{"-debugcompress"}, {{s::debug_compress, 1}}},
        {{"-debugfread"}, {{s::debug_freader, 1}}},
        {{"-debugindex"}, {{s::debug_index, 1}}},
        {{"-debugstatus"}, {{s::debug_status, 1}}},
        {{"-debugwriter"}, {{s::debug_writer, 1}}},
        {{"-deldiskfile"}, {{s::delete_disk_file, 1}}},
        {{"-density", "6250"}, {{s::density, 6250}}},
        {{"-devtype", "reel"}, {{s::device_type, 3}, {s::tape_device, 1}}},
        {{"-devtype", "dlt"}, {{s::device_type, 2}}},
        {{"-devtype", "null"}, {{s::device_type, 2}, {s::nowrite, 1}}},
        {{"-directory", "/"}, {{s::directory_flag, 1}}},
        {{"-p", "/"}, {{s::directory_flag, 1}}},
        {{"-e"}, {{s::flat, 1}}},
        {{"-flat"}, {{s::flat, 1}}},
        {{"-f"}, {{s::fifo, 1}}},
        {{"-fifo"}, {{s::fifo, 1}}},
        {{"-g", "startbyte", "a", "endbyte", "b"}, {{s::start_file_flag, 1}, {s::end_file_flag, 1}}},
        {{"-filerange", "endbyte", "z"}, {{s::end_file_flag, 1}, {s::start_file_flag, 0}}},
        {{"-w", "exclude", "lfs"}, {{s::exclude_local_fs, 1}}},
        {{"-filesys", "exclude", "nfs"}, {{s::include_nfs, 0}}},
        {{"-filesys", "exclude", "rofs"}, {{s::exclude_ro_fs, 1}}},
        {{"-filesys", "include", "-q"}, {{s::include_nfs, 1}, {s::quiet, 1}}},
        {{"-i", "-q"}, {{s::index_flag, 1}}},
        {{"-index", "ontape"}, {{s::index_flag, 1}, {s::index_ontape, 1}}},
        {{"-n", "weekly"}, {}},
        {{"-identifier", "weekly"}, {}},
        {{"-ignorekill"}, {}},
        {{"-l", "resolve"}, {{s::links_resolve, 1}}},
        {{"-links", "softtohard"}, {{s::soft_to_hard, 1}}},
        {{"-links", "hardtosoft"}, {{s::hard_to_soft, 1}}},
        {{"-links", "preserve"}, {{s::links_resolve, 0}}},
        {{"-menuresponse"}, {{s::job_record, -1}}},
        {{"-z"}, {{s::no_acl, 1}}},
        {{"-noacl"}, {{s::no_acl, 1}}},
        {{"-o", "diskerror", "quit"}, {{s::disk_error_action, 1}}},
        {{"-on", "tapeerror", "skip"}, {{s::tape_error_action, 1}, {s::tape_error_copy, 1}}},
        {{"-on", "tapeerror", "ask"}, {{s::tape_error_action, 0}}},
        {{"-volid", "p:A1", "-olmrobot", "lib1", "-olmdrives", "2,5"}, {{s::library_first, 2}, {s::library_last, 5}}},
        {{"-volid", "p:A1", "-olmrobot", "lib1", "-olmdrives", "3,", "7"}, {{s::library_first, 3}, {s::library_last, 7}}},
        {{"-volid", "p:A1", "-olmrobot", "lib1", "-olmdrives", "3", ",", "0"}, {{s::library_first, 3}, {s::library_last, 32768}}},
        {{"-volid", "p:A1", "-olmrobot", "lib1", "-olmdrives", ",4"}, {{s::library_first, 1}, {s::library_last, 4}}},
        {{"-omessagedev", "null"}, {{s::I32{s::operator_devices}, 1}}},
        {{"-umessagedev", dev}, {{s::I32{s::user_devices}, 1}}},
        {{"-omessageuser", "oper"}, {{s::I32{s::operator_users}, 1}}},
        {{"-umessageuser", "oper"}, {{s::I32{s::user_users}, 1}}},
        {{"-partition", "-q"}, {{s::partition_size, 32768000}}},
        {{"-partition", "1000"}, {{s::partition_size, 1000}}},
        {{"-pipename", pipe}, {{s::pipe_flag, 1}}},
        {{"-progbuffer", "65536"}, {{s::buffer_size, 65536}}},
        {{"-promptdelay", "30"}, {{s::prompt_delay, 30}}},
        {{"-q"}, {{s::quiet, 1}}},
        {{"-quiet"}, {{s::quiet, 1}}},
        {{"-report", "names"}, {{s::file_listing, 1}, {s::report_names, 1}}},
        {{"-v", "position"}, {{s::report_position, 1}}},
        {{"-report", "s"}, {{s::report_stats, 1}}},
        {{"-s"}, {}},
        {{"-sparse"}, {}},
        {{"-scratch"}, {{s::scratch, 1}}},
        {{"-screenbuffer", "5"}, {{s::screen_size, 20}}},
        {{"-screenbuffer", "9999"}, {{s::screen_size, 2048}}},
        {{"-t", "cpio"}, {{s::tape_format, 6}}},
        {{"-tapeformat", "cpiob"}, {{s::tape_format, 2}}},
        {{"-tapeblock", "1024"}, {{s::tape_block, 1024}}},
        {{"-tapeerrors"}, {}},
        {{"-tapesize", "40"}, {}},
        {{"-u"}, {{s::update_atime, 1}}},
        {{"-r", "HostB"}, {{s::remote_host, 0}}},  // in the remote half only the name is kept
        {{"-remotehost", "hostb"}, {{s::remote_host, 0}}},
        {{"-updatetla"}, {{s::update_atime, 1}}},
        // Enciphering keeps the default compression, or packs plainly.
        {{"-C", "DES", "k1"}, {{s::encryption, 2}, {s::compress, 1}, {s::compress_method, 3}}},
        {{"-encrypt", "native", "k1", "-compress", "none"}, {{s::encryption, 1}, {s::compress, 2}, {s::compress_method, 0}}},
    };
    // Gathers the switches met in any position of a row, so "-serial" or "-olmrobot" count as
    // covered although no row starts with them.
    std::set<std::string> named;
    for (auto& r : rows) {
        for (auto& a : r.args)
            if (a[0] == '-' && a.size() > 1) named.insert(a.substr(1));
        V args = r.args;
        args.push_back(dev);
        // A fifo run needs a path after the device; with the device alone it fails with 231.
        if (r.args[0] == "-f" || r.args[0] == "-fifo") args.push_back(d / "fifo");
        // A raw run takes its partitions as one word split at commas, which the raw_count check
        // below expects to be 2.
        if (r.args[0] == "-W" || r.args[0] == "-raw") args.push_back("/dev/sda1,/dev/sda2");
        // Saved here and restored right after the parse, so that a row such as "-directory /"
        // cannot change where the next row starts.
        char cwd[512];
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        // Only these two rows are parsed as the remote half. In a local parse the host name is
        // acted on, and one that cannot be resolved makes the parse fail.
        const bool remote = r.args[0] == "-r" || r.args[0] == "-remotehost";
        auto p = parse_args(args, ParseOptions{.rc = "", .tapecopy = false, .remote_half = remote ? 1 : 0});
        ASSERT_EQ(chdir(cwd), 0);
        EXPECT_EQ(p.status, 0) << r.args[0];
        // gtest evaluates the streamed text only when the check fails, so numbers()[0] is not
        // reached while the list is empty.
        EXPECT_TRUE(p.cmd.reported.empty()) << r.args[0] << " reported " << p.numbers()[0];
        for (auto& c : r.checks) { EXPECT_EQ(p.i(c.field), c.value) << r.args[0] << " at " << c.field.off; }
        const std::string& n = r.args[0];
        if (n == "-V") { EXPECT_EQ(p.t(s::volume_pool), "pool"); }
        // The text before the colon is the pool and the rest is split at blanks, so "pool:A1 A2"
        // puts A2 at index 1.
        if (n == "-V") { EXPECT_EQ(p.t(qor::layout::Text{s::volume_ids.at(1), 32}), "A2"); }
        // Host names are stored in small letters: the row gives HostA.
        if (n == "-R") { EXPECT_EQ(p.t(s::remote_device_host), "hosta"); }
        if (n == "-r") { EXPECT_EQ(p.t(s::remote_host_name), "hostb"); }
        if (n == "-n") { EXPECT_EQ(p.t(s::identifier), "weekly"); }
        if (n == "-dateformat") { EXPECT_EQ(p.t(s::date_format), "%d/%m/%y  %X"); }
        // A relative name in a file range is completed with the start directory, so "a" is stored
        // as an absolute path.
        if (n == "-g") { EXPECT_EQ(p.t(s::start_file), p.cmd.dirname + "/a"); }
        if (n == "-ignorekill") { EXPECT_TRUE(p.cmd.no_kill); }
        // These two checks read the condition block by raw offset, so a change to its layout must
        // be followed here: "lt" puts the time 4 bytes in, and "gt" sets the word 24 bytes in to
        // 1.
        if (n == "-A") { EXPECT_EQ(qor::layout::get_i32(p.sm1.data() + s::access_conds + 4), t12); }
        if (n == "-lastaccess") { EXPECT_EQ(qor::layout::get_i32(p.sm1.data() + s::access_conds + 24), 1); }
        if (n == "-f") { EXPECT_EQ(p.t(s::current_path), d / "fifo"); }
        if (n == "-W") { EXPECT_EQ(p.i(s::raw_count), 2); }
        if (n == "-W") { EXPECT_EQ(p.t(qor::layout::Text{s::raw_names.at(1), 128}), "/dev/sda2"); }
        // The table opens with a 4-byte count, the same word the row checks as an I32, so the
        // first entry starts 4 bytes in. The given word "null" is stored as a full device path.
        if (n == "-omessagedev") { EXPECT_EQ(p.t(qor::layout::Text{s::operator_devices + 4, 32}), "/dev/null"); }
        // Operator names are stored in capitals, the reverse of host names.
        if (n == "-omessageuser") { EXPECT_EQ(p.t(qor::layout::Text{s::operator_users + 4, 32}), "OPER"); }
        if (n == "-pipename") {
            auto content = qortest::read_file(pipe);
            // The file holds the run number as four raw bytes, not as digits. The length is
            // asserted first because the copy below reads exactly four.
            ASSERT_EQ(content.size(), 4u);
            std::int32_t id;
            std::memcpy(&id, content.data(), 4);
            EXPECT_EQ(id, p.cmd.mainpid);
        }
        // The descriptor must lie above 2, so the list does not land on standard input, output or
        // error.
        if (n == "-D") { EXPECT_GT(p.i(s::list_fd), 2); }
        if (n == "-m") { EXPECT_FALSE(p.t(s::mail_detail_file).empty()); }
    }
    // Whatever is left after removing the covered names has no row, so a switch added to the dump
    // table fails the test until it gets one.
    std::set<std::string> all;
    for (auto& e : sw::switch_table(sw::Build::dump)) all.insert(e.name);
    for (auto& n : named) all.erase(n);
    all.erase("menuresponse");  // its number is a job record: the road tests give one
    EXPECT_TRUE(all.empty()) << "not covered: " << *all.begin();
}

TEST(Switches, ErrorsQueuedAndReportedInOrder) {
    // numbers is the full list in order. When a switch is refused for a stated reason, the reason
    // comes first and 45 follows, as in 162, 45. Conflicts between values accepted one by one
    // stand alone: endbyte 5 with startbyte 9 gives just 160. In rc text, names carry no dash, so
    // "-compress medium" is refused there, while "compress medium" is taken and comment and blank
    // lines are passed over.
    struct Case {
        V args;
        std::vector<int> numbers;
        std::string rc = "";
    } cases[] = {
        // A refused switch is named once, and nothing after it is read.
        {{"-foo", "-q"}, {45}},
        {{"-tapeformat", "tar", "-compress", "high", dev}, {162, 45}},
        {{"-tapeformat", "tar", "-compress", dev}, {162, 45}},
        {{"-tapeformat", "fbackup", dev}, {1403, 45}},
        {{"-encrypt", "DES", "k3yk3yk3y", dev}, {4609, 45}},  // its reason first
        {{"-index", "nosuchhost.invalid:/x/idx<date>", dev}, {51, 45}},
        {{"-volid", "pool:A1 A2 TOOLONG", dev}, {284, 45}},
        {{"-filerange", "startbyte", "/abs"}, {180, 45}},
        {{"-lastmodify", "lt", "0/0/99", dev}, {336, 45}},
        {{"-olmdrives", "1,2"}, {350, 45}},
        {{"-olmrobot", "lib", dev}, {367, 45}},
        {{"-lastmodify", "lt", "notadate", dev}, {336, 45}},
        {{"-lastmodify", "gt", "13/45/26", dev}, {336, 45}},
        {{dev, "-compress", "none"}, {4602}},
        {{"-tapeformat", "cpioc", "-index", "/tmp/qortest-no.idx", dev}, {4603}},
        {{"-G", "endbyte", "5", "startbyte", "9", dev}, {160}},
        {{"-links", "softtohard", "-t", "cpio", dev}, {161}},
        {{"-omessagedev", "../etc/passwd", dev}, {1404, 45}},
        {{"-omessagedev", "nosuchtty9", dev}, {65}},
        {{"-q"}, {46}},
        {{"-f", dev}, {231}},
        {{dev, "!/nonexistent/tfile", "/usr"}, {197}},
        {{dev, "a//b"}, {173}},
        {{dev}, {45}, "-compress medium\n"},
        {{dev}, {}, "# comment\n\ncompress medium\n"},
    };
    for (auto& c : cases) {
        auto p = parse_args(c.args, ParseOptions{.rc = c.rc, .tapecopy = false});
        EXPECT_EQ(p.numbers(), c.numbers) << c.args[0] << (c.args.size() > 1 ? " " + c.args[1] : "");
        // One reported number is enough to fail the parse, so the expected status follows from the
        // list.
        EXPECT_EQ(p.status, c.numbers.empty() ? 0 : -1) << c.args[0];
    }
    auto foo = parse_args({"-foo", "-q"});
    EXPECT_EQ(foo.i(s::quiet), 0) << "switches after an unknown one are not applied";
    // The message keeps the word as typed, dash included.
    EXPECT_EQ(foo.cmd.reported[0].args.at(0), "-foo");
    // A switch from the rc text ends up in the same field as one from the command line.
    auto rc = parse_args({dev}, ParseOptions{.rc = "compress medium\n"});
    EXPECT_EQ(rc.i(s::compress_method), 2);

    // A switch file that cannot be read (here a directory) is skipped.
    qortest::TempDir home("qorhome");
    qortest::make_dirs(home / ".qorvanerc");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string old = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    // process_cmd is called directly here, so the test itself supplies the zeroed segment, the run
    // number and the install directory.
    std::vector<std::uint8_t> sm1(s::kRunSize, 0);
    dump::Command cmd;
    cmd.argv = {"qorbackup", "-q", dev};
    // Keeps runs of different test processes apart: process 123456 gets 3623456. The contact
    // record test below starts from 3500000, so the two ranges cannot meet.
    cmd.mainpid = 3600000 + getpid() % 100000;
    cmd.install_dir = qortest::parse_install().path();
    EXPECT_EQ(dump::process_cmd(qor::layout::Bytes(sm1), cmd), 0);
    // A local run leaves a contact file behind, which the test has to remove itself.
    unlink(cmd.contact_path.c_str());
    setenv("HOME", old.c_str(), 1);
    EXPECT_EQ(s::quiet.get(sm1.data()), 1) << "the command line is still read";
}

TEST(Switches, EdgeCasesOfValues) {
    // The word after "-report" is not one of its keywords, so it is left for the device list,
    // while the switch still turns the file listing on.
    auto report = parse_args({"-report", "/dev/rmt0"});
    EXPECT_EQ(report.i(s::file_listing), 1);
    EXPECT_EQ(report.t(qor::layout::Text{s::unit_table.at(0), 32}), "/dev/rmt0");

    // A lone dash ends the switches, which lets a device name begin with a dash.
    auto dash = parse_args({"-q", "-", "-odd-device"});
    EXPECT_EQ(dash.status, 0);
    // A relative device name is the caller's, whatever the engine's directory.
    char here[1024];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(s::unit_device(dash.sm1.data(), 0), std::string(here) + "/-odd-device");

    // "-index" takes the next word as its path unless that word starts with a dash. Here it uses
    // up the only device, which gives 46; with "-q" in between, the path stays empty.
    auto idx = parse_args({"-index", dev});
    EXPECT_EQ(idx.t(s::index_path), dev) << "the device word becomes the index path";
    EXPECT_EQ(idx.numbers(), std::vector<int>{46});
    auto idx_alone = parse_args({"-index", "-q", dev});
    EXPECT_EQ(idx_alone.t(s::index_path), "");
    auto ontape = parse_args({"-index", "ontape", dev});
    // "ontape" names no file, so a temporary index is used, made distinct by the process number.
    EXPECT_EQ(ontape.t(s::index_path), "/tmp/~tmp_index." + std::to_string(getpid()));

    // A path is not accepted as the job number: the field gets -1 and the word remains available
    // as a device.
    auto menu = parse_args({"-menuresponse", dev});
    EXPECT_EQ(menu.i(s::job_record), -1);
    EXPECT_EQ(menu.i(s::drives), 1) << "the path stays for the device list";

    std::int32_t today = 0, date = 0, st = 0;
    datetime("TODAY", 5, 1, today, st);
    datetime("12/31/99", 8, 1, date, st);
    auto exp = parse_args({"-expire", "12/31/99", dev});
    // "-expire" takes a date as well as a number of days. The date is turned into days from today
    // by dividing the seconds by 86400, and the subtraction is done in 64 bits so it cannot
    // overflow. A past date gives a negative count and is not refused.
    EXPECT_EQ(exp.i(s::retention_days), (static_cast<std::int64_t>(date) - today) / 86400);
    EXPECT_LT(exp.i(s::retention_days), 0);

    // A list file together with a names report is an addition to the report (list_too). Without
    // that report it is the only listing (list_only), even when detail mail is asked for as well.
    auto list_names = parse_args({"-listfile", "/dev/null", "-report", "names", dev});
    EXPECT_EQ(list_names.i(s::list_too), 1);
    EXPECT_EQ(list_names.i(s::list_only), 0);
    auto list_alone = parse_args({"-listfile", "/dev/null", "-m", "a@b", dev});
    EXPECT_EQ(list_alone.i(s::list_only), 1);
    EXPECT_EQ(list_alone.i(s::mail_detail_fd), -1) << "no detail mail file beside a list file";

    // One argument may name several drives separated by blanks, and each gets its own entry in the
    // unit table.
    auto drives = parse_args({"/dev/rmt0 /dev/rmt1"});
    EXPECT_EQ(drives.i(s::drives), 2);
    EXPECT_EQ(drives.t(qor::layout::Text{s::unit_table.at(1), 32}), "/dev/rmt1");
    // The three words behind the 32-byte name are read by raw offset, so these checks depend on
    // the layout of an entry.
    EXPECT_EQ(qor::layout::get_i32(drives.sm1.data() + s::unit_table.at(1) + 32), 1);
    EXPECT_EQ(qor::layout::get_i32(drives.sm1.data() + s::unit_table.at(1) + 36), -1);
    EXPECT_EQ(qor::layout::get_i32(drives.sm1.data() + s::unit_table.at(1) + 40), 3);

    // With no user named and the run not interactive, ROOT is entered as the operator to notify.
    auto root_user = parse_args({dev}, ParseOptions{.rc = "", .tapecopy = false, .remote_half = 0, .interactive = 0});
    EXPECT_EQ(root_user.t(qor::layout::Text{s::operator_users + 4, 32}), "ROOT");

    auto hosts = parse_args({"-omessagedev", "hostb:tty05", "-omessagedev", "hostb:tty06", "-omessageuser",
                             "HostB:oper", dev});
    EXPECT_EQ(hosts.i(s::remote_host_count), 2) << "hostb once for devices, HostB as written for users";
    // An entry is 36 bytes, a 32-byte name and then the index of its host, after the 4-byte count
    // of the table. The second device therefore starts at 4 + 36 and its host index follows 32
    // bytes later. It is 0 for hostb; the first user entry holds 1, for HostB.
    EXPECT_EQ(hosts.t(qor::layout::Text{s::operator_devices + 4 + 36, 32}), "/dev/tty06");
    EXPECT_EQ(qor::layout::get_i32(hosts.sm1.data() + s::operator_devices + 4 + 36 + 32), 0);
    EXPECT_EQ(qor::layout::get_i32(hosts.sm1.data() + s::operator_users + 4 + 32), 1);

    V many;
    // One more than the table holds: the count must stop at 32 instead of writing a 33rd entry
    // behind the end.
    for (int k = 0; k < 33; ++k) many.insert(many.end(), {"-omessagedev", "/dev/null"});
    many.push_back(dev);
    EXPECT_EQ(parse_args(many).i(s::I32{s::operator_devices}), 32);

    qortest::TempDir pd("qorpipe");
    auto remote_pipe = parse_args({"-pipename", pd / "p", dev}, ParseOptions{.rc = "", .tapecopy = false, .remote_half = 1});
    EXPECT_EQ(remote_pipe.i(s::pipe_flag), 1);
    EXPECT_NE(access((pd / "p").c_str(), F_OK), 0) << "a remote half writes no pipe name file";

    {
        qortest::TempDir rel("qorrel");
        qortest::make_dirs(rel / "sub");
        char cwd[512];
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        ASSERT_EQ(chdir(rel.path().c_str()), 0);
        auto p = parse_args({"-p", "sub", dev});
        // Goes back before anything is checked, and before the temporary directory is removed at
        // the end of this block.
        ASSERT_EQ(chdir(cwd), 0);
        EXPECT_EQ(p.cmd.dirname, rel / "sub") << "a relative directory is walked by its absolute name";
    }

    // A tape copy refuses switches on the command line with 273, yet takes them from the rc text,
    // as the next parse shows with "quiet".
    auto copy_switch = parse_args({"-q", dev, "/dev/src"}, ParseOptions{.rc = "", .tapecopy = true});
    EXPECT_EQ(copy_switch.numbers(), (std::vector<int>{273}));
    auto copy_rc = parse_args({dev, "/dev/src"}, ParseOptions{.rc = "quiet\n", .tapecopy = true, .remote_half = 0});
    EXPECT_EQ(copy_rc.status, 0);
    EXPECT_EQ(copy_rc.i(s::quiet), 1);
}

TEST(Switches, TemplatesContactFileAndLog) {
    qortest::TempDir d("qorsw");
    qortest::write_file(d / "tfile", "src/#\n#/core\n");
    // A leading "!" reads templates from a file, one per line. The same argument may go on after a
    // blank, and its words join the list in the order they are met.
    auto p = parse_args({dev, "!" + d / "tfile" + " usr"});
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.cmd.template_words, (V{"src/#", "#/core", "usr"}));
    EXPECT_EQ(p.cmd.templates.includes().size(), 3u);
    auto abs = parse_args({dev, "/usr"});
    EXPECT_EQ(abs.numbers(), std::vector<int>{173}) << "templates are relative to the start directory";

    // A single argument is split at blanks, so this one gives two templates.
    auto t = parse_args({dev, "src/# #/core"});
    EXPECT_EQ(t.cmd.templates.includes().size(), 2u);

    auto enc = parse_args({"-encrypt", "DES", "s3cr3tk", dev});
    EXPECT_EQ(enc.cmd.logged.find("s3cr3tk"), std::string::npos);
    // The mask has eight stars for a key of seven characters, so the log does not give the key's
    // length away.
    EXPECT_NE(enc.cmd.logged.find("-encrypt DES ********"), std::string::npos);
    // The segment holds a verifier of the key; the key stays with the engine.
    EXPECT_TRUE(qor::cipher::verifier_matches(enc.t(s::encryption_key), "s3cr3tk"));
    EXPECT_EQ(enc.cmd.key, "s3cr3tk");
    EXPECT_EQ(enc.i(s::encryption), 2);
    // Switch and key arrive as one word, which does not match a switch name by itself. The key
    // must still stay out of both the log line and the queued messages.
    auto one = parse_args({"-encrypt s3cr3tk", dev});
    EXPECT_EQ(one.cmd.logged.find("s3cr3tk"), std::string::npos);
    for (auto& e : one.cmd.reported)
        for (auto& a : e.args) EXPECT_EQ(a.find("s3cr3tk"), std::string::npos);


    V long_args;
    for (int k = 0; k < 40; ++k) long_args.push_back("-progbuffer");
    long_args.clear();
    // Each pair adds 12 + 90 characters and two blanks, 104 in all, so 400 pairs come to about
    // 41600 and pass the limit of 32767. The device is added last, so its absence from the log
    // shows that the tail was dropped.
    for (int k = 0; k < 400; ++k) long_args.insert(long_args.end(), {"-promptdelay", std::string(90, '7')});
    long_args.push_back(dev);
    auto l = parse_args(long_args);
    EXPECT_LT(l.cmd.logged.size(), 32767u);
    EXPECT_EQ(l.cmd.logged.find(dev), std::string::npos) << "arguments past the limit are left out";
}

TEST(Switches, ContactRecordAndRemoteHostUnknown) {
    auto unknown = parse_args({"-remotehost", "nosuchhost.invalid", dev});
    EXPECT_EQ(unknown.status, -1);
    EXPECT_TRUE(unknown.cmd.contact_path.empty()) << "a run meant for another host writes no contact file";

    // The contact file of a local run.
    const auto& inst = qortest::parse_install();
    std::vector<std::uint8_t> sm1(s::kRunSize, 0);
    dump::Command cmd;
    // "-anyuser" is what makes the owner in the record -1.
    cmd.argv = {"qorbackup", "-anyuser", dev};
    cmd.mainpid = 3500000 + getpid() % 100000;
    cmd.install_dir = inst.path();
    ASSERT_EQ(dump::process_cmd(qor::layout::Bytes(sm1), cmd), 0);
    auto rec = qor::read_contact(cmd.mainpid, getuid());
    // Removed before the record is asserted, because a failed ASSERT leaves the test at once and
    // the file would stay behind.
    unlink(cmd.contact_path.c_str());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->owner, -1);
    EXPECT_EQ(rec->run_id, cmd.mainpid);
    EXPECT_EQ(rec->host, s::this_host.str(sm1.data()));
    auto log = qortest::read_file(inst / "log/backup.log");
    // The log is searched for this run's command line and not compared as a whole, so other lines
    // in it do not matter.
    EXPECT_NE(log.find("qorbackup -anyuser /dev/null"), std::string::npos);
}

// The vector has a fixed head of eight words: the program, the remote command, the host, the run
// number, a flag word, argv[0], "-p" and the start directory. Then come argv[1] up to and
// including device_index, and last the template words, which are taken from template_words and not
// from argv.
TEST(Switches, HandOverVector) {
    std::vector<std::uint8_t> sm1(s::kRunSize, 0);
    s::remote_host_name.set(sm1.data(), "hostb");
    dump::Command cmd;
    cmd.argv = {"qorbackup", "-r", "hostb", "-q", "/dev/rmt0", "src/#"};
    cmd.mainpid = 77;
    cmd.dirname = "/home/x";
    cmd.device_index = 4;
    cmd.template_words = {"src/#"};
    cmd.no_kill = true;
    EXPECT_EQ(dump::handover_vector(qor::layout::Bytes(sm1), cmd),
              (V{"rqorio", "rqorbackup", "hostb", "77", "ik", "qorbackup", "-p", "/home/x", "-r", "hostb", "-q",
                 "/dev/rmt0", "src/#"}));
    // The words the switches said stay behind (the host's, the directory's).
    cmd.not_handed_over = {1, 2};
    // The entries in not_handed_over are positions in argv: 1 and 2 drop "-r" and "hostb" here,
    // while the host in the head stays.
    EXPECT_EQ(dump::handover_vector(qor::layout::Bytes(sm1), cmd),
              (V{"rqorio", "rqorbackup", "hostb", "77", "ik", "qorbackup", "-p", "/home/x", "-q", "/dev/rmt0", "src/#"}));
    // Cleared so that the size checks below count every switch word.
    cmd.not_handed_over.clear();
    cmd.tapecopy = true;
    cmd.no_kill = false;
    auto v = dump::handover_vector(qor::layout::Bytes(sm1), cmd);
    // A tape copy changes the remote command in slot 1. The flag word in slot 4 is "ik" above with
    // no_kill set and "ok" here without it.
    EXPECT_EQ(v[1], "rqordcopy");
    EXPECT_EQ(v[4], "ok");
    cmd.argv.assign(506, "-q");
    cmd.device_index = 504;
    cmd.template_words.clear();
    // An overlong vector is not shortened: the result is empty, and a caller has to take that as
    // failure.
    EXPECT_TRUE(dump::handover_vector(qor::layout::Bytes(sm1), cmd).empty()) << "513 entries are too many";
    cmd.device_index = 503;
    // The eight head words plus argv[1] to argv[503] make 511, the longest result tried here that
    // is still accepted.
    EXPECT_EQ(dump::handover_vector(qor::layout::Bytes(sm1), cmd).size(), 511u);
}

// The restore build of the shared handlers on a small segment of its own.
TEST(Switches, RestoreBuildDifferences) {
    std::vector<std::uint8_t> seg(256, 0);
    // Handlers reach their fields through this map and not through fixed offsets, which is why 256
    // bytes are enough. The fields set here must not overlap: the key takes bytes 8 to 39, so the
    // next one starts at 40.
    sw::FieldMap f;
    f.size = seg.size();
    f.tape_format = sw::I32{0};
    f.encryption = sw::I32{4};
    f.encryption_key = sw::Text{8, 32};
    f.links_resolve = sw::I32{40};
    f.soft_to_hard = sw::I32{44};
    f.flat = sw::I32{48};
    f.partition_flag = sw::I32{52};
    f.identifier = sw::Text{56, 32};
    f.identifier_number = sw::I32{88};
    f.tape_error_action = sw::I32{92};
    // Preset to a value that "-tapeformat tar" would have to change, so the later check can tell
    // that nothing was stored.
    sw::I32{0}.set(seg.data(), 4);
    sw::ErrorQueue q;
    sw::SwitchContext c;
    c.build = sw::Build::restore;
    // The context refers to seg, f and q, which must all outlive it. It is shared by all the calls
    // below, so settings from one call are still there in the next.
    c.seg = qor::layout::Bytes(seg);
    c.f = &f;
    c.errors = &q;
    // Runs one handler as the parser would: the name is looked up without its dash, and i starts
    // at the word behind it. The handler moves i past the operands it takes, so the returned index
    // shows how many words were used. The entry's own pass and the current pass are both handed
    // over, and pass 1 is the default.
    auto run = [&](V args, int pass = 1) {
        auto t = sw::switch_table(sw::Build::restore);
        const sw::SwitchEntry* e = sw::cmd_search(t, args[0].substr(1));
        EXPECT_NE(e, nullptr) << args[0];
        std::size_t i = 1;
        int r = e->handler(c, i, args, e->pass, pass);
        return std::pair{r, i};
    };
    auto [r1, i1] = run({"-encrypt", "DES", "/dev/rmt0"});
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(i1, 2u) << "the device word is left";
    // With a single word before the device, that word serves as the key as well as selecting
    // method 2.
    EXPECT_EQ(f.encryption_key.str(seg.data()), "DES");
    EXPECT_EQ(sw::I32{4}.get(seg.data()), 2);
    // "resolve" is refused in this build, while "softtohard" from the same keyword table is
    // accepted.
    EXPECT_EQ(run({"-links", "resolve"}).first, -1);
    EXPECT_EQ(run({"-links", "softtohard"}).first, 0);
    EXPECT_EQ(f.soft_to_hard.get(seg.data()), 1);
    // Run with pass 0 as the current pass, unlike the other calls.
    EXPECT_EQ(run({"-tapeformat", "tar"}, 0).first, 0);
    EXPECT_EQ(f.tape_format.get(seg.data()), 4) << "the restore build checks the format and stores nothing";
    // The index stays at 1: this build takes no size after "-partition", sets the flag to -1 and
    // leaves the number unread.
    EXPECT_EQ(run({"-partition", "100"}).second, 1u);
    EXPECT_EQ(f.partition_flag.get(seg.data()), -1);
    run({"-identifier", "3"});
    // A number given as identifier is counted from one and stored from zero, so "3" becomes 2.
    EXPECT_EQ(f.identifier_number.get(seg.data()), 2);
    // Only the tape half of "-on" is accepted in this build; "quit" is stored as 2.
    EXPECT_EQ(run({"-on", "diskerror", "skip"}).first, -1);
    run({"-on", "tapeerror", "quit"});
    EXPECT_EQ(f.tape_error_action.get(seg.data()), 2);
    // From here on the context is that of a verify run, in which "-flat" is refused. It stays set
    // for the check after it too.
    c.verify = true;
    EXPECT_EQ(run({"-flat"}).first, -1);
    EXPECT_EQ(run({"-collision", "newer"}).first, -1) << "restore engine settings are the restore engine's";
}
