// Compiles message catalogue sources into the binary catalogue format that
// msggetmessages loads.
//
//   catgen OUTPUT SOURCE...
//
// Source lines: "<number><TAB><text>" or "<number><TAB><text><TAB><title>";
// blank lines and lines starting with '#' are ignored.  In texts, "\t" stands
// for a tab and "\\" for a backslash.  Numbers below the highest one that have
// no entry are written as deleted numbers, so fetching them fails loudly.
// A number defined twice is an error.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/catalog.h"

namespace {

// Collects all sources into one map keyed by message number, lays the messages out in memory as
// one catalogue image and writes that to the output. main checks every source line before it opens
// the output, so a bad line leaves an existing catalogue untouched. The image holds the header, a
// skipped area, the deleted numbers, the text offsets, the texts, the title offsets and the
// titles, in that order. unescape turns source escapes into bytes, and put32 writes the offsets.
// An Entry also keeps its source position, so that a duplicate can be reported with the place of
// the first definition.
struct Entry {
    std::string text, title, where;
};

// A backslash before any other character, or at the end of the text, is kept as it stands.
std::string unescape(const std::string& s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 't' || s[i + 1] == '\\')) {
            r += s[i + 1] == 't' ? '\t' : '\\';
            ++i;
        } else {
            r += s[i];
        }
    }
    return r;
}

// High byte first, whatever the host's byte order: 258 is written as 00 00 01 02.
void put32(std::string& out, std::uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) out += static_cast<char>((v >> sh) & 0xFF);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: catgen OUTPUT SOURCE...\n";
        return 2;
    }
    // The map is ordered, which lets its last key give the highest message number.
    std::map<long, Entry> entries;
    bool bad = false;
    for (int a = 2; a < argc; ++a) {
        std::ifstream in(argv[a]);
        if (!in) {
            std::cerr << "catgen: cannot read " << argv[a] << "\n";
            return 1;
        }
        std::string line;
        int lineno = 0;
        while (std::getline(in, line)) {
            ++lineno;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            std::string where = std::string(argv[a]) + ":" + std::to_string(lineno);
            auto tab = line.find('\t');
            // Without a tab, find gives npos and substr takes the whole line: a bare number
            // defines a message with an empty text.
            std::string num = line.substr(0, tab);
            char* end = nullptr;
            long n = std::strtol(num.c_str(), &end, 10);
            // A line that starts with a tab would pass strtol as 0, hence the test for an empty
            // number. The upper limit keeps each number within the 16 bits of the deleted list.
            if (num.empty() || *end != '\0' || n < 0 || n > 32766) {
                std::cerr << where << ": bad message number '" << num << "'\n";
                // Reading goes on after an error, so one run reports the faults of all readable
                // sources.
                bad = true;
                continue;
            }
            Entry e;
            e.where = where;
            if (tab != std::string::npos) {
                std::string rest = line.substr(tab + 1);
                auto tab2 = rest.find('\t');
                e.text = unescape(rest.substr(0, tab2));
                if (tab2 != std::string::npos) e.title = unescape(rest.substr(tab2 + 1));
            }
            auto [it, fresh] = entries.emplace(n, e);
            if (!fresh) {
                std::cerr << where << ": message " << n << " already defined at " << it->second.where << "\n";
                bad = true;
            }
        }
    }
    if (bad) return 1;
    if (entries.empty()) {
        std::cerr << "catgen: no messages for " << argv[1] << "\n";
        return 1;
    }
    // Numbering starts at 0: a highest number of 5 makes 6 entries.
    const long count = entries.rbegin()->first + 1;
    std::vector<std::int16_t> deleted;
    // The NUL at the start makes title offset 0 an empty title, shared by all messages that have
    // none.
    std::string texts, titles(1, '\0');
    std::vector<std::uint32_t> toff(count), ioff(count, 0);
    for (long n = 0; n < count; ++n) {
        auto it = entries.find(n);
        toff[n] = static_cast<std::uint32_t>(texts.size());
        if (it == entries.end()) {
            deleted.push_back(static_cast<std::int16_t>(n));
            // A deleted number still gets an empty text, so the offset table has an entry for each
            // number.
            texts += '\0';
            continue;
        }
        texts += it->second.text;
        texts += '\0';
        if (!it->second.title.empty()) {
            ioff[n] = static_cast<std::uint32_t>(titles.size());
            titles += it->second.title;
            titles += '\0';
        }
    }
    if (deleted.size() > 32767) {
        std::cerr << "catgen: too many unused numbers\n";
        return 1;
    }
    // The ASCII header: decimal numbers right-aligned in their fixed fields,
    // blanks elsewhere.
    namespace cat = qor::catalog;
    std::string out(cat::header_size, ' ');
    out.replace(0, 4, "QORC");
    auto put_field = [&](cat::HeaderField f, unsigned long long v) {
        // With a field width of 6, the value 42 goes to off + 4 and leaves four blanks before it.
        // A value with too many digits is refused, as it would run over what stands before the
        // field.
        std::string digits = std::to_string(v);
        if (digits.size() > f.width) return false;
        out.replace(f.off + f.width - digits.size(), digits.size(), digits);
        return true;
    };
    if (!put_field(cat::field_count, static_cast<unsigned long long>(count)) ||
        !put_field(cat::field_titlesize, titles.size()) || !put_field(cat::field_textsize, texts.size()) ||
        !put_field(cat::field_deleted, deleted.size())) {
        std::cerr << "catgen: " << argv[1] << " is too large for the catalogue header\n";
        return 1;
    }
    out.append(cat::skipped_size, ' ');
    for (auto d : deleted) {
        out += static_cast<char>((static_cast<std::uint16_t>(d) >> 8) & 0xFF);
        out += static_cast<char>(d & 0xFF);
    }
    for (auto o : toff) put32(out, o);
    out += texts;
    for (auto o : ioff) put32(out, o);
    out += titles;
    std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!f) {
        std::cerr << "catgen: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
