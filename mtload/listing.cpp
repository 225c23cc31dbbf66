/*
 * Formats one listing line per entry, and picks out the lines to print when only the last or the
 * boundary lines are wanted. A line is built left to right in fixed columns, and text that runs
 * past a column moves what follows to a continuation line or behind two blanks. Boundary works on
 * finished lines: it holds one back until a later line or end() shows whether it is to be printed.
 */
#include "mtload/listing.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace qor::restore {

namespace {

constexpr std::size_t line_max = 2328;
constexpr std::size_t field_col = 29;
constexpr std::size_t position_col = 59;

// Column of the next character in the line being built (after its last "\n").
std::size_t column(const std::string& line) {
    // Counts from the last newline, so "ab\ncde" gives 3.
    auto nl = line.rfind('\n');
    return nl == std::string::npos ? line.size() : line.size() - nl - 1;
}

void pad_to(std::string& line, std::size_t col) {
    std::size_t c = column(line);
    if (c < col) line.append(col - c, ' ');
}

void continue_at(std::string& line, std::size_t col) {
    line += '\n';
    line.append(col, ' ');
}

std::string date_text(const std::string& format, std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    char buf[64];
    if (!localtime_r(&tt, &tm)) return {};
    // strftime returns 0 when the text does not fit the buffer, which gives an empty date; longer
    // dates are cut to 30 characters.
    std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &tm);
    return std::string(buf, n > 30 ? 30 : n);
}

}  // namespace

std::string listing_line(const ListSettings& s, const ListEntry& e) {
    if (e.path.size() <= e.base_len) return {};
    std::string_view name = e.path;
    if (!s.absolute) {
        // With base length 2, "/a/b/c" becomes "/b/c" and then "b/c".
        name.remove_prefix(e.base_len);
        if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    }
    std::size_t indent = 2 * static_cast<std::size_t>(e.level + 1);
    // Directories stand one step further left than other entries of their level: at level 1, 2
    // blanks instead of 4.
    if (e.kind == 12) indent -= 2;
    std::string line(indent, ' ');
    line.append(name.substr(0, line_max / 2));
    const bool is_link = e.kind == 0 || e.kind == 1;

    if (!s.names_only) {
        if (column(line) > field_col)
            continue_at(line, field_col);
        else
            pad_to(line, field_col);
        if (is_link) {
            line += e.kind == 0 ? "--> " : "-> ";
            if (e.link_target) line.append(e.link_target->substr(0, line_max / 2));
            if (s.position && column(line) > position_col + 1) continue_at(line, position_col);
        } else {
            line += date_text(s.date_format, e.mtime);
            char size[32];
            // The default date takes 18 columns in the C locale and this field 12, so 29 + 18 + 12
            // ends exactly at the position column, 59.
            std::snprintf(size, sizeof size, " %10lld ", static_cast<long long>(e.size));
            line += size;
        }
    }
    if (s.position) {
        char buf[64];
        if (s.tape_input || e.pos.tape_file != -1) {
            pad_to(line, s.names_only ? 30 : position_col);
            // The unsigned conversion keeps a word with its top bit set from shifting as a
            // negative number; 0x0203 is shown as "02 03".
            const int vol = e.pos.volume == -1 ? 0 : static_cast<std::uint16_t>(e.pos.volume);
            std::snprintf(buf, sizeof buf, "%02i %02i %02i %07i %05i ", vol >> 8, vol & 0xFF,
                          static_cast<int>(e.pos.tape_file), static_cast<int>(e.pos.block),
                          static_cast<int>(e.pos.offset));
        } else {
            const std::size_t col = s.names_only ? 34 : 61;
            if (column(line) + 2 > col)
                line += "  ";
            else
                pad_to(line, col);
            std::snprintf(buf, sizeof buf, "%10lld",
                          static_cast<long long>(e.pos.block) * 512 + e.pos.offset);
        }
        line += buf;
    }
    line += '\n';
    return line;
}

// With endpoints on, take lines A and B from tape file 1, then C and D from file 2. A is printed
// at once, B is held, C prints B and C together, D is held and end() returns it. With only last
// set, each line replaces the held one and nothing is printed before end(). Input without a tape
// file has no boundaries.
std::string Boundary::add(const std::string& line, const ListPosition& pos) {
    std::string out;
    if ((last_ && !endpoints_) || first_line_) {
        if (endpoints_ && first_call_) out = line;
        first_call_ = false;
        held_ = line;
        held_pos_ = pos;
        first_line_ = false;
        return out;
    }
    if (pos.tape_file >= 0 && (pos.volume > held_pos_.volume || pos.tape_file > held_pos_.tape_file)) {
        out = held_ + line;
        held_.clear();
        first_line_ = true;
        return out;
    }
    held_ = line;
    held_pos_ = pos;
    return out;
}

std::string Boundary::end() { return std::exchange(held_, std::string()); }

}  // namespace qor::restore
