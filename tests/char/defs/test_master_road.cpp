// qor-test-class: slow
// Three real backups of a changing tree, each with an index, listed by the
// restore engine into image files and merged into a master index: the file
// list of a directory then holds one version per distinct file status, and
// the tree can be limited to the chosen backups.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "char/defs/dirtree.h"
#include "char/defs/filelist.h"
#include "char/defs/masterindex.h"
#include "common/dirseg.h"
#include "common/paths.h"
#include "tests/fixture/changing_tree.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"

namespace fs = std::filesystem;
namespace ds = qor::dirseg;
namespace dt = qor::dirtree;
namespace ms = qor::master;
namespace fl = qor::filelist;

namespace {

// The three backups listed by the restore engine into image files.
struct ThreeBackups : qortest::ChangingTree {
    std::vector<std::string> images;

    ThreeBackups() : ChangingTree(0) {
        for (int b = 0; b < 3; ++b) {
            images.push_back(work / ("img" + std::to_string(b)));
            qortest::RunId list(3 + b);
            const auto r = qortest::run(e.inst.program("qorlistindex"),
                                        {"-quiet", "-omessagedev", "/dev/null", "-index", indexes[static_cast<std::size_t>(b)],
                                         "-uilishmid", "0", "-uilidotz", images.back(), volumes[static_cast<std::size_t>(b)],
                                         list.word()},
                                        e.opts());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
    }
    std::vector<std::uint8_t> image(int b) const {
        const std::string s = qortest::read_file(images[static_cast<std::size_t>(b)]);
        EXPECT_EQ(s.size(), ds::segment_size);
        return {s.begin(), s.end()};
    }
};

// A tree made ready to merge: root-relative and sorted.
std::string prepare(std::vector<std::uint8_t>& img) {
    dt::convert_name_pointers(img);
    std::string root;
    EXPECT_TRUE(dt::make_root_relative(img, root));
    dt::sort_tree(img);
    return root;
}

int row_of(qor::layout::CBytes seg, const std::string& path) {
    for (int r = 0; r < ds::published.get(seg); ++r)
        if (dt::row_path(seg, r) == path) return r;
    return -1;
}

struct Listed {
    std::string line;
    std::vector<std::int32_t> indexes;
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Listed& l) {
    o << "'" << l.line << "'";
    for (auto i : l.indexes) o << " " << i;
    return o;
}

std::vector<Listed> listing(ms::MasterIndex& m, qor::layout::CBytes seg, int row) {
    const auto l = fl::filllfilearray(m, ds::read_row(seg, row).index_pos, "thishost");
    std::vector<Listed> out;
    for (const auto& n : l.names) {
        Listed x{fl::FileList::line(n), {}};
        for (const auto* v : l.chain(n)) x.indexes.push_back(v->index);
        out.push_back(x);
    }
    return out;
}

}  // namespace

TEST(MasterRoad, ThreeBackupsMergeIntoOneTreeWithAVersionPerChange) {
    ThreeBackups three;
    std::snprintf(kvlDir, sizeof kvlDir, "%s", three.e.inst.path().c_str());
    const ms::Location where{three.e.inst.path(), "thishost", "thishost"};
    std::vector<std::uint8_t> seg(ds::segment_size);
    {
        // The first backup's tree becomes the master; the others are merged.
        ms::MasterIndex m(where);
        int got = 0;
        ASSERT_EQ(m.get_master_index(seg, got), -1);
        seg = three.image(0);
        const std::string root = prepare(seg);
        EXPECT_EQ(root, three.src + "/");
        m.add_entry({0, "thishost:" + three.indexes[0], root, false, 0});
        ASSERT_EQ(m.save_master_index(seg), 0);
        for (int b = 1; b < 3; ++b) {
            auto img = three.image(b);
            const std::string r = prepare(img);
            const auto res = dt::merge_trees(img, seg, b, [&](const auto& e) { return m.append_chain(e, "test"); });
            ASSERT_TRUE(res.ok);
            m.add_entry({b, three.indexes[static_cast<std::size_t>(b)], r, false, b});
        }
        ASSERT_EQ(m.save_master_index(seg), 0);
    }

    ms::MasterIndex m(where);
    int got = 0;
    ASSERT_EQ(m.get_master_index(seg, got), 0);
    ASSERT_EQ(m.indx.size(), 3u);
    for (auto& e : m.indx) e.not_chosen = false;
    const int dir = row_of(seg, three.src);
    ASSERT_GT(dir, 0);
    // Versions are listed first to last: the first backup's, then the
    // later ones in the order they were merged in behind it.
    // "keep" was read by every backup, which moved only its access time.
    EXPECT_EQ(listing(m, seg, dir),
              (std::vector<Listed>{{" +gone", {0, 1}}, {" +grow", {0, 2, 1}}, {"  keep", {0}}}));
    EXPECT_NE(row_of(seg, three.src + "/sub"), -1);
    EXPECT_NE(row_of(seg, three.src + "/only2"), -1);

    // Only the third backup: its tree and files alone.
    m.indx[0].not_chosen = m.indx[1].not_chosen = true;
    auto limited = seg;
    ASSERT_EQ(m.limit_master(limited), 0);
    EXPECT_EQ(row_of(limited, three.src + "/only2"), -1);
    const int dir3 = row_of(limited, three.src);
    ASSERT_GT(dir3, 0);
    EXPECT_EQ(listing(m, limited, dir3), (std::vector<Listed>{{"  grow", {2}}, {"  keep", {2}}}));
}
