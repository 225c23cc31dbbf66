// initialize_db, rebuilddb and qordbver as programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "db/protocol.h"
#include "db/records.h"
#include "tests/db/dbfixture.h"

using namespace dbtest;
using namespace qor::db;
using Vec = std::vector<std::uint8_t>;

namespace {

// Every record of the types the test writes; the scheduler and last-run
// records, of which there is one, by their first word.
Records snapshot(int c) {
    // Each row gives a record type, the version to read it in, the index to walk, the record size,
    // and the offset and length of the key inside the record. Devices are read in version 1 with
    // 326 bytes although the test writes them in version 2 with 110, and a holiday is its own key,
    // all 12 bytes of it.
    return dbtest::snapshot(c, {{kVolType, kVolVersion, 48, kVolSize, 0, 4},
                                {28, 0, 29, 12, 0, 12},
                                {67, 1, 68, 1036, 0, 4},
                                {6, 1, 18, 326, 44, 4},
                                {56, 0, 54, 416, 0, 4},
                                {61, 0, 62, 42, 0, 4},
                                {26, 0, 27, 8, 0, 4}});
}

// The scheduler daemon's records {0, pid, host} and {0, time}.
void write_daemon_records(int c, std::int32_t pid, const char* host, std::int32_t time) {
    // The zero fill supplies the first word and the end of the host string. The host starts at
    // offset 8 of 42, so it must stay under 34 characters. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    Vec s(42, 0);
    qor::layout::put_i32(&s[4], pid);
    std::memcpy(&s[8], host, std::strlen(host));
    ASSERT_EQ(kvldb_write_record(c, 61, 0, s.data(), 42), 0);
    Vec l(8, 0);
    qor::layout::put_i32(&l[4], time);
    ASSERT_EQ(kvldb_write_record(c, 26, 0, l.data(), 8), 0);
    EXPECT_EQ(kvldb_unlock_all(c), 0);
}

}  // namespace

TEST(Tools, InitializeThenRevision) {
    qortest::InstallDir inst;
    // Declared after inst and so destroyed before it, while the install directory object still
    // exists.
    SoundAtEnd sound{inst / "db"};
    auto init = qortest::run(inst.program("initialize_db"), {});
    EXPECT_EQ(init.status, 0) << init.out;
    auto ver = qortest::run(inst.program("qordbver"), {inst / "db"});
    EXPECT_EQ(ver.status, 0);
    EXPECT_EQ(ver.out, "DB revision is 1\n");
    // The database is back out of service and nothing was left running.
    EXPECT_EQ(first_page_word(inst / "db", 32760), -1);
    EXPECT_EQ(first_page_word(inst / "db", 32756), 0);
    struct stat st;
    ASSERT_EQ(stat((inst / "db").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving read and write for
    // owner and group and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // The whole file is kept, because a refused second run must leave every byte as it was as well
    // as return 1.
    std::string before = qortest::read_file(inst / "db");
    auto again = qortest::run(inst.program("initialize_db"), {inst / "db"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("already exists"), std::string::npos);
    EXPECT_EQ(qortest::read_file(inst / "db"), before);
    qortest::TempDir elsewhere;
    EXPECT_EQ(qortest::run(inst.program("initialize_db"), {elsewhere / "db"}).status, 2);
}

TEST(Tools, RevisionToolStatuses) {
    qortest::InstallDir inst;
    qortest::write_file(inst / "short", std::string(100, '\0'));
    // One byte of this page is set and the tool has to report revision 1 from it. The file is a
    // full 32768 bytes because a shorter one, like the 100-byte file above, is turned down before
    // any revision is printed.
    std::string page(32768, '\0');
    page[32751] = 1;
    qortest::write_file(inst / "rev1", page);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // A short read is no system error, so that case reports numbytes=100 with error=0, while the
    // missing path reports ENOENT, which is 2.
    const Case cases[] = {
        {{}, 1, "Syntax is \"qordbver <dbpath>\"\n"},
        {{inst / "missing"}, 2, "Unable to open DB file " + (inst / "missing") + ", error is 2\n"},
        {{inst / "short"}, 1, "Unable to read DB file " + (inst / "short") + ", numbytes=100, error=0\n"},
        {{inst / "rev1"}, 0, "DB revision is 1\n"},
    };
    for (const auto& c : cases) {
        auto r = qortest::run(inst.program("qordbver"), c.args);
        EXPECT_EQ(r.status, c.status) << c.out;
        EXPECT_EQ(r.out, c.out);
    }
}

// Fills a database, changes part of it and takes a snapshot, then lets rebuilddb copy it into a
// second database and compares a snapshot of that one. The refusals and a repeated copy follow on
// the same two files.
TEST(Tools, RebuildCopiesEveryLiveRecordFieldByField) {
    InServiceDb env;
    ASSERT_TRUE(env.ok);
    auto& inst = env.inst;
    int c = -1;
    ASSERT_EQ(kvldb_open_database("db", &c), 0);
    std::vector<std::int32_t> vol_ids, dev_ids;
    for (int i = 0; i < 500; ++i) {
        Vec v = volume(i % 4, "R" + std::to_string(i));
        qor::layout::put_i32(&v[20], i);
        ASSERT_EQ(kvldb_write_record(c, kVolType, kVolVersion, v.data(), kVolSize), 0);
        vol_ids.push_back(word(v, 0));
    }
    for (int i = 0; i < 300; ++i) {
        // The year and month pair differs for each i, which matters because the whole record is
        // the key: i = 299 gives 2024, 11 and 19.
        Vec h = holiday(2000 + i / 12, i % 12, i % 28);
        ASSERT_EQ(kvldb_write_record(c, 28, 0, h.data(), 12), 0);
    }
    for (int i = 0; i < 150; ++i) {
        // The first word, which snapshot uses as the key, is left zero in all 150 records. The
        // count checked later holds only if the write gives each its own.
        Vec s(1036, 0);
        std::string cmd = "script " + std::to_string(i);
        std::memcpy(&s[12], cmd.data(), cmd.size());
        ASSERT_EQ(kvldb_write_record(c, 67, 1, s.data(), 1036), 0);
    }
    // Devices written in their short version are stored in the full one.
    for (int i = 0; i < 50; ++i) {
        Vec d(110, 0);
        qor::layout::put_i32(&d[0], i % 6);
        std::string name = "dev" + std::to_string(i);
        std::memcpy(&d[12], name.data(), name.size());
        std::memcpy(&d[44], "/dev/nst0", 9);
        ASSERT_EQ(kvldb_write_record(c, 6, 2, d.data(), 110), 0);
        // The buffer held zero at offset 4, so a positive number here was filled in by the write.
        dev_ids.push_back(word(d, 4));
        EXPECT_GT(dev_ids.back(), 0);
    }
    EXPECT_EQ(kvldb_unlock_all(c), 0);
    // Deletions, rewrites in another version, and a grown record.
    for (int i = 0; i < 500; i += 7)
        ASSERT_EQ(kvldb_delete_record(c, kVolType, kVolVersion, 48, host32(vol_ids[static_cast<std::size_t>(i)]).data(), 4), 0);
    // Renames the 17 devices 0, 3, up to 48. The id goes into the record as well as into the key
    // argument, and the number of devices stays 50.
    for (int i = 0; i < 50; i += 3) {
        Vec d(110, 0);
        qor::layout::put_i32(&d[0], 5);
        qor::layout::put_i32(&d[4], dev_ids[static_cast<std::size_t>(i)]);
        std::string name = "renamed" + std::to_string(i);
        std::memcpy(&d[12], name.data(), name.size());
        ASSERT_EQ(kvldb_modify_record(c, 6, 2, 18, host32(dev_ids[static_cast<std::size_t>(i)]).data(), 4, d.data(), 110), 0);
    }
    Vec admin(416);
    std::vector<Vec> got;
    ASSERT_EQ(fetch_all(c, 56, 0, index_condition(54, {}), 416, got), 0);
    ASSERT_EQ(got.size(), 1u);
    admin = got[0];
    // Edited before the snapshot, so the copy has to carry a changed administration record and not
    // just one as first created.
    qor::layout::put_i32(&admin[4], 3);
    ASSERT_EQ(kvldb_modify_record(c, 56, 0, 54, admin.data(), 4, admin.data(), 416), 0);
    write_daemon_records(c, -1, "oldhost", 1000);
    Records before = snapshot(c);
    // The deletions took i = 0, 7, up to 497, which is 72 volumes. That leaves 428, and 931
    // records in all with the administration record and the two daemon records.
    EXPECT_EQ(before.size(), 500u - 72u + 300u + 150u + 50u + 1u + 2u);
    EXPECT_EQ(kvldb_close(c), 0);
    reap_servers();
    (void)kvldb_deinit_db();

    ASSERT_TRUE(make_database(inst, "new"));
    ASSERT_EQ(kvldb_init_db(1, (inst / "new").c_str(), nullptr), 0);
    // A scheduler daemon ran on the new database: its records give way to
    // the old ones as the administration record does.
    ASSERT_EQ(kvldb_open_database("new", &c), 0);
    // The pid, host and time all differ from those in the old database, so a record that failed to
    // give way shows in the comparison.
    write_daemon_records(c, 4711, "newhost", 2000);
    EXPECT_EQ(kvldb_close(c), 0);
    auto r = qortest::run(inst.program("rebuilddb"), {inst / "db", inst / "new"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "The records of " + (inst / "db") + " were copied into " + (inst / "new") + "\n");
    ASSERT_EQ(kvldb_open_database("new", &c), 0);
    Records after = snapshot(c);
    EXPECT_EQ(after.size(), before.size());
    // The sizes are compared first because this check can only say true or false.
    EXPECT_TRUE(after == before);
    EXPECT_EQ(kvldb_close(c), 0);
    reap_servers();
    EXPECT_EQ(qortest::run(inst.program("qordbver"), {inst / "new"}).out, "DB revision is 1\n");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    qortest::TempDir elsewhere;
    // The file has to exist, so that the refusal below is about where it lies and not about a
    // failed open.
    qortest::write_file(elsewhere / "db", "");
    const Case cases[] = {
        {{inst / "db"}, 1, "Syntax is rebuilddb <olddb> <newdb>\n"},
        {{inst / "db", inst / "missing"}, 2, "Unable to open " + (inst / "missing") + ", error is 2\n"},
        {{inst / "gone", inst / "new"}, 3, "Unable to open " + (inst / "gone") + ", error is 2\n"},
        // The server would write into the install directory's file of that
        // name, the database in service.
        {{inst / "new", elsewhere / "db"}, 2,
         "Database " + (elsewhere / "db") + " must lie in the install directory " + std::string(inst.path()) +
             "; rebuilddb writes into " + (inst / "db") + "\n"},
        {{inst / "new", "new"}, 2, (inst / "new") + " is the database rebuilddb writes into; move the old file aside first\n"},
    };
    for (const auto& cs : cases) {
        auto e = qortest::run(inst.program("rebuilddb"), cs.args);
        EXPECT_EQ(e.status, cs.status) << cs.out;
        EXPECT_EQ(e.out, cs.out);
    }
    // A second copy into the same database finds every key taken: the
    // records that did not go over make it fail.
    auto again = qortest::run(inst.program("rebuilddb"), {inst / "db", inst / "new"});
    EXPECT_EQ(again.status, 4) << again.out;
    EXPECT_NE(again.out.find("could not be copied."), std::string::npos) << again.out;
    reap_servers();
    EXPECT_EQ(kvldb_deinit_db(), 0);
    expect_sound_db(inst / "new");
}
