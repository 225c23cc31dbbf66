// qor-test-class: slow
// kvlmainscrn -I with no terminal (its own session, standard input from
// /dev/null): the pending indexes of the finished backups in the database
// are merged into the master index, which is then read back; an index that
// cannot be used or merged, a database that cannot be read and SIGTERM
// each end it with a failing status.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/dirtree.h"
#include "char/defs/filelist.h"
#include "char/defs/masterindex.h"
#include "common/dirseg.h"
#include "tests/char/ui/restorejobs.h"
#include "tests/fixture/changing_tree.h"
#include "tests/fixture/procs.h"

namespace {

namespace fs = std::filesystem;
namespace ds = qor::dirseg;
namespace dt = qor::dirtree;
namespace fl = qor::filelist;
namespace ms = qor::master;

constexpr int kIndexSwitch = 87;

// The program's command: its own session, so it has no terminal to touch.
// The shell first prints its pid, which the program keeps (setsid execs
// it straight away in a process that leads no group).
std::vector<std::string> no_terminal(const qortest::InstallDir& inst) {
    return {"-c", "echo pid=$$; exec setsid " + inst.program("kvlmainscrn") + " -I </dev/null"};
}

qortest::RunResult run_indexes_only(const qortest::InstallDir& inst, const qortest::TempDir& home) {
    qortest::RunOptions o;
    o.env = {"Qorvane=" + inst.path(), "HOME=" + home.path(), "TERM=dumb"};
    o.timeout = std::chrono::milliseconds(90000);
    return qortest::run("/bin/sh", no_terminal(inst), o);
}

// Finished backup runs of this host with their recorded indexes.
void record_runs(const qortest::InstallDir& inst, const std::vector<std::string>& indexes) {
    uitest::Db c(inst);
    for (std::size_t b = 0; b < indexes.size(); ++b)
        (void)restoretest::add_run(c.sock, {.start = 1000 * static_cast<std::int32_t>(b + 1),
                                            .name = "run" + std::to_string(b),
                                            .switches = {{kIndexSwitch, indexes[b]}}});
}

// The master index of an install directory as its reader loads it, with
// every index it holds chosen.
struct Master {
    ms::MasterIndex m;
    std::vector<std::uint8_t> seg = std::vector<std::uint8_t>(ds::segment_size, 0);
    int got = 0;
    explicit Master(const qortest::InstallDir& inst)
        : m(ms::Location{inst.path(), qor::defs::this_host(), qor::defs::this_host()}) {
        (void)m.get_master_index(seg, got);
        for (std::size_t i = 0; i < m.indx.size(); ++i) {
            m.indx[i].not_chosen = false;
            m.indx[i].chosen_position = static_cast<int>(i);
        }
    }
    ~Master() { (void)m.close_master_index(); }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& e : m.indx) out.push_back(e.index_path);
        return out;
    }
    int row_of(const std::string& path) const {
        for (int r = 0; r < ds::published.get(seg); ++r)
            if (dt::row_path(seg, r) == path) return r;
        return -1;
    }
    // Each name of a directory with the indexes of its versions.
    std::vector<std::string> listing(const std::string& dir) {
        const int row = row_of(dir);
        if (row < 0) return {"no row for " + dir};
        return restoretest::version_lines(
            fl::filllfilearray(m, ds::read_row(seg, row).index_pos, qor::defs::this_host()));
    }
};

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The pid the run's output names.
std::string pid_of(const qortest::RunResult& r) {
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("pid=([0-9]+)")) ? m[1].str() : "unknown";
}

}  // namespace

TEST(IndexesOnly, TwoBackupsAreMergedIntoTheMasterWithoutATerminal) {
    qortest::ChangingTree backups(0);
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    qortest::TempDir home("qorhome");
    record_runs(db.inst, {backups.indexes[0], backups.indexes[1]});

    const auto r = run_indexes_only(db.inst, home);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The first backup becomes the master; the second is merged into it.
    EXPECT_EQ(count_of(r.out, "processing indexes"), 1) << r.out;
    // Its list-index runs' image files are gone.
    ASSERT_NE(pid_of(r), "unknown") << r.out;
    EXPECT_EQ(qortest::tmp_entries("qor" + pid_of(r) + ".z"), std::vector<std::string>{});
    {
        Master got(db.inst);
        ASSERT_EQ(got.got, 1);
        EXPECT_EQ(got.paths(), (std::vector<std::string>{backups.indexes[0], backups.indexes[1]}));
        EXPECT_EQ(got.listing(backups.src), (std::vector<std::string>{" +gone 0 1", " +grow 0 1", "  keep 0"}));
        EXPECT_NE(got.row_of(backups.src + "/only2"), -1);
        EXPECT_NE(got.row_of(backups.src + "/sub"), -1);
    }

    // Nothing is pending any more: nothing is listed and the master stays.
    const std::string saved = qortest::read_file(db.inst / "index/master.index");
    const auto again = run_indexes_only(db.inst, home);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(count_of(again.out, "processing indexes"), 0) << again.out;
    EXPECT_EQ(qortest::read_file(db.inst / "index/master.index"), saved);
}

TEST(IndexesOnly, AnIndexThatCannotBeUsedOrMergedFailsTheRun) {
    qortest::ChangingTree backups(0);
    qortest::TempDir files("qorbadidx");
    const std::string cut = files / "cut.idx";
    // An index that begins well and breaks off inside its first record.
    qortest::write_file(cut, qortest::read_file(backups.indexes[1]).substr(0, 20));
    const std::string& good = backups.indexes[0];
    const struct {
        const char* what;
        std::vector<std::string> indexes;  // oldest first
        std::vector<std::string> merged;
    } cases[] = {
        {"missing", {good, files / "missing.idx"}, {good}},
        {"not an index", {good, restoretest::index_file(files / "wrong.idx", false)}, {good}},
        // A damaged index is taken as far as it could be read.
        {"cut short", {good, cut}, {good, cut}},
        {"cut short, oldest", {cut, good}, {cut, good}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dbtest::InServiceDb db;
        ASSERT_TRUE(db.ok);
        qortest::TempDir home("qorhome");
        record_runs(db.inst, c.indexes);
        const std::string& bad = c.indexes[0] == good ? c.indexes[1] : c.indexes[0];

        const auto r = run_indexes_only(db.inst, home);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
        EXPECT_NE(qortest::read_file(db.inst / "log/masterind.log").find(bad), std::string::npos);
        Master got(db.inst);
        EXPECT_EQ(got.paths(), c.merged);
    }
}

TEST(IndexesOnly, WithoutTheAdministrationRecordNothingIsDone) {
    qortest::InstallDir inst;  // no database
    qortest::TempDir home("qorhome");
    const auto r = run_indexes_only(inst, home);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE(r.err.find("Unable to get security info."), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(inst / "index/master.index"));
}

TEST(IndexesOnly, SigtermEndsTheWaitAndTheListing) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    qortest::TempDir home("qorhome"), files("qorhang");
    const std::string pidfile = files / "listing.pid";
    // A listing that never ends.
    fs::remove(db.inst / "qorlistindex");
    qortest::write_file(db.inst / "qorlistindex", "#!/bin/sh\necho $$ > " + pidfile + "\nexec sleep 300\n");
    fs::permissions(db.inst / "qorlistindex", fs::perms::owner_all);
    record_runs(db.inst, {restoretest::index_file(files / "run0.idx")});

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        (void)dup2(null, 0);
        (void)dup2(null, 1);
        (void)setsid();
        setenv("Qorvane", db.inst.path().c_str(), 1);
        setenv("HOME", home.path().c_str(), 1);
        const std::string prog = db.inst.program("kvlmainscrn");
        execl(prog.c_str(), prog.c_str(), "-I", static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_t listing = 0;
    const bool started = qortest::soon([&] {
        const std::string text = qortest::read_file(pidfile);
        return !text.empty() && (listing = std::stoi(text)) > 0;
    });
    EXPECT_TRUE(started);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const int status = qortest::wait_child(pid);
    if (status == -1) (void)kill(pid, SIGKILL), (void)waitpid(pid, nullptr, 0);
    EXPECT_NE(status, -1);
    EXPECT_NE(status, 0);
    ASSERT_TRUE(started);
    // Its listing was stopped with it.
    EXPECT_TRUE(qortest::soon([&] { return kill(listing, 0) != 0 || qortest::read_file("/proc/" + std::to_string(listing) + "/stat").find(") Z") != std::string::npos; }));
}
