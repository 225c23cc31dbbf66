// The template editor's pieces: parsing the two texts (with their error
// messages), what the texts select below a start directory, and pointing at
// directories and files.
#include <gtest/gtest.h>

#include "char/ui/backup/dumptemp.h"

namespace {

namespace tmpl = qor::ui::tmpl;

int selects(const std::string& path, int kind) {
    int hint = 0;
    return tmpl::check(path, kind, 0, hint);
}

}  // namespace

TEST(TemplateEditor, TextsParsedWithTheirErrorMessages) {
    struct Case {
        std::string include, exclude;
        int message;
    } cases[] = {
        {"", "", 0},           {"a/# b", "a/x", 0},  {"", "tmp/#", 0}, {"a/#xy/b", "", 64},
        {"a\\b", "", 181},     {"a//b", "", 173},
    };
    for (const Case& c : cases) EXPECT_EQ(tmpl::crack(c.include, c.exclude), c.message) << c.include;
    EXPECT_EQ(tmpl::crack("", ""), 0);
}

TEST(TemplateEditor, WhatTheTextsSelectBelowTheStartDirectory) {
    struct Case {
        std::string start, include, exclude, path;
        int kind, want;
    } cases[] = {
        // No templates: everything.
        {"/data", "", "", "/data/any/file", 0, 1},
        {"/data", "a/#", "", "/data/a", 1, 1},
        {"/data", "a/#", "", "/data/a/deep/f", 0, 1},
        {"/data", "a/#", "", "/data/b/f", 0, 24},
        {"/data/", "a/#", "", "/data/b", 1, 24},
        {"/data", "a/b/#", "", "/data/a", 1, 4},  // on the way
        // Only excludes: everything else.
        {"/data", "", "a/x", "/data/a/x", 0, 24},
        {"/data", "", "a/x", "/data/a/y", 0, 1},
        {"/data", "a/#", "a/x", "/data/a/x", 0, 24},
        {"/", "etc/#", "", "/etc/passwd", 0, 1},
        {"/", "etc/#", "", "/usr/f", 0, 24},
    };
    for (const Case& c : cases) {
        tmpl::set_start(c.start);
        ASSERT_EQ(tmpl::crack(c.include, c.exclude), 0);
        EXPECT_EQ(selects(c.path, c.kind), c.want) << c.start << " [" << c.include << "] [" << c.exclude << "] " << c.path;
    }
    tmpl::set_start("/");
    (void)tmpl::crack("", "");
}

TEST(TemplateEditor, PathsJoinedAndMadeRelative) {
    EXPECT_EQ(tmpl::join("/data", "f"), "/data/f");
    EXPECT_EQ(tmpl::join("/data/", "f"), "/data/f");
    EXPECT_EQ(tmpl::join("/", "f"), "/f");
    EXPECT_EQ(tmpl::relative("/data", "/data/a/b"), "a/b");
    EXPECT_EQ(tmpl::relative("/data/", "/data/a"), "a");
    EXPECT_EQ(tmpl::relative("/", "/etc/x"), "etc/x");
    EXPECT_EQ(tmpl::relative("/data", "/data"), "");
}

TEST(TemplateEditor, PointingReplacesTheWordsForThatPathOnly) {
    struct Case {
        std::string to, other, rel, word, want_to, want_other;
    } cases[] = {
        {"", "", "a", "a/#", "a/#", ""},
        // Words for the path or below it leave both texts; a longer name
        // that only begins like it stays.
        {"a/x ab/#", "a/#", "a", "a/#", "ab/# a/#", ""},
        {"b/#", "a/y a/#  abc", "a/y", "a/y", "b/# a/y", "a/# abc"},
    };
    for (Case c : cases) {
        ASSERT_TRUE(tmpl::point(c.to, c.other, c.rel, c.word)) << c.rel;
        EXPECT_EQ(c.to, c.want_to);
        EXPECT_EQ(c.other, c.want_other);
    }
    // A text that would grow past its room stays as it was.
    std::string full(tmpl::kTextMax - 4, 'x'), other = "a/#";
    const std::string before = full;
    EXPECT_FALSE(tmpl::point(full, other, "abcd", "abcd"));
    EXPECT_EQ(full, before);
    EXPECT_EQ(other, "a/#");
    std::string fits(tmpl::kTextMax - 5, 'x');
    EXPECT_TRUE(tmpl::point(fits, other, "abcd", "abcd"));
    EXPECT_EQ(fits.size(), tmpl::kTextMax);
}
