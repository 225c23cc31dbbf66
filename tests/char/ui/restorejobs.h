// Finished backup runs written straight into a database for the restore
// screens' tests: a job record with its switch records, and index files
// that begin as an index does (or in the wrong byte order); a directory's
// versions as lines; and leaving the main restore screen.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "char/defs/filelist.h"
#include "common/layout.h"
#include "db/client.h"
#include "db/records_fields.h"
#include "tests/char/ui/uirun.h"
#include "tests/fixture/fixture.h"

namespace restoretest {

struct Run {
    std::int32_t state = qor::db::rec::job::kCompleted, start = 1000, kind = qor::db::rec::job::kBackup;
    std::string name = "nightly";
    std::vector<std::pair<int, std::string>> switches{};  // {code, value}
    std::int32_t other_digit = 7;
    std::string owner = "root";
    std::int32_t run_id = 0;  // the engine's run while it runs
};

// The run's job id.
inline std::int32_t add_run(int sock, const Run& r) {
    namespace job = qor::db::rec::job;
    namespace jsw = qor::db::rec::jobswitch;
    std::vector<std::uint8_t> rec(job::kSize, 0);
    auto* p = rec.data();
    job::job_id.set(p, -1);
    job::perm_owner.set(p, 7);
    job::perm_group.set(p, 0);
    job::perm_other.set(p, r.other_digit);
    job::state.set(p, r.state);
    job::origin_run_id.set(p, r.run_id);
    job::start_time.set(p, r.start);
    job::kind.set(p, r.kind);
    job::launcher_text.set(p, r.name);
    job::user.set(p, r.owner);
    job::group.set(p, "nogroup");
    job::host.set(p, "devhost");
    EXPECT_EQ(kvldb_write_record(sock, job::kType, job::kVersion, p, static_cast<int>(rec.size())), 0);
    const std::int32_t id = job::job_id.get(p);
    for (const auto& [code, value] : r.switches) {
        std::vector<std::uint8_t> s(jsw::kSize, 0);
        jsw::code.set(s.data(), code);
        jsw::job_id.set(s.data(), id);
        jsw::value.set(s.data(), value);
        EXPECT_EQ(kvldb_write_record(sock, jsw::kType, jsw::kVersion, s.data(), static_cast<int>(s.size())), 0);
    }
    (void)kvldb_unlock_all(sock);
    return id;
}

// A file whose first word is 62, big-endian (an index) or not.
inline std::string index_file(const std::string& path, bool big_endian = true) {
    std::string head(8, '\0');
    auto* at = reinterpret_cast<std::uint8_t*>(head.data());
    if (big_endian) qor::layout::put_be32(at, 62);
    else qor::layout::put_i32(at, 62);
    qortest::write_file(path, head + std::string(24, 'x'));
    return path;
}

// Each name of a directory's file list with the index numbers of its
// versions, first to last: " +grow 0 1".
inline std::vector<std::string> version_lines(const qor::filelist::FileList& l) {
    std::vector<std::string> out;
    for (const auto& n : l.names) {
        std::string line = qor::filelist::FileList::line(n);
        for (const auto* v : l.chain(n)) line += " " + std::to_string(v->index);
        out.push_back(line);
    }
    return out;
}

// Leaves the main restore screen, then the program, which ends well.
inline void leave_restore(uitest::Menu& m) {
    m.t().keys({"C-q"});
    ASSERT_TRUE(m.shows("Leave without saving the changes?")) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Restore-")) << m.t().screen();
    m.t().type("q");
    EXPECT_EQ(m.status(), 0);
}

}  // namespace restoretest
