// What a restore learns from the database about the backup it reads: the
// backup's job id from its pool, a volume and the dump time, and the name
// of a later volume of that backup.
#include "mtload/volume_db.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "db/client.h"
#include "db/records_fields.h"
#include "tests/common/runtest.h"
#include "tests/db/dbfixture.h"

namespace R = qor::db::rec;
namespace voldb = qor::restore::voldb;

namespace {

using Rec = std::vector<std::uint8_t>;

// Two pools whose names begin alike, each with a volume VOLA; backups 1 and
// 2 both used VOLA of Weekly, backup 2 went on on VOLB; backup 3 used VOLA
// of WeeklyB.
struct Records {
    dbtest::InServiceDb db;
    int sock = -1;
    std::int32_t job[4] = {};
    std::int32_t vola = -1, volb = -1;

    Records() {
        qortest::load_catalogue();
        if (!db.ok || kvldb_open_database((db.inst / "db").c_str(), &sock) != 0) return;
        const std::int32_t weekly = pool("Weekly"), weekly_b = pool("WeeklyB");
        vola = volume(weekly, "VOLA");
        volb = volume(weekly, "VOLB");
        (void)volume(weekly, "VOLC");
        const std::int32_t vola_b = volume(weekly_b, "VOLA");
        job[1] = job_started(1000);
        job[2] = job_started(2000);
        job[3] = job_started(3000);
        use(job[1], vola, 0);
        use(job[2], vola, 0);
        use(job[2], volb, 1);
        use(job[3], vola_b, 0);
        use(job[3], 999, 1);  // a volume record since deleted
        (void)kvldb_unlock_all(sock);
    }
    ~Records() {
        if (sock >= 0) (void)kvldb_close(sock);
        dbtest::reap_servers();
    }

    std::int32_t write(int type, int version, Rec r) {
        if (kvldb_write_record(sock, type, version, r.data(), static_cast<int>(r.size())) != 0) return -1;
        return qor::layout::get_i32(r.data());
    }
    std::int32_t pool(const char* name) {
        Rec p(R::pool::kSize, 0);
        R::pool::pool_id.set(p.data(), -1);
        R::pool::name.set(p.data(), name);
        return write(R::pool::kType, R::pool::kVersion, p);
    }
    std::int32_t volume(std::int32_t pool_id, const char* name) {
        Rec v(R::vol::kSize, 0);
        R::vol::volume_id.set(v.data(), -1);
        R::vol::pool_id.set(v.data(), pool_id);
        R::vol::name.set(v.data(), name);
        return write(R::vol::kType, R::vol::kVersion, v);
    }
    std::int32_t job_started(std::int32_t t) {
        Rec j(R::job::kSize, 0);
        R::job::start_time.set(j.data(), t);
        return write(R::job::kType, R::job::kVersion, j);
    }
    void use(std::int32_t job_id, std::int32_t volume_id, std::int32_t sequence) {
        Rec u(R::voluse::kSize, 0);
        R::voluse::job_id.set(u.data(), job_id);
        R::voluse::volume_id.set(u.data(), volume_id);
        R::voluse::sequence.set(u.data(), sequence);
        (void)write(R::voluse::kType, R::voluse::kVersion, u);
    }
};

}  // namespace

TEST(VolumeDb, TheBackupIsFoundByPoolVolumeAndDumpTime) {
    Records r;
    ASSERT_GT(r.vola, 0);
    struct Case {
        const char* pool;
        const char* volume;
        std::int32_t dump_time;
        int expected_job;  // 0: not found
    } cases[] = {
        {"Weekly", "VOLA", 1000, 1},
        {"Weekly", "VOLA", 2000, 2},
        {"Weekly", "VOLA", 5000, 2},   // no start time fits: the last backup looked at
        {"WeeklyB", "VOLA", 1000, 3},  // the only backup on that pool's VOLA
        {"Week", "VOLA", 1000, 0},     // a pool is named whole, not by its first letters
        {"Nosuch", "VOLA", 1000, 0},
        {"Weekly", "VOLX", 1000, 0},   // no such volume in the pool
        {"Weekly", "VOLC", 1000, 0},   // a volume no backup used
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pool) + ":" + c.volume);
        std::int32_t id = -7;
        const int rc = voldb::get_backup_id(c.pool, c.volume, c.dump_time, id);
        EXPECT_EQ(rc, c.expected_job != 0 ? 0 : -1);
        EXPECT_EQ(id, c.expected_job != 0 ? r.job[c.expected_job] : -7);
    }
}

TEST(VolumeDb, ALaterVolumeIsNamedFromTheBackupsVolumeUses) {
    Records r;
    ASSERT_GT(r.vola, 0);
    std::string name;
    EXPECT_EQ(voldb::next_volid(r.job[2], 1, 0, name), 0);
    EXPECT_EQ(name, "VOLB");
    EXPECT_EQ(voldb::next_volid(r.job[2], 0, 0, name), 0);
    EXPECT_EQ(name, "VOLA");
    struct Case {
        std::int32_t job, volume_word, stream;
    } refused[] = {
        {r.job[2], 2, 0},  // the backup has no third volume
        {r.job[2], 1, 1},  // nor a second stream
        {r.job[3], 1, 0},  // its second volume's record is gone
    };
    for (const auto& c : refused) {
        name = "kept";
        EXPECT_EQ(voldb::next_volid(c.job, c.volume_word, c.stream, name), -1);
        EXPECT_EQ(name, "kept");
    }
}
