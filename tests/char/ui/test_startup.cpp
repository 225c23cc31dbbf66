// The start-up's command line and database host file.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "char/ui/mainscrn.h"
#include "tests/fixture/fixture.h"

namespace {

using qor::ui::read_switches;

TEST(Startup, CommandLine) {
    // -I first hides everything after it; elsewhere it is just ignored.
    auto s = read_switches({"-I", "-debug", "-edithelp"});
    EXPECT_TRUE(s.indexes_only);
    EXPECT_FALSE(s.debug_wait);
    EXPECT_FALSE(s.edithelp);
    s = read_switches({"x", "-I", "-debug"});
    EXPECT_FALSE(s.indexes_only);
    EXPECT_TRUE(s.debug_wait);

    // Key files: a name must follow and fit 39 characters.
    const struct {
        std::vector<std::string> args;
        std::string replay, trace;
    } files[] = {
        {{"-in", "keys", "-out", "trace"}, "keys", "trace"},
        {{"-out", "t", "-in"}, "", "t"},
        {{"-in", std::string(39, 'k')}, std::string(39, 'k'), ""},
        {{"-in", std::string(40, 'k')}, "", ""},
    };
    for (const auto& c : files) {
        s = read_switches(c.args);
        EXPECT_EQ(s.replay, c.replay) << c.args[0];
        EXPECT_EQ(s.trace, c.trace) << c.args[0];
    }
    EXPECT_EQ(read_switches({"debug"}).debugval, 1);
    EXPECT_EQ(read_switches({"debug", "3"}).debugval, 3);
    EXPECT_EQ(read_switches({"x", "debug"}).debugval, 0);
    s = read_switches({"-demo", "-debuglocaldir", "-edithelp"});
    EXPECT_TRUE(s.demo && s.debuglocaldir && s.edithelp);
}

TEST(Startup, DatabaseHost) {
    qortest::TempDir dir("qorhost");
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string me = std::string(host).substr(0, 34);
    EXPECT_EQ(qor::ui::kvlGetServer(dir.path(), 35), me);  // no file
    const struct {
        const char* content;
        std::string expected;
    } cases[] = {
        {"", me},
        {" \t\n", me},
        {"\n  dbhost other\n", "dbhost"},
        {"averyveryverylonghostnamethatgoesonandon", "averyveryverylonghostnamethatgoeso"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / "qordbhost") << c.content;
        EXPECT_EQ(qor::ui::kvlGetServer(dir.path(), 35), c.expected) << c.content;
    }
    EXPECT_EQ(qor::ui::kvlGetServer(dir.path(), 0), "");
}

}  // namespace
