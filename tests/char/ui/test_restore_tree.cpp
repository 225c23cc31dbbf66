// The main restore screen over three real backups of a changing tree, each
// with an index, on a real terminal: the list shows the three, choosing all
// of them merges their trees (a file changed in each shows its versions, an
// unchanged one is listed once, one deleted before the third backup shows
// from the first two), marking one directory and one file gives exactly
// those templates, and the template list widens and gives them up.
// qor-test-class: slow
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/time.h>

#include "tests/char/ui/restorejobs.h"
#include "tests/char/ui/uirun.h"
#include "tests/fixture/engine_run.h"

namespace {

namespace fs = std::filesystem;
using uitest::Menu;

void set_mtime(const std::string& path, long t) {
    const struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

// Three backups of `src` with their indexes: "keep" never changes, "grow"
// changes every time, "gone" is deleted before the third and the
// directory "sub" is in all three.
std::vector<std::string> three_backups(const qortest::TempDir& work, const std::string& src) {
    qortest::EngineInstall e;
    fs::create_directories(src + "/sub");
    qortest::write_file(src + "/keep", "same\n");
    set_mtime(src + "/keep", 1700000000);
    std::vector<std::string> indexes;
    for (int b = 0; b < 3; ++b) {
        qortest::write_file(src + "/grow", std::string(static_cast<std::size_t>(10 + b), 'g'));
        set_mtime(src + "/grow", 1700000100 + b);
        if (b < 2) {
            qortest::write_file(src + "/gone", std::string(static_cast<std::size_t>(3 + b), 'x'));
            set_mtime(src + "/gone", 1700000200 + b);
        } else {
            fs::remove(src + "/gone");
        }
        const std::string idx = work / ("run" + std::to_string(b) + ".idx"), vol = work / ("vol" + std::to_string(b));
        qortest::RunId dump(b);
        const auto r = qortest::run(e.inst.program("qorddisk"), {"-index", idx, "-p", src, vol, dump.word()}, e.opts());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        indexes.push_back(idx);
    }
    return indexes;
}

// The screen row that shows `text`, or an empty text.
std::string row_with(Menu& m, const std::string& text) {
    for (const std::string& row : m.t().rows())
        if (row.find(text) != std::string::npos) return row;
    return {};
}

TEST(RestoreTree, ThreeBackupsMergeAndMarkedEntriesBecomeTemplates) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    qortest::TempDir work("qorrt");
    const std::string src = work / "src";
    const std::vector<std::string> idx = three_backups(work, src);
    {
        uitest::Db c(db.inst);
        for (int b = 0; b < 3; ++b)
            (void)restoretest::add_run(c.sock, {.start = 1000 * (b + 1), .name = "run" + std::to_string(b),
                                                .switches = {{87, idx[static_cast<std::size_t>(b)]}}});
    }
    Menu m(db.inst);
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("r");
    ASSERT_TRUE(m.shows("-Restore-")) << m.t().screen();
    // The tree comes once the three indexes are merged.
    ASSERT_TRUE(m.shows("Reading indexes")) << m.t().screen();
    ASSERT_TRUE(qortest::Tmux::wait_until([&] { return m.t().screen().find("Reading indexes") == std::string::npos; },
                                          std::chrono::seconds(90)))
        << m.t().screen();
    ASSERT_TRUE(m.shows("+-src")) << m.t().screen();

    // Into the tree: its bar offers Include and Exclude.
    for (int i = 0; i < 4 && row_with(m, "Include  Exclude  Help").empty(); ++i) m.t().keys({"Tab"});
    ASSERT_FALSE(row_with(m, "Include  Exclude  Help").empty()) << m.t().screen();
    // The deepest directory, then its parent: the files of src across the
    // three backups, "+" where a file has several versions.
    m.t().keys({"End"});
    ASSERT_TRUE(m.shows("Path: " + src + "/sub ")) << m.t().screen();
    m.t().keys({"C-u"});  // include sub, whose file list is empty
    ASSERT_TRUE(m.shows("Include " + src + "/sub/# <newest>")) << m.t().screen();
    m.t().keys({"Left"});
    ASSERT_TRUE(m.shows("Path: " + src + " ")) << m.t().screen();
    ASSERT_TRUE(m.shows(" +gone ")) << m.t().screen();
    EXPECT_FALSE(row_with(m, " +grow ").empty()) << m.t().screen();
    EXPECT_FALSE(row_with(m, "|  keep ").empty()) << m.t().screen();

    // Tab moves on to the file list and adds nothing.
    m.t().keys({"Tab"});
    ASSERT_TRUE(m.shows("Include  Exclude  Versions  Help")) << m.t().screen();
    // The versions of a file: one per backup where it changed each time,
    // the first two where it was deleted before the third.
    for (const auto& [key, count] : {std::pair{"Down", "of 3"}, std::pair{"Up", "of 2"}}) {
        m.t().keys({key});
        m.t().keys({"C-v"});
        ASSERT_TRUE(m.shows("-File versions-")) << m.t().screen();
        EXPECT_TRUE(m.shows(count)) << m.t().screen();
        m.t().keys({"C-c"});
        ASSERT_TRUE(m.gone("-File versions-")) << m.t().screen();
    }
    m.t().keys({"Down"});  // grow
    m.t().keys({"C-u"});   // its newest version, from the third backup
    ASSERT_TRUE(m.shows("Include " + src + "/grow <from " + idx[2] + ">")) << m.t().screen();
    // Exactly the two templates, the file's added last at the top.
    std::vector<std::string> templates;
    for (const std::string& row : m.t().rows())
        if (row.find("| Include ") == 0 || row.find("| Exclude ") == 0) templates.push_back(row);
    ASSERT_EQ(templates.size(), 2u) << m.t().screen();
    EXPECT_NE(templates[0].find("/grow <from"), std::string::npos) << m.t().screen();
    EXPECT_NE(templates[1].find("/sub/# <newest>"), std::string::npos) << m.t().screen();

    // The template list widens to the whole screen and back.
    m.t().keys({"Tab"});
    ASSERT_TRUE(m.shows("Add  Delete  Modify  Explode  Help")) << m.t().screen();
    m.t().keys({"C-x"});
    ASSERT_TRUE(m.gone("Directories")) << m.t().screen();
    EXPECT_TRUE(m.shows("Implode  Help")) << m.t().screen();
    EXPECT_EQ(m.t().rows()[3].find("| Include " + src + "/grow"), 0u) << m.t().screen();  // at the top
    m.t().keys({"C-p"});
    ASSERT_TRUE(m.shows("Directories")) << m.t().screen();
    // Add opens the template editor.
    m.t().keys({"C-a"});
    ASSERT_TRUE(m.shows("-Add a restore template-")) << m.t().screen();
    m.t().keys({"C-c"});
    ASSERT_TRUE(m.gone("-Add a restore template-")) << m.t().screen();
    // Delete asks first.
    m.t().keys({"C-d"});
    ASSERT_TRUE(m.shows("Delete the template")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("/grow <from")) << m.t().screen();
    EXPECT_TRUE(m.shows("/sub/# <newest>")) << m.t().screen();

    restoretest::leave_restore(m);
}

}  // namespace
