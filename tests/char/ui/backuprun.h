// What the screen tests of the backup editor's dialogs share: a stored
// definition of a tree onto a disk file, the screen's rows and boxes, and
// the definition's backup run at once and restored.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/reclayouts.h"
#include "char/defs/switchset.h"
#include "char/launch/dumprun.h"
#include "tests/char/ui/uirun.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/tree.h"

namespace uitest {

// A definition `name` of root's with rwx for owner and group, backing up
// `top` (on `host` when given) onto the disk file `volume` without an index
// or an operator; its number.
inline std::int32_t store_tree_definition(Db& c, const std::string& name, const std::string& top,
                                          const std::string& volume, const std::string& host = "") {
    namespace defs = qor::defs;
    namespace bd = qor::defs::bdefrec;
    defs::BackupDefinition def;
    def.connection = c.sock;
    def.set_number(-1);
    EXPECT_EQ(defs::kvlinitdump(0, def), 0);
    bd::name.set(def.record.data(), name);
    bd::owner.set(def.record.data(), "root");
    bd::group.set(def.record.data(), "root");
    for (const auto& d : {bd::perm_owner, bd::perm_group}) d.set(def.record.data(), 7);
    bd::device_id.set(def.record.data(), qor::db::rec::job::kDiskFile);
    bd::device_name.set(def.record.data(), volume);
    defs::changeswitchval(def.switches, defs::code::start_directory, top, 0);
    if (!host.empty()) defs::changeswitchval(def.switches, defs::code::run_host, host, 0);
    defs::offswitch(def.switches, defs::code::index_file);
    defs::changeswitchval(def.switches, 65, "/dev/null", 0);
    EXPECT_EQ(defs::kvlwrtdump(c.sock, def), 0);
    (void)kvldb_unlock_all(c.sock);
    return def.number();
}

// Some row shows `label` and, after it, `value`.
inline bool row_shows(Menu& m, const std::string& label, const std::string& value) {
    return qortest::Tmux::wait_until([&] {
        for (const std::string& row : m.t().rows()) {
            const auto at = row.find(label);
            if (at != std::string::npos && row.find(value, at + label.size()) != std::string::npos) return true;
        }
        return false;
    });
}

// A box showing `text`, closed with its OK.
inline void dismiss(Menu& m, const std::string& text) {
    ASSERT_TRUE(m.shows(text)) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone(text)) << m.t().screen();
}

// The definition's backup started at once, waited for until its job has
// completed, and its volume restored below `out`: the files it held.
inline std::vector<std::string> backed_up_files(Db& c, qor::defs::BackupDefinition& def, const qortest::InstallDir& inst,
                                                const std::string& volume, const std::string& out) {
    namespace job = qor::db::rec::job;
    std::int32_t id = -1;
    EXPECT_GT(qor::launch::kvldumprun(nullptr, qor::launch::kRunNow, def, id), 0);
    EXPECT_TRUE(qortest::soon(
        [&] {
            for (const auto& r : c.all(job::kType, job::kVersion, job::kIdIndex, job::kSize))
                if (job::job_id.get(r.data()) == id) return job::state.get(r.data()) == job::kCompleted;
            return false;
        },
        std::chrono::seconds(60)));
    std::filesystem::create_directories(out);
    const auto rr = qortest::run(inst.program("qorrestore"), {"-omessagedev", "/dev/null", "-p", out, volume});
    EXPECT_EQ(rr.status, 0) << rr.err;
    return qortest::files_below(out);
}

}  // namespace uitest
