/*
 * Converts integers between little-endian and big-endian order by reversing bytes in place.
 * Records and keys are both walked with a running offset that follows the dictionary's field list,
 * so one wrong length would misplace every later field. Record fields may also repeat or carry
 * their own length, which key parts do not.
 */
#include "db/byteorder.h"

#include <algorithm>
#include <bit>

namespace qor::db {

bool host_backwards() noexcept { return std::endian::native != std::endian::big; }

std::int32_t kvlfliplong(bool flip, std::int32_t word) noexcept { return flip ? layout::byteswap(word) : word; }

std::int32_t kvlflipshort(bool flip, std::int16_t value) noexcept {
    return flip ? layout::byteswap(value) : value;
}

namespace {

// Width of the integer a field type holds, 0 for the types that never change.
std::size_t int_width(int type) noexcept {
    switch (type) {
    case kInt32:
    case kRecordId: return 4;
    case kInt16: return 2;
    default: return 0;
    }
}

}  // namespace

int kvlsrvinternetrecord(Dictionary& dict, int direction, int rt, int ver, Bytes rec) {
    auto info = dict.record_type(rt, ver);
    if (!info) return -1;
    std::size_t p = 0;
    // Repeat count for the next plain or variable field, which sets it back to 1; a count of 0
    // skips that field.
    int r = 1;
    for (const FieldDef& f : info->fields) {
        switch (f.kind) {
        case kPlain: {
            const auto len = static_cast<std::size_t>(std::max(f.length, 0));
            const std::size_t w = int_width(f.type);
            for (int j = 0; j < r; ++j) {
                // The integer's width is checked separately because the declared length may be
                // smaller than it.
                if (p + len > rec.size() || p + w > rec.size()) return -1;
                if (w) std::reverse(rec.begin() + static_cast<std::ptrdiff_t>(p), rec.begin() + static_cast<std::ptrdiff_t>(p + w));
                p += len;
            }
            r = 1;
            break;
        }
        case kRepeatCount:
            if (p >= rec.size()) return -1;
            // The count byte is signed, so 0xFF reads as -1 and becomes 0 repeats.
            r = std::max<int>(0, static_cast<std::int8_t>(rec[p]));
            p += 1;
            break;
        case kFixedRepeat:
            r = std::max(f.length, 0);
            break;
        case kVariable:
            for (int j = 0; j < r; ++j) {
                if (p + 2 > rec.size()) return -1;
                // The prefix is read in the order the record has now.
                const std::size_t n = direction == kFromClient ? (rec[p] | rec[p + 1] << 8) : (rec[p] << 8 | rec[p + 1]);
                // Swapped only after n is read: from a client, 05 00 gives n = 5, becomes 00 05,
                // and p moves on by 7.
                std::swap(rec[p], rec[p + 1]);
                p += 2 + n;
                if (p > rec.size()) return -1;
            }
            r = 1;
            break;
        default:
            r = 1;
            break;
        }
    }
    return 0;
}

// Direction is not needed, since reversal undoes itself and no length is read from the key.
int kvlsrvinternetindex(Dictionary& dict, int /*direction*/, int rt, int ver, int index, Bytes key) {
    auto parts = dict.index_fields(rt, ver, index);
    if (!parts) return -1;
    std::size_t p = 0;
    for (const FieldDef& f : *parts) {
        const auto len = static_cast<std::size_t>(std::max(f.length, 0));
        if (p + len > key.size()) break;  // a part cut short keeps its bytes
        // Capped at the part's length so that a reversal never reaches into the next part.
        const std::size_t w = std::min(int_width(f.type), len);
        if (w > 1) std::reverse(key.begin() + static_cast<std::ptrdiff_t>(p), key.begin() + static_cast<std::ptrdiff_t>(p + w));
        p += len;
    }
    return 0;
}

}  // namespace qor::db
