#include "mtload/compare.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "common/catalog.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/proc.h"
#include "common/registry.h"
#include "common/runctl.h"
#include "common/runobjects.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "common/stream.h"
#include "common/tapefmt.h"
#include "mtload/ld_engine.h"
#include "engine/load_sm1.h"
#include "mtload/restore_run.h"
#include "mtload/verify_workers.h"

namespace qor::restore {

namespace L = load_sm1;

// "(a<>b)" when the two values differ.
std::string complaint_detail(const Complaint& c) {
    if (c.code >= 0) return ermsg(c.code);
    if (c.a == c.b) return {};
    return "(" + std::to_string(c.a) + "<>" + std::to_string(c.b) + ")";
}

int complaint_message(int code) noexcept {
    switch (code) {
    case cmp_kind: return 6;
    case cmp_size: return 7;
    case cmp_link: return 8;
    case cmp_data: return 9;
    default: return code < 0 ? 12 : 13;
    }
}

std::string ermsg(int err) {
    // strerror names numbers it does not know "Unknown error N".
    if (err < 0 || err >= 4096) return "Invalid error message number";
    const char* t = strerrordesc_np(err);
    return t ? t : "Invalid error message number";
}

int getfiletype(const struct stat& st) noexcept {
    if (S_ISDIR(st.st_mode)) return stream::ent_directory;
    if (S_ISLNK(st.st_mode)) return stream::ent_symlink;
    if (S_ISREG(st.st_mode)) return stream::ent_regular;
    return stream::ent_other;
}

bool Comparer::stream_kind() const noexcept { return kind_ == stream::ent_raw_device || kind_ == stream::ent_pipe_input; }

void Comparer::report(int code, std::int64_t a, std::int64_t b, int location) {
    mismatch_ = true;
    if (!named_) return;
    ++complaints_;
    complain_(Complaint{path_, code, a, b, location});
}

void Comparer::release_packet() {
    if (held_.index >= 0) disk_.done(held_.index);
    held_ = {};
    held_used_ = 0;
}

// A difference found in the disk data: the rest of the file is abandoned
// (the disk reader starts over with an empty ring, so that nothing of this
// file reaches the next entry).
void Comparer::difference(int code, std::int64_t a, std::int64_t b, int location) {
    report(code, a, b, location);
    held_ = {};
    held_used_ = 0;
    disk_.restart();
}

bool Comparer::refill() {
    if (held_.index >= 0 && held_used_ < held_.length) return true;
    release_packet();
    held_ = disk_.next();
    held_used_ = 0;
    if (held_.error != 0) {
        difference(held_.error, 0, 0, at_disk_error);
        return false;
    }
    if (held_.end()) {
        // The disk file ended before the size it was checked with: it
        // shrank.  The disk reader has finished with it already.
        release_packet();
        held_ended_ = true;
        mismatch_ = true;
        return false;
    }
    disk_pos_ = held_.position;
    return true;
}

bool Comparer::zeros_up_to(std::int64_t end, std::int64_t value) {
    while (disk_pos_ < end) {
        if (!refill()) return false;
        const std::int64_t k = std::min(end - disk_pos_, static_cast<std::int64_t>(held_.length) - held_used_);
        auto from = held_.bytes.begin() + held_used_;
        if (std::any_of(from, from + k, [](std::uint8_t b) { return b != 0; })) {
            difference(cmp_data, value, 0, at_data);
            return false;
        }
        disk_pos_ += k;
        held_used_ += k;
    }
    return true;
}

bool Comparer::compare(std::int64_t offset, std::span<const std::uint8_t> data) {
    if (!stream_kind()) {
        // What lies beyond the recorded size is not the file's.
        const std::int64_t room = std::max<std::int64_t>(0, expected_ - offset);
        if (static_cast<std::int64_t>(data.size()) > room) data = data.first(static_cast<std::size_t>(room));
    }
    if (data.empty()) return true;
    if (!zeros_up_to(offset, offset)) return false;
    // Bytes already compared (a piece that overlaps the one before).
    if (offset < disk_pos_) data = data.subspan(std::min<std::size_t>(data.size(), static_cast<std::size_t>(disk_pos_ - offset)));
    std::size_t done = 0;
    while (done < data.size()) {
        if (!refill()) return false;
        const std::size_t k =
            std::min(data.size() - done, static_cast<std::size_t>(held_.length - held_used_));
        if (std::memcmp(data.data() + done, held_.bytes.data() + held_used_, k) != 0) {
            difference(cmp_data, disk_pos_, 0, at_data);
            return false;
        }
        disk_pos_ += static_cast<std::int64_t>(k);
        held_used_ += static_cast<std::int64_t>(k);
        done += k;
    }
    return true;
}

EntryCheck check_entry(const std::string& path, std::int32_t kind, std::int64_t recorded, bool foreign_input) {
    EntryCheck c;
    c.path = path;
    c.kind = kind;
    c.recorded = recorded;
    c.expected = recorded;
    auto complain = [&c](int code, std::int64_t a, std::int64_t b, int location) {
        c.complaint = true;
        c.code = code;
        c.a = a;
        c.b = b;
        c.location = location;
        return c;
    };
    if (kind != stream::ent_raw_device) {
        if (lstat(path.c_str(), &c.st) != 0) return complain(errno, 0, 0, at_status);
        const int type = getfiletype(c.st);
        if (kind != stream::ent_hardlink && type != kind) return complain(cmp_kind, kind, type, at_kind);
        if (type == stream::ent_directory) {
            c.expected = 0;
        } else {
            const bool links = kind == stream::ent_symlink || kind == stream::ent_hardlink;
            // A tar or cpio member's size says nothing about a link.
            if (!(links && foreign_input) && recorded != c.st.st_size)
                return complain(cmp_size, recorded, c.st.st_size, at_size);
            c.no_data = links;
        }
        if (kind == stream::ent_symlink) {
            std::vector<char> buf(1024, '\0');
            const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
            if (n < 0) return complain(errno, 0, 0, at_readlink);
            c.link.assign(buf.data(), static_cast<std::size_t>(n));
        }
    }
    if (c.expected > 0 && kind > stream::ent_hardlink && kind != stream::ent_directory) {
        if (path.size() > vseg::opn::path_max) return complain(ENAMETOOLONG, 0, 0, at_status);
        c.request = true;
    }
    return c;
}

void Comparer::expect(EntryCheck c) { checked_.push_back(std::move(c)); }

EntryCheck Comparer::check(std::int64_t recorded) {
    if (!checked_.empty()) {
        const EntryCheck& f = checked_.front();
        if (f.path == path_ && f.kind == kind_ && f.recorded == recorded) {
            EntryCheck c = std::move(checked_.front());
            checked_.pop_front();
            return c;
        }
    }
    return check_entry(path_, kind_, recorded, foreign_());
}

void Comparer::entry(const vseg::Record& r) {
    mismatch_ = false;
    release_packet();
    held_ended_ = false;
    disk_pos_ = 0;
    const char* text = reinterpret_cast<const char*>(r.bytes.data());
    std::string path(text, strnlen(text, r.bytes.size()));
    if (!r.bytes.empty()) {
        path_ = path;
        named_ = !path_.empty();
    }
    kind_ = layout::get_i32(r.status.data() + 4 * vseg::cmp::status_word_type);
    const EntryCheck c = check(layout::get_i32(r.status.data() + 4 * vseg::cmp::status_word_size));
    expected_ = c.expected;
    disk_st_ = c.st;
    if (kind_ == stream::ent_symlink) disk_link_ = c.link;
    if (c.complaint) {
        report(c.code, c.a, c.b, c.location);
        return;
    }
    if (c.no_data) disk_pos_ = expected_;
    if (c.request) disk_.request(path_, static_cast<std::int32_t>(std::min<std::int64_t>(expected_, INT32_MAX)));
}

void Comparer::link(std::span<const std::uint8_t> bytes) {
    const char* p = reinterpret_cast<const char*>(bytes.data());
    const std::string text(p, strnlen(p, bytes.size()));
    if (kind_ == stream::ent_hardlink) {
        // The same file: one device and inode under both names.
        struct stat target {};
        if (lstat(text.c_str(), &target) != 0) {
            report(errno, 0, 0, at_link);
            return;
        }
        if (target.st_dev != disk_st_.st_dev || target.st_ino != disk_st_.st_ino) report(cmp_link, 0, 0, at_link);
        return;
    }
    if (text != disk_link_) report(cmp_link, 0, 0, at_link);
}

bool Comparer::record(const vseg::Record& r) {
    // The stretch after an entry's last data up to its size is a hole: the
    // disk must hold zero bytes there.  Not after damaged input, where the
    // rest of the entry's data is missing, not zero.
    if (r.kind != vseg::cmp::kind_data && r.kind != vseg::cmp::kind_problem && !mismatch_ && disk_pos_ < expected_) {
        if (!zeros_up_to(expected_, expected_) && held_ended_ && !stream_kind())
            report(cmp_size, expected_, disk_pos_, at_size);
    }
    switch (r.kind) {
    case vseg::cmp::kind_entry: entry(r); break;
    case vseg::cmp::kind_link:
        if (!mismatch_) link(r.bytes);
        break;
    case vseg::cmp::kind_data:
        if (!mismatch_ && !r.bytes.empty() && !compare(r.offset, r.bytes) && held_ended_)
            report(cmp_size, expected_, disk_pos_, at_size);
        break;
    case vseg::cmp::kind_end: return false;
    default: {
        // Damaged input (or a record of no known kind): the rest of the
        // entry is not compared, and nothing more of its file may come.
        const bool reading = !mismatch_;
        if (r.kind == vseg::cmp::kind_problem && named_) {
            report(cmp_stream_problem, 0, 0, at_data);
            named_ = false;
        }
        if (reading) {
            held_ = {};
            held_used_ = 0;
            disk_.restart();
        }
        mismatch_ = true;
        break;
    }
    }
    return true;
}

// ---- the process ----

namespace {

struct Process {
    std::int32_t run_id = 0;
    std::uint8_t* sm1 = nullptr;
    VerifySegments segs;
    WorkerSync sync;
};
Process g;

// The disk reader's packets, taken from the ring half of it at a time and
// given back the same way.  Each file asked for is a stream of packets in
// the order asked: its bytes up to the size asked for, or up to an error or
// an end packet.  Files may be asked for ahead of the entry being compared
// (in order); a file abandoned while later ones are asked for is passed
// over to its end, since restarting the disk reader would lose them.
class ReaderDisk : public DiskSide {
public:
    void request(std::string_view path, std::int32_t size) override;
    vseg::Packet next() override;
    void done(int index) override;
    void restart() override;
    // Asks for the files of entries still to come, the first of them for
    // which request slots are free now; how many were asked for.
    std::size_t ask_ahead(std::span<const vseg::DiskRequest> files);
    // The packets compared go back to the disk reader.
    void give_back();
    // Called before this waits for the disk reader's packets.
    std::function<void()> before_waiting;

private:
    struct Stream {
        std::string path;
        std::int32_t size = 0;
        std::int64_t received = 0;
        bool ended = false;
    };
    static constexpr std::size_t batch = vseg::dd::packets / 2;
    void account(Stream& s, const vseg::Packet& p);
    vseg::Packet pull();
    void pass_over(Stream& s);
    void forget_packets();

    std::deque<Stream> ahead_;  // asked for, not yet compared
    Stream current_;
    bool have_current_ = false;
    int got_[batch] = {};
    std::size_t got_count_ = 0, got_next_ = 0;
    int done_[batch * 2] = {};
    std::size_t done_count_ = 0;
    int handed_ = -1;  // the packet the compare holds
};

void ReaderDisk::account(Stream& s, const vseg::Packet& p) {
    s.received += p.length;
    if (p.error != 0 || p.end() || s.received >= s.size) s.ended = true;
}

void ReaderDisk::give_back() {
    if (done_count_ == 0) return;
    vseg::put_some(g.segs.dd, vseg::dd::descriptors, vseg::dd::free_q, g.sync,
                   std::span<const int>(done_, done_count_));
    done_count_ = 0;
}

vseg::Packet ReaderDisk::pull() {
    if (got_next_ == got_count_) {
        // What has been compared goes back before this waits for more.
        give_back();
        if (before_waiting && queued_hint(g.segs.dd, vseg::dd::data_queue) == 0) before_waiting();
        got_count_ = vseg::take_some(g.segs.dd, vseg::dd::descriptors, vseg::dd::data_q, g.sync, got_, true);
        got_next_ = 0;
    }
    return vseg::packet_of(g.segs.dd, got_[got_next_++]);
}

void ReaderDisk::done(int index) {
    if (index < 0) return;
    if (index == handed_) handed_ = -1;
    if (done_count_ == std::size(done_)) give_back();
    done_[done_count_++] = index;
}

void ReaderDisk::pass_over(Stream& s) {
    while (!s.ended) {
        const vseg::Packet p = pull();
        account(s, p);
        done(p.index);
    }
}

void ReaderDisk::request(std::string_view path, std::int32_t size) {
    if (have_current_) pass_over(current_);
    have_current_ = false;
    // Files asked for ahead that the entries did not ask for after all
    // (the disk changed between the two looks) are passed over.
    while (!ahead_.empty() && (ahead_.front().path != path || ahead_.front().size != size)) {
        pass_over(ahead_.front());
        ahead_.pop_front();
    }
    if (!ahead_.empty()) {
        current_ = std::move(ahead_.front());
        ahead_.pop_front();
    } else {
        vseg::dsk_request(g.segs.opn, g.sync, path, size);
        current_ = Stream{std::string(path), size};
    }
    have_current_ = true;
}

std::size_t ReaderDisk::ask_ahead(std::span<const vseg::DiskRequest> files) {
    const std::size_t n = vseg::try_dsk_requests(g.segs.opn, g.sync, files);
    for (std::size_t k = 0; k < n; ++k) ahead_.push_back(Stream{files[k].path, files[k].size});
    return n;
}

vseg::Packet ReaderDisk::next() {
    // Nothing more of this file comes: an end packet.
    if (!have_current_ || current_.ended) return {};
    const vseg::Packet p = pull();
    account(current_, p);
    handed_ = p.index;
    return p;
}

void ReaderDisk::forget_packets() {
    got_count_ = got_next_ = done_count_ = 0;
    handed_ = -1;
}

void ReaderDisk::restart() {
    if (!ahead_.empty()) {
        // The packet the compare dropped goes back; the rest of the file is
        // passed over when the next file is asked for.
        done(handed_);
        return;
    }
    const pid_t reader = L::disk_reader_pid.get(g.sm1);
    if (signal_run_process(reader, SIGUSR1) != 0) {
        kvl_syserr(dest::notice, 809, 1, "qorcompare: the disk reader cannot be restarted");
        std::exit(1);
    }
    g.sync.sleep(vseg::dd::wake_restarted);
    // The ring starts again with every packet free.
    forget_packets();
    have_current_ = false;
}

// The compare records held, copied out of the compare segment as soon as
// they are taken and their buffers given back at once, so that the engine
// goes on filling them while this compares (and waits for the disk reader).
// A batch grows with what is taken while it is compared, up to `room`
// records.  Before this waits for records, the disk reader gets back the
// packets compared.
struct HeldRecords {
    struct Copy {
        std::int32_t kind = 0, length = 0;
        std::array<std::uint8_t, vseg::cmp::buffer_size> buf;
    };
    static constexpr std::size_t room = 1024;
    std::vector<Copy> copies;
    std::size_t count = 0, done = 0;
    ReaderDisk& disk;
    explicit HeldRecords(ReaderDisk& d) : disk(d) { copies.resize(room); }
    void take() {
        count = done = 0;
        if (queued_hint(g.segs.cmp, vseg::cmp::full_queue) == 0) disk.give_back();
        copy_in(true);
    }
    // More of what the engine has handed on, without waiting; false when
    // there is none or no room.
    bool take_more() { return count < room && copy_in(false) > 0; }
    vseg::Record record(std::size_t k) const {
        const Copy& c = copies[k];
        return vseg::record_in(c.kind, c.length, c.buf);
    }
    // Record k has been compared.
    void compared(std::size_t k) { done = k + 1; }

private:
    std::size_t copy_in(bool wait) {
        int taken[vseg::cmp::max_buffers];
        const std::size_t want = std::min(std::size(taken), room - count);
        const std::size_t n =
            vseg::take_some(g.segs.cmp, vseg::cmp::descriptors, vseg::cmp::full_q, g.sync, std::span(taken, want), wait);
        for (std::size_t i = 0; i < n; ++i) copy_out(taken[i], copies[count++]);
        vseg::put_some(g.segs.cmp, vseg::cmp::descriptors, vseg::cmp::free_q, g.sync, std::span<const int>(taken, n));
        return n;
    }
    static void copy_out(int index, Copy& c) {
        const vseg::Record r = vseg::record_of(g.segs.cmp, index);
        c.kind = r.kind;
        c.length = static_cast<std::int32_t>(r.bytes.size());
        // The record's header and bytes, where they lie in the buffer.
        const std::uint8_t* buf = r.bytes.data() - (r.kind == vseg::cmp::kind_entry ? vseg::cmp::status_size
                                                    : r.kind == vseg::cmp::kind_data  ? 4
                                                                                      : 0);
        std::memcpy(c.buf.data(), buf, static_cast<std::size_t>(r.bytes.data() + r.bytes.size() - buf));
    }
};

// Checks the entries of the held records ahead of the compare, in order,
// and asks for their files while request slots are free.
class LookAhead {
public:
    LookAhead(Comparer& c, ReaderDisk& disk, HeldRecords& held) : c_(c), disk_(disk), held_(held) {}
    void start() {
        at_ = 0;
        entries_ = 0;
        stopped_ = false;
        asks_.clear();
        records_.clear();
        advance();
    }
    // After the compare has taken record `done` of the batch: the entries
    // up to it have asked for their files themselves.
    void after(std::size_t done) {
        std::size_t drop = 0;
        while (drop < records_.size() && records_[drop] <= done) ++drop;
        asks_.erase(asks_.begin(), asks_.begin() + static_cast<std::ptrdiff_t>(drop));
        records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(drop));
        at_ = std::max(at_, done + 1);
        advance();
    }
    // While record `k` is compared and the compare is about to wait for
    // the disk reader: the entries after it ask for their files.
    void during(std::size_t k) {
        at_ = std::max(at_, k + 1);
        advance();
    }

private:
    void gather();
    // Records of many small entries: the look-ahead reaches into what the
    // engine has handed on since, so that the disk reader always has files
    // to read.  (Not for the data of large files, which the engine is still
    // producing.)
    bool reach_further() { return entries_ >= 2 && held_.take_more(); }
    void advance() {
        gather();
        const std::size_t n = disk_.ask_ahead(asks_);
        asks_.erase(asks_.begin(), asks_.begin() + static_cast<std::ptrdiff_t>(n));
        records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    Comparer& c_;
    ReaderDisk& disk_;
    HeldRecords& held_;
    std::size_t at_ = 0, entries_ = 0;
    bool stopped_ = false;
    // Files to ask for, in order, and the records of their entries.
    std::vector<vseg::DiskRequest> asks_;
    std::vector<std::size_t> records_;
};

// Checks the entries after at_ until as many files wait to be asked for as
// there are request slots.
void LookAhead::gather() {
    while (!stopped_ && asks_.size() < vseg::opn::slots && (at_ < held_.count || reach_further())) {
        const std::size_t k = at_++;
        const vseg::Record r = held_.record(k);
        if (r.kind != vseg::cmp::kind_entry) continue;
        ++entries_;
        const char* text = reinterpret_cast<const char*>(r.bytes.data());
        std::string path(text, strnlen(text, r.bytes.size()));
        if (path.empty()) {
            // An entry named by the one before: left to the compare.
            stopped_ = true;
            return;
        }
        const std::int32_t kind = layout::get_i32(r.status.data() + 4 * vseg::cmp::status_word_type);
        const std::int64_t recorded = layout::get_i32(r.status.data() + 4 * vseg::cmp::status_word_size);
        EntryCheck check = check_entry(path, kind, recorded, L::tapeformat.get(g.sm1) != qor::fmt_native);
        if (check.request) {
            asks_.push_back({path, static_cast<std::int32_t>(std::min<std::int64_t>(check.expected, INT32_MAX))});
            records_.push_back(k);
        }
        c_.expect(std::move(check));
    }
}

void show(const Complaint& c) {
    if (L::location_switch.get(g.sm1) == 1) kvl_msg(dest::notice, c.location, 1, 5, {std::to_string(c.location)});
    const std::string path = c.path.substr(0, 1023), detail = complaint_detail(c);
    const char* args[5] = {path.c_str(), detail.c_str(), "", "", ""};
    std::string text = msgretrievemessage(msg, complaint_message(c.code), nullptr, args);
    // An empty detail leaves no blank at the end of the line.
    while (!text.empty() && text.back() == ' ') text.pop_back();
    kvl_text(dest::notice | dest::log, c.location, 1, text);
}

}  // namespace

int qorcompare_main(int argc, char** argv) {
    if (argc < 2 || std::atoi(argv[1]) <= 0) return 1;
    g.run_id = std::atoi(argv[1]);
    start_verify_worker(g.run_id);
    if (!findcshared(g.segs)) return 1;
    g.sm1 = g.segs.sm1;
    if (L::debug_compare.get(g.sm1) == 1) {
        std::printf("in debugcompare pid is %d\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        char line[64];
        (void)!std::fgets(line, sizeof line, stdin);
    }
    ReaderDisk disk;
    // The reader sets the format once it has read the volume's start, which
    // is before the first entry comes.
    Comparer c(disk, show, [] { return L::tapeformat.get(g.sm1) != qor::fmt_native; });
    HeldRecords held(disk);
    LookAhead ahead(c, disk, held);
    disk.before_waiting = [&held, &ahead] {
        (void)held.take_more();
        ahead.during(held.done);
    };
    for (bool more = true; more;) {
        held.take();
        ahead.start();
        for (std::size_t k = 0; k < held.count && more; ++k) {
            more = c.record(held.record(k));
            vseg::cmp::complaints.set(g.segs.cmp,
                                      static_cast<std::int32_t>(std::min<std::int64_t>(c.complaints(), INT32_MAX)));
            held.compared(k);
            if (more) ahead.after(k);
        }
    }
    wakeup(vseg::cmp::wake_done);
    return 0;
}

}  // namespace qor::restore
