// The verify run's compare: each entry the engine read from the volumes is
// checked against the disk (kind of object, size, a symbolic link's text, a
// hard link's identity, the file's bytes, holes as zero bytes).  The disk
// side comes from the disk reader; the first difference of an entry is
// reported and the rest of the entry is passed over.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "mtload/verify_seg.h"

namespace qor::restore {

// Complaint codes: 0 or more an errno; these below 0.
inline constexpr int cmp_stream_problem = -1, cmp_kind = -2, cmp_size = -3, cmp_link = -5, cmp_data = -6;
// Where a complaint was made (shown before it with the location switch).
inline constexpr int at_status = 800, at_kind = 801, at_size = 802, at_readlink = 803, at_link = 804,
                     at_disk_error = 808, at_data = 810;

struct Complaint {
    std::string path;
    int code = 0;
    std::int64_t a = 0, b = 0;
    int location = 0;
};

// The catalogue message of a complaint and its argument 1: "(a<>b)" when
// the values differ, the system's text for an errno.
int complaint_message(int code) noexcept;
std::string complaint_detail(const Complaint& c);
// The system's text for an error number, or "Invalid error message number".
std::string ermsg(int err);
// The entry type of a disk object: directory 12, symbolic link 0, regular
// file 64, anything else -1.
int getfiletype(const struct stat& st) noexcept;

// What the disk says about one entry before its data is compared: the
// first difference found (kind, size, a link that cannot be read), or the
// size of the data to compare and whether the disk reader is to read it.
struct EntryCheck {
    std::string path;
    std::int32_t kind = 0;
    std::int64_t recorded = 0, expected = 0;
    bool complaint = false;
    int code = 0;
    std::int64_t a = 0, b = 0;
    int location = 0;
    struct stat st {};
    std::string link;     // a symbolic link's text on disk
    bool no_data = false;  // a link: no data is compared
    bool request = false;
};
// `foreign_input`: a tar or cpio volume, whose link members carry no size.
EntryCheck check_entry(const std::string& path, std::int32_t kind, std::int64_t recorded, bool foreign_input);

// The disk reader as the compare sees it.
class DiskSide {
public:
    virtual ~DiskSide() = default;
    virtual void request(std::string_view path, std::int32_t size) = 0;
    virtual vseg::Packet next() = 0;
    virtual void done(int index) = 0;
    // Abandons the file being read: nothing more of it arrives.
    virtual void restart() = 0;
};

class Comparer {
public:
    // `foreign_input` tells whether the volume is a tar or cpio volume,
    // whose link members carry no size of the file.  It is asked at every
    // entry: the compare starts before the volume's format is known.
    Comparer(DiskSide& disk, std::function<void(const Complaint&)> complain, std::function<bool()> foreign_input)
        : disk_(disk), complain_(std::move(complain)), foreign_(std::move(foreign_input)) {}

    // One record from the engine; false at the end of the run.
    bool record(const vseg::Record& r);
    std::int64_t complaints() const noexcept { return complaints_; }
    // The check of an entry still to come, made ahead (in the order of the
    // entries): the entry uses it instead of looking at the disk again.
    void expect(EntryCheck c);

private:
    void entry(const vseg::Record& r);
    EntryCheck check(std::int64_t recorded);
    void link(std::span<const std::uint8_t> text);
    // Disk bytes from the disk position up to `offset` against zeros, then
    // against `data`.  False after a difference (reported).
    bool compare(std::int64_t offset, std::span<const std::uint8_t> data);
    bool zeros_up_to(std::int64_t end, std::int64_t value);
    bool refill();
    void report(int code, std::int64_t a, std::int64_t b, int location);
    void difference(int code, std::int64_t a, std::int64_t b, int location);
    void release_packet();
    bool stream_kind() const noexcept;

    DiskSide& disk_;
    std::function<void(const Complaint&)> complain_;
    std::function<bool()> foreign_;
    std::string path_;
    bool named_ = false;  // complaints are made only for a named entry
    std::int32_t kind_ = 0;
    std::int64_t expected_ = 0;
    std::int64_t disk_pos_ = 0;
    bool mismatch_ = false;
    struct stat disk_st_ {};
    std::string disk_link_;
    vseg::Packet held_;
    std::int64_t held_used_ = 0;
    bool held_ended_ = false;  // the disk reader said the file ended
    std::int64_t complaints_ = 0;
    std::deque<EntryCheck> checked_;
};

// The compare process: attach, then compare records until the end record.
int qorcompare_main(int argc, char** argv);

}  // namespace qor::restore
