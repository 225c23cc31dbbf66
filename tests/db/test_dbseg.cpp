/*
 * Checks how a database file is brought into service as a shared memory segment and taken out
 * again. Each test writes a file made of a first page, calls kvldb_init_db on it, then compares
 * three places: the page in the file, its image in the segment, and the log. The attached segment
 * hangs on the process-wide kvlopeninfo.seg, so a test that succeeds in init must also deinit
 * before the next one starts.
 */
#include "db/dbseg.h"
#include "db/protocol.h"
#include "tests/fixture/fixture.h"

#include <gtest/gtest.h>
#include <sys/shm.h>

#include <string>

using namespace qor::db;

namespace {

// Builds a zero-filled first page with four fields set. The page count says 16 although the tests
// write just this page, which is enough for init to succeed.
std::string first_page(std::int32_t revision, std::int32_t segid, std::int32_t openers = 0) {
    std::string p(seg::kFirstPage, '\0');
    auto* b = reinterpret_cast<std::uint8_t*>(p.data());
    page0::revision.set(b, revision);
    page0::segment_id.set(b, segid);
    page0::openers.set(b, openers);
    page0::page_count.set(b, 16);
    return p;
}

// Reads the file afresh on each call, so the answer is what has reached the file and not what the
// segment's image holds.
template <class F>
std::int32_t in_file(const std::string& path, F field) {
    std::string p = qortest::read_file(path);
    return field.get(reinterpret_cast<const std::uint8_t*>(p.data()));
}

// Removes a segment the test made, also when an assertion fails.
struct SegmentGuard {
    ~SegmentGuard() {
        if (kvlopeninfo.seg) (void)kvldb_deinit_db();
    }
};

}  // namespace

TEST(DbSegment, RefusalsLeaveNoSegment) {
    qortest::InstallDir inst;
    struct Case {
        const char* name;
        std::string content;
        int strict;
        int icc;
    };
    // Both rows are strict: 100 bytes are less than a first page, and revision 0 is refused here
    // although the next test gets it accepted with strict 0.
    const Case cases[] = {
        {"short file", std::string(100, '\0'), 1, ICC_PAGEERR},
        {"early revision", first_page(0, -1), 1, ICC_EARLYREV},
    };
    for (const auto& c : cases) {
        std::string db = inst / "db";
        qortest::write_file(db, c.content);
        int id = 0;
        EXPECT_EQ(kvldb_init_db(c.strict, db.c_str(), &id), c.icc) << c.name;
        EXPECT_EQ(kvlopeninfo.seg, nullptr) << c.name;
    }
    // A file that cannot be opened gives the plain errno instead of an ICC code, and the id
    // pointer may be null.
    EXPECT_EQ(kvldb_init_db(1, (inst / "missing").c_str(), nullptr), ENOENT);
    EXPECT_NE(qortest::read_file(inst / "log/db.log").find("missing unable to open, errno=2"), std::string::npos);
}

TEST(DbSegment, InitTwiceThenDeinit) {
    qortest::InstallDir inst;
    // Declared after inst, so it is destroyed first and deinit runs while the install directory
    // object still exists.
    SegmentGuard guard;
    std::string db = inst / "db";
    // Revision 0 is accepted without the strict flag; a stale segment id and
    // a crashed opener count are repaired.
    qortest::write_file(db, first_page(0, 0x7ffffff0, 2));
    int id = 0;
    ASSERT_EQ(kvldb_init_db(0, db.c_str(), &id), ICC_OK);
    // The caller gets the stale id that was in the file; the id of the new segment is read from
    // the page below.
    EXPECT_EQ(id, 0x7ffffff0);
    ASSERT_NE(kvlopeninfo.seg, nullptr);
    std::int32_t live = in_file(db, page0::segment_id);
    EXPECT_EQ(page0::segment_id.get(image(kvlopeninfo.seg)), live);
    EXPECT_EQ(in_file(db, page0::openers), 0);
    EXPECT_EQ(seg::ident.get(kvlopeninfo.seg), seg::kIdent);
    EXPECT_EQ(seg::path.get(kvlopeninfo.seg), db);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(live, IPC_STAT, &ds), 0);
    // The mask leaves the permission bits and drops the status flags that shmctl reports in the
    // same word.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);

    // Fakes a process that still has the database open. The file held 0 until now, so finding 1
    // there afterwards shows that deinit wrote the image back.
    page0::openers.set(image(kvlopeninfo.seg), 1);
    EXPECT_EQ(kvldb_deinit_db(), 0);
    EXPECT_EQ(in_file(db, page0::segment_id), -1);
    EXPECT_EQ(in_file(db, page0::openers), 1);
    EXPECT_NE(shmctl(live, IPC_STAT, &ds), 0);
    std::string log = qortest::read_file(inst / "log/db.log");
    EXPECT_NE(log.find("crashed with db open"), std::string::npos);
    EXPECT_NE(log.find("coming down with processes still open\n\n"), std::string::npos);
}

TEST(DbSegment, SecondInitWhileInServiceAnswersInitted) {
    qortest::InstallDir inst;
    SegmentGuard guard;
    std::string db = inst / "db";
    qortest::write_file(db, first_page(1, -1));
    ASSERT_EQ(kvldb_init_db(1, db.c_str(), nullptr), ICC_OK);
    // Kept to show that the refused second init neither replaces nor detaches the segment already
    // in service.
    std::uint8_t* mine = kvlopeninfo.seg;
    int id = 0;
    EXPECT_EQ(kvldb_init_db(1, db.c_str(), &id), ICC_INITTED);
    EXPECT_EQ(id, page0::segment_id.get(image(mine)));
    EXPECT_EQ(kvlopeninfo.seg, mine);
}
