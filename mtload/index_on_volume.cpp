#include "mtload/index_on_volume.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <sys/mtio.h>
#include <unistd.h>
#include <vector>

#include "common/device.h"
#include "common/fileio.h"
#include "common/indexfile.h"
#include "common/layout.h"
#include "common/runctl.h"
#include "common/stream.h"
#include "mtload/rdev_load.h"

namespace qor::restore {

namespace {

namespace ix = qor::indexfile;
constexpr std::size_t header = stream::record_header_size;

std::uint32_t word_at(std::span<const std::uint8_t> r, std::size_t at) noexcept {
    return at + 4 <= r.size() ? layout::get_be32(r.data() + at) : 0;
}

// Where the record behind the one at `at` begins, or nothing when its
// length runs past what a reader would take.
std::optional<std::size_t> behind(std::span<const std::uint8_t> r, std::size_t at) noexcept {
    const std::uint32_t len = word_at(r, at + 4);
    if (len > ix::max_payload) return std::nullopt;
    return at + header + len;
}

// The date of a start-of-dump record at `at` of the record, when one is there.
std::optional<std::int32_t> sod_date_at(std::span<const std::uint8_t> r, std::size_t at,
                                        std::uint32_t type) noexcept {
    if (at + ix::sod_date.end() > r.size() || word_at(r, at) != type) return std::nullopt;
    return ix::sod_date.get(r.data() + at);
}

// The tape the search reads: records in order, a file mark read as an empty
// record, and a move to the start of the next tape file.
class Tape {
public:
    virtual ~Tape() = default;
    // The next record: its bytes (empty at a file mark or the end of the
    // data), or nothing on a read error (errno kept in err()).
    virtual std::optional<std::span<const std::uint8_t>> read() = 0;
    // To the start of the next tape file; false at the end of the data.
    virtual bool next_file() = 0;
    int err() const noexcept { return err_; }
    // The tape file of the record read last, where the tape names it (-1).
    int file() const noexcept { return file_; }

protected:
    int err_ = 0;
    int file_ = -1;
};

// A drive of this host.
class LocalTape final : public Tape {
public:
    LocalTape(int fd, std::size_t record_size, const vol::TapeCtl& ctl)
        : fd_(fd), buf_(record_size > 0 ? record_size : 32768), ctl_(ctl) {}
    std::optional<std::span<const std::uint8_t>> read() override {
        ssize_t n;
        do n = dev::dev_read(fd_, buf_.data(), buf_.size());
        while (n < 0 && retry_interrupted());
        if (n < 0) {
            err_ = errno;
            return std::nullopt;
        }
        return std::span<const std::uint8_t>(buf_.data(), static_cast<std::size_t>(n));
    }
    bool next_file() override {
        if (vol::nxt_n_file(fd_, 1, ctl_) == 0) return true;
        err_ = errno;
        return false;
    }

private:
    int fd_;
    std::vector<std::uint8_t> buf_;
    const vol::TapeCtl& ctl_;
};

// A drive of another host, through its load device server.  The server reads
// on across a file mark inside the data and names the tape file of every
// record, so a change of file is a mark here; it ends the volume at an empty
// tape file, where the next file is reached by placing the tape at it.
class RemoteTape final : public Tape {
public:
    RemoteTape(int sock, std::string device, std::size_t record_size)
        : sock_(sock), device_(std::move(device)), buf_(std::max<std::size_t>(record_size, 1)) {}
    std::optional<std::span<const std::uint8_t>> read() override {
        Got g;
        if (held_) {
            g = *held_;
            held_.reset();
        } else {
            g = fetch();
        }
        if (g.kind == Kind::failed) return std::nullopt;
        return std::span<const std::uint8_t>(buf_.data(), g.kind == Kind::data ? g.count : 0);
    }
    bool next_file() override {
        held_.reset();
        place_next_ = -1;
        if (!place(file_ + 1)) return false;
        held_ = fetch();
        // A tape file that cannot be reached: the data ended before it.
        if (held_->kind == Kind::failed && err_ == EBADF) return false;
        return true;
    }

private:
    enum class Kind { data, mark, failed };
    struct Got {
        Kind kind = Kind::mark;
        std::size_t count = 0;
    };

    bool place(int file) {
        if (!ldev::reopen_at(sock_, device_, ldev::Place{0, file, 0, 0})) return broke();
        file_ = file;
        ended_ = false;
        return true;
    }
    bool broke() {
        err_ = errno ? errno : EPIPE;
        return false;
    }
    Got fetch() {
        if (ended_) return {};
        if (place_next_ >= 0) {
            const int k = std::exchange(place_next_, -1);
            if (!place(k)) return {Kind::failed};
            Got g = fetch();
            if (g.kind == Kind::failed && err_ == EBADF) ended_ = true;
            return ended_ ? Got{} : g;
        }
        ldev::ReadResult r;
        if (!ldev::read_block(sock_, buf_, r)) {
            (void)broke();
            return {Kind::failed};
        }
        if (r.empty) return {};
        if (r.count < 0) {
            err_ = r.err;
            return {Kind::failed};
        }
        const bool crossed = file_ >= 0 && r.tape_file != file_;
        file_ = r.tape_file;
        if (r.count == 0) {
            // The tape file the server reached is empty and it closed the
            // volume: its mark is passed, the next file is placed at.
            place_next_ = r.tape_file + 1;
            if (crossed) held_ = Got{};
            return {};
        }
        if (crossed) {
            held_ = Got{Kind::data, static_cast<std::size_t>(r.count)};
            return {};
        }
        return {Kind::data, static_cast<std::size_t>(r.count)};
    }

    int sock_;
    std::string device_;
    std::vector<std::uint8_t> buf_;
    int place_next_ = -1;  // after an empty tape file: the file the next read starts in
    bool ended_ = false;   // no tape file behind the last one
    std::optional<Got> held_;
};

// The dump's date from the first record of its tape file: a start of dump,
// perhaps behind a start-of-tape block.
std::optional<std::int32_t> dump_date_of(Tape& t, std::span<const std::uint8_t> first) {
    if (auto d = sod_date_at(first, 0, stream::rec_start_of_dump)) return d;
    if (word_at(first, 0) != stream::rec_start_of_tape) return std::nullopt;
    auto at = behind(first, 0);
    if (!at) return std::nullopt;
    if (*at < first.size()) return sod_date_at(first, *at, stream::rec_start_of_dump);
    auto next = t.read();
    return next ? sod_date_at(*next, 0, stream::rec_start_of_dump) : std::nullopt;
}

// Whether a tape file begins with the index copy of the dump made at
// `dump_date`: an index header, then a start-of-dump copy of that date.
bool starts_index_copy(std::span<const std::uint8_t> r, std::int32_t dump_date) noexcept {
    if (word_at(r, 0) != ix::rec_header) return false;
    auto at = behind(r, 0);
    return at && sod_date_at(r, *at, ix::rec_start_of_dump) == dump_date;
}

// What a tape file's first bytes say about the search.
enum class FileKind { index_copy, other_index, other_dump, passed_over };

FileKind kind_of(std::span<const std::uint8_t> r, std::int32_t dump_date) {
    if (starts_index_copy(r, dump_date)) return FileKind::index_copy;
    if (word_at(r, 0) == ix::rec_header) return FileKind::other_index;
    // A start of dump has the start-of-dump length; a block in the middle
    // of a dump may begin with any bytes, so that is looked at too.
    if (auto d = sod_date_at(r, 0, stream::rec_start_of_dump);
        d && ix::is_start_of_dump_length(word_at(r, 4)) && *d != dump_date)
        return FileKind::other_dump;
    return FileKind::passed_over;
}

// The copy's length: up to the zero bytes that pad its last block (a
// record of type 0, or a tail too short for a record header that is all
// zeros).  A damaged copy is kept whole, for the index reader to report.
std::uint64_t unpadded_length(int fd, std::uint64_t written) {
    std::uint64_t at = 0;
    std::uint8_t h[header];
    while (at < written) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(header, written - at));
        if (pread_full(fd, h, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return written;
        if (n < header) {
            for (std::size_t i = 0; i < n; ++i)
                if (h[i] != 0) return written;
            return at;
        }
        const std::uint32_t type = layout::get_be32(h), len = layout::get_be32(h + 4);
        if (type == 0) return at;
        if (len > ix::max_payload) return written;
        at += header + len;
    }
    return written;
}

VolumeIndexCopy ended(VolumeIndexCopy c, VolumeIndexEnd end, int err = 0) {
    c.end = end;
    c.err = err;
    return c;
}

// The first bytes of a tape file: its first record and, when that begins an
// index header whose start-of-dump copy lies beyond it (a long header), the
// records that follow up to the copy.
struct FileHead {
    std::vector<std::uint8_t> bytes;
    bool mark_met = false;  // the file ended within them
};

std::optional<FileHead> read_head(Tape& t, std::span<const std::uint8_t> first) {
    FileHead h;
    h.bytes.assign(first.begin(), first.end());
    const std::uint32_t len = word_at(first, 4);
    if (word_at(first, 0) != ix::rec_header || len > ix::max_payload) return h;
    const std::size_t need = header + len + ix::start_of_dump_size;
    while (h.bytes.size() < need) {
        auto r = t.read();
        if (!r) return std::nullopt;
        if (r->empty()) {
            h.mark_met = true;
            break;
        }
        h.bytes.insert(h.bytes.end(), r->begin(), r->end());
    }
    return h;
}

// Writes the copy from its first bytes on to the file mark that ends it.
VolumeIndexCopy write_copy(Tape& t, const FileHead& head, int out, VolumeIndexCopy c) {
    std::uint64_t written = 0;
    auto put = [&](std::span<const std::uint8_t> r) {
        if (pwrite_full(out, r.data(), r.size(), static_cast<off_t>(written)) != static_cast<ssize_t>(r.size()))
            return false;
        written += r.size();
        return true;
    };
    if (!put(head.bytes)) return ended(c, VolumeIndexEnd::write_failed, errno ? errno : EIO);
    for (bool mark = head.mark_met; !mark;) {
        auto r = t.read();
        if (!r) return ended(c, VolumeIndexEnd::read_failed, t.err());
        mark = r->empty();
        if (!put(*r)) return ended(c, VolumeIndexEnd::write_failed, errno ? errno : EIO);
    }
    c.bytes = unpadded_length(out, written);
    if (::ftruncate(out, static_cast<off_t>(c.bytes)) != 0) return ended(c, VolumeIndexEnd::write_failed, errno);
    return ended(c, VolumeIndexEnd::copied);
}

// From the dump's first tape file on to the copy of its index.
VolumeIndexCopy search_behind_dump(Tape& t, int file, VolumeIndexCopy c, int out, const vol::TapeCtl& ctl) {
    bool at_file_start = false;
    int empty_reads = 0;
    for (;;) {
        if (ctl.stop_requested()) return ended(c, VolumeIndexEnd::stopped);
        // Moving on past the end of the recorded data fails: no copy there.
        if (!at_file_start && !t.next_file()) return ended(c, VolumeIndexEnd::no_index, t.err());
        ++file;
        at_file_start = false;
        auto r = t.read();
        if (!r) return ended(c, VolumeIndexEnd::read_failed, t.err());
        if (r->empty()) {
            // An empty tape file: its mark is passed and the next file
            // starts here.  Two in a row are the end of the recorded data.
            if (++empty_reads == 2) return ended(c, VolumeIndexEnd::no_index);
            at_file_start = true;
            continue;
        }
        empty_reads = 0;
        auto head = read_head(t, *r);
        if (!head) return ended(c, VolumeIndexEnd::read_failed, t.err());
        switch (kind_of(head->bytes, c.dump_date)) {
        case FileKind::index_copy:
            c.tape_file = file;
            return write_copy(t, *head, out, c);
        case FileKind::other_index:
        case FileKind::other_dump:
            return ended(c, VolumeIndexEnd::no_index);
        case FileKind::passed_over:
            at_file_start = head->mark_met;
            break;
        }
    }
}

// From the start of the dump's tape file `file` (-1: the one its first
// record comes from) on to the copy of its index.
VolumeIndexCopy copy_behind_dump(Tape& t, int file, int out, const vol::TapeCtl& ctl) {
    VolumeIndexCopy c;
    auto first = t.read();
    if (!first) return ended(c, VolumeIndexEnd::read_failed, t.err());
    if (file < 0) file = t.file();
    auto date = dump_date_of(t, *first);
    if (!date) return ended(c, VolumeIndexEnd::no_dump);
    c.dump_date = *date;
    return search_behind_dump(t, file, c, out, ctl);
}

}  // namespace

VolumeIndexCopy copy_volume_index(int tape, vol::DumpQuery q, std::size_t record_size, int out,
                                  const vol::TapeCtl& ctl) {
    q.ontape = false;
    q.block_size = static_cast<std::int32_t>(record_size);
    // Without an identifier the first dump of the volume is meant.
    const bool first_dump = q.name.empty() && q.identifier <= 0;
    const int file = vol::tpe_fle_pos(tape, first_dump ? 0 : -1, false, q, ctl);
    // The search for a dump by its identifier ends in a failure as well
    // when the recorded data ends first.
    if (file < 0) return ended({}, VolumeIndexEnd::no_dump, errno);
    LocalTape t(tape, record_size, ctl);
    return copy_behind_dump(t, file, out, ctl);
}

VolumeIndexCopy copy_remote_volume_index(int sock, const std::string& device, std::size_t record_size, int out,
                                         const vol::TapeCtl& ctl) {
    RemoteTape t(sock, device, record_size);
    return copy_behind_dump(t, -1, out, ctl);
}

}  // namespace qor::restore
