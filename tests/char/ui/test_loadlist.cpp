// The list of restorable backups built over a database in service: which
// runs are listed and chosen in each choice mode, the chosen-backup table
// with its order and fields, and the index file check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "char/defs/backupdef.h"
#include "char/defs/privilege.h"
#include "char/defs/restoredef.h"
#include "char/ui/restore/restore.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/users.h"
#include "db/records_fields.h"
#include "tests/db/dbfixture.h"
#include "tests/char/ui/restorejobs.h"
#include "tests/fixture/fixture.h"

namespace {

namespace ui = qor::ui;
namespace job = qor::db::rec::job;
using restoretest::index_file;

constexpr const char* kHere = "here";

struct Bench {
    dbtest::InServiceDb env;
    qortest::TempDir work{"qorll"};
    int c = -1;
    std::unique_ptr<MsgCatalog> catalogue;
    Bench() {
        get_path(kvlDir);
        if (!env.ok || kvldb_open_database((env.inst / "db").c_str(), &c) != 0) return;
        (void)qor::defs::kvlinitpriv();
        (void)init_userinfo_globals();
        qor::defs::kvlhostname = kHere;
        catalogue = msggetmessages(1, (std::string(QOR_STAGE_DIR) + "/qor_msg").c_str());
        kvlmessages = catalogue.get();
    }
    ~Bench() {
        kvlmessages = nullptr;
        if (c >= 0) (void)kvldb_close(c);
        dbtest::reap_servers();
    }
    std::int32_t add(const restoretest::Run& r) { return restoretest::add_run(c, r); }
};

std::vector<std::int32_t> listed(const ui::LoadList& l) {
    std::vector<std::int32_t> out;
    for (int i = 0; i < l.count; ++i) out.push_back(l.entries[i].value);
    return out;
}

std::string column(const ui::LoadList& l, int entry, int item) {
    return l.entries[entry].items[static_cast<std::size_t>(item)].text;
}

std::vector<std::int32_t> table_ids() {
    std::vector<std::int32_t> out;
    for (const auto& i : ui::kvlloadinfo) out.push_back(i.job_id);
    return out;
}

TEST(LoadList, RunsChoiceModesAndTheChosenTable) {
    Bench b;
    ASSERT_GE(b.c, 0);
    const std::string good = index_file(b.work / "good.idx"), wrong = index_file(b.work / "le.idx", false);
    const auto a = b.add({.start = 3000, .switches = {{87, good}, {90, "/src"}, {200, "DES key"}}});
    const auto wrong_order = b.add({.state = job::kWithErrors, .start = 2000, .switches = {{87, wrong}}});
    const auto failed = b.add({.state = job::kFailed, .start = 1000, .switches = {{87, good}}});
    const auto other = b.add({.start = 4000, .switches = {{77, "other"}, {87, std::string(kHere) + ":" + good}}});
    (void)b.add({.kind = 3, .switches = {{87, good}}});                  // a restore job
    (void)b.add({.state = 5, .switches = {{87, good}}});                 // still running
    (void)b.add({.switches = {{87, good}}, .other_digit = 0, .owner = "nobody"});  // not readable
    const auto no_start = b.add({.start = 0, .switches = {{87, good}, {90, "/"}}});
    // A named restore definition is a job record too, never a backup run.
    qor::defs::RestoreDefinition def;
    def.name = "saved";
    ASSERT_EQ(qor::defs::kvlinitload(0, b.c, 0), 0);
    ASSERT_EQ(qor::defs::kvlwrtload(b.c, def, 1), 0);

    username = "tester";  // not the administrator: the digits count
    ui::LoadList l;
    l.db = b.c;
    l.host = kHere;
    ui::kvlbldloadlist(l);
    // Newest record first; this host's runs with a usable index chosen.
    EXPECT_EQ(listed(l), (std::vector<std::int32_t>{no_start, other, failed, wrong_order, a}));
    EXPECT_EQ(l.hosts, (std::vector<std::string>{kHere, "other"}));
    EXPECT_EQ(l.chosen, (std::vector<std::int32_t>{no_start, a}));
    EXPECT_EQ(table_ids(), (std::vector<std::int32_t>{a, no_start}));  // start time 0 last
    EXPECT_EQ(ui::kvlnumindexes(), 2);
    const int entry_a = 4;
    EXPECT_EQ(column(l, entry_a, 0), "*" + kvlstrftime(qor::defs::dateorder.c_str(), 3000));
    EXPECT_EQ(column(l, entry_a, 1), kHere);
    EXPECT_EQ(column(l, entry_a, 2), "nightly");
    EXPECT_EQ(column(l, entry_a, 3), "Yes");
    EXPECT_EQ(column(l, 3, 3), "No");  // the little-endian index
    EXPECT_EQ(column(l, 2, 3), "No");  // a failed run has none
    EXPECT_EQ(column(l, 2, 0)[0], ' ');
    const ui::LoadInfo& first = ui::kvlloadinfo.front();
    EXPECT_EQ(first.index_path, good);
    EXPECT_EQ(first.base_path, "/src/");
    EXPECT_EQ(first.encryption, "DES key");
    EXPECT_EQ(first.mark, 'D');
    EXPECT_EQ(first.name, "nightly");
    EXPECT_EQ(first.host, "devhost");
    EXPECT_EQ(ui::kvlloadinfo.back().base_path, "/");

    // Every run of the host, with or without an index.
    l.mode = ui::choose_all;
    ui::kvlbldloadlist(l);
    EXPECT_EQ(table_ids(), (std::vector<std::int32_t>{failed, wrong_order, a, no_start}));
    EXPECT_EQ(ui::kvlnumindexes(), 2);
    EXPECT_TRUE(ui::kvlloadinfo.front().index_path.empty());

    // One by one: only chosen runs of the chosen host stay chosen; an empty
    // chosen host is taken from the first chosen run.
    l.mode = ui::choose_each;
    l.chosen = {a, other};
    ui::kvlbldloadlist(l);
    EXPECT_EQ(l.chosen, (std::vector<std::int32_t>{a}));
    l.host.clear();
    l.chosen = {other};
    ui::kvlbldloadlist(l);
    EXPECT_EQ(l.host, "other");
    EXPECT_EQ(l.host_index, 1);
    EXPECT_EQ(table_ids(), (std::vector<std::int32_t>{other}));
    EXPECT_EQ(ui::kvlloadinfo.front().index_path, std::string(kHere) + ":" + good);
    ui::kvlloadinfo.clear();
    kvlFreeListStrucDirect(l.entries, l.count);
}

TEST(LoadList, IndexCheck) {
    qortest::TempDir work("qorci");
    const std::string good = index_file(work / "good");
    qortest::write_file(work / "short", std::string("\0\0\0>", 4));
    struct Case {
        std::string path;
        int want;
    } cases[] = {
        {good, 0},
        {"this:" + good, 0},
        {index_file(work / "le", false), 2},
        {work / "short", 2},
        {work / "missing", 1},
        {work.path(), 2},  // a directory reads nothing
    };
    for (const auto& c : cases) EXPECT_EQ(ui::kvlCheckIndx(c.path, "this"), c.want) << c.path;
}

}  // namespace
