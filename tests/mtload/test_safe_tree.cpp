/*
 * Checks the calls that create and change entries below a target directory, which take an open
 * directory descriptor and a name relative to it. Most tests open a temporary directory with
 * open_target, make entries through the descriptors handed back, and then look at the outcome by
 * path with stat or std::filesystem. Those calls return 0 or an errno value, which the
 * expectations compare directly. Order matters within a test: later steps use what earlier ones
 * left on disk, and final attributes are applied after the contents are made.
 */
#include "mtload/safe_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/fixture/fixture.h"

using namespace qor::restore;
using qortest::TempDir;
namespace fs = std::filesystem;

// Leading, doubled and trailing slashes and single dots drop out of the name, but only a leading
// slash turns the status to stripped. A dot-dot component anywhere refuses the whole name with an
// empty rel, even after a leading slash, while ..b and c.. are ordinary names. A name with nothing
// left, such as /, is empty rather than stripped.
TEST(SafeTree, MemberNamesAreCleaned) {
    struct Case {
        const char* in;
        CleanName::Status status;
        const char* rel;
    } cases[] = {
        {"a/b/c", CleanName::ok, "a/b/c"},
        {"/etc/passwd", CleanName::stripped, "etc/passwd"},
        {"//a//./b/", CleanName::stripped, "a/b"},
        {"a/../../x", CleanName::dotdot, ""},
        {"..", CleanName::dotdot, ""},
        {"/..", CleanName::dotdot, ""},
        {"a/..b/c..", CleanName::ok, "a/..b/c.."},
        {"/", CleanName::empty, ""},
        {".", CleanName::empty, ""},
        {"", CleanName::empty, ""},
    };
    for (const auto& c : cases) {
        auto r = clean_member_name(c.in);
        EXPECT_EQ(r.status, c.status) << c.in;
        EXPECT_EQ(r.rel, c.rel) << c.in;
    }
    EXPECT_TRUE(is_one_component("x.txt"));
    for (const char* bad : {"", ".", "..", "a/b", "/x"}) EXPECT_FALSE(is_one_component(bad)) << bad;
}

// A target directory beside an "outside" directory that planted links point at.
struct Planted {
    // Members are built in this order, so both paths can use tmp, and root is closed before tmp is
    // destroyed.
    TempDir tmp{"qorsafe"};
    std::string target = tmp / "target";
    std::string outside = tmp / "outside";
    Fd root;
    // The links are planted after the root is open, one to a directory and one to a file. A
    // constructor cannot use the ASSERT macros, which return a value expression, so a failed open
    // is only recorded.
    Planted() {
        fs::create_directory(target);
        fs::create_directory(outside);
        qortest::write_file(outside + "/victim", "keep");
        EXPECT_EQ(open_target(target, root), 0);
        fs::create_directory_symlink(outside, target + "/link");
        fs::create_symlink(outside + "/victim", target + "/flink");
    }
    // The victim counts 1 and any other entry 100, so only the victim alone gives 1: a stray file
    // beside it makes 101, and a stray file in its place 100. The content is compared too, to
    // catch a write through a link.
    bool outside_untouched() const {
        std::size_t n = 0;
        for (auto& e : fs::directory_iterator(outside)) n += e.path().filename() == "victim" ? 1 : 100;
        return n == 1 && qortest::read_file(outside + "/victim") == "keep";
    }
};

// The refusals come first, because the last walk replaces the planted link and would take away
// what they are tried on.
TEST(SafeTree, PlantedLinksAreNeverFollowed) {
    Planted p;
    Fd parent, f;
    std::string leaf;
    // A link on the way: refused, or replaced by a real directory.
    EXPECT_NE(walk_parent(p.root.get(), "link/new", true, false, parent, leaf), 0);
    EXPECT_TRUE(fs::is_symlink(p.target + "/link"));
    bool existed = false;
    // The link leads to a directory but is not one itself, so it does not pass as an existing
    // directory.
    EXPECT_EQ(make_dir(p.root.get(), "link", 0755, false, f, existed), EEXIST);
    // Files: a link at the name is not opened, nor written through.
    EXPECT_EQ(create_file(p.root.get(), "flink", f), EEXIST);
    EXPECT_NE(open_file_rw(p.root.get(), "flink", f), 0);
    EXPECT_EQ(open_device(p.root.get(), "flink", f), ENODEV);
    Attrs a;
    a.mode = 0777;
    a.mtime = 12345;
    // The call succeeds although the name is a link: the time must land on the link itself, which
    // lstat shows, while stat shows the victim with neither the new mode nor the new time.
    EXPECT_EQ(apply_attrs_at(p.root.get(), "flink", a, apply_all), 0);
    struct stat st;
    ASSERT_EQ(lstat((p.target + "/flink").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 12345);
    ASSERT_EQ(stat((p.outside + "/victim").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0777, 0777u);
    EXPECT_NE(st.st_mtime, 12345);
    // A hard link of a planted symlink links the symlink, not its target.
    EXPECT_EQ(make_hard_link(p.root.get(), "flink", p.root.get(), "hard"), 0);
    EXPECT_TRUE(fs::is_symlink(p.target + "/hard"));

    // The same walk as at the start, now with the last flag set: the link gives way to a real
    // directory, and the file made in it lies below the target.
    EXPECT_EQ(walk_parent(p.root.get(), "link/new", true, true, parent, leaf), 0);
    EXPECT_EQ(leaf, "new");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(p.target + "/link")));
    EXPECT_EQ(create_file(parent.get(), leaf.c_str(), f), 0);
    EXPECT_TRUE(fs::exists(p.target + "/link/new"));
    EXPECT_TRUE(p.outside_untouched());
}

TEST(SafeTree, DirectoriesAreMadeWritableAndWalked) {
    TempDir tmp("qorsafe");
    Fd root, d, parent;
    ASSERT_EQ(open_target(tmp.path(), root), 0);
    bool existed = true;
    // The mode asked for has no write permission, yet entries must still be made below the
    // directory, also by a user who is not root. existed starts as true to prove that the call
    // clears it.
    ASSERT_EQ(make_dir(root.get(), "ro", 0555, false, d, existed), 0);
    EXPECT_FALSE(existed);
    std::string leaf;
    ASSERT_EQ(walk_parent(d.get(), "x/y/z", true, false, parent, leaf), 0);
    Fd f;
    ASSERT_EQ(create_file(parent.get(), leaf.c_str(), f), 0);
    EXPECT_TRUE(fs::exists(tmp / "ro/x/y/z"));
    Attrs a;
    a.mode = 0555;
    a.mtime = 1000000;
    // The final mode and time come after the contents, since making an entry changes the
    // directory's time and 0555 would deny it. The owner is left out, so no privilege is needed.
    EXPECT_EQ(apply_attrs(d.get(), a, apply_mode | apply_times), 0);
    struct stat st;
    ASSERT_EQ(stat((tmp / "ro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    EXPECT_EQ(st.st_mtime, 1000000);
    Fd again;
    EXPECT_EQ(make_dir(root.get(), "ro", 0755, false, again, existed), 0);
    EXPECT_TRUE(existed);
    EXPECT_EQ(walk_parent(root.get(), "", true, false, parent, leaf), EINVAL);
}

// A change of owner can clear the set-id bits, so the mode has to be applied after it.
TEST(SafeTree, SetIdBitsSurviveTheOwnerChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to change owners";
    TempDir tmp("qorsafe");
    Fd root, f;
    ASSERT_EQ(open_target(tmp.path(), root), 0);
    ASSERT_EQ(create_file(root.get(), "suid", f), 0);
    Attrs a{04755, 1, 2, 100, 200};
    EXPECT_EQ(apply_attrs(f.get(), a, apply_all), 0);
    // Device nodes and FIFOs get theirs without being opened.
    ASSERT_EQ(make_node(root.get(), "fifo", S_IFIFO, 0), 0);
    ASSERT_EQ(make_node(root.get(), "null", S_IFCHR, makedev(1, 3)), 0);
    // Set-user-id survives only when the mode is set after the owner.
    Attrs n{06644, 3, 4, 100, 300};
    // Opening a FIFO can block until its other end is opened, so the attributes go on by name.
    EXPECT_EQ(apply_attrs_at(root.get(), "fifo", n, apply_all), 0);
    EXPECT_EQ(apply_attrs_at(root.get(), "null", n, apply_all), 0);
    struct stat st;
    ASSERT_EQ(stat((tmp / "suid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_mtime, 200);
    for (const char* name : {"fifo", "null"}) {
        ASSERT_EQ(lstat((tmp / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 06644u) << name;
        EXPECT_EQ(st.st_uid, 3u) << name;
        EXPECT_EQ(st.st_gid, 4u) << name;
        EXPECT_EQ(st.st_mtime, 300) << name;
    }
    // A raw copy goes onto an existing device only.
    EXPECT_EQ(open_device(root.get(), "null", f), 0);
    // An existing entry of another kind gives ENODEV, a missing one ENOENT; neither is taken as a
    // place to write a raw copy.
    EXPECT_EQ(open_device(root.get(), "suid", f), ENODEV);
    EXPECT_EQ(open_device(root.get(), "missing", f), ENOENT);
}
