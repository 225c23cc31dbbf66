/*
 * Removes what a dump job left in the database and on disk, and makes its volumes free for use
 * again. kvlClnVolInDb drives the whole for one volume: it collects the volume's jobs, runs
 * kvlldVolDel, kvlldFileDel and kvllddel on each in that order, then resets or deletes the volume
 * record. The order matters, because kvlldFileDel finds the index file through switch records that
 * kvllddel deletes, and kvlldVolDel needs the job record that goes last. Functions that delete
 * what a search finds gather the keys first and delete once the search is over.
 */
#include "engine/jobdel.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/kvlout.h"
#include "common/layout.h"
#include "common/paths.h"
#include "db/protocol.h"
#include "db/records_fields.h"
#include "db/records_search.h"

namespace qor::dump {

namespace {

namespace R = qor::db::rec;
using db::first_record;
using db::key_of;
using db::Search;

// Switch codes kvlldFileDel looks up: the index file's path, the directory a relative path starts
// from, and the job's host.
constexpr int kIndexSwitch = 87, kDirectorySwitch = 90, kHostSwitch = 77;
// A deletion the remote host refused.
constexpr int kRemoteRefused = 1000;

// Deletes every record of `type` found by `index` for the job, each by
// the whole key `key_words` makes of it.
template <std::size_t N, class KeyOf>
void delete_each(int db, int type, int version, int index, std::int32_t job_id, KeyOf key_words) {
    // The keys are copied out and the search object is gone before the first delete, so the walk
    // never moves over records that are being removed.
    std::vector<std::vector<std::uint8_t>> keys;
    {
        Search s(db, type, version, index, key_of({job_id}), true);
        std::array<std::uint8_t, N> r{};
        while (s.status() == db::ICC_OK && s.next(r) == db::ICC_OK) keys.push_back(key_words(r.data()));
    }
    for (const auto& k : keys) (void)kvldb_delete_record(db, type, version, index, k.data(), static_cast<int>(k.size()));
}

// The volume is made empty when no other job's use record names it.
bool volume_used_elsewhere(int db, std::int32_t volume_id) {
    // Call this after the job's own use record is deleted; otherwise that record is counted and
    // the volume never becomes empty.
    Search s(db, R::voluse::kType, R::voluse::kVersion, R::voluse::kVolumeIndex, key_of({volume_id}), false);
    return s.status() == db::ICC_OK && s.count() > 0;
}

// Changes the buffer only; the caller must store it with modify_volume. The capacity is held in
// two parts, and both must be copied for the remaining space to be right.
void empty_volume(std::uint8_t* v) {
    R::vol::next_file.set(v, 0);
    R::vol::remaining_rest.set(v, R::vol::capacity_rest.get(v));
    R::vol::remaining_millions.set(v, R::vol::capacity_millions.get(v));
    R::vol::expiry.set(v, 0);
}

int modify_volume(int db, std::array<std::uint8_t, R::vol::kSize>& v) {
    // The first four bytes of the record double as the search key, so the volume id there must
    // stay as it was read.
    return kvldb_modify_record(db, R::vol::kType, R::vol::kVersion, R::vol::kIdIndex, v.data(), 4, v.data(),
                               static_cast<int>(v.size()));
}

void release_volume(int db, std::int32_t volume_id, std::int32_t job_id) {
    std::array<std::uint8_t, R::vol::kSize> v{};
    if (first_record(db, R::vol::kType, R::vol::kVersion, R::vol::kIdIndex, key_of({volume_id}), true, v) !=
        db::ICC_OK)
        return;
    const std::int32_t mark = R::vol::job_mark.get(v.data());
    // A job's mark may carry either sign: for job 42 both 42 and -42 become 0, while a mark of 17
    // belongs to another job and stays.
    if (mark == job_id || mark == -job_id) R::vol::job_mark.set(v.data(), 0);
    if (!volume_used_elsewhere(db, volume_id)) empty_volume(v.data());
    (void)modify_volume(db, v);
}

}  // namespace

std::optional<std::string> job_switch(int db, std::int32_t job_id, int code, bool lock) {
    std::array<std::uint8_t, R::jobswitch::kSize> r{};
    // Any status but ICC_OK gives no value, so callers can't tell a missing switch from a failed
    // read.
    if (first_record(db, R::jobswitch::kType, R::jobswitch::kVersion, R::jobswitch::kIndex, key_of({job_id, code}),
                     lock, r) != db::ICC_OK)
        return std::nullopt;
    return std::string(R::jobswitch::value.get(r.data()));
}

namespace {

std::string this_host() {
    char h[81] = {};
    // One byte less than the buffer is offered, so the last zero stays in place even if a long
    // name is cut without a terminator.
    if (::gethostname(h, sizeof h - 1) != 0) return {};
    return h;
}

// Removes a local index file: only a regular file (not reached through a
// symbolic link) whose first record is an index header.
int remove_local_index(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_NONBLOCK keeps a FIFO without a writer from hanging the call.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st{};
    std::uint8_t head[4] = {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // The type test comes first, so nothing but a regular file is read. A file shorter than four
    // bytes fails the length test and is kept.
    const bool index = regular && ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                       layout::get_bei32(head) == kIndexHeaderType;
    ::close(fd);
    if (!index) {
        // Set after the close, so that close can't overwrite the value log_failed_index prints.
        errno = regular ? EINVAL : EISDIR;
        if (!regular && S_ISLNK(st.st_mode)) errno = ELOOP;
        return -1;
    }
    return ::unlink(path.c_str());
}

// No remote agent client is built here: a path on another host cannot be
// reached.
int remove_remote_index(const std::string&, const std::string&) {
    errno = EHOSTUNREACH;
    return -1;
}

void log_failed_index(const std::string& path, int result) {
    char line[1400];
    // errno is read here, so nothing that may change it can come between the failed removal and
    // this call.
    std::snprintf(line, sizeof line, "%s: Could not delete index %s. icc= %d errno = %d ", "kvlldFileDel",
                  path.c_str(), result, errno);
    kvl_log_line_to("monitor.log", line, 1);
}

// Location 2 means kvlldVolDel failed, 3 means kvllddel did.
void log_failed_job(int location, int error, std::int32_t volume_id) {
    char line[256];
    std::snprintf(line, sizeof line, "%s: Error deleting backup on volume. location= %d, error= %d, volid= %d",
                  "kvlClnVolInDb", location, error, volume_id);
    kvl_log_line_to("volpool.log", line, 1);
}

}  // namespace

int kvllddel(int mode, int db, std::int32_t job_id) {
    std::array<std::uint8_t, R::job::kSize> j{};
    const auto key = key_of({job_id});
    // Reading the job record first is the existence test: without it no other record is touched.
    if (int icc = first_record(db, R::job::kType, R::job::kVersion, R::job::kIdIndex, key, true, j); icc != db::ICC_OK)
        return icc;
    // The second key part is the integer at the start of the include or exclude record.
    auto text_key = [job_id](const std::uint8_t* r) { return key_of({job_id, layout::get_i32(r)}); };
    delete_each<88>(db, R::kJobIncludeType, 0, R::kJobIncludeIndex, job_id, text_key);
    delete_each<88>(db, R::kJobExcludeType, 0, R::kJobExcludeIndex, job_id, text_key);
    delete_each<R::jobswitch::kSize>(db, R::jobswitch::kType, R::jobswitch::kVersion, R::jobswitch::kIndex, job_id,
                                     [job_id](const std::uint8_t* r) {
                                         return key_of({job_id, R::jobswitch::code.get(r), R::jobswitch::value_index.get(r)});
                                     });
    // The job record goes last, so a run that breaks off earlier still finds the job and can be
    // repeated.
    if (mode == 2) (void)kvldb_delete_record(db, R::job::kType, R::job::kVersion, R::job::kIdIndex, key.data(), 4);
    (void)kvldb_unlock_all(db);
    return 0;
}

int kvlldVolDel(int db, std::int32_t job_id) {
    std::array<std::uint8_t, R::job::kSize> j{};
    if (int icc = first_record(db, R::job::kType, R::job::kVersion, R::job::kIdIndex, key_of({job_id}), true, j);
        icc != db::ICC_OK)
        return icc;
    // {volume id, job id} of the job's use records and set-aside volumes.
    std::vector<std::pair<std::int32_t, std::int32_t>> uses, set_aside;
    {
        // Found through the job index but deleted below through the volume index, whose key is
        // {volume, job}.
        Search s(db, R::voluse::kType, R::voluse::kVersion, R::voluse::kJobIndex, key_of({job_id}), true);
        std::array<std::uint8_t, R::voluse::kSize> u{};
        while (s.status() == db::ICC_OK && s.next(u) == db::ICC_OK)
            uses.emplace_back(R::voluse::volume_id.get(u.data()), R::voluse::job_id.get(u.data()));
    }
    for (auto [volume, job] : uses) {
        const auto key = key_of({volume, job});
        (void)kvldb_delete_record(db, R::voluse::kType, R::voluse::kVersion, R::voluse::kVolumeIndex, key.data(),
                                  static_cast<int>(key.size()));
        // Must follow the delete above. If jobs 42 and 43 both use volume 5, releasing 42 leaves
        // one use record and the contents stay; releasing 43 leaves none and the volume is
        // emptied.
        release_volume(db, volume, job);
    }
    {
        Search s(db, R::jobvol::kType, R::jobvol::kVersion, R::jobvol::kIndex, key_of({job_id}), true);
        std::array<std::uint8_t, R::jobvol::kSize> r{};
        while (s.status() == db::ICC_OK && s.next(r) == db::ICC_OK)
            set_aside.emplace_back(R::jobvol::value.get(r.data()), R::jobvol::job_id.get(r.data()));
    }
    for (auto [volume, job] : set_aside) {
        // Here the job comes first in the key, the reverse of the use records.
        const auto key = key_of({job, volume});
        (void)kvldb_delete_record(db, R::jobvol::kType, R::jobvol::kVersion, R::jobvol::kIndex, key.data(),
                                  static_cast<int>(key.size()));
        release_volume(db, volume, job);
    }
    // Premount records are just deleted; no volume record changes for them.
    delete_each<R::jobvol::kSize>(db, R::jobvol::kPremountType, R::jobvol::kVersion, R::jobvol::kPremountIndex, job_id,
                                  [job_id](const std::uint8_t* r) { return key_of({job_id, R::jobvol::value.get(r)}); });
    (void)kvldb_unlock_all(db);
    return 0;
}

int kvlldFileDel(int db, std::int32_t job_id, int flag) {
    const std::string here = this_host();
    const std::string directory = job_switch(db, job_id, kDirectorySwitch, false).value_or("");
    std::string job_host = job_switch(db, job_id, kHostSwitch, false).value_or("");
    // A job host equal to this one counts as local, which an empty name stands for below.
    if (job_host == here) job_host.clear();
    if (flag == 0) return 0;
    // A job without an index switch has no file to delete, which is success.
    const auto index = job_switch(db, job_id, kIndexSwitch, true);
    (void)kvldb_unlock_all(db);
    if (!index) return 0;
    std::string host, path;
    (void)crackPath(*index, host, path);
    int result = 0;
    // A host given in the index path wins over the job's host switch, and its path is passed on as
    // it stands.
    if (!host.empty()) {
        result = remove_remote_index(host, path);
    } else {
        // Leading blanks and control characters are dropped, then a relative path is joined to the
        // directory: "  idx/a" with "/dumps" becomes "/dumps/idx/a". Without a directory switch it
        // stays relative to the working directory.
        std::size_t skip = 0;
        while (skip < path.size() && (path[skip] < '!' || path[skip] > '~')) ++skip;
        path.erase(0, skip);
        if (!path.empty() && path[0] != '/' && !directory.empty()) path = directory + "/" + path;
        result = job_host.empty() ? remove_local_index(path) : remove_remote_index(job_host, path);
    }
    if (result != 0) log_failed_index(path, result);
    return result;
}

int kvlClnVolInDb(std::int32_t volume_id, int db, int scratch) {
    std::vector<std::int32_t> jobs;
    int icc = db::ICC_OK;
    {
        Search s(db, R::voluse::kType, R::voluse::kVersion, R::voluse::kVolumeIndex, key_of({volume_id}), true);
        // ICC_NOTFOUND only means that no job uses the volume, so it isn't kept as an error.
        if (s.status() != db::ICC_OK && s.status() != db::ICC_NOTFOUND) icc = s.status();
        std::array<std::uint8_t, R::voluse::kSize> u{};
        while (s.status() == db::ICC_OK && s.next(u) == db::ICC_OK) jobs.push_back(R::voluse::job_id.get(u.data()));
    }
    (void)kvldb_unlock_all(db);
    // Compared with the number of jobs at the end: with three jobs and one failure, 2 < 3 gives
    // ICC_NOTFOUND.
    int cleaned = 0;
    for (std::int32_t job : jobs) {
        int e = kvlldVolDel(db, job);
        if (e != db::ICC_OK && e != db::ICC_NOTFOUND) {
            log_failed_job(2, e, volume_id);
            // The job's index file and records are left in place, so it can be cleaned later.
            continue;
        }
        if (e == db::ICC_NOTFOUND) {
            // The job is gone already: its use record would keep the
            // volume counted as used for ever.
            const auto key = key_of({volume_id, job});
            (void)kvldb_delete_record(db, R::voluse::kType, R::voluse::kVersion, R::voluse::kVolumeIndex, key.data(),
                                      static_cast<int>(key.size()));
        }
        (void)kvlldFileDel(db, job, 1);
        // ICC_NOTFOUND is accepted here too, so a job whose record was already gone counts as
        // cleaned.
        e = kvllddel(2, db, job);
        if (e != db::ICC_OK && e != db::ICC_NOTFOUND) {
            log_failed_job(3, e, volume_id);
            continue;
        }
        ++cleaned;
    }
    // A failed search still resets the volume; its status is the result.
    const int result = icc != db::ICC_OK ? icc : (cleaned < static_cast<int>(jobs.size()) ? db::ICC_NOTFOUND : 0);
    const auto key = key_of({volume_id});
    int change;
    if (scratch) {
        change = kvldb_delete_record(db, R::vol::kType, R::vol::kVersion, R::vol::kIdIndex, key.data(), 4);
    } else {
        std::array<std::uint8_t, R::vol::kSize> v{};
        change = first_record(db, R::vol::kType, R::vol::kVersion, R::vol::kIdIndex, key, true, v);
        if (change != db::ICC_OK) return change;
        // Done whatever became of the jobs, without asking volume_used_elsewhere.
        empty_volume(v.data());
        change = modify_volume(db, v);
    }
    (void)kvldb_unlock_all(db);
    // A failure on the volume record itself hides the outcome of the jobs.
    return change != db::ICC_OK ? change : result;
}

}  // namespace qor::dump
