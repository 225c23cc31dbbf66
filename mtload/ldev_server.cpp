#include "mtload/ldev_server.h"

#include "common/catalog.h"
#include "common/device.h"
#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/peer.h"
#include "common/rdev.h"
#include "common/remote_start.h"
#include "common/runctl.h"
#include "mtload/format_detect.h"
#include "mtload/ld_cmd.h"
#include "engine/load_sm1.h"
#include "mtload/rdev_load.h"
#include "mtload/volume.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::ldev {

namespace {

namespace L = qor::load_sm1;
namespace vol = qor::restore::vol;
using qor::restore::DetectInput;
using qor::restore::Detection;
using qor::restore::detect_format;
using rdev::reply;

constexpr int kConn = 0;
constexpr std::size_t kArgumentMax = 32767;
constexpr std::size_t kPathField = 256;  // with its zero byte
constexpr std::size_t kDetectSkip = 1024;

struct State {
    std::vector<std::uint8_t> seg;
    std::vector<std::uint8_t> buf;
    int fd = -1;
    bool first_read = true;  // the next read is the first of the run's input
    bool fresh = true;       // just moved to another tape file
    int files_passed = 0;
    // A read ended the data or failed: the client, which keeps several
    // read requests in flight, sent the ones behind it before it saw that
    // reply.  They are answered without reading (the place stays where the
    // reply said), up to its next request of another kind.
    bool stopped = false;
};
State st;

std::int32_t get(const L::I32& f) { return f.get(st.seg.data()); }
void set(const L::I32& f, std::int32_t v) { f.set(st.seg.data(), v); }
std::string path() { return std::string(L::device_path.get(st.seg.data())); }
bool is_tape() { return get(L::device_is_tape) == 1; }
bool floppy() { return get(L::devtype) == vol::devtype_floppy; }
std::int32_t block_size() { return get(L::tapeblock) > 0 ? get(L::tapeblock) : 32768; }

void log_line(std::string_view text) { kvl_log_line_to("rqloadsrv.log", text, 1); }

vol::TapeCtl ctl() { return {}; }

vol::DumpQuery query() {
    vol::DumpQuery q;
    q.name = std::string(L::identifier_name.get(st.seg.data()));
    q.identifier = get(L::identifier_number);
    // The tape is placed at the dump itself even when its index is read
    // from the volume: the client finds the copy behind it.
    q.ontape = false;
    q.block_size = block_size();
    return q;
}

void set_fd(int fd) {
    st.fd = fd;
    set(L::device_fd, fd);
}

// Finishes the volume: a tape is rewound when the switches ask for it (or
// `rewind` does), the device is closed.
void finish_volume(bool rewind) {
    if (st.fd < 0) return;
    if (rewind || get(L::rewind_at_end) == 1) (void)vol::kvlrewind(st.fd, is_tape() && !floppy(), ctl());
    (void)dev::dev_close(st.fd);
    set_fd(-1);
}

[[noreturn]] void finish(int code) {
    finish_volume(false);
    std::exit(code);
}

void on_signal(int sig) {
    std::signal(sig, SIG_IGN);
    _exit(sig == 0 ? -1 : sig);
}

void send(const rdev::Reply& r, int failure, std::span<const std::uint8_t> data = {}) {
    if (!rdev::send_reply(kConn, r, data)) finish(failure);
}

// The blocks of a disk volume go from the file to the connection without a
// copy in the server: spliced from the file into a pipe, which tells how
// much there was as a read does, and from there behind their reply.  Off
// for the rest of the run when the system cannot splice the volume.
class Passage {
public:
    // Whether blocks of the open input may pass.
    bool usable(int fd) {
        if (off_ || fd < 0 || dev::dev_is_simulated(fd)) return false;
        if (in_ < 0) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) {
                off_ = true;
                return false;
            }
            out_ = p[0];
            in_ = p[1];
        }
        return true;
    }
    // Up to `n` bytes of the input into the pipe: their count, 0 at the end,
    // -1 with errno, as read() answers; `unusable` when nothing could be
    // spliced at all (the block is read instead).  The pipe must hold the
    // whole block, since nothing drains it before the block is in: one it
    // cannot be made to hold is read instead.
    ssize_t take(int fd, std::size_t n, bool& unusable) {
        unusable = !holds(n);
        if (unusable) return -1;
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::splice(fd, nullptr, in_, nullptr, n - got, SPLICE_F_MOVE);
            if (r < 0 && qor::retry_interrupted()) continue;
            if (r < 0 && got == 0 && (errno == EINVAL || errno == ENOSYS)) {
                off_ = unusable = true;
                return -1;
            }
            if (r <= 0) return got > 0 ? static_cast<ssize_t>(got) : r;
            got += static_cast<std::size_t>(r);
        }
        return static_cast<ssize_t>(got);
    }
    // The reply and the `count` bytes in the pipe behind it; false when the
    // connection broke (no SIGPIPE: that ends the server with its own
    // status).
    bool give(int sock, const rdev::Reply& r, std::size_t count) {
        std::uint8_t head[rdev::kReplySize];
        rdev::put_reply(head, r);
        if (!send_all(sock, head)) return false;
        sigset_t pipe_signal, before;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        (void)pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
        bool ok = true;
        while (ok && count > 0) {
            const ssize_t n = ::splice(out_, nullptr, sock, nullptr, count, SPLICE_F_MOVE);
            if (n < 0 && qor::retry_interrupted()) continue;
            ok = n > 0;
            if (ok) count -= static_cast<std::size_t>(n);
        }
        if (!ok && errno == EPIPE) {
            const timespec now{};
            (void)sigtimedwait(&pipe_signal, nullptr, &now);
        }
        (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return ok;
    }

private:
    bool holds(std::size_t n) {
        if (n <= capacity_) return true;
        const int got = ::fcntl(in_, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(n, INT32_MAX)));
        if (got > 0) capacity_ = static_cast<std::size_t>(got);
        return n <= capacity_;
    }
    static bool send_all(int sock, std::span<const std::uint8_t> b) {
        while (!b.empty()) {
            const ssize_t n = ::send(sock, b.data(), b.size(), MSG_NOSIGNAL | MSG_MORE);
            if (n < 0 && qor::retry_interrupted()) continue;
            if (n <= 0) return false;
            b = b.subspan(static_cast<std::size_t>(n));
        }
        return true;
    }
    int in_ = -1, out_ = -1;
    std::size_t capacity_ = 0;  // what the pipe holds, as far as it is known
    bool off_ = false;
};
Passage passage;

rdev::Request next_request(int failure) {
    rdev::Request r;
    if (!rdev::read_request(kConn, r)) finish(failure);
    return r;
}

// A path of `length` bytes from the client (no zero byte), at most the path
// field.
std::string read_path(std::int32_t length, int failure) {
    if (length <= 0 || static_cast<std::size_t>(length) >= kPathField) finish(failure);
    std::string p(static_cast<std::size_t>(length), '\0');
    if (!rdev::read_bytes(kConn, std::span(reinterpret_cast<std::uint8_t*>(p.data()), p.size()))) finish(failure);
    return p;
}

// Whether a name may be read as a volume: a device of the device layer or
// a regular file, never a symbolic link.
bool usable(const std::string& name, bool& plain) {
    std::int32_t devtype = get(L::devtype);
    plain = vol::classify(name, -1, devtype) == 0;
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    struct stat s {};
    if (::lstat(name.c_str(), &s) == 0) {
        if (S_ISLNK(s.st_mode) && plain) return false;
        if (S_ISREG(s.st_mode)) {
            plain = true;
            return true;
        }
        if (S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode)) {
            plain = false;
            return true;
        }
        if (plain) return false;
    }
    if (plain) return false;
    const int fd = dev::dev_open(name.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    (void)dev::dev_close(fd);
    return true;
}

// A drive is busy for a moment while the server of the run before lets go
// of it (its client may end before it has closed the drive): a busy drive
// is tried again for a few seconds before the open counts as failed.  A
// stop ends the server in the wait as anywhere.
int open_input(const std::string& name, bool plain) {
    constexpr int kBusyTries = 50;
    constexpr useconds_t kBusyPause = 100000;
    for (int tries = 0;; ++tries) {
        const int fd = dev::dev_open(name.c_str(), plain ? (O_RDONLY | O_NOFOLLOW) : O_RDONLY);
        if (fd >= 0 || plain || errno != EBUSY || tries == kBusyTries) return fd;
        ::usleep(kBusyPause);
    }
}

// Opens and places the named input and sends the open reply.  0 opened,
// -1 not (after its reply), or the exit status when the reply of a success
// could not be sent.
int rtapefile(const std::string& name) {
    L::device_path.set(st.seg.data(), name);
    std::int32_t devtype = get(L::devtype);
    set(L::device_is_tape, vol::classify(name, get(L::device_is_tape), devtype));
    set(L::devtype, devtype);
    auto answer = [&](std::int32_t code) {
        if (!rdev::send_reply(kConn, reply(0, code, is_tape() ? 1 : 0))) {
            if (code == openrc::ok) return exitcode::open_reply;
            finish(exitcode::open_reply);
        }
        return code == openrc::ok ? 0 : -1;
    };
    if (!is_tape()) {
        struct stat s {};
        if (::lstat(name.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) return answer(openrc::directory);
        if (::lstat(name.c_str(), &s) == 0 && !S_ISREG(s.st_mode) && !S_ISCHR(s.st_mode) && !S_ISBLK(s.st_mode))
            return answer(openrc::failed);
        const int fd = open_input(name, true);
        if (fd < 0)
            return answer(errno == ENOENT ? openrc::not_found : errno == EACCES ? openrc::denied : openrc::failed);
        set_fd(fd);
        return answer(openrc::ok);
    }
    std::int32_t tfile = get(L::position_file);
    vol::DumpQuery q = query();
    if ((!q.name.empty() || q.identifier > 0) && tfile == 0) tfile = -1;
    const int fd = open_input(name, false);
    if (fd < 0) return answer(openrc::failed);
    set_fd(fd);
    if (floppy()) return answer(openrc::ok);
    // A dump sought beyond this volume would need a volume change while the
    // client waits for this reply: it counts as not found here.
    const int r = vol::tpe_fle_pos(fd, tfile, false, q, ctl());
    set(L::identifier_number, q.identifier);
    if (r < 0) {
        finish_volume(false);
        return answer(openrc::positioning);
    }
    if (r > 0) set(L::position_file, r);
    return answer(openrc::ok);
}

// Whether the first block of a mounted tape starts a volume of this
// system; which stream and volume it is, the client judges.
std::int32_t chkvolume() {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(block_size()));
    const ssize_t n = dev::dev_read(st.fd, b.data(), b.size());
    const std::int32_t type = n >= 8 ? layout::get_bei32(b.data()) : 0;
    return type == 1 || type == 10 ? 0 : 1;
}

// The server's half of the mount exchange: the client names devices until
// one opens and is accepted.  `finish_first` (request 7) finishes the
// mounted volume first.
void nextvolume(bool finish_first) {
    bool finishing = finish_first;
    for (;;) {
        if (finishing) finish_volume(get(L::devtype) == 3);
        finishing = true;
        if (st.fd >= 0) finish_volume(false);
        const rdev::Request r = next_request(exitcode::change_request);
        if (r.code != op::mount) {
            log_line("rnextvolume: assertion 199 failed -- bad message");
            finish(exitcode::bad_message);
        }
        const std::string name = read_path(r.value, exitcode::change_path);
        bool plain = false;
        if (!usable(name, plain)) {
            send(reply(code::unusable), exitcode::unusable_reply);
            finishing = false;
            continue;
        }
        set(L::position_file, 0);
        set(L::position_block, 0);
        int fd = open_input(name, plain);
        if (fd < 0) fd = open_input(name, plain);
        const int err = fd < 0 ? errno : 0;
        send(reply(code::opened, err, plain ? 1 : 0), exitcode::opened_reply);
        if (fd < 0) {
            finishing = false;
            continue;
        }
        L::device_path.set(st.seg.data(), name);
        set_fd(fd);
        set(L::device_is_tape, plain ? 0 : 1);
        (void)vol::kvlrewind(fd, !plain && !floppy(), ctl());
        const std::int32_t f = get(L::tapeformat);
        if (!plain && (f == fmt_native || f == fmt_fbackup)) {
            const std::int32_t result = chkvolume();
            send(reply(code::checked, result), exitcode::checked_reply);
            if (result != 0) continue;
            (void)vol::kvlrewind(fd, !floppy(), ctl());
        }
        set(L::position_volume, get(L::position_volume) + 1);
        st.fresh = true;
        return;
    }
}

// Opens the path again and places it where the failed read was.
bool reopen_at_place() {
    const std::string name = path();
    finish_volume(false);
    const int fd = open_input(name, !is_tape());
    if (fd < 0) return false;
    set_fd(fd);
    if (!is_tape() || floppy()) return true;
    vol::DumpQuery q = query();
    // From the start of the tape file: a no-rewind drive keeps the place the
    // failure left it at.
    if (vol::tpe_fle_pos(fd, get(L::position_file), false, q, ctl()) < 0) return false;
    // The current block counts blocks, and a record may hold several: the
    // records are measured on the way, and the place is a record's start.
    vol::Passed passed;
    return vol::pass_blocks(fd, get(L::position_block), block_size(), st.buf.size(), dev::dev_fixed_block(fd) > 0,
                            passed, ctl()) == 0;
}

void harderror(int err) {
    const rdev::Request r = next_request(exitcode::hard_request);
    if (r.code == op::next_volume) return;
    if (r.code != op::retry) {
        log_line("harderror: the client's answer is not retry or next volume");
        finish(exitcode::bad_answer);
    }
    // Only an input/output error is worth a new open; after another error
    // the client simply reads again.
    if ((err == EIO || err == ENOLCK || err == EL3HLT) && !reopen_at_place()) {
        send(reply(code::reopen_failed, rdev::wire_error(errno ? errno : EIO)), exitcode::hard_reply_failed);
        return;
    }
    send(reply(code::reopened, 0), exitcode::hard_reply_ok);
}

std::int32_t detected(std::span<const std::uint8_t> block) {
    DetectInput in;
    in.block = block;
    in.tape_block = block_size();
    in.cpio_order = get(L::byte_order);
    const Detection d = detect_format(in);
    if (!d.recognised || d.skip_label) return L::fmt_unknown;
    return d.code < 1 ? fmt_native : d.code;
}

// A read that ended the data or failed: the reads behind it are not made.
void stop_reading(const rdev::Reply& r, int failure) {
    send(r, failure);
    st.stopped = true;
}

void read_request(std::int32_t asked, int& last_err) {
    // More than the read buffer holds is not a request of this protocol.
    if (asked < 0 || static_cast<std::size_t>(asked) > st.buf.size()) finish(exitcode::request);
    if (st.stopped) {
        send(reply(code::error, ECANCELED, get(L::position_file), get(L::position_block), -1), exitcode::error_write);
        return;
    }
    const auto n = static_cast<std::size_t>(asked);
    for (;;) {
        errno = 0;
        const bool first = st.first_read;
        // Only the first block is looked at here: the others may pass.
        bool spliced = !first && !is_tape() && passage.usable(st.fd), unusable = false;
        ssize_t r = spliced ? passage.take(st.fd, n, unusable) : -1;
        if (unusable) spliced = false;
        if (!spliced) r = st.fd >= 0 ? dev::dev_read(st.fd, st.buf.data(), n) : (errno = EBADF, -1);
        const int err = r < 0 ? errno : 0;
        last_err = err;
        if (r > 0) L::bytes_read.set(st.seg.data(), L::bytes_read.get(st.seg.data()) + static_cast<double>(r));
        if (first && ((r < 0 && err == EIO) || (r == 0 && err == 0))) {
            stop_reading(reply(code::empty_volume, err, get(L::position_file), get(L::position_block), static_cast<std::int32_t>(r)),
                 exitcode::end_write);
            return;
        }
        std::size_t skip = 0;
        if (first && r > 0) {
            std::int32_t f = detected(std::span(st.buf.data(), static_cast<std::size_t>(r)));
            if (f == L::fmt_unknown && !is_tape() && static_cast<std::size_t>(r) > kDetectSkip) {
                skip = kDetectSkip;
                f = detected(std::span(st.buf.data() + skip, static_cast<std::size_t>(r) - skip));
            }
            if (f == L::fmt_unknown && is_tape()) {
                // Not a volume of a known format: the next tape file.
                set(L::position_file, get(L::position_file) + 1);
                set(L::position_block, 0);
                if (vol::nxt_n_file(st.fd, 0, ctl()) != 0) {
                    stop_reading(reply(code::error, rdev::wire_error(errno ? errno : EIO), get(L::position_file), 0, -1),
                                 exitcode::error_write);
                    return;
                }
                ++st.files_passed;
                st.fresh = true;
                continue;
            }
            st.first_read = false;
            const std::int32_t given = get(L::tapeformat);
            if (given == L::fmt_unknown || given == fmt_label || given < 1)
                set(L::tapeformat, f == L::fmt_unknown ? fmt_native : f);
        }
        if (r > 0) {
            st.fresh = false;
            const auto count = static_cast<std::size_t>(r) - skip;
            const rdev::Reply answer =
                reply(code::data, 0, get(L::position_file), get(L::position_block), static_cast<std::int32_t>(count));
            if (spliced && !passage.give(kConn, answer, count)) finish(exitcode::data_write);
            if (!spliced) send(answer, exitcode::data_write, std::span(st.buf.data() + skip, count));
            set(L::position_block, get(L::position_block) + static_cast<std::int32_t>(r) / block_size());
            return;
        }
        if (r == 0 && is_tape() && !floppy() && !st.fresh && get(L::partition) != L::partition_input) {
            // A file mark between tape files of the dump: read on in the next.
            set(L::position_file, get(L::position_file) + 1);
            set(L::position_block, 0);
            ++st.files_passed;
            st.fresh = true;
            continue;
        }
        if (r == 0 || err == ENXIO || err == ENOSPC) {
            finish_volume(false);
            stop_reading(reply(r == 0 ? code::data : code::error, err, get(L::position_file), get(L::position_block),
                       static_cast<std::int32_t>(r)),
                 exitcode::end_write);
            return;
        }
        stop_reading(reply(code::error, err, get(L::position_file), get(L::position_block), -1), exitcode::error_write);
        return;
    }
}

// Places the open input at block `block` of tape file `file` (a disk file at
// that block's byte).  Blocks count from the start of their tape file, the
// start-of-tape block of a later volume included.  On a tape whose records
// hold several blocks the record holding it is read next, and the block it
// begins at becomes the current block, which the first read's reply names.
bool place_at(std::int32_t file, std::int32_t block) {
    if (!is_tape() || floppy()) {
        set(L::position_block, block);
        return dev::dev_lseek(st.fd, static_cast<off_t>(block) * block_size(), SEEK_SET) >= 0;
    }
    vol::DumpQuery q = query();
    const std::int32_t from = std::max(file, 0);
    if (vol::tpe_fle_pos(st.fd, from, false, q, ctl()) < 0) return false;
    set(L::position_file, from);
    vol::Passed passed;
    const std::int64_t skip =
        vol::pass_blocks(st.fd, block, block_size(), st.buf.size(), dev::dev_fixed_block(st.fd) > 0, passed, ctl());
    if (skip < 0) return false;
    set(L::position_block, block - static_cast<std::int32_t>(skip / block_size()));
    return true;
}

// Request 20: the input again at a place the client names.
void reopen_at(std::int32_t length) {
    const std::string name = read_path(length, exitcode::reopen_path);
    std::int32_t pos[4];
    if (!rdev::read_words(kConn, pos)) finish(exitcode::reopen_position);
    set(L::position_volume, pos[0]);
    set(L::want_file, pos[1]);
    set(L::want_block, pos[2]);
    set(L::want_offset, pos[3]);
    set(L::position_block, pos[2]);
    if (st.fd < 0 || name != path()) {
        finish_volume(true);
        bool plain = false;
        const bool ok = usable(name, plain);
        L::device_path.set(st.seg.data(), name);
        set(L::device_is_tape, plain ? 0 : 1);
        int fd = ok ? open_input(name, plain) : -1;
        if (fd < 0 && ok) {
            ::sleep(1);
            fd = open_input(name, plain);
        }
        set_fd(fd);
    }
    if (st.fd < 0 || pos[2] == -1) return;
    // A place that cannot be reached gives no data from another one: the
    // next read reports the failure.
    if (!place_at(pos[1], pos[2])) finish_volume(false);
    // The input resumes inside a dump, which only an index can place: its
    // first block is no volume start to recognise, and the dump is native.
    st.first_read = false;
    const std::int32_t given = get(L::tapeformat);
    if (given == L::fmt_unknown || given == fmt_label || given < 1) set(L::tapeformat, fmt_native);
    st.fresh = true;
}

// The text of request 21: the device name, a zero byte and the slot.
std::string read_name(std::int32_t length, int failure) {
    if (length <= 0 || static_cast<std::size_t>(length) > kPathField + 16) finish(failure);
    std::string t(static_cast<std::size_t>(length), '\0');
    if (!rdev::read_bytes(kConn, std::span(reinterpret_cast<std::uint8_t*>(t.data()), t.size()))) finish(failure);
    const auto nul = t.find('\0');
    std::string name = t.substr(0, nul);
    if (name.size() >= kPathField) finish(failure);
    if (nul != std::string::npos && nul + 1 < t.size()) set(L::stacker_slot_to_load, std::atoi(t.c_str() + nul + 1));
    return name;
}

// The requests that are not reads (any other code reads).
bool is_request(std::int32_t code) {
    return code == op::end_of_volume || code == op::hard_error || code == op::close || code == op::reopen ||
           code == op::name;
}

[[noreturn]] void request_loop() {
    int last_err = 0;
    for (;;) {
        const rdev::Request r = next_request(exitcode::request);
        if (is_request(r.code)) st.stopped = false;
        switch (r.code) {
        case op::end_of_volume: nextvolume(true); break;
        case op::hard_error: harderror(last_err); break;
        case op::close: finish_volume(true); break;
        case op::reopen: reopen_at(r.value); break;
        case op::name: {
            finish_volume(true);
            const std::string name = read_name(r.value, exitcode::name_text);
            if (int rc = rtapefile(name); rc > 0) finish(rc);
            else if (rc == 0) finish_volume(true);
            break;
        }
        default: read_request(r.value, last_err); break;
        }
    }
}

// The handshake: which device, opened how.  Returns when the device is open.
void handshake() {
    const rdev::Request h = next_request(exitcode::handshake);
    if (!rdev::send_reply(kConn, reply(kServerLevel, h.value))) finish(exitcode::handshake_reply);
    if (h.code == op::open_later) {
        rdev::Request r;
        if (!rdev::read_request(kConn, r)) finish(exitcode::after_72_short);
        if (r.code != op::first_name) finish(exitcode::after_72_not_73);
        for (;;) {
            if (!rdev::read_request(kConn, r) || r.code != op::name) finish(exitcode::naming_request);
            const std::string name = read_name(r.value, exitcode::naming_text);
            const int rc = rtapefile(name);
            if (rc > 0) finish(rc);
            if (rc == 0) return;
        }
    }
    if (h.code == op::open_file) {
        rdev::Request r;
        if (!rdev::read_request(kConn, r)) finish(exitcode::after_77_short);
        if (r.code != op::file_path) finish(exitcode::after_77_not_78);
        const std::string name = read_path(r.value, exitcode::file_path);
        set(L::device_is_tape, 0);
        const int rc = rtapefile(name);
        if (rc != 0) finish(rc);
        return;
    }
    const int rc = rtapefile(path());
    if (rc != 0) finish(rc);
}

}  // namespace

int serve() {
    std::signal(SIGPIPE, on_signal);
    std::signal(SIGTERM, on_signal);
    set_output_flavour(restore_output_flavour());
    if (int st = rdev::begin_device_server(kLoadDeviceService, "rqloadsrv.log", exitcode::peer_refused); st != 0) return st;
    msg = msggetmessages(1, kvlDirPath("cmd_switch").c_str());
    swtch = msggetmessages(1, kvlDirPath("ld_switch").c_str());
    std::signal(SIGALRM, SIG_IGN);

    bool too_long = false;
    const auto block = rdev::read_block(kConn, kArgumentMax + 1, too_long);
    if (!block) return exitcode::bad_start;
    st.seg.assign(L::run_size, 0);
    ld::SwitchState sw;
    sw.seg = layout::Bytes(st.seg.data(), st.seg.size());
    sw.mainpid = static_cast<std::int32_t>(getpid());
    set(L::remote_mode, 2);
    auto words = rstart::fix_args(*block);
    if (words.empty()) words.emplace_back("qorltape");
    ld::Args args(words.begin(), words.end());
    ld::CmdSetup setup;
    setup.install_dir = kvlDir;
    setup.refuse_unbuilt = false;
    std::vector<std::string> templates;
    (void)ld::process_cmd(sw, args, setup, templates);
    set(L::remote_mode, 2);
    set(L::remotedevice_flag, 0);
    set(L::remotehost_flag, 0);
    set_fd(-1);
    st.buf.assign(static_cast<std::size_t>(std::max(kReadMin, get(L::progbuffer))), 0);
    rdev::no_delay(kConn);
    handshake();
    if (!rdev::send_reply(kConn, reply(code::ready, block_size(), get(L::progbuffer)))) finish(exitcode::ready_write);
    request_loop();
}

}  // namespace qor::ldev
