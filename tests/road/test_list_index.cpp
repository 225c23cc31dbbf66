// qor-test-class: slow
// Index listings for the user interface: the directories of a real backup's
// index, into a segment made as the screens make it and into the image file
// of a private listing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/dirseg.h"
#include "common/indexfile.h"
#include "common/layout.h"
#include "common/stream.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/uiseg.h"

namespace fs = std::filesystem;
namespace ds = qor::dirseg;

namespace {

struct Row {
    std::string name;
    int level, last;
    std::int32_t pos;
    bool operator==(const Row&) const = default;
};

std::vector<Row> rows(std::span<const std::uint8_t> seg) {
    std::vector<Row> out;
    const int used = ds::used.get(seg);
    for (int n = 0; n < used; ++n) {
        const auto r = ds::read_row(seg, n);
        EXPECT_EQ(r.name_pointer, 0);
        EXPECT_EQ(r.number, n);
        out.push_back({std::string(ds::row_name(seg, n)), r.level, r.last, r.index_pos});
    }
    return out;
}

struct Road {
    qortest::EngineInstall e;
    qortest::TempDir work{"qorli"};
    std::string src = work / "src", index = work / "run.idx", vol = work / "vol";
    Road() {
        for (const char* d : {"/b/deep/er", "/a", "/b/sub"}) fs::create_directories(src + d);
        qortest::write_file(src + "/a/f", "one\n");
        qortest::write_file(src + "/b/deep/g", "two\n");
        qortest::RunId id(1);
        auto r = qortest::run(e.inst.program("qorddisk"), {"-index", index, "-p", src, vol, id.word()}, e.opts());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    qortest::RunResult list(std::vector<std::string> sw, const qortest::RunId& id) {
        std::vector<std::string> a = {"-quiet", "-omessagedev", "/dev/null", "-index", index};
        a.insert(a.end(), sw.begin(), sw.end());
        a.insert(a.end(), {vol, id.word()});
        return qortest::run(e.inst.program("qorlistindex"), a, e.opts());
    }
    std::string log(const char* name) const { return qortest::read_file(e.inst / (std::string("log/") + name)); }
};

// The rows after the start row are the road's directories, each at its level.
void expect_road_tree(const std::vector<Row>& got) {
    std::vector<std::pair<std::string, int>> dirs;
    for (std::size_t n = 1; n < got.size(); ++n) dirs.emplace_back(got[n].name, got[n].level);
    std::vector<std::pair<std::string, int>> tree = {{"a", 1}, {"b", 1}, {"deep", 2}, {"er", 3}, {"sub", 2}};
    std::sort(dirs.begin(), dirs.end());
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(dirs, tree);
}

// Each row's position is where its directory's records begin in the index:
// the position record, followed by the directory's status record.
void expect_positions_point_at_directories(const std::string& index, const std::vector<Row>& got) {
    const std::string idx = qortest::read_file(index);
    for (std::size_t n = 1; n < got.size(); ++n) {
        const auto at = static_cast<std::size_t>(got[n].pos);
        ASSERT_LT(at + 28, idx.size()) << got[n].name;
        EXPECT_EQ(qor::layout::get_be32(idx.data() + at), qor::indexfile::rec_position) << got[n].name;
        const std::size_t status = at + qor::indexfile::position_record_size;
        EXPECT_EQ(qor::layout::get_be32(idx.data() + status), qor::stream::rec_status) << got[n].name;
        EXPECT_EQ(static_cast<std::int32_t>(qor::layout::get_be32(idx.data() + status + 12)),
                  qor::stream::ent_directory)
            << got[n].name;
    }
}

}  // namespace

TEST(ListIndex, TheIndexsDirectoriesFillTheScreensSegmentAndTheImageFile) {
    Road road;
    qortest::UiDirSegment seg;
    qortest::RunId one(2), two(3);
    auto r = road.list({"-uilishmid", std::to_string(seg.shm_key()), "-uilisemid", std::to_string(seg.sem_key())}, one);
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.log("restore.log");
    EXPECT_FALSE(one.leftovers());
    EXPECT_EQ(seg.semaphore(), 0);
    const auto got = rows(seg.bytes());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (Row{road.src, 0, 1, 0}));
    // Depth first, in the index's order.
    expect_road_tree(got);
    EXPECT_EQ(ds::published.get(seg.bytes()), 6);
    EXPECT_EQ(ds::publish_mark.get(seg.bytes()), 6);
    expect_positions_point_at_directories(road.index, got);

    // The same rows in a private image, written to a file of exactly the
    // segment's size; a link planted under the name is replaced, not followed.
    const std::string image = road.work / "image", victim = road.work / "victim";
    qortest::write_file(victim, "keep\n");
    ASSERT_EQ(symlink(victim.c_str(), image.c_str()), 0);
    r = road.list({"-uilishmid", "0", "-uilidotz", image}, two);
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.log("restore.log");
    EXPECT_EQ(qortest::read_file(victim), "keep\n");
    struct stat sb{};
    ASSERT_EQ(lstat(image.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_size, 960012);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
    const std::string img = qortest::read_file(image);
    EXPECT_EQ(rows({reinterpret_cast<const std::uint8_t*>(img.data()), img.size()}), got);
}

TEST(ListIndex, AMissingSegmentOrIndexEndsTheRunWithAnError) {
    Road road;
    qortest::UiDirSegment seg;
    qortest::RunId one(2), two(3);
    // A segment key nobody made.
    auto r = road.list({"-uilishmid", std::to_string(seg.shm_key() + 4), "-uilisemid", std::to_string(seg.sem_key())}, one);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(road.log("restore.log").find("initmemory: bad shmget( id=" + std::to_string(seg.shm_key() + 4) + "; errno=2 )"),
              std::string::npos)
        << road.log("restore.log");
    // An index that is no index: the start row names the target directory.
    qortest::write_file(road.index, "short");
    r = road.list({"-p", road.work.path(), "-uilishmid", std::to_string(seg.shm_key()), "-uilisemid",
                   std::to_string(seg.sem_key())},
                  two);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(road.log("restore.log").find("getdirfromindex: error( loc=2; rem=0; errno="), std::string::npos);
    EXPECT_EQ(seg.semaphore(), 0);
    EXPECT_FALSE(one.leftovers());
    EXPECT_FALSE(two.leftovers());
}

// A restore, list or verify run given the segment gets a row for every
// directory it reads from its volume, the start row naming its target
// directory; each row's position is where the directory's status record
// stands on the volume.
TEST(ListIndex, ARestoreListsTheDirectoriesItReadsFromItsVolume) {
    Road road;
    const std::string target = road.work / "target", image = road.work / "image";
    fs::create_directory(target);
    qortest::UiDirSegment seg;
    qortest::RunId one(2), two(3), three(4);
    auto restore = [&](std::vector<std::string> sw, const qortest::RunId& id) {
        std::vector<std::string> a = {"-quiet", "-omessagedev", "/dev/null", "-p", target};
        a.insert(a.end(), sw.begin(), sw.end());
        a.insert(a.end(), {road.vol, id.word()});
        return qortest::run(road.e.inst.program("qorltape"), a, road.e.opts());
    };
    auto r = restore({"-uilishmid", std::to_string(seg.shm_key()), "-uilisemid", std::to_string(seg.sem_key())}, one);
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.log("restore.log");
    EXPECT_EQ(qortest::read_file(target + "/b/deep/g"), "two\n") << "restored as without the segment";
    EXPECT_EQ(seg.semaphore(), 0);
    const auto got = rows(seg.bytes());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (Row{target, 0, 1, 0}));
    expect_road_tree(got);
    EXPECT_EQ(ds::publish_mark.get(seg.bytes()), ds::published.get(seg.bytes()));
    const std::string vol = qortest::read_file(road.vol);
    for (std::size_t n = 1; n < got.size(); ++n) {
        const auto at = static_cast<std::size_t>(got[n].pos);
        ASSERT_LT(at + 16, vol.size()) << got[n].name;
        EXPECT_EQ(qor::layout::get_be32(vol.data() + at), qor::stream::rec_status) << got[n].name;
        EXPECT_EQ(static_cast<std::int32_t>(qor::layout::get_be32(vol.data() + at + 12)), qor::stream::ent_directory)
            << got[n].name;
    }

    // A list-only run into a private image, written at its end.
    r = restore({"-pretend", "-uilishmid", "0", "-uilidotz", image}, two);
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.log("restore.log");
    const std::string img = qortest::read_file(image);
    EXPECT_EQ(img.size(), ds::segment_size);
    EXPECT_EQ(rows({reinterpret_cast<const std::uint8_t*>(img.data()), img.size()}), got);

    // A segment nobody made stops the run before anything is restored.
    fs::remove_all(target);
    fs::create_directory(target);
    r = restore({"-uilishmid", std::to_string(seg.shm_key() + 4), "-uilisemid", std::to_string(seg.sem_key())}, three);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(road.log("restore.log").find("initmemory: bad shmget( id=" + std::to_string(seg.shm_key() + 4)),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(target));
    for (const auto* id : {&one, &two, &three}) EXPECT_FALSE(id->leftovers());
}

