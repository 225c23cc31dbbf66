// Every catalogue message the programs ask for is in its catalogue, and a
// call that hands the arguments over with the number gives exactly as many
// as the text's escapes use (a missing one shows as nothing, an extra one
// is a text that says less than the call meant).  A message number missing from its catalogue ends the
// program that fetches it ("Message number N has been deleted").
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixture/fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = QOR_SOURCE_DIR;

// The highest argument escape a text uses, plus one (0: none).
int arguments_used(const std::string& text) {
    int used = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '~') continue;
        const char c = text[i + 1];
        if (c >= '0' && c <= '4') used = std::max(used, c - '0' + 1);
        ++i;  // the escape's letter is consumed (also a second tilde)
    }
    return used;
}

// A catalogue's texts by number, from its *.msg sources.
std::map<int, std::string> catalogue(const std::string& name) {
    std::map<int, std::string> out;
    for (const auto& e : fs::directory_iterator(kSource + "/catalogues/" + name)) {
        if (e.path().extension() != ".msg") continue;
        std::istringstream in(qortest::read_file(e.path().string()));
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#' || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
            const auto tab = line.find('\t');
            if (tab == std::string::npos) continue;
            std::string text = line.substr(tab + 1);
            text = text.substr(0, text.find('\t'));
            out[std::stoi(line.substr(0, tab))] = text;
        }
    }
    return out;
}

struct SourceFile {
    std::string path;  // relative to the source tree
    std::string text;
};

std::vector<SourceFile> program_sources() {
    std::vector<SourceFile> out;
    for (const char* dir : {"common", "db", "engine", "mtdump", "mtload", "remote", "char", "w", "tools"}) {
        for (const auto& e : fs::recursive_directory_iterator(kSource + "/" + dir)) {
            const auto ext = e.path().extension();
            if (ext != ".cpp" && ext != ".h") continue;
            out.push_back({fs::relative(e.path(), kSource).string(), qortest::read_file(e.path().string())});
        }
    }
    return out;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

// The arguments of the call whose opening parenthesis is at `open`, split
// at the commas outside brackets, strings and characters; nullopt when the
// text ends first.
std::optional<std::vector<std::string>> call_arguments(const std::string& t, std::size_t open) {
    std::vector<std::string> args;
    std::string cur;
    int depth = 0;
    for (std::size_t i = open + 1; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"' || c == '\'') {
            const std::size_t start = i;
            for (++i; i < t.size() && t[i] != c; ++i)
                if (t[i] == '\\') ++i;
            cur += t.substr(start, i - start + 1);
            continue;
        }
        if (c == '(' || c == '{' || c == '[') ++depth;
        if (c == ')' || c == '}' || c == ']') {
            if (depth == 0) {
                if (!trim(cur).empty() || !args.empty()) args.push_back(trim(cur));
                return args;
            }
            --depth;
        }
        if (c == ',' && depth == 0) {
            args.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    return std::nullopt;
}

// The number of items of a braced list "{a, b}", or nullopt when the text
// is not one.
std::optional<int> list_size(const std::string& arg) {
    if (arg.size() < 2 || arg.front() != '{' || arg.back() != '}') return std::nullopt;
    const std::string inner = "(" + arg.substr(1, arg.size() - 2) + ")";
    const auto items = call_arguments(inner, 0);
    return items ? static_cast<int>(items->size()) : 0;
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every `constexpr int NAME = NUMBER` of the sources: by file, and over
// all files by the unqualified name and by the name qualified with the
// namespace opened last before it.  A name given two values is ambiguous.
struct Constants {
    using Table = std::map<std::string, std::set<long>>;
    std::map<std::string, Table> by_file;
    Table all;
};

// The namespace opened last before `at` ("" when none).
std::string namespace_before(const std::string& t, std::size_t at) {
    const auto ns = t.rfind("namespace ", at);
    if (ns == std::string::npos) return {};
    std::size_t b = ns + 10, e = b;
    while (e < t.size() && (name_char(t[e]) || t[e] == ':')) ++e;
    const std::string name = t.substr(b, e - b);
    return name.substr(name.rfind(':') == std::string::npos ? 0 : name.rfind(':') + 1);
}

Constants constants(const std::vector<SourceFile>& files) {
    Constants out;
    for (const auto& f : files) {
        for (const std::string lead : {"constexpr int ", "constexpr std::int32_t "}) {
            for (std::size_t at = f.text.find(lead); at != std::string::npos; at = f.text.find(lead, at + 1)) {
                const std::size_t end = f.text.find(';', at);
                std::string decl = "(" + f.text.substr(at + lead.size(), end - at - lead.size()) + ")";
                const auto parts = call_arguments(decl, 0);
                if (!parts) continue;
                const std::string ns = namespace_before(f.text, at);
                for (const auto& p : *parts) {
                    const auto eq = p.find('=');
                    if (eq == std::string::npos) continue;
                    const std::string name = trim(p.substr(0, eq)), value = trim(p.substr(eq + 1));
                    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) continue;
                    const long v = std::stol(value);
                    out.by_file[f.path][name].insert(v);
                    out.all[name].insert(v);
                    if (!ns.empty()) out.all[ns + "::" + name].insert(v);
                }
            }
        }
    }
    return out;
}

// A source's own header (x.cpp and x.h) holds constants its calls use.
std::string header_of(const std::string& path) {
    const auto dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot) + ".h";
}

// The message numbers an argument of a call in `file` may stand for: a
// number, a named constant (the file's own, its header's, or one of that
// name in the whole tree), or either side of a choice between them.
// Empty when it is anything else (a variable, a sum).
std::vector<long> numbers_of(const std::string& arg, const Constants& k, const std::string& file = {}) {
    const std::string a = trim(arg);
    if (const auto q = a.find('?'); q != std::string::npos) {
        std::size_t colon = q;
        do colon = a.find(':', colon + 1);
        while (colon != std::string::npos && (a.compare(colon, 2, "::") == 0 || (colon > 0 && a[colon - 1] == ':')));
        if (colon == std::string::npos) return {};
        auto left = numbers_of(a.substr(q + 1, colon - q - 1), k, file), right = numbers_of(a.substr(colon + 1), k, file);
        if (left.empty() || right.empty()) return {};
        left.insert(left.end(), right.begin(), right.end());
        return left;
    }
    if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos) return {std::stol(a)};
    const auto last = a.rfind("::");
    const std::string name = last == std::string::npos ? a : a.substr(last + 2);
    if (name.empty() || !std::all_of(name.begin(), name.end(), name_char)) return {};
    auto unique = [](const Constants::Table& t, const std::string& n) -> std::optional<long> {
        const auto it = t.find(n);
        if (it == t.end() || it->second.size() != 1) return std::nullopt;
        return *it->second.begin();
    };
    std::vector<std::string> tries;
    if (last != std::string::npos) {
        const std::string qual = a.substr(0, last);
        const auto prev = qual.rfind("::");
        tries.push_back((prev == std::string::npos ? qual : qual.substr(prev + 2)) + "::" + name);
    } else {
        for (const std::string& f : {file, header_of(file)}) {
            const auto t = k.by_file.find(f);
            if (t == k.by_file.end()) continue;
            if (const auto v = unique(t->second, name)) return {*v};
        }
    }
    // Unqualified, a name of another file counts only when it reads as a
    // constant's (a local variable may share a lower-case name).
    const bool constant_name = name.rfind("msg_", 0) == 0 || (name.size() > 1 && name[0] == 'k' && std::isupper(static_cast<unsigned char>(name[1])));
    if (last != std::string::npos || constant_name) tries.push_back(name);
    for (const auto& n : tries)
        if (const auto v = unique(k.all, n)) return {*v};
    return {};
}

// A call form that names a catalogue message: the function, the catalogue
// it reads, where the number is, where the braced arguments are (-1: the
// arguments are set elsewhere), and, for the forms that name their
// catalogue handle, the handle argument and the handles meaning this
// catalogue.
struct Form {
    std::string function;
    std::string catalogue;
    int number_at;
    int args_at;
    int handle_at = -1;
    std::vector<std::string> handles = {};
    int leading = -1;  // an argument that must read as this number (kvlout's kind 1)
};

const std::vector<Form>& forms() {
    static const std::vector<Form> f = {
        {"kvl_msg", "cmd_switch", 3, 4},
        {"kvlout", "cmd_switch", 4, -1, -1, {}, 0},
        {"message", "cmd_switch", 0, 1},
        {"notice", "cmd_switch", 0, 1},
        {"refuse", "cmd_switch", 0, 1},
        {"msgretrievemessage", "cmd_switch", 1, -1, 0, {"msg", "::msg", "defs::kvlswitch", "kvlswitch"}},
        {"msgretrievemessage", "qor_msg", 1, -1, 0, {"kvlmessages", "kvlmessages.get()"}},
        {"show_error", "qor_msg", 1, 2},
        {"msgshowerror", "qor_msg", 2, -1, 1, {"kvlmessages"}},
        {"msgshowwarning", "qor_msg", 2, -1, 1, {"kvlmessages"}},
        {"msgshowmessage", "qor_msg", 2, -1, 1, {"kvlmessages"}},
        {"msgshowyesno", "qor_msg", 2, -1, 1, {"kvlmessages"}},
    };
    return f;
}

struct Use {
    std::string where;
    std::string catalogue;
    long number;
    std::optional<int> given;
};

std::vector<Use> message_uses(const std::vector<SourceFile>& files, const Constants& k) {
    std::vector<Use> out;
    for (const auto& f : files) {
        for (const Form& form : forms()) {
            const std::string& t = f.text;
            for (std::size_t at = t.find(form.function + "("); at != std::string::npos;
                 at = t.find(form.function + "(", at + 1)) {
                // A whole name, and a call rather than its declaration.
                if (at > 0 && name_char(t[at - 1])) continue;
                const auto line_start = t.rfind('\n', at) + 1;
                const std::string before = t.substr(line_start, at - line_start);
                if (before.find("//") != std::string::npos) continue;
                const auto args = call_arguments(t, at + form.function.size());
                if (!args || static_cast<int>(args->size()) <= form.number_at) continue;
                if (form.leading >= 0 && (*args)[0] != std::to_string(form.leading)) continue;
                if (form.handle_at >= 0) {
                    const std::string h = (*args)[static_cast<std::size_t>(form.handle_at)];
                    if (std::find(form.handles.begin(), form.handles.end(), h) == form.handles.end()) continue;
                }
                std::optional<int> given;
                if (form.args_at >= 0) {
                    if (static_cast<int>(args->size()) <= form.args_at) continue;
                    given = list_size((*args)[static_cast<std::size_t>(form.args_at)]);
                    if (!given) continue;  // not this call form (another function of the name)
                }
                const std::string where = f.path + ":" + std::to_string(std::count(t.begin(), t.begin() + static_cast<long>(at), '\n') + 1);
                if (getenv("SHOWU") && numbers_of((*args)[static_cast<std::size_t>(form.number_at)], k, f.path).empty()) printf("UNRES %s %s: %s\n", where.c_str(), form.function.c_str(), (*args)[static_cast<std::size_t>(form.number_at)].c_str());
                for (long n : numbers_of((*args)[static_cast<std::size_t>(form.number_at)], k, f.path))
                    out.push_back({where, form.catalogue, n, given});
            }
        }
    }
    return out;
}

}  // namespace

TEST(MessageUses, EveryUsedNumberIsInItsCatalogueWithTheArgumentsItsTextUses) {
    const auto files = program_sources();
    const auto k = constants(files);
    const std::map<std::string, std::map<int, std::string>> cats = {{"cmd_switch", catalogue("cmd_switch")},
                                                                     {"qor_msg", catalogue("qor_msg")}};
    const auto uses = message_uses(files, k);
    // The scan must see the calls it is meant to check.
    ASSERT_GT(uses.size(), 300u);
    std::string missing, counts;
    for (const Use& u : uses) {
        const auto& cat = cats.at(u.catalogue);
        const auto it = cat.find(static_cast<int>(u.number));
        if (it == cat.end()) {
            missing += "  " + u.where + ": message " + std::to_string(u.number) + " is not in " + u.catalogue + "\n";
            continue;
        }
        const int used = arguments_used(it->second);
        if (getenv("SHOWX") && u.given && *u.given > used) printf("MORE %s %ld given %d used %d: %s\n", u.where.c_str(), u.number, *u.given, used, it->second.c_str());
        if (u.given && *u.given != used)
            counts += "  " + u.where + ": message " + std::to_string(u.number) + " of " + u.catalogue + " uses " +
                      std::to_string(used) + " arguments, the call gives " + std::to_string(*u.given) + ": \"" +
                      it->second + "\"\n";
    }
    EXPECT_EQ(missing, "") << "message numbers the code uses that its catalogue lacks:\n" << missing;
    EXPECT_EQ(counts, "") << "calls whose argument count is not the one the text uses:\n" << counts;
}

TEST(MessageUses, TheScanReadsNumbersConstantsChoicesAndArgumentLists) {
    Constants k;
    k.all = {{"msg_one", {7}}, {"ns::msg_one", {7}}, {"twice", {1, 2}}, {"a::twice", {3}}};
    k.by_file["x.cpp"] = {{"twice", {5}}};
    EXPECT_EQ(numbers_of("twice", k, "x.cpp"), std::vector<long>{5});
    EXPECT_EQ(numbers_of("a::twice", k), std::vector<long>{3});
    EXPECT_EQ(numbers_of("12", k), std::vector<long>{12});
    EXPECT_EQ(numbers_of("ns::msg_one", k), std::vector<long>{7});
    EXPECT_EQ(numbers_of("bad ? msg_one : 80", k), (std::vector<long>{7, 80}));
    EXPECT_TRUE(numbers_of("twice", k).empty());
    EXPECT_TRUE(numbers_of("base + 1", k).empty());
    EXPECT_EQ(list_size("{}"), 0);
    EXPECT_EQ(list_size("{a, f(b, c), \"x,y\"}"), 3);
    EXPECT_FALSE(list_size("args").has_value());
    EXPECT_EQ(arguments_used("~0 and ~2~N~~3"), 3);
    EXPECT_EQ(arguments_used("no escapes"), 0);
}
