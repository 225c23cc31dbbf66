// Every switch of both switch tables has an effect or is refused: each one
// is parsed once as the engine parses it, then checked against what the
// run does with it.  A switch the run reads names the source that reads it
// (the test fails when that reading goes away); a refused one must stop
// the run with its message; the few that take no effect by design say why.
// A switch added to a table without a row here fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mtdump/command.h"
#include "mtdump/sm1_switches.h"
#include "engine/switches.h"
#include "mtload/ld_cmd.h"
#include "mtload/ld_switches.h"
#include "engine/load_sm1.h"
#include "tests/fixture/fixture.h"

namespace sw = qor::sw;
namespace s = qor::sm1f;
namespace L = qor::load_sm1;

namespace {

using V = std::vector<std::string>;
using sw::Build;

// Selects which checks EverySwitchHasAnEffectOrIsRefused makes for a row, and with that what the
// row's token means.
enum class Kind {
    read,     // the run reads what the switch stored: `file` holds `token`
    refused,  // the run stops: message `message` (the not-available one names `token`)
    inert,    // accepted with no effect by design; `token` says why
};

// One switch with one set of values. A switch whose values take different paths has several rows,
// as the dump's tapeformat has six, one of them refused and one equal to the default.
struct Row {
    Build build;
    V names;  // the names of one switch in this build
    V values;  // "@file" is an existing regular file, "@new" a path that does not exist yet
    Kind kind;
    // The file is a path below QOR_SOURCE_DIR and is filled in for read rows alone. The token is
    // source text to find, the first argument of the refusal message, or the reason a switch is
    // inert, depending on kind.
    std::string file, token;
    // Compared for refused rows only. In the other kinds the default just fills the place.
    int message = sw::kMsgNotAvailableYet;
    // Without this the dump's -serial would fail as having stored nothing, because its segment
    // equals the one parsed with no switch at all.
    bool keeps_default = false;  // a read switch whose value is the default
};

// Short names that keep the table below to one line for each row.
constexpr Build D = Build::dump, R = Build::restore;

// Builds a row for a switch that must parse without errors, change the segment or no_kill, and
// have its token present in the named source. The last argument waives the change for a value that
// equals the default.
Row read(Build b, V names, V values, std::string file, std::string token, bool keeps_default = false) {
    return {b, std::move(names), std::move(values), Kind::read, std::move(file), std::move(token),
            sw::kMsgNotAvailableYet, keeps_default};
}
// Builds a row for a switch that must queue the given message. The text in what is compared only
// for kMsgNotAvailableYet, which many switches share. Messages such as 350 or 1403 are matched by
// number, so those rows pass an empty string.
Row refused(Build b, V names, V values, std::string what, int message = sw::kMsgNotAvailableYet) {
    return {b, std::move(names), std::move(values), Kind::refused, "", std::move(what), message};
}
// Builds a row for a switch that must parse without errors and do nothing more. The reason may not
// be empty, which the test checks.
Row inert(Build b, V names, V values, std::string why) {
    return {b, std::move(names), std::move(values), Kind::inert, "", std::move(why)};
}

// Paths relative to QOR_SOURCE_DIR, for the sources that several rows name.
const std::string kEng = "mtdump/engine.cpp", kSeg = "mtdump/segments.cpp", kDev = "mtdump/devopen.cpp",
                  kFrd = "mtdump/freader_proc.cpp", kWri = "mtdump/volwriter.cpp", kCmd = "mtdump/command.cpp",
                  kRun = "mtload/restore_run.cpp", kGsr = "mtload/gsreader.cpp", kLde = "mtload/ld_engine.cpp",
                  kOut = "common/kvlout.cpp";

// The table is built on the first call, which comes from a test body. By then the path strings
// above have been constructed, so no order of static initialisation has to be kept.
const std::vector<Row>& rows() {
    // Tokens of read rows are searched for as plain text, spaces and punctuation included.
    // Renaming a field, or respacing an expression such as OutI32{2364}, OutI32{2640} in its
    // source, therefore needs the same change here.
    static const std::vector<Row> r = {
        // ------------------------------------------------------------ dump
        read(D, {"A", "lastaccess"}, {"gt", "01/01/90"}, kEng, "s::access_filter"),
        read(D, {"B", "lastfschange"}, {"gt", "01/01/90"}, kEng, "s::change_filter"),
        read(D, {"b", "lastmodify"}, {"gt", "01/01/90"}, kEng, "s::modify_filter"),
        read(D, {"C", "encrypt"}, {"native", "k3y"}, "mtdump/compressor_proc.cpp", "sm1f::encryption.get"),
        read(D, {"D", "listfile"}, {"@new"}, kSeg, "sm1f::list_fd"),
        read(D, {"E", "errorfile"}, {"@new"}, kSeg, "sm1f::error_fd"),
        read(D, {"F", "filesize"}, {"Max", "5"}, kEng, "s::size_max"),
        read(D, {"G", "byterange"}, {"startbyte", "1"}, kFrd, "sm1f::start_byte"),
        read(D, {"H", "overwrite"}, {}, kDev, "sm1f::overwrite"),
        read(D, {"K", "skipfile"}, {"readlock"}, kEng, "s::skip_read_locked"),
        read(D, {"M", "mailsummary"}, {"root"}, "mtdump/runend.cpp", "f1::mail_summary_count"),
        read(D, {"m", "maildetail"}, {"root"}, "mtdump/runend.cpp", "f1::mail_detail_count"),
        read(D, {"N", "parallel"}, {}, kEng, "s::parallel"),
        read(D, {"serial"}, {}, kEng, "s::parallel", true),
        inert(D, {"O", "online"}, {}, "says the capability is not implemented and stores nothing"),
        read(D, {"P", "nowrite", "pretend"}, {}, kDev, "sm1f::nowrite"),
        read(D, {"R", "remotedevice"}, {"somehost"}, "mtdump/remdev.cpp", "v::remote_device.get"),
        read(D, {"V", "volid"}, {"Mount:VOL1"}, "mtdump/dumpdb.cpp", "v::volume_list_flag"),
        read(D, {"W", "raw"}, {}, kEng, "s::raw"),
        read(D, {"X", "expire"}, {"5"}, "mtdump/volstart.cpp", "v::retention_days"),
        read(D, {"a", "append"}, {}, kDev, "sm1f::append"),
        read(D, {"anyuser"}, {}, kCmd, "s::any_user.get"),
        read(D, {"background"}, {}, kSeg, "sm1f::interactive"),
        read(D, {"c", "compress"}, {"none"}, "mtdump/runend.cpp", "sm1f::compress.get"),
        read(D, {"d", "delete"}, {}, kFrd, "sm1f::delete_after"),
        read(D, {"d", "delete"}, {"confirm"}, kFrd, "sm1f::delete_confirm"),
        read(D, {"dateformat"}, {"dmy"}, kEng, "s::date_format"),
        read(D, {"debugcompress"}, {}, "mtdump/compressor_proc.cpp", "sm1f::debug_compress"),
        read(D, {"debugfread"}, {}, kFrd, "sm1f::debug_freader"),
        read(D, {"debugindex"}, {}, "mtdump/indexbuilder_proc.cpp", "sm1f::debug_index"),
        read(D, {"debugstatus"}, {}, "mtdump/dstatus.cpp", "f1::debug_status"),
        read(D, {"debugwriter"}, {}, kWri, "v::debug_writer"),
        read(D, {"deldiskfile"}, {}, kDev, "sm1f::delete_disk_file"),
        read(D, {"density"}, {"6250"}, "mtdump/dumpdb.cpp", "v::density"),
        read(D, {"devtype"}, {"qic"}, kDev, "sm1f::device_type"),
        read(D, {"p", "directory"}, {"/tmp"}, kCmd, "s::directory_flag.get"),
        read(D, {"e", "flat"}, {}, kFrd, "sm1f::flat"),
        read(D, {"f", "fifo"}, {}, kEng, "s::fifo"),
        read(D, {"g", "filerange"}, {"startbyte", "a"}, kEng, "s::start_file_flag"),
        read(D, {"w", "filesys"}, {"exclude", "nfs"}, kEng, "s::include_nfs"),
        read(D, {"h", "scratch"}, {}, "mtdump/volcheck.cpp", "v::scratch"),
        read(D, {"i", "index"}, {"@new"}, "mtdump/indexbuilder_proc.cpp", "sm1f::index_flag"),
        read(D, {"n", "identifier"}, {"name"}, "mtdump/volstart.cpp", "v::identifier"),
        read(D, {"ignorekill"}, {}, kCmd, "ctx.no_kill"),
        read(D, {"l", "links"}, {"softtohard"}, kEng, "s::soft_to_hard"),
        read(D, {"menuresponse"}, {"5"}, "mtdump/dumpdb.cpp", "v::job_record"),
        inert(D, {"z", "noacl"}, {}, "the file records carry no access control lists, which is what it asks"),
        read(D, {"o", "on"}, {"tapeerror", "skip"}, kWri, "v::tape_error_action"),
        refused(D, {"olmdrives"}, {"1,2"}, "", 350),
        refused(D, {"olmrobot"}, {"lib"}, "-olmrobot"),
        read(D, {"omessagedev"}, {"null"}, kSeg, "sm1f::operator_devices"),
        read(D, {"omessageuser"}, {"root"}, kSeg, "sm1f::operator_users"),
        read(D, {"partition"}, {"1000"}, kWri, "v::partition_size"),
        read(D, {"pipename"}, {"@new"}, kWri, "v::pipe_flag"),
        read(D, {"progbuffer"}, {"65536"}, kSeg, "sm1f::buffer_size"),
        read(D, {"promptdelay"}, {"60"}, "mtdump/volchange.cpp", "v::prompt_delay"),
        read(D, {"q", "quiet"}, {}, kSeg, "sm1f::quiet"),
        refused(D, {"r", "remotehost"}, {"localhost"}, "", sw::kMsgNoAgent),  // the hand-over needs the agent
        read(D, {"v", "report"}, {"names"}, kFrd, "sm1f::report_names"),
        read(D, {"v", "report"}, {"statistics"}, "mtdump/runend.cpp", "f1::report_stats"),
        read(D, {"v", "report"}, {"position"}, "mtdump/indexbuilder_proc.cpp", "sm1f::report_position"),
        inert(D, {"s", "sparse"}, {}, "accepted with no effect"),
        read(D, {"screenbuffer"}, {"100"}, kSeg, "sm1f::screen_size"),
        read(D, {"t", "tapeformat"}, {"tar"}, kFrd, "sm1f::tape_format"),
        read(D, {"t", "tapeformat"}, {"cpio"}, kFrd, "sm1f::tape_format"),
        read(D, {"t", "tapeformat"}, {"cpiob"}, kFrd, "sm1f::tape_format"),
        read(D, {"t", "tapeformat"}, {"cpioc"}, kFrd, "sm1f::tape_format"),
        refused(D, {"t", "tapeformat"}, {"fbackup"}, "", 1403),
        read(D, {"t", "tapeformat"}, {"native"}, kCmd, "s::tape_format.get", true),
        read(D, {"tapeblock"}, {"1024"}, kDev, "sm1f::tape_block"),
        inert(D, {"tapeerrors"}, {}, "accepted with no effect"),
        inert(D, {"tapesize"}, {"100"}, "takes a value and stores nothing"),
        read(D, {"u", "updatetla"}, {}, kFrd, "sm1f::update_atime"),
        read(D, {"umessagedev"}, {"null"}, kSeg, "sm1f::user_devices"),
        read(D, {"umessageuser"}, {"root"}, kSeg, "sm1f::user_users"),
        // --------------------------------------------------------- restore
        read(R, {"A", "lastaccess"}, {"gt", "01/01/90"}, kRun, "L::lastaccess"),
        read(R, {"B", "lastfschange"}, {"gt", "01/01/90"}, kRun, "L::lastfschange"),
        read(R, {"b", "lastmodify"}, {"gt", "01/01/90"}, kRun, "L::lastmodify"),
        read(R, {"C", "encrypt"}, {"native", "k3y"}, kRun, "L::encrypt_kind"),
        read(R, {"D", "listfile"}, {"@new"}, kOut, "OutI32{2364}, OutI32{2640}"),
        read(R, {"E", "errorfile"}, {"@new"}, kOut, "OutI32{4348}, OutI32{4352}"),
        read(R, {"F", "filesize"}, {"Max", "5"}, kRun, "L::filesize_max"),
        read(R, {"G", "byterange"}, {"startbyte", "1"}, kRun, "L::byterange_start"),
        read(R, {"L", "last"}, {}, kRun, "L::last"),
        read(R, {"M", "mailsummary"}, {"root"}, kLde, "L::mail_summary_count"),
        read(R, {"m", "maildetail"}, {"root"}, kLde, "L::mail_detail_count"),
        read(R, {"P", "pretend"}, {}, kRun, "L::pretend"),
        read(R, {"Q", "endpoints"}, {}, kRun, "L::endpoints"),
        read(R, {"R", "remotedevice"}, {"somehost"}, kLde, "get_i(L::remotedevice_flag)"),
        read(R, {"S", "statsonly"}, {}, kRun, "L::statsonly"),
        inert(R, {"T", "tapeerrors"}, {}, "damaged input is always reported, with or without it"),
        read(R, {"U", "updatetlm"}, {}, kRun, "L::updatetlm"),
        read(R, {"V", "volid"}, {"Mount:VOL1"}, kGsr, "L::volid_flag"),
        read(R, {"Z", "compare"}, {}, kLde, "L::compare"),
        read(R, {"anyuser"}, {}, "mtload/ld_cmd.cpp", "L::anyuser"),
        read(R, {"background"}, {}, kGsr, "L::interactive"),
        read(R, {"k", "collision"}, {"skip"}, kRun, "L::replace_existing"),
        read(R, {"k", "collision"}, {"large"}, kRun, "L::collision"),
        read(R, {"k", "collision"}, {"newer"}, kRun, "L::collision"),
        read(R, {"confirm"}, {}, kRun, "L::confirm"),
        read(R, {"d", "delete"}, {}, kRun, "L::replace_existing", true),
        read(R, {"d", "delete"}, {"confirm"}, kRun, "L::confirm"),
        read(R, {"dateformat"}, {"dmy"}, kRun, "L::dateformat_text"),
        read(R, {"debugcompare"}, {}, "mtload/compare.cpp", "L::debug_compare"),
        read(R, {"debugdiskread"}, {}, "mtload/diskread.cpp", "L::debug_diskread"),
        read(R, {"debugreader"}, {}, kGsr, "L::debug_reader"),
        read(R, {"debugstatus"}, {}, "mtload/ld_status.cpp", "L::debug_status"),
        inert(R, {"density"}, {"6250"}, "the drives here take no density; it is kept with the device type"),
        read(R, {"devtype"}, {"qic"}, kGsr, "L::devtype"),
        read(R, {"p", "directory"}, {"/tmp"}, kLde, "L::directory_flag"),
        read(R, {"e", "flat"}, {}, kRun, "L::flat"),
        read(R, {"g", "filerange"}, {"startbyte", "a"}, kRun, "L::filerange_start_flag"),
        read(R, {"i", "index"}, {"@file"}, "mtload/ld_engine.cpp", "L::index_flag"),
        read(R, {"n", "identifier"}, {"name"}, kGsr, "L::identifier_name"),
        read(R, {"ignorekill"}, {}, kLde, "st.no_kill"),
        read(R, {"j", "shiftcase"}, {"upshift"}, kRun, "L::shiftcase_up"),
        read(R, {"l", "links"}, {"softtohard"}, kRun, "L::links_soft_to_hard"),
        read(R, {"menuresponse"}, {"5"}, "mtload/ld_status.cpp", "L::menuresponse"),
        read(R, {"z", "noacl"}, {}, kRun, "L::noacl"),
        refused(R, {"noleot"}, {}, "-noleot"),
        read(R, {"nonest"}, {}, kRun, "L::nonest"),
        read(R, {"o", "on"}, {"tapeerror", "skip"}, kGsr, "L::on_tapeerror"),
        refused(R, {"olmrobot"}, {"lib"}, "-olmrobot"),
        read(R, {"omessagedev"}, {"null"}, kOut, "10596, 11752, 12908, 14064"),
        read(R, {"omessageuser"}, {"root"}, kOut, "10596, 11752, 12908, 14064"),
        read(R, {"partition"}, {}, kGsr, "L::partition"),
        read(R, {"pipename"}, {"@new"}, kGsr, "L::pipename_flag"),
        read(R, {"progbuffer"}, {"65536"}, kLde, "L::progbuffer"),
        read(R, {"promptdelay"}, {"60"}, kLde, "L::promptdelay"),
        read(R, {"q", "quiet"}, {}, kOut, "OutI32{20904}"),
        refused(R, {"r", "remotehost"}, {"localhost"}, "", sw::kMsgNoAgent),
        read(R, {"v", "report"}, {"names"}, kRun, "L::report_names"),
        read(R, {"v", "report"}, {"position"}, kRun, "L::report_position"),
        read(R, {"v", "report"}, {"statistics"}, "mtload/ld_status.cpp", "L::report_statistics"),
        read(R, {"y", "revision"}, {"first"}, kLde, "L::revision_first"),
        inert(R, {"y", "revision"}, {"last"}, "the last revision is what a restore takes without it"),
        inert(R, {"s", "sparse"}, {}, "accepted with no effect"),
        read(R, {"x", "scope"}, {"contents"}, kRun, "L::scope_contents"),
        read(R, {"screenbuffer"}, {"100"}, kOut, "OutI32{18808}"),
        inert(R, {"t", "tapeformat"}, {"tar"}, "the input format is recognised from the volume"),
        read(R, {"tapeblock"}, {"1024"}, kGsr, "L::tapeblock"),
        inert(R, {"tapesize"}, {"100"}, "takes a value and stores nothing"),
        read(R, {"uilidotz"}, {"image"}, kLde, "L::uili_image"),
        refused(R, {"uilimsgid"}, {"5"}, "-uilimsgid"),
        read(R, {"uilisemid"}, {"5"}, kLde, "L::uili_semid"),
        read(R, {"uilishmid"}, {"5"}, kLde, "L::uili_shmid"),
        read(R, {"umessagedev"}, {"null"}, kOut, "10596, 11752, 12908, 14064"),
        read(R, {"umessageuser"}, {"root"}, kOut, "10596, 11752, 12908, 14064"),
    };
    return r;
}

// One switch parsed as the engine parses its command line, then the run's
// refusal of what is not built.
struct Outcome {
    // The segment after parsing and refusal, compared byte for byte with the one that a command
    // line without switches leaves.
    std::vector<std::uint8_t> seg;
    // Kept beside the segment, so comparing seg alone would miss what -ignorekill does.
    bool no_kill = false;
    // Errors of the parser and of the refusal step together, since both go into the same queue.
    std::vector<sw::QueuedError> queued;
    int absent_uses = 0;  // fields a handler used that its build's map lacks
};

// Runs one command line through the chosen build's own steps: defaults into a zeroed segment, the
// switch passes over the arguments, then the refusal of switches that are not built. Nothing is
// judged here; the caller compares the Outcome with a baseline made by the same function.
Outcome parse(Build b, const V& words, const std::string& install) {
    Outcome o;
    V argv = {b == D ? "qorbackup" : "qorrestore"};
    argv.insert(argv.end(), words.begin(), words.end());
    // The same operand ends each command line, the baseline's too, so it cannot be the cause of a
    // difference between two segments.
    argv.push_back("/dev/null");
    if (b == D) {
        // The segment gets its full size before the Bytes view is laid over it, because resizing
        // it afterwards could move the storage the view points to.
        o.seg.assign(s::kSize, 0);
        qor::layout::Bytes seg(o.seg);
        qor::dump::kvlinitswitches(seg, false);
        // Set after the defaults and before the switches, so that -background, whose row names
        // this field, has a value to change.
        s::interactive.set(o.seg.data(), 1);
        s::byte_order_flag.set(o.seg.data(), 1);
        sw::ErrorQueue q;
        sw::SwitchContext ctx;
        ctx.build = D;
        ctx.seg = seg;
        // The handlers reach the segment through this build's map of fields. A handler that asks
        // for a field the map lacks is counted in absent_uses.
        ctx.f = &sw::dump_fields();
        ctx.errors = &q;
        // A fixed pid, so that it cannot make one parse differ from another.
        ctx.mainpid = 4243;
        // Parsing happens inside the test process, so signal settings are left unapplied. The
        // effect of -ignorekill is still seen in ctx.no_kill.
        ctx.apply_signals = false;
        (void)sw::switch_passes(ctx, sw::switch_table(D), argv);
        qor::dump::Command cmd;
        // The refusal step gets the install directory because some refusals depend on what is
        // there: -remotehost is turned down when the agent is absent. Its return value is dropped,
        // since the queue tells which switch was refused and why.
        cmd.install_dir = install;
        (void)qor::dump::refuse_unbuilt_switches(seg, cmd, q);
        o.no_kill = ctx.no_kill;
        // Copied out here because the queue and the context end with this block.
        o.queued = q.items;
        o.absent_uses = ctx.absent_uses;
    } else {
        o.seg.assign(L::size, 0);
        qor::ld::SwitchState st;
        st.seg = qor::layout::Bytes(o.seg);
        st.mainpid = 4243;
        // Must come before the switch passes, or the defaults would overwrite what a switch
        // stored. The host and directory are fixed strings, so all restore parses start alike.
        qor::ld::store_defaults(st, "thishost", "/tmp");
        L::interactive.set(o.seg.data(), 1);
        auto ctx = st.context();
        (void)sw::switch_passes(ctx, sw::switch_table(R), argv);
        // The parser worked on a context made from st. Its results have to be back in st before
        // the refusal step looks at them and before no_kill is read below. The count of absent
        // fields is taken from the context itself.
        st.take_back(ctx);
        (void)qor::ld::refuse_unbuilt_switches(st, {}, install);
        o.no_kill = st.no_kill;
        o.queued = st.errors.items;
        o.absent_uses = ctx.absent_uses;
    }
    return o;
}

std::string name_of(Build b) { return b == D ? "dump" : "restore"; }

}  // namespace

// Compares the names in the rows with those in the switch table in both directions, for each
// build. A new switch or alias without a row fails, and so does a row left behind after its switch
// was removed.
TEST(SwitchTables, EverySwitchHasARow) {
    for (Build b : {D, R}) {
        // A set, because a name may stand in several rows, as restore's collision does in three.
        std::set<std::string> named;
        for (const Row& r : rows())
            if (r.build == b) named.insert(r.names.begin(), r.names.end());
        std::set<std::string> table;
        for (const auto& e : sw::switch_table(b)) table.insert(e.name);
        for (const auto& n : table) EXPECT_TRUE(named.count(n)) << name_of(b) << " switch -" << n << " has no row";
        for (const auto& n : named) EXPECT_TRUE(table.count(n)) << name_of(b) << " row names -" << n << ", not in the table";
    }
}

// Parses each name of each row on its own and compares the result with a parse that had no
// switches. For read rows it also looks for the token in the source, which shows that the text is
// there, not that a run reaches it.
TEST(SwitchTables, EverySwitchHasAnEffectOrIsRefused) {
    qortest::TempDir dir{"qorswt"};  // an install directory without the remote agent
    const std::string file = dir / "file";
    qortest::write_file(file, "x");
    std::map<std::string, std::string> sources;
    // Reads each source once and keeps it, since many rows name the same file. The returned
    // reference stays valid while further sources are added, because inserting into a std::map
    // does not move its elements.
    auto source = [&](const std::string& rel) -> const std::string& {
        auto it = sources.find(rel);
        if (it == sources.end()) it = sources.emplace(rel, qortest::read_file(std::string(QOR_SOURCE_DIR) + "/" + rel)).first;
        return it->second;
    };
    // One baseline for each build, dump first. The index chosen in the loop below relies on this
    // order.
    const Outcome base[] = {parse(D, {}, dir.path()), parse(R, {}, dir.path())};
    // An error already queued without any switch would turn up in every read and inert row, so the
    // test stops here instead.
    ASSERT_TRUE(base[0].queued.empty());
    ASSERT_TRUE(base[1].queued.empty());
    EXPECT_EQ(base[0].absent_uses + base[1].absent_uses, 0);
    // Counts across all rows, so each name gets its own path for @new. A file made while parsing
    // -D can then not stand in the way of -listfile.
    int k = 0;
    for (const Row& r : rows()) {
        // Aliases are parsed separately: the row for b and lastmodify gives one run with -b gt
        // 01/01/90 and another with -lastmodify gt 01/01/90.
        for (const auto& name : r.names) {
            V words = {"-" + name};
            const std::string fresh = dir / ("new" + std::to_string(k++));
            // Only a value that is exactly @file or @new is replaced; others go through as
            // written.
            for (const auto& v : r.values) words.push_back(v == "@file" ? file : v == "@new" ? fresh : v);
            std::string shown;
            for (auto& w : words) shown += " " + w;
            // Labels the failure messages with the build and the full command line, for example:
            // dump -F Max 5.
            shown = name_of(r.build) + shown;

            Outcome o = parse(r.build, words, dir.path());
            EXPECT_EQ(o.absent_uses, 0) << shown << ": its handler uses a field the build's switch map lacks";
            const Outcome& before = base[r.build == D ? 0 : 1];
            // Any changed byte counts, wherever the handler put it, so the rows need not say which
            // field a switch fills.
            const bool stored = o.seg != before.seg || o.no_kill;
            // The whole queue is searched, so the refusal need not be the first error. With
            // kMsgNotAvailableYet the first argument must also be the row's token, such as
            // -olmrobot, or the refusal of another switch would pass for this one.
            bool refused_here = false;
            for (const auto& q : o.queued)
                if (q.kind == 1 && q.number == r.message &&
                    (r.message != sw::kMsgNotAvailableYet || (!q.args.empty() && q.args[0] == r.token)))
                    refused_here = true;
            switch (r.kind) {
            case Kind::refused:
                EXPECT_TRUE(refused_here) << shown << ": not refused with message " << r.message << " " << r.token;
                break;
            case Kind::read:
                EXPECT_TRUE(o.queued.empty()) << shown << ": " << o.queued.size() << " errors, the first "
                                              << (o.queued.empty() ? 0 : o.queued.front().number);
                EXPECT_TRUE(stored || r.keeps_default) << shown << ": nothing stored";
                // Fails when the text has gone from that source, which is the sign that the run
                // may have stopped reading what the switch stores.
                EXPECT_NE(source(r.file).find(r.token), std::string::npos)
                    << shown << ": " << r.file << " no longer reads it (" << r.token << ")";
                break;
            case Kind::inert:
                // Whether anything was stored is left open here, because an inert switch may still
                // keep its value, as restore's -density does.
                EXPECT_TRUE(o.queued.empty()) << shown;
                EXPECT_FALSE(r.token.empty()) << shown << ": an inert switch says why";
                break;
            }
            // Removes the file if handling the switch created it. For most rows there is none, and
            // the failed call is ignored.
            unlink(fresh.c_str());
        }
    }
}
