// The lines of the file versions dialog (where the backup, the time and the
// size or a link's target stand, and a mode's permission text) and typed
// template paths as the restore template table stores them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "char/defs/privilege.h"
#include "char/ui/restore/restoredefs.h"
#include "common/layout.h"

namespace {

using qor::ui::FileVersion;

FileVersion version(std::int32_t kind, std::int32_t mtime, const std::string& size, const std::string& link = "") {
    FileVersion v;
    qor::layout::put_i32(v.status.data() + 8 + 4 * qor::filelist::sw_kind, kind);
    qor::layout::put_i32(v.status.data() + 8 + 4 * qor::filelist::sw_mtime, mtime);
    v.link = link;
    v.volume_name = "VOL001";
    v.backup_date = "12/24/26  10:30:05";
    v.size_text = size;
    return v;
}

TEST(RestoreVersions, LinesPutTheTimeAndSizeOrTheLinkTargetInTheirColumns) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    qor::defs::set_date_order(1);
    const std::string head = " VOL001 12/24/26  10:30:05";
    struct Case {
        FileVersion v;
        bool chosen;
        std::string line;
    };
    const Case cases[] = {
        {version(64, 86400, "1,234,567"), false,
         head + "   01/02/70  00:00:00" + std::string(7, ' ') + "1,234,567"},
        {version(64, 86400, "12"), true, "~" + head.substr(1) + "   01/02/70  00:00:00" + std::string(14, ' ') + "12"},
        {version(0, 86400, "", "/target/x"), false, head.substr(0, 19) + "-->/target/x"},
        {version(1, 86400, "", "/home/ann/a"), false, head.substr(0, 19) + "->/home/ann/a"},
    };
    for (const Case& c : cases) {
        const std::string line = qor::ui::version_line(c.v, c.chosen);
        EXPECT_EQ(line.size(), 63u);
        EXPECT_EQ(line.substr(0, c.line.size()), c.line);
        EXPECT_EQ(line.find_first_not_of(' ', c.line.size()), std::string::npos) << line;
    }
    ::unsetenv("TZ");
    ::tzset();
}

TEST(RestoreVersions, ModesReadAsOwnerGroupAndOthers) {
    EXPECT_EQ(qor::ui::mode_text(0), "---/---/---");
    EXPECT_EQ(qor::ui::mode_text(0100640), "rw-/r--/---");
    EXPECT_EQ(qor::ui::mode_text(04755), "rwx/r-x/r-x");
    EXPECT_EQ(qor::ui::mode_text(0007), "---/---/rwx");
}

TEST(RestoreTemplateEditor, TypedPathsBecomeStoredTemplates) {
    struct Case {
        const char* typed;
        int message;
        const char* stored;
        bool pattern;
    };
    const Case cases[] = {
        {"dir/*", 0, "/dir/+/#", true},        // a whole last level takes all below it
        {"dir/*.c", 0, "/dir/+.c", true},
        {"/dir/*/x", 0, "/dir/+/#/x", true},   // so does a level with more below it
        {"/dir/*/#", 0, "/dir/+/#", true},
        {"/home/ann/notes", 0, "/home/ann/notes", false},
        {"/a/#", 0, "/a/#", true},
        {"/a/#/b", 0, "/a/#/b", true},
        {"/a#/b", 64, "", true},               // a "#" is a level of its own
        {"/a/#b", 64, "", true},
        {"/a//b", 173, "", false},             // no empty level
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        std::string stored;
        bool pattern = false;
        EXPECT_EQ(qor::ui::stored_template(c.typed, stored, pattern), c.message);
        if (c.message == 0) {
            EXPECT_EQ(stored, c.stored);
        }
        EXPECT_EQ(pattern, c.pattern);
    }
}

}  // namespace
