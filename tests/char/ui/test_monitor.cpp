// qor-test-class: slow
// The job monitor and the live status screens on a real terminal (a
// detached 80x24 tmux session), over backups started from the command line
// in the test's own install directory: the monitor lists a running backup,
// its status screen shows the bytes read rising, a killed engine leaves
// its job failed, a finished job is deleted with its index file, and a
// backup that waits for a volume is answered from the Respond popup.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/msg.h>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "common/bstat.h"
#include "common/layout.h"
#include "common/runqueue.h"
#include "common/registry.h"
#include "db/client.h"
#include "db/protocol.h"
#include "db/records_fields.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/console.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"
#include "tests/fixture/tmux.h"
#include "tests/fixture/tree.h"
#include "tests/fixture/xinetd.h"
#include "tests/road/road_tape.h"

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

// A job record of a run that the test plays itself.
std::int32_t write_job(Bench& b, std::int32_t run_id, std::int32_t state, std::int32_t kind = R::job::kBackup,
                       const std::string& name = "nightly") {
    Rec r(R::job::kSize, 0);
    R::job::job_id.set(r.data(), -1);
    for (auto f : {R::job::perm_owner, R::job::perm_group, R::job::perm_other}) f.set(r.data(), 7);
    R::job::origin_run_id.set(r.data(), run_id);
    R::job::start_time.set(r.data(), static_cast<std::int32_t>(time(nullptr)));
    R::job::state.set(r.data(), state);
    R::job::kind.set(r.data(), kind);
    R::job::user.set(r.data(), "root");
    R::job::group.set(r.data(), "root");
    R::job::launcher_text.set(r.data(), name);
    if (kvldb_write_record(b.sock, R::job::kType, R::job::kVersion, r.data(), static_cast<int>(r.size())) != 0) return -1;
    (void)kvldb_unlock_all(b.sock);
    return R::job::job_id.get(r.data());
}

// An engine the test plays: its queue, id registry and contact file, and a
// thread that answers BINARYSTATUS with a block of the state and prompt the
// test gives, and keeps every other command it is sent.
class FakeEngine {
public:
    FakeEngine(const qortest::RunId& id, int state, const std::string& prompt) : FakeEngine(id.id, state, prompt) {}
    FakeEngine(int id, int state, const std::string& prompt) : id_(id) {
        queue_ = msgget(id_, IPC_CREAT | 0600);
        std::string reg(64, '\xff');
        qor::layout::put_i32(reg.data() + 4, id_);
        qortest::write_file(qor::registry_path(id_), reg);
        (void)qor::write_contact(id_, {0, host_name(), id_});
        block_[qor::bstat::run_state] = static_cast<std::uint8_t>(state);
        qor::bstat::read_rest.set(block_.data(), 123456);
        qor::bstat::request_text.set(block_.data(), prompt);
        kvlFlipBstat(block_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeEngine() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> heard() {
        std::lock_guard<std::mutex> l(m_);
        return heard_;
    }
    // The engine is gone: its queue with it.
    void vanish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        (void)msgctl(queue_, IPC_RMID, nullptr);
    }

private:
    void serve() {
        struct {
            long type;
            char text[2048];
        } msg;
        while (!stop_) {
            const ssize_t n = msgrcv(queue_, &msg, sizeof msg.text - 1, qor::kStatusCommandType, IPC_NOWAIT);
            if (n < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            msg.text[n] = 0;
            const std::string text(msg.text);
            const auto blank = text.find(' ');
            const long asker = std::stol(text.substr(0, blank));
            const std::string command = text.substr(blank + 1);
            std::string answer = "ok";
            if (command == "BINARYSTATUS") {
                answer.assign(reinterpret_cast<const char*>(block_.data()), block_.size());
            } else {
                std::lock_guard<std::mutex> l(m_);
                heard_.push_back(command);
            }
            msg.type = asker;
            std::memcpy(msg.text, answer.data(), answer.size());
            (void)msgsnd(queue_, &msg, answer.size(), IPC_NOWAIT);
        }
    }
    int id_, queue_ = -1;
    std::array<std::uint8_t, qor::bstat::kSize> block_{};
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> heard_;
    std::thread thread_;
};

// The monitor with the status screen of its only job open.
std::unique_ptr<Tmux> status_screen_of_only_job(Bench& b) {
    auto t = start_ui(b.db.inst);
    if (!shows(*t, "Version 03.00.0004")) return t;
    t->type("m");
    if (!shows(*t, "Job Monitor")) return t;
    t->keys({"Enter", "Enter"});
    (void)shows(*t, "Backup Status");
    return t;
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
    ASSERT_TRUE(shows(*t, "Failed", std::chrono::seconds(15))) << t->screen();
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
    // The volume just filled, in the block and in the status text.
    EXPECT_EQ(value_of(*t, "Volume:"), "1") << t->screen();
    const auto status = qortest::run(b.db.inst.program("kvlc"), {std::to_string(run), "status"});
    EXPECT_TRUE(has(status.out, "Volume 1, position")) << status.out << status.err;

    fs::rename(b.db.inst / "a.img", b.db.inst / "a.full.img");
    t->type("r");
    ASSERT_TRUE(shows(*t, "Answer")) << t->screen();
    // The question that went to the operator console is asked here too.
    EXPECT_TRUE(has(t->screen(), "Mount volume 0 -- 2")) << t->screen();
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

// The popup offers the answers that fit the engine's state and sends the
// chosen one (a file name without the reply word, and the job's index
// switch then names the new file on the same host); Cancel sends nothing.
TEST(Monitor, TheRespondPopupSendsTheAnswerThatFitsTheState) {
    struct Case {
        const char* name;
        int state;
        std::vector<std::string> keys;
        std::string typed;
        std::vector<std::string> heard;
        bool devices = false;  // the job's device is a changer with two drives of its type
    };
    const std::vector<std::string> clear(20, "BSpace");
    const Case cases[] = {
        {"yes", 4, {"y"}, "", {"YES"}},
        {"next", 6, {"n"}, "", {"RETRY"}},
        {"continue", 5, {"o"}, "", {"NEW"}},
        {"slot", 3, {"Tab"}, "5", {"GO 5"}},
        {"file name", 11, clear, "/idx/new.idx", {"/idx/new.idx"}},
        {"cancelled", 5, {"c"}, "", {}},
        {"typed device", 2, {"Tab"}, "/dev/nst9", {"GO /dev/nst9"}},
        {"the job's device", 2, {"C-o"}, "", {"GO /dev/tape1"}, true},
        {"express slot", 3, {"C-o"}, "", {"GO express 1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        ASSERT_TRUE(b.db.ok);
        qortest::RunId run(1);
        FakeEngine engine(run, c.state, "Answer the question\nof this engine.");
        const std::int32_t job = write_job(b, run.id, c.state);
        ASSERT_GT(job, 0);
        Rec sw(R::jobswitch::kSize, 0);
        R::jobswitch::code.set(sw.data(), 87);
        R::jobswitch::job_id.set(sw.data(), job);
        R::jobswitch::value.set(sw.data(), "otherhost:/idx/old.idx");
        ASSERT_EQ(kvldb_write_record(b.sock, R::jobswitch::kType, R::jobswitch::kVersion, sw.data(),
                                     static_cast<int>(sw.size())),
                  0);
        (void)kvldb_unlock_all(b.sock);
        if (c.devices) {
            std::int32_t first = -1;
            for (auto [type, name, path] : {std::tuple{2, "drive one", "/dev/tape1"}, {2, "drive two", "/dev/tape2"},
                                            {1, "other kind", "/dev/tape3"}}) {
                Rec d(R::device::kSize, 0);
                R::device::type.set(d.data(), type);
                R::device::changer_kind.set(d.data(), 1);
                R::device::slots.set(d.data(), 8);
                R::device::name.set(d.data(), name);
                R::device::path.set(d.data(), path);
                R::device::host.set(d.data(), host_name());
                ASSERT_EQ(kvldb_write_record(b.sock, R::device::kType, R::device::kVersion, d.data(),
                                             static_cast<int>(d.size())),
                          0);
                if (first < 0) first = R::device::device_id.get(d.data());
            }
            std::vector<Rec> j;
            ASSERT_EQ(dbtest::fetch_all(b.sock, R::job::kType, R::job::kVersion,
                                        qor::db::index_condition(R::job::kIdIndex, dbtest::host32(job)), R::job::kSize, j,
                                        1),
                      0);
            ASSERT_EQ(j.size(), 1u);
            R::job::device_id.set(j[0].data(), first);
            const auto k = dbtest::host32(job);
            ASSERT_EQ(kvldb_modify_record(b.sock, R::job::kType, R::job::kVersion, R::job::kIdIndex, k.data(), 4,
                                          j[0].data(), static_cast<int>(R::job::kSize)),
                      0);
            // The stacker switch of the job's definition (number 0) asks for
            // express slots.
            Rec bsw(268, 0);
            qor::layout::put_i32(bsw.data() + 4, 119);
            qor::layout::Text{12, 256}.set(bsw.data(), "express 3");
            ASSERT_EQ(kvldb_write_record(b.sock, 14, 0, bsw.data(), static_cast<int>(bsw.size())), 0);
            (void)kvldb_unlock_all(b.sock);
        }

        auto t = status_screen_of_only_job(b);
        ASSERT_TRUE(shows(*t, "Respond")) << t->screen();
        EXPECT_TRUE(has(value_of(*t, "Bytes read:"), "123,456 Byte")) << t->screen();
        t->type("r");
        ASSERT_TRUE(shows(*t, "of this engine.")) << t->screen();
        if (c.state == 11) {
            EXPECT_TRUE(has(t->screen(), "/idx/old.idx")) << t->screen();
        }
        EXPECT_FALSE(has(t->screen(), "otherhost")) << t->screen();
        if (c.devices && c.state == 2) {
            EXPECT_TRUE(has(t->screen(), "drive one")) << t->screen();
            EXPECT_FALSE(has(t->screen(), "Name:")) << t->screen();
        }
        t->keys(c.keys);
        if (!c.typed.empty()) {
            t->type(c.typed);
            t->keys({"C-o"});
        }
        ASSERT_TRUE(Tmux::wait_until([&] { return !has(t->screen(), "of this engine."); })) << t->screen();
        // The popup's closing refreshes the screen: one more status request.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(engine.heard(), c.heard) << t->screen();
        if (c.state == 11) {
            std::vector<Rec> out;
            (void)dbtest::fetch_all(b.sock, R::jobswitch::kType, R::jobswitch::kVersion,
                                    qor::db::index_condition(R::jobswitch::kIndex, dbtest::host32(job)),
                                    R::jobswitch::kSize, out);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(R::jobswitch::value.str(out[0].data()), "otherhost:/idx/new.idx");
        }
    }
}

// The popup is as wide as its longest prompt line and 4 more, at least 36
// and at most 80 columns, the line cut to fit.
TEST(Monitor, TheRespondPopupFitsItsPrompt) {
    for (auto [prompt, width] : {std::pair<std::string, std::size_t>{"Go on?", 36}, {std::string(90, 'x'), 80}}) {
        Bench b;
        ASSERT_TRUE(b.db.ok);
        qortest::RunId run(1);
        FakeEngine engine(run, 5, prompt);
        ASSERT_GT(write_job(b, run.id, 5), 0);
        auto t = status_screen_of_only_job(b);
        ASSERT_TRUE(shows(*t, "Respond")) << t->screen();
        t->type("r");
        ASSERT_TRUE(shows(*t, "Answer")) << t->screen();
        const std::string top = row_with(*t, "Answer");
        const auto first = top.find('+'), last = top.rfind('+');
        EXPECT_EQ(last - first + 1, width) << t->screen();
        EXPECT_TRUE(has(t->screen(), prompt.substr(0, std::min(prompt.size(), width - 4)))) << t->screen();
    }
}

// Through the agents of this host under the name "localhost": the
// scheduler's host keeps the contact file, which names the engine's host
// and its own id there; the engine answers through that host's agent, and
// Abort reaches a real backup's front end through the agent, which stops
// the run.
TEST(Monitor, AnEngineElsewhereAnswersThroughItsAgentAndAbortStopsARun) {
    Bench b;
    ASSERT_TRUE(b.db.ok);
    qortest::Xinetd agent(b.db.inst, {{"rqorio", "", {}, {}}});
    Rec sched(42, 0);
    qor::layout::Text{8, 34}.set(sched.data(), "localhost");
    const auto key = dbtest::host32(0);
    ASSERT_EQ(kvldb_modify_record(b.sock, 61, 0, 62, key.data(), 4, sched.data(), 42), 0);
    (void)kvldb_unlock_all(b.sock);
    {
        // The contact of run A names run B on "localhost": another host.
        qortest::RunId a(1), there(2);
        FakeEngine engine(there, 0, "");
        std::remove(qor::contact_path(a.id).c_str());
        ASSERT_TRUE(qor::write_contact(a.id, {0, "localhost", there.id}));
        const std::int32_t job = write_job(b, a.id, 0);
        auto t = status_screen_of_only_job(b);
        ASSERT_TRUE(Tmux::wait_until([&] { return has(value_of(*t, "Bytes read:"), "123,456 Byte"); }))
            << t->screen();
        EXPECT_TRUE(has(value_of(*t, "Status:"), "Running")) << t->screen();
        t->type("o");
        t->keys({"Enter", "Down", "Down", "Enter"});
        ASSERT_TRUE(shows(*t, "Version 03.00.0004")) << t->screen();
        t->type("q");
        const auto k = dbtest::host32(job);
        ASSERT_EQ(kvldb_delete_record(b.sock, R::job::kType, R::job::kVersion, R::job::kIdIndex, k.data(), 4), 0);
    }
    const std::string src = b.work / "src", fifo = b.work / "fifo";
    qortest::make_dirs(src);
    for (int i = 0; i < 20; ++i) qortest::write_file(src + "/f" + std::to_string(i), std::string(100000, 'a'));
    qortest::make_fifo(fifo);
    b.kids.spawn([&] { return slow_reader(fifo); });
    const pid_t run = b.kids.exec_quiet(b.db.inst.program("qorbackup"),
                                        {"qorbackup", "-omessagedev", "null", "-compress", "none", "-p", src, fifo});
    const qortest::RunSweep sweep{run};
    ASSERT_FALSE(b.job().empty());
    auto t = status_screen_of_only_job(b);
    ASSERT_TRUE(Tmux::wait_until([&] { return value_of(*t, "Run id:") == std::to_string(run); })) << t->screen();
    ASSERT_TRUE(shows(*t, "Abort")) << t->screen();
    t->type("a");
    ASSERT_TRUE(shows(*t, "Stop the backup run " + std::to_string(run) + "?")) << t->screen();
    t->keys({"Enter"});
    // The front end passes the signal to its engine: the run is cancelled.
    const int status = b.kids.wait(run, std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 252) << status;
    EXPECT_EQ(b.state(), 124);
    ASSERT_TRUE(Tmux::wait_until([&] { return has(value_of(*t, "Status:"), "Cancelled"); })) << t->screen();
    EXPECT_FALSE(has(t->screen(), "Abort")) << t->screen();
}

// An engine that no longer answers leaves its job failed, unless the run's
// front end still lives on this host, which records the end itself.
TEST(Monitor, ALostEngineFailsItsJobUnlessItsFrontEndLives) {
    for (bool front_end_lives : {false, true}) {
        SCOPED_TRACE(front_end_lives);
        Bench b;
        ASSERT_TRUE(b.db.ok);
        qortest::RunId fake(1);
        // A live process of the test stands for the front end.
        const pid_t sleeper = b.kids.exec_quiet("/bin/sleep", {"sleep", "60"});
        const int id = front_end_lives ? sleeper : fake.id;
        struct Files {
            int id;
            ~Files() {
                std::remove(qor::contact_path(id).c_str());
                std::remove(qor::registry_path(id).c_str());
                if (int q = msgget(id, 0); q >= 0) msgctl(q, IPC_RMID, nullptr);
            }
        } files{id};
        FakeEngine engine(id, 0, "");
        ASSERT_GT(write_job(b, id, 0), 0);
        auto t = status_screen_of_only_job(b);
        ASSERT_TRUE(Tmux::wait_until([&] { return has(value_of(*t, "Bytes read:"), "123,456 Byte"); })) << t->screen();
        engine.vanish();
        t->type("f");  // Refresh
        if (front_end_lives) {
            // The screen shows the job record's numbers, and leaves its state.
            ASSERT_TRUE(Tmux::wait_until([&] { return has(value_of(*t, "Bytes read:"), "0 Byte") &&
                                                      !has(value_of(*t, "Bytes read:"), "123"); }))
                << t->screen();
            EXPECT_EQ(b.state(), 0);
            EXPECT_TRUE(has(value_of(*t, "Status:"), "Running")) << t->screen();
        } else {
            ASSERT_TRUE(Tmux::wait_until([&] { return has(value_of(*t, "Status:"), "Failed"); })) << t->screen();
            EXPECT_EQ(b.state(), 126);
            EXPECT_FALSE(has(t->screen(), "Abort")) << t->screen();
        }
    }
}

// Deleting needs the write right of the restore class, and a job whose run
// is still going is not deleted.
TEST(Monitor, DeletingIsRefusedWithoutTheRightAndForARunningJob) {
    Bench b;
    ASSERT_TRUE(b.db.ok);
    qortest::RunId fake(1);
    FakeEngine engine(fake, 0, "");
    ASSERT_GT(write_job(b, fake.id, 0), 0);
    {
        auto t = start_ui(b.db.inst);
        ASSERT_TRUE(shows(*t, "Version 03.00.0004")) << t->screen();
        t->type("m");
        ASSERT_TRUE(shows(*t, "Running")) << t->screen();
        t->keys({"Enter", "Down", "Enter"});
        ASSERT_TRUE(shows(*t, "has not ended.")) << t->screen();
        t->keys({"Enter"});
        ASSERT_TRUE(shows(*t, "The job is still running and cannot be deleted")) << t->screen();
        t->keys({"Enter"});
        EXPECT_EQ(b.jobs().size(), 1u);
    }
    // Nobody of this system is the administrator or the owner of the backup
    // and restore classes, and the classes grant nothing to others.
    std::vector<Rec> admin;
    ASSERT_EQ(dbtest::fetch_all(b.sock, 56, 0, qor::db::index_condition(54, {}), 416, admin, 1), 0);
    ASSERT_EQ(admin.size(), 1u);
    Rec& a = admin[0];
    qor::layout::Text{32, 32}.set(a.data(), "qornobody");
    for (int k : {3, 4}) {
        qor::layout::Text{static_cast<std::size_t>(32 * (k - 1)), 32}.set(a.data(), "qornobody");
        qor::layout::put_i32(a.data() + 8 + 4 * (k - 2), 0);
    }
    const auto key = dbtest::host32(qor::layout::get_i32(a.data()));
    ASSERT_EQ(kvldb_modify_record(b.sock, 56, 0, 54, key.data(), 4, a.data(), 416), 0);
    (void)kvldb_unlock_all(b.sock);
    auto t = start_ui(b.db.inst);
    ASSERT_TRUE(shows(*t, "Version 03.00.0004")) << t->screen();
    t->type("m");
    ASSERT_TRUE(shows(*t, "Running")) << t->screen();
    t->keys({"Enter", "Down", "Enter"});
    ASSERT_TRUE(shows(*t, "root may not use this screen.")) << t->screen();
    // Without the execute right of the backup class neither Respond nor Abort.
    t->keys({"Enter"});
    t->keys({"Enter", "Enter"});
    ASSERT_TRUE(shows(*t, "Backup Status")) << t->screen();
    EXPECT_FALSE(has(t->screen(), "Abort")) << t->screen();
    EXPECT_EQ(b.jobs().size(), 1u);
}

// The list shows each job's kind and state as its tables say, newest
// first; preview runs and foreign runs are never listed.  A restore job
// opens the restore status screen, which has no compression figure.
TEST(Monitor, TheListShowsKindsAndStatesAndOpensTheScreenOfTheKind) {
    Bench b;
    ASSERT_TRUE(b.db.ok);
    qortest::RunId fake(1);
    FakeEngine engine(fake, 1, "");
    struct Job {
        std::int32_t state, kind;
        const char* name;
    };
    const Job jobs[] = {{127, 1, "done"},   {125, 1, "errors"},  {14, 3, "waiting"}, {7, 3, "odd"},
                        {12, 1, "queued"}, {1, 2, "preview"},    {1, 4, "foreign"},  {1, 3, "restoring"}};
    for (const Job& j : jobs) ASSERT_GT(write_job(b, j.name == std::string("restoring") ? fake.id : 0, j.state, j.kind, j.name), 0);
    auto t = start_ui(b.db.inst);
    ASSERT_TRUE(shows(*t, "Version 03.00.0004")) << t->screen();
    t->type("m");
    ASSERT_TRUE(shows(*t, "restoring")) << t->screen();
    const auto rows = t->rows();
    auto cells = [](const std::string& row) {
        return std::pair(row.substr(13, 17).substr(0, row.substr(13, 17).find(' ')),
                         row.substr(51, 10).substr(0, row.substr(51, 10).find(' ')) + "/" +
                             row.substr(61, 17).substr(0, row.substr(61, 17).find_last_not_of(' ') + 1));
    };
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"restoring", "Restore/Started"}, {"queued", "Backup/Queued"},       {"odd", "Restore/(none)"},
        {"waiting", "Restore/Waiting"},   {"errors", "Backup/With errors"},  {"done", "Backup/Completed"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(cells(rows[5 + i]), expected[i]) << t->screen();
    EXPECT_FALSE(has(t->screen(), "preview")) << t->screen();
    EXPECT_FALSE(has(t->screen(), "foreign")) << t->screen();
    t->keys({"Enter", "Enter"});
    ASSERT_TRUE(shows(*t, "Restore Status")) << t->screen();
    ASSERT_TRUE(Tmux::wait_until([&] { return has(value_of(*t, "Bytes read:"), "123,456 Byte"); })) << t->screen();
    EXPECT_FALSE(has(t->screen(), "Compression:")) << t->screen();
    EXPECT_TRUE(has(value_of(*t, "Status:"), "Started")) << t->screen();
}

// A restore job whose engine waits at the end of a volume cut short: the
// monitor lists it, its restore status screen follows the engine, and
// Abort, through the agent of the scheduler's host, stops the run.
TEST(Monitor, ARestoreWaitingForItsNextVolumeIsFollowedAndAborted) {
    Bench b;
    ASSERT_TRUE(b.db.ok);
    qortest::Xinetd agent(b.db.inst, {{"rqorio", "", {}, {}}});
    Rec sched(42, 0);
    qor::layout::Text{8, 34}.set(sched.data(), "localhost");
    const auto key = dbtest::host32(0);
    ASSERT_EQ(kvldb_modify_record(b.sock, 61, 0, 62, key.data(), 4, sched.data(), 42), 0);
    (void)kvldb_unlock_all(b.sock);
    qortest::Console con;
    const std::string src = b.work / "src", target = b.work / "target", vol = b.work / "volume";
    qortest::make_dirs(src);
    qortest::make_dirs(target);
    for (int i = 0; i < 10; ++i) qortest::write_file(src + "/f" + std::to_string(i), std::string(30000, 'a' + i));
    qortest::write_file(b.db.inst / "simtape", "/dev/nst0 a.img\n");
    auto backup = qortest::run(b.db.inst.program("qorbackup"), {"-omessagedev", "null", "-compress", "none", "-p", src, vol});
    ASSERT_EQ(backup.status, 0) << backup.err;
    for (const Rec& j : b.jobs()) {
        const auto k = dbtest::host32(R::job::job_id.get(j.data()));
        (void)kvldb_delete_record(b.sock, R::job::kType, R::job::kVersion, R::job::kIdIndex, k.data(), 4);
    }
    const std::string whole = read_file(vol);
    qortest::write_tape("/dev/nst0", whole.substr(0, whole.size() * 2 / 3), 1024);
    const std::int32_t job = write_job(b, 0, 12, 3, "restore");
    ASSERT_GT(job, 0);
    const pid_t run = b.kids.exec_quiet(b.db.inst.program("qorrestore"),
                                        {"qorrestore", "-omessagedev", con.arg(), "-menuresponse", std::to_string(job),
                                         "-tapeblock", "1024", "-p", target, "/dev/nst0"});
    const qortest::RunSweep sweep{run};
    ASSERT_TRUE(qortest::soon([&] { return has(con.text(), "Mount"); })) << con.text();

    auto t = start_ui(b.db.inst);
    ASSERT_TRUE(shows(*t, "Version 03.00.0004")) << t->screen();
    t->type("m");
    ASSERT_TRUE(shows(*t, "Restore")) << t->screen();
    t->keys({"Enter", "Enter"});
    ASSERT_TRUE(shows(*t, "Restore Status")) << t->screen();
    ASSERT_TRUE(Tmux::wait_until([&] { return value_of(*t, "Run id:") == std::to_string(run); })) << t->screen();
    EXPECT_GT(bytes_of(value_of(*t, "Bytes read:")), 100000) << t->screen();
    EXPECT_FALSE(has(t->screen(), "Compression:")) << t->screen();
    // Waiting for its volume, the run can be answered from here.
    EXPECT_TRUE(shows(*t, "Respond")) << t->screen();
    ASSERT_TRUE(shows(*t, "Abort")) << t->screen();
    t->type("a");
    ASSERT_TRUE(shows(*t, "Stop the restore run " + std::to_string(run) + "?")) << t->screen();
    t->keys({"Enter"});
    const int status = b.kids.wait(run, std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_GE(b.state(), 124) << con.text();
    ASSERT_TRUE(Tmux::wait_until([&] { return !has(t->screen(), "Abort"); })) << t->screen();
}

// Abort with no agent on the scheduler's host says that the run could not
// be reached; a queued restore that has completed shows when it started
// and offers no answer.
TEST(Monitor, AnUnreachableAbortIsSaidAndAnEndedJobTakesNoAnswer) {
    Bench b;
    ASSERT_TRUE(b.db.ok);
    {
        qortest::RunId run(1);
        FakeEngine engine(run, 4, "Go on?");
        ASSERT_GT(write_job(b, run.id, 0), 0);
        auto t = status_screen_of_only_job(b);
        ASSERT_TRUE(Tmux::wait_until([&] { return value_of(*t, "Run id:") == std::to_string(run.id); }))
            << t->screen();
        ASSERT_TRUE(shows(*t, "Respond")) << t->screen();
        ASSERT_TRUE(shows(*t, "Abort")) << t->screen();
        t->type("a");
        ASSERT_TRUE(shows(*t, "Stop the backup run " + std::to_string(run.id) + "?")) << t->screen();
        t->keys({"Enter"});
        EXPECT_TRUE(shows(*t, "The run " + std::to_string(run.id) + " on " + host_name() + " could not be reached:"))
            << t->screen();
        EXPECT_TRUE(has(t->screen(), "no agent answers there, so it was not stopped.")) << t->screen();
        t->keys({"Enter"});
        const auto k = dbtest::host32(R::job::job_id.get(b.job().data()));
        ASSERT_EQ(kvldb_delete_record(b.sock, R::job::kType, R::job::kVersion, R::job::kIdIndex, k.data(), 4), 0);
    }
    const std::int32_t job = write_job(b, 4242, R::job::kCompleted, 3, "restored");
    ASSERT_GT(job, 0);
    const std::time_t start = R::job::start_time.get(b.job().data());
    std::tm tm{};
    localtime_r(&start, &tm);
    char started[32];
    std::strftime(started, sizeof started, "%m/%d/%y  %X", &tm);
    auto t = start_ui(b.db.inst);
    ASSERT_TRUE(shows(*t, "Version 03.00.0004")) << t->screen();
    t->type("m");
    ASSERT_TRUE(shows(*t, "restored")) << t->screen();
    t->keys({"Enter", "Enter"});
    ASSERT_TRUE(shows(*t, "Restore Status")) << t->screen();
    EXPECT_TRUE(Tmux::wait_until([&] { return has(row_with(*t, "Started:"), started); }))
        << started << t->screen();
    EXPECT_TRUE(has(value_of(*t, "Status:"), "Completed")) << t->screen();
    EXPECT_FALSE(has(t->screen(), "Respond")) << t->screen();
    EXPECT_FALSE(has(t->screen(), "Abort")) << t->screen();
}

// A queued job has no engine to ask: the screen shows its record, and
// looks for the engine again at every refresh until its run has started.
TEST(Monitor, AQueuedJobIsContactedOnceItsRunStarts) {
    Bench b;
    ASSERT_TRUE(b.db.ok);
    qortest::RunId run(1);
    FakeEngine engine(run, 0, "");
    const std::int32_t job = write_job(b, run.id, 12);
    ASSERT_GT(job, 0);
    auto t = status_screen_of_only_job(b);
    ASSERT_TRUE(shows(*t, "Backup Status")) << t->screen();
    EXPECT_TRUE(has(value_of(*t, "Status:"), "Queued")) << t->screen();
    EXPECT_EQ(value_of(*t, "Run id:"), "(none)") << t->screen();
    EXPECT_FALSE(has(t->screen(), "Respond")) << t->screen();
    EXPECT_FALSE(has(t->screen(), "Abort")) << t->screen();
    std::vector<Rec> j;
    ASSERT_EQ(dbtest::fetch_all(b.sock, R::job::kType, R::job::kVersion,
                                qor::db::index_condition(R::job::kIdIndex, dbtest::host32(job)), R::job::kSize, j, 1),
              0);
    ASSERT_EQ(j.size(), 1u);
    R::job::state.set(j[0].data(), 1);
    const auto k = dbtest::host32(job);
    ASSERT_EQ(kvldb_modify_record(b.sock, R::job::kType, R::job::kVersion, R::job::kIdIndex, k.data(), 4, j[0].data(),
                                  static_cast<int>(R::job::kSize)),
              0);
    (void)kvldb_unlock_all(b.sock);
    ASSERT_TRUE(Tmux::wait_until([&] { return has(value_of(*t, "Bytes read:"), "123,456 Byte"); },
                                 std::chrono::seconds(15)))
        << t->screen();
    EXPECT_EQ(value_of(*t, "Run id:"), std::to_string(run.id)) << t->screen();
    EXPECT_TRUE(has(value_of(*t, "Status:"), "Running")) << t->screen();
    EXPECT_EQ(b.state(), 1);
}
