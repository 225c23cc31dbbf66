// The restore template table: what an addition drops, the display lines
// with and without version notes, the choice of one file version by the
// newest, oldest and dated rules, and the templates of a tree directory
// and a file.
#include <gtest/gtest.h>

#include <ctime>

#include "char/ui/restore/loadtemplates.h"
#include "char/widgets/widgets.h"
#include "common/catalog.h"
#include "common/dates.h"

namespace {

namespace ui = qor::ui;
using ui::loadtemplates;
using ui::VersionFacts;

std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& t : loadtemplates) out.push_back(t.path);
    return out;
}

void use_catalogue() {
    static const auto catalogue = msggetmessages(1, (std::string(QOR_STAGE_DIR) + "/qor_msg").c_str());
    ASSERT_TRUE(catalogue);
    kvlmessages = catalogue.get();
}

std::int32_t local(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return static_cast<std::int32_t>(std::mktime(&tm));
}

TEST(LoadTemplates, AddingDropsTheSamePathAndWhatADirectoryTakes) {
    ui::reset_loadtemplates();
    for (const char* p : {"/a", "/a/b/#", "/a/b/c", "/a/bc", "/a/b/d/e"}) (void)ui::kvlldaddtemplate(1, "<M", p, "");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/a/b/d/e", "/a/bc", "/a/b/c", "/a/b/#", "/a"}));
    // The directory takes its own rows and everything below it; a sibling
    // whose name only begins with its name stays.
    EXPECT_EQ(ui::kvlldaddtemplate(1, "/idx/two", "/a/b/#", "/root/"), "/root/");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/a/b/#", "/a/bc", "/a"}));
    EXPECT_EQ(loadtemplates.front().version, "/idx/two");
    EXPECT_EQ(loadtemplates.front().unused, -1);

    // An exclude of a path replaces the include of it, first in the table.
    (void)ui::kvlldaddtemplate(0, "<M", "/a", "");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/a", "/a/b/#", "/a/bc"}));
    EXPECT_EQ(loadtemplates.front().include, 0);

    // The whole tree takes every row.
    (void)ui::kvlldaddtemplate(1, "<M", "/#", "");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/#"}));

    ui::kvlldtempdeletetemp(loadtemplates, -1);
    ui::kvlldtempdeletetemp(loadtemplates, 1);
    EXPECT_EQ(loadtemplates.size(), 1u);
    ui::kvlldtempdeletetemp(loadtemplates, 0);
    EXPECT_TRUE(loadtemplates.empty());
}

TEST(LoadTemplates, LinesNameTheVersionOnlyForIncludesOfSeveralBackups) {
    use_catalogue();
    ui::reset_loadtemplates();
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"host:/idx/one", "/d/f"}, {">12/01/26  10:00:00", "/d/g"}, {"<12/01/26  10:00:00", "/d/h"},
        {"<O", "/d/i"}, {"<M", "/e/#"}};
    for (const auto& [version, path] : rows) (void)ui::kvlldaddtemplate(1, version, path, "");
    (void)ui::kvlldaddtemplate(0, "<M", "/d/x/#", "");
    const std::vector<std::string> several = {"Exclude /d/x/#",
                                              "Include /e/# <newest>",
                                              "Include /d/i <oldest>",
                                              "Include /d/h <not after 12/01/26  10:00:00>",
                                              "Include /d/g <not before 12/01/26  10:00:00>",
                                              "Include /d/f <from host:/idx/one>"};
    for (int i = 0; i < static_cast<int>(several.size()); ++i) {
        EXPECT_EQ(ui::kvlldtempbuildline(loadtemplates, 2, i), several[static_cast<std::size_t>(i)]);
        const std::string one = several[static_cast<std::size_t>(i)];
        EXPECT_EQ(ui::kvlldtempbuildline(loadtemplates, 1, i), one.substr(0, one.find(" <")));
    }
    kvlmessages = nullptr;
}

TEST(LoadTemplates, DatesAreReadInTheDateOrder) {
    const std::int32_t want = local(2026, 12, 1, 10, 20, 30);
    EXPECT_EQ(key_date_time("12/01/26  10:20:30", date_mdy), want);
    EXPECT_EQ(key_date_time("01/12/26 10:20:30", date_dmy), want);
    EXPECT_EQ(key_date_time("26/12/01  10:20:30", date_ymd), want);
    // Each field keeps two characters; missing fields are 0; years from 30
    // are the 1900s.
    EXPECT_EQ(key_date_time("12/01/2699  10:20:30", date_mdy), want);
    EXPECT_EQ(key_date_time("12/01/26", date_mdy), local(2026, 12, 1, 0, 0, 0));
    EXPECT_EQ(key_date_time("12/01/95  1:2:3", date_mdy), local(1995, 12, 1, 1, 2, 3));
}

TEST(LoadTemplates, OneVersionByEachRule) {
    const std::int32_t day = local(2026, 12, 1, 12, 0, 0);
    const std::string before = "<" + kvlstrftime("%m/%d/%y  %X", day);
    const std::string after = ">" + kvlstrftime("%m/%d/%y  %X", day);
    const std::vector<VersionFacts> v = {
        {10, day - 100, day - 100, 1000},  // 0: before the day
        {20, day + 100, day + 100, 3000},  // 1: after it
        {30, day - 50, day - 50, 2000},    // 2: before, the newest of those
        {5, day + 300, day + 300, 4000},   // 3: the newest
    };
    struct Case {
        std::string choice;
        int want;
    };
    for (const Case& c : {Case{"<M", 3}, Case{"<O", 0}, Case{before, 2}, Case{after, 1}, Case{"<N", -1},
                          Case{"/idx/one", -1}, Case{"", -1}})
        EXPECT_EQ(ui::kvlldtempchooseonefile(c.choice, v, date_mdy), c.want) << c.choice;

    // No version on the dated rule's side of the date.
    const std::string early = "<" + kvlstrftime("%m/%d/%y  %X", day - 1000);
    const std::string late = ">" + kvlstrftime("%m/%d/%y  %X", day + 1000);
    EXPECT_EQ(ui::kvlldtempchooseonefile(early, v, date_mdy), -1);
    EXPECT_EQ(ui::kvlldtempchooseonefile(late, v, date_mdy), -1);
    EXPECT_EQ(ui::kvlldtempchooseonefile("<M", {}, date_mdy), -1);

    // Ties: the larger size, then the change time, then the backup's time.
    const std::vector<VersionFacts> same = {{7, day, day, 100}, {7, day, day, 300}, {7, day, day, 200}};
    EXPECT_EQ(ui::kvlldtempchooseonefile("<M", same, date_mdy), 1);
    EXPECT_EQ(ui::kvlldtempchooseonefile("<O", same, date_mdy), 0);
    const std::vector<VersionFacts> sizes = {{7, day, day, 100}, {9, day, day - 5, 50}, {9, day, day + 5, 10}};
    EXPECT_EQ(ui::kvlldtempchooseonefile("<M", sizes, date_mdy), 2);
    EXPECT_EQ(ui::kvlldtempchooseonefile("<O", sizes, date_mdy), 1);
}

}  // namespace

// A directory's template names the directory itself with all below it,
// however its path ends; a file's path never doubles its "/".
TEST(LoadTemplates, TreePathsBecomeTemplates) {
    const struct {
        const char* dir;
        const char* want;
    } dirs[] = {{"/", "/#"}, {"/a", "/a/#"}, {"/a/b/", "/a/b/#"}, {"/a/b", "/a/b/#"}};
    for (const auto& c : dirs) EXPECT_EQ(ui::restore_dir_template(c.dir), c.want) << c.dir;
    EXPECT_EQ(ui::restore_file_path("/", "f"), "/f");
    EXPECT_EQ(ui::restore_file_path("/a/b", "f"), "/a/b/f");
    EXPECT_EQ(ui::restore_file_path("/a/b/", "f"), "/a/b/f");
}
