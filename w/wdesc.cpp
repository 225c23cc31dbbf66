// Terminal descriptions: finding the file, its escapes and fields, and the
// conversions of its addressing, motion, attribute and key tables.
#include "w/wlib.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <unistd.h>

#include "common/paths.h"

// Turns a terminal's description text into the tables and print formats that the output code reads
// from this one shared object. find_description picks the path, and read_description then walks
// the text in a fixed order: desc_fields splits lines and resolves escapes, and prepcurs and
// linefix compile the motions that PrintFormat::print later fills with numbers. The tables of
// cell-taking attributes and key conversions are derived last from their raw fields, so they
// depend on that order.
TermDesc term;

namespace {

// Bytes past this are dropped with the rest of their line; they do not become a line of their own.
constexpr std::size_t max_line = 999;
constexpr std::size_t mov_cur_size = 19;
constexpr std::size_t move_n_size = 9;

int digit_value(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // A digit too large for the base ends the number just as any other character does: '8' gives
    // -1 in base 8.
    return v < base ? v : -1;
}

// Reads up to `most` digits of `base` from text[i...]; advances i.
int read_number(std::string_view text, std::size_t& i, int base, int most) {
    // Without any digit the result is 0 and i stays where it was. In base 8 "101" gives 65.
    int value = 0;
    for (int n = 0; n < most && i < text.size(); ++n) {
        int d = digit_value(text[i], base);
        if (d < 0) break;
        value = value * base + d;
        ++i;
    }
    return value;
}

// Text that does not start with a number gives 0, so a missing field counts as 0.
int to_int(const std::string& s) { return std::atoi(s.c_str()); }

// A text field of the file is a C text: it ends at its first zero byte.
std::string c_text(std::string s, std::size_t limit = std::string::npos) {
    // The cut comes before the limit. A field written ab%0cd holds a zero byte after "ab" and so
    // becomes "ab".
    if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
    if (s.size() > limit) s.resize(limit);
    return s;
}

// Fields from `first` on, as texts, into the targets in turn.
void take_texts(const std::vector<std::string>& fields, std::size_t first,
                std::initializer_list<std::string*> targets) {
    std::size_t i = first;
    // Targets beyond the last field are emptied, not left as they were.
    for (std::string* t : targets) *t = i < fields.size() ? c_text(fields[i++]) : std::string();
}

// Walks the text line by line and keeps just a view of it, so the text must outlive the reader.
// Each call uses up its lines, which makes the order of calls the file's layout.
class DescReader {
public:
    explicit DescReader(std::string_view text) : text_(text) {}

    // The next line (without its newline, at most max_line bytes); false at
    // the end of the text.
    bool next_line(std::string_view& line) {
        if (pos_ >= text_.size()) return false;
        auto nl = text_.find('\n', pos_);
        // A last line without a newline is still returned.
        std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
        line = text_.substr(pos_, std::min(end - pos_, max_line));
        pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
        return true;
    }

    // The fields of the next line, padded to `count` with empty fields.
    std::vector<std::string> line_fields(std::size_t count) {
        std::string_view line;
        std::vector<std::string> f;
        if (next_line(line)) f = desc_fields(line);
        // Lets callers index up to `count` without a test, even past the end of the text; further
        // fields are kept.
        if (f.size() < count) f.resize(count);
        return f;
    }

    void skip_line() {
        std::string_view line;
        (void)next_line(line);
    }

    // An array of `size` entries up to the line beginning "ARYEND".
    std::vector<std::string> array(std::size_t size) {
        // Fields may be spread over lines in any way. Those beyond `size` are dropped, yet reading
        // goes on to ARYEND so that the next call starts at the right line; missing ones become
        // empty.
        std::vector<std::string> out;
        std::string_view line;
        while (next_line(line)) {
            if (line.starts_with("ARYEND")) break;
            for (auto& f : desc_fields(line))
                if (out.size() < size) out.push_back(std::move(f));
        }
        out.resize(size);
        return out;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

PrintFormat::Op literal_op(std::string text) { return {PrintFormat::Kind::literal, std::move(text), 0}; }

void append_literal(PrintFormat& f, char c) {
    // Neighbouring characters share one literal step, so "ab" is one step and not two.
    if (f.ops.empty() || f.ops.back().kind != PrintFormat::Kind::literal) f.ops.push_back(literal_op({}));
    f.ops.back().text += c;
}

// Must run after atrib_ary is filled. An attribute takes cells if it has an on sequence and a
// before or after count that is not zero.
void find_badatr() {
    term.bad_atribs.clear();
    for (int a = 1; a < 25; ++a) {
        const auto& row = term.atrib_ary[a];
        if (!row.on.empty() && (row.before || row.after)) term.bad_atribs += static_cast<char>(a);
    }
}

bool input_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Bytes compare as unsigned, so one from 0x80 up sorts after plain ASCII even where char
        // is signed.
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

void loadconv(const std::vector<std::string>& fields) {
    term.kc_ary.clear();
    term.kc_fary.clear();
    // Three fields make a row; a last group short of three is ignored. Rows without an input are
    // skipped, which is what lets input[0] be read below.
    for (std::size_t i = 0; i + 2 < fields.size() && term.kc_ary.size() < max_keyconv; i += 3) {
        if (fields[i].empty()) continue;
        KeyConv row{fields[i], fields[i + 1], fields[i + 2]};
        // After every row of an equal or smaller input: equal inputs keep
        // their file order.
        auto at = std::upper_bound(term.kc_ary.begin(), term.kc_ary.end(), row,
                                   [](const KeyConv& a, const KeyConv& b) { return input_less(a.input, b.input); });
        term.kc_ary.insert(at, std::move(row));
    }
    // Gathers the distinct first bytes of the inputs, at most 100. As the table is sorted, they
    // come out in ascending order.
    for (const auto& row : term.kc_ary)
        if (term.kc_fary.find(row.input[0]) == std::string::npos && term.kc_fary.size() < 100)
            term.kc_fary += row.input[0];
}

bool readable(const std::string& path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

// Numbers are used up in the order of the steps that take one; a third such step prints 0.
std::string PrintFormat::print(int a, int b) const {
    std::string out;
    int args[2] = {a, b};
    int next = 0;
    for (const auto& op : ops) {
        if (op.kind == Kind::literal) {
            out += op.text;
            continue;
        }
        int v = next < 2 ? args[next] : 0;
        ++next;
        if (op.kind == Kind::raw) {
            out += static_cast<char>(v & 0xff);
        } else {
            std::string digits = std::to_string(v);
            // Width is a minimum filled with zeros: at width 2, 5 prints as "05" and 120 stays
            // "120". Negative numbers are not filled.
            if (static_cast<int>(digits.size()) < op.width && v >= 0)
                digits.insert(0, static_cast<std::size_t>(op.width) - digits.size(), '0');
            out += digits;
        }
    }
    return out;
}

// Splits at bars and resolves escapes in one pass, so a bar made by an escape does not end a
// field. A cursor format's percent sign must be written twice in the file: %%d here becomes the %d
// that prepcurs reads.
std::vector<std::string> desc_fields(std::string_view line) {
    std::vector<std::string> fields;
    std::string cur;
    bool open = false;  // a field has begun on this line
    std::size_t i = 0;
    auto end_field = [&] {
        fields.push_back(std::move(cur));
        // A moved-from string has no sure content, so it is emptied before the next field.
        cur.clear();
        open = false;
    };
    while (i < line.size()) {
        char c = line[i];
        open = true;
        if (c == '|') {
            ++i;
            end_field();
            continue;
        }
        if (c == '^') {
            char n = i + 1 < line.size() ? line[i + 1] : '\0';
            if (n >= 'A' && n <= 'Z') {
                // ^A is 65 - 64 = 1. A caret before anything but a capital letter or another caret
                // stays as it is, and the next character is read normally.
                cur += static_cast<char>(n - 64);
                i += 2;
            } else if (n == '^') {
                cur += '^';
                i += 2;
            } else {
                cur += '^';
                ++i;
            }
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= line.size()) {  // at the end of the line: nothing
                ++i;
                break;
            }
            char n = line[i + 1];
            if (n == 'E') cur += '\033';
            else if (n == 'n') cur += '\n';
            else if (n == 'r') cur += '\r';
            else if (n == '\\') {
                // Two backslashes and a bar give a bar inside the field, not a backslash and a
                // field end. One backslash before a bar gives the same through the last case.
                if (i + 2 < line.size() && line[i + 2] == '|') {
                    cur += '|';
                    i += 3;
                    continue;
                }
                cur += '\\';
            } else cur += n;
            i += 2;
            continue;
        }
        if (c == '%') {
            char n = i + 1 < line.size() ? line[i + 1] : '\0';
            std::size_t j = i + 2;
            if (n == '%') {
                cur += '%';
            } else if (n == '0' || n == 'o') {
                // Digits start after the letter or the 0: %033 reads 33 in octal and gives 27.
                // With no digit the byte is zero, where c_text later ends the text.
                cur += static_cast<char>(read_number(line, j, 8, 3));
            } else if (n == 'd') {
                cur += static_cast<char>(read_number(line, j, 10, 3));
            } else if (n == 'x') {
                cur += static_cast<char>(read_number(line, j, 16, 2));
            } else {  // dropped; the next character counts as itself
                ++i;
                continue;
            }
            i = j;
            continue;
        }
        cur += c;
        ++i;
    }
    // A bar at the end of a line adds no empty field: "a|" gives one field, "a||" two, and an
    // empty line none.
    if (open || !cur.empty()) end_field();
    return fields;
}

// Compiles cursor addressing into steps plus constants that absolute_move adds beforehand. For two
// %+ groups each followed by a space both constants become 32, so row 0, column 0 prints two
// spaces.
void prepcurs(std::string_view text) {
    term.mov_cur = {};
    term.xplus_const = term.yplus_const = term.cur_order = 0;
    int* offset = &term.xplus_const;
    auto switch_offset = [&] { offset = offset == &term.xplus_const ? &term.yplus_const : &term.xplus_const; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A percent sign at the very end has nothing to select and is sent as it stands.
        if (text[i] != '%' || i + 1 >= text.size()) {
            append_literal(term.mov_cur, text[i]);
            continue;
        }
        char g = text[++i];
        switch (g) {
        case '+':
            // The byte after %+ is used up as the constant and does not appear as text.
            if (i + 1 < text.size()) *offset += static_cast<unsigned char>(text[++i]);
            term.mov_cur.ops.push_back({PrintFormat::Kind::raw, {}, 0});
            break;
        case '.': term.mov_cur.ops.push_back({PrintFormat::Kind::raw, {}, 0}); break;
        case '2':
        case '3': term.mov_cur.ops.push_back({PrintFormat::Kind::decimal, {}, g - '0'}); break;
        case 'd': term.mov_cur.ops.push_back({PrintFormat::Kind::decimal, {}, 0}); break;
        case 'i':
            // Turns places counted from 0 into places counted from 1, for both directions at once.
            ++term.xplus_const;
            ++term.yplus_const;
            continue;  // the one group that keeps the offset
        case 'r': term.cur_order = 1; break;
        default:
            append_literal(term.mov_cur, '%');
            append_literal(term.mov_cur, g);
            break;
        }
        switch_offset();
    }
}

// The counted motions know fewer groups than prepcurs: %+, %i and %r stay literal text. ESC [ %d A
// with a count of 3 prints ESC [ 3 A.
PrintFormat linefix(std::string_view text) {
    PrintFormat f;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 >= text.size()) {
            append_literal(f, text[i]);
            continue;
        }
        char g = text[++i];
        if (g == '.') f.ops.push_back({PrintFormat::Kind::raw, {}, 0});
        else if (g == '2' || g == '3') f.ops.push_back({PrintFormat::Kind::decimal, {}, g - '0'});
        else if (g == 'd') f.ops.push_back({PrintFormat::Kind::decimal, {}, 0});
        else {
            append_literal(f, '%');
            append_literal(f, g);
        }
    }
    return f;
}

bool read_description(std::string_view text) {
    // Starts from an empty description, so nothing of an earlier terminal remains. The old one is
    // lost even if false is returned.
    term = TermDesc{};
    DescReader in(text);

    auto l1 = in.line_fields(8);
    // Wider or taller terminals are used through their top-left 80 x 24.
    int cols = std::min(to_int(l1[0]), max_cols), rows = std::min(to_int(l1[1]), max_rows);
    term.size_x = static_cast<std::int8_t>(cols);
    term.size_y = static_cast<std::int8_t>(rows);
    term.lc_scrolls = to_int(l1[2]) ? 1 : 0;
    take_texts(l1, 3, {&term.init_seq, &term.init_proc, &term.init_stty, &term.term_seq, &term.term_proc});

    auto l2 = in.line_fields(6);
    // The length limit counts bytes after the escapes are resolved, not as written in the file.
    prepcurs(c_text(l2[0], mov_cur_size));
    term.strange_term = to_int(l2[1]);
    // Their order is that of the fields: up, down, right, left.
    PrintFormat* moves[] = {&term.go_upx, &term.go_dnx, &term.go_rtx, &term.go_lftx};
    for (std::size_t i = 0; i < std::size(moves); ++i) *moves[i] = linefix(c_text(l2[2 + i], move_n_size));

    take_texts(in.line_fields(6), 0,
               {&term.go_home, &term.go_up, &term.go_dn, &term.go_rt, &term.go_lft, &term.go_nl});
    take_texts(in.line_fields(4), 0, {&term.do_eol, &term.do_eos, &term.do_cls, &term.do_bs});
    take_texts(in.line_fields(6), 0,
               {&term.do_insline, &term.do_delline, &term.do_scroll, &term.do_unscroll, &term.do_pan,
                &term.do_unpan});

    auto graphics = in.array(term.gd_ary.size());
    for (std::size_t i = 0; i < graphics.size(); ++i) term.gd_ary[i] = c_text(graphics[i]);
    in.skip_line();

    // 25 attributes of five fields each: on, off, cells before, cells after and cover level.
    // Attribute 3 is fields 15 to 19.
    auto attrs = in.array(125);
    for (std::size_t a = 0; a < 25; ++a) {
        auto& row = term.atrib_ary[a];
        row.on = c_text(attrs[a * 5]);
        row.off = c_text(attrs[a * 5 + 1]);
        row.before = static_cast<std::uint8_t>(to_int(attrs[a * 5 + 2]));
        row.after = static_cast<std::uint8_t>(to_int(attrs[a * 5 + 3]));
        row.cover = static_cast<std::uint8_t>(to_int(attrs[a * 5 + 4]));
    }
    // Needs the finished attribute table above.
    find_badatr();

    // Up to 100 groups of three. The first two fields of a group are cut to max_keyseq, the third
    // is not; loadconv then sorts the groups.
    auto keys = in.array(300);
    for (std::size_t k = 0; k < keys.size(); k += 3) {
        keys[k] = c_text(keys[k], max_keyseq);
        keys[k + 1] = c_text(keys[k + 1], max_keyseq);
        keys[k + 2] = c_text(keys[k + 2]);
    }
    loadconv(keys);
    in.skip_line();

    auto styles = in.array(term.curstyle.size());
    for (std::size_t i = 0; i < styles.size(); ++i) term.curstyle[i] = c_text(styles[i]);

    auto sp = in.line_fields(6);
    // Single-byte settings: the first byte counts, and an empty field gives 0.
    term.sp_rp = sp[0].empty() ? 0 : static_cast<std::uint8_t>(sp[0][0]);
    term.sp_dest = c_text(sp[1]);
    term.sp_atrib = sp[2].empty() ? 0 : static_cast<std::uint8_t>(sp[2][0]);
    term.sp_graph = sp[3].empty() ? 0 : static_cast<std::uint8_t>(sp[3][0]);
    term.sp_eol = c_text(sp[4]);
    term.sp_eop = c_text(sp[5]);

    auto bells = in.array(term.bel_ary.size());
    for (std::size_t i = 0; i < bells.size(); ++i) term.bel_ary[i] = c_text(bells[i]);

    if (term.size_x < 1 || term.size_y < 1) return false;
    // A terminal is usable if the cursor can be addressed directly or at least sent home, from
    // where W_curmove can step. A strange_term of 1 has its own built-in form and needs no
    // mov_cur.
    bool addressing = term.strange_term == 1 || !term.mov_cur.empty();
    return addressing || !term.go_home.empty();
}

// Tries names from the most specific to the most general: WINDOW, then TERM, then DEFAULT, each in
// WINDIR before the fixed directory. A name that cannot be read falls through to the next, so a
// wrong WINDOW still lets TERM be used.
std::string find_description(bool& temp, bool& hp) {
    temp = hp = false;
    std::string fixed = kvlDir[0] ? kvlDirPath("window") : std::string("/pelko/window");
    std::string window = env_text("WINDOW"), windir = env_text("WINDIR"), tname = env_text("TERM");
    if (!window.empty()) {
        if (!windir.empty() && readable(windir + "/" + window)) return windir + "/" + window;
        if (readable(fixed + "/" + window)) return fixed + "/" + window;
    }
    if (!windir.empty() && !tname.empty() && readable(windir + "/" + tname)) return windir + "/" + tname;
    if (!tname.empty() && readable(fixed + "/" + tname)) {
        // Set just for a file found through TERM in the fixed directory; the same name found in
        // WINDIR leaves it false.
        hp = tname == "hp";
        return fixed + "/" + tname;
    }
    if (!windir.empty() && readable(windir + "/DEFAULT")) return windir + "/DEFAULT";
    if (readable(fixed + "/DEFAULT")) return fixed + "/DEFAULT";
    // Nothing was readable: the path is empty and temp tells the caller so.
    temp = true;
    return {};
}
