/*
 * Checks file-opening helpers against real files in a temporary directory, judging them by what is
 * left on disk as well as by the descriptor returned. Each test prepares the files or links first,
 * makes the calls, then reads back the type, mode or content.
 */
#include "common/safefile.h"
#include "tests/fixture/fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(SafeFile, ReplacesAPlantedSymlinkInsteadOfFollowingIt) {
    qortest::TempDir d;
    std::string victim = d / "victim", name = d / "qors1";
    qortest::write_file(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
    int fd = qor::excl_create(name.c_str(), O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    EXPECT_EQ(qortest::read_file(victim), "keep");
    struct stat st;
    // lstat looks at the name itself; stat would follow a link that had been left in place and
    // report on its target.
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SafeFile, TrustedOpenRefusesLinksAndForeignOwners) {
    qortest::TempDir d;
    std::string f = d / "reg", l = d / "lnk";
    qortest::write_file(f, "x");
    ASSERT_EQ(symlink(f.c_str(), l.c_str()), 0);
    int fd = qor::open_trusted(f.c_str(), O_RDONLY, getuid());
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_LT(qor::open_trusted(l.c_str(), O_RDONLY, getuid()), 0);
    // Only root may give a file away, so the owner check runs only there: the file belongs to
    // 4242, so asking for 1234 fails and asking for 4242 succeeds.
    if (getuid() == 0) {
        ASSERT_EQ(chown(f.c_str(), 4242, 4242), 0);
        EXPECT_LT(qor::open_trusted(f.c_str(), O_RDONLY, 1234), 0);
        fd = qor::open_trusted(f.c_str(), O_RDONLY, 4242);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
    }
}

TEST(SafeFile, OpenOrCreateGivesItsModeOnlyToAFileItMakes) {
    qortest::TempDir d;
    std::string fresh = d / "fresh", old = d / "old";
    qortest::write_file(old, "x");
    ASSERT_EQ(chmod(old.c_str(), 0600), 0);
    // Under this mask a plain open would turn 0644 into 0600. The mask belongs to the whole
    // process, so it is put back before an assertion can leave the test.
    mode_t mask = umask(077);
    int a = qor::open_or_create(fresh.c_str(), O_WRONLY, 0644);
    int b = qor::open_or_create(old.c_str(), O_WRONLY | O_APPEND, 0644);
    umask(mask);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    close(a);
    close(b);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file (or device) keeps its own
    EXPECT_EQ(qortest::read_file(old), "x");
}
