/*
 * Checks the file that hands a list of runs to the runner: a 32-bit count, then items of eight
 * 32-bit words. One test writes a list, inspects the file and reads it back, which also removes
 * it. The other feeds read_runlist hand-made bytes and unusual files. A bad file gives a fault for
 * the whole read, while a bad item is dropped with a reason and the rest are kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "char/sched/runlist.h"
#include "common/layout.h"
#include "tests/char/sched/skedd_run.h"
#include "tests/fixture/fixture.h"

using namespace qor::sched;

namespace {

// The count is separate from the items so that the two can disagree. Each item must have eight
// words, as the inner loop reads that many without a check.
std::string bytes_of(std::int32_t count, const std::vector<std::vector<std::int32_t>>& items) {
    std::string b(4 + items.size() * kItemSize, '\0');
    qor::layout::put_i32(b.data(), count);
    for (std::size_t i = 0; i < items.size(); ++i)
        for (std::size_t w = 0; w < 8; ++w) qor::layout::put_i32(b.data() + 4 + i * kItemSize + w * 4, items[i][w]);
    return b;
}

}  // namespace

TEST(RunList, WrittenOwnerOnlyAndReadBackOnce) {
    qortest::TempDir dir;
    const std::string path = dir / "skeddexec";
    // A link planted under the name is replaced, never followed.
    qortest::write_file(dir / "victim", "keep");
    ASSERT_EQ(::symlink((dir / "victim").c_str(), path.c_str()), 0);
    // The first item is a queued job: job 17 and no schedule entry, hence -1 twice. The second is
    // the reverse, schedule entry 2, 3 with a dependency and no job.
    const std::vector<RunItem> items = {{0, 5, -1, -1, 0, 17, kItemBackup, kItemPending},
                                        {1, 7, 2, 3, 1, -1, kItemScript, kItemPending}};
    ASSERT_EQ(write_runlist(path, items), 0);
    struct stat st {};
    // lstat does not follow links, so a link still in place would fail the regular-file check
    // below.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 4 + 2 * 32);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(qortest::read_file(dir / "victim"), "keep");

    const ReadResult r = read_runlist(path, ::geteuid());
    EXPECT_EQ(r.fault, ReadFault::none);
    EXPECT_EQ(skeddtest::show(r.items), skeddtest::show(items));
    EXPECT_NE(::access(path.c_str(), F_OK), 0);  // taken
    EXPECT_EQ(read_runlist(path, ::geteuid()).fault, ReadFault::open);
    // Error 2 is ENOENT, since the first read took the file away.
    EXPECT_EQ(fault_text(read_runlist(path, ::geteuid())), "Open on skeddexec failed, err=2");
}

TEST(RunList, FilesAndItemsTheRunnerRefuses) {
    qortest::TempDir dir;
    const std::string path = dir / "skeddexec";
    const std::vector<std::int32_t> good = {0, 5, -1, -1, 0, 17, 1, 2};
    // One item makes 36 bytes. A count of 3 would need 100 and a count of 0 just 4, so both are
    // size faults; two bytes cannot even hold the count, which is a fault of its own.
    struct Case {
        const char* what;
        std::string bytes;
        ReadFault fault;
    } files[] = {
        {"count larger than the file", bytes_of(3, {good}), ReadFault::size},
        {"count smaller than the file", bytes_of(0, {good}), ReadFault::size},
        {"negative count", bytes_of(-1, {}), ReadFault::size},
        {"no count", std::string(2, '\0'), ReadFault::count},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(c.what);
        qortest::write_file(path, c.bytes);
        EXPECT_EQ(read_runlist(path, ::geteuid()).fault, c.fault);
        ::unlink(path.c_str());
    }

    // Not a regular file of the runner's user, or reached through a link.
    qortest::write_file(dir / "real", bytes_of(1, {good}));
    ASSERT_EQ(::symlink((dir / "real").c_str(), path.c_str()), 0);
    EXPECT_EQ(read_runlist(path, ::geteuid()).fault, ReadFault::open);
    EXPECT_EQ(::access((dir / "real").c_str(), F_OK), 0);
    ::unlink(path.c_str());
    // Nothing writes to this pipe, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(read_runlist(path, ::geteuid()).fault, ReadFault::not_regular);
    ::unlink(path.c_str());
    qortest::write_file(path, bytes_of(1, {good}));
    // Expecting another uid stands in for a file of another user, which needs no right to change
    // owners.
    EXPECT_EQ(read_runlist(path, ::geteuid() + 1).fault, ReadFault::not_owner);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);  // left for its owner

    // Each item is checked; the bad ones are named and dropped.
    const std::vector<std::vector<std::int32_t>> items = {
        good,
        {0, 5, -1, -1, 0, 17, 9, 2},   // unknown kind
        {0, 0, -1, -1, 0, 17, 1, 2},   // no object
        {0, 5, -1, -1, 0, 0, 1, 2},    // job 0
        {0, 5, 3, -1, 0, -1, 1, 2},    // half a schedule entry
        {0, 5, 1, 1, 4, -1, 1, 2},     // dependency 4
        {0, 5, -1, -1, 1, 17, 1, 2},   // a queued job with a dependency
        {0, 5, -1, -1, 0, 17, 1, 3},   // not pending
    };
    qortest::write_file(path, bytes_of(static_cast<std::int32_t>(items.size()), items));
    const ReadResult r = read_runlist(path, ::geteuid());
    EXPECT_EQ(r.fault, ReadFault::none);
    EXPECT_EQ(r.items.size(), 1u);
    // Items are numbered by their place in the file from 0, and dropping one does not renumber
    // those after it.
    EXPECT_EQ(r.refused, (std::vector<std::string>{
                             "item 1 refused: kind 9 is unknown",
                             "item 2 refused: object 0 is not an id",
                             "item 3 refused: job 0 is not an id",
                             "item 4 refused: schedule entry index is negative",
                             "item 5 refused: dependency 4 is not 0 or 1",
                             "item 6 refused: a queued job has no dependency",
                             "item 7 refused: state 3 is not pending",
                         }));
}
