/*
 * Simulates a tape drive on an ordinary file. A configuration line names the device and its image;
 * Drive::open locks the image and loads the position from its header, and reads, writes and mtop
 * requests then move that position and store it again, so it outlasts the process. After the
 * header come entries: a record is its length, its data and the length again, a file mark is
 * mark_tag twice, and the repeated tag lets the drive step backwards. pos_, data_before_, fileno_
 * and blkno_ describe one place and must change together. close() ends written data with a file
 * mark before any rewind.
 */
#include "common/simtape.h"

#include "common/fileio.h"
#include "common/layout.h"
#include "common/paths.h"

#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::simtape {

namespace {

constexpr char magic[8] = {'Q', 'O', 'R', 'S', 'I', 'M', 'T', '1'};

bool full_pread(int fd, void* buf, std::size_t n, std::uint64_t off) {
    // A short transfer counts as failure, so callers never work on a partly filled buffer.
    return ::pread_full(fd, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
}

bool full_pwrite(int fd, const void* buf, std::size_t n, std::uint64_t off) {
    return ::pwrite_full(fd, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
}

std::uint64_t file_size(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool to_int(std::string_view s, std::int64_t& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number: an empty value, a trailing letter as in 64k, or a value
    // beyond 64 bits is refused.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// Decides from the device name alone whether the tape keeps its position at close: /dev/nst0 and
// /dev/rmt/0n do, /dev/rmt/0 does not. parse_line takes this as the default, which a rewind or
// norewind word overrides.
bool no_rewind_name(std::string_view name) {
    auto starts = [&](std::string_view p) { return name.substr(0, p.size()) == p; };
    if (starts("/dev/n") || starts("/dev/rn")) return true;
    if (starts("/dev/rmt") && !name.empty()) {
        char c = name.back();
        return c == 'n' || c == 'N';
    }
    return false;
}

// Splits the line at blanks into device name, image path and options; a relative image path is
// taken from `base`. Options apply in order, so a later one overrides an earlier one. One bad
// option discards the whole line.
std::optional<Config> parse_line(std::string_view line, const std::string& base) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    if (words.size() < 2 || words[0].front() == '#') return std::nullopt;
    Config c;
    c.name = std::string(words[0]);
    c.image = words[1].front() == '/' ? std::string(words[1]) : base + "/" + std::string(words[1]);
    c.rewind_on_close = !no_rewind_name(c.name);
    for (std::size_t k = 2; k < words.size(); ++k) {
        std::string_view w = words[k];
        std::string_view key = w.substr(0, w.find('='));
        std::string_view val = w.find('=') == std::string_view::npos ? "" : w.substr(w.find('=') + 1);
        std::int64_t v = 0;
        // A bad number makes the condition false and the chain runs on to the final else, so
        // block=0 rejects the line rather than selecting variable-length records. A capacity of 0
        // is accepted.
        if (key == "block" && to_int(val, v) && v > 0) {
            c.block = static_cast<std::uint32_t>(v);
        } else if (key == "capacity" && to_int(val, v) && v >= 0) {
            c.capacity = v;
        } else if (key == "eom") {
            if (val == "enospc") c.eom = EomAnswer::enospc;
            else if (val == "enxio") c.eom = EomAnswer::enxio;
            else if (val == "zero") c.eom = EomAnswer::zero;
            else return std::nullopt;
        } else if (key == "protect") {
            c.protect = true;
        } else if (key == "rewind") {
            c.rewind_on_close = true;
        } else if (key == "norewind") {
            c.rewind_on_close = false;
        } else if (key == "eio") {
            // B, F:B or F:B:N
            std::vector<std::int64_t> parts;
            for (std::string_view rest = val;;) {
                auto colon = rest.find(':');
                std::int64_t x = 0;
                // substr with npos takes the rest of the text, so the last part needs no separate
                // handling; an empty part, as in 2::3, fails the conversion.
                if (!to_int(rest.substr(0, colon), x) || x < 0 || x > INT32_MAX) return std::nullopt;
                parts.push_back(x);
                if (colon == std::string_view::npos) break;
                rest = rest.substr(colon + 1);
            }
            if (parts.size() > 3) return std::nullopt;
            // A lone block number is put in file 0: eio=5 gives file 0, block 5 and eio_times -1,
            // while eio=2:7:3 gives file 2, block 7 and eio_times 3.
            if (parts.size() == 1) parts.insert(parts.begin(), 0);
            c.eio_file = static_cast<std::int32_t>(parts[0]);
            c.eio_block = static_cast<std::int32_t>(parts[1]);
            c.eio_times = parts.size() == 3 ? static_cast<std::int32_t>(parts[2]) : -1;
        } else {
            return std::nullopt;
        }
    }
    return c;
}

std::optional<Config> lookup(std::string_view name) {
    char buf[kvl_path_size];
    get_path(buf);
    std::string dir = buf;
    std::ifstream in(dir + "/simtape");
    std::string line;
    // The first valid line for the name wins. Comments and malformed lines give no value and are
    // skipped, so a later line for the same device can still match.
    while (std::getline(in, line)) {
        auto c = parse_line(line, dir);
        if (c && c->name == name) return c;
    }
    return std::nullopt;
}

std::optional<Drive> Drive::open(const Config& cfg, int flags) {
    bool wants_write = (flags & O_ACCMODE) != O_RDONLY;
    if (wants_write && cfg.protect) {
        errno = EACCES;
        return std::nullopt;
    }
    // A protected medium's image is still opened read-write: the position is
    // kept in it.
    int fd = ::open(cfg.image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    // The lock belongs to this open of the file, so a second open of the same image gets EBUSY,
    // even within one process. It lasts until the descriptor is closed, which keeps two drives
    // from overwriting each other's position.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        errno = e;
        return std::nullopt;
    }
    Drive d(cfg, fd, wants_write);
    if (!d.load_state()) {
        ::close(fd);
        // Without this the destructor would run close(), which would write a header to a file just
        // found not to be an image, through a descriptor already closed.
        d.fd_ = -1;
        errno = EIO;
        return std::nullopt;
    }
    return d;
}

Drive::Drive(Drive&& o) noexcept
    : cfg_(std::move(o.cfg_)), fd_(o.fd_), writable_(o.writable_), last_write_(o.last_write_),
      offline_(o.offline_), at_mark_(o.at_mark_), pos_(o.pos_), data_before_(o.data_before_),
      fileno_(o.fileno_), blkno_(o.blkno_), failures_(o.failures_) {
    // The moved-from drive must not own the descriptor any more; otherwise its destructor would
    // rewind, save and close the image under the new owner.
    o.fd_ = -1;
}

Drive::~Drive() {
    if (fd_ >= 0) close();
}

bool Drive::load_state() {
    std::uint8_t h[header_size];
    // An empty file is a new tape: it gets a header at once, positioned at the start.
    if (file_size(fd_) == 0) {
        rewind_state();
        return save_state();
    }
    if (!full_pread(fd_, h, sizeof h, 0) || std::memcmp(h, magic, sizeof magic) != 0) return false;
    pos_ = layout::load<std::uint64_t, layout::Order::big>(h + 8);
    data_before_ = layout::load<std::uint64_t, layout::Order::big>(h + 16);
    fileno_ = layout::get_bei32(h + 24);
    blkno_ = layout::get_bei32(h + 28);
    failures_ = layout::get_bei32(h + 32);
    // A stored position inside the header or past the end of the file cannot be used, so the tape
    // starts from the beginning; the failure count just loaded is kept.
    if (pos_ < header_size || pos_ > file_size(fd_)) rewind_state();
    return true;
}

bool Drive::save_state() {
    std::uint8_t h[header_size] = {};
    std::memcpy(h, magic, sizeof magic);
    layout::store<std::uint64_t, layout::Order::big>(h + 8, pos_);
    layout::store<std::uint64_t, layout::Order::big>(h + 16, data_before_);
    layout::put_bei32(h + 24, fileno_);
    layout::put_bei32(h + 28, blkno_);
    layout::put_bei32(h + 32, failures_);
    return full_pwrite(fd_, h, sizeof h, 0);
}

// Changes only the state in memory; the caller has to follow it with save_state. failures_ is left
// alone, so the count carries on across rewinds.
void Drive::rewind_state() {
    pos_ = header_size;
    data_before_ = 0;
    fileno_ = 0;
    blkno_ = 0;
    at_mark_ = false;
}

Drive::Entry Drive::entry_at(std::uint64_t off) const {
    Entry e;
    std::uint8_t t[4];
    // The smallest entry, a mark or an empty record, takes 8 bytes; with fewer left, this is the
    // end of the recorded data.
    if (off + 8 > file_size(fd_) || !full_pread(fd_, t, 4, off)) {
        e.eod = true;
        return e;
    }
    std::uint32_t tag = layout::get_be32(t);
    if (tag == mark_tag) e.mark = true;
    else e.len = tag;
    return e;
}

bool Drive::entry_before(std::uint64_t off, Entry& e) const {
    std::uint8_t t[4];
    // Reads the closing tag, the 4 bytes before `off`. False means that no whole entry fits
    // between the header and `off`, which is how the backward moves recognise the start of the
    // tape.
    if (off < header_size + 8 || !full_pread(fd_, t, 4, off - 4)) return false;
    std::uint32_t tag = layout::get_be32(t);
    e = Entry{};
    if (tag == mark_tag) e.mark = true;
    else e.len = tag;
    return true;
}

// Reads the entry at the position and steps over it. A file mark and the end of data both return
// 0, but only the mark moves the position, so reading on after a mark enters the next file while
// reading at the end keeps giving 0.
ssize_t Drive::read_record(std::uint8_t* p, std::size_t n) {
    Entry e = entry_at(pos_);
    if (e.eod) return 0;
    if (e.mark) {
        pos_ += 8;
        ++fileno_;
        blkno_ = 0;
        at_mark_ = true;
        return 0;
    }
    at_mark_ = false;
    if (fail_now()) {
        // The drive has passed the damaged record.
        pos_ += 8 + e.len;
        data_before_ += e.len;
        ++blkno_;
        errno = EIO;
        return -1;
    }
    // The position stays put, so the same record can be read again with a larger buffer.
    if (e.len > n) {
        errno = ENOMEM;  // the driver's answer to a buffer smaller than the record
        return -1;
    }
    if (!full_pread(fd_, p, e.len, pos_ + 4)) {
        errno = EIO;
        return -1;
    }
    // The 8 bytes are the two length tags: a 100-byte record moves pos_ by 108 but data_before_ by
    // 100, as only data counts against the capacity.
    pos_ += 8 + e.len;
    data_before_ += e.len;
    ++blkno_;
    return static_cast<ssize_t>(e.len);
}

// Moves a fixed-block transfer of n bytes one block at a time; the first
// block's failure is the call's result, a later one ends the transfer short.
template <class One, class Stop>
static ssize_t in_blocks(std::size_t n, std::uint32_t block, One one, Stop stop_before) {
    if (n % block != 0) {
        errno = EINVAL;
        return -1;
    }
    std::size_t done = 0;
    while (done < n) {
        // The stop test looks ahead without moving. With 512-byte blocks, a 2048-byte read that
        // meets a mark after two blocks returns 1024; had read_record been called, it would have
        // stepped over the mark and the caller would never have seen it.
        if (done > 0 && stop_before()) break;
        ssize_t k = one(done);
        if (k <= 0) {
            if (done == 0) return k;
            break;
        }
        done += static_cast<std::size_t>(k);
    }
    return static_cast<ssize_t>(done);
}

ssize_t Drive::read(void* buf, std::size_t n) {
    if (offline_) {
        errno = EIO;
        return -1;
    }
    // A read after a write means that close() no longer adds a file mark.
    last_write_ = false;
    auto* p = static_cast<std::uint8_t*>(buf);
    ssize_t r;
    if (cfg_.block == 0) {
        r = read_record(p, n);
    } else {
        // A file mark or a damaged block met after some blocks ends this
        // read; the next read reports it.
        r = in_blocks(
            n, cfg_.block, [&](std::size_t at) { return read_record(p + at, cfg_.block); },
            [&] { return entry_at(pos_).mark || bad_block(); });
    }
    // The position is saved after failures too, since a damaged record has been passed; errno is
    // kept because saving may change it.
    int e = errno;
    save_state();
    errno = e;
    return r;
}

// Appends one record at the position. A simulated error or a full tape returns before the image is
// touched, so position and contents stay as they were.
ssize_t Drive::write_record(const std::uint8_t* p, std::size_t n) {
    if (fail_now()) {
        errno = EIO;
        return -1;
    }
    // Filling the tape exactly is allowed: with capacity 1000 and 900 bytes before the position, a
    // 100-byte record fits and one of 101 gets the configured end-of-medium answer. File marks are
    // not counted, so they can still be written on a full tape.
    if (cfg_.capacity >= 0 && data_before_ + n > static_cast<std::uint64_t>(cfg_.capacity)) {
        switch (cfg_.eom) {
        case EomAnswer::enospc: errno = ENOSPC; return -1;
        case EomAnswer::enxio: errno = ENXIO; return -1;
        case EomAnswer::zero: return 0;
        }
    }
    std::vector<std::uint8_t> ent(n + 8);
    layout::put_be32(ent.data(), static_cast<std::uint32_t>(n));
    if (n) std::memcpy(ent.data() + 4, p, n);
    layout::put_be32(ent.data() + 4 + n, static_cast<std::uint32_t>(n));
    // A write in mid-tape makes it the end of the recorded data.
    if (::ftruncate(fd_, static_cast<off_t>(pos_)) != 0 || !full_pwrite(fd_, ent.data(), ent.size(), pos_)) {
        errno = EIO;
        return -1;
    }
    pos_ += ent.size();
    data_before_ += n;
    ++blkno_;
    return static_cast<ssize_t>(n);
}

ssize_t Drive::write(const void* buf, std::size_t n) {
    if (offline_) {
        errno = EIO;
        return -1;
    }
    if (!writable_) {
        errno = EBADF;
        return -1;
    }
    if (n == 0) return 0;
    at_mark_ = false;
    auto* p = static_cast<const std::uint8_t*>(buf);
    ssize_t r;
    if (cfg_.block == 0) {
        r = write_record(p, n);
    } else {
        r = in_blocks(
            n, cfg_.block, [&](std::size_t at) { return write_record(p + at, cfg_.block); }, [] { return false; });
    }
    // Only a write that stored something obliges close() to add a file mark.
    if (r > 0) last_write_ = true;
    int e = errno;
    save_state();
    errno = e;
    return r;
}

int Drive::write_marks(int n) {
    if (!writable_) {
        errno = cfg_.protect ? EACCES : EBADF;
        return -1;
    }
    // Marks written in mid-tape also discard all that followed; a count of 0 cuts the tape at the
    // position without adding a mark.
    if (::ftruncate(fd_, static_cast<off_t>(pos_)) != 0) return -1;
    for (int i = 0; i < n; ++i) {
        std::uint8_t ent[8];
        layout::put_be32(ent, mark_tag);
        layout::put_be32(ent + 4, mark_tag);
        if (!full_pwrite(fd_, ent, 8, pos_)) {
            errno = EIO;
            return -1;
        }
        pos_ += 8;
        ++fileno_;
        blkno_ = 0;
    }
    at_mark_ = n > 0;
    return 0;
}

// Moves forward past n file marks, ending at the first record after the last one. If the data ends
// first, the position stays at the end of the data and the call fails with EIO.
int Drive::space_files(int n) {
    for (int i = 0; i < n; ++i) {
        for (;;) {
            Entry e = entry_at(pos_);
            if (e.eod) {
                errno = EIO;
                return -1;
            }
            pos_ += 8 + (e.mark ? 0 : e.len);
            if (e.mark) break;
            data_before_ += e.len;
        }
        ++fileno_;
        blkno_ = 0;
        at_mark_ = true;
    }
    return 0;
}

// Moves back over n file marks and stops on the near side of the last one, at the end of the file
// it closes. Meeting the start of the tape first leaves the tape rewound and gives EIO.
int Drive::back_files(int n) {
    for (int i = 0; i < n; ++i) {
        for (;;) {
            Entry e;
            if (!entry_before(pos_, e)) {
                rewind_state();
                errno = EIO;
                return -1;
            }
            pos_ -= 8 + (e.mark ? 0 : e.len);
            if (e.mark) break;
            data_before_ -= e.len;
        }
        --fileno_;
    }
    // Now just before a file mark: the block number is the records of the
    // file that mark ends.
    blkno_ = 0;
    // Entries carry no block number, so it is counted back to the previous mark or the start.
    // Going back one mark from file 1, block 2, when file 0 holds three records, gives file 0,
    // block 3.
    for (std::uint64_t off = pos_;;) {
        Entry e;
        if (!entry_before(off, e) || e.mark) break;
        off -= 8 + e.len;
        ++blkno_;
    }
    at_mark_ = false;
    return 0;
}

int Drive::space_records(int n) {
    for (int i = 0; i < n; ++i) {
        Entry e = entry_at(pos_);
        // Record spacing does not cross a file mark: it stops in front of it with EIO, keeping the
        // records already passed.
        if (e.eod || e.mark) {
            errno = EIO;
            return -1;
        }
        pos_ += 8 + e.len;
        data_before_ += e.len;
        ++blkno_;
    }
    at_mark_ = false;
    return 0;
}

int Drive::back_records(int n) {
    for (int i = 0; i < n; ++i) {
        Entry e;
        // Going backwards, the start of the tape and a file mark both stop the move, so blkno_
        // never has to be worked out for another file.
        if (!entry_before(pos_, e) || e.mark) {
            errno = EIO;
            return -1;
        }
        pos_ -= 8 + e.len;
        data_before_ -= e.len;
        --blkno_;
    }
    at_mark_ = false;
    return 0;
}

int Drive::op(const mtop& req) {
    // After MTOFFL only a no-op or a rewind is accepted.
    if (offline_ && req.mt_op != MTNOP && req.mt_op != MTREW) {
        errno = EIO;
        return -1;
    }
    if (req.mt_count < 0) {
        errno = EINVAL;
        return -1;
    }
    int r = 0;
    // Cleared before the request runs, so an explicit MTWEOF is not followed by a second mark at
    // close().
    last_write_ = false;
    switch (req.mt_op) {
    case MTNOP: break;
    case MTREW: rewind_state(); break;
    case MTOFFL:
        rewind_state();
        offline_ = true;
        break;
    case MTWEOF: r = write_marks(req.mt_count); break;
    case MTFSF: r = space_files(req.mt_count); break;
    case MTBSF: r = back_files(req.mt_count); break;
    case MTFSR: r = space_records(req.mt_count); break;
    case MTBSR: r = back_records(req.mt_count); break;
    default: errno = EINVAL; return -1;
    }
    int e = errno;
    // Saved even when the request failed, because spacing may have moved part of the way.
    save_state();
    errno = e;
    return r;
}

int Drive::status(mtget& out) const {
    out = mtget{};
    out.mt_type = MT_ISSCSI2;
    out.mt_dsreg = static_cast<long>(cfg_.block) << MT_ST_BLKSIZE_SHIFT;
    out.mt_fileno = fileno_;
    out.mt_blkno = blkno_;
    long g = 0;
    if (!offline_) {
        // Each GMT macro masks its argument with one status bit, so passing all ones yields the
        // bit itself.
        g |= GMT_ONLINE(~0L);
        if (pos_ == header_size) g |= GMT_BOT(~0L);
        if (at_mark_) g |= GMT_EOF(~0L);
        if (entry_at(pos_).eod) g |= GMT_EOD(~0L);
        if (cfg_.capacity >= 0 && data_before_ >= static_cast<std::uint64_t>(cfg_.capacity)) g |= GMT_EOT(~0L);
    } else {
        g |= GMT_DR_OPEN(~0L);
    }
    if (cfg_.protect) g |= GMT_WR_PROT(~0L);
    out.mt_gstat = g;
    return 0;
}

int Drive::close() {
    if (fd_ < 0) return 0;
    int r = 0;
    // The mark goes in at pos_, so it must be written before the rewind. last_write_ is set only
    // by a successful write, which means the drive is writable here.
    if (last_write_ && !offline_ && write_marks(1) != 0) r = -1;
    // Without a rewind the saved position is where the next open of the device goes on.
    if (cfg_.rewind_on_close) rewind_state();
    if (!save_state()) r = -1;
    ::close(fd_);
    fd_ = -1;
    return r;
}

// Lists the records and marks of an image without opening it as a drive: no lock is taken and the
// stored position is reported, not changed. File and block numbers of the items are counted afresh
// from the start of the tape.
Contents read_image(const std::string& path) {
    Contents c;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return c;
    std::uint8_t h[header_size];
    std::uint64_t size = file_size(fd);
    if (size < header_size || !full_pread(fd, h, sizeof h, 0) || std::memcmp(h, magic, sizeof magic) != 0) {
        ::close(fd);
        return c;
    }
    c.file = layout::get_bei32(h + 24);
    c.block = layout::get_bei32(h + 28);
    std::int32_t file = 0, block = 0;
    std::uint64_t off = header_size;
    c.ok = true;
    while (off + 8 <= size) {
        std::uint8_t t[4];
        if (!full_pread(fd, t, 4, off)) { c.ok = false; break; }
        std::uint32_t tag = layout::get_be32(t);
        Item it;
        it.file = file;
        it.block = block;
        if (tag == mark_tag) {
            it.mark = true;
            off += 8;
            ++file;
            block = 0;
        } else {
            // A record reaching past the end of the file stops the walk before memory is set aside
            // for it; items found so far are still returned, with ok false.
            if (off + 8 + tag > size) { c.ok = false; break; }
            it.data.resize(tag);
            if (tag && !full_pread(fd, it.data.data(), tag, off + 4)) { c.ok = false; break; }
            off += 8 + tag;
            ++block;
        }
        c.items.push_back(std::move(it));
    }
    ::close(fd);
    return c;
}

}  // namespace qor::simtape
