// The user interface's directory segment: a header of three counters, up to
// 30,000 rows of eight host-order 32-bit words, and a name area packed
// downwards from the segment's end into the space of the rows not used.  A row finds its name from the name
// offset it holds and the segment's base, never from a stored address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qor::dirseg {

inline constexpr std::size_t kSize = 960012;
inline constexpr std::size_t kRowsAt = 12;
inline constexpr std::size_t kRowSize = 32;
inline constexpr int kMaxRows = 30000;

// Header words.
inline constexpr std::size_t kPublished = 0, kUsed = 4, kMark = 8;
// Row words.
inline constexpr std::size_t kRowWord0 = 0, kRowName = 4, kRowDepth = 8, kRowNumber = 12, kRowLast = 16,
                             kRowIndexPos = 20;

[[nodiscard]] std::int32_t header(const std::uint8_t* base, std::size_t word) noexcept;
void set_header(std::uint8_t* base, std::size_t word, std::int32_t value) noexcept;
[[nodiscard]] std::int32_t row_word(const std::uint8_t* base, int row, std::size_t word) noexcept;
// The row's name, or an empty text when it has none or its offset lies
// outside the name area.
[[nodiscard]] std::string_view row_name(const std::uint8_t* base, int row) noexcept;

// Fills a segment from its start: rows in tree order, names packed down
// from the end.  Counters are the caller's (publish()).
class Writer {
public:
    explicit Writer(std::uint8_t* base) noexcept : base_(base) {}
    // The row's number, or -1 when the rows or the name area are full.
    int append(std::string_view name, int depth, int number, bool last, int index_pos = 0) noexcept;
    // Makes the first `rows` rows visible to readers.
    void publish(int rows) noexcept;
    [[nodiscard]] int rows() const noexcept { return rows_; }

private:
    std::uint8_t* base_;
    int rows_ = 0;
    std::size_t name_end_ = kSize;
};

}  // namespace qor::dirseg
