/*
 * Presents tar, cpio and fbackup archives, and AOS/VS dumps, as the records a restore pass reads
 * from a native stream. For the archives, a member reader parses one header and stops in front of
 * the member's data, and MemberRecords then queues the status, name, link, device and block
 * records that stand for it. The pass takes one record through header() and fetches its content
 * from current_ with the matching call, while file data stays in the input for the pass to read
 * behind each data header. Bytes to be skipped gather in chuck_ and are passed over before the
 * next header, so the file's data must have been read by then. AOS/VS needs no queue: its records
 * are decoded one by one straight from the input.
 */
#include "mtload/foreign_in.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/layout.h"
#include "common/stream.h"

namespace qor::restore {

namespace st = stream;

namespace {

constexpr std::size_t tar_block = 512;
constexpr std::int32_t piece_max = 16384;  // data bytes behind one synthesised data header
// Native sizes and offsets are signed 32-bit values. A file above this limit is left out, and a
// stated size above it is clamped in the status.
constexpr std::int64_t size_max = 0x7FFFFFFF;

using Bytes = std::vector<std::uint8_t>;

// Asking for zero bytes succeeds without touching the input, so an empty read at the very end does
// not count as a failure.
bool read_exact(ByteSource& in, Bytes& b, std::size_t n) {
    b.resize(n);
    return n == 0 || in.getsome(b);
}

// Passes over `n` bytes; false when the input ended.
bool pass_over(ByteSource& in, std::int64_t n) {
    std::array<std::uint8_t, 4096> scratch;
    // A zero or negative count reads nothing and succeeds. 10,000 bytes go in pieces of 4,096,
    // 4,096 and 1,808.
    while (n > 0) {
        auto k = static_cast<std::size_t>(std::min<std::int64_t>(n, scratch.size()));
        if (!in.getsome(std::span(scratch.data(), k))) return false;
        n -= static_cast<std::int64_t>(k);
    }
    return true;
}

// The text of a fixed field up to its first NUL.
std::string field_text(std::span<const std::uint8_t> b, std::size_t off, std::size_t len) {
    const char* p = reinterpret_cast<const char*>(b.data() + off);
    // strnlen keeps the scan inside the field, because a value that fills it completely has no
    // NUL: a 100-byte tar name, for instance.
    return std::string(p, strnlen(p, len));
}

// An octal number in a text field: leading blanks, then digits up to the
// first byte that is not one.  GNU tar's base-256 form (high bit of the
// first byte set) is taken too.
std::int64_t octal_field(std::span<const std::uint8_t> b, std::size_t off, std::size_t len) {
    if (len > 0 && (b[off] & 0x80)) {
        // The first byte gives its low six bits and each later byte eight more, so 80 00 ... 01 00
        // gives 256.
        std::int64_t v = b[off] & 0x3F;
        for (std::size_t i = 1; i < len; ++i) v = v << 8 | b[off + i];
        return v;
    }
    std::size_t i = 0;
    while (i < len && (b[off + i] == ' ')) ++i;
    std::int64_t v = 0;
    // "0000644" followed by a NUL gives 420. A field without leading digits gives 0 and is not
    // reported as an error.
    for (; i < len && b[off + i] >= '0' && b[off + i] <= '7'; ++i) v = v * 8 + (b[off + i] - '0');
    return v;
}

std::uint32_t type_bits(char type) {
    switch (type) {
    case '5': return S_IFDIR;
    case '2': return S_IFLNK;
    case '3': return S_IFCHR;
    case '4': return S_IFBLK;
    case '6': return S_IFIFO;
    // Hard links ('1') land here as well, since they share the mode of a regular file.
    default: return S_IFREG;
    }
}

// The reverse of type_bits for formats that state only a mode. It cannot yield '1': hard links are
// found by other means, from link counts or a link name.
char type_of_mode(std::uint32_t mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR: return '5';
    case S_IFLNK: return '2';
    case S_IFCHR: return '3';
    case S_IFBLK: return '4';
    case S_IFIFO: return '6';
    default: return '0';
    }
}

// Names of the header members that are no files, reported once each.
bool header_member(char type) { return type == 'x' || type == 'g' || type == 'L' || type == 'K'; }

// next() returns 0 for a member or the archive's end, -1 for a header it cannot accept and -2 when
// the input runs out. The other member readers use the same codes.
class TarReader : public MemberReader {
public:
    explicit TarReader(Reporter& rep) : rep_(rep) {}
    int next(ByteSource& in, Member& m) override {
        for (;;) {
            Bytes b;
            if (!read_exact(in, b, tar_block)) return -2;
            // Kept before the checksum test, so that raw_ holds the block even when it is refused.
            raw_ = b;
            TarCheck c = tar_checksum(b);
            if (!c.ok) {
                rep_.notice(msg_tar_checksum, {std::to_string(c.computed), std::to_string(c.stored)});
                return -1;
            }
            m = tar_member(b);
            // An all-zero block passes the checksum test and ends the archive at once; the blocks
            // behind it are not read here.
            if (m.end) return 0;
            if (header_member(m.type)) {
                if (reported_.insert(m.type).second) rep_.notice(msg_header_members, {std::string(1, m.type)});
                // Size and padding together reach the next block boundary: a 30-byte member with
                // 482 bytes of padding takes one block.
                if (!pass_over(in, m.size + m.padding)) return -2;
                continue;
            }
            std::string p = m.path;
            // The root of the archive has no name to create, so it is skipped. tar_member has
            // already shortened "./" to ".".
            if (p == "./" || p == "/" || p == "." || p.empty()) {
                if (!pass_over(in, m.size + m.padding)) return -2;
                continue;
            }
            return 0;
        }
    }
    Kind kind() const override { return Kind::tar; }

private:
    Reporter& rep_;
    std::set<char> reported_;
};

// Hard links of the cpio forms: a further name of a (device, inode) pair
// met before becomes a hard link to the first.
class CpioLinks {
public:
    void take(Member& m, const CpioHeader& h) {
        // A directory's link count is above 1 because of its subdirectories, not because it has
        // further names.
        if (m.type == '5') return;
        std::string first;
        if (!table_.chkhardlink(h.dev, h.ino, h.nlink, m.path, first)) return;
        m.type = '1';
        m.link = std::move(first);
        m.padding += m.size;  // the data of a further name is passed over
        m.size = 0;
        // The text of a linked symbolic link now counts as padding. Left set, this flag would make
        // take_member try to read it as a link target.
        m.data_is_link = false;
    }

private:
    InodeTable table_;
};

}  // namespace

// Returns true and sets `target` when the pair was met before. The first name is stored and gives
// false, so the data is restored under that name and later names link to it.
bool InodeTable::chkhardlink(std::uint32_t dev, std::uint32_t ino, std::uint32_t links, std::string_view name,
                             std::string& target) {
    // A file with a single name needs no entry, which keeps the table to pairs that can still
    // recur.
    if (links < 2) return false;
    auto it = entries_.find({dev, ino});
    if (it == entries_.end()) {
        entries_.emplace(std::pair{dev, ino}, Entry{links, std::string(name)});
        return false;
    }
    // Copied before the erase below can destroy the entry. With three links the count starts at 3,
    // the second name lowers it to 2 and the third to 1, which removes the entry.
    target = it->second.name;
    // Once every name was met the pair may stand for another file (binary
    // cpio numbers inodes in 16 bits).
    if (--it->second.left <= 1) entries_.erase(it);
    return true;
}

namespace {

Member cpio_member(const CpioHeader& h, std::string name, bool binary) {
    Member m;
    m.path = std::move(name);
    m.mode = h.mode;
    m.type = type_of_mode(h.mode);
    m.uid = h.uid;
    m.gid = h.gid;
    // The header holds a single time, which serves for all three.
    m.atime = m.mtime = m.ctime = h.mtime;
    m.size = h.filesize;
    // Binary cpio pads data to an even length, so 5 bytes are followed by one filler byte. The
    // ASCII form has no padding.
    m.padding = binary ? (h.filesize & 1) : 0;
    // The high byte is the major number and the low byte the minor: 0x0801 becomes device 8, 1.
    m.rdev = static_cast<std::uint32_t>(makedev(h.rdev >> 8, h.rdev & 0xFF));
    m.data_is_link = m.type == '2';
    if (m.type == '5' || m.type == '3' || m.type == '4' || m.type == '6') {
        // These types have no data to restore, so a stated size moves to the padding. A symbolic
        // link keeps its size because its target is stored as data.
        m.padding += m.size;
        m.size = 0;
    }
    // cpio marks its end with an ordinary header bearing this name, not with a special type.
    if (m.path == "TRAILER!!!" || m.path == "/TRAILER!!!") m.end = true;
    return m;
}

class CpioReader : public MemberReader {
public:
    CpioReader(Reporter& rep, bool ascii) : rep_(rep), ascii_(ascii) {}
    int next(ByteSource& in, Member& m) override {
        for (;;) {
            Bytes b;
            const std::size_t hsize = ascii_ ? 76 : 26;
            if (!read_exact(in, b, hsize)) return -2;
            auto h = ascii_ ? cpio_ascii_fields(b) : cpio_binary_fields(b);
            if (!h) {
                rep_.notice(msg_cpio_magic, {});
                raw_ = b;
                return -1;
            }
            std::size_t namesize = h->namesize;
            // The binary form also pads the name to an even length: 5 bytes are read as 6. The
            // filler is cut off later with the NUL.
            if (!ascii_) namesize = (namesize + 1) / 2 * 2;
            // Checked before the name is read, so a damaged length cannot cause a huge read. Zero
            // is refused too.
            if (h->namesize == 0 || namesize > member_name_max) {
                raw_ = b;
                return -1;
            }
            Bytes name;
            if (!read_exact(in, name, namesize)) return -2;
            raw_ = b;
            raw_.insert(raw_.end(), name.begin(), name.end());
            std::string n = field_text(name, 0, name.size());
            m = cpio_member(*h, n, !ascii_);
            if (!m.end && (n == "." || n == "/" || n == "./" || n.empty())) {
                if (!pass_over(in, m.size + m.padding)) return -2;
                continue;
            }
            links_.take(m, *h);
            return 0;
        }
    }
    Kind kind() const override { return ascii_ ? Kind::cpio_ascii : Kind::cpio_binary; }

private:
    Reporter& rep_;
    bool ascii_;
    CpioLinks links_;
};

// HP-UX fbackup: a volume label, then members whose headers are runs of
// tagged 1,024-byte blocks of "key:value" texts.
class FbackupReader : public MemberReader {
public:
    explicit FbackupReader(Reporter& rep) : rep_(rep) {}
    Kind kind() const override { return Kind::fbackup; }
    int next(ByteSource& in, Member& m) override {
        // The label stands once in front of the first member, so only the first call reads it.
        if (!label_read_) {
            Bytes label;
            if (!read_exact(in, label, 2048)) return -2;
            if (std::memcmp(label.data(), "FBACKUP LABEL\0", 14) != 0) return bad();
            // A decimal number in the label tells how many bytes to skip before the first header,
            // rounded up to whole 1,024-byte blocks: 1,500 becomes 2,048.
            chuck_ = round_up(std::atoll(field_text(label, 146, 20).c_str()));
            label_read_ = true;
        }
        for (;;) {
            // Skips what the previous member left behind. For a file this is only the filler, so
            // the caller must have taken exactly m.size bytes of data before calling again.
            if (!pass_over(in, chuck_)) return -2;
            chuck_ = 0;
            std::string text;
            int blocks = 0;
            for (;;) {
                Bytes b;
                if (!read_exact(in, b, 1024)) return -2;
                std::string tag1 = field_text(b, 0, 4), tag2 = field_text(b, 4, 4);
                // Such blocks carry no header text and are dropped wherever they turn up between
                // header blocks.
                if ((tag1 == "BOT" || tag1 == "COT") && (tag2 == "MOR" || tag2 == "EOT")) continue;
                if (tag1 == "EOB") {
                    m = Member{};
                    m.end = true;
                    return 0;
                }
                if ((tag1 != "BOH" && tag1 != "COH") || std::memcmp(b.data() + 8, "BLOCK MAGIC\0", 12) != 0)
                    return bad();
                // A header is at most four blocks, or 3,968 bytes of text. The limit stops a
                // damaged stream from being collected without end.
                if (++blocks > 4) return bad();
                // The first 32 bytes hold the tags and the magic; the remaining 992 continue the
                // text of the block before, so a string may run across two blocks.
                text.append(reinterpret_cast<const char*>(b.data() + 32), 992);
                if (tag2 == "EOH") break;
                if (tag2 != "MOR") return bad();
            }
            m = parse(text);
            if (m.type == '0') {
                // 1,500 bytes of data leave 548 of filler, and 2,048 leave none thanks to the
                // outer remainder.
                chuck_ = (1024 - m.size % 1024) % 1024;
            } else {
                // Anything but a regular file has its stated data skipped whole, and the size is
                // cleared so that nobody tries to read it.
                chuck_ = round_up(m.size);
                m.size = 0;
            }
            if (m.path.empty() || m.path == "/" || m.path == ".") continue;
            return 0;
        }
    }

private:
    static std::int64_t round_up(std::int64_t n) { return n <= 0 ? 0 : (n + 1023) / 1024 * 1024; }
    int bad() {
        rep_.notice(msg_fbackup_damaged, {});
        return -1;
    }
    static Member parse(const std::string& text) {
        Member m;
        std::size_t at = 36;
        // Takes the next NUL-ended string. Past the end of the text it returns an empty one, which
        // also ends the key loop below, so missing termination cannot make it run on.
        auto next_string = [&]() {
            if (at >= text.size()) return std::string();
            std::size_t end = text.find('\0', at);
            if (end == std::string::npos) end = text.size();
            std::string s = text.substr(at, end - at);
            at = end + 1;
            return s;
        };
        m.path = next_string();
        std::int64_t nlink = 1;
        for (std::string kv = next_string(); !kv.empty(); kv = next_string()) {
            auto colon = kv.rfind(':');
            if (colon == std::string::npos) continue;
            // The key runs up to and including the first colon and the value starts after the last
            // one, so "a:b:c" gives "a:" and "c".
            std::string key = kv.substr(0, kv.find(':') + 1), value = kv.substr(colon + 1);
            std::int64_t n = std::atoll(value.c_str());
            if (key == "st_size:") m.size = n;
            else if (key == "st_mode:") m.mode = static_cast<std::uint32_t>(n);
            else if (key == "st_nlink:") nlink = n;
            else if (key == "link_to:") m.link = value;
            else if (key == "st_atime:") m.atime = static_cast<std::uint32_t>(n);
            else if (key == "st_mtime:") m.mtime = static_cast<std::uint32_t>(n);
            else if (key == "st_ctime:") m.ctime = static_cast<std::uint32_t>(n);
            else if (key == "loginname:") {
                // Ids come from names looked up on this host. A name it does not know leaves the
                // member's default id in place.
                if (auto id = get_uid_of(value)) m.uid = *id;
            } else if (key == "groupname:") {
                if (auto id = get_gid_of(value)) m.gid = *id;
            }
        }
        m.type = type_of_mode(m.mode);
        // A link name on a file with several links means a hard link. Symbolic links are excluded
        // because they carry a link name of their own.
        if (!m.link.empty() && nlink > 1 && m.type != '2') m.type = '1';
        return m;
    }
    static std::optional<std::uint32_t> get_uid_of(const std::string& name);
    static std::optional<std::uint32_t> get_gid_of(const std::string& name);

    Reporter& rep_;
    bool label_read_ = false;
    std::int64_t chuck_ = 0;
};

std::optional<std::uint32_t> FbackupReader::get_uid_of(const std::string& name) {
    const passwd* p = getpwnam(name.c_str());
    if (!p) return std::nullopt;
    return static_cast<std::uint32_t>(p->pw_uid);
}

std::optional<std::uint32_t> FbackupReader::get_gid_of(const std::string& name) {
    const group* g = getgrnam(name.c_str());
    if (!g) return std::nullopt;
    return static_cast<std::uint32_t>(g->gr_gid);
}

// The path components of a member: empty and "." ones dropped; ".." kept
// for the safe path layer to refuse.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // "/usr//./lib/" gives "usr" and "lib". For the last component j is the path's size, and j + 1
    // then ends the loop.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string c = path.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(std::move(c));
        i = j + 1;
    }
    return out;
}

EntryStatus status_of(const Member& m) {
    EntryStatus s;
    s.mode = m.mode;
    s.uid = m.uid;
    s.gid = m.gid;
    // Only a clamp for the status: a regular file above the limit is refused in add_non_directory
    // before this value is queued.
    s.size = static_cast<std::int32_t>(std::min(m.size, size_max));
    s.atime = m.atime;
    s.mtime = m.mtime;
    s.ctime = m.ctime;
    s.owner = m.owner;
    switch (m.type) {
    case '5': s.type = st::ent_directory; s.size = 0; break;
    case '1': s.type = st::ent_hardlink; s.size = 0; break;
    case '2': s.type = st::ent_symlink; s.size = 0; break;
    case '0': s.type = st::ent_regular; break;
    // Devices and FIFOs share one native type; the mode and the special record tell them apart.
    default: s.type = st::ent_other; s.size = 0; break;
    }
    return s;
}

}  // namespace

TarCheck tar_checksum(std::span<const std::uint8_t> b) {
    TarCheck c;
    std::int64_t s = 0, u = 0;
    bool zero = true;
    for (std::size_t i = 0; i < 500 && i < b.size(); ++i) {
        if (b[i] != 0) zero = false;
        // The checksum field counts as eight blanks in its own sum, which is the 256 (8 x 32)
        // added below.
        if (i >= 148 && i < 156) continue;
        s += static_cast<std::int8_t>(b[i]);
        u += b[i];
    }
    // An all-zero block would compute 256 against a stored 0 and fail. It is accepted here so that
    // tar_member can report the end.
    if (zero && std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; })) {
        c.ok = true;
        return c;
    }
    c.stored = octal_field(b, 148, 8);
    c.computed = s + 256;
    // Some tars summed signed bytes and others unsigned ones, so either is accepted. They differ
    // only for bytes from 0x80: 0xE9 adds 233 or takes away 23.
    c.ok = c.stored == s + 256 || c.stored == u + 256;
    return c;
}

Member tar_member(std::span<const std::uint8_t> b) {
    Member m;
    if (std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; })) {
        m.end = true;
        return m;
    }
    m.path = field_text(b, 0, 100);
    const std::string magic = field_text(b, 257, 6);
    // Only the magic with its NUL promises a name prefix at 345. GNU tar's older format writes
    // "ustar" and a blank, and uses those bytes for other fields.
    if (std::memcmp(b.data() + 257, "ustar\0", 6) == 0) {
        std::string prefix = field_text(b, 345, 155);
        if (!prefix.empty()) m.path = prefix + "/" + m.path;
    }
    m.type = static_cast<char>(b[156]);
    // NUL is the old mark of a regular file and '7' a contiguous one; both restore as plain files.
    if (m.type == '\0' || m.type == '7') m.type = '0';
    m.size = octal_field(b, 124, 12);
    m.mtime = m.atime = m.ctime = static_cast<std::uint32_t>(octal_field(b, 136, 12));
    m.uid = static_cast<std::uint32_t>(octal_field(b, 108, 8));
    m.gid = static_cast<std::uint32_t>(octal_field(b, 116, 8));
    m.link = field_text(b, 157, 100);
    // Returned early with the size intact, because the type mapping below would turn these members
    // into files.
    if (header_member(m.type)) {
        m.padding = (tar_block - m.size % tar_block) % tar_block;
        return m;
    }
    while (m.path.starts_with("./") && m.path.size() > 2) m.path.erase(0, 2);
    if (m.path.size() > 1 && m.path.back() == '/') {
        m.path.pop_back();
        // Old tars have no directory type and show a directory by a trailing slash on a regular
        // entry.
        if (m.type == '0') m.type = '5';
    }
    const char known[] = "0123456";
    if (!std::memchr(known, m.type, 7)) m.type = '0';  // other kinds are taken as files
    m.mode = (static_cast<std::uint32_t>(octal_field(b, 100, 8)) & 07777) | type_bits(m.type);
    if (m.type == '1') m.mode = (m.mode & 07777) | S_IFREG;
    m.rdev = static_cast<std::uint32_t>(
        makedev(static_cast<unsigned>(octal_field(b, 329, 8)), static_cast<unsigned>(octal_field(b, 337, 8))));
    const std::string uname = field_text(b, 265, 32), gname = field_text(b, 297, 32);
    if (!magic.empty()) m.owner = uname + "\\" + gname;
    // Only files carry data; any other member's stated size is passed over.
    std::int64_t data = m.size;
    if (m.type != '0') m.size = 0;
    // A 1,000-byte file keeps its size and gets 24 bytes of padding. A directory stating 1,000
    // gets size 0 and padding 1,024, so the input moves on equally far.
    m.padding = data - m.size + (tar_block - data % tar_block) % tar_block;
    return m;
}

std::optional<CpioHeader> cpio_binary_fields(std::span<const std::uint8_t> h) {
    if (h.size() < 26) return std::nullopt;
    CpioHeader c;
    // The magic is octal 070707, or 0x71C7. The order of its two bytes tells the byte order of all
    // the 16-bit fields.
    if (h[0] == 0x71 && h[1] == 0xC7) c.big = true;
    else if (h[0] == 0xC7 && h[1] == 0x71) c.big = false;
    else return std::nullopt;
    auto w = [&](std::size_t off) -> std::uint32_t {
        return c.big ? (h[off] << 8 | h[off + 1]) : (h[off + 1] << 8 | h[off]);
    };
    c.dev = w(2);
    c.ino = w(4);
    c.mode = w(6);
    c.uid = w(8);
    c.gid = w(10);
    c.nlink = w(12);
    c.rdev = w(14);
    // 32-bit values are two 16-bit words with the high word first in either byte order: 01 00 00
    // 02 in a little-endian header gives 0x00010200.
    c.mtime = w(16) << 16 | w(18);
    c.namesize = w(20);
    c.filesize = w(22) << 16 | w(24);
    return c;
}

std::optional<CpioHeader> cpio_ascii_fields(std::span<const std::uint8_t> h) {
    if (h.size() < 76 || std::memcmp(h.data(), "070707", 6) != 0) return std::nullopt;
    // Every field must be all octal digits. octal_field would otherwise stop at a stray byte and
    // return a shortened number.
    for (std::size_t i = 6; i < 76; ++i)
        if (h[i] < '0' || h[i] > '7') return std::nullopt;
    auto o = [&](std::size_t off, std::size_t len) { return static_cast<std::uint32_t>(octal_field(h, off, len)); };
    CpioHeader c;
    c.dev = o(6, 6);
    c.ino = o(12, 6);
    c.mode = o(18, 6);
    c.uid = o(24, 6);
    c.gid = o(30, 6);
    c.nlink = o(36, 6);
    c.rdev = o(42, 6);
    c.mtime = o(48, 11);
    c.namesize = o(59, 6);
    // Eleven octal digits hold 33 bits, so the value is capped to fit the 32-bit field.
    c.filesize = static_cast<std::uint32_t>(std::min<std::int64_t>(octal_field(h, 65, 11), 0xFFFFFFFF));
    return c;
}

// The readers keep a reference to the reporter, which must outlive them.
std::unique_ptr<MemberReader> tar_reader(Reporter& rep) { return std::make_unique<TarReader>(rep); }
std::unique_ptr<MemberReader> cpio_reader(Reporter& rep) { return std::make_unique<CpioReader>(rep, false); }
std::unique_ptr<MemberReader> cpio_ascii_reader(Reporter& rep) { return std::make_unique<CpioReader>(rep, true); }
std::unique_ptr<MemberReader> fbackup_reader(Reporter& rep) { return std::make_unique<FbackupReader>(rep); }

// ---------------------------------------------------------------- members

void MemberRecords::open_directory(const std::string& component, const EntryStatus& dir) {
    Pending s;
    s.type = st::rec_status;
    s.st = dir;
    pending_.push_back(s);
    Pending n;
    n.type = st::rec_name;
    n.name = component;
    pending_.push_back(n);
    Pending b;
    b.type = st::rec_start_of_block;
    b.opens = component;
    pending_.push_back(b);
    // open_ follows what has been queued, whereas delivered_ follows what header() has handed out.
    // The two differ while directory records wait in pending_.
    open_.push_back(component);
}

void MemberRecords::push(int type) {
    Pending p;
    p.type = type;
    pending_.push_back(std::move(p));
}

// Queues end records from the innermost directory outwards. With a/b/c open and keep 1, two are
// queued and only a stays open.
void MemberRecords::close_to(std::size_t keep) {
    while (open_.size() > keep) {
        Pending e;
        e.type = st::rec_end_of_block;
        e.closes = true;
        pending_.push_back(e);
        open_.pop_back();
    }
}

void MemberRecords::end_archive() {
    close_to(0);
    push(st::rec_end_of_dump);
    // From now on header() answers -1 once the queue is empty and does not read past the archive's
    // end.
    ended_ = true;
}

void MemberRecords::add_member(const Member& m) {
    if (m.end) return end_archive();
    if (m.path.starts_with('/') && !stripped_reported_) {
        stripped_reported_ = true;
        rep_.message(msg_leading_slash, {});
    }
    std::vector<std::string> parts = components(m.path);
    if (parts.empty()) {
        // Nothing can be created without a name, but the data still stands in the input and must
        // be skipped before the next header.
        chuck_ += m.size + m.padding;
        return;
    }
    const bool dir = m.type == '5';
    const std::size_t ndirs = dir ? parts.size() : parts.size() - 1;
    // Finds how many leading directories are open already. With a/b open, a/c/f shares a: b is
    // closed, c is opened and f is put into it.
    std::size_t shared = 0;
    while (shared < ndirs && shared < open_.size() && open_[shared] == parts[shared]) ++shared;
    close_to(shared);

    const EntryStatus own = status_of(m);
    if (dir && shared == ndirs) {
        // The directory is open already (its contents came first): its
        // own values replace the ones it was opened with.
        Pending r;
        r.type = st::rec_status;
        r.st = own;
        r.restate = true;
        pending_.push_back(r);
        return;
    }
    // Directories on the way that the archive does not hold themselves
    // take the member's owner and times, and a usable mode.
    EntryStatus way = own;
    way.type = st::ent_directory;
    way.mode = S_IFDIR | 0755;
    way.size = 0;
    for (std::size_t i = shared; i < ndirs; ++i) open_directory(parts[i], dir && i + 1 == ndirs ? own : way);
    if (!dir) add_non_directory(m, own, parts.back());
}

void MemberRecords::add_non_directory(const Member& m, const EntryStatus& own, const std::string& name) {
    if (m.size > size_max) {
        rep_.notice(msg_member_too_large, {m.path, std::to_string(m.size)});
        // The file is reported and counted as left out, while its data and padding are skipped so
        // that the following members still restore.
        if (restorer_) restorer_->left_out();
        chuck_ += m.size + m.padding;
        return;
    }
    Pending s;
    s.type = st::rec_status;
    s.st = own;
    pending_.push_back(s);
    Pending n;
    n.type = st::rec_name;
    n.name = name;
    pending_.push_back(n);
    switch (m.type) {
    case '0': add_file_data(m.size); break;
    case '1':
    case '2': {
        Pending l;
        l.type = st::rec_link;
        l.link.kind = m.type == '1' ? 1 : 0;
        l.link.target = m.link;
        pending_.push_back(l);
        break;
    }
    default: {
        Pending d;
        d.type = st::rec_special;
        d.device = m.rdev;
        pending_.push_back(d);
        break;
    }
    }
    // Only noted here, since the file's data in front of the padding has not been read yet.
    // take_member skips it later.
    chuck_ += m.padding;
}

// A regular file's data goes out as a block of data headers, one per piece.
void MemberRecords::add_file_data(std::int64_t size) {
    push(st::rec_start_of_block);
    // 40,000 bytes give pieces of 16,384, 16,384 and 7,232. An empty file gets a block without any
    // data header.
    for (std::int64_t off = 0; off < size; off += piece_max) {
        Pending d;
        d.type = st::rec_data_header;
        d.dh.offset = static_cast<std::int32_t>(off);
        d.dh.length = static_cast<std::int32_t>(std::min<std::int64_t>(piece_max, size - off));
        pending_.push_back(d);
    }
    // Neither record of a file's block is marked as opening or closing a directory, so delivered_
    // stays unchanged.
    push(st::rec_end_of_block);
}

// Called only when the queue is empty, which means the pass has taken the last member's records. A
// damaged header and an ended input both come back as -1.
int MemberRecords::take_member(ByteSource& in) {
    if (chuck_ > 0 && !pass_over(in, chuck_)) return -1;
    chuck_ = 0;
    Member m;
    if (reader_->next(in, m) != 0) return -1;
    if (m.data_is_link) {
        // A cpio symbolic link's text is its data.
        Bytes text;
        // The target has to be known before the link record is queued, so the text is read here.
        // The length limit keeps a damaged size from causing a large read.
        if (m.size > static_cast<std::int64_t>(member_name_max) || !read_exact(in, text, static_cast<std::size_t>(m.size)))
            return -1;
        m.link = field_text(text, 0, text.size());
        // Moved to chuck_ now and cleared in the member, or add_non_directory would count it a
        // second time.
        chuck_ += m.padding;
        m.padding = 0;
        m.size = 0;
        m.data_is_link = false;
    }
    add_member(m);
    return 0;
}

int MemberRecords::header(ByteSource& in, BlockHeader& h) {
    for (;;) {
        // A loop, because a member whose path has no components queues nothing and the next one
        // has to be tried.
        while (pending_.empty()) {
            if (ended_) return -1;
            if (take_member(in) != 0) return -1;
        }
        current_ = std::move(pending_.front());
        pending_.pop_front();
        if (!current_.opens.empty()) delivered_.push_back(current_.opens);
        if (current_.closes && !delivered_.empty()) delivered_.pop_back();
        if (!current_.restate) break;
        // A restated directory has no native record of its own. Its values go straight to the
        // restorer, in order with the records around it, and the next record is taken.
        if (restorer_) restorer_->restate_directory(current_.st);
    }
    h.type = current_.type;
    // The content comes from current_ and not from the input, so there is no payload to read.
    h.length = 0;
    return 0;
}

// This and the four calls below hand out parts of the record that header() took last. They read no
// input, and the next header() replaces what they return.
int MemberRecords::status(ByteSource&, std::int32_t, EntryStatus& s) {
    s = current_.st;
    return 0;
}

int MemberRecords::name(ByteSource&, std::int32_t, std::string& n) {
    n = current_.name;
    return 0;
}

int MemberRecords::data_header(ByteSource&, std::int32_t, DataHeaderImage& dh) {
    dh = current_.dh;
    return 0;
}

int MemberRecords::link(ByteSource&, std::int32_t, LinkImage& l) {
    l = current_.link;
    return 0;
}

int MemberRecords::special(ByteSource&, std::int32_t, std::uint32_t& device) {
    device = current_.device;
    return 0;
}

// ---------------------------------------------------------------- AOS/VS

namespace {

// AOS/VS record types (index) as native types; 10, 11 and 12 are dropped.
constexpr std::array<std::int32_t, 11> vs_kvl = {1, 2, 3, 10, 11, 8, 4, 5, 6, 7, 12};

// Refuses lengths outside 0 to max. On success b has max + 2 bytes whatever the length was, so
// callers can read fixed offsets without checks.
bool payload(ByteSource& in, std::int32_t length, std::int32_t max, Bytes& b) {
    if (length < 0 || length > max) return false;
    if (!read_exact(in, b, static_cast<std::size_t>(length))) return false;
    b.resize(static_cast<std::size_t>(max) + 2, 0);  // fields beyond a short payload read as zero
    return true;
}

std::uint16_t w16(const Bytes& b, std::size_t off) { return layout::get_be16(b.data() + off); }

}  // namespace

std::int64_t aosvs_time(std::uint16_t date, std::uint16_t time) {
    // Dates count days, with 732 falling on 1 January 1970, and times count units of two seconds.
    // Date 733 and time 1,800 give 90,000, or 01:00 on 2 January.
    std::int64_t t = (static_cast<std::int64_t>(date) - 732) * 86400 + static_cast<std::int64_t>(time) * 2;
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm lt{};
    localtime_r(&tt, &lt);
    // The value so far is local clock time read as UTC, so the zone's offset is taken off: one
    // hour east of UTC, 90,000 becomes 86,400.
    return t - lt.tm_gmtoff;
}

int AosvsRecords::header(ByteSource& in, BlockHeader& h) {
    for (;;) {
        std::array<std::uint8_t, 2> b;
        if (!in.getsome(b)) return -1;
        const std::uint16_t w = layout::get_be16(b.data());
        // The upper six bits are the type and the lower ten the length: 0x0405 is type 1 with 5
        // bytes, which the table turns into native type 2.
        const std::size_t type = w >> 10;
        std::int32_t length = w & 0x3FF;
        // The length is a signed ten-bit number, so 1,023 means -1. payload() and the skip below
        // refuse negative values.
        if (length >= 512) length -= 1024;
        // Six bits allow types up to 63 but the table ends at 10; higher ones are refused before
        // they can index past it.
        if (type >= vs_kvl.size()) return -1;
        const std::int32_t native = vs_kvl[type];
        if (native == 10 || native == 11 || native == 12) {
            if (length < 0 || !pass_over(in, length)) return -1;
            continue;
        }
        h.type = native;
        h.length = length;
        return 0;
    }
}

int AosvsRecords::status(ByteSource& in, std::int32_t length, EntryStatus& s) {
    Bytes b;
    if (!payload(in, length, 46, b)) return -1;
    std::int32_t kind = static_cast<std::int16_t>(w16(b, 0));
    // Kinds above 64 are folded into 64, and 10 to 14 into 12.
    if (kind > 64) kind = 64;
    if (kind >= 10 && kind <= 14) kind = 12;
    s = EntryStatus{};
    s.type = kind;
    // AOS/VS keeps no Unix permissions: files are readable by all and
    // writable by the owner, directories searchable too.
    s.mode = kind == st::ent_directory ? (S_IFDIR | 0755) : kind == st::ent_symlink ? (S_IFLNK | 0777) : (S_IFREG | 0644);
    // No owner is taken from the record, so entries belong to the user and group running the
    // restore.
    s.uid = static_cast<std::uint32_t>(getuid());
    s.gid = static_cast<std::uint32_t>(getgid());
    // Compared as unsigned, so a size with the top bit set is clamped and does not turn negative.
    s.size = static_cast<std::int32_t>(std::min<std::uint32_t>(layout::get_be32(b.data() + 30), size_max));
    s.ctime = static_cast<std::uint32_t>(aosvs_time(w16(b, 16), w16(b, 18)));
    s.atime = static_cast<std::uint32_t>(aosvs_time(w16(b, 20), w16(b, 22)));
    s.mtime = static_cast<std::uint32_t>(aosvs_time(w16(b, 24), w16(b, 26)));
    return 0;
}

int AosvsRecords::name(ByteSource& in, std::int32_t length, std::string& n) {
    Bytes b;
    if (!payload(in, length, static_cast<std::int32_t>(member_name_max), b)) return -1;
    n = field_text(b, 0, static_cast<std::size_t>(length));
    // An empty name is refused, as there would be nothing to create.
    return n.empty() ? -1 : 0;
}

int AosvsRecords::data_header(ByteSource& in, std::int32_t length, DataHeaderImage& dh) {
    Bytes b;
    if (!payload(in, length, 10, b)) return -1;
    dh = DataHeaderImage{};
    dh.offset = static_cast<std::int32_t>(layout::get_be32(b.data()));
    dh.length = static_cast<std::int32_t>(layout::get_be32(b.data() + 4));
    const std::int16_t skip = static_cast<std::int16_t>(w16(b, 8));
    // The header states how many bytes lie between it and the data. They are passed over so that
    // the caller finds the first data byte next.
    if (skip < 0 || !pass_over(in, skip)) return -1;
    return 0;
}

int AosvsRecords::link(ByteSource& in, std::int32_t length, LinkImage& l) {
    Bytes b;
    if (!payload(in, length, 256, b)) return -1;
    l = LinkImage{};
    l.kind = 0;
    l.target = field_text(b, 0, static_cast<std::size_t>(length));
    return 0;
}

int AosvsRecords::sod(ByteSource& in, std::int32_t length, StartOfDump& s) {
    Bytes b;
    if (!payload(in, length, 14, b)) return -1;
    s = StartOfDump{};
    s.version = 1;
    s.retention_days = 180;
    std::tm tm{};
    tm.tm_sec = w16(b, 2);
    tm.tm_min = w16(b, 4);
    tm.tm_hour = w16(b, 6);
    tm.tm_mday = w16(b, 8);
    // tm counts months from 0 but years from 1900, so only the month is adjusted; a year of 95
    // means 1995.
    tm.tm_mon = w16(b, 10) - 1;
    tm.tm_year = w16(b, 12);
    // The stored time is read as standard time in the local zone, with no daylight saving assumed.
    tm.tm_isdst = 0;
    s.dump_time = static_cast<std::int32_t>(std::mktime(&tm));
    return 0;
}

}  // namespace qor::restore
