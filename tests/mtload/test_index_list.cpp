// The index files of a directory of indexes, and the bounds of their list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/indexfile.h"
#include "common/layout.h"
#include "common/stream.h"
#include "mtload/index_list.h"
#include "tests/fixture/fixture.h"
#include "tests/mtload/restore_helpers.h"

using namespace qor::restore;
namespace fs = std::filesystem;

namespace {

// The smallest index a reader accepts: a header and a start-of-dump copy.
std::string index_of(std::int32_t dump_date) {
    // encode_record adds the record header itself, so the payload is the fixed start-of-dump size
    // less that header.
    std::string sod(qor::indexfile::start_of_dump_size - qor::stream::record_header_size, '\0');
    // sod_date.off counts from the start of the record, header included; the header size comes off
    // because this buffer starts behind it.
    qor::layout::put_be32(sod.data() + qor::indexfile::sod_date.off - qor::stream::record_header_size,
                          static_cast<std::uint32_t>(dump_date));
    return qor::indexfile::encode_header("qorbackup -p /home /dev/null") +
           qor::stream::encode_record(qor::indexfile::rec_start_of_dump, sod);
}

}  // namespace

TEST(IndexList, OnlyTheIndexFilesOfTheDirectoryOldestFirst) {
    qortest::TempDir d{"qoridx"};
    qortest::write_file(d / "b.idx", index_of(300));
    qortest::write_file(d / "a.idx", index_of(100));
    qortest::write_file(d / "c.idx", index_of(200));
    qortest::write_file(d / "notes", "not an index");
    fs::create_directory(d / "sub");
    qortest::write_file(d / "sub/d.idx", index_of(50));  // subdirectories are not entered
    fs::create_symlink("b.idx", d / "link.idx");
    IndexList list;
    restoretest::Collect rep;
    // Starts at -1 so that the 0 expected below has to come from walk_dir.
    int errors = -1;
    ASSERT_EQ(walk_dir(d.path(), list, errors, rep), 0);
    EXPECT_EQ(errors, 0);
    list.sort();
    std::vector<std::string> names;
    for (const auto& e : list.entries()) names.push_back(fs::path(e.name).filename());
    EXPECT_EQ(names, (std::vector<std::string>{"a.idx", "c.idx", "b.idx", "link.idx"}));

    // rep is shared with the first walk, so a single error in it covers both calls.
    EXPECT_EQ(walk_dir(d / "missing", list, errors, rep), -1);
    EXPECT_EQ(rep.errors.size(), 1u);
}

TEST(IndexList, BoundedByFilesAndNameBytes) {
    IndexList many;
    for (std::size_t i = 0; i < IndexList::max_entries; ++i) ASSERT_TRUE(many.add(1, "i"));
    EXPECT_FALSE(many.add(1, "i"));
    IndexList wide;
    const std::string half(IndexList::max_name_bytes / 2 - 1, 'n');  // with its zero byte, half the room
    EXPECT_TRUE(wide.add(1, half));
    EXPECT_TRUE(wide.add(2, half));
    // The smallest name that is not empty needs two bytes and none are left; the refused add must
    // leave name_bytes as it was.
    EXPECT_FALSE(wide.add(3, "x"));
    EXPECT_EQ(wide.name_bytes(), IndexList::max_name_bytes);

    // A full list is said, and counted, for every index left out.
    qortest::TempDir d{"qoridx"};
    for (int i = 0; i < 3; ++i) qortest::write_file(d / ("i" + std::to_string(i)), index_of(i));
    IndexList two;
    // One entry fills the name room to the last byte, so each of the three files is refused while
    // the walk itself still returns 0.
    ASSERT_TRUE(two.add(0, std::string(IndexList::max_name_bytes - 1, 'z')));
    restoretest::Collect rep;
    int errors = 0;
    ASSERT_EQ(walk_dir(d.path(), two, errors, rep), 0);
    EXPECT_EQ(errors, 3);
    EXPECT_EQ(std::count(rep.messages.begin(), rep.messages.end(), msg_index_list_full), 3);
}
