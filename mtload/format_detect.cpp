#include "mtload/format_detect.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/indexfile.h"
#include "common/layout.h"
#include "mtload/foreign_in.h"

namespace qor::restore {

namespace {

using layout::get_be16;
using layout::get_be32;

constexpr std::size_t examined_max = 1024;

bool starts(const std::uint8_t* p, std::string_view s) {
    return std::memcmp(p, s.data(), s.size()) == 0;
}

Detection found(std::int32_t code, std::string_view text) {
    Detection d;
    d.recognised = true;
    d.code = code;
    d.text = text;
    return d;
}

Detection native(int message) {
    Detection d;
    d.recognised = true;
    d.code = fmt_native;
    d.message = message;
    return d;
}

}  // namespace

Detection detect_format(const DetectInput& in) noexcept {
    // Where the examined data begins; a wanted offset outside the block is
    // taken as the block's start rather than read past its end.
    std::size_t start = 0;
    if (in.restarted && in.wanted_block != -1 && in.wanted_offset > 1 &&
        static_cast<std::size_t>(in.wanted_offset - 1) < in.block.size())
        start = static_cast<std::size_t>(in.wanted_offset - 1);
    const std::size_t avail = in.block.size() - start;

    // A zero-filled copy, so that fields beyond a short block read as zero.
    std::array<std::uint8_t, examined_max> b{};
    std::copy_n(in.block.data() + start, std::min(avail, examined_max), b.data());
    const std::uint8_t* p = b.data();

    const std::uint32_t type = get_be32(p);
    const std::uint32_t length = get_be32(p + 4);
    const std::uint16_t half0 = get_be16(p);

    if (starts(p, "VOL1")) {
        Detection d = found(fmt_label, "ANSI TAPE LABEL");
        d.skip_label = d.label_seen = true;
        return d;
    }
    if (starts(p, "ANSII standard label not yet implemented")) {
        Detection d = found(fmt_label, "NON-ANSI TAPE LABEL");
        d.skip_label = true;
        return d;
    }
    if ((type == 1 || type == 63) && (indexfile::is_start_of_dump_length(length) || length == 16)) return native(msg_native_volume);
    if (type == 10 && in.tape_block >= 8 && length == static_cast<std::uint32_t>(in.tape_block - 8))
        return native(msg_native_volume);
    if (half0 == 14 && get_be16(p + 2) > 13) return found(fmt_aosvs, "AOS/VS");
    if (in.restarted) {
        if (type == 2 && length > 29) return native(msg_native_volume);
        if (half0 == 0x042E) return found(fmt_aosvs, "AOS/VS");
    }
    if (type == 62) {
        Detection d = native(msg_native_index);
        d.index_file = true;
        return d;
    }
    if (avail >= 512 && starts(p + 257, "ustar")) return found(fmt_tar, "TAR");
    if (half0 == 0x71C7) return found(fmt_cpio, in.cpio_order == 1 ? "backwards CPIO" : "CPIO");
    if (starts(p, "070707")) return found(fmt_cpio_ascii, "CPIOC");
    if (half0 == 0xC771) return found(fmt_cpio_swapped, in.cpio_order == 1 ? "CPIO" : "backwards CPIO");
    if (avail >= 512 && starts(p + 257, "    ")) return found(fmt_tar, "TAR - non-posix");
    if (avail > examined_max && std::memcmp(p, "FBACKUP LABEL", 14) == 0) return found(fmt_fbackup, "FBACKUP");
    // An old tar header has nothing where ustar keeps its magic, and so has
    // a block of zero bytes: only a named header whose checksum holds is one.
    if (avail >= 512 && p[257] == 0 && p[258] == 0 && p[259] == 0 && p[260] == 0 && p[0] != 0 &&
        tar_checksum(std::span<const std::uint8_t>(p, 512)).ok)
        return found(fmt_tar, "TAR - non-posix w/nulls");
    Detection d;
    d.text = "UNKNOWN";
    return d;
}

}  // namespace qor::restore
