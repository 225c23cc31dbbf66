// The restore job builder's pieces that need no database: the template
// matcher against a run's root, the dates of "<" and ">" keys, and the
// target directories it makes.
#include "char/launch/ldjobs.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <sys/stat.h>

#include "char/defs/backupdef.h"
#include "char/defs/privilege.h"
#include "common/paths.h"
#include "tests/fixture/fixture.h"

namespace {

using qor::launch::RestoreTemplate;

// The tests give the builder's functions literal inputs and compare the results with values
// written out by hand. match() collects the result number and both word lists of one matcher call
// in a Matched, so a case can be checked against all three at once. local() turns calendar fields
// into seconds in the zone of the test machine, which is what the key dates are compared with. The
// date order and the umask belong to the whole process, so the tests that change them put them
// back before they end.
struct Matched {
    int result;
    std::string include, exclude;
};

Matched match(std::vector<RestoreTemplate> rows, const std::string& base) {
    Matched m{};
    m.result = qor::launch::kvlldbldbuildtemplates(rows, base, m.include, m.exclude);
    return m;
}

// Both helpers use the same key and an empty last field, so two rows differ only in the path and
// in whether it includes or excludes.
RestoreTemplate inc(const std::string& path) { return {"<M", path, true, ""}; }
RestoreTemplate exc(const std::string& path) { return {"<M", path, false, ""}; }

TEST(RestoreTemplates, RowsBecomeWordsBelowTheRunsRoot) {
    struct Case {
        std::vector<RestoreTemplate> rows;
        int result;
        std::string include, exclude;
    };
    const std::string root = "/home/ann/";
    // A word is what remains of the path below the root, with a blank in front: "/home/ann/src/#"
    // loses the ten characters of "/home/ann/" and gives " src/#". The result is 2 when an include
    // names something below the root, 1 when its "#" already takes in the root, and 0 when no
    // include concerns the run. In the last case "#" can swallow "ann" alone or more levels, so x
    // is wanted directly in the root as well as deeper, which takes two words.
    const Case cases[] = {
        {{inc("/#")}, 1, " #", ""},                                   // everything
        {{inc("/home/ann/src/#")}, 2, " src/#", ""},                  // a directory below the root
        {{inc("/home/ann/a.c")}, 2, " a.c", ""},                      // a file
        {{inc("/home/bob/x")}, 0, "", ""},                            // another root
        {{inc("/home")}, 0, "", ""},                                  // above the root
        {{inc("/+/ann/x")}, 2, " x", ""},                             // a wildcard name
        {{inc("/h+e/ann/x")}, 2, " x", ""},
        {{inc("/+/src/#")}, 0, "", ""},                               // a wildcard stays in one name
        {{inc("/home/ann/d/#"), exc("/home/ann/d/+.o")}, 2, " d/#", " d/+.o"},
        {{exc("/home/ann/d/+.o")}, 0, "", " d/+.o"},                  // excludes alone concern nothing
        {{inc("/home/#/x")}, 1, " #/x x", ""},                        // any levels, then the name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows.front().path);
        const Matched m = match(c.rows, root);
        EXPECT_EQ(m.result, c.result);
        EXPECT_EQ(m.include, c.include);
        EXPECT_EQ(m.exclude, c.exclude);
    }
}

std::int32_t local(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day;
    // With -1 mktime decides itself whether daylight saving applies; a fixed 0 would move summer
    // dates by an hour in zones that have it.
    tm.tm_hour = hour, tm.tm_min = minute, tm.tm_sec = second, tm.tm_isdst = -1;
    return static_cast<std::int32_t>(std::mktime(&tm));
}

TEST(RestoreTemplates, KeyDatesFollowTheDateOrderAndThePivotOfThirty) {
    qor::defs::set_date_order(1);
    EXPECT_EQ(qor::launch::template_key_time("12/24/26  10:30:05"), local(2026, 12, 24, 10, 30, 5));
    EXPECT_EQ(qor::launch::template_key_time("01/02/29  00:00:00"), local(2029, 1, 2, 0, 0, 0));
    // The years 29 and 30 lie on either side of the pivot and become 2029 and 1930. This key also
    // has one blank and single-digit time fields, which must be read like the padded form.
    EXPECT_EQ(qor::launch::template_key_time("01/02/30 1:2:3"), local(1930, 1, 2, 1, 2, 3));
    qor::defs::set_date_order(2);
    EXPECT_EQ(qor::launch::template_key_time("24/12/26  10:30:05"), local(2026, 12, 24, 10, 30, 5));
    qor::defs::set_date_order(3);
    EXPECT_EQ(qor::launch::template_key_time("26/12/24  10:30:05"), local(2026, 12, 24, 10, 30, 5));
    qor::defs::set_date_order(1);
}

TEST(RestoreTemplates, TargetDirectoriesKeepTheUmaskAndFailuresAreLogged) {
    namespace fs = std::filesystem;
    qortest::InstallDir inst;
    get_path(kvlDir);
    qortest::TempDir work{"qorfake"};
    const std::string target = work / "target";
    fs::create_directories(target + "/home");
    // A plain file stands where a directory is needed, so making "x" below it fails with ENOTDIR,
    // which is 20 on Linux, even for root.
    qortest::write_file(target + "/home/file", "in the way");
    // Under 027 a directory requested with mode 0777 ends up as 0750, the mode checked below.
    const mode_t old = ::umask(027);
    qor::launch::kvlldbldbuildfakedirs(qor::defs::this_host(), target, "/home/ann/src/");
    qor::launch::kvlldbldbuildfakedirs(qor::defs::this_host(), target, "/home/file/x/");
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::stat((target + "/home/ann/src").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    const std::string log = qortest::read_file(inst / "log/restore.log");
    // The logged path has the target in front and lacks the trailing slash of the argument.
    EXPECT_NE(log.find(": kvlldbldbuildfakedirs: unable to create directory " + target + "/home/file/x on " +
                       qor::defs::this_host() + ", errno= 20"),
              std::string::npos)
        << log;
    // An existing directory is no failure.
    EXPECT_EQ(log.find("home/ann"), std::string::npos) << log;
}

}  // namespace
