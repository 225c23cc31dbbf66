// The template parser and matcher as the screens call them: error codes,
// and matching with an all-zero work area in place of a run's segment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/load_sm1.h"
#include "engine/ltemplate.h"

using namespace qor::restore;
namespace L = qor::load_sm1;

namespace {

int parse(std::vector<const char*> words) {
    words.push_back(nullptr);
    int start = -1, error = -7;
    const int r = ltparse(&start, words.data(), &error);
    EXPECT_EQ(r, error);
    return error;
}

int check(const char* path, int kind, int list, int& hint) {
    firsttime = 1;
    lt_reset_marks();
    int level = 1;
    hint = 2;
    return lchktemplate(path, &kind, &level, &list, &hint);
}

}  // namespace

TEST(ScreenTemplates, ParserErrorCodes) {
    std::string deep = "a";
    for (int i = 0; i < 64; ++i) deep += "/a";
    std::string wide;
    for (int i = 0; i < 64; ++i) wide += (i ? "/" : "") + std::string("b");
    const std::pair<std::vector<const char*>, int> cases[] = {
        {{"usr/local/#", "\\#/*.o"}, 0},
        {{deep.c_str()}, 1001},
        {{"a/#xy"}, 1002},
        {{wide.c_str(), wide.c_str(), wide.c_str(), wide.c_str(), "c"}, 1003},
        {{"a/b\\c"}, 1005},
        {{"a//b"}, 1006},
    };
    for (const auto& [words, code] : cases) EXPECT_EQ(parse(words), code) << words.front();
    ASSERT_EQ(parse({"usr/local/#", "\\#/*.o", "\\#/core"}), 0);
    EXPECT_EQ(numitemplates(), 1u);
    EXPECT_EQ(numetemplates(), 2u);
}

TEST(ScreenTemplates, MatchingWithAnAllZeroWorkArea) {
    lt_work_area({}, "");
    ASSERT_EQ(parse({"usr/local/#", "\\#/*.o"}), 0);
    struct Case {
        const char* path;
        int kind, list, want, hint;
    } cases[] = {
        {"/usr/local/bin/tool", 0, 0, lt_selected, 2},
        {"usr/local/bin/tool", 0, 0, lt_selected, 2},
        {"/usr", 1, 0, lt_on_the_way, 2},
        {"/usr/local", 1, 0, lt_selected, 2},
        {"/var/lib", 1, 0, lt_not_selected, 2},  // nothing below it, but the subtree is not given up
        {"/usr/local/x.o", 0, 1, lt_selected, 2},
        {"/usr/local/x.c", 0, 1, lt_not_selected, 2},
    };
    for (const auto& c : cases) {
        int hint = 0;
        EXPECT_EQ(check(c.path, c.kind, c.list, hint), c.want) << c.path;
        EXPECT_EQ(hint, c.hint) << c.path;
    }
    // A run's segment of the system's own format: there a subtree that
    // cannot match is given up.
    std::vector<std::uint8_t> seg(L::size, 0);
    L::tapeformat.set(seg.data(), qor::fmt_native);
    lt_work_area(seg, "");
    int hint = 0;
    EXPECT_EQ(check("/var/lib", 1, 0, hint), lt_not_selected);
    EXPECT_EQ(hint, 4);
    lt_work_area({}, "");
}
