// wtermgen [-a] FILE: writes a terminal description for $TERM into FILE,
// made from the system's terminfo database.  -a draws the line graphics
// with plain ASCII characters instead of the terminal's alternate set.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include <curses.h>
#include <term.h>

#include "common/fileio.h"

namespace {

// The terminal's settings while the window library runs: no echo, keys as
// they are typed, a tenth of a second for the rest of a key sequence.
constexpr const char* run_stty = "-echo -icanon -isig -iexten -ixon min 1 time 1";

// tigetstr gives null for a missing capability and -1 for a name that is not a string capability.
// Both become an empty string, so callers need just one test. setupterm must have run before.
std::string cap(const char* name) {
    char* s = tigetstr(const_cast<char*>(name));
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return {};
    return s;
}

// Padding ("$<5>", "$<100/>") is for the terminal's timing, not for the
// screen: it goes; in a bell it becomes a flush point.
std::string strip_padding(std::string_view s, bool flush_mark = false) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '<') {
            auto end = s.find('>', i);
            // A "$<" without its closing '>' is kept as ordinary text.
            if (end != std::string_view::npos) {
                // field later writes this byte as "^A".
                if (flush_mark) out += '\001';
                i = end;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string plain(const char* name) { return strip_padding(cap(name)); }

// A byte text written as a description field.
std::string field(std::string_view s) {
    std::string out;
    char hex[8];
    // The unsigned type keeps bytes from 128 up positive, so that they print as two hex digits.
    // '^' and '%' are doubled because they introduce codes in a field, and '|' becomes %x7c
    // because it would end the field.
    for (unsigned char c : s) {
        if (c == 27) out += "\\E";
        else if (c == '^') out += "^^";
        else if (c == '%') out += "%%";
        else if (c >= 1 && c <= 26) {
            out += '^';
            out += static_cast<char>(c + 64);
        } else if (c < 32 || c >= 127 || c == '|' || c == '\\') {
            std::snprintf(hex, sizeof hex, "%%x%02x", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out;
}

// A terminfo parametrised string turned into the description's % groups
// (%d, %2, %3, %., %+c, %i, %r); empty when it uses anything else.
std::string convert_params(std::string_view s, bool two) {
    // The cursor address "\E[%i%p1%d;%p2%dH" comes out as "\E[%i%d;%dH"; field then doubles each
    // '%' for the file.
    std::string out;
    int first_param = 0;
    int pending_add = -1;  // %{n} or %'c' waiting for its %+
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (++i >= s.size()) return {};
        char c = s[i];
        if (c == 'p' && i + 1 < s.size()) {
            int p = s[++i] - '0';
            // The %p group itself yields no output. The first parameter number is remembered to
            // detect a reversed order at the end.
            if (!first_param) first_param = p;
        } else if (c == 'i') {
            out += "%i";
        } else if (c == 'd') {
            out += "%d";
        } else if (c == '2' || c == '3' || (c == '0' && i + 2 < s.size())) {
            // Both "%2d" and "%02d" become "%2", and the same holds for width 3. Other widths make
            // the whole string unusable.
            char width = c == '0' ? s[++i] : c;
            if (i + 1 >= s.size() || s[i + 1] != 'd' || (width != '2' && width != '3')) return {};
            ++i;
            out += '%';
            out += width;
        } else if (c == 'c') {
            // "%p1%' '%+%c" stores 32 at the quoted blank and comes out here as "%+" followed by a
            // blank. Without a stored value the plain byte form "%." is used.
            if (pending_add >= 0) {
                out += "%+";
                out += static_cast<char>(pending_add);
                pending_add = -1;
            } else {
                out += "%.";
            }
        } else if (c == '{') {
            auto end = s.find('}', i);
            if (end == std::string_view::npos) return {};
            pending_add = std::atoi(std::string(s.substr(i + 1, end - i - 1)).c_str());
            i = end;
        } else if (c == '\'' && i + 2 < s.size()) {
            pending_add = static_cast<unsigned char>(s[i + 1]);
            // Leaves i on the closing quote, which the loop then steps over.
            i += 2;
        } else if (c == '+') {
            if (pending_add < 0) return {};
        } else {
            return {};
        }
    }
    // A string that uses %p2 first wants the column before the row, and %r marks that. It matters
    // for the cursor address alone, the one call that sets two.
    if (two && first_param == 2) out.insert(0, "%r");
    return out;
}

// Gives the code as a decimal group: 130 becomes "%d130", which goes into the file without passing
// through field.
std::string key_code(int code) { return "%d" + std::to_string(code); }

struct KeyRow {
    std::string input;
    int code;
    std::string desc;
};

// The other form of a three-byte cursor or keypad key: "\E[A" and "\EOA".
std::string other_form(const std::string& seq) {
    if (seq.size() != 3 || seq[0] != '\033') return {};
    if (seq[1] == 'O') return std::string("\033[") + seq[2];
    if (seq[1] == '[' && std::strchr("ABCDHFPQRS", seq[2])) return std::string("\033O") + seq[2];
    return {};
}

std::vector<KeyRow> key_rows() {
    std::vector<KeyRow> rows;
    // Skips capabilities the terminal lacks and keeps the first row for a sequence, so the order
    // of the calls below decides which code wins.
    auto add = [&rows](const std::string& seq, int code, const std::string& desc) {
        if (seq.empty()) return;
        for (const auto& r : rows)
            if (r.input == seq) return;
        rows.push_back({seq, code, desc});
    };
    add("\014", 128, "Redraw");
    add("\033", 129, "Escape");
    const struct {
        const char* cap;
        int code;
        const char* desc;
    } keys[] = {
        {"kcuu1", 130, "Up"},      {"kcud1", 131, "Down"},      {"kcuf1", 132, "Right"},
        {"kcub1", 133, "Left"},    {"khome", 134, "Home"},      {"kend", 135, "End"},
        {"kpp", 136, "Page up"},   {"knp", 137, "Page down"},
    };
    // A terminal may send either form, depending on its cursor key mode, so both get the same
    // code.
    for (const auto& k : keys) {
        std::string seq = plain(k.cap);
        add(seq, k.code, k.desc);
        add(other_form(seq), k.code, k.desc);
    }
    // The editing-pad forms of Home and End that many terminals send.
    add("\033[1~", 134, "Home");
    add("\033[4~", 135, "End");
    // The entries' editing codes: 8 erases back, 127 deletes forward.  Most
    // terminals send DEL for their Backspace key, so both need a row.
    add(plain("kbs"), 8, "Backspace");
    add(plain("kdch1"), 127, "Delete");
    for (int n = 1; n <= 20; ++n) {
        std::string name = "kf" + std::to_string(n);
        std::string seq = plain(name.c_str());
        // F1 gets code 141 and F20 gets 160.
        add(seq, 140 + n, "F" + std::to_string(n));
        add(other_form(seq), 140 + n, "F" + std::to_string(n));
    }
    return rows;
}

// Line characters 1 to 11 of the toolkit and their alternate-set letters.
constexpr struct {
    int index;
    char acs;
    char ascii;
} graphics[] = {
    {1, 'x', '|'}, {2, 'q', '-'}, {3, 'l', '+'}, {4, 'k', '+'},  {5, 'j', '+'},  {6, 'm', '+'},
    {7, 'v', '+'}, {8, 't', '+'}, {9, 'w', '+'}, {10, 'u', '+'}, {11, 'n', '+'},
};

std::vector<std::string> graphic_entries(bool ascii) {
    // One entry for each index from 0 to 126; those without a line character stay empty but still
    // get a row in the file.
    std::vector<std::string> g(127);
    std::string acsc = cap("acsc"), on = plain("smacs"), off = plain("rmacs");
    for (const auto& e : graphics) {
        std::string mapped;
        // acsc is a list of pairs, the VT100 letter and then the terminal's own character, hence
        // the step of two. With -a the loop does not run and the ASCII character is used, as it is
        // for a letter that acsc lacks.
        for (std::size_t i = 0; !ascii && i + 1 < acsc.size(); i += 2)
            if (acsc[i] == e.acs) mapped = on + acsc[i + 1] + off;
        g[e.index] = mapped.empty() ? std::string(1, e.ascii) : mapped;
    }
    return g;
}

// Asks the terminal itself first, then terminfo, and settles for 80 by 24 if neither gives a
// positive size.
int screen_size(int fd, bool wide) {
    winsize ws{};
    if (isatty(fd) && ioctl(fd, TIOCGWINSZ, &ws) == 0 && (wide ? ws.ws_col : ws.ws_row) > 0)
        return wide ? ws.ws_col : ws.ws_row;
    int n = tigetnum(const_cast<char*>(wide ? "cols" : "lines"));
    return n > 0 ? n : (wide ? 80 : 24);
}

std::string description(bool ascii) {
    std::string d;
    // Each field is closed by its own '|', so an empty string still holds its place in the row.
    auto line = [&d](std::initializer_list<std::string> fields) {
        for (const auto& f : fields) d += f + "|";
        d += "\n";
    };
    // Larger screens are described as 80 by 24; smaller ones keep their size.
    int cols = std::min(screen_size(1, true), 80), rows = std::min(screen_size(1, false), 24);
    // With am alone, writing the last cell wraps at once and scrolls the screen. xenl delays the
    // wrap, so the cell can be used.
    bool last_cell_scrolls = tigetflag(const_cast<char*>("am")) > 0 && tigetflag(const_cast<char*>("xenl")) <= 0;
    std::string init = plain("enacs") + plain("smcup") + plain("smkx");
    // Undoes the start in reverse order: keypad mode first, then the alternate screen.
    std::string fini = plain("rmkx") + plain("rmcup");
    line({std::to_string(cols), std::to_string(rows), last_cell_scrolls ? "1" : "0", field(init), "", run_stty,
          field(fini), ""});
    line({field(convert_params(plain("cup"), true)), "0", field(convert_params(plain("cuu"), false)),
          field(convert_params(plain("cud"), false)), field(convert_params(plain("cuf"), false)),
          field(convert_params(plain("cub"), false))});
    std::string nel = plain("nel");
    // Without nel, a carriage return and a line down do the same.
    if (nel.empty()) nel = plain("cr") + plain("cud1");
    line({field(plain("home")), field(plain("cuu1")), field(plain("cud1")), field(plain("cuf1")), field(plain("cub1")),
          field(nel)});
    std::string bs = plain("cub1");
    line({field(plain("el")), field(plain("ed")), field(plain("clear")), field(bs.empty() ? "\b" : bs)});
    std::string rin = plain("rin");
    // rin takes a line count, which tiparm fills in here as 1, giving a string for scrolling back
    // one line.
    std::string unscroll = rin.empty() ? std::string() : std::string(tiparm(rin.c_str(), 1));
    line({field(plain("il1")), field(plain("dl1")), field(plain("ind")), field(unscroll), "", ""});

    for (const auto& g : graphic_entries(ascii)) d += field(g) + "|\n";
    d += "ARYEND\n# display attributes: on, off, cells before, cells after, cover level\n";

    std::string sgr0 = plain("sgr0");
    // tigetnum gives a negative number when xmc is absent, which here means that an attribute
    // takes no cells.
    int cookie = std::max(tigetnum(const_cast<char*>("xmc")), 0);
    const char* attrs[] = {nullptr, "rev", "smul", "bold", "blink", "dim"};
    for (int a = 0; a < 25; ++a) {
        // Rows 1 to 5 get their capability; row 0 and rows 6 to 24 are written empty to fill the
        // table. The test on a also keeps the null at index 0 from being looked up.
        std::string on = a > 0 && a < 6 ? plain(attrs[a]) : std::string();
        // Underline is ended by rmul where there is one. The others use sgr0, which switches off
        // all attributes at once.
        std::string off = on.empty() ? std::string() : (a == 2 && !plain("rmul").empty() ? plain("rmul") : sgr0);
        std::string cells = on.empty() ? "0" : std::to_string(cookie);
        line({field(on), field(off), cells, cells, "0"});
    }
    d += "ARYEND\n";
    for (const auto& k : key_rows()) line({field(k.input), key_code(k.code), k.desc});
    d += "ARYEND\n# cursor styles: normal, during update, outside its window\n";
    // The cursor is visible in the normal style and hidden in the other two. If the terminal lacks
    // these capabilities the rows stay empty.
    std::string cnorm = plain("cnorm"), civis = plain("civis");
    line({field(cnorm)});
    line({field(civis)});
    line({field(civis)});
    d += "ARYEND\n";
    line({"", "", "", "", "", ""});
    line({field(plain("bel"))});
    // The delay inside flash becomes a flush mark instead of being dropped, so that the two halves
    // of the flash are not sent as one piece.
    line({field(strip_padding(cap("flash"), true))});
    d += "ARYEND\n";
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    bool ascii = false;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "-a") == 0) {
        ascii = true;
        ++arg;
    }
    // Exactly one argument must remain after the option.
    if (arg + 1 != argc) {
        std::fprintf(stderr, "usage: wtermgen [-a] FILE\n");
        return 2;
    }
    int err = 0;
    // Passing err makes setupterm return on failure instead of printing its own message and
    // exiting. It has to come before description, whose capability lookups use the terminal loaded
    // here.
    if (setupterm(nullptr, 1, &err) != OK) {
        const char* t = std::getenv("TERM");
        std::fprintf(stderr, "wtermgen: no terminfo entry for terminal \"%s\"\n", t ? t : "");
        return 1;
    }
    std::string text = description(ascii);
    // The text is complete before this open empties an existing file. O_NOFOLLOW makes the open
    // fail if the last part of the path is a symbolic link.
    int fd = open(argv[arg], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "wtermgen: %s: %s\n", argv[arg], std::strerror(errno));
        return 1;
    }
    bool ok = writen(fd, text.data(), static_cast<std::int32_t>(text.size())) == static_cast<std::int32_t>(text.size());
    // close stands first in the condition so that it runs even after a failed write; its own
    // failure counts as a write error too.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "wtermgen: %s: %s\n", argv[arg], std::strerror(errno));
        return 1;
    }
    return 0;
}
