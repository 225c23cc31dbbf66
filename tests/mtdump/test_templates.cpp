/*
 * Checks how template words choose directory entries, from one name component up to a walk of a
 * whole tree. Single patterns are compiled and matched directly, against a fixed table and against
 * fnmatch on random input. Parsing is checked for its error codes and for the order it gives the
 * include templates. The selection table then runs real walks over a small tree, built anew by the
 * fixture, and compares the paths they write. Last, template words are read from files, with a
 * separate negative code for each kind of failure.
 */
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "mtdump/filelist.h"
#include "engine/templates.h"
#include "mtdump/walk.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/tree.h"
#include "tests/mtdump/walk_run.h"

using namespace qor::dump;

namespace {

// Only the compiled pattern is set and the rest of the component keeps its defaults, so the answer
// rests on the pattern alone.
bool comp_match(const std::string& pattern, const std::string& name) {
    TemplateComponent c;
    c.pattern = compile_component(pattern);
    return component_matches(c, name);
}

// The names a walk of `root` with these template words writes.
std::set<std::string> selected(const std::string& root, const std::vector<std::string>& words) {
    auto r = qortest::walk_list(root, words);
    EXPECT_TRUE(r.balanced()) << "every directory entry has its end entry";
    return r.names(root);
}

}  // namespace

TEST(Templates, ComponentMatching) {
    // A tilde makes the next character literal: "a~*b" matches "a*b" and not "axb". "*aa" against
    // "aaa" needs a second try: an empty star leaves one character over, so the star has to take
    // the first "a".
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"a*b", "ab", true},   {"a*b", "axb", true},  {"a*b", "axxb", true}, {"a*b", "axxc", false},
        {"*aa", "aaa", true},  {"*aa", "baa", true},  {"*aa", "ab", false},  {"a~*b", "a*b", true},
        {"a~*b", "axb", false}, {"?x", "ax", true},   {"?x", "x", false},    {"+.c", "main.c", true},
        {"*.c", "main.h", false}, {"ab", "ab", true}, {"ab", "abc", false},  {"*a*a*a*a*a*", "aaaaa", true},
        {"a~?", "a?", true},   {"a~?", "ab", false},
        // The whole name, not a part of it.
        {"bc", "abc", false},  {"?c", "abc", false},  {"*b", "abc", false},  {"a?", "abc", false},
    };
    for (auto& c : cases) { EXPECT_EQ(comp_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name; }
}

TEST(Templates, MatcherAgreesWithFnmatch) {
    // The fixed seed repeats the same 20000 pairs on every run, so a reported mismatch can be
    // reproduced.
    std::mt19937 rng(12345);
    // Only characters that both matchers read alike are used; "+", "~" and "#" have their own
    // meaning in templates. Two letters in the names make near misses frequent.
    const char pat_chars[] = "ab*?";
    const char name_chars[] = "ab";
    for (int i = 0; i < 20000; ++i) {
        std::string p, n;
        for (int k = rng() % 7; k > 0; --k) p += pat_chars[rng() % 4];
        for (int k = rng() % 9; k > 0; --k) n += name_chars[rng() % 2];
        // Patterns are 0 to 6 characters long and an empty one is replaced. Names of 0 to 8
        // characters may stay empty.
        if (p.empty()) p = "*";
        ASSERT_EQ(comp_match(p, n), fnmatch(p.c_str(), n.c_str(), 0) == 0) << p << " vs " << n;
    }
}

TEST(Templates, ParseErrors) {
    std::string deep = "a";
    // The loop adds 64 components to the first, so deep has 65, one more than the 64 of many that
    // still parse.
    for (int i = 1; i < 65; ++i) deep += "/a";
    std::string many;
    // Each copy has 64 components. Four copies make 256 and are accepted; the extra "c" makes 257
    // and is refused.
    for (int i = 0; i < 64; ++i) many += (i ? "/" : "") + std::string("b");
    struct Case {
        std::vector<std::string> words;
        int error;
    } cases[] = {
        {{"src/#"}, 0},
        {{"a/#xy"}, tmpl_bad_hash},
        {{"a/b\\c"}, tmpl_bad_backslash},
        {{"a//b"}, tmpl_empty_component},
        {{"/a"}, tmpl_empty_component},
        {{deep}, tmpl_too_deep},
        {{many, many, many, many, "c"}, tmpl_too_many},  // past 256 components in all
        {{many, many, many, many}, 0},
    };
    for (auto& c : cases) {
        Templates t;
        EXPECT_EQ(t.parse(c.words), c.error) << c.words[0];
    }
}

TEST(Templates, IncludeOrderAndImplicitHash) {
    Templates t;
    // One word can hold several templates separated by blanks; this one yields five.
    ASSERT_EQ(t.parse({"a/b a #/core x/*.c x/#"}), 0);
    ASSERT_EQ(t.includes().size(), 5u);
    // Class order: last component `#` first, single components last.
    EXPECT_EQ(t.includes().front().comps.back().kind, CompKind::hash);
    EXPECT_EQ(t.includes().back().text, "a");
    for (auto& tp : t.includes())
        if (tp.text == "x/*.c") { EXPECT_EQ(tp.comps.size(), 3u) << "implicit # after a star"; }
    Templates plus;
    ASSERT_EQ(plus.parse({"x/+.c"}), 0);
    EXPECT_EQ(plus.includes()[0].comps.size(), 2u) << "+ adds no implicit #";
}

class TemplateSelection : public ::testing::Test {
protected:
    void SetUp() override {
        // The tree holds traps: src/sub.c is a directory with the name of a C source, and both gen
        // and core occur at two depths.
        for (auto f : {"a.c", "core", "src/x.c", "src/y.h", "src/sub/z.c", "src/sub.c/w.txt", "gen/g.c",
                       "lib/gen/q.c", "lib/core", "usr/local/bin/tool", "usr/local/share/doc", "usr/other"})
            qortest::make_file(dir / f, 3);
    }
    qortest::TempDir dir{"qortree"};
};

TEST_F(TemplateSelection, Table) {
    using S = std::set<std::string>;
    struct Case {
        std::vector<std::string> words;
        S want;
    } cases[] = {
        {{"#/*.c"},
         S{"a.c", "src", "src/x.c", "src/sub", "src/sub/z.c", "src/sub.c", "src/sub.c/w.txt", "gen", "gen/g.c",
           "lib", "lib/gen", "lib/gen/q.c"}},
        {{"#", "\\#/gen"},
         S{"a.c", "core", "src", "src/x.c", "src/y.h", "src/sub", "src/sub/z.c", "src/sub.c", "src/sub.c/w.txt",
           "lib", "lib/core", "usr", "usr/local", "usr/local/bin", "usr/local/bin/tool", "usr/local/share",
           "usr/local/share/doc", "usr/other"}},
        {{"usr/local/#"},
         S{"usr", "usr/local", "usr/local/bin", "usr/local/bin/tool", "usr/local/share", "usr/local/share/doc"}},
        {{"src"}, S{"src"}},
        {{"src/#"}, S{"src", "src/x.c", "src/y.h", "src/sub", "src/sub/z.c", "src/sub.c", "src/sub.c/w.txt"}},
        {{"src/*.c"}, S{"src", "src/x.c", "src/sub.c", "src/sub.c/w.txt"}},
        {{"src/+.c"}, S{"src", "src/x.c", "src/sub.c"}},
        {{"#/core"}, S{"core", "lib", "lib/core"}},
        {{"#/*.c \\#/*.c"}, S{}},
        {{"src/?.c lib/core"}, S{"src", "src/x.c", "lib", "lib/core"}},
        {{"\\#/gen"}, S{}},  // exclude templates alone select nothing
        {{"nothing/here"}, S{}},
    };
    for (auto& c : cases) { EXPECT_EQ(selected(dir.path(), c.words), c.want) << c.words[0]; }
}

TEST(TemplateFile, ReadsWordsAndReportsFailures) {
    qortest::TempDir d("qortf");
    qortest::write_file(d / "t", "src/#\n  #/core\t\\#/*.o\n");
    qortest::write_file(d / "empty", "");
    qortest::write_file(d / "big", std::string(32768, 'x'));
    std::vector<std::string> words{"first"};
    // The return value counts the words added, here 3, and they go behind those already in the
    // vector. Newlines, blanks and tabs all separate words.
    EXPECT_EQ(get_temp(d / "t", words), 3);
    EXPECT_EQ(words, (std::vector<std::string>{"first", "src/#", "#/core", "\\#/*.o"}));
    EXPECT_EQ(get_temp(d / "missing", words), -1);
    EXPECT_EQ(get_temp(d / "empty", words), -2);
    EXPECT_EQ(get_temp(d / "big", words), -3);
    // The file would add 3 words to these 254, and the resulting 257 are refused.
    std::vector<std::string> full(254, "w");
    EXPECT_EQ(get_temp(d / "t", full), -4);
}
