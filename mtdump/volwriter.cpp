#include "mtdump/volwriter.h"

#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/device.h"
#include "common/getit.h"
#include "common/indexfile.h"
#include "common/kvlout.h"
#include "common/proc.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "common/tapefmt.h"
#include "mtdump/dumpdb.h"
#include "mtdump/findshared.h"
#include "mtdump/remdev.h"
#include "engine/stacker.h"
#include "mtdump/runend.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_volume.h"
#include "engine/tapefile.h"
#include "mtdump/volchange.h"
#include "mtdump/volstart.h"

#include <algorithm>
#include <array>
#include <deque>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace v = qor::sm1f;
namespace bs = qor::bufseg;

namespace qor::writer {

std::vector<std::uint8_t> eos_block(int drive) {
    std::vector<std::uint8_t> b(16);
    layout::put_bei32(b.data(), kEosType);
    layout::put_bei32(b.data() + 4, 16);
    layout::put_bei32(b.data() + 8, drive + 1);
    return b;
}

std::vector<std::uint8_t> capacity_block(int buffer_size, int tape_block, double remaining) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(buffer_size > 0 ? buffer_size : 0));
    std::int32_t type = kCapacityBytes;
    double value = std::floor(remaining);
    if (value < 0) value = 0;
    if (value >= 2000000000.0) {
        type = kCapacityKilobytes;
        value = std::floor(value / 1000.0);
        if (value > 2000000000.0) value = 2000000000.0;
    }
    int records = tape_block > 0 ? buffer_size / tape_block : 1;
    for (int i = 0; i < records; ++i) {
        std::size_t off = static_cast<std::size_t>(i) * 512;
        if (off + 12 > b.size()) break;
        layout::put_bei32(b.data() + off, type);
        layout::put_bei32(b.data() + off + 4, 4);
        layout::put_bei32(b.data() + off + 8, static_cast<std::int32_t>(value));
    }
    return b;
}

std::vector<std::uint8_t> filler_block(int buffer_size) {
    static constexpr char kText[] = "KVL BAD BLOCK KVL BAD BLOCK KVL BAD BLOCK";
    static_assert(sizeof kText == 42);
    std::vector<std::uint8_t> b(static_cast<std::size_t>(buffer_size > 50 ? buffer_size : 50));
    layout::put_bei32(b.data(), kFillerType);
    std::memcpy(b.data() + 8, kText, sizeof kText);
    return b;
}

}  // namespace qor::writer



namespace {
std::array<std::uint8_t, qor::writer::kDiskEndSize> disk_end_marker() {
    std::array<std::uint8_t, qor::writer::kDiskEndSize> m{};
    qor::layout::put_i32(m.data(), qor::writer::kDiskEndWord0);
    qor::layout::put_i32(m.data() + 4, qor::writer::kDiskEndWord1);
    return m;
}
}  // namespace

int dms_truncate(int fd, std::int64_t offset) {
    const auto m = disk_end_marker();
    // Cutting first frees the space the marker needs on a full disk.
    if (::ftruncate(fd, static_cast<off_t>(offset)) != 0 && errno != EINVAL) return -1;
    if (qor::dev::dev_lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return -1;
    if (qor::dev::dev_write(fd, m.data(), m.size()) != static_cast<ssize_t>(m.size())) return -1;
    return 0;
}

ssize_t write_with_disk_end(int fd, std::int64_t before, std::span<const iovec> pieces, bool& room) {
    const auto m = disk_end_marker();
    std::vector<iovec> v(pieces.begin(), pieces.end());
    v.push_back({const_cast<std::uint8_t*>(m.data()), m.size()});
    ssize_t length = 0;
    for (const iovec& p : pieces) length += static_cast<ssize_t>(p.iov_len);
    ssize_t r;
    do r = ::writev(fd, v.data(), static_cast<int>(v.size()));
    while (r < 0 && errno == EINTR);
    room = true;
    if (r < length) return r;
    room = r == length + static_cast<ssize_t>(m.size());
    if (!room) {
        (void)dms_truncate(fd, before);
        return length;
    }
    // The next buffer goes over the marker.
    if (::lseek(fd, static_cast<off_t>(before + length), SEEK_SET) < 0) return -1;
    return length;
}

void cut_back(int fd, std::int64_t before) {
    (void)dms_truncate(fd, before);
    (void)::lseek(fd, static_cast<off_t>(before), SEEK_SET);
}

void drop_disk_end(int fd) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0) (void)!::ftruncate(fd, at);
}

bool regular_file(int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int forward(int fd, int count) { return count > 0 ? qor::dev::dev_mtop(fd, MTFSR, count) : 0; }

namespace {

using namespace qor;

struct Writer {
    int drive = 0;
    double vol_bytes = 0, file_bytes = 0;
    std::array<std::int32_t, 4> wdesc{};
    int blocks = 0;
    bool stream_end = false, resend = false, first_write = true, sod_pending = false;
    int remount = 0;
    int harderrorloc = 0;
    std::array<int, dump::fake_eot_count> eot{};
    int eot_count = 0;
    int cur = -1;
    // The current volume is a regular file (-1: not known yet).
    int disk_file = -1;
    // Where the next buffer begins on a disk volume, known only right after
    // a whole buffer went on it here (-1: ask the file).
    std::int64_t disk_at = -1;
};
Writer w;

bool tape() { return v::tape_device.get(sm1) == 1; }
bool remote() { return dump::remote_drive(); }
// Whether requests may still be sent: not after the connection broke.
bool remote_ok = true;
bool nowrite() { return v::nowrite.get(sm1) != 0; }
bool floppy() { return v::device_type.get(sm1) == dump::devtype_floppy; }
int buffer_size() { return bs::buffer_size.get(this_process->sm2); }
int tape_block() {
    int b = v::tape_block.get(sm1);
    return b > 0 ? b : 512;
}
int round_up(int n, int b) { return n > 0 ? (n + b - 1) / b : 0; }
bool want_descriptors() {
    return (v::index_flag.get(sm1) == 1 || v::report_position.get(sm1) == 1) &&
           bs::no_write_descriptors.get(this_process->sm2) == 0;
}
std::string device() { return std::string(bs::device_name.get(this_process->sm2)); }
void add_d(layout::Field<double> f, double n) { f.set(this_process->sm2, f.get(this_process->sm2) + n); }
void add_i(layout::Field<std::int32_t> f, int n) { f.set(this_process->sm2, f.get(this_process->sm2) + n); }

int desc_of(int buffer, layout::Field<std::int32_t> f) {
    return bs::descriptors.field(static_cast<std::size_t>(buffer), f).get(this_process->sm2);
}
int desc_get(layout::Field<std::int32_t> f) { return desc_of(w.cur, f); }

[[noreturn]] void end_writer(int code);
void psw_no_remote(int) { remote_ok = false; }

// A connection that broke ends the writer: nothing more can reach the
// volume.
[[noreturn]] void connection_broke(const char* what) {
    const int e = errno ? errno : EPIPE;
    remote_ok = false;
    kvl_text(dest::question | kEndsRun, 434, 1, what);
    end_writer(e);
}

rdev::Reply remote_call(std::int32_t code, std::int32_t value, std::span<const std::uint8_t> data = {}) {
    rdev::Reply r;
    if (!dump::remote_exchange({code, value}, data, r)) connection_broke("bad remote device read");
    return r;
}

void remote_only_send(std::int32_t code) {
    if (!dump::remote_send({code, 0})) connection_broke("bad remote device write");
}

void release_console() { kvl_text(dest::release_console, 1, 0, ""); }

void reset_volume_counts() {
    bs::capacity.set(this_process->sm2, v::capacity.get(sm1));
    w.vol_bytes = w.file_bytes = 0;
    w.disk_file = -1;
    w.disk_at = -1;
}

bool on_disk_file() {
    if (w.disk_file < 0) w.disk_file = !tape() && !remote() && regular_file(dumpfd) ? 1 : 0;
    return w.disk_file == 1;
}

void make_descriptor() {
    w.wdesc = {bs::volume_seq.get(this_process->sm2), tape() ? bs::tape_file.get(this_process->sm2) : -1,
               bs::block_number.get(this_process->sm2), w.blocks};
}

void send_descriptor(int type) {
    std::uint8_t d[16];
    for (int i = 0; i < 4; ++i) layout::put_i32(d + 4 * i, w.wdesc[static_cast<std::size_t>(i)]);
    (void)addindex(type, d, 16, bs::stream_position.get(this_process->sm2));
}

std::string catalogue_text(int n) { return msgretrievemessage(msg, n, nullptr, msgargs); }

bool answer_is(const std::string& word, int n) {
    std::string t = catalogue_text(n);
    return !word.empty() && t.compare(0, word.size(), word) == 0;
}

// The operator dialogue after a failed write.  -9: give the volume up;
// otherwise the status for which the same buffer is written again.
int harderror(int status) {
    w.disk_at = -1;
    if (v::tape_error_action.get(sm1) == 2) end_writer(-2);
    if (v::message_sites.get(sm1) == 1) kvl_msg(dest::question, 100, 1, writer::wmsg::location, {std::to_string(w.harderrorloc)});
    kvlchgstat(1);
    if (v::index_flag.get(sm1) == 1) {
        // Big-endian like every other index record; index readers pass over it.
        std::string r =
            indexfile::encode_hard_error(bs::volume_seq.get(this_process->sm2), bs::tape_file.get(this_process->sm2),
                                         bs::block_number.get(this_process->sm2), status);
        (void)addindex(writer::kIndexHardError, r.data(), static_cast<int>(r.size()), -1.0);
    }
    for (;;) {
        (void)lockit(dsem::operator_dialogue);
        errno = status;
        kvl_syserr(dest::question, 100, 1, device().c_str());
        kvl_msg(dest::question, 101, 1, writer::wmsg::bad_block,
                {std::to_string(bs::block_number.get(this_process->sm2))});
        std::string a0;
        if (sm1f::interactive.get(sm1) != 1)
            a0 = "qorc" + (v::pipe_flag.get(sm1) == 1 ? v::pipe_name.str(sm1) : std::to_string(sm1f::run_id.get(sm1))) + " ";
        enum { retry, new_volume, quit, other } choice = other;
        if (v::tape_error_copy.get(sm1) == 1) {
            kvl_msg(dest::held_notice, 102, 1, writer::wmsg::hard_error_question, {a0, catalogue_text(writer::wmsg::answer_new_volume)});
            sm1f::request_text.set(sm1, "");
            choice = new_volume;
        } else {
            kvl_msg(dest::question, 102, 1, writer::wmsg::hard_error_question, {a0, ""});
            std::string answer;
            std::vector<std::string> words;
            getit(1, answer, words, 5, 6);
            if (words.empty()) {
                unlockit(dsem::operator_dialogue);
                continue;
            }
            if (answer_is(words[0], writer::wmsg::answer_retry)) choice = retry;
            else if (answer_is(words[0], writer::wmsg::answer_new_volume)) choice = new_volume;
            else if (answer_is(words[0], writer::wmsg::answer_quit)) choice = quit;
        }
        unlockit(dsem::operator_dialogue);
        if (choice == retry && remote()) {
            // The server reopens the device; its answer is the outcome.
            const int e = rdev::local_error(remote_call(dump::rq::retry, 0).w[1]);
            if (e != 0) {
                status = e;
                continue;
            }
            status = 0;
        } else if (choice == retry && (status == EIO || status == EL3HLT)) {
            int fd = bs::device_fd.get(this_process->sm2);
            if (fd >= 0) dev::dev_close(fd);
            tapeopen = 0;
            bs::device_fd.set(this_process->sm2, -1);
            dumpfd = -1;
            fd = dump::reopen_for_retry(device(), bs::tape_file.get(this_process->sm2), dump::device_settings());
            if (fd < 0) continue;
            tapeopen = 2;
            dumpfd = fd;
            bs::device_fd.set(this_process->sm2, fd);
            status = 0;
        } else if (choice == new_volume) {
            status = -9;
            if (remote()) remote_only_send(dump::rq::give_up);
        } else if (choice == quit) {
            end_writer(-2);
        }
        break;
    }
    if (kvl_console_hold() != 2) kvl_set_console_hold(0);
    kvlchgstat(0);
    return status;
}

void failure(int err);

// Finishes the volume and changes to the next; the same buffer goes on it.
void end_of_volume(bool full) {
    w.disk_at = -1;  // what comes now may move the file offset
    if (full) {
        if (want_descriptors()) {
            make_descriptor();
            send_descriptor(writer::kIndexEndOfVolume);
            sleepy(dwake::writer_eov_ack(w.drive));
        }
        if (floppy() && !remote()) {
            auto f = writer::filler_block(buffer_size());
            if (dev::dev_write(dumpfd, f.data(), f.size()) < static_cast<ssize_t>(f.size()))
                kvl_msg(dest::notice, 243, 1, writer::wmsg::filler_failed, {});
        }
    }
    int status = 0;
    nextvolume(status, w.remount);
    w.remount = 0;
    reset_volume_counts();
    w.harderrorloc = 14;
    if (status != 0) failure(status);
}

void failure(int err) {
    if (err == EACCES || err == ENOENT) {
        w.remount = 1;
        set_question_cause(err);
        if (err == EACCES) {
            kvl_msg(dest::question, 366, 1, writer::wmsg::no_permission, {device()});
        } else {
            errno = err;
            kvl_syserr(dest::question, 366, 1, device().c_str());
        }
        end_of_volume(false);
        return;
    }
    if (harderror(err) == -9) end_of_volume(true);
}

// A drive in fixed-block mode takes only whole blocks: a shorter last block
// of a stream (or an end block) is filled with zeros to the next whole
// block, which the reader never looks at, as it ends at the record before.
// Returns the length to write.
int whole_blocks(int length) {
    if (!tape() || remote() || length <= 0 || length == buffer_size()) return length;
    const int fixed = dev::dev_fixed_block(dumpfd);
    if (fixed <= 0 || length % fixed == 0) return length;
    return (length / fixed + 1) * fixed;
}

// The header of a native stream record: type and payload length.
constexpr int kRecordHeader = 8;

// How one attempt at writing the buffer ended.
enum class WriteAttempt { done, again };

// The length the buffer goes on the volume with: a short tape block is
// filled to the buffer size with zeros, and a fixed-block drive gets whole
// blocks.
int padded_length(std::span<std::uint8_t> data, int count, int flag) {
    int length = count;
    if (tape() && count > 0 && count < buffer_size() && (flag > 0 || sm1f::tape_format.get(sm1) != fmt_native)) {
        std::memset(data.data() + count, 0, static_cast<std::size_t>(buffer_size() - count));
        length = buffer_size();
    }
    if (int whole = whole_blocks(length); whole != length) {
        const bool native = sm1f::tape_format.get(sm1) == fmt_native;
        // A native stream goes on after the filled bytes in the restore's
        // eyes: they become one record it passes over (a start-of-tape
        // record), which needs room for its header.
        const int room = whole + dev::dev_fixed_block(dumpfd);
        if (native && whole - length < kRecordHeader && static_cast<std::size_t>(room) <= data.size()) whole = room;
        if (static_cast<std::size_t>(whole) <= data.size()) {
            std::memset(data.data() + length, 0, static_cast<std::size_t>(whole - length));
            if (native && whole - length >= kRecordHeader) {
                layout::put_bei32(data.data() + length, stream::rec_start_of_tape);
                layout::put_bei32(data.data() + length + 4, whole - length - kRecordHeader);
            }
            length = whole;
        }
    }
    return length;
}

// The first drive's start record, still to be written, becomes the mounted
// volume's header.
void put_volume_header(std::span<std::uint8_t> data, int length) {
    if (w.sod_pending && w.drive == 0 && sm1f::tape_format.get(sm1) == fmt_native && length >= 8 &&
        layout::get_bei32(data.data()) == volstart::sod::kType &&
        volstart::sod::is_length(layout::get_bei32(data.data() + 4)) &&
        static_cast<std::size_t>(length) >= sm1f::kMountedHeaderSize) {
        sod_block(2);
        std::memcpy(data.data(), sm1 + sm1f::mounted_volume_header, sm1f::kMountedHeaderSize);
    }
    w.sod_pending = false;
}

void trace_write(int written, int length, int err) {
    if (v::debug_writer.get(sm1) == 1)
        std::printf("wrote: seq: %d files: %d nwrote: %i nbytes: %i tapeblock: %i errno: %i icc: %d\n", w.drive,
                    bs::tape_file.get(this_process->sm2), written, length,
                    bs::block_number.get(this_process->sm2), err, 0);
}

// A failed write: a volume that takes not even its first block is mounted
// again, anything else goes to the dialogue.
void write_failed(int err, bool first_block, int location) {
    if (first_block && err == EIO) {
        kvl_msg(dest::operator_error, 346, 2, writer::wmsg::first_block_failed, {});
        w.remount = 1;
        end_of_volume(true);
    } else {
        w.harderrorloc = location;
        failure(err);
    }
}

// What the server's reply to a data request of `length` bytes says: the
// block written (`written` bytes of it), or to be sent again after the
// volume change or the dialogue it led to.
WriteAttempt take_data_reply(const rdev::Reply& r, int length, int& written) {
    written = r.w[4];
    const int err = rdev::local_error(r.w[1]);
    bs::tape_file.set(this_process->sm2, r.w[2]);
    bs::block_number.set(this_process->sm2, r.w[3]);
    w.blocks = round_up(written, tape_block());
    trace_write(written, length, err);
    const std::int32_t code = r.code();
    if (code == dump::rp::tape_end || code == 3 || code == 4) {
        if (code == 4) bs::volume_seq.set(this_process->sm2, -1);
        end_of_volume(true);
        return written > 0 ? WriteAttempt::done : WriteAttempt::again;
    }
    if (code == dump::rp::disk_end) {
        // The whole buffer goes on the next volume.
        end_of_volume(true);
        return WriteAttempt::again;
    }
    if (code == dump::rp::error) {
        if (err == EACCES || err == ENOENT) failure(err);
        else write_failed(err, r.w[3] == 0, 13);
        return WriteAttempt::again;
    }
    return WriteAttempt::done;
}

WriteAttempt write_remote(std::span<std::uint8_t> data, int length, int& written) {
    return take_data_reply(remote_call(dump::rq::data, length, data.first(static_cast<std::size_t>(length))), length,
                           written);
}

// A full disk: the volume ends after the last whole buffer, at `at`, where
// the failed write began (a drive's start-of-tape block lies before the
// bytes counted on the volume).
void end_full_disk(int written, std::int64_t at) {
    struct stat st {};
    std::int64_t size = dev::dev_fstat(dumpfd, st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    auto keep = at >= 0 ? at : static_cast<std::int64_t>(std::floor(w.vol_bytes));
    if ((written > 0 || size > keep) && dms_truncate(dumpfd, keep) != 0) {
        errno = errno ? errno : EIO;
        kvl_syserr(dest::notice, 398, 2, device().c_str());
    }
    end_of_volume(true);
}

// One buffer onto the local volume.  A disk file gets the buffer and its
// end marker behind it in one call (`room` false: the marker did not fit);
// `at` is where the buffer began on a disk file, else -1.
ssize_t put_local(std::span<const std::uint8_t> buffer, std::int64_t& at, bool& room) {
    room = true;
    if (on_disk_file() && !dev::dev_is_simulated(dumpfd)) at = w.disk_at >= 0 ? w.disk_at : ::lseek(dumpfd, 0, SEEK_CUR);
    w.disk_at = -1;
    if (at < 0) return dev::dev_write(dumpfd, buffer.data(), buffer.size());
    const iovec piece{const_cast<std::uint8_t*>(buffer.data()), buffer.size()};
    const ssize_t r = write_with_disk_end(dumpfd, at, std::span(&piece, 1), room);
    if (room && r == static_cast<ssize_t>(buffer.size())) w.disk_at = at + r;
    return r;
}

WriteAttempt write_local(std::span<std::uint8_t> data, int length, int& written) {
    int err = 0;
    std::int64_t at = -1;
    bool room = true;
    const bool eot_due = w.eot[0] >= 1 && dump::fake_eot_now(w.drive, w.eot[0], w.eot_count) == 1;
    if (eot_due) {
        written = -1;
        err = ENOSPC;
    } else {
        ssize_t r = put_local(data.first(static_cast<std::size_t>(length)), at, room);
        err = errno;
        written = static_cast<int>(r);
        if (written == 0) {
            written = -1;
            err = ENOSPC;
        }
    }
    trace_write(written, length, err);
    if (written != length && !tape()) {
        end_full_disk(written, at);
        return WriteAttempt::again;
    }
    if (!room) {
        // The buffer was cut off again behind the marker: it goes on the next volume.
        end_of_volume(true);
        return WriteAttempt::again;
    }
    w.blocks = round_up(written, tape_block());
    if (written == -1 && (err == ENXIO || err == ENOSPC)) {
        if (eot_due && !floppy()) w.eot_count = 0;
        end_of_volume(true);
        return WriteAttempt::again;
    }
    if (written == -1) {
        write_failed(err, bs::block_number.get(this_process->sm2) == 0, 0);
        return WriteAttempt::again;
    }
    return WriteAttempt::done;
}

// Puts the buffer on a volume, changing volumes as needed; the bytes written.
int place_buffer(std::span<std::uint8_t> data, int count, int flag) {
    for (;;) {
        const int length = padded_length(data, count, flag);
        if (nowrite() || length == 0) return length;
        put_volume_header(data, length);
        int written = 0;
        const WriteAttempt a = remote() ? write_remote(data, length, written) : write_local(data, length, written);
        if (a == WriteAttempt::done) return written;
    }
}

// The drives of a parallel run share the wait fields: only a wait still
// open counts.
void end_first_wait() {
    std::int32_t now = now32(), since = v::volume_wait_start.get(sm1);
    if (since > 0 && now >= since) v::volume_wait_total.set(sm1, v::volume_wait_total.get(sm1) + (now - since));
    v::volume_wait_start.set(sm1, 0);
    w.first_write = false;
}

bool partition_full() {
    return v::partition_size.get(sm1) != -1 && w.file_bytes >= v::partition_size.get(sm1) && !w.stream_end &&
           tape() && !nowrite();
}

void end_partition_file() {
    w.disk_at = -1;
    if (remote()) {
        const auto r = remote_call(dump::rq::file_mark, 0);
        if (r.w[1] != 0) {
            w.harderrorloc = 18;
            failure(rdev::local_error(r.w[1]));
        }
    } else if (dump::write_eof(dumpfd) != 0) {
        w.harderrorloc = 16;
        failure(errno);
    }
    ++w.eot_count;
    add_i(bs::tape_file, 1);
    bs::block_number.set(this_process->sm2, 0);
    w.file_bytes = 0;
    if (sm1f::tape_format.get(sm1) == fmt_tar) {
        add_d(bs::stream_position, 2000000.0);
        add_i(bs::framing_bytes, 2000000);
    }
}

void count_bytes(int written) {
    add_d(bs::stream_position, written);
    add_d(bs::bytes_written, written);
    w.file_bytes += written;
    w.vol_bytes += written;
}

// Counts a buffer that went on the volume with `written` bytes.
void count_written(std::span<std::uint8_t> data, int written) {
    if (written > 0 && w.first_write) end_first_wait();
    if (written > 0 && want_descriptors()) make_descriptor();
    // The first block of a volume opens it with this run's start record.
    if (written > 0 && tape() && !nowrite() && bs::block_number.get(this_process->sm2) == 0 &&
        bs::tape_file.get(this_process->sm2) == 0)
        volstart::remember_volume(data.first(static_cast<std::size_t>(written)));
    if (written > 0) add_i(bs::block_number, w.blocks);
    if (partition_full()) end_partition_file();
    if (want_descriptors()) send_descriptor(writer::kIndexWrite);
    if (written > 0) count_bytes(written);
}

// Writes the current buffer, changing volumes as needed, and counts it.
void write_buffer(std::span<std::uint8_t> data, int count, int flag) { count_written(data, place_buffer(data, count, flag)); }

// A remote drive keeps several data requests in flight.  A buffer goes
// back to the producer as soon as its request is sent; the writer keeps a
// copy of it until the reply is read.  The replies are read one by one in
// the order sent, and each buffer is then counted as a buffer written alone
// is.  A reply that ends the volume or tells of an error stops the window
// there: the server drops the data requests behind it unread, and they are
// sent again, one at a time, once that reply was dealt with.
struct InFlight {
    int count = 0, flag = 0, length = 0;
    std::size_t copy = 0;
    bool sent = false;
};
std::deque<InFlight> in_flight;
// The copies of the buffers in flight, taken in turn.
std::vector<std::vector<std::uint8_t>> copies;
std::size_t next_copy = 0;

int window_size() {
    // A partition mark goes behind the block that fills a tape file, which
    // only the replies before it tell.
    if (v::partition_size.get(sm1) != -1 && tape()) return 1;
    return dump::kDataWindow;
}

// Whether a buffer may go into the window: a data block for the server,
// which needs nothing of the replies before it.
bool windowed(int flag, int count) {
    return remote() && !nowrite() && flag >= 0 && count > 0 && !w.sod_pending && window_size() > 1;
}

bool stops_window(std::int32_t code) {
    return code == dump::rp::tape_end || code == 3 || code == 4 || code == dump::rp::disk_end ||
           code == dump::rp::error;
}

// The replies to the requests in flight, read as they arrive.
rdev::DueReplies replies;

// The replies still to come: one for each request in flight that was sent.
std::size_t replies_due() {
    return static_cast<std::size_t>(std::count_if(in_flight.begin(), in_flight.end(), [](const InFlight& f) { return f.sent; }));
}

// Reads the reply to the oldest request in flight (or sends its block
// alone when the window stopped before it) and counts it.
void settle_oldest() {
    const std::size_t due = replies_due();
    const InFlight f = in_flight.front();
    in_flight.pop_front();
    const std::span<std::uint8_t> data(copies[f.copy]);
    int written = 0;
    if (!f.sent) {
        written = place_buffer(data, f.count, f.flag);
    } else {
        rdev::Reply r;
        if (!replies.next(dump::remote_fd(), due, r)) connection_broke("bad remote device read");
        if (stops_window(r.code()))
            for (auto& later : in_flight) later.sent = false;
        if (take_data_reply(r, f.length, written) == WriteAttempt::again) written = place_buffer(data, f.count, f.flag);
    }
    count_written(data, written);
}

// Settles what must be before more goes into the window (a full window,
// blocks to send again), and the requests whose replies have already
// arrived, which leaves room for several blocks at once.
void make_room(std::size_t window) {
    while (!in_flight.empty()) {
        const bool must = in_flight.size() >= window || !in_flight.back().sent;
        if (!must && !(in_flight.front().sent && replies.arrived(dump::remote_fd(), replies_due()))) return;
        settle_oldest();
    }
}

void settle_window() {
    while (!in_flight.empty()) settle_oldest();
}

// Full buffers taken from the queue together and not handled yet, in
// their order: one hold of the queue's lock takes what is there.
constexpr std::size_t kTakeAtOnce = 8;
std::deque<int> taken;

// A disk file takes the full buffers of about this many bytes at once,
// which go on it in one write.
constexpr std::size_t kDiskWriteBytes = 128 * 1024;

std::size_t take_at_once() {
    if (!on_disk_file()) return kTakeAtOnce;
    return std::clamp(kDiskWriteBytes / static_cast<std::size_t>(std::max(buffer_size(), 1)), kTakeAtOnce,
                      bs::kMaxBuffers);
}

void take_next_buffer() {
    if (taken.empty()) {
        std::array<int, bs::kMaxBuffers> got{};
        const int n = get_pswbufs(std::span<int>(got).first(take_at_once()));
        taken.assign(got.begin(), got.begin() + n);
    }
    w.cur = taken.front();
    taken.pop_front();
    bs::consumer_current.set(this_process->sm2, w.cur);
}

// Data requests sent together in one call at most.
constexpr std::size_t kSendTogether = 8;

// The current buffer and the ones taken behind it that go into the window
// too, as far as the window has room.
std::vector<int> window_group(std::size_t window) {
    std::vector<int> group{w.cur};
    while (group.size() < kSendTogether && in_flight.size() + group.size() < window && !taken.empty() &&
           windowed(desc_of(taken.front(), bs::desc::flag), desc_of(taken.front(), bs::desc::count))) {
        group.push_back(taken.front());
        taken.pop_front();
    }
    return group;
}

// Sends the data requests of the current buffer and of those behind it
// that are already taken without waiting for their replies, once the
// window has room and nothing before them is still to be sent again, and
// gives the buffers back.
void send_ahead() {
    const std::size_t window = static_cast<std::size_t>(window_size());
    make_room(window);
    const std::vector<int> group = window_group(window);
    std::vector<rdev::Outgoing> out;
    for (const int b : group) {
        const int count = desc_of(b, bs::desc::count), flag = desc_of(b, bs::desc::flag);
        const auto data = buffer_data(this_process->sm2, b);
        const int length = padded_length(data, count, flag);
        if (copies.size() != window) copies.assign(window, std::vector<std::uint8_t>(data.size()));
        const std::size_t copy = next_copy++ % window;
        std::copy(data.begin(), data.end(), copies[copy].begin());
        out.push_back({{dump::rq::data, length}, data.first(static_cast<std::size_t>(length))});
        in_flight.push_back({count, flag, length, copy, true});
    }
    if (!rdev::send_requests(dump::remote_fd(), out)) connection_broke("bad remote device read");
    put_pswbufs(group);
}

// A disk file takes the plain data buffers that were taken together in one
// write with one end marker behind them, when nothing about them waits for
// how the one before went: not the volume's first block, not under a
// simulated end of volume, not while each write is traced.
bool writes_together() {
    return on_disk_file() && !dev::dev_is_simulated(dumpfd) && !nowrite() && !w.sod_pending && w.eot[0] < 1 &&
           v::debug_writer.get(sm1) != 1;
}

bool plain_data(int buffer) { return desc_of(buffer, bs::desc::flag) >= 0 && desc_of(buffer, bs::desc::count) > 0; }

// The current buffer and the plain data buffers taken behind it.
std::vector<int> disk_group() {
    std::vector<int> group{w.cur};
    while (!taken.empty() && plain_data(taken.front())) {
        group.push_back(taken.front());
        taken.pop_front();
    }
    return group;
}

// Writes the group in one call; false when it did not go on whole, with the
// volume as it was before (its end marker where the group began).
bool write_group(std::span<const int> group) {
    const std::int64_t at = w.disk_at >= 0 ? w.disk_at : ::lseek(dumpfd, 0, SEEK_CUR);
    w.disk_at = -1;
    if (at < 0) return false;
    std::vector<iovec> pieces;
    std::int64_t length = 0;
    for (const int b : group) {
        const int n = desc_of(b, bs::desc::count);
        pieces.push_back({buffer_data(this_process->sm2, b).data(), static_cast<std::size_t>(n)});
        length += n;
    }
    bool room = true;
    if (write_with_disk_end(dumpfd, at, pieces, room) != length || !room) {
        cut_back(dumpfd, at);
        return false;
    }
    w.disk_at = at + length;
    return true;
}

// Puts the group on the disk volume and counts each buffer of it as one
// written alone; a group that did not go on whole goes on buffer by buffer,
// so that a full disk or a failed write ends the volume or asks as before.
void write_disk_group() {
    const std::vector<int> group = disk_group();
    const bool together = group.size() > 1 && write_group(group);
    for (const int b : group) {
        w.cur = b;
        const auto data = buffer_data(this_process->sm2, b);
        const int count = desc_of(b, bs::desc::count);
        if (!together) {
            write_buffer(data, count, desc_of(b, bs::desc::flag));
            continue;
        }
        w.blocks = round_up(count, tape_block());
        count_written(data, count);
    }
    put_pswbufs(group);
}

// At the writer's end: the replies still due, up to one that stopped the
// window (the server dropped what follows it).
bool drain_window() {
    std::size_t due = replies_due();
    for (const auto& f : in_flight) {
        rdev::Reply r;
        if (!f.sent) break;
        if (!replies.next(dump::remote_fd(), due--, r)) return false;
        if (stops_window(r.code())) break;
    }
    in_flight.clear();
    return true;
}

// Writes an end block or file mark at a stream end; a failure goes to the
// dialogue and is tried again.
void stream_mark() {
    w.disk_at = -1;
    while (remote()) {
        const auto r = remote_call(dump::rq::stream_mark, 0);
        if (r.w[1] == 0) return;
        errno = r.w[1];
        kvl_syserr(dest::notice, 244, 1, device().c_str());
        w.harderrorloc = 9;
        if (harderror(r.w[1]) == -9) return;
    }
    while (dump::write_eof(dumpfd) != 0) {
        kvl_syserr(dest::notice, 244, 1, device().c_str());
        w.harderrorloc = 6;
        int e = errno;
        if (harderror(e) == -9) return;
    }
}

void end_block(std::vector<std::uint8_t> b) {
    w.disk_at = -1;
    if (remote()) {
        (void)remote_call(dump::rq::data, static_cast<std::int32_t>(b.size()), b);
        return;
    }
    b.resize(static_cast<std::size_t>(whole_blocks(static_cast<int>(b.size()))), 0);
    for (;;) {
        ssize_t r = dev::dev_write(dumpfd, b.data(), b.size());
        if (r == static_cast<ssize_t>(b.size())) return;
        w.harderrorloc = 6;
        if (harderror(r < 0 ? errno : EIO) == -9) return;
    }
}

void new_tape_file() {
    add_i(bs::tape_file, 1);
    bs::block_number.set(this_process->sm2, 0);
    w.file_bytes = 0;
    put_pswbuf(w.cur);
    wakeup(dwake::reader_savemark(w.drive));
}

[[noreturn]] void end_writer(int code) {
    if (wearedying) std::exit(code);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    std::signal(SIGPIPE, psw_no_remote);
    wearedying = 1;
    if (sm1) {
        kvl_set_console_hold(2);
        int s = sm1f::run_state.get(sm1);
        if (s != 124 && s != 126) {
            if (code == -4) kvlchgstat(124);
            else if (code != 0) kvlchgstat(126);
        }
    }
    if (sm1 && this_process->sm2) {
        dump::kvlmenusetup(2, w.vol_bytes);
        dump::close_dump_db();
    }
    if (this_process->sm2 && remote()) {
        rdev::Reply last;
        if (remote_ok && !drain_window()) remote_ok = false;
        if (remote_ok && !dump::remote_exchange({dump::rq::close, 0}, {}, last)) remote_ok = false;
        bs::device_fd.set(this_process->sm2, -1);
        dumpfd = -1;
    } else if (this_process->sm2) {
        int fd = bs::device_fd.get(this_process->sm2);
        if (fd >= 0 && w.disk_file == 1) drop_disk_end(fd);
        if (fd >= 0) dev::dev_close(fd);
        bs::device_fd.set(this_process->sm2, -1);
        dumpfd = -1;
        tapeopen = 0;
        if (sm1 && !v::library_name.get(sm1).empty())
            (void)dump::library_unload(v::remote_device_host.str(sm1), v::library_name.str(sm1), device());
    }
    if (sm1) {
        sm1f::writer_pids.field(static_cast<std::size_t>(w.drive), sm1f::I32{0}).set(sm1, -1);
        int engine = sm1f::run_id_copy.get(sm1);
        dump::note_worker_error(code);
        if (code != 0) (void)signal_run_id(engine, SIGTERM);
    }
    kvl_give_token_back();
    if (this_process->msgid >= 0) {
        wakeup(dwake::reader_savemark(w.drive));
        wakeup(dwake::engine);
    }
    std::exit(code);
}

void end_cb(int code) { end_writer(code); }
// SIGUSR2 from the engine's end routine ends the writer as stopped.
void writer_die_now(int) { end_writer(-2); }
void alarm_cb(int) { remind(); }

// The operator answer fields of the dump side.
std::int32_t run_state_now() { return sm1 ? sm1f::run_state.get(sm1) : 0; }
void run_state_set(std::int32_t s) { kvlchgstat(s); }
const AnswerFlavour& answer_flavour() {
    static const AnswerFlavour f = [] {
        AnswerFlavour a;
        a.interactive = sm1f::interactive;
        a.remote_half = sm1f::remote_half;
        a.odevs_count = AnswerFlavour::I32{sm1f::operator_devices};
        a.ousers_count = AnswerFlavour::I32{sm1f::operator_users};
        a.menuresponse = v::job_record;
        a.answer_awaited = v::answer_awaited;
        a.dateformat = v::date_format;
        a.request_text = sm1f::request_text;
        a.job_positive_only = false;
        a.rearm_reminder = true;
        a.promptdelay = v::prompt_delay;
        a.get_state = run_state_now;
        a.set_state = run_state_set;
        return a;
    }();
    return f;
}

void set_signals() {
    // The stop from the engine is taken from the first moment on: a stop
    // that came while it was ignored would leave the engine waiting.
    defer_signal(SIGUSR2, writer_die_now);
    for (int s : {SIGBUS, SIGFPE, SIGPWR, SIGSEGV, SIGTTIN, SIGTTOU}) std::signal(s, SIG_DFL);
    for (int s : {SIGHUP, SIGILL, SIGINT, SIGABRT, SIGPIPE, SIGPROF, SIGTRAP, SIGUSR1, SIGVTALRM, SIGXCPU, SIGXFSZ,
                  SIGQUIT, SIGTSTP, SIGTERM})
        std::signal(s, SIG_IGN);
    defer_signal(SIGALRM, alarm_cb);
}

bool read_ok_job() { return qor::db::rec::job::job_id.get(dump::kvlloadrec.data()) != -1; }

// A disk file is not checked: the volume claimed for the run becomes the
// drive's entry as a checked volume would.
void take_listed_volume() {
    namespace vol = qor::db::rec::vol;
    const int e = v::current_volume.get(sm1);
    if (w.drive != 0 || e < 0 || e >= v::volume_id_count.get(sm1) || vol::volume_id.get(dump::kvlvolrec.data()) == -1)
        return;
    bs::volume_index.set(this_process->sm2, e);
    v::volume_seq_words.field(static_cast<std::size_t>(e), v::I32{0}).set(sm1, 1);
    v::volume_use_number.set(sm1, vol::use_count.get(dump::kvlvolrec.data()) + 1);
}

// The device could not be opened: says why and asks for another volume.
void ask_for_another_volume(int err, const std::string& shown, int& change_status, int reason) {
    if (err == EACCES) {
        kvl_msg(dest::question, 366, 1, writer::wmsg::no_permission, {shown});
    } else if (err > 0) {
        errno = err;
        kvl_syserr(dest::question, 366, 1, device().c_str());
    }
    set_question_cause(err);
    nextvolume(change_status, reason);
}

// Opens the device through the device server; true when a volume change
// took its place.
bool open_remote_device(int& change_status) {
    const int r = dump::remote_tapefile(this_process->sm2);
    if (r == dump::kBrokenConnection) connection_broke("bad remote device read");
    if (r == 0) {
        bs::device_fd.set(this_process->sm2, 1);
        return false;
    }
    const int e = errno;
    ask_for_another_volume(e, v::remote_device_host.str(sm1) + ":" + device(), change_status, 1);
    return true;
}

// Opens this host's device; true when a volume change took its place.
bool open_local_device(int& change_status) {
    auto o = dump::tapefile_local(2, device(), dump::device_settings());
    if (o.end_run) end_writer(-1);
    if (o.result == 0 && o.fd >= 0) {
        bs::device_fd.set(this_process->sm2, o.fd);
        bs::tape_file.set(this_process->sm2, o.file_number);
        v::tape_device.set(sm1, o.tape_flag);
        return false;
    }
    if (o.fd >= 0) dev::dev_close(o.fd);
    ask_for_another_volume(o.err, device(), change_status, o.volume_change ? 2 : 1);
    return true;
}

// A tape at its start is checked under the operator dialogue; a wrong one
// is changed until a volume is taken or the change gives up.
void check_tape_volume(bool changed, int change_status) {
    const bool fresh = bs::block_number.get(this_process->sm2) == 0 && bs::volume_seq.get(this_process->sm2) == 0 &&
                       (bs::tape_file.get(this_process->sm2) == 0 || v::volume_list_flag.get(sm1) == 1);
    int result = 0;
    bool held = false;
    if (!fresh) {
        release_console();
    } else if (changed) {
        release_console();
        result = change_status;
    } else {
        (void)lockit(dsem::operator_dialogue);
        chk_volume(dumpfd, result);
        if (result == 0) unlockit(dsem::operator_dialogue);
        else held = true;
    }
    while (result != 0) {
        if (remote()) {
            // The server says so before it changes the volume with us.
            rdev::Reply mount;
            if (!dump::remote_reply(mount)) connection_broke("bad remote device read");
        }
        int st = held ? 1 : 0;
        nextvolume(st, 1);
        if (held) {
            unlockit(dsem::operator_dialogue);
            held = false;
        }
        w.remount = 0;
        reset_volume_counts();
        if (st == 0) break;
        if (harderror(st) != -9) break;
    }
}

// The device server's word that its device is ready.
void await_remote_ready() {
    rdev::Reply ready;
    if (!dump::remote_reply(ready)) connection_broke("bad remote device read");
    if (ready.code() == dump::rp::error) {
        const int e = rdev::local_error(ready.w[1]);
        w.remount = 1;
        w.harderrorloc = 5;
        failure(e);
    }
}

// A parallel drive's first volume starts with its start-of-tape block; a
// listed volume's start is recorded in the database.
void mark_volume_start() {
    if (w.drive != 0 && !nowrite() && bs::volume_seq.get(this_process->sm2) == 0 && v::remote_device.get(sm1) != 1) {
        if (sot_block(dumpfd) != 0) {
            kvl_syserr(dest::question, 366, 1, device().c_str());
            end_writer(-1);
        }
    }
    w.sod_pending = false;
    if (v::volume_list_flag.get(sm1) == 1 && dump::database_open()) {
        (void)lockit(dsem::operator_dialogue);
        if (!tape()) take_listed_volume();
        dump::record_volume_start(dbvolnum);
        unlockit(dsem::operator_dialogue);
        w.sod_pending = true;
    }
}

// The device opened, the volume checked, its start marked.
void open_and_check() {
    w.disk_at = -1;
    bool changed = false;
    int change_status = 0;
    bs::device_fd.set(this_process->sm2, -1);
    dumpfd = -1;
    if (!nowrite()) changed = remote() ? open_remote_device(change_status) : open_local_device(change_status);
    dumpfd = remote() ? dump::kRemoteVolumeFd : bs::device_fd.get(this_process->sm2);
    if (!tape() || nowrite() || remote()) release_console();
    if (tape() && !nowrite()) check_tape_volume(changed, change_status);
    if (remote() && !nowrite()) await_remote_ready();
    if (read_ok_job()) qor::db::rec::job::first_tape_file.set(dump::kvlloadrec.data(), bs::tape_file.get(this_process->sm2));
    kvlchgstat(0);
    mark_volume_start();
}

}  // namespace

namespace qor::writer {

int writer_main(int argc, char** argv) {
    dump::fake_eot_vals(w.eot);
    w.eot_count = 0;
    set_signals();
    if (argc < 3) {
        std::fprintf(stderr, "usage: qorwriter run-id drive\n");
        return 2;
    }
    const int run = std::atoi(argv[1]);
    w.drive = std::atoi(argv[2]);
    set_run_side(RunSide::dump);
    set_output_flavour(dump::dump_output_flavour());
    set_end_routine(end_cb);
    get_path(kvlDir);
    msg = msggetmessages(1, kvlDirPath("cmd_switch").c_str());
    swtch = msggetmessages(1, kvlDirPath("dmp_switch").c_str());
    if (w.drive < 0 || w.drive >= 32) {
        kvl_text(dest::fatal, 305, 1, "qorwriter: no such drive");
        return 1;
    }
    reset_registry();
    set_registry_run(run, false);
    (void)dump::findshared(w.drive);
    set_answer_flavour(answer_flavour(), sm1);
    if (v::debug_writer.get(sm1) == 1 && w.drive == 0) {
        std::printf("in debugwriter pid is %d\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        char line[64];
        (void)!std::fgets(line, sizeof line, stdin);
    }
    reset_volume_counts();
    w.wdesc = {};
    v::volume_wait_start.set(sm1, now32());
    w.first_write = true;
    (void)lockit(dsem::operator_dialogue);
    dump::kvldmpinitdb(3);
    unlockit(dsem::operator_dialogue);
    set_state_recorder(dump::record_run_state);
    dbvolnum = w.drive * 65536;
    open_and_check();

    for (;;) {
        take_next_buffer();
        const int flag = desc_get(bs::desc::flag);
        const int count = desc_get(bs::desc::count);
        if (windowed(flag, count)) {
            send_ahead();
            continue;
        }
        settle_window();
        if (flag == bs::kFlagEmpty) {
            put_pswbuf(w.cur);
            continue;
        }
        if (plain_data(w.cur) && writes_together()) {
            write_disk_group();
            continue;
        }
        write_buffer(buffer_data(this_process->sm2, w.cur), count, flag);
        if (flag >= 0) {
            put_pswbuf(w.cur);
            continue;
        }
        const bool t = tape() && !nowrite();
        if (flag == bs::kFlagDriveEnd || flag == bs::kFlagSaveMark || flag == bs::kFlagSaveMarkEos) {
            if (!t) end_writer(0);
            w.stream_end = true;
            stream_mark();
            if (flag == bs::kFlagSaveMark) {
                new_tape_file();
                continue;
            }
        }
        if (!t || floppy() || v::tape_copy_word.get(sm1) == 1) end_writer(0);
        if (flag == bs::kFlagEnd) {
            stream_mark();
            double remaining = bs::capacity.get(this_process->sm2) - w.vol_bytes - buffer_size();
            end_block(capacity_block(buffer_size(), tape_block(), remaining));
            end_writer(0);
        }
        end_block(eos_block(w.drive));
        if (flag == bs::kFlagSaveMarkEos) {
            stream_mark();
            new_tape_file();
            continue;
        }
        end_writer(0);
    }
}

}  // namespace qor::writer
