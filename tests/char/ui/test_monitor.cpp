// qor-test-class: slow
// The job monitor and the live status screens on a real terminal (a
// detached 80x24 tmux session), over backups started from the command line
// in the test's own install directory: the monitor lists a running backup,
// its status screen shows the bytes read rising, a killed engine leaves
// its job failed, a finished job is deleted with its index file, and a
// backup that waits for a volume is answered from the Respond popup.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/layout.h"
#include "common/registry.h"
#include "db/client.h"
#include "db/protocol.h"
#include "db/records_fields.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/console.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"
#include "tests/fixture/tmux.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;
namespace R = qor::db::rec;

namespace {

using qortest::read_file;
using qortest::Tmux;
using Rec = std::vector<std::uint8_t>;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string host_name() {
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    return h;
}

// A database in service whose scheduler record names this host, and runs
// that tell nobody anything.
struct Bench {
    dbtest::InServiceDb db;
    qortest::TempDir work{"qormon"};
    qortest::Children kids;
    int sock = -1;

    Bench() {
        qortest::write_file(db.inst / ".qorvanerc", "omessagedev null\n");
        if (!db.ok || kvldb_open_database((db.inst / "db").c_str(), &sock) != 0) return;
        Rec s(42, 0);
        qor::layout::put_i32(s.data() + 4, 0);
        qor::layout::Text{8, 34}.set(s.data(), host_name());
        (void)kvldb_write_record(sock, 61, 0, s.data(), static_cast<int>(s.size()));
        (void)kvldb_unlock_all(sock);
    }
    ~Bench() {
        if (sock >= 0) (void)kvldb_close(sock);
        dbtest::reap_servers();
    }
    std::vector<Rec> jobs() {
        std::vector<Rec> out;
        (void)dbtest::fetch_all(sock, R::job::kType, R::job::kVersion, qor::db::index_condition(43, {}), R::job::kSize,
                                out);
        return out;
    }
    // The first job's record, once there is one.
    Rec job() {
        Rec r;
        qortest::soon([&] {
            auto j = jobs();
            if (!j.empty()) r = j[0];
            return !r.empty();
        });
        return r;
    }
    std::int32_t state() {
        auto j = jobs();
        return j.empty() ? -1 : R::job::state.get(j[0].data());
    }
    std::size_t switches(std::int32_t job) {
        std::vector<Rec> out;
        (void)dbtest::fetch_all(sock, R::jobswitch::kType, R::jobswitch::kVersion,
                                qor::db::index_condition(R::jobswitch::kIndex, dbtest::host32(job)), R::jobswitch::kSize,
                                out);
        return out.size();
    }
};

// The operator's program in a terminal of the test's own.
std::unique_ptr<Tmux> start_ui(const qortest::InstallDir& inst) {
    return std::make_unique<Tmux>(inst.program("kvlmainscrn") + " 2> " + inst.path() + "/stderr",
                                  std::vector<std::string>{"Qorvane=" + inst.path(),
                                                           "WINDIR=" + std::string(QOR_STAGE_DIR) + "/window",
                                                           "WINDOW=ascii"});
}

bool shows(Tmux& t, const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return Tmux::wait_until([&] { return has(t.screen(), text); }, limit);
}

// The row of the screen that holds `text`.
std::string row_with(Tmux& t, const std::string& text) {
    for (const auto& r : t.rows())
        if (has(r, text)) return r;
    return {};
}

// The value after a caption on the status screen ("Bytes read:   1,234 KB").
std::string value_of(Tmux& t, const std::string& caption) {
    const std::string r = row_with(t, caption);
    std::smatch m;
    const std::regex re(caption + " +([^|]*?)( {2,}|\\s*\\|)");
    return std::regex_search(r, m, re) ? m[1].str() : std::string();
}

double bytes_of(const std::string& shown) {
    std::string digits;
    for (char c : shown)
        if (c >= '0' && c <= '9') digits += c;
    if (digits.empty()) return -1;
    double v = std::stod(digits);
    if (has(shown, "KB")) v *= 1000;
    if (has(shown, "MB")) v *= 1e6;
    return v;
}

// Reads a pipe slowly, so that the backup writing into it takes its time.
int slow_reader(const std::string& fifo) {
    const int fd = open(fifo.c_str(), O_RDONLY);
    if (fd < 0) return 1;
    char buf[8192];
    while (read(fd, buf, sizeof buf) > 0) usleep(50000);
    return 0;
}

}  // namespace

TEST(Monitor, FollowsABackupUntilItsEngineIsKilledThenDeletesIt) {
    Bench b;
    ASSERT_TRUE(b.db.ok);
    const std::string src = b.work / "src", fifo = b.work / "fifo", index = b.work / "run.idx";
    qortest::make_dirs(src);
    for (int i = 0; i < 40; ++i) qortest::write_file(src + "/f" + std::to_string(i), std::string(100000, 'a' + i % 26));
    qortest::make_fifo(fifo);
    b.kids.spawn([&] { return slow_reader(fifo); });
    const pid_t run = b.kids.exec_quiet(b.db.inst.program("qorbackup"),
                                        {"qorbackup", "-omessagedev", "null", "-compress", "none", "-index", index,
                                         "-p", src, fifo});
    const qortest::RunSweep sweep{run};
    const Rec job = b.job();
    ASSERT_FALSE(job.empty());
    const std::int32_t id = R::job::job_id.get(job.data());
    EXPECT_EQ(R::job::origin_run_id.get(job.data()), run);

    auto t = start_ui(b.db.inst);
    ASSERT_TRUE(shows(*t, "Version 03.00.0004")) << t->screen();
    t->type("m");
    ASSERT_TRUE(shows(*t, "Job Monitor")) << t->screen();
    EXPECT_TRUE(shows(*t, "Owner       Job name")) << t->screen();
    ASSERT_TRUE(shows(*t, "Running")) << t->screen();
    const std::string line = row_with(*t, "Running");
    EXPECT_TRUE(has(line, "|root ")) << line;
    EXPECT_TRUE(has(line, "Backup")) << line;

    // Open: the status screen of the running backup.
    t->keys({"Enter"});
    ASSERT_TRUE(shows(*t, "Open")) << t->screen();
    t->keys({"Enter"});
    ASSERT_TRUE(shows(*t, "Backup Status")) << t->screen();
    ASSERT_TRUE(Tmux::wait_until([&] { return value_of(*t, "Run id:") == std::to_string(run); })) << t->screen();
    EXPECT_TRUE(has(value_of(*t, "Status:"), "Running")) << t->screen();
    EXPECT_TRUE(has(t->screen(), "Abort")) << t->screen();
    double first = -1;
    ASSERT_TRUE(Tmux::wait_until([&] { return (first = bytes_of(value_of(*t, "Bytes read:"))) > 0; },
                                 std::chrono::seconds(15)))
        << t->screen();
    ASSERT_TRUE(Tmux::wait_until([&] { return bytes_of(value_of(*t, "Bytes read:")) > first; },
                                 std::chrono::seconds(15)))
        << t->screen();
    t->type("o");  // OK: back to the monitor
    ASSERT_TRUE(shows(*t, "Job Monitor")) << t->screen();

    // The engine killed: its front end records the failure, which the
    // monitor shows at its next refresh.
    const auto engines = qortest::children_named(run, "qorddisk");
    ASSERT_EQ(engines.size(), 1u);
    qortest::kill_run_process(engines[0], run);
    EXPECT_NE(b.kids.wait(run), 0);
    ASSERT_TRUE(shows(*t, "Failed", std::chrono::seconds(8))) << t->screen();
    EXPECT_EQ(b.state(), 126);
    ASSERT_TRUE(fs::exists(index));

    // Delete, confirmed: the job, its switch records and its index go.
    t->keys({"Enter"});
    ASSERT_TRUE(shows(*t, "Delete")) << t->screen();
    t->keys({"Down", "Enter"});
    ASSERT_TRUE(shows(*t, "Delete the job started")) << t->screen();
    t->keys({"Enter"});
    ASSERT_TRUE(Tmux::wait_until([&] { return !has(t->screen(), "Failed"); })) << t->screen();
    EXPECT_TRUE(b.jobs().empty());
    EXPECT_EQ(b.switches(id), 0u);
    EXPECT_FALSE(fs::exists(index));

    // Open and Delete on the empty list.
    t->keys({"Enter", "Enter"});
    ASSERT_TRUE(shows(*t, "There is no job to open.")) << t->screen();
    t->keys({"Enter"});
    t->keys({"Enter", "Down", "Enter"});
    ASSERT_TRUE(shows(*t, "There is no job to delete.")) << t->screen();
    t->keys({"Enter"});
    t->keys({"Enter", "Down", "Down", "Enter"});  // Quit
    ASSERT_TRUE(shows(*t, "Version 03.00.0004")) << t->screen();
    t->type("q");
    int status = -1;
    EXPECT_TRUE(t->wait_exit(status));
}

// A backup to a full simulated tape asks for the next volume: the operator
// swaps the image and answers from the Respond popup, and the backup
// completes on the fresh image.
TEST(Monitor, AVolumeRequestIsAnsweredFromTheRespondPopup) {
    Bench b;
    ASSERT_TRUE(b.db.ok);
    const std::string src = b.work / "src";
    qortest::make_dirs(src);
    for (int i = 0; i < 8; ++i) qortest::write_file(src + "/f" + std::to_string(i), std::string(50000, 'a' + i));
    qortest::write_file(b.db.inst / "simtape", "/dev/nst0 a.img capacity=300000\n");
    // The question goes to an operator console nobody answers from.
    qortest::Console con;
    const pid_t run = b.kids.exec_quiet(b.db.inst.program("qorbackup"),
                                        {"qorbackup", "-omessagedev", con.arg(), "-compress", "none", "-p", src,
                                         "/dev/nst0"});
    const qortest::RunSweep sweep{run};
    ASSERT_TRUE(qortest::soon([&] { return b.state() == 2; }, std::chrono::seconds(30)))
        << b.state() << read_file(b.db.inst / "log/backup.log");

    auto t = start_ui(b.db.inst);
    ASSERT_TRUE(shows(*t, "Version 03.00.0004")) << t->screen();
    t->type("m");
    ASSERT_TRUE(shows(*t, "Mount wait")) << t->screen();
    t->keys({"Enter", "Enter"});
    ASSERT_TRUE(shows(*t, "Backup Status")) << t->screen();
    ASSERT_TRUE(shows(*t, "Respond")) << t->screen();
    EXPECT_TRUE(has(value_of(*t, "Status:"), "Volume wanted")) << t->screen();

    fs::rename(b.db.inst / "a.img", b.db.inst / "a.full.img");
    t->type("r");
    ASSERT_TRUE(shows(*t, "Answer")) << t->screen();
    EXPECT_TRUE(has(t->screen(), "(a name typed below)")) << t->screen();
    EXPECT_TRUE(has(t->screen(), "Name:")) << t->screen();
    t->keys({"C-o"});
    EXPECT_EQ(b.kids.wait(run, std::chrono::seconds(60)), 0) << con.text() << read_file(b.db.inst / "log/backup.log");
    EXPECT_EQ(b.state(), 127);
    EXPECT_TRUE(fs::exists(b.db.inst / "a.img"));
    // The next exchange finds the engine gone and shows the state it left.
    ASSERT_TRUE(Tmux::wait_until([&] { return has(value_of(*t, "Status:"), "Completed"); },
                                 std::chrono::seconds(15)))
        << t->screen();
    EXPECT_FALSE(has(t->screen(), "Abort")) << t->screen();
}
