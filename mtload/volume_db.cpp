/*
 * Looks up, in the install directory's database, which backup a volume belongs to and what a later
 * volume of a backup is called. Each public function holds its own Database object, whose
 * destructor closes the connection on every return path. Both then follow ids from record to
 * record: get_backup_id goes from pool to volume to the volume's uses and their jobs, next_volid
 * from a use record to its volume. A failed step is reported through kvl_msg and ends the look-up
 * with -1, leaving the caller's output argument as it was.
 */
#include "mtload/volume_db.h"

#include <array>
#include <optional>

#include "common/kvlout.h"
#include "common/paths.h"
#include "db/client.h"
#include "db/protocol.h"
#include "db/records_fields.h"
#include "db/records_search.h"
#include "engine/volrecords.h"

namespace qor::restore::voldb {

namespace {

namespace R = qor::db::rec;

constexpr int msg_db_open = 281, msg_job_unread = 368, msg_no_volume = 369, msg_no_later_volume = 370,
              msg_no_backups = 371, msg_backups_unsearched = 372, msg_no_pool = 373, msg_next_backup_unread = 374,
              msg_no_volume_record = 375;

// One connection to the install directory's database for one look-up.
class Database {
public:
    // A constructor has no result to return, so failure shows as a negative sock(), which callers
    // must test before any look-up. An OK status with a negative socket counts as a failure too.
    Database() {
        const int icc = kvldb_open_database(kvlDirPath("db").c_str(), &sock_);
        if (icc != db::ICC_OK || sock_ < 0) {
            kvl_msg(dest::notice, 3501, 1, msg_db_open, {std::to_string(icc)});
            sock_ = -1;
        }
    }
    ~Database() {
        if (sock_ >= 0) (void)kvldb_close(sock_);
    }
    // A copy would hold the same socket, and both destructors would close it.
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    [[nodiscard]] int sock() const noexcept { return sock_; }

private:
    int sock_ = -1;
};

// Whether job `id` started at `dump_time`; nullopt after a reported failure.
std::optional<bool> job_started_at(int sock, std::int32_t id, std::int32_t dump_time) {
    std::array<std::uint8_t, R::job::v3::kSize> j{};
    const int icc = db::first_record(sock, R::job::kType, R::job::v3::kVersion, R::job::kIdIndex, db::key_of({id}),
                                     false, j);
    if (icc != db::ICC_OK) {
        kvl_msg(dest::notice, 3502, 1, msg_job_unread, {std::to_string(icc)});
        // An unreadable job is kept apart from one with another start time: the caller gives up on
        // the first and tries the next use on the second.
        return std::nullopt;
    }
    return R::job::v3::start_time.get(j.data()) == dump_time;
}

}  // namespace

int get_backup_id(std::string_view pool, std::string_view volume, std::int32_t dump_time, std::int32_t& dump_id) {
    Database base;
    if (base.sock() < 0) return -1;
    const int sock = base.sock();
    // The pool by its whole name: pools whose names begin alike are not
    // taken for one another.
    std::array<std::uint8_t, R::pool::kSize> p{};
    if (dump::kvlGetPoolRec(sock, pool, false, p) != db::ICC_OK) {
        kvl_msg(dest::notice, 3503, 1, msg_no_pool, {std::string(pool)});
        return -1;
    }
    std::array<std::uint8_t, R::vol::kSize> v{};
    // The volume is sought under the pool's id, so the pool record must have been read first.
    if (dump::read_pool_volume(sock, volume, R::pool::pool_id.get(p.data()), false, v) != db::ICC_OK) {
        kvl_msg(dest::notice, 3504, 1, msg_no_volume, {std::string(volume), std::string(pool)});
        return -1;
    }
    db::Search uses(sock, R::voluse::kType, R::voluse::kVersion, R::voluse::kVolumeIndex,
                    db::key_of({R::vol::volume_id.get(v.data())}), false);
    // A search that worked but found nothing gets its own message; the test below handles a search
    // that failed.
    if (uses.status() == db::ICC_OK && uses.count() <= 0) {
        kvl_msg(dest::notice, 3505, 1, msg_no_backups, {std::string(volume)});
        return -1;
    }
    if (uses.status() != db::ICC_OK) {
        kvl_msg(dest::notice, 3505, 1, msg_backups_unsearched, {std::to_string(uses.status())});
        return -1;
    }
    const int found = uses.count();
    std::array<std::uint8_t, R::voluse::kSize> u{};
    std::int32_t id = 0;
    for (int i = 0; i < found; ++i) {
        const int icc = uses.next(u);
        if (icc != db::ICC_OK) {
            kvl_msg(dest::notice, 3506, 1, msg_next_backup_unread, {std::to_string(icc)});
            return -1;
        }
        id = R::voluse::job_id.get(u.data());
        // A sole use is accepted without reading its job, so dump_time is not compared in that
        // case.
        if (found == 1) break;
        const auto at = job_started_at(sock, id, dump_time);
        if (!at) return -1;
        // id was set before this test, so when no start time matches, the loop runs out with the
        // last use's job id and that is returned as a success.
        if (*at) break;
    }
    dump_id = id;
    return 0;
}

int next_volid(std::int32_t dump_id, std::int32_t volume_word, std::int32_t stream, std::string& name) {
    Database base;
    if (base.sock() < 0) return -1;
    const int sock = base.sock();
    std::array<std::uint8_t, R::voluse::kSize> u{};
    // The second key part packs the stream above the volume number: stream 1, volume 2 gives 65536
    // + 2 = 65538. volume_word must therefore fit in 16 bits, or it would run into the stream's
    // half.
    if (db::first_record(sock, R::voluse::kType, R::voluse::kVersion, R::voluse::kJobIndex,
                         db::key_of({dump_id, stream << 16 | volume_word}), false, u) != db::ICC_OK) {
        kvl_msg(dest::notice, 3507, 1, msg_no_later_volume, {std::to_string(volume_word), std::to_string(stream)});
        return -1;
    }
    std::array<std::uint8_t, R::vol::kSize> v{};
    // The use record supplies only the volume's id, so a second read is needed for the name. A
    // failure here means the use was found but its volume record could not be read, hence the
    // separate message.
    if (db::first_record(sock, R::vol::kType, R::vol::kVersion, R::vol::kIdIndex,
                         db::key_of({R::voluse::volume_id.get(u.data())}), false, v) != db::ICC_OK) {
        kvl_msg(dest::notice, 3508, 1, msg_no_volume_record, {});
        return -1;
    }
    name = std::string(R::vol::name.get(v.data()));
    return 0;
}

}  // namespace qor::restore::voldb
