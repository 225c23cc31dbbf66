#include "mtdump/ddev_server.h"

#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/device.h"
#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/peer.h"
#include "common/rdev.h"
#include "common/rdev_intake.h"
#include "common/remote_start.h"
#include "mtdump/command.h"
#include "mtdump/remdev.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_volume.h"
#include "engine/tapefile.h"
#include "mtdump/volchange.h"
#include "mtdump/volstart.h"
#include "mtdump/volwriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::ddev {

namespace {

namespace v = qor::sm1f;
namespace bs = qor::bufseg;
using namespace qor::dump;
using rdev::reply;

constexpr int kConn = 0;
constexpr std::size_t kBlockBuffer = 491520;
constexpr std::size_t kArgumentMax = 32768;
constexpr std::size_t kPathMax = 255;
constexpr std::size_t kExamined = 32768;
constexpr v::I32 no_positioning{100}, rewind_at_change{10236};

struct State {
    std::vector<std::uint8_t> seg1, seg2;
    std::array<int, fake_eot_count> eot{};
    int marks = 0;  // partition marks written since the simulated end of tape was last met
    int fd = -1;
    std::vector<std::uint8_t> block;
    rdev::Reply last;
    double volume_bytes = 0;
    // The device is a regular file (-1: not looked at since it was opened).
    int regular = -1;
    // A data request was answered with an end of volume or an error: the
    // client, which keeps several data requests in flight, sent the ones
    // behind it before it read that answer.  They are dropped unread, up
    // to its next request of another kind; it sends them again.
    bool dropping = false;
    // Replies to data requests held back while the next requests are
    // already there: they leave together, before anything else is sent and
    // before the server waits for the client.
    std::vector<std::uint8_t> held;
    // The connection's input after the start, read ahead.
    rdev::Intake* input = nullptr;
    // Blocks that have all arrived go onto the disk volume together; off
    // for the rest of a volume once such a write did not go on whole.
    bool together = true;
};
State st;

void log_line(std::string_view text) { kvl_log_line_to("rqdumpsrv.log", text, 1); }

std::string device() { return std::string(bs::device_name.get(this_process->sm2)); }
bool tape() { return v::tape_device.get(sm1) == 1; }
bool nowrite() { return v::nowrite.get(sm1) != 0; }
bool floppy() { return v::device_type.get(sm1) == devtype_floppy; }
bool volume_list() { return v::volume_list_flag.get(sm1) == 1; }
bool labelling() { return v::labelling.get(sm1) == 1; }
int tape_block() {
    const int b = v::tape_block.get(sm1);
    return b > 0 ? b : 512;
}
std::int32_t tape_file() { return bs::tape_file.get(this_process->sm2); }
std::int32_t block_no() { return bs::block_number.get(this_process->sm2); }
std::int32_t sequence() { return bs::volume_seq.get(this_process->sm2); }

DeviceSettings settings() {
    DeviceSettings s = device_settings();
    s.no_follow = true;
    return s;
}

void set_fd(int fd) {
    st.fd = fd;
    st.regular = -1;
    st.together = true;
    bs::device_fd.set(this_process->sm2, fd);
    dumpfd = fd;
    tapeopen = fd >= 0 ? 2 : 0;
}

void close_device() {
    if (st.fd >= 0 && !tape() && regular_file(st.fd)) drop_disk_end(st.fd);
    if (st.fd >= 0) (void)dev::dev_close(st.fd);
    set_fd(-1);
}

// The replies held back, sent; false when the connection broke.
bool flush_held() {
    if (st.held.empty()) return true;
    const bool ok = rdev::send_bytes(kConn, st.held);
    st.held.clear();
    return ok;
}

[[noreturn]] void finish(int code) {
    (void)flush_held();
    if (st.fd >= 0 && code != 0 && rewind_at_change.get(sm1) != 0 && !nowrite())
        (void)kvlrewind(st.fd, v::device_type.get(sm1));
    close_device();
    std::exit(code);
}

void on_term(int) { _exit(SIGTERM); }

void send(const rdev::Reply& r, int failure, std::span<const std::uint8_t> data = {}) {
    st.last = r;
    if (!flush_held() || !rdev::send_reply(kConn, r, data)) finish(failure);
}

// A reply that may wait for the ones of the requests already received: up
// to a few go out at once, which spares the client a wake-up for each.
constexpr std::size_t kHeldReplies = 4;
void hold_reply(const rdev::Reply& r) {
    st.last = r;
    st.held.resize(st.held.size() + rdev::kReplySize);
    rdev::put_reply(std::span<std::uint8_t, rdev::kReplySize>(st.held.data() + st.held.size() - rdev::kReplySize,
                                                              rdev::kReplySize),
                    r);
}
void send_soon(const rdev::Reply& r, int failure) {
    hold_reply(r);
    const bool waiting = st.input->waiting() >= rdev::kRequestSize;
    if (st.held.size() >= kHeldReplies * rdev::kReplySize || !waiting) {
        if (!flush_held()) finish(failure);
    }
}

// The next request, past the data requests that were in flight when a data
// request was refused.
rdev::Request next_request(int failure) {
    rdev::Request r;
    for (;;) {
        std::uint8_t head[rdev::kRequestSize];
        if (!st.input->read(head)) finish(failure);
        r = rdev::request_from(head);
        if (!st.dropping || r.code != rq::data) break;
        if (r.value < 0 || static_cast<std::size_t>(r.value) > kBlockBuffer ||
            !st.input->read(std::span(st.block.data(), static_cast<std::size_t>(r.value))))
            finish(exitcode::data);
    }
    st.dropping = false;
    return r;
}

// The answer to a data request that was not written whole: the data
// requests behind it are dropped.
void refuse(const rdev::Reply& r) {
    send(r, exitcode::reply);
    st.dropping = true;
}

bool on_disk_file() {
    if (st.regular < 0) st.regular = !tape() && regular_file(st.fd) ? 1 : 0;
    return st.regular == 1;
}

[[noreturn]] void close_and_end() {
    (void)flush_held();
    close_device();
    (void)rdev::send_reply(kConn, st.last);
    std::exit(exitcode::done);
}

// Whether a name the client gave may be opened as a volume: a device name
// of the device layer, or a regular file (missing ones are made); never a
// symbolic link or another kind of file.
bool usable(const std::string& name, int& err, bool& is_file) {
    err = 0;
    is_file = classify_device(name) == DeviceClass::disk;
    if (name.empty() || name.find('\0') != std::string::npos) {
        err = EINVAL;
        return false;
    }
    if (!is_file) {
        const int fd = dev::dev_open(name.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) {
            err = errno;
            return false;
        }
        (void)dev::dev_close(fd);
        return true;
    }
    struct stat s {};
    if (::lstat(name.c_str(), &s) != 0) {
        if (errno == ENOENT) return true;
        err = errno;
        return false;
    }
    if (S_ISREG(s.st_mode)) return true;
    if (S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode)) {
        is_file = false;
        return true;
    }
    err = S_ISLNK(s.st_mode) ? ELOOP : EINVAL;
    return false;
}

int open_volume(const std::string& name, bool is_file) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = is_file ? dev::dev_open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600)
                               : dev::dev_open(name.c_str(), O_RDWR);
        if (fd >= 0) return fd;
    }
    return -1;
}

void send_device_info() {
    std::uint8_t m[devinfo::size] = {};
    const DeviceClass cls = classify_device(device());
    v::tape_device.set(sm1, cls == DeviceClass::disk ? 0 : 1);
    if (cls == DeviceClass::floppy) v::device_type.set(sm1, devtype_floppy);
    devinfo::reopen.set(m, -99);
    devinfo::tape.set(m, v::tape_device.get(sm1));
    devinfo::type.set(m, v::device_type.get(sm1));
    devinfo::text.set(m, device());
    if (!rdev::send_bytes(kConn, m)) finish(exitcode::device_info);
}

// The first block of the mounted volume to the client, and its decision.
// 0 when the volume was accepted.
int check_volume() {
    std::uint8_t* h = sm1 + v::mounted_volume_header;
    for (int w : {0, 1, 2, 6}) layout::put_i32(h + 4 * w, -1);
    std::vector<std::uint8_t> b(std::min(kBlockBuffer, std::max<std::size_t>(kExamined, static_cast<std::size_t>(tape_block()))));
    const ssize_t got = dev::dev_read(st.fd, b.data(), b.size());
    const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
    send(reply(rp::volume_block, 0, 0, 0, static_cast<std::int32_t>(n)), exitcode::volume_block, std::span(b.data(), n));
    std::uint8_t m[verdict::size];
    if (!st.input->read(m)) finish(exitcode::verdict);
    const std::int32_t code = verdict::code.get(m);
    if (code == verdict::keep_header) std::memcpy(h, b.data(), std::min(n, v::kMountedHeaderSize));
    const std::int32_t e = verdict::volume_index.get(m);
    v::current_volume.set(sm1, e);
    bs::volume_index.set(this_process->sm2, e);
    if (e >= 0 && e < static_cast<int>(v::volume_seq_words.count)) {
        v::volume_seq_words.field(static_cast<std::size_t>(e), v::I32{0}).set(sm1, verdict::sequence_word.get(m));
        const layout::Text entry{v::volume_ids.at(static_cast<std::size_t>(e)), v::volume_ids.stride};
        if (e >= v::volume_id_count.get(sm1)) {
            entry.set(sm1, verdict::volume.get(m));
            v::volume_id_count.set(sm1, e + 1);
        } else if (labelling() && !verdict::volume.get(m).empty()) {
            // The label carries the client's name of the volume: a volume
            // id "new" became the pool's next name there.
            entry.set(sm1, verdict::volume.get(m));
        }
    }
    v::volume_use_number.set(sm1, verdict::use_number.get(m));
    const double capacity = hl_to_fp(verdict::capacity_high.get(m), verdict::capacity_low.get(m));
    v::capacity.set(sm1, capacity);
    bs::capacity.set(this_process->sm2, capacity);
    bs::tape_file.set(this_process->sm2, verdict::tape_file.get(m));
    bool placed = false;
    if (volume_list()) {
        std::int32_t result = 0;
        if (no_positioning.get(sm1) == 0 && code == 0) {
            result = tapefilepos(st.fd, tape_file(), settings()) < 0 ? -1 : 0;
            placed = true;
        }
        if (!rdev::send_words(kConn, std::span(&result, 1))) finish(exitcode::placing);
        if (result != 0) finish(exitcode::placing);
    }
    if (code != 0) return code;
    if (!placed) (void)kvlrewind(st.fd, v::device_type.get(sm1));
    return 0;
}

// The server's half of a volume change: the client names the device to use
// until one opens and its volume is accepted.  Mode 1 keeps the volume
// sequence number.
void change_volume(int mode) {
    if (st.fd >= 0) {
        if (v::device_type.get(sm1) == devtype_reel || rewind_at_change.get(sm1) != 0)
            (void)kvlrewind(st.fd, v::device_type.get(sm1));
        close_device();
    }
    for (;;) {
        const rdev::Request r = next_request(exitcode::change_request);
        // A run that ends at its mount question closes the connection here.
        if (r.code == rq::close) close_and_end();
        if (r.code != rq::device) {
            log_line("rnextvolume: assertion 199 failed -- bad message");
            finish(exitcode::bad_message);
        }
        if (r.value <= 0 || static_cast<std::size_t>(r.value) > kPathMax) finish(exitcode::change_name);
        std::string name(static_cast<std::size_t>(r.value), '\0');
        if (!st.input->read(std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())))
            finish(exitcode::change_name);
        int err = 0;
        bool is_file = false;
        if (!usable(name, err, is_file)) {
            send(reply(rp::unusable, rdev::wire_error(err), is_file ? 1 : 0), exitcode::reply);
            continue;
        }
        if (mode != 1) bs::volume_seq.set(this_process->sm2, sequence() + 1);
        bs::tape_file.set(this_process->sm2, 0);
        bs::block_number.set(this_process->sm2, 0);
        const int fd = open_volume(name, is_file);
        err = fd < 0 ? errno : 0;
        send(reply(rp::disk_end, fd < 0 ? rdev::wire_error(err) : 0, is_file ? 1 : 0), exitcode::reply);
        if (fd < 0) {
            if (mode != 1) bs::volume_seq.set(this_process->sm2, sequence() - 1);
            continue;
        }
        set_fd(fd);
        bs::device_name.set(this_process->sm2, name);
        v::tape_device.set(sm1, is_file ? 0 : 1);
        (void)kvlrewind(fd, v::device_type.get(sm1));
        if (tape() && v::scratch.get(sm1) == 0 && check_volume() != 0) {
            if (mode != 1) bs::volume_seq.set(this_process->sm2, sequence() - 1);
            close_device();
            continue;
        }
        updunitstat(sequence(), name);
        st.volume_bytes = 0;
        if (tape() && sequence() >= 1 && mode == 0 && sot_block(fd) != 0 && (errno == EACCES || errno == ENOENT)) {
            close_device();
            send(reply(rp::disk_end, 0, 0), exitcode::reply);
            mode = 1;
            continue;
        }
        send(reply(rp::ready), exitcode::reply);
        return;
    }
}

enum class Hard { retried, give_up };

// The hard-error exchange: one request from the client, retry or give up.
Hard hard_error(int err) {
    for (;;) {
        const rdev::Request r = next_request(exitcode::hard_request);
        if (r.code == rq::close) close_and_end();
        if (r.code == rq::give_up) return Hard::give_up;
        if (r.code != rq::retry) {
            log_line("harderror: the client's answer is not retry or give up");
            finish(exitcode::bad_answer);
        }
        if (err != EIO && err != EL3HLT) {
            // Nothing to reopen: the client sends the same again.
            send(reply(rp::stream_mark_written, 0, tape_file(), block_no()), exitcode::reply);
            return Hard::retried;
        }
        close_device();
        const int fd = reopen_for_retry(device(), tape_file(), settings());
        if (fd < 0) {
            send(reply(rp::stream_mark_written, rdev::wire_error(errno), tape_file(), block_no()), exitcode::reply);
            continue;
        }
        set_fd(fd);
        send(reply(rp::stream_mark_written, 0, tape_file(), block_no()), exitcode::reply);
        return Hard::retried;
    }
}

void new_volume_counts() {
    bs::capacity.set(this_process->sm2, v::capacity.get(sm1));
    st.volume_bytes = 0;
}

void end_of_volume() {
    change_volume(0);
    new_volume_counts();
}

// After an error reply: a volume that refuses access is mounted again, a
// first block that cannot be written too, anything else goes to the
// operator on the client's side.
void after_error(int err, std::int32_t block) {
    if (err == EACCES || err == ENOENT || (err == EIO && block == 0)) {
        change_volume(1);
        new_volume_counts();
        return;
    }
    if (hard_error(err) == Hard::give_up) end_of_volume();
}

// A block that went on whole, answered and counted.  `more`: the answers
// of blocks written with it follow, and it waits for them.
void written(std::int32_t file, std::int32_t block, ssize_t n, bool more = false) {
    const rdev::Reply r = reply(rp::written, 0, file, block, static_cast<std::int32_t>(n));
    if (more) hold_reply(r);
    else send_soon(r, exitcode::reply);
    bs::block_number.set(this_process->sm2, block + static_cast<std::int32_t>((n + tape_block() - 1) / tape_block()));
    st.volume_bytes += static_cast<double>(n);
    bs::bytes_written.set(this_process->sm2, bs::bytes_written.get(this_process->sm2) + static_cast<double>(n));
}

void why_line(ssize_t wrote, int asked) {
    char line[160];
    std::snprintf(line, sizeof line, "***** why ***** nwrote nbytes tapeblock %i %i %i", static_cast<int>(wrote), asked,
                  block_no());
    kvl_log_line_to("rddev", line, 1);
}

// The length a block goes on the device with: a short tape block of a
// foreign format is filled to the program block size, and a drive in
// fixed-block mode takes whole blocks only (an end block is filled with
// zeros, which readers never look at).
int padded(int length) {
    int len = length;
    const int program_block = v::buffer_size.get(sm1);
    if (tape() && len < program_block && v::tape_format.get(sm1) != fmt_native &&
        static_cast<std::size_t>(program_block) <= kBlockBuffer) {
        std::memset(st.block.data() + len, 0, static_cast<std::size_t>(program_block - len));
        len = program_block;
    }
    if (const int fixed = tape() && st.fd >= 0 ? dev::dev_fixed_block(st.fd) : 0; fixed > 0 && len % fixed != 0) {
        const int whole = (len / fixed + 1) * fixed;
        if (static_cast<std::size_t>(whole) <= kBlockBuffer) {
            std::memset(st.block.data() + len, 0, static_cast<std::size_t>(whole - len));
            len = whole;
        }
    }
    return len;
}

// A block that did not go on the volume whole (`r` bytes did, -1 none):
// the end of the volume or an error, answered to the client.
void not_written(ssize_t r, int err, bool fake, std::int64_t at, std::int32_t file, std::int32_t block) {
    if (tape() && r > 0) {
        written(file, block, r);
        return;
    }
    if (!tape()) {
        struct stat s {};
        const double size = dev::dev_fstat(st.fd, s) == 0 ? static_cast<double>(s.st_size) : 0;
        const auto keep = at >= 0 ? at : static_cast<std::int64_t>(std::floor(st.volume_bytes));
        if (r > 0 || size > static_cast<double>(keep)) (void)dms_truncate(st.fd, keep);
        refuse(reply(rp::disk_end, fake ? 1 : 0, file, block, 0));
        end_of_volume();
        return;
    }
    if (err == ENXIO || err == ENOSPC) {
        refuse(reply(rp::tape_end, err, file, block, 0));
        if (fake && !floppy()) st.marks = 0;
        if (floppy()) {
            std::uint8_t filler[8] = {};
            layout::put_bei32(filler, writer::kFillerType);
            (void)dev::dev_write(st.fd, filler, sizeof filler);
        }
        end_of_volume();
        return;
    }
    refuse(reply(rp::error, rdev::wire_error(err), file, block, 0));
    after_error(err, block);
}

// The block of a data request: a disk volume takes it as it came, written
// from where it lies in the connection's input (`in_input`); anything else
// gets it in the block buffer, filled as the device needs.
std::span<const std::uint8_t> take_block(std::int32_t length, bool& in_input) {
    const auto n = static_cast<std::size_t>(length);
    std::span<const std::uint8_t> b;
    if (!tape() && !nowrite() && !st.input->view(n, b)) finish(exitcode::data);
    in_input = !b.empty();
    if (in_input) return b;
    if (!st.input->read(std::span(st.block.data(), n))) finish(exitcode::data);
    return std::span<const std::uint8_t>(st.block.data(), static_cast<std::size_t>(padded(length)));
}

// The data requests that have already arrived behind the one being served
// whose blocks go onto a disk volume with it in one write: the blocks where
// they lie in the input (one or two pieces each), their lengths, and the
// input bytes they take past the first request's header.
constexpr std::size_t kBlocksTogether = 8;
struct Together {
    std::vector<iovec> pieces;
    std::vector<std::int32_t> lengths;
    std::size_t input = 0;
};

void add_block(Together& t, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
    for (auto p : {first, second})
        if (!p.empty()) t.pieces.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
    t.lengths.push_back(static_cast<std::int32_t>(first.size() + second.size()));
}

// The next data request behind `t`'s blocks, when it and its block have
// all arrived and the block is no shorter than an end marker.
bool add_next(Together& t) {
    std::span<const std::uint8_t> a, b;
    if (!st.input->look(t.input, rdev::kRequestSize, a, b)) return false;
    std::uint8_t head[rdev::kRequestSize];
    std::copy(a.begin(), a.end(), head);
    std::copy(b.begin(), b.end(), head + a.size());
    const rdev::Request r = rdev::request_from(head);
    if (r.code != rq::data || r.value < static_cast<std::int32_t>(writer::kDiskEndSize) ||
        static_cast<std::size_t>(r.value) > kBlockBuffer ||
        !st.input->look(t.input + rdev::kRequestSize, static_cast<std::size_t>(r.value), a, b))
        return false;
    add_block(t, a, b);
    t.input += rdev::kRequestSize + static_cast<std::size_t>(r.value);
    return true;
}

// Several blocks of the window onto a disk volume in one write with one end
// marker behind them (true), when they have all arrived.  A write that did
// not go on whole is taken back; the blocks then go on one by one, so that a
// full disk ends the volume at the same block as it always did.
bool write_together(std::int32_t length) {
    if (tape() || nowrite() || st.eot[0] >= 1 || !st.together || !on_disk_file()) return false;
    Together t;
    std::span<const std::uint8_t> a, b;
    if (!st.input->view(static_cast<std::size_t>(length), a)) finish(exitcode::data);
    if (!st.input->look(0, static_cast<std::size_t>(length), a, b)) return false;
    add_block(t, a, b);
    t.input = static_cast<std::size_t>(length);
    while (t.lengths.size() < kBlocksTogether && add_next(t)) {
    }
    if (t.lengths.size() < 2) return false;
    const std::int64_t at = ::lseek(st.fd, 0, SEEK_CUR);
    ssize_t bytes = 0;
    for (const std::int32_t n : t.lengths) bytes += n;
    bool room = true;
    if (at < 0 || write_with_disk_end(st.fd, at, t.pieces, room) != bytes || !room) {
        if (at >= 0) cut_back(st.fd, at);
        st.together = false;
        return false;
    }
    st.input->consume(t.input);
    for (std::size_t i = 0; i < t.lengths.size(); ++i)
        written(tape_file(), block_no(), t.lengths[i], i + 1 < t.lengths.size());
    return true;
}

void data_request(std::int32_t length) {
    // More than the block buffer holds is not a block this protocol sends.
    if (length < 0 || static_cast<std::size_t>(length) > kBlockBuffer) finish(exitcode::data);
    if (write_together(length)) return;
    bool in_input = false;
    const std::span<const std::uint8_t> b = take_block(length, in_input);
    const int len = static_cast<int>(b.size());
    const std::int32_t file = tape_file(), block = block_no();
    if (nowrite()) {
        written(file, block, length);
        return;
    }
    ssize_t r = -1;
    int err = 0;
    // Where a write on a disk volume begins; -1 on anything else.
    std::int64_t at = -1;
    const bool fake = st.eot[0] >= 1 && fake_eot_now(bs::drive.get(this_process->sm2), st.eot[0], st.marks) == 1;
    // A disk volume keeps room for its end marker behind every buffer.
    bool room = true;
    if (fake) {
        err = ENOSPC;
    } else {
        if (on_disk_file()) at = ::lseek(st.fd, 0, SEEK_CUR);
        const iovec piece{const_cast<std::uint8_t*>(b.data()), b.size()};
        r = at >= 0 ? write_with_disk_end(st.fd, at, std::span(&piece, 1), room) : dev::dev_write(st.fd, b.data(), b.size());
        err = errno;
        if (r == 0) {
            r = -1;
            err = ENOSPC;
        }
    }
    // Given up before anything else is read.
    if (in_input) st.input->consume(b.size());
    if (r == len && !room) {
        refuse(reply(rp::disk_end, 0, file, block, 0));
        end_of_volume();
        return;
    }
    if (r == len) {
        written(file, block, r);
        return;
    }
    if (v::debug_writer.get(sm1) == 1) why_line(r, len);
    not_written(r, err, fake, at, file, block);
}

void file_mark(bool stream_end) {
    if (!stream_end) {
        bs::tape_file.set(this_process->sm2, tape_file() + 1);
        bs::block_number.set(this_process->sm2, 0);
        ++st.marks;
    }
    const int r = st.fd >= 0 && !nowrite() ? write_eof(st.fd) : 0;
    const int err = r != 0 ? (errno ? errno : EIO) : 0;
    if (stream_end) {
        send(reply(rp::stream_mark_written, err, tape_file(), block_no()), exitcode::reply);
        bs::tape_file.set(this_process->sm2, tape_file() + 1);
        bs::block_number.set(this_process->sm2, 0);
        // A stream mark given up stays given up: the stream goes on.
        if (err != 0) (void)hard_error(err);
        return;
    }
    send(reply(rp::mark_written, rdev::wire_error(err), tape_file(), block_no()), exitcode::reply);
    if (err != 0) after_error(err, -1);
}

// The client's go-ahead for a label: five words, the first 1 to label, 0
// to leave the volume as it is.
constexpr std::size_t kLabelAnswerWords = 5;

// A labelling run: the volume is checked by the client, whose operator says
// whether to label it; the label block goes at the start of the tape and the
// client hears how the write went.  The server then ends.
[[noreturn]] void label_volume() {
    (void)check_volume();
    std::array<std::int32_t, kLabelAnswerWords> answer{};
    std::uint8_t words[4 * kLabelAnswerWords];
    if (!st.input->read(words)) finish(exitcode::label_answer);
    for (std::size_t i = 0; i < kLabelAnswerWords; ++i) answer[i] = layout::get_bei32(words + 4 * i);
    if (answer[0] == 0) {
        close_device();
        std::exit(exitcode::done);
    }
    const std::vector<std::uint8_t> block = label_block();
    int err = 0;
    if (kvlrewind(st.fd, v::device_type.get(sm1)) != 0) err = errno ? errno : EIO;
    if (err == 0) {
        const ssize_t put = dev::dev_write(st.fd, block.data(), block.size());
        if (put != static_cast<ssize_t>(block.size())) err = put < 0 && errno ? errno : EIO;
    }
    if (dev::dev_close(st.fd) != 0 && err == 0) err = errno ? errno : EIO;
    set_fd(-1);
    send(reply(err == 0 ? rp::written : rp::error, rdev::wire_error(err)), exitcode::reply);
    std::exit(exitcode::done);
}

// The open exchange at the start: 0 when the device is ready, else the
// error that makes both sides change the volume.
int open_exchange() {
    std::uint8_t req[openreq::size];
    if (!st.input->read(req)) finish(exitcode::open_request);
    v::stacker_element.set(sm1, openreq::element.get(req));
    const std::string name = device();
    const std::int32_t tapeflag = classify_device(name) == DeviceClass::disk ? 0 : 1;
    v::tape_device.set(sm1, tapeflag);
    int err = 0;
    bool is_file = false;
    if (tapeflag == 0 && labelling()) {
        // Only a tape is labelled.
        send(reply(tapeflag, openrc::labelling_disk), exitcode::open_reply);
        finish(exitcode::refused_device);
    }
    if (tapeflag == 0 && !usable(name, err, is_file)) {
        send(reply(tapeflag, err == EACCES ? openrc::denied : openrc::failed), exitcode::open_reply);
        return err;
    }
    DeviceSettings ds = settings();
    if (labelling()) ds.volume_list = true;  // only rewound: the label goes at the start
    DeviceOpen o = tapefile_local(2, name, ds);
    if (o.end_run) {
        const std::int32_t code = o.message == devmsg::is_directory ? openrc::directory
                                  : o.message == devmsg::file_exists ? openrc::file_exists
                                                                     : openrc::failed;
        send(reply(tapeflag, code), exitcode::open_reply);
        finish(exitcode::refused_device);
    }
    if (o.result == 0) {
        set_fd(o.fd);
        bs::device_name.set(this_process->sm2, o.device);
        bs::tape_file.set(this_process->sm2, o.file_number);
        send(reply(tapeflag, openrc::ok, o.file_number), exitcode::open_reply);
        if (labelling()) label_volume();
        return 0;
    }
    if (o.fd >= 0) (void)dev::dev_close(o.fd);
    const std::int32_t code = o.volume_change || o.message == devmsg::positioning_failed ? openrc::positioning
                              : o.err == EACCES                                          ? openrc::denied
                              : o.err == ENOENT                                          ? openrc::not_found
                                                                                         : openrc::failed;
    send(reply(tapeflag, code, o.file_number), exitcode::open_reply);
    return o.err ? o.err : EIO;
}

void serve_drive() {
    new_volume_counts();
    bool changed = false;
    if (!nowrite() && open_exchange() != 0) {
        change_volume(1);
        new_volume_counts();
        changed = true;
    }
    const bool fresh = block_no() == 0 && sequence() == 0 &&
                       (tape_file() == 0 || (volume_list() && no_positioning.get(sm1) == 0));
    if (!nowrite() && tape() && fresh && !changed && check_volume() != 0) {
        send(reply(rp::tape_end, 0, tape_file(), block_no()), exitcode::reply);
        change_volume(1);
        new_volume_counts();
    }
    if (bs::drive.get(this_process->sm2) != 0 && !nowrite() && tape() && sequence() == 0 && sot_block(st.fd) != 0) {
        log_line("the start-of-tape block of the drive could not be written");
        finish(errno ? errno : EIO);
    }
    send(reply(rp::ready), exitcode::reply);
    for (;;) {
        const rdev::Request r = next_request(exitcode::request);
        switch (r.code) {
        case rq::data: data_request(r.value); break;
        case rq::file_mark: file_mark(false); break;
        case rq::stream_mark: file_mark(true); break;
        case rq::rewind:
            if (st.fd >= 0) (void)kvlrewind(st.fd, v::device_type.get(sm1));
            break;
        case rq::close: close_and_end();
        case rq::retry: finish(exitcode::done);
        case rq::device: break;  // stackers are not served: nothing to unload
        default:
            log_line("unknown request " + std::to_string(r.code));
            finish(exitcode::request);
        }
    }
}

bool read_start_blocks(std::string& block, int& status) {
    std::int32_t len = 0;
    status = exitcode::bad_start;
    if (!rdev::read_words(kConn, std::span(&len, 1)) || len < 0 || static_cast<std::size_t>(len) > kArgumentMax)
        return false;
    std::vector<std::uint8_t> b(static_cast<std::size_t>(len));
    status = exitcode::short_arguments;
    if (!rdev::read_bytes(kConn, b)) return false;
    block.assign(b.begin(), b.end());
    if (auto nul = block.find('\0'); nul != std::string::npos) block.resize(nul);
    status = exitcode::level_write;
    const std::int32_t level = kDumpDeviceLevel;
    if (!rdev::send_words(kConn, std::span(&level, 1))) return false;
    status = exitcode::bad_start;
    std::int32_t eot_len = 0;
    if (!rdev::read_words(kConn, std::span(&eot_len, 1)) || eot_len < 0 ||
        static_cast<std::size_t>(eot_len) > kFakeEotBytes || eot_len % 4 != 0)
        return false;
    std::vector<std::int32_t> eot(static_cast<std::size_t>(eot_len / 4));
    status = exitcode::short_arguments;
    if (!rdev::read_words(kConn, eot)) return false;
    st.eot.fill(-1);
    std::copy_n(eot.begin(), std::min(eot.size(), st.eot.size()), st.eot.begin());
    return true;
}

}  // namespace

int serve() {
    set_output_flavour(dump_output_flavour());
    if (int st = rdev::begin_device_server(kDumpDeviceService, "rqdumpsrv.log", exitcode::peer_refused); st != 0) return st;
    msg = msggetmessages(1, kvlDirPath("cmd_switch").c_str());
    swtch = msggetmessages(1, kvlDirPath("dmp_switch").c_str());
    std::signal(SIGTERM, on_term);
    std::signal(SIGALRM, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);

    st.seg1.assign(v::kRunSize, 0);
    st.seg2.assign(bs::kFullSize, 0);
    st.block.assign(kBlockBuffer, 0);
    sm1 = st.seg1.data();
    this_process->sm2 = st.seg2.data();
    std::string block;
    if (int status = 0; !read_start_blocks(block, status)) return status;
    auto words = rstart::fix_args(block);
    if (words.empty()) return exitcode::bad_start;
    // A labelling run's words end with the labelling word, as the engine's
    // command line does.
    const bool label_run = words.size() > 1 && words.back() == kLabellingWord;
    if (label_run) words.pop_back();
    const int drive = std::clamp(std::atoi(words[0].c_str()), 0, 31);
    v::remote_half.set(sm1, 2);
    Command cmd;
    cmd.argv = std::move(words);
    cmd.install_dir = kvlDir;
    cmd.mainpid = static_cast<std::int32_t>(getpid());
    cmd.apply_signals = false;
    cmd.refuse_unbuilt = false;
    cmd.labelling = label_run;
    (void)process_cmd(layout::Bytes(sm1, v::kRunSize), cmd);
    v::remote_half.set(sm1, 2);
    v::labelling.set(sm1, label_run ? 1 : 0);
    v::start_time.set(sm1, now32());
    bs::drive.set(this_process->sm2, drive);
    bs::device_name.set(this_process->sm2, v::unit_device(sm1, static_cast<std::size_t>(drive)));
    bs::buffer_size.set(this_process->sm2, v::buffer_size.get(sm1));
    bs::remote_socket.set(this_process->sm2, kConn);
    set_fd(-1);
    rdev::raise_buffer(kConn, SO_RCVBUF, window_buffer(kDataWindow, v::buffer_size.get(sm1)));
    rdev::no_delay(kConn);
    // The blocks of a window come off the connection while the one before
    // goes onto the device.
    st.input = new rdev::Intake(kConn, static_cast<std::size_t>(window_buffer(kDataWindow, v::buffer_size.get(sm1))));
    send_device_info();
    serve_drive();
    return exitcode::done;
}

}  // namespace qor::ddev
