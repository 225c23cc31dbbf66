// Directory trees of backup indexes: sorting, making them root-relative,
// merging several into the master index with its chains, saving and loading
// the master files, limiting the tree to chosen backups, and the file list
// of one directory across indexes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "char/defs/dirtree.h"
#include "char/defs/filelist.h"
#include "char/defs/masterindex.h"
#include "common/dirseg.h"
#include "common/indexfile.h"
#include "common/paths.h"
#include "common/stream.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/xinetd.h"

namespace ds = qor::dirseg;
namespace dt = qor::dirtree;
namespace ms = qor::master;
namespace fl = qor::filelist;
namespace st = qor::stream;

namespace {

// A row reduced to the three values the tests compare. The defaulted equality lets whole vectors
// of rows be checked at once; the last flag is left out here and read by last_flags instead.
struct R {
    std::string name;
    int level;
    std::int32_t pos;
    bool operator==(const R&) const = default;
};

// Google Test uses this operator to print rows when a comparison fails; without it the message
// would show raw bytes.
std::ostream& operator<<(std::ostream& o, const R& r) { return o << "{" << r.name << "," << r.level << "," << r.pos << "}"; }

// A complete tree as a listing leaves it: row 0 the start directory.
std::vector<std::uint8_t> tree(const std::vector<R>& rows) {
    // Row 0 goes in through begin and the rest through add in the order given, so parents must be
    // listed before their children. An empty list throws at rows.at(0).
    ds::Segment seg;
    int err = 0;
    EXPECT_EQ(seg.attach(0, 0, true, err), ds::AttachError::none);
    EXPECT_TRUE(seg.begin(rows.at(0).name, ds::index_start_mark));
    for (std::size_t i = 1; i < rows.size(); ++i) {
        bool lock_failed = false;
        EXPECT_TRUE(seg.add(rows[i].name, rows[i].level, 0, rows[i].pos, lock_failed));
    }
    // begin takes a name and a mark but no position, so row 0 is read back, given the wanted
    // position and rewritten before finish closes the tree.
    ds::Row r0 = ds::read_row(seg.bytes(), 0);
    r0.index_pos = rows[0].pos;
    ds::write_row(seg.bytes(), 0, r0);
    EXPECT_TRUE(seg.finish());
    // The bytes are copied out because the segment is local to this function; callers then own a
    // plain vector they can sort, merge or limit in place.
    return {seg.bytes().begin(), seg.bytes().end()};
}

// The published count bounds the loop, so bytes behind the last published row are not read as
// rows.
std::vector<R> rows_of(qor::layout::CBytes seg) {
    std::vector<R> out;
    for (int i = 0; i < ds::published.get(seg); ++i) {
        const auto r = ds::read_row(seg, i);
        out.push_back({std::string(ds::row_name(seg, i)), r.level, r.index_pos});
    }
    return out;
}

std::vector<int> last_flags(qor::layout::CBytes seg) {
    std::vector<int> out;
    for (int i = 0; i < ds::published.get(seg); ++i) out.push_back(ds::read_row(seg, i).last);
    return out;
}

// An install directory of its own for the master files and the log.
struct Place {
    // Must stay declared before where, which is initialised from its path; members are initialised
    // in declaration order.
    qortest::TempDir dir{"qormaster"};
    ms::Location where{dir.path(), "here", "here"};
    Place() {
        std::filesystem::create_directories(dir / "index");
        std::filesystem::create_directories(dir / "log");
        // kvlDir is a global and is not put back when a Place ends, so each test that relies on it
        // has to set it up for itself.
        std::snprintf(kvlDir, sizeof kvlDir, "%s", dir.path().c_str());
    }
    std::string log() const { return qortest::read_file(dir / "log/masterind.log"); }
    std::uintmax_t position_size() const { return std::filesystem::file_size(dir / "index/master.index.p"); }
};

// Collects a chain from its head by following next until it is negative or an entry cannot be
// read. The limit of ten entries makes a chain that loops end in a failed comparison rather than a
// hang.
std::vector<dt::ChainEntry> chain_of(ms::MasterIndex& m, std::int64_t at) {
    std::vector<dt::ChainEntry> out;
    while (at >= 0 && out.size() < 10) {
        const auto e = m.read_chain(at, "test");
        if (!e) break;
        out.push_back(*e);
        at = e->next;
    }
    return out;
}

}  // namespace

// Siblings are ordered among themselves and carry their descendants along: b2 stays behind b
// although b moves to the end. Byte order puts the capital Z before the small letters.
TEST(DirTree, SortingMovesWholeSubtreesInByteOrder) {
    auto seg = tree({{"/s", 0, 0}, {"b", 1, 10}, {"b2", 2, 11}, {"a", 1, 20}, {"a2", 2, 21}, {"a1", 2, 22},
                     {"Z", 1, 30}});
    dt::sort_tree(seg);
    const std::vector<R> want = {{"/s", 0, 0}, {"Z", 1, 30}, {"a", 1, 20}, {"a1", 2, 22},
                                 {"a2", 2, 21}, {"b", 1, 10}, {"b2", 2, 11}};
    EXPECT_EQ(rows_of(seg), want);
    dt::set_display_fields(seg);
    // The flag marks the last child of a parent: a2 closes a, b closes /s, and b2 is the single
    // child of b. Row 0 has no siblings and stays 0.
    EXPECT_EQ(last_flags(seg), (std::vector<int>{0, 0, 0, 0, 1, 1, 1}));
    // Row 4 is a2 at level 2; its path is put together from the nearest rows above it at levels 1
    // and 0, giving /s, a and a2.
    EXPECT_EQ(dt::row_path(seg, 4), "/s/a/a2");
}

TEST(DirTree, RootRelativeTreesStartAtSlash) {
    // The start directory has three path components, so it moves from level 0 to 3 and d from 1 to
    // 4. The rows put in above it carry -2, while src keeps its own position 0.
    auto seg = tree({{"/tmp/x/src", 0, 0}, {"d", 1, 40}});
    std::string root;
    ASSERT_TRUE(dt::make_root_relative(seg, root));
    EXPECT_EQ(root, "/tmp/x/src/");
    const std::vector<R> want = {{"/", 0, -2}, {"tmp", 1, -2}, {"x", 2, -2}, {"src", 3, 0}, {"d", 4, 40}};
    EXPECT_EQ(rows_of(seg), want);
    EXPECT_TRUE(dt::complete(seg));

    // A tree that already starts at the root needs no added components: rows, levels and positions
    // stay the same, and the root text gets no second slash.
    auto one = tree({{"/", 0, 0}, {"d", 1, 40}});
    ASSERT_TRUE(dt::make_root_relative(one, root));
    EXPECT_EQ(root, "/");
    EXPECT_EQ(rows_of(one), (std::vector<R>{{"/", 0, 0}, {"d", 1, 40}}));
}

TEST(DirTree, MergingChainsCommonDirectoriesAndInsertsNewOnesInOrder) {
    auto master = tree({{"/", 0, 100}, {"a", 1, 112}, {"x", 2, 124}, {"c", 1, 136}});
    // The added tree has six rows, so six chain entries are written. Of these / and a exist in the
    // master already, which leaves y, b, deep and d as the four insertions.
    const auto add = tree({{"/", 0, 0}, {"a", 1, 50}, {"y", 2, 60}, {"b", 1, 70}, {"deep", 2, 80}, {"d", 1, 90}});
    std::vector<dt::ChainEntry> written;
    // Stands in for the writer of the position file: it keeps the entries for inspection and
    // returns the offset of the first one. Row i of the added tree then gets 1200 + 12 * i, so b,
    // row 3, gets 1236.
    const auto r = dt::merge_trees(add, master, 7, [&](const std::vector<dt::ChainEntry>& e) -> std::int64_t {
        written = e;
        return 1200;
    });
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.inserted, 4);
    // Common rows head a new entry linking to their old head; new rows start
    // a chain of their own.  Entries are numbered in row order from 1200.
    const std::vector<R> want = {{"/", 0, 1200}, {"a", 1, 1212}, {"x", 2, 124},   {"y", 2, 1224},
                                 {"b", 1, 1236}, {"deep", 2, 1248}, {"c", 1, 136}, {"d", 1, 1260}};
    // x and c occur in the master alone and keep their old positions 124 and 136, since the merged
    // index has no entry for them.
    EXPECT_EQ(rows_of(master), want);
    ASSERT_EQ(written.size(), 6u);
    // The entry for / carries the index number 7, the row's offset 0 in that index, and next 100,
    // the position the master row held before the merge.
    EXPECT_EQ((std::vector<std::int32_t>{written[0].index, written[0].offset, written[0].next}),
              (std::vector<std::int32_t>{7, 0, 100}));
    EXPECT_EQ(written[1].next, 112);
    EXPECT_EQ((std::vector<std::int32_t>{written[2].offset, written[2].next}), (std::vector<std::int32_t>{60, -1}));

    // Chain entries that cannot be written leave the master as it was.
    const auto before = master;
    // A negative offset from the writer means failure. The rows must not be changed before the
    // writer has succeeded, or they would point at entries that do not exist.
    EXPECT_FALSE(dt::merge_trees(add, master, 8, [](const auto&) -> std::int64_t { return -1; }).ok);
    EXPECT_EQ(master, before);
}

TEST(DirTree, AMergeThatOverflowsKeepsWhatFits) {
    // Rows of long names: about 4,000 fill a segment.
    const std::string big(200, 'n');
    std::vector<R> full = {{"/", 0, 0}}, more = {{"/", 0, 0}};
    // Adding 10000 keeps the number at five digits, so byte order and numeric order agree and the
    // rows are sorted as built.
    for (int i = 0; i < 4000; ++i) full.push_back({"m" + big + std::to_string(10000 + i), 1, i});
    // The z names sort behind all the m names, so the insertions come at the end of the master and
    // the ones that do not fit are the tail of this list.
    for (int i = 0; i < 100; ++i) more.push_back({"z" + big + std::to_string(10000 + i), 1, i});
    auto master = tree(full);
    const auto add = tree(more);
    const auto r = dt::merge_trees(add, master, 1, [](const auto&) -> std::int64_t { return 0; });
    // Running out of room is not a failure of the merge: ok stays true and dropped tells how many
    // rows were lost.
    ASSERT_TRUE(r.ok);
    EXPECT_GT(r.dropped, 0);
    EXPECT_GT(r.inserted, 0);
    EXPECT_EQ(r.inserted + r.dropped, 100);
    const auto got = rows_of(master);
    // 4001 is the root row plus the 4000 m rows, none of which may be pushed out by the new ones.
    ASSERT_EQ(static_cast<int>(got.size()), 4001 + r.inserted);
    EXPECT_EQ(got.back().name, "z" + big + std::to_string(10000 + r.inserted - 1));
}

TEST(MasterIndex, SavedAndLoadedAgainWithTheSameTreeAndList) {
    Place p;
    // Positions here are still offsets in the index itself. Saving has to turn them into chain
    // entries, and e with -1 has none to turn.
    auto seg = tree({{"/", 0, 0}, {"src", 1, 0}, {"d", 2, 300}, {"e", 2, -1}});
    std::vector<std::uint8_t> loaded(ds::segment_size);
    {
        ms::MasterIndex m(p.where);
        // Starts at a value other than 0 to show that a failed load resets it.
        int got = 7;
        EXPECT_EQ(m.get_master_index(loaded, got), -1);  // none yet
        EXPECT_EQ(got, 0);
        EXPECT_EQ(p.log(), "");
        m.add_entry({0, "here:/b/one.idx", "/src/", false, 0});
        ASSERT_EQ(m.save_master_index(seg), 0) << p.log();
    }
    // A saved master leads through chains, one entry per directory of its index.
    EXPECT_EQ(p.position_size(), 3 * ms::chain_entry_size);
    // Both files are the install directory's group's, and no one else's.
    struct stat inst{};
    ASSERT_EQ(stat(p.dir.path().c_str(), &inst), 0);
    for (const char* f : {"index/master.index", "index/master.index.p"}) {
        struct stat sb{};
        ASSERT_EQ(stat((p.dir / f).c_str(), &sb), 0) << f;
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(sb.st_mode & 0777, 0660u) << f;
        EXPECT_EQ(sb.st_gid, inst.st_gid) << f;
    }

    ms::MasterIndex again(p.where);
    int got = 0;
    ASSERT_EQ(again.get_master_index(loaded, got), 0) << p.log();
    EXPECT_EQ(got, 1);
    EXPECT_TRUE(again.chains());
    ASSERT_EQ(again.indx.size(), 1u);
    EXPECT_EQ(again.indx[0].index_path, "here:/b/one.idx");
    EXPECT_EQ(again.indx[0].root, std::optional<std::string>("/src/"));
    // The entry was saved with not_chosen false but comes back true: after a load nothing is
    // chosen, and the caller has to clear the flag for the backups it wants.
    EXPECT_TRUE(again.indx[0].not_chosen);
    // The next free number follows the one index numbered 0 in the list.
    EXPECT_EQ(again.nextindexnumber, 1);
    const auto rows = rows_of(loaded);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].name, "d");
    EXPECT_EQ(rows[3].pos, -1);
    // The row's position is now an offset in the position file. The old value 300 has moved into
    // the offset of the one entry found there.
    EXPECT_EQ(chain_of(again, rows[2].pos).size(), 1u);
    EXPECT_EQ(chain_of(again, rows[2].pos)[0].offset, 300);
    EXPECT_FALSE(dt::row0_converted(loaded));
}

TEST(MasterIndex, OnAnotherHostTheFilesGoThroughItsAgent) {
    qortest::InstallDir inst;
    qortest::Xinetd agent(inst, {{"rqorio", "", {}, {}}});
    std::snprintf(kvlDir, sizeof kvlDir, "%s", inst.path().c_str());
    // The second name differs from the third here, whereas Place uses the same name for both and
    // so works on the files directly.
    const ms::Location where{inst.path(), "localhost", "here"};
    auto seg = tree({{"/", 0, 0}, {"src", 1, 40}, {"d", 2, 300}});
    {
        ms::MasterIndex m(where);
        int got = 0;
        EXPECT_EQ(m.get_master_index(seg, got), -1);
        m.add_entry({0, "here:/b/one.idx", "/src/", false, 0});
        ASSERT_EQ(m.save_master_index(seg), 0) << qortest::read_file(inst / "log/masterind.log");
        // Saving wrote three entries of 12 bytes, one per row, so the appended one lands at 36 and
        // the file ends at 48.
        EXPECT_EQ(m.append_chain({{1, 7, -1}}, "test"), 36);
    }
    EXPECT_EQ(std::filesystem::file_size(inst / "index/master.index.p"), 48u);
    // The lock taken for a change must be gone afterwards, on this path too.
    EXPECT_FALSE(std::filesystem::exists(inst / "index/master.index.lock"));

    ms::MasterIndex again(where);
    std::vector<std::uint8_t> loaded(ds::segment_size);
    int got = 0;
    ASSERT_EQ(again.get_master_index(loaded, got), 0) << qortest::read_file(inst / "log/masterind.log");
    ASSERT_EQ(again.indx.size(), 1u);
    EXPECT_EQ(again.indx[0].root, std::optional<std::string>("/src/"));
    const auto rows = rows_of(loaded);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(chain_of(again, rows[2].pos)[0].offset, 300);
    EXPECT_EQ(chain_of(again, 36)[0].index, 1);
}

TEST(MasterIndex, DamagedFilesAreLoggedAndLeaveNoMaster) {
    Place p;
    std::vector<std::uint8_t> seg(ds::segment_size);
    // Each case fails at a different point of the load, which the loc number in the log tells
    // apart. The explicit length of 8 is needed because the literals hold zero bytes that would
    // otherwise end the string at once.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x", "loc=1"},
        {std::string("\0\0\0\1\0\0\0\x30", 8) + "abc", "loc=2"},
        {std::string("\0\0\0\0\0\0\0\0", 8) + "short image", "loc=4"},
    };
    for (const auto& [bytes, loc] : cases) {
        qortest::write_file(p.dir / "index/master.index", bytes);
        ms::MasterIndex m(p.where);
        // Set to 1 so that the check for 0 below proves the failed load cleared it.
        int got = 1;
        EXPECT_EQ(m.get_master_index(seg, got), -1);
        EXPECT_EQ(got, 0);
        EXPECT_EQ(m.gotmasterindex, 0);
        EXPECT_NE(p.log().find("get_master_index: master index corrupted( " + loc), std::string::npos) << loc;
    }
}

TEST(MasterIndex, ConcurrentProcessesAppendChainsAtTheFilesRealEnd) {
    Place p;
    // Two objects on the same files take the place of two processes; each keeps its own idea of
    // where the position file ends.
    ms::MasterIndex a(p.where), b(p.where);
    const std::vector<dt::ChainEntry> two = {{0, 1, -1}, {0, 2, -1}};
    EXPECT_EQ(a.append_chain(two, "test"), 0);
    EXPECT_EQ(b.append_chain(two, "test"), 24);  // b opened its file after a wrote
    // Two entries take 24 bytes, so after the appends at 0 and 24 the file's end is 48. Trusting
    // the end a remembered from its first append would overwrite what b wrote.
    EXPECT_EQ(a.append_chain(two, "test"), 48);  // a's cached end is stale
    EXPECT_EQ(p.position_size(), 72u);

    // Another host's process holds the lock file: a change waits for it;
    // one left behind long ago is taken over.
    const std::string lock = p.dir / "index/master.index.lock";
    qortest::write_file(lock, "");
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::filesystem::remove(lock);
    });
    EXPECT_EQ(a.append_chain(two, "test"), 72);
    EXPECT_FALSE(std::filesystem::exists(lock));  // it waited for the other to end
    // Joined before a new lock file is written, so that the thread's remove cannot hit the second
    // one.
    other.join();
    qortest::write_file(lock, "");
    // Both times are set far in the past, which makes the lock count as left behind; the append
    // takes it over instead of waiting.
    const struct timeval old[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes(lock.c_str(), old), 0);
    EXPECT_EQ(b.append_chain(two, "test"), 96);
    EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST(MasterIndex, LimitingKeepsDirectoriesOfChosenIndexesOnly) {
    Place p;
    ms::MasterIndex m(p.where);
    // The chain entries below refer to these indexes by the numbers 0 to 2.
    for (int i = 0; i < 3; ++i) m.add_entry({i, "i" + std::to_string(i), "/", false, i});
    // Chains (offsets in the position file): "/" in all three, head 24;
    // "only0" in index 0; "both" in 0 and 2 (2 merged last, head 60);
    // "only1" in index 1, with a subdirectory also only in index 1.
    ASSERT_EQ(m.append_chain({{0, 0, -1}, {1, 0, 0}, {2, 0, 12}}, "test"), 0);
    ASSERT_EQ(m.append_chain({{0, 50, -1}}, "test"), 36);
    ASSERT_EQ(m.append_chain({{0, 60, -1}, {2, 70, 48}}, "test"), 48);
    ASSERT_EQ(m.append_chain({{1, 80, -1}, {1, 90, -1}}, "test"), 72);
    auto seg = tree({{"/", 0, 24}, {"both", 1, 60}, {"none", 1, -1}, {"only0", 1, 36}, {"only1", 1, 72},
                     {"sub", 2, 84}});
    // With 0 and 2 chosen, both and only0 are kept through their chains. only1 and its child sub
    // have entries for index 1 alone, and none has no chain at all, so these three rows go.
    m.indx[0].not_chosen = false;
    m.indx[1].not_chosen = true;
    m.indx[2].not_chosen = false;
    ASSERT_EQ(m.limit_master(seg), 0) << p.log();
    std::vector<std::string> names;
    for (const auto& r : rows_of(seg)) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"/", "both", "only0"}));

    // Every index chosen: the whole tree stays.
    auto whole = tree({{"/", 0, 24}, {"only1", 1, 72}});
    m.indx[1].not_chosen = false;
    ASSERT_EQ(m.limit_master(whole), 0);
    EXPECT_EQ(rows_of(whole).size(), 2u);
}

namespace {

// A small index as the index builder writes it: the start directory's
// entries first, then each directory with its own records and entries.
struct IndexBuilder {
    std::string bytes;
    // Offset in bytes at which each directory begins, in the order of the dir calls; this is what
    // a tree row or a chain entry points to.
    std::vector<std::int32_t> dir_at;
    IndexBuilder() {
        // The header and the start record come before the first entry, so position 0, used for the
        // start directory, is not the offset of an entry: a reader has to get past both.
        bytes = qor::indexfile::encode_header(std::string(3000, 'h'));  // a long header text
        bytes += st::encode_record(qor::indexfile::rec_start_of_dump, std::string(148, '\0'));
    }
    void pos(int volume) {
        qor::indexfile::Position p;
        p.volume = volume;
        bytes += qor::indexfile::encode_position(p);
    }
    // Writes position, status and name in that order. The modification time is derived from the
    // size, so entries of equal type and size have the same status and a changed size changes both
    // values.
    void entry(const std::string& name, std::int32_t type, std::int32_t size, int volume = 0) {
        pos(volume);
        st::FileStatus s;
        s.mode = type == st::ent_directory ? 040755 : 0100644;
        s.type = type;
        s.size = size;
        s.mtime = 1000 + static_cast<std::uint32_t>(size);
        s.owner = "ann\\staff";
        bytes += st::encode_status(s) + st::encode_name(name);
    }
    // A regular file is followed by an empty start and end of block, the same pair that encloses a
    // directory's entries; a reader must not take it for a directory's end.
    void file(const std::string& name, std::int32_t size, int volume = 0) {
        entry(name, st::ent_regular, size, volume);
        bytes += st::encode_empty(st::rec_start_of_block) + st::encode_empty(st::rec_end_of_block);
    }
    // Passing false for with_record leaves a symbolic link without the record that names its
    // target.
    void link(const std::string& name, const std::string& target, bool with_record = true) {
        entry(name, st::ent_symlink, 0);
        if (with_record) bytes += st::encode_link({0, target});
    }
    // Opens a directory: entries added from here on belong to it until end_dir. The offset is
    // taken before the position record, so reading from it meets that record first.
    void dir(const std::string& name) {
        dir_at.push_back(static_cast<std::int32_t>(bytes.size()));
        entry(name, st::ent_directory, 4096);
        bytes += st::encode_empty(st::rec_start_of_block);
    }
    void end_dir() { bytes += st::encode_empty(st::rec_end_of_block); }
};

// A line is two marker characters and the name: a plus in the second place when there are several
// versions, otherwise two blanks.
std::vector<std::string> lines(const fl::FileList& l) {
    std::vector<std::string> out;
    for (const auto& n : l.names) out.push_back(fl::FileList::line(n));
    return out;
}

}  // namespace

TEST(FileList, OneIndexWithoutChainsListsADirectorysEntries) {
    Place p;
    IndexBuilder ix;
    ix.file("zeta", 5, 2);
    ix.link("lnk", "zeta");
    ix.link("broken", "", false);
    ix.file("alpha", 3);
    ix.dir("sub");
    ix.file("inner", 7);
    ix.end_dir();
    ix.dir("empty");
    ix.end_dir();
    qortest::write_file(p.dir / "one.idx", ix.bytes);

    ms::MasterIndex m(p.where);
    m.add_entry({0, "here:" + (p.dir / "one.idx"), std::nullopt, false, 0});
    // No chains exist here, so the position is used as an offset in the one index itself rather
    // than in the position file.
    auto root = fl::filllfilearray(m, 0, "here");
    // The list is sorted by name and holds neither the directories nor what is inside them. broken
    // is missing too, for want of its link record.
    EXPECT_EQ(lines(root), (std::vector<std::string>{"  alpha", "  lnk", "  zeta"}));
    const auto lnk = root.chain(root.names[1]);
    ASSERT_EQ(lnk.size(), 1u);
    EXPECT_EQ(lnk[0]->link, std::optional<std::string>("zeta"));
    const auto zeta = root.chain(root.names[2]);
    EXPECT_EQ(zeta[0]->volume, 2);
    EXPECT_EQ(fl::status_word(zeta[0]->status, fl::sw_size), 5);
    EXPECT_EQ(fl::status_word(zeta[0]->status, fl::sw_kind), st::ent_regular);
    EXPECT_EQ(fl::status_text(zeta[0]->status), "ann\\staff");

    EXPECT_EQ(lines(fl::filllfilearray(m, ix.dir_at[0], "here")), (std::vector<std::string>{"  inner"}));
    EXPECT_TRUE(fl::filllfilearray(m, ix.dir_at[1], "here").names.empty());
    // A root component above the start directory lists nothing.
    EXPECT_TRUE(fl::filllfilearray(m, dt::component_position, "here").names.empty());

    // An index that cannot be opened contributes nothing, and says so.
    m.indx[0].index_path = p.dir / "missing.idx";
    EXPECT_TRUE(fl::filllfilearray(m, 0, "here").names.empty());
    EXPECT_NE(p.log().find("initafile: unable to open " + (p.dir / "missing.idx") + "; errno= 2"), std::string::npos);
}

TEST(FileList, VersionsAcrossIndexesCollapseIdenticalStatus) {
    Place p;
    // Three backups of one directory: "same" never changes, "grows" changes
    // every time, "gone" is missing from the third.
    std::vector<std::int64_t> dir_offsets;
    ms::MasterIndex m(p.where);
    for (int b = 0; b < 3; ++b) {
        IndexBuilder ix;
        ix.dir("d");
        ix.file("same", 1);
        // The sizes are 10, 11 and 12, so the status differs in every backup.
        ix.file("grows", 10 + b);
        if (b < 2) ix.file("gone", 4);
        ix.end_dir();
        const std::string path = p.dir / ("b" + std::to_string(b) + ".idx");
        qortest::write_file(path, ix.bytes);
        m.add_entry({b, path, "/", false, b});
        dir_offsets.push_back(ix.dir_at[0]);
    }
    // The directory's chain: the index merged last first.
    const std::int64_t c0 = m.append_chain({{0, static_cast<std::int32_t>(dir_offsets[0]), -1}}, "test");
    // Links to c0, and c2 links to c1 in turn, so the head of the directory's chain is c2.
    const std::int64_t c1 = m.append_chain({{1, static_cast<std::int32_t>(dir_offsets[1]), static_cast<std::int32_t>(c0)}}, "test");
    const std::int64_t c2 = m.append_chain({{2, static_cast<std::int32_t>(dir_offsets[2]), static_cast<std::int32_t>(c1)}}, "test");
    // With chains present a position means an offset in the position file, which is why c2 is
    // passed below and not a directory's offset.
    ASSERT_TRUE(m.chains());

    auto l = fl::filllfilearray(m, c2, "here");
    EXPECT_EQ(lines(l), (std::vector<std::string>{"  gone", " +grows", "  same"}));
    EXPECT_EQ(l.names[1].versions, 3);
    std::vector<std::int32_t> sizes;
    for (const auto* v : l.chain(l.names[1])) sizes.push_back(fl::status_word(v->status, fl::sw_size));
    // The first version stays first; later ones are linked in behind it.
    EXPECT_EQ(sizes, (std::vector<std::int32_t>{10, 12, 11}));
    std::vector<std::int32_t> gone;
    for (const auto* v : l.chain(l.names[0])) gone.push_back(v->index);
    // Index 1 holds gone with an identical status, so it adds no version and index 0 stands for
    // both.
    EXPECT_EQ(gone, (std::vector<std::int32_t>{0}));

    // Only the chosen backups count.
    m.indx[0].not_chosen = true;
    m.indx[1].not_chosen = true;
    // The plus has gone because index 2 alone holds one version of grows, and gone does not occur
    // in it.
    EXPECT_EQ(lines(fl::filllfilearray(m, c2, "here")), (std::vector<std::string>{"  grows", "  same"}));
    // A directory that is not in a chosen index yields nothing.
    const std::int64_t other = m.append_chain({{2, -1, -1}}, "test");
    EXPECT_TRUE(fl::filllfilearray(m, other, "here").names.empty());
}

// The master files are shared by the install directory's group: a member
// who is not root reads and saves them; a user outside the group can do
// neither, is told in the log, and the files stay as they were.
TEST(MasterIndex, TheInstallGroupSharesItAndNoOneElse) {
    // The user belongs to no group by number alone: the outsider is run with group 1 and the
    // member with 65534, under the same user id.
    constexpr uid_t kUser = 65534;
    constexpr gid_t kGroup = 65534, kOtherGroup = 1;
    Place p;
    // Changing the owner to user 0 needs the test to run as root; as_user below has to change
    // identity as well.
    for (const std::string& d : {p.dir.path(), p.dir / "index", p.dir / "log"})
        ASSERT_EQ(chown(d.c_str(), 0, kGroup), 0) << d;
    chmod(p.dir.path().c_str(), 0755);
    // Others get no access to the index directory, and the set-group-ID bit gives files created in
    // it the directory's group. The log directory is open to everyone so that the refused user's
    // message can be written.
    chmod((p.dir / "index").c_str(), 02770);
    chmod((p.dir / "log").c_str(), 0777);
    auto seg = tree({{"/", 0, 0}, {"src", 1, 0}});
    {
        ms::MasterIndex m(p.where);
        m.add_entry({0, "here:/b/one.idx", "/src/", false, 0});
        ASSERT_EQ(m.save_master_index(seg), 0) << p.log();
    }
    // The result tells the stage reached: 1 when the load fails or does not find a master, 2 when
    // the save fails, 0 when both succeed.
    auto save_one_more = [&](const char* index) {
        std::vector<std::uint8_t> loaded(ds::segment_size);
        ms::MasterIndex m(p.where);
        int got = 0;
        if (m.get_master_index(loaded, got) != 0 || got != 1) return 1;
        m.add_entry({0, index, "/src/", false, 0});
        return m.save_master_index(seg) == 0 ? 0 : 2;
    };
    const std::string master = qortest::read_file(p.dir / "index/master.index");
    // 1 means the outsider was stopped at the load and never got to the save.
    EXPECT_EQ(qortest::as_user(kUser, kOtherGroup, {kOtherGroup}, [&] { return save_one_more("here:/b/two.idx"); }), 1);
    EXPECT_EQ(qortest::read_file(p.dir / "index/master.index"), master);
    EXPECT_NE(p.log().find("unable to open"), std::string::npos) << p.log();
    EXPECT_EQ(qortest::as_user(kUser, kGroup, {kGroup}, [&] { return save_one_more("here:/b/three.idx"); }), 0);
    std::vector<std::uint8_t> loaded(ds::segment_size);
    ms::MasterIndex m(p.where);
    int got = 0;
    ASSERT_EQ(m.get_master_index(loaded, got), 0) << p.log();
    // Two entries, one from the first save and three.idx from the member; two.idx left no trace.
    ASSERT_EQ(m.indx.size(), 2u);
    EXPECT_EQ(m.indx[1].index_path, "here:/b/three.idx");
    struct stat sb {};
    ASSERT_EQ(stat((p.dir / "index/master.index").c_str(), &sb), 0);
    // A save by the member, who does not own the directory, must leave mode and group as the first
    // save set them.
    EXPECT_EQ(sb.st_mode & 0777, 0660u);
    EXPECT_EQ(sb.st_gid, kGroup);
}
