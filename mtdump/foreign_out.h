// The foreign forms of a dump's records: POSIX ustar tar headers, binary
// cpio headers in either byte order, ASCII (odc) cpio headers and AOS/VS
// dump records.  Each encoder returns exactly the bytes of its record; the
// record builders decide which records a form has.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qor::dump::foreign {

// What an archive member header says of one object.
struct Member {
    std::string name;         // the entry name (a directory's without its '/')
    std::uint32_t mode = 0;   // the whole mode word, file type bits included
    std::uint32_t uid = 0, gid = 0;
    std::uint32_t nlink = 1;
    std::uint32_t dev = 0, ino = 0;  // renumbered (cpio)
    std::uint32_t rdev_major = 0, rdev_minor = 0;
    std::int64_t size = 0;    // the data that follows the header
    std::int64_t mtime = 0;   // seconds from 1970; before 1970 is negative
    char typeflag = '0';      // tar's type flag
    std::string link;         // a link's text or a hard link's target
    std::string uname, gname;
};

// Why a member cannot be written in a form (nothing of it is written).
enum class Refusal { none, name_too_long, link_too_long };

// A field that could not hold its value; the value was clamped.
struct Clamped {
    std::string field;
    std::int64_t value = 0;
    bool low = false;  // below the field's smallest value, which was written
};

// The 512-byte ustar header.  A name longer than the name field is split
// into the prefix field at a '/'; nothing is ever truncated.
[[nodiscard]] Refusal ustar_header(const Member& m, std::string& out, std::vector<Clamped>& clamped);
// The header checksum: bytes 0 to 499 as signed values, the checksum field
// counted as blanks.
[[nodiscard]] std::int32_t ustar_checksum(std::string_view header);

enum class CpioOrder { big, little };
// Binary cpio: the 26-byte header, the name with its NUL padded to an even
// length.  Fields that cannot hold their value are clamped.
[[nodiscard]] std::string cpio_binary_header(const Member& m, CpioOrder order, std::vector<Clamped>& clamped);
// ASCII cpio: the 76-character header and the name with its NUL.
[[nodiscard]] std::string cpio_ascii_header(const Member& m, std::vector<Clamped>& clamped);
// The cpio trailer entry, exactly 1,024 bytes.
[[nodiscard]] std::string cpio_trailer(bool ascii, CpioOrder order);

// AOS/VS records: a 16-bit big-endian header word {type in the high 6 bits,
// the bytes that follow in the low 10}.
namespace vs {
inline constexpr int rec_date = 0, rec_status = 1, rec_name = 2, rec_link = 5, rec_start_block = 6,
                     rec_data_header = 7, rec_end_block = 8, rec_end_of_dump = 9;
[[nodiscard]] std::string word(int type, std::size_t length);
// The 48-byte file status record.
struct Status {
    std::int32_t type = 0;  // the entry type
    std::int64_t size = 0;
    std::int32_t atime = 0, mtime = 0, ctime = 0;
};
[[nodiscard]] std::string status(const Status& s);
// A name or link record: the text and its NUL.
[[nodiscard]] std::string text(int type, std::string_view t);
[[nodiscard]] std::string data_header(std::int32_t offset, std::int32_t length);
// AOS/VS date and time words of a Unix time (local time).
[[nodiscard]] std::uint16_t vs_date(std::int32_t t);
[[nodiscard]] std::uint16_t vs_time(std::int32_t t);
}  // namespace vs

// Renumbers (device, inode) pairs within a run, so that the 16-bit cpio
// fields never make distinct files look like links of one another.
class InodeNumbers {
public:
    // The pair's number (from 1), split as device (high half) and inode.
    std::pair<std::uint32_t, std::uint32_t> of(dev_t dev, ino_t ino);

private:
    std::map<std::pair<dev_t, ino_t>, std::uint32_t> seen_;
    std::uint32_t next_ = 1;
};

// The entry name of `path` in an archive: without the start directory
// (length `start_len`, 0 for "/") and the '/' after it, or its last
// component when `flat`.
[[nodiscard]] std::string entry_name(std::string_view path, std::size_t start_len, bool flat);

}  // namespace qor::dump::foreign
