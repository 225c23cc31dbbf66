/*
 * Reads and fills a directory segment by byte offsets from its base, so its contents hold wherever
 * it is mapped. Readers go from a row number to its words and from the name word to the text. The
 * Writer adds rows upwards and names downwards until they would meet, and its counters reach the
 * header through publish().
 */
#include "char/widgets/dirseg.h"

#include <cstring>

#include "common/layout.h"

namespace qor::dirseg {

namespace {

using qor::layout::load;
using qor::layout::store;

std::size_t row_at(int row) { return kRowsAt + static_cast<std::size_t>(row) * kRowSize; }

}  // namespace

std::int32_t header(const std::uint8_t* base, std::size_t word) noexcept { return load<std::int32_t>(base + word); }

void set_header(std::uint8_t* base, std::size_t word, std::int32_t value) noexcept {
    store<std::int32_t>(base + word, value);
}

std::int32_t row_word(const std::uint8_t* base, int row, std::size_t word) noexcept {
    return load<std::int32_t>(base + row_at(row) + word);
}

std::string_view row_name(const std::uint8_t* base, int row) noexcept {
    const std::int32_t off = row_word(base, row, kRowName);
    // An offset into the header or past the end gives an empty name, and strnlen keeps an
    // unterminated one inside the segment.
    if (off < 0 || static_cast<std::size_t>(off) < kRowsAt || static_cast<std::size_t>(off) >= kSize) return {};
    const auto* start = reinterpret_cast<const char*>(base + off);
    return {start, strnlen(start, kSize - static_cast<std::size_t>(off))};
}

int Writer::append(std::string_view name, int depth, int number, bool last, int index_pos) noexcept {
    // The names grow down into the space of rows not yet used.
    if (rows_ >= kMaxRows || name_end_ < row_at(rows_ + 1) + name.size() + 1) return -1;
    // In an empty segment "usr" with its zero takes bytes 960008 to 960011.
    name_end_ -= name.size() + 1;
    std::memcpy(base_ + name_end_, name.data(), name.size());
    base_[name_end_ + name.size()] = 0;
    std::uint8_t* r = base_ + row_at(rows_);
    std::memset(r, 0, kRowSize);
    store<std::int32_t>(r + kRowName, static_cast<std::int32_t>(name_end_));
    store<std::int32_t>(r + kRowDepth, depth);
    store<std::int32_t>(r + kRowNumber, number);
    store<std::int32_t>(r + kRowLast, last ? 1 : 0);
    store<std::int32_t>(r + kRowIndexPos, index_pos);
    return rows_++;
}

// The published count is the caller's and may be lower than the rows appended.
void Writer::publish(int rows) noexcept {
    set_header(base_, kUsed, rows_);
    set_header(base_, kPublished, rows);
}

}  // namespace qor::dirseg
