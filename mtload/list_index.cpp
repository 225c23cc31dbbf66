/*
 * Fills a directory segment with one row per directory, either by walking a backup's index or from
 * rows handed in while a run reads its volumes. Both ways attach the segment, begin it with the
 * start row, add rows below it and finish it; a private image may then be written to a file. A
 * listing opens the index twice, once for the start directory in its header and once to walk its
 * records. Lock and attach failures end the listing with an errno value, while a full segment only
 * cuts it short.
 */
#include "mtload/list_index.h"
#include "mtload/index_source.h"

#include "common/dirseg.h"
#include "common/indexfile.h"
#include "common/kvlout.h"
#include "common/stream.h"
#include "mtload/safe_tree.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace qor::restore {

namespace {

namespace ix = qor::indexfile;
namespace st = qor::stream;
namespace ds = qor::dirseg;

constexpr std::string_view restore_log = "restore.log";
constexpr std::string_view master_log = "masterind.log";
constexpr std::string_view directory_tag = "Directory: ";

// Surplus arguments are ignored by snprintf, so a format may use fewer than three numbers; the
// text is cut at 159 characters.
std::string format(const char* f, int a, int b, int c = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// Writes the rows of the index's directories: a directory's level is its
// depth below the start directory (1 directly under it), its position the
// offset of the first of its records in the index.
class IndexWalk {
public:
    explicit IndexWalk(ds::Segment& seg) : seg_(seg) {}
    enum class End { done, full, lock_failed, damaged };

    End run(ix::Reader& reader) {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> payload;
        for (;;) {
            // Taken before next() moves on, so that it is where the record about to be read
            // starts.
            const std::uint64_t at = reader.offset();
            const auto n = reader.next(type, payload);
            if (n == ix::Reader::Next::end) return End::done;
            if (n == ix::Reader::Next::damaged) return End::damaged;
            const End e = record(type, layout::CBytes(payload), at);
            if (e != End::done) return e;
        }
    }
private:
    // Handles one record; End::done here means go on with the next. A directory row needs a status
    // record, which sets the type and offset, and then a name record, which writes the row. With a
    // position record at 100, the status at 140 and the name at 180, the row gets 100; without the
    // position record it gets 140.
    End record(std::uint32_t type, layout::CBytes p, std::uint64_t at) {
        switch (type) {
        case ix::rec_position:
            entry_start_ = at;
            have_position_ = true;
            return End::done;
        case st::rec_status: {
            auto fs = st::decode_status(p);
            if (!fs) return End::damaged;
            is_dir_ = fs->type == st::ent_directory;
            status_at_ = have_position_ ? entry_start_ : at;
            // A position record counts for one status only; the next entry without one falls back
            // to its own status offset.
            have_position_ = false;
            return End::done;
        }
        case st::rec_name: {
            const auto decoded = st::decode_name(p);
            if (!decoded) return End::damaged;
            const std::string name(*decoded);
            const bool dir = is_dir_;
            // Cleared before anything else can return, so that a later name with no status record
            // of its own is not taken for a directory.
            is_dir_ = false;
            if (!dir) return End::done;
            bool lock_failed = false;
            // Row 0 is the start directory; what the index holds lies below it.
            if (seg_.add(name, depth_ + 1, 0, static_cast<std::int32_t>(status_at_), lock_failed)) return End::done;
            // add() fails for two reasons that end differently: a lock failure becomes the exit
            // status, a full segment does not.
            return lock_failed ? End::lock_failed : End::full;
        }
        case st::rec_start_of_block:
            // A directory named outside any block gets level 1, one named inside its block level
            // 2.
            ++depth_;
            return End::done;
        case st::rec_end_of_block:
            // An end without a start leaves the depth at 0, which keeps levels at 1 or above.
            if (depth_ > 0) --depth_;
            return End::done;
        case ix::rec_start_of_dump:
        case st::rec_end_of_dump:
            // Blocks left open in one dump must not push down the levels of the next.
            depth_ = 0;
            return End::done;
        default:
            return End::done;
        }
    }

    ds::Segment& seg_;
    int depth_ = 0;
    bool is_dir_ = false;
    bool have_position_ = false;
    std::uint64_t entry_start_ = 0, status_at_ = 0;
};

int lock_failure() {
    // Read first, because the logging below may change errno; EIO replaces 0 so that a failure
    // never returns as success.
    const int e = errno ? errno : EIO;
    kvl_log_line_to(restore_log, format("list index: directory segment lock failed( errno=%d )", e, 0), 1);
    return e;
}

// The segment and semaphore of the run's keys (a private image for key 0):
// 0, or errno (logged).
int attach_listing(ds::Segment& seg, const ListIndexRun& run) {
    int err = 0;
    switch (seg.attach(run.shm_key, run.sem_key, true, err)) {
    case ds::AttachError::none: return 0;
    case ds::AttachError::shmget:
        kvl_log_line_to(restore_log, format("initmemory: bad shmget( id=%d; errno=%d )", run.shm_key, err), 1);
        break;
    case ds::AttachError::shmat:
        kvl_log_line_to(restore_log, format("initmemory: bad shmat( id=%d; errno=%d )", run.shm_key, err), 1);
        break;
    case ds::AttachError::semget:
        kvl_log_line_to(restore_log, format("initmemory: bad semget( id=%d; errno=%d )", run.sem_key, err), 1);
        break;
    }
    return err ? err : EIO;
}

void report_full(ds::Segment& seg) {
    char text[120];
    // The number shown is the segment's used value plus one, so 500 there reads as num=501.
    std::snprintf(text, sizeof text, "too many directories in an index, num=%d.  Remainder ignored.",
                  ds::used.get(seg.bytes()) + 1);
    kvl_log_line_to(master_log, text, 1);
    kvl_text(dest::notice, 362, 1, text);
}

int write_listing_image(const ds::Segment& seg, const std::string& image) {
    // A shared segment, or a private image without a file name, has nothing to write and counts as
    // success.
    if (!seg.is_private() || image.empty()) return 0;
    if (const int e = seg.write_image(image); e != 0) {
        kvl_log_line_to(restore_log, format("list index: cannot write the image file( errno=%d )", e, 0), 1);
        // Set again because the log call may have changed it and kvl_syserr is given no error
        // number.
        errno = e;
        kvl_syserr(dest::operator_error, 363, 1, image.c_str());
        return e;
    }
    return 0;
}

}  // namespace

int dir_from_index(const std::string& index_host, const std::string& index_path, std::string& dir, int& err) {
    dir.clear();
    err = 0;
    IndexSource in;
    if ((err = in.open(index_host, index_path)) != 0) return 1;
    ix::Reader& reader = in.reader();
    std::uint32_t type = 0;
    std::vector<std::uint8_t> payload;
    // The header counts only as the very first record; end, damage or another type there all give
    // 2.
    if (reader.next(type, payload) != ix::Reader::Next::record || type != ix::rec_header) {
        err = EIO;
        return 2;
    }
    const std::string text = ix::decode_header(layout::CBytes(payload));
    const auto at = text.find(directory_tag);
    if (at == std::string::npos) {
        err = EINVAL;
        return 3;
    }
    const auto from = at + directory_tag.size();
    // The name runs to the end of its line, or of the text when no newline follows: "Directory:
    // /home/a\nx" gives "/home/a".
    dir = text.substr(from, text.find('\n', from) == std::string::npos ? std::string::npos : text.find('\n', from) - from);
    return 0;
}

int list_index(const ListIndexRun& run) {
    ds::Segment seg;
    int err = attach_listing(seg, run);
    if (err != 0) return err;

    std::string start;
    const int loc = dir_from_index(run.index_host, run.index_path, start, err);
    if (loc != 0) {
        kvl_log_line_to(restore_log, format("getdirfromindex: error( loc=%d; rem=%d; errno=%d )", loc, 0, err), 1);
        start = run.target_dir;
    }
    if (!seg.begin(start, ds::index_start_mark)) return lock_failure();

    int status = 0;
    // Only 1 means the index could not be opened. After 2 or 3 the walk is still tried from the
    // first record, under the target directory as start row, and the walk alone decides the
    // status.
    if (loc != 1) {
        IndexSource in;
        IndexWalk walk(seg);
        const auto end = in.open(run.index_host, run.index_path) != 0 ? IndexWalk::End::damaged : walk.run(in.reader());
        if (end == IndexWalk::End::lock_failed) return lock_failure();
        // Status stays 0 here: a listing cut short for lack of room is still a successful run.
        if (end == IndexWalk::End::full) {
            report_full(seg);
        } else if (end == IndexWalk::End::damaged) {
            kvl_log_line_to(restore_log, "list index: the index file is damaged; the listing ends at the damage", 1);
            status = EIO;
        }
    } else {
        status = err ? err : ENOENT;
    }
    // Reached after damage or a failed open too, so the rows gathered so far, at least the start
    // row, are still finished. An image write error then takes precedence over the earlier status.
    if (!seg.finish()) return lock_failure();
    if (const int e = write_listing_image(seg, run.image); e != 0) return e;
    return status;
}

int VolumeListing::open(const ListIndexRun& run) {
    if (const int e = attach_listing(seg_, run); e != 0) return e;
    image_ = run.image;
    if (!seg_.begin(run.target_dir, ds::index_start_mark)) return lock_failure();
    return 0;
}

void VolumeListing::add(std::string_view name, std::int32_t level, std::int32_t position) {
    // Once one row has failed, later ones are dropped, which also keeps the report to a single
    // one.
    if (stopped_) return;
    bool lock_failed = false;
    if (seg_.add(name, level, 0, position, lock_failed)) return;
    // A full segment ends the listing, never the restore.
    stopped_ = true;
    // Kept for close() to return, since add() has no result of its own.
    if (lock_failed) error_ = lock_failure();
    else report_full(seg_);
}

int VolumeListing::close(bool completed) {
    if (error_ != 0) return error_;
    if (!seg_.finish()) return lock_failure();
    // After an incomplete run the segment is finished but no image file is written.
    return completed ? write_listing_image(seg_, image_) : 0;
}

}  // namespace qor::restore
