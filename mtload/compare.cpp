#include "mtload/compare.h"

#include <algorithm>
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
    const std::int64_t recorded = layout::get_i32(r.status.data() + 4 * vseg::cmp::status_word_size);
    expected_ = recorded;
    if (kind_ != stream::ent_raw_device) {
        if (lstat(path_.c_str(), &disk_st_) != 0) {
            report(errno, 0, 0, at_status);
            return;
        }
        const int type = getfiletype(disk_st_);
        if (kind_ != stream::ent_hardlink && type != kind_) {
            report(cmp_kind, kind_, type, at_kind);
            return;
        }
        if (type == stream::ent_directory) {
            expected_ = 0;
        } else {
            const bool links = kind_ == stream::ent_symlink || kind_ == stream::ent_hardlink;
            // A tar or cpio member's size says nothing about a link.
            if (!(links && foreign_()) && recorded != disk_st_.st_size) {
                report(cmp_size, recorded, disk_st_.st_size, at_size);
                return;
            }
            if (links) disk_pos_ = expected_;
        }
        if (kind_ == stream::ent_symlink) {
            std::vector<char> buf(1024, '\0');
            const ssize_t n = readlink(path_.c_str(), buf.data(), buf.size());
            if (n < 0) {
                report(errno, 0, 0, at_readlink);
                return;
            }
            disk_link_.assign(buf.data(), static_cast<std::size_t>(n));
        }
    }
    if (expected_ > 0 && kind_ > stream::ent_hardlink && kind_ != stream::ent_directory) {
        if (path_.size() > vseg::opn::path_max) {
            report(ENAMETOOLONG, 0, 0, at_status);
            return;
        }
        disk_.request(path_, static_cast<std::int32_t>(std::min<std::int64_t>(expected_, INT32_MAX)));
    }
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
    RunSync sync;
};
Process g;

class ReaderDisk : public DiskSide {
public:
    void request(std::string_view path, std::int32_t size) override { vseg::dsk_request(g.segs.opn, g.sync, path, size); }
    vseg::Packet next() override { return vseg::get_data(g.segs.dd, g.sync); }
    void done(int index) override { vseg::getdatadone(g.segs.dd, g.sync, index); }
    void restart() override {
        const pid_t reader = L::disk_reader_pid.get(g.sm1);
        if (signal_run_process(reader, SIGUSR1) != 0) {
            kvl_syserr(dest::notice, 809, 1, "qorcompare: the disk reader cannot be restarted");
            std::exit(1);
        }
        sleepy(vseg::dd::wake_restarted);
    }
};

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
    std::vector<std::uint8_t> copy(vseg::cmp::buffer_size);
    for (;;) {
        const int i = vseg::get_cmpbuf(g.segs.cmp, g.sync);
        vseg::Record r = vseg::record_of(g.segs.cmp, i);
        // The record is copied out so the buffer can go back at once.
        std::vector<std::uint8_t> status(r.status.begin(), r.status.end());
        copy.assign(r.bytes.begin(), r.bytes.end());
        r.status = status;
        r.bytes = copy;
        vseg::put_cmpbuf(g.segs.cmp, g.sync, i);
        const bool more = c.record(r);
        vseg::cmp::complaints.set(g.segs.cmp, static_cast<std::int32_t>(std::min<std::int64_t>(c.complaints(), INT32_MAX)));
        if (!more) break;
    }
    wakeup(vseg::cmp::wake_done);
    return 0;
}

}  // namespace qor::restore
