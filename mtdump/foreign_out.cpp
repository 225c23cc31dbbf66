/*
 * Builds tar and cpio headers and the vs records as byte strings, leaving the writing to the
 * caller. A number that goes through fit() or fit_time() and is too large for its field is capped
 * and noted in the clamped list, and the header is still made. A tar name or link that cannot be
 * stored is refused instead. InodeNumbers alone keeps state between calls.
 */
#include "mtdump/foreign_out.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/dates.h"
#include "common/layout.h"

namespace qor::dump::foreign {

namespace {

constexpr std::size_t tar_block = 512;
constexpr std::size_t name_field = 100, prefix_field = 155, link_field = 100, owner_field = 32;
// The largest values of six and eleven octal digits: 262143 and 8589934591.
constexpr std::uint64_t octal6_max = 0777777, octal11_max = 077777777777ULL;

// The value, or the field's largest when it does not fit (noted).
std::uint64_t fit(std::uint64_t v, std::uint64_t max, const char* field, std::vector<Clamped>& clamped) {
    if (v <= max) return v;
    clamped.push_back({field, static_cast<std::int64_t>(v)});
    return max;
}

// A time for an unsigned field: one before 1970 becomes 1970 (noted).
std::uint64_t fit_time(std::int64_t t, std::uint64_t max, std::vector<Clamped>& clamped) {
    if (t >= 0) return fit(static_cast<std::uint64_t>(t), max, "mtime", clamped);
    clamped.push_back({"mtime", t, true});
    return 0;
}

// Octal text of `v`, right-aligned in `width` characters padded with `pad`.
std::string octal(std::uint64_t v, int width, char pad) {
    // The width is a minimum, not a limit, so a larger value gives longer text; callers cap values
    // with fit() to keep the fields aligned. 0644 in width 6 gives three pad characters and "644".
    char buf[32];
    std::snprintf(buf, sizeof buf, "%*llo", width, static_cast<unsigned long long>(v));
    std::string s(buf);
    if (pad != ' ') std::replace(s.begin(), s.end(), ' ', pad);
    return s;
}

// Overwrites as many bytes as it inserts, so the later offsets do not move.
void put_text(std::string& h, std::size_t off, std::string_view t) { h.replace(off, t.size(), t); }

void put16(std::uint8_t* p, std::uint16_t v, CpioOrder o) {
    if (o == CpioOrder::big) {
        p[0] = static_cast<std::uint8_t>(v >> 8);
        p[1] = static_cast<std::uint8_t>(v);
    } else {
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
    }
}

// A 32-bit value as two 16-bit halves, the high half first.
void put32(std::uint8_t* p, std::uint32_t v, CpioOrder o) {
    // The order applies within each half only: 0x12345678 in little order is stored as 34 12 78
    // 56.
    put16(p, static_cast<std::uint16_t>(v >> 16), o);
    put16(p + 2, static_cast<std::uint16_t>(v), o);
}

// An old-style 16-bit device number {major, minor}.
std::uint32_t old_rdev(const Member& m, std::uint32_t major_max, std::vector<Clamped>& clamped) {
    // The caller's major_max sets the result's width: 0xFF keeps it within 16 bits, 0x3FF within
    // 18, which is six octal digits. Major 8 and minor 1 give 0x801.
    std::uint32_t major = static_cast<std::uint32_t>(fit(m.rdev_major, major_max, "rdev", clamped));
    std::uint32_t minor = static_cast<std::uint32_t>(fit(m.rdev_minor, 0xFF, "rdev", clamped));
    return major << 8 | minor;
}

}  // namespace

std::int32_t ustar_checksum(std::string_view h) {
    std::int32_t sum = 256;  // the checksum field counted as eight blanks
    // The sum stops at 500, where the prefix field ends; the header's last 12 bytes stay zero.
    for (std::size_t i = 0; i < 500 && i < h.size(); ++i) {
        if (i >= 148 && i < 156) continue;
        // Bytes count as signed, so 0xE9 in a name adds -23.
        sum += static_cast<std::int8_t>(h[i]);
    }
    return sum;
}

// Both refusals come before anything is stored, so a refused member leaves out and clamped as they
// were.
Refusal ustar_header(const Member& m, std::string& out, std::vector<Clamped>& clamped) {
    std::string name = m.name;
    // Added before the length test, so a directory's slash counts towards the 100 bytes.
    if (m.typeflag == '5') name += '/';
    std::string prefix;
    if (name.size() > name_field) {
        // The longest prefix that fits, split at a '/' with a name that fits.
        std::size_t cut = std::string::npos;
        // i is both the slash's index and the prefix's length, and the slash itself is stored in
        // neither part. A 120-byte name with slashes at 30 and 90 splits into 90 and 29 bytes. A
        // directory's final slash is passed over because it would leave an empty name.
        for (std::size_t i = std::min(name.size() - 1, prefix_field); i > 0; --i) {
            if (name[i] == '/' && name.size() - i - 1 <= name_field && name.size() - i - 1 > 0) {
                cut = i;
                break;
            }
        }
        if (cut == std::string::npos) return Refusal::name_too_long;
        prefix = name.substr(0, cut);
        name = name.substr(cut + 1);
    }
    if (m.link.size() > link_field) return Refusal::link_too_long;

    std::string h(tar_block, '\0');
    put_text(h, 0, name);
    put_text(h, 100, octal(m.mode, 6, ' ') + " ");
    // Six digits and a blank fill seven of the field's eight bytes; the eighth keeps the NUL of
    // the zero fill.
    put_text(h, 108, octal(fit(m.uid, octal6_max, "uid", clamped), 6, ' ') + " ");
    put_text(h, 116, octal(fit(m.gid, octal6_max, "gid", clamped), 6, ' ') + " ");
    put_text(h, 124, octal(static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0)), 11, ' ') + " ");
    put_text(h, 136, octal(fit_time(m.mtime, octal11_max, clamped), 11, ' ') + " ");
    h[156] = m.typeflag;
    put_text(h, 157, m.link);
    // The explicit length carries the embedded NUL, and the literal is in two pieces because
    // "\000" would be read as a single escape.
    put_text(h, 257, std::string_view("ustar\0" "00", 8));
    // Cut to 31 bytes so that a NUL always ends the 32-byte field.
    put_text(h, 265, std::string_view(m.uname).substr(0, owner_field - 1));
    put_text(h, 297, std::string_view(m.gname).substr(0, owner_field - 1));
    put_text(h, 329, octal(fit(m.rdev_major, octal6_max, "devmajor", clamped), 6, ' ') + " ");
    put_text(h, 337, octal(fit(m.rdev_minor, octal6_max, "devminor", clamped), 6, ' ') + " ");
    put_text(h, 345, prefix);
    // Must come last, since the sum covers all the other fields.
    put_text(h, 148, octal(static_cast<std::uint32_t>(ustar_checksum(h)), 6, ' ') + std::string("\0 ", 2));
    out = std::move(h);
    return Refusal::none;
}

std::string cpio_binary_header(const Member& m, CpioOrder o, std::vector<Clamped>& clamped) {
    const std::size_t namesize = m.name.size() + 1;
    // The name with its NUL is rounded up to an even length: "ab" and "abc" both take 4 bytes, for
    // 30 in all.
    std::string out(26 + (namesize + 1) / 2 * 2, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(out.data());
    auto f16 = [&](std::uint64_t v, const char* field) { return static_cast<std::uint16_t>(fit(v, 0xFFFF, field, clamped)); };
    put16(p + 0, 070707, o);
    put16(p + 2, f16(m.dev, "dev"), o);
    put16(p + 4, f16(m.ino, "ino"), o);
    put16(p + 6, static_cast<std::uint16_t>(m.mode), o);
    put16(p + 8, f16(m.uid, "uid"), o);
    put16(p + 10, f16(m.gid, "gid"), o);
    put16(p + 12, f16(m.nlink, "nlink"), o);
    put16(p + 14, static_cast<std::uint16_t>(old_rdev(m, 0xFF, clamped)), o);
    put32(p + 16, static_cast<std::uint32_t>(fit_time(m.mtime, 0xFFFFFFFFu, clamped)), o);
    put16(p + 20, f16(namesize, "namesize"), o);
    put32(p + 22, static_cast<std::uint32_t>(fit(static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0)),
                                                 0xFFFFFFFFu, "filesize", clamped)),
          o);
    // Laid over the zero fill, which supplies the NUL and the pad byte.
    out.replace(26, m.name.size(), m.name);
    return out;
}

// The fields have no separators, so each must keep its exact width: 76 characters before the name.
// Unlike the binary form, the name is not padded to an even length.
std::string cpio_ascii_header(const Member& m, std::vector<Clamped>& clamped) {
    std::string h = "070707";
    h += octal(fit(m.dev, octal6_max, "dev", clamped), 6, '0');
    h += octal(fit(m.ino, octal6_max, "ino", clamped), 6, '0');
    h += octal(m.mode & 0xFFFF, 6, '0');
    h += octal(fit(m.uid, octal6_max, "uid", clamped), 6, '0');
    h += octal(fit(m.gid, octal6_max, "gid", clamped), 6, '0');
    h += octal(fit(m.nlink, octal6_max, "nlink", clamped), 6, '0');
    h += octal(old_rdev(m, 0x3FF, clamped), 6, '0');
    h += octal(fit_time(m.mtime, octal11_max, clamped), 11, '0');
    h += octal(fit(m.name.size() + 1, octal6_max, "namesize", clamped), 6, '0');
    h += octal(fit(static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0)), octal11_max, "filesize", clamped),
               11, '0');
    h += m.name;
    h += '\0';
    return h;
}

std::string cpio_trailer(bool ascii, CpioOrder order) {
    Member t;
    t.name = "TRAILER!!!";
    t.dev = 296;
    t.mode = 0100644;
    t.gid = 1;
    t.mtime = 686301557;
    std::vector<Clamped> ignored;
    std::string out = ascii ? cpio_ascii_header(t, ignored) : cpio_binary_header(t, order, ignored);
    // Zeros fill the rest of the 1024 bytes after the name.
    out.resize(1024, '\0');
    return out;
}

namespace vs {

std::string word(int type, std::size_t length) {
    std::string out(2, '\0');
    // The type sits above a ten-bit length: type 2 with length 5 gives 0x0805. A length over 1023
    // would lose its upper bits.
    layout::put_be16(out.data(), static_cast<std::uint16_t>(type << 10 | (length & 0x3FF)));
    return out;
}

std::uint16_t vs_date(std::int32_t t) { return get_vs_date(t); }
std::uint16_t vs_time(std::int32_t t) { return get_vs_time(t); }

std::string status(const Status& s) {
    std::string out(48, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(out.data());
    const bool dir = s.type == 12;
    // The first word has the layout of word(): type 1 and length 46, the record's 48 bytes less
    // the word itself. The sixteen words fill the first 32 bytes, the size follows, and the
    // remaining 12 stay zero.
    const std::uint16_t words[] = {0x042E,
                                   static_cast<std::uint16_t>(s.type),
                                   0xFFFF,
                                   0xFFFF,
                                   static_cast<std::uint16_t>(dir ? 21 : 0),
                                   0,
                                   static_cast<std::uint16_t>(dir ? 0x9400 : 0),
                                   static_cast<std::uint16_t>(dir ? 0x7735 : 4),
                                   3,
                                   vs_date(s.ctime),
                                   vs_time(s.ctime),
                                   vs_date(s.atime),
                                   vs_time(s.atime),
                                   vs_date(s.mtime),
                                   vs_time(s.mtime),
                                   0};
    for (std::size_t i = 0; i < std::size(words); ++i) layout::put_be16(p + 2 * i, words[i]);
    // A size outside the signed 32-bit range is capped here without a note.
    layout::put_be32(p + 32, static_cast<std::uint32_t>(std::clamp<std::int64_t>(s.size, 0, 0x7FFFFFFF)));
    return out;
}

std::string text(int type, std::string_view t) {
    // The length counts the NUL but not the leading word: "abc" stores 4 and takes 6 bytes.
    std::string out = word(type, t.size() + 1);
    out += t;
    out += '\0';
    return out;
}

std::string data_header(std::int32_t offset, std::int32_t length) {
    // Ten bytes follow the word, which makes the record 12 bytes long.
    std::string out = word(rec_data_header, 10);
    out.resize(12, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(out.data());
    layout::put_be32(p + 2, static_cast<std::uint32_t>(offset));
    layout::put_be16(p + 6, 0);
    layout::put_be16(p + 8, static_cast<std::uint16_t>(length));
    layout::put_be16(p + 10, 0);
    return out;
}

}  // namespace vs

std::pair<std::uint32_t, std::uint32_t> InodeNumbers::of(dev_t dev, ino_t ino) {
    // A pair seen before keeps its first number, so links to one file share it; next_ moves on
    // only for a new pair. Number 65537 is returned as {1, 1}.
    auto [it, fresh] = seen_.try_emplace({dev, ino}, next_);
    if (fresh) ++next_;
    return {it->second >> 16, it->second & 0xFFFF};
}

std::string entry_name(std::string_view path, std::size_t start_len, bool flat) {
    if (flat) {
        auto slash = path.rfind('/');
        // A slash only at the front is kept, so "/a" stays "/a" while "/a/b" becomes "b".
        if (slash == std::string_view::npos || slash == 0) return std::string(path);
        return std::string(path.substr(slash + 1));
    }
    // Drops the start path and the separator after it: with start_len 4, "/usr/lib" becomes "lib".
    // The start path itself gives an empty name, the minimum keeping substr in range.
    std::size_t cut = std::min(path.size(), start_len + 1);
    return std::string(path.substr(cut));
}

}  // namespace qor::dump::foreign
