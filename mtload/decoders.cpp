/*
 * Turns the bytes of a restore stream into header and payload structures. A caller takes the
 * 8-byte header first and passes its length to the reader for that type; the payload readers fetch
 * all the bytes into a local buffer, then decode it. The caller's structure is assigned only on
 * success, so after -1 it keeps its old value, though the input may have moved on.
 */
#include "mtload/decoders.h"

#include <algorithm>
#include <vector>

#include "common/layout.h"
#include "common/stream.h"

namespace qor::restore {

namespace {

// The payload with one zero byte behind it, so that a text field without
// its terminator ends at the payload's end instead of being refused.
bool payload(ByteSource& in, std::int32_t length, std::int32_t max, std::vector<std::uint8_t>& out) {
    // A refused length consumes nothing from the input; a negative one must stop here, before the
    // conversion to size_t.
    if (length < 0 || length > max) return false;
    out.assign(static_cast<std::size_t>(length) + 1, 0);
    return in.getsome(std::span(out.data(), static_cast<std::size_t>(length)));
}

// Leaves the added zero byte out again, for a reader that keeps the payload's exact size.
layout::CBytes whole(const std::vector<std::uint8_t>& b) { return layout::CBytes(b.data(), b.size() - 1); }

}  // namespace

int get_blk_hdr(ByteSource& in, BlockHeader& h) {
    std::array<std::uint8_t, 8> b;
    if (!in.getsome(b)) return -1;
    h.type = layout::get_bei32(b.data());
    h.length = layout::get_bei32(b.data() + 4);
    return 0;
}

int get_fsb(ByteSource& in, std::int32_t length, EntryStatus& st) {
    std::vector<std::uint8_t> b;
    if (!payload(in, length, status_max, b)) return -1;
    auto d = stream::decode_status(layout::CBytes(b.data(), b.size()));
    if (!d) return -1;
    // Without text behind the fixed part there is no owner; the added zero must not pass for an
    // empty one.
    if (length <= static_cast<std::int32_t>(stream::status_fixed_size)) d->owner.reset();
    st = std::move(*d);
    return 0;
}

int get_fnb(ByteSource& in, std::int32_t length, std::string& name) {
    std::vector<std::uint8_t> b;
    if (!payload(in, length, name_max, b)) return -1;
    auto d = stream::decode_name(b);
    if (!d) return -1;
    name = std::move(*d);
    return 0;
}

int get_dhb(ByteSource& in, std::int32_t length, DataHeaderImage& dh) {
    std::vector<std::uint8_t> b;
    if (!payload(in, length, data_header_max, b)) return -1;
    // Brings the buffer to the decoder's fixed size, so fields missing from a short header read as
    // zero.
    b.resize(stream::data_header_payload, 0);
    auto d = stream::decode_data_header(b);
    if (!d) return -1;
    dh = *d;
    return 0;
}

int get_link(ByteSource& in, std::int32_t length, LinkImage& l) {
    std::vector<std::uint8_t> b;
    if (!payload(in, length, name_max, b)) return -1;
    auto d = stream::decode_link(b);
    if (!d) return -1;
    l = std::move(*d);
    return 0;
}

int get_sod(ByteSource& in, std::int32_t length, StartOfDump& sod) {
    std::vector<std::uint8_t> b;
    if (!payload(in, length, sod_max, b)) return -1;
    auto p = whole(b);
    layout::Reader r(p);
    sod = StartOfDump{};
    std::int32_t* words[] = {&sod.version, &sod.retention_days, &sod.zero, &sod.dump_time};
    for (auto* w : words) {
        // A short record leaves the later words at 0: with 10 bytes, two words are set and the
        // last 2 bytes go to rest.
        if (r.left() < 4) break;
        *w = r.read<std::int32_t>();
    }
    auto rest = r.bytes(r.left());
    sod.rest.assign(rest.begin(), rest.end());
    return 0;
}

int get_special(ByteSource& in, std::int32_t length, std::uint32_t& device) {
    std::vector<std::uint8_t> b;
    if (!payload(in, length, static_cast<std::int32_t>(stream::special_payload), b)) return -1;
    if (length < 4) return -1;
    device = layout::get_be32(b.data());
    return 0;
}

int chuck_surplus(ByteSource& in, std::int32_t& count) {
    std::array<std::uint8_t, 1024> scratch;
    int last = 0;
    while (count > 0) {
        // A count of 2500 is read as 1024, 1024 and 452, and 452 is returned.
        std::int32_t k = std::min<std::int32_t>(count, 1024);
        if (!in.getsome(std::span(scratch.data(), static_cast<std::size_t>(k)))) {
            count = 0;
            return -1;
        }
        count -= k;
        last = k;
    }
    count = 0;
    return last;
}

int get_nxt_wrd(ByteSource& in, std::array<std::uint8_t, 4>& buf) {
    buf.fill(0);
    for (int i = 0; i < 3; ++i) {
        if (!in.getsome(std::span(buf.data() + i, 1))) return -1;
        // The bytes 0 0 5 return 3, while 0 0 0 10 return 0 with the word 10 in buf.
        if (buf[static_cast<std::size_t>(i)] != 0) return i + 1;
    }
    if (!in.getsome(std::span(buf.data() + 3, 1))) return -1;
    return 0;
}

}  // namespace qor::restore
