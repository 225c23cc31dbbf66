/*
 * These tests run the store of backup definitions against a private database in service. A
 * definition is filled in memory and saved with kvlwrtdump. It is then read into a second object
 * with kvlinitdump, and the raw records are fetched beside it, so a mistake made alike in writing
 * and reading still shows. The number steers both calls: -1 means a definition not yet stored, and
 * a successful save replaces it with the number under which later reads, rewrites and deletes find
 * the records. The connection and the number must therefore be set before either call.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "char/defs/backupdef.h"
#include "db/records_search.h"
#include "char/defs/reclayouts.h"
#include "tests/char/defs/defstest.h"

using namespace qor::defs;
using defstest::Connected;
using defstest::expect_same_switches;
using defstest::records_of;
using Records = std::vector<std::vector<std::uint8_t>>;

namespace {

// The chunk records of a stored definition, by kind.
struct Chunks {
    // Equality compares the number of records, their order and their bytes, so one comparison
    // shows that a definition's chunks were left untouched. A default Chunks stands for a
    // definition without chunks.
    Records include, exclude, switches;
    bool operator==(const Chunks&) const = default;
};
Chunks chunks_of(int c, std::int32_t n) {
    return {records_of(c, kBackupIncludeType, 0, kBackupIncludeIndex, n, chunkrec::kSize),
            records_of(c, kBackupExcludeType, 0, kBackupExcludeIndex, n, chunkrec::kSize),
            records_of(c, kBackupSwitchType, 0, kBackupSwitchIndex, n, switchrec::kSize)};
}

// Takes field f from the records in the order given. With a code of 0 or more, only records of
// that switch count; the filter reads the switch record layout, so leave code at -1 for include
// and exclude chunks.
std::vector<std::int32_t> words_at(const Records& recs, const I32& f, int code = -1) {
    std::vector<std::int32_t> out;
    for (const auto& r : recs)
        if (code < 0 || switchrec::code.get(r.data()) == code) out.push_back(f.get(r.data()));
    return out;
}

// A list of n paths with single blanks between them: paths("/a-", 2) gives "/a-0/files
// /a-1/files".
std::string paths(const char* stem, int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += (i ? " " : "") + std::string(stem) + std::to_string(i) + "/files";
    return t;
}

// A new definition reset as the screens reset it.
BackupDefinition fresh_definition(int c) {
    BackupDefinition def;
    def.connection = c;
    // With -1 the reset reads no stored definition and fills in defaults. The device still comes
    // from the database: the first device record by name, or -2 when there is none.
    def.set_number(-1);
    EXPECT_EQ(kvlinitdump(0, def), 0);
    return def;
}

}  // namespace

TEST(BackupStore, ADefinitionRoundTripsByteExact) {
    Connected db;
    ASSERT_TRUE(db.ok());
    BackupDefinition def = fresh_definition(db.c);
    // A new definition's defaults.
    for (int c : {20, 29, 71, 74, 84, 85}) EXPECT_EQ(getswitch(def.switches, c), 1) << c;
    // The default index path is built from kvlDir, which Connected has filled before the database
    // was opened.
    EXPECT_EQ(*getswitchval(def.switches, 71, 0), std::string(kvlDir) + "/index/i.<date><time>");
    EXPECT_EQ(bdefrec::device_id.get(def.record.data()), -2);  // no device records yet

    bdefrec::name.set(def.record.data(), "weekly");
    bdefrec::device_name.set(def.record.data(), "/tmp/volume");
    bdefrec::device_host.set(def.record.data(), "hostA");
    def.include = paths("/data/include-", 40);  // many chunks, paths across their edges
    def.exclude = paths("/data/exclude-", 10);
    // The list has ten paths of 21 characters, thirty of 22 and 39 blanks, 909 in all. At 79
    // characters a chunk that takes twelve records, the last at offset 869.
    ASSERT_GT(def.include->size(), 10 * chunkrec::kChars);
    changeswitchval(def.switches, 48, "", -1);                 // a flag
    changeswitchval(def.switches, 73, "/tmp/list", -1);        // one value
    // Position -1 adds a value behind those already there, so this switch ends with 32 values and
    // is expected to give 32 records.
    for (int i = 0; i < 32; ++i) changeswitchval(def.switches, 75, "*VOL" + std::to_string(i), -1);  // a full list
    changeswitchval(def.switches, 72, std::string(600, 'e'), 0);  // a long text
    ASSERT_EQ(kvlwrtdump(db.c, def), 0);
    const std::int32_t n = def.number();
    ASSERT_GT(n, 0);
    EXPECT_EQ(def.saved_name, "weekly");

    Chunks stored = chunks_of(db.c, n);
    std::vector<std::int32_t> offsets;
    // The expected list is as long as the stored one, so this checks the spacing and order of the
    // chunks. That the text is complete is checked by comparing include after the read.
    for (std::size_t i = 0; i < stored.include.size(); ++i) offsets.push_back(static_cast<std::int32_t>(79 * i));
    EXPECT_EQ(words_at(stored.include, chunkrec::offset), offsets);
    // A long text is cut every 255 characters and the index word holds the piece's offset: 600
    // characters give pieces at 0, 255 and 510, the last with 90 characters. A flag without a
    // value still needs one record, at index 0.
    EXPECT_EQ(words_at(stored.switches, switchrec::index, 72), (std::vector<std::int32_t>{0, 255, 510}));
    EXPECT_EQ(words_at(stored.switches, switchrec::index, 75).size(), 32u);
    EXPECT_EQ(words_at(stored.switches, switchrec::index, 48), (std::vector<std::int32_t>{0}));

    BackupDefinition back;
    back.connection = db.c;
    back.set_number(n);
    ASSERT_EQ(kvlinitdump(0, back), 0);
    EXPECT_EQ(back.record, def.record);
    EXPECT_EQ(back.saved_name, "weekly");
    EXPECT_EQ(back.include, def.include);
    EXPECT_EQ(back.exclude, def.exclude);
    expect_same_switches(back.switches, def.switches);

    // Writing what was read back rewrites the same records.
    ASSERT_EQ(kvlwrtdump(db.c, back), 0);
    EXPECT_EQ(back.number(), n);
    EXPECT_TRUE(chunks_of(db.c, n) == stored);
    // Exactly one record under the number shows that the second save replaced the first and did
    // not add to it.
    Records defs = records_of(db.c, bdefrec::kType, 0, bdefrec::kNumberIndex, n, bdefrec::kSize);
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_TRUE(std::equal(defs[0].begin(), defs[0].end(), def.record.begin()));

    // Every long text switch is read back whole, also when it is the last
    // one stored.
    for (int code = 71; code <= 74; ++code) {
        SCOPED_TRACE(code);
        BackupDefinition last = def;
        last.set_number(-1);
        // With the other switches off, the text set below is the last switch stored, whichever
        // code it has. Switch 20 is thus not stored either, and its value after the read can only
        // come from the defaults laid down first.
        offallswitches(last.switches);
        // The text has 602 characters, with the code at offset 300 between two different fillings,
        // so a lost, swapped or foreign piece changes the result.
        const std::string text = std::string(300, 'x') + std::to_string(code) + std::string(300, 'y');
        changeswitchval(last.switches, code, text, 0);
        ASSERT_EQ(kvlwrtdump(db.c, last), 0);
        BackupDefinition again;
        again.connection = db.c;
        again.set_number(last.number());
        ASSERT_EQ(kvlinitdump(0, again), 0);
        ASSERT_TRUE(getswitchval(again.switches, code, 0));
        EXPECT_EQ(*getswitchval(again.switches, code, 0), text);
        EXPECT_EQ(getswitch(again.switches, 20), 1);  // the reset's defaults stay
    }
}

TEST(BackupStore, MissingDevicesAndPoolsAreCleared) {
    Connected db;
    ASSERT_TRUE(db.ok());
    // One device that exists.
    std::vector<std::uint8_t> dev(devrec::kSize, 0);
    devrec::name.set(dev.data(), "TAPE1");
    ASSERT_EQ(kvldb_write_record(db.c, devrec::kType, devrec::kVersion, dev.data(), static_cast<int>(dev.size())), 0);
    // The write puts the new device's id into the caller's buffer, from where it is taken here.
    const std::int32_t tape = qor::layout::get_i32(&dev[44]);
    // The result of the read is a sum: 1 for a missing device, 2 for a missing pool, 3 for both.
    // What is missing becomes -1, and a missing device loses its name too. A device of -2 has no
    // record to look up, so its typed name stays; a device that is found brings the name from its
    // own record. The id tape + 50 belongs to no record, as there is one device.
    struct Case {
        std::int32_t device, pool;
        int result;
        std::int32_t device_after, pool_after;
        const char* device_name;
    } cases[] = {
        {tape, -1, 0, tape, -1, "TAPE1"},
        {tape + 50, -1, 1, -1, -1, ""},
        {tape + 50, 9, 3, -1, -1, ""},
        {-2, 9, 2, -2, -1, "/typed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        BackupDefinition def = fresh_definition(db.c);
        EXPECT_EQ(bdefrec::device_id.get(def.record.data()), tape);  // the first device by name
        bdefrec::device_id.set(def.record.data(), c.device);
        bdefrec::device_name.set(def.record.data(), "/typed");
        bdefrec::pool_id.set(def.record.data(), c.pool);
        if (c.pool > 0) putvolpool(def.switches, c.pool);
        // Saving does not look up the device or pool: missing ones are stored without complaint
        // and found out at the next read.
        ASSERT_EQ(kvlwrtdump(db.c, def), 0);
        EXPECT_EQ(bdefrec::device_name.str(def.record.data()), "/typed");  // kept in memory
        BackupDefinition back;
        back.connection = db.c;
        back.set_number(def.number());
        EXPECT_EQ(kvlinitdump(0, back), c.result);
        EXPECT_EQ(bdefrec::device_id.get(back.record.data()), c.device_after);
        EXPECT_EQ(bdefrec::pool_id.get(back.record.data()), c.pool_after);
        EXPECT_EQ(bdefrec::device_name.str(back.record.data()), c.device_name);
        // No case ends with a pool, so the pool's switch must be off as well.
        EXPECT_EQ(getswitch(back.switches, 129), 0);
    }
}

TEST(BackupStore, DeletingAndTheLastCompletedRun) {
    Connected db;
    ASSERT_TRUE(db.ok());
    BackupDefinition def = fresh_definition(db.c);
    offallswitches(def.switches);
    ASSERT_EQ(kvlwrtdump(db.c, def), 0);  // no chunks at all
    const std::int32_t n = def.number();
    // Having no chunks to delete is no error. With 1 the definition record survives the call, with
    // 2 further down it goes too; an unknown number gives ICC_NOTFOUND.
    EXPECT_EQ(kvldmpdel(1, db.c, n), 0);
    EXPECT_EQ(records_of(db.c, bdefrec::kType, 0, bdefrec::kNumberIndex, n, bdefrec::kSize).size(), 1u);
    EXPECT_EQ(kvldmpdel(1, db.c, n + 100), qor::db::ICC_NOTFOUND);

    def.include = "/a /b";
    changeswitchval(def.switches, 73, "/tmp/list", 0);
    ASSERT_EQ(kvlwrtdump(db.c, def), 0);
    // All switches were turned off before the first save, so switch 73 alone gives a record.
    EXPECT_EQ(chunks_of(db.c, n).switches.size(), 1u);
    EXPECT_EQ(kvldmpdel(2, db.c, n), 0);
    EXPECT_TRUE(chunks_of(db.c, n) == Chunks{});
    EXPECT_TRUE(records_of(db.c, bdefrec::kType, 0, bdefrec::kNumberIndex, n, bdefrec::kSize).empty());
    BackupDefinition gone;
    gone.connection = db.c;
    gone.set_number(n);
    EXPECT_EQ(kvlinitdump(0, gone), qor::db::ICC_NOTFOUND);

    // Runs of definition 5: an older completed backup, then newer ones that
    // wrote no backup: a failed one, a completed preview, a completed run
    // that wrote nothing, and a restore whose source job word is 5.
    std::int32_t base = -1;
    // Without a fitting run the time is 0 and the base is set to 0 too, not left at its old value.
    EXPECT_EQ(kvllastdump(db.c, 5, &base), 0);
    EXPECT_EQ(base, 0);
    constexpr std::int32_t kRun = 1, kPreview = 2, kRestore = 3;
    // The start and base differ from row to row, so a wrong choice shows which row was taken: the
    // run of definition 6 would give 5000 and 77's place would hold 1, the failed run 2000 and 88.
    struct Run {
        std::int32_t definition, state, start, base, kind, written;
    } runs[] = {{5, 127, 1000, 77, kRun, 3}, {6, 127, 5000, 1, kRun, 3},  {5, 126, 2000, 88, kRun, 3},
                {5, 127, 3000, 89, kPreview, 0}, {5, 127, 3500, 90, kRun, 0}, {5, 127, 4000, 91, kRestore, 3}};
    for (const auto& r : runs) {
        std::vector<std::uint8_t> job(jobrec::kSize, 0);
        jobrec::definition.set(job.data(), r.definition);
        jobrec::state.set(job.data(), r.state);
        jobrec::start_time.set(job.data(), r.start);
        jobrec::base_run.set(job.data(), r.base);
        jobrec::kind.set(job.data(), r.kind);
        jobrec::written_rest.set(job.data(), r.written);
        ASSERT_EQ(kvldb_write_record(db.c, jobrec::kType, jobrec::kVersion, job.data(), static_cast<int>(job.size())), 0);
    }
    EXPECT_EQ(kvllastdump(db.c, 5, &base), 1000);
    EXPECT_EQ(base, 77);
    // A caller that needs just the time may pass no place for the base.
    EXPECT_EQ(kvllastdump(db.c, 5, nullptr), 1000);
}

// Which definitions can write their disk file only once.
TEST(BackupStore, ADiskFileWithoutOverwriteIsKept) {
    // No database is needed: the answer rests on the device id, the path and the switches. The
    // device id alone does not settle it, since a typed tape has the same id as a disk file and
    // differs by its path under /dev.
    struct Case {
        const char* name;
        std::int32_t device;
        const char* path;
        int switch_on;  // 0 none
        bool kept;
    } cases[] = {
        {"disk file", qor::db::rec::job::kDiskFile, "/var/backup/nightly.vol", 0, true},
        {"overwrite", qor::db::rec::job::kDiskFile, "/var/backup/nightly.vol", code::overwrite_protected, false},
        {"deleted first", qor::db::rec::job::kDiskFile, "/var/backup/nightly.vol", code::overwrite_delete, false},
        {"typed tape", qor::db::rec::job::kDiskFile, "/dev/nst0", 0, false},
        {"device record", 3, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupDefinition def;
        def.switches = dumpswitches;
        bdefrec::device_id.set(def.record.data(), c.device);
        bdefrec::device_name.set(def.record.data(), c.path);
        if (c.switch_on) onswitch(def.switches, c.switch_on);
        EXPECT_EQ(disk_file_kept(def), c.kept);
    }
}

TEST(BackupStore, RebuildingTheDatabaseKeepsDefinitions) {
    dbtest::InServiceDb env;
    ASSERT_TRUE(env.ok);
    get_path(kvlDir);
    int c = -1;
    ASSERT_EQ(kvldb_open_database("db", &c), 0);
    BackupDefinition def = fresh_definition(c);
    bdefrec::name.set(def.record.data(), "kept");
    def.include = paths("/keep-", 12);
    def.exclude = "/keep-3/tmp";
    changeswitchval(def.switches, 72, std::string(400, 'k'), 0);
    ASSERT_EQ(kvlwrtdump(c, def), 0);
    (void)kvldb_close(c);
    // The first database's servers must be gone before rebuilddb, a separate program, reads it and
    // fills the new one.
    dbtest::reap_servers();
    (void)kvldb_deinit_db();

    ASSERT_TRUE(dbtest::make_database(env.inst, "new"));
    dbtest::SoundAtEnd sound{env.inst / "new"};
    ASSERT_EQ(kvldb_init_db(1, (env.inst / "new").c_str(), nullptr), 0);
    auto r = qortest::run(env.inst.program("rebuilddb"), {env.inst / "db", env.inst / "new"});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(kvldb_open_database("new", &c), 0);
    BackupDefinition back;
    back.connection = c;
    // The old number is used on purpose: a rebuild must keep the numbers, not just the contents.
    back.set_number(def.number());
    EXPECT_EQ(kvlinitdump(0, back), 0);
    EXPECT_EQ(back.record, def.record);
    EXPECT_EQ(back.include, def.include);
    EXPECT_EQ(back.exclude, def.exclude);
    expect_same_switches(back.switches, def.switches);
    // The database goes on numbering after the definitions it took over.
    BackupDefinition fresh = def;
    fresh.set_number(-1);
    ASSERT_EQ(kvlwrtdump(c, fresh), 0);
    // Numbering that began afresh could give out a number which a definition taken over already
    // has.
    EXPECT_GT(fresh.number(), def.number());
    (void)kvldb_close(c);
    dbtest::reap_servers();
}

TEST(BackupStore, ADefinitionWhoseChunksCannotBeWrittenIsNotSaved) {
    Connected db;
    ASSERT_TRUE(db.ok());
    // A page that has held a definition record, and none yet for chunks.
    BackupDefinition first = fresh_definition(db.c);
    // With no switches and no paths, this save writes no chunks. Otherwise their page would exist
    // already and the later save could succeed without the file growing.
    offallswitches(first.switches);
    ASSERT_EQ(kvlwrtdump(db.c, first), 0);
    ASSERT_EQ(kvldmpdel(2, db.c, first.number()), 0);
    (void)kvldb_close(db.c);
    // Connected's destructor closes any connection that is not negative, so this keeps it from
    // closing the same one twice if a check below ends the test early.
    db.c = -1;
    // A server started now may not let the database file grow.
    struct stat st {};
    ASSERT_EQ(::stat((db.env.inst / "db").c_str(), &st), 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limit = old;
    // Lowering just the soft limit lets the process raise it again without privilege.
    limit.rlim_cur = static_cast<rlim_t>(st.st_size);
    // By default SIGXFSZ ends a process that writes past the limit. Ignored, the write fails with
    // an error instead, and a server started by the open inherits both this and the limit.
    auto saved = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    int rc = kvldb_open_database("db", &db.c);
    // The limit and the signal are put back before rc is checked, so a failed open cannot leave
    // them changed for later tests. The running server keeps the limit it started with.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, saved);
    ASSERT_EQ(rc, 0);

    BackupDefinition def = fresh_definition(db.c);
    bdefrec::name.set(def.record.data(), "half");
    def.include = "/a /b";
    // The definition record fits into the room left by the deleted one, but its chunks need a new
    // page. The save thus fails halfway and has to take the record back.
    EXPECT_NE(kvlwrtdump(db.c, def), 0);
    // The number returns to -1, so another try would again store a new definition and not rewrite
    // one that does not exist.
    EXPECT_EQ(def.number(), -1);
    std::vector<std::vector<std::uint8_t>> left;
    (void)dbtest::fetch_all(db.c, bdefrec::kType, 0, qor::db::index_condition(bdefrec::kNumberIndex, {}),
                            bdefrec::kSize, left);
    EXPECT_TRUE(left.empty());
}

TEST(BackupStore, AFailedSaveLeavesTheStoredDefinitionAsItWas) {
    Connected db;
    ASSERT_TRUE(db.ok());
    BackupDefinition def = fresh_definition(db.c);
    bdefrec::name.set(def.record.data(), "kept");
    def.include = "/a /b";
    def.exclude = "/a/tmp";
    changeswitchval(def.switches, 73, "/tmp/list", -1);
    ASSERT_EQ(kvlwrtdump(db.c, def), 0);
    const std::int32_t n = def.number();
    const Chunks stored = chunks_of(db.c, n);
    const Records record = records_of(db.c, bdefrec::kType, 0, bdefrec::kNumberIndex, n, bdefrec::kSize);
    ASSERT_EQ(record.size(), 1u);
    // Another session holds one of its switch records.
    ASSERT_EQ(kvldb_unlock_all(db.c), 0);
    int other = -1;
    ASSERT_EQ(kvldb_open_database("db", &other), 0);
    std::vector<std::uint8_t> held(switchrec::kSize);
    // This read also locks the record for the second session, which holds it until it is closed at
    // the end of the test.
    ASSERT_EQ(qor::db::first_record(other, kBackupSwitchType, 0, kBackupSwitchIndex, qor::db::key_of({n}), true, held), 0);

    // The old switch record it holds keeps its key: the new one is refused.
    BackupDefinition changed = def;
    // The copy keeps the number n and the switches already stored, so its save has to replace
    // records, among them the one held.
    changed.connection = db.c;
    bdefrec::name.set(changed.record.data(), "changed");
    for (int i = 0; i < 32; ++i) changeswitchval(changed.switches, 75, std::string(200, 'v') + std::to_string(i), -1);
    EXPECT_NE(kvlwrtdump(db.c, changed), 0);
    EXPECT_EQ(changed.number(), n);
    // The saved name moves on only with a successful save: the record in memory already says
    // "changed", while this still names what the database holds.
    EXPECT_EQ(changed.saved_name, "kept");
    EXPECT_TRUE(chunks_of(db.c, n) == stored);
    EXPECT_EQ(records_of(db.c, bdefrec::kType, 0, bdefrec::kNumberIndex, n, bdefrec::kSize), record);
    (void)kvldb_close(other);
}
