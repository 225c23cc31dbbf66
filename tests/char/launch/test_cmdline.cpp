// Stored backup definitions turned into the backup command's argument
// vector, compared word by word; the vectors that name local outputs are run
// with the real front end and the backup they make is restored.
// qor-test-class: slow
#include "char/launch/cmdline.h"
#include "char/launch/jobs.h"

#include <gtest/gtest.h>

#include "common/cipher.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/texts.h"
#include "db/records_fields.h"
#include "tests/char/defs/defstest.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;
namespace R = qor::db::rec;
using namespace qor::defs;
using qor::launch::ArgVector;
using qor::launch::kvldumpMakeArgs;

namespace {

using Words = std::vector<std::string>;

// Gives each test below its own database connection, scratch directory and file tree, with three
// device records, a pool and two volumes. The ids start at -1 and are filled in by the
// constructor. The member order matters: `tree` is built from `work`, so `work` has to be declared
// first.
struct Bench {
    defstest::Connected db;
    qortest::TempDir work{"qorcmdline"};
    std::string tree = work / "tree";
    std::int32_t tape = -1, far_tape = -1, changer = -1, pool = -1, v1 = -1, v2 = -1;

    Bench() {
        initmessages();
        // Order 1 is the one the vectors show as "mdy". The setting is shared by the whole
        // process, so a test that changes it puts 1 back.
        set_date_order(1);
        for (const char* f : {"a.c", "b.o", "q$x;.c", "sub/c.c", "sub/d.txt"}) qortest::make_file(tree + "/" + f, 3000);
        // Both sizes are non-zero, so a definition on this device gets -progbuffer 65536 and
        // -tapeblock 32768. FAR below has zeros, and its vector has neither word.
        tape = device("TAPE", R::device::kDds, "/dev/nst0", this_host(), 65536, 32768);
        far_tape = device("FAR", R::device::k8mm, "/dev/nst1", "hostc", 0, 0);
        changer = device("JUKE", R::device::k8mm, "/dev/nst2", this_host(), 32768, 32768, 4, 2);
        pool = make_pool("weekly");
        // The pool has to exist by now, since make_volume() files each volume under `pool`. V1 has
        // slot 0 and V2 slot 3, so the "-slot 3" of the changer case can only come from V2.
        v1 = make_volume("V1", 0);
        v2 = make_volume("V2", 3);
        (void)kvldb_unlock_all(db.c);
    }
    // Writes one device record and returns its id. The caller picks a changer through `model`: 0
    // gives a plain device, anything else a slot changer of that model. Sizes of 0 are stored as
    // they are.
    std::int32_t device(const std::string& name, std::int32_t type, const std::string& path, const std::string& host,
                        std::int32_t buffer, std::int32_t block, std::int32_t model = 0, std::int32_t drives = 1) {
        std::vector<std::uint8_t> d(R::device::kSize, 0);
        R::device::type.set(d.data(), type);
        R::device::buffer_size.set(d.data(), buffer);
        R::device::block_size.set(d.data(), block);
        R::device::changer_kind.set(d.data(), model ? R::device::kSlotChanger : R::device::kNoChanger);
        R::device::changer_model.set(d.data(), model);
        R::device::drives.set(d.data(), drives);
        R::device::name.set(d.data(), name);
        R::device::path.set(d.data(), path);
        // Written for one-drive devices too. For JUKE it is "/dev/nst2b", so the changer case,
        // which expects drive 1 and "/dev/nst2", would show a mix-up of the two paths.
        R::device::drive2_path.set(d.data(), path + "b");
        R::device::host.set(d.data(), host);
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. After a failed write the test goes on with whatever id the buffer
        // holds.
        EXPECT_EQ(kvldb_write_record(db.c, R::device::kType, R::device::kVersion, d.data(), static_cast<int>(d.size())), 0);
        // The id is never set above: the write is relied on to put it into the same buffer.
        return R::device::device_id.get(d.data());
    }
    std::int32_t make_pool(const std::string& name) {
        std::vector<std::uint8_t> p(R::pool::kSize, 0);
        R::pool::name.set(p.data(), name);
        EXPECT_EQ(kvldb_write_record(db.c, R::pool::kType, R::pool::kVersion, p.data(), static_cast<int>(p.size())), 0);
        return R::pool::pool_id.get(p.data());
    }
    // Uses the `pool` member, so it must not be called before the constructor has set it.
    std::int32_t make_volume(const std::string& name, std::int32_t slot) {
        std::vector<std::uint8_t> v(R::vol::kSize, 0);
        R::vol::pool_id.set(v.data(), pool);
        R::vol::slot.set(v.data(), slot);
        R::vol::name.set(v.data(), name);
        EXPECT_EQ(kvldb_write_record(db.c, R::vol::kType, R::vol::kVersion, v.data(), static_cast<int>(v.size())), 0);
        return R::vol::volume_id.get(v.data());
    }

    // A new definition as the editor makes it, writing onto `volume`, from
    // the tree, without an index, telling no operator.
    BackupDefinition fresh(const std::string& volume) {
        BackupDefinition def;
        def.connection = db.c;
        // -1 stands for a definition that has no number yet. Nothing here writes the definition to
        // the database, so each call starts from the defaults again.
        def.set_number(-1);
        EXPECT_EQ(kvlinitdump(0, def), 0);
        // With kDiskFile in place of a device record's id, the target is the path in device_name.
        // A case that puts a real device id here gets that device's path in its vector instead of
        // `volume`.
        bdefrec::device_id.set(def.record.data(), R::job::kDiskFile);
        bdefrec::device_name.set(def.record.data(), volume);
        changeswitchval(def.switches, code::start_directory, tree, 0);
        offswitch(def.switches, code::index_file);
        // This is what puts "-omessagedev /dev/null" into the vectors; the script form test
        // switches it off and the two words go.
        changeswitchval(def.switches, 65, "/dev/null", 0);
        return def;
    }
};


// The text that `<date>` in an index name is expected to become: two digits each of year, month
// and day, so 25 December 2026 gives "261225". It uses local time and so depends on the TZ the
// test sets.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%y%m%d", &tm);
    return text;
}

}  // namespace

TEST(BackupCommandLine, DefinitionsGiveTheirExactVectorsAndTheLocalOnesBackUpTheirFiles) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    // Must come before the table is built: today() and the time filters' expected texts are in
    // local time. tzset() makes the change take effect in this process.
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string T = b.tree, H = this_host(), I = b.db.env.inst.path();
    // Compared as a vector with what files_below() returns, so the order counts as well as the
    // names.
    const Words all = {"a.c", "b.o", "q$x;.c", "sub/c.c", "sub/d.txt"};
    // One definition and what it must become. An empty `restored` means that the vector is
    // compared but not run, as for cases that name other hosts or tape devices. `restore_args`
    // holds what the restore needs besides the volume, such as the key. A `job` other than 0 shows
    // up as "-menuresponse" with that number.
    struct Case {
        const char* what;
        std::function<void(BackupDefinition&)> setup;
        Words want;  // after "qorbackup"; V is the volume
        Words restored;  // files the backup holds, or none when it is not run
        Words restore_args = {};
        std::int32_t job = 0;
    };
    const std::string V = b.work / "out.vol";
    const Case cases[] = {
        {"the editor's defaults",
         [](BackupDefinition&) {},
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-background", "-omessagedev", "/dev/null", V},
         all},
        {"the index pattern, expanded on this host",
         [&](BackupDefinition& d) { changeswitchval(d.switches, code::index_file, I + "/index/i.<date>", 0); },
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-index", I + "/index/i." + today(), "-background",
          "-omessagedev", "/dev/null", V},
         all},
        {"another run host: the index keeps the database host",
         [&](BackupDefinition& d) {
             // The command will run on hostb while the index stays with the database, so the index
             // path gets this host's name in front: "/idx/a" becomes H + ":/idx/a". In the case
             // before, with no other run host, the path has no prefix.
             changeswitchval(d.switches, code::run_host, "hostb", 0);
             changeswitchval(d.switches, code::index_file, "/idx/a", 0);
         },
         {"-dateformat", "mdy", "-directory", T, "-remotehost", "hostb", "-quiet", "-index",
          H + ":/idx/a", "-background", "-omessagedev", "/dev/null", V},
         {}},
        {"a device record here, with a sub-number",
         [&](BackupDefinition& d) {
             bdefrec::device_id.set(d.record.data(), b.tape);
             // The sub-number is added to the device's path as a last component: "/dev/nst0" with
             // 3 gives "/dev/nst0/3".
             bdefrec::device_sub.set(d.record.data(), 3);
         },
         {"-dateformat", "mdy", "-devtype", "dds", "-progbuffer", "65536", "-tapeblock", "32768", "-directory", T,
          "-quiet", "-background", "-omessagedev", "/dev/null", "/dev/nst0/3"},
         {}},
        {"a device on another host, its sizes overridden",
         [&](BackupDefinition& d) {
             // The record's host is not this one, which adds "-remotedevice hostc"; the path
             // itself stays unqualified.
             bdefrec::device_id.set(d.record.data(), b.far_tape);
             changeswitchval(d.switches, 34, "1024", 0);
         },
         {"-dateformat", "mdy", "-devtype", "8mm", "-remotedevice", "hostc", "-directory", T, "-quiet", "-background",
          "-omessagedev", "/dev/null", "/dev/nst1"},
         {}},
        {"tar, the premount list after the device",
         [&](BackupDefinition& d) {
             putdumpformat(d, code::tar);
             // An index of -1 appends a value, where 0 sets the first one. A number is looked up
             // as a device id and gives that device's path; a value starting with "*" is taken as
             // a name without the star. Both are joined to the volume with blanks, so the vector
             // ends in one word, V + " /dev/nst0 VOL7".
             changeswitchval(d.switches, 75, std::to_string(b.tape), -1);
             changeswitchval(d.switches, 75, "*VOL7", -1);
         },
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-tapeformat", "tar", "-background", "-omessagedev",
          "/dev/null", V + " /dev/nst0 VOL7"},
         {}},
        {"tar", [](BackupDefinition& d) { putdumpformat(d, code::tar); },
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-tapeformat", "tar", "-background", "-omessagedev",
          "/dev/null", V},
         all},
        {"a stored tar definition with an index file runs without the index",
         [&](BackupDefinition& d) {
             // Set before the format, so that tar is chosen on a definition that already has an
             // index. The expected vector has no -index word.
             changeswitchval(d.switches, code::index_file, I + "/index/i.<date>", 0);
             putdumpformat(d, code::tar);
         },
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-tapeformat", "tar", "-background", "-omessagedev",
          "/dev/null", V},
         all},
        {"cpio", [](BackupDefinition& d) { putdumpformat(d, code::cpio); },
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-tapeformat", "cpio", "-background", "-omessagedev",
          "/dev/null", V},
         all},
        {"cpio in the other byte order", [](BackupDefinition& d) { putdumpformat(d, code::cpiob); },
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-tapeformat", "cpiob", "-background", "-omessagedev",
          "/dev/null", V},
         all},
        {"ASCII cpio", [](BackupDefinition& d) { putdumpformat(d, code::cpioc); },
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-tapeformat", "cpioc", "-background", "-omessagedev",
          "/dev/null", V},
         all},
        {"medium compression with dynamic, an expiry",
         [](BackupDefinition& d) {
             // The last argument is the dynamic flag: 1 adds the word "dynamic" after the level, 0
             // in the next case leaves it out.
             dmpputcomptype(d.switches, code::native, code::compress_attr_medium, 1);
             dmpputretention(d.switches, 5);
         },
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-background", "-compress", "medium", "dynamic", "-expire",
          "5", "-omessagedev", "/dev/null", V},
         all},
        // Whatever kind word a definition holds, its backups are AES ones.
        {"high compression without dynamic, enciphered natively",
         [](BackupDefinition& d) {
             // The text given to dmpputencrypt() has a kind word of four characters and then the
             // key: "    key2" and, in the next case, "DES secret1" both leave just the key after
             // -encrypt. The restore has to be given the same key.
             dmpputcomptype(d.switches, code::native, code::compress_attr_high, 0);
             (void)dmpputencrypt(d.switches, code::native, "    key2");
         },
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-background", "-compress", "high", "-encrypt", "key2",
          "-omessagedev", "/dev/null", V},
         all, {"-encrypt", "key2"}},
        {"no compression, DES",
         [](BackupDefinition& d) {
             // Choosing no compression is not the same as choosing nothing: it writes "-compress
             // none", while the editor's defaults write no -compress at all.
             dmpputcomptype(d.switches, code::native, code::compress_none, 0);
             (void)dmpputencrypt(d.switches, code::native, "DES secret1");
         },
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-background", "-compress", "none", "-encrypt",
          "secret1", "-omessagedev", "/dev/null", V},
         all, {"-encrypt", "secret1"}},
        {"templates with shell characters, split at blanks",
         [](BackupDefinition& d) {
             d.include = "q$x;.c  sub/*";
             d.exclude = "sub/*.txt";
         },
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-background", "-omessagedev", "/dev/null", V,
          "q$x;.c sub/* \\sub/*.txt "},
         {"q$x;.c", "sub/c.c"}},
        {"the index on the volume, two drives in parallel",
         [](BackupDefinition& d) {
             onswitch(d.switches, 205);
             onswitch(d.switches, 211);
         },
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-background", "-parallel", "-omessagedev", "/dev/null",
          "-index", "ontape", V},
         {}},
        {"a pool after its volumes, a changer slot and a free drive",
         [&](BackupDefinition& d) {
             bdefrec::device_id.set(d.record.data(), b.changer);
             // The volumes are stored by id and written by name. The pool is set last but its name
             // comes first, giving "weekly: V1 V2".
             changeswitchval(d.switches, 130, std::to_string(b.v1), -1);
             changeswitchval(d.switches, 130, std::to_string(b.v2), -1);
             putvolpool(d.switches, b.pool);
         },
         {"-dateformat", "mdy", "-devtype", "8mm", "-progbuffer", "32768", "-tapeblock", "32768", "-directory", T,
          "-quiet", "-background", "-omessagedev", "/dev/null", "-volid", "weekly: V1 V2", "-menuresponse", "42",
          "-slot", "3", "-drive", "1", "/dev/nst2"},
         {}, {}, 42},
        {"a path range from a directory below the start, kept whole by the screens",
         [&](BackupDefinition& d) { changeswitchval(d.switches, 6, T + "/sub", 0); },
         {"-dateformat", "mdy", "-directory", T, "-quiet", "-background", "-omessagedev", "/dev/null", "-filerange",
          "startbyte", "sub", V},
         {"sub/c.c", "sub/d.txt"}},
        {"time filters in the date order, a file list on this host",
         [&](BackupDefinition& d) {
             // Order 2 writes the day first. It is set here because kvldumpMakeArgs() reads it
             // when it writes the dates; the loop sets it back straight after that call.
             set_date_order(2);
             // 946684799 is the last second of 1999 in UTC, so the access filter reads "gt
             // 31/12/99:23:59:59". 1893456000 on the next line is the first second of 2030 and
             // gives "lt 01/01/30:00:00:00".
             changeswitchval(d.switches, 1, "-TLA 946684799", 0);
             changeswitchval(d.switches, 5, "-TLM 1893456000", 0);
             changeswitchval(d.switches, code::list_file, b.work / "list", 0);
         },
         {"-dateformat", "dmy", "-listfile", b.work / "list", "-directory", T, "-quiet", "-background",
          "-lastmodify", "lt", "01/01/30:00:00:00", "-lastaccess", "gt", "31/12/99:23:59:59", "-omessagedev",
          "/dev/null", V},
         all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh definition for each case, so that no switch set by one case is seen by the next.
        BackupDefinition def = b.fresh(V);
        c.setup(def);
        ArgVector v;
        std::string index;
        // The run host as the launcher gives it.
        const std::string* host = getswitchval(def.switches, code::run_host, 0);
        kvldumpMakeArgs(def, v, c.job, index, host ? *host : this_host(), nullptr);
        // Done before any check, so that a case that changed the order can't pass it on, whatever
        // its checks find.
        set_date_order(1);
        Words want = {"qorbackup"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(v.words(), want);
        EXPECT_TRUE(v.ended());
        if (c.restored.empty()) continue;
        // The cases share one volume path. Without this a backup that wrote nothing could be taken
        // for a good one, by way of the volume of the case before.
        fs::remove(V);
        // The first word is the program's own name, which run() is not given as an argument. A
        // failed status ends the whole test, not just this case, as a restore would have nothing
        // to show.
        auto r = qortest::run(b.db.env.inst.program("qorbackup"), Words(v.words().begin() + 1, v.words().end()));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = b.work / "restored";
        // Emptied each time, since files left from the case before would be listed as restored.
        fs::remove_all(out);
        fs::create_directory(out);
        Words args = {"-omessagedev", "/dev/null", "-p", out};
        args.insert(args.end(), c.restore_args.begin(), c.restore_args.end());
        args.push_back(V);
        r = qortest::run(b.db.env.inst.program("qorrestore"), args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Compares names, not contents.
        EXPECT_EQ(qortest::files_below(out), c.restored);
    }
    unsetenv("TZ");
    tzset();
}

// The script form is asked for by passing kScriptForm where the other tests pass a job number.
// `<date>` stays as written, and the index path has no host in front, both in the vector and in
// `index`.
TEST(BackupCommandLine, TheScriptFormLeavesItsFilesUnexpandedAndUnqualified) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    BackupDefinition def = b.fresh("/vol");
    // Takes out what fresh() put in, so no -omessagedev is expected.
    offswitch(def.switches, 65);
    changeswitchval(def.switches, code::index_file, "/idx/i.<date>", 0);
    def.include = "a b";
    ArgVector v;
    std::string index;
    kvldumpMakeArgs(def, v, qor::launch::kScriptForm, index);
    const Words want = {"qorbackup", "-dateformat", "mdy", "-directory", b.tree,   "-quiet",
                        "-index",    "/idx/i.<date>", "-background", "/vol", "a b "};
    EXPECT_EQ(v.words(), want);
    EXPECT_EQ(index, "/idx/i.<date>");
}

// Checks how a backup's choices are turned into the switches a later restore of the job starts
// from. Backup and restore number their switches differently, so a code set here and the same code
// in `want` need not mean the same thing.
TEST(BackupCommandLine, ABackgroundRunLeavesTheRestoreDefaultsOfItsBackupInItsJob) {
    Bench b;
    ASSERT_TRUE(b.db.ok());
    BackupDefinition def = b.fresh("/vol");
    putdumpformat(def, code::cpio);
    onswitch(def.switches, 53);
    // Comes back under 78. In the same way, 33 with "x" comes back under 32, and 35 with "512"
    // under 33.
    changeswitchval(def.switches, 34, "4096", 0);
    changeswitchval(def.switches, 33, "x", 0);
    changeswitchval(def.switches, 35, "512", 0);
    onswitch(def.switches, 58);
    onswitch(def.switches, 76);
    onswitch(def.switches, 120);
    changeswitchval(def.switches, code::start_directory, "/src", 0);
    (void)dmpputencrypt(def.switches, code::native, "DES k");
    // The host is passed to kvldumpDefaultLoadSwitches() as an argument instead: "hostr" is
    // expected alone under 77 and in front of the index path under 87.
    offswitch(def.switches, code::run_host);
    qor::launch::JobRecord rec{};
    // The job has to be written first, as its id is read from the record afterwards and the
    // switches are stored under it.
    ASSERT_EQ(qor::launch::write_job(b.db.c, rec), 0);
    const std::int32_t job = R::job::job_id.get(rec.data());
    ASSERT_EQ(qor::launch::write_job_switch(b.db.c, job, 5, "old"), 0);  // replaced
    EXPECT_EQ(qor::launch::kvldumpDefaultLoadSwitches(b.db.c, def, "/i", "hostr", job), 0);
    std::vector<std::pair<int, std::string>> got;
    for (const auto& r : defstest::records_of(b.db.c, R::jobswitch::kType, R::jobswitch::kVersion,
                                              R::jobswitch::kIndex, job, R::jobswitch::kSize))
        got.emplace_back(R::jobswitch::code.get(r.data()), R::jobswitch::value.str(r.data()));
    // In ascending order of code, as the index is expected to return the records. The old switch 5
    // is missing on purpose: what the job had before is dropped, not added to.
    const std::vector<std::pair<int, std::string>> want = {
        {10, ""}, {32, "x"},  {33, "512"},     {59, ""},       {63, ""},         {77, "hostr"},
        {78, "4096"}, {87, "hostr:/i"}, {90, "/src"}, {106, ""}, {122, ""}};
    // The key's record, never the key: it checks the key a restore is given.
    ASSERT_FALSE(got.empty());
    // 200 is the highest code, so the key's record comes last. It is checked apart from the others
    // and then removed, because its value is not compared as a fixed text.
    EXPECT_EQ(got.back().first, 200);
    const std::string stored = got.back().second;
    got.pop_back();
    EXPECT_EQ(got, want);
    ASSERT_GT(stored.size(), 4u);
    // The kind word is blank although the definition said "DES ". The key's record follows these
    // four characters, hence the substr(4) below.
    EXPECT_EQ(stored.substr(0, 4), "    ");
    EXPECT_EQ(stored.find(" k "), std::string::npos);
    EXPECT_TRUE(qor::cipher::stored_key_fits(stored.substr(4), "k"));
    EXPECT_FALSE(qor::cipher::stored_key_fits(stored.substr(4), "j"));
}

// A time filter is written in the administration's date order, so the
// engine reads back the same day: 25 December in each of the three orders.
TEST(BackupCommandLine, ATimeFilterFollowsEachDateOrder) {
    // Day, month and year are 25, 12 and 26, all different, so any two of them changed over would
    // show.
    Bench b;
    ASSERT_TRUE(b.db.ok());
    setenv("TZ", "UTC", 1);
    tzset();
    const struct {
        int order;
        const char *word, *date;
    } rows[] = {{1, "mdy", "12/25/26:10:30:00"}, {2, "dmy", "25/12/26:10:30:00"}, {3, "ymd", "26/12/25:10:30:00"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.word);
        // Set before the vector is made, which is when the date is written out.
        set_date_order(r.order);
        BackupDefinition def = b.fresh(b.work / "out.vol");
        changeswitchval(def.switches, 5, "-TLM 1798194600", 0);  // 2026-12-25 10:30 UTC
        ArgVector v;
        std::string index;
        kvldumpMakeArgs(def, v, 0, index, this_host(), nullptr);
        const Words w = v.words();
        const auto order = std::find(w.begin(), w.end(), "-dateformat");
        // Both checks are fatal because the next line reads the word after -dateformat, which must
        // not lie past the end.
        ASSERT_NE(order, w.end());
        ASSERT_NE(order + 1, w.end());
        EXPECT_EQ(*(order + 1), r.word);
        const auto filter = std::find(w.begin(), w.end(), "-lastmodify");
        // Needs the option, its comparison word and the date. If the option is not found the
        // distance is 0, so this covers that case too and keeps filter + 2 inside the vector.
        ASSERT_GE(std::distance(filter, w.end()), 3) << "no -lastmodify with its two words";
        EXPECT_EQ(*(filter + 2), r.date);
    }
    // The date order and TZ belong to the process, so later tests in it would otherwise start with
    // "ymd" and UTC.
    set_date_order(1);
    unsetenv("TZ");
    tzset();
}
