// Runs the walk into a parallel-mode list file and decodes the list.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "mtdump/filelist.h"
#include "mtdump/walk.h"
#include "tests/fixture/fixture.h"

namespace qortest {

struct WalkOut {
    int status = 0;
    std::vector<qor::dump::ListEntry> entries;
    std::vector<qor::dump::CollectingReporter::Item> reports;
    qor::dump::WalkCounters counters;

    // Names written (types other than the end entries), relative to `root`
    // when given, link targets cut off.
    std::set<std::string> names(const std::string& root = "") const {
        std::set<std::string> out;
        for (auto& e : entries) {
            if (e.type == qor::dump::fl_end_dir || e.type == qor::dump::fl_end_list) continue;
            std::string n = e.name.substr(0, e.name.find('>'));
            out.insert(root.empty() ? n : n.substr(root.size() + 1));
        }
        return out;
    }
    // Every directory entry is matched by one end entry.
    bool balanced() const {
        int open = 0;
        for (auto& e : entries) open += (e.type == qor::dump::fl_directory) - (e.type == qor::dump::fl_end_dir);
        return open == 0;
    }
};

inline WalkOut walk_list(qor::dump::WalkSettings s, const std::vector<std::string>& templates = {}) {
    using namespace qor::dump;
    Templates t;
    EXPECT_EQ(t.parse(templates), 0);
    TempDir out("qorlist");
    int fd = createdirfile(out / "list", 1, true);
    EXPECT_GE(fd, 0);
    ListWriter w(fd, true);
    CollectingReporter rep;
    Walker walker(std::move(s), t, rep, w);
    WalkOut r;
    r.status = walker.run();
    (void)w.flush();
    close(fd);
    r.entries = decode_list(read_file(out / "list"));
    r.reports = rep.items;
    r.counters = walker.counters();
    return r;
}

inline WalkOut walk_list(const std::string& root, const std::vector<std::string>& templates = {}) {
    qor::dump::WalkSettings s;
    s.start_dir = root;
    return walk_list(s, templates);
}

}  // namespace qortest
