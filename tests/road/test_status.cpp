// qor-test-class: slow
// A run that stands still (a backup into a pipe nobody reads, a restore at
// a volume change) answers status commands through its
// status server: kvlc prints the status text and the binary status block,
// records a premounted unit, refuses foreign users and forged reply types,
// and its quit word ends the run with nothing of it left behind.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/mtio.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/bstat.h"
#include "common/device.h"
#include "common/layout.h"
#include "common/numbers.h"
#include "common/registry.h"
#include "common/runqueue.h"
#include "tests/fixture/console.h"
#include "tests/road/road_tape.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"
#include "tests/fixture/tree.h"

namespace fs = std::filesystem;
namespace B = qor::bstat;

namespace {

using V = std::vector<std::string>;
using qortest::soon;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }


struct Keys {
    int shm = -1, queue = -1, sems = -1;
};
Keys objects_of(int run) {
    Keys k;
    const std::string reg = qortest::read_file(qor::registry_path(run));
    if (reg.size() < 64) return k;
    auto key = [&](int word) { return qor::layout::get_i32(reg.data() + 4 * word); };
    k.shm = shmget(key(0), 0, 0);
    k.queue = msgget(key(1), 0);
    k.sems = semget(key(3), 0, 0);
    return k;
}

// The block as kvlc printed it, back in host order.
std::array<std::uint8_t, B::kSize> block_of(const std::string& out) {
    std::array<std::uint8_t, B::kSize> b{};
    if (out.size() >= B::kSize) std::memcpy(b.data(), out.data(), B::kSize);
    kvlFlipBstat(b);
    return b;
}

void send_command(int queue, const std::string& text) {
    std::vector<char> buf(sizeof(long) + text.size() + 1, '\0');
    std::memcpy(buf.data(), &qor::kStatusCommandType, sizeof(long));
    std::memcpy(buf.data() + sizeof(long), text.data(), text.size());
    ASSERT_EQ(msgsnd(queue, buf.data(), text.size() + 1, IPC_NOWAIT), 0);
}

bool message_of_type(int queue, long type) {
    std::vector<char> buf(sizeof(long) + 4096);
    return msgrcv(queue, buf.data(), 4096, type, IPC_NOWAIT | MSG_NOERROR) >= 0;
}

}  // namespace

TEST(Status, KvlcCommandsARunThatStandsStill) {
    struct Case {
        const char* name;
        bool restore;
    };
    const Case cases[] = {{"backup", false}, {"restore", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::InstallDir inst;
        qortest::TempDir work{"qorstatus"};
        qortest::Console con;
        const std::string src = work / "src", target = work / "target", vol = work / "volume";
        fs::create_directories(src);
        fs::create_directories(target);
        for (int i = 0; i < 10; ++i) qortest::write_file(src + "/f" + std::to_string(i), std::string(30000, 'a' + i));
        V args;
        if (!c.restore) {
            qortest::make_fifo(vol);
            args = {"qorbackup", "-omessagedev", con.arg(), "-compress", "none", "-pipename", work / "pipename",
                    "-p",        src,           vol};
        } else {
            qortest::write_file(inst / "simtape", "/dev/nst0 a.img\n");
            auto b = qortest::run(inst.program("qorbackup"), {"-omessagedev", con.arg(), "-compress", "none", "-p", src, vol});
            ASSERT_EQ(b.status, 0) << con.text();
            const std::string whole = qortest::read_file(vol);
            qortest::write_tape("/dev/nst0", whole.substr(0, whole.size() * 2 / 3), 1024);
            args = {"qorrestore", "-omessagedev", con.arg(), "-tapeblock", "1024", "-p", target, "/dev/nst0"};
        }
        qortest::Children kids;
        const pid_t fe = kids.exec_quiet(inst.program(args[0]), args);
        const int run = fe;
        const qortest::RunSweep sweep{run};
        const std::string id = std::to_string(run);
        auto kvlc = [&](V words) {
            words.insert(words.begin(), id);
            qortest::RunOptions o;
            o.timeout = std::chrono::seconds(30);
            return qortest::run(inst.program("kvlc"), words, o);
        };

        // The run has read what it can before it stands still.
        if (c.restore) {
            ASSERT_TRUE(soon([&] { return has(con.text(), "Mount"); })) << con.text();
        }
        ASSERT_TRUE(soon([&] {
            auto b = kvlc({"BINARYSTATUS"}).out;
            return b.size() > B::kSize && hl_to_fp(B::read_millions.get(block_of(b).data()),
                                                   B::read_rest.get(block_of(b).data())) > 100000.0;
        })) << con.text();

        // The status text.
        auto st = kvlc({"status"});
        EXPECT_EQ(st.status, 0) << st.out << st.err;
        EXPECT_TRUE(has(st.out, c.restore ? "Restore status at" : "Backup status at")) << st.out;
        EXPECT_TRUE(has(st.out, "Bytes read:")) << st.out;
        EXPECT_TRUE(has(st.out, c.restore ? "/dev/nst0" : vol)) << st.out;
        if (!c.restore) {
            // The run named by its pipe name file.
            auto by_file = qortest::run(inst.program("kvlc"), {work / "pipename", "status"});
            EXPECT_TRUE(has(by_file.out, "Backup status at")) << by_file.out;
        }

        // The binary block: 1,488 bytes of big-endian words.
        auto bin = kvlc({"binarystatus"});
        EXPECT_EQ(bin.status, 0);
        ASSERT_EQ(bin.out.size(), B::kSize + 1) << bin.out;
        auto blk = block_of(bin.out);
        const double read = hl_to_fp(B::read_millions.get(blk.data()), B::read_rest.get(blk.data()));
        EXPECT_GT(read, 100000.0);
        EXPECT_EQ(B::drives.get(blk.data()), 1);
        // The clock runs while the run stands still.
        EXPECT_TRUE(soon([&] { return B::elapsed.get(block_of(kvlc({"BINARYSTATUS"}).out).data()) >= 2; }));
        EXPECT_GT(B::looked_at.get(blk.data()), 0);  // entries looked at, or restored
        if (c.restore) {
            EXPECT_EQ(blk[B::run_state], 2) << "waiting for the next volume";
            EXPECT_TRUE(has(kvlc({"status"}).out, "MOUNT"));
        }
        if (!c.restore) {
            EXPECT_TRUE(has(std::string(B::current_file.get(blk.data())), src)) << B::current_file.get(blk.data());
        }

        // A premounted unit, then one whose name does not fit the unit table.
        auto pm = kvlc({"mount", "/dev/nst1"});
        EXPECT_EQ(pm.status, 0);
        EXPECT_FALSE(has(pm.out, "Command unknown")) << pm.out;
        blk = block_of(kvlc({"BINARYSTATUS"}).out);
        EXPECT_EQ(B::drives.get(blk.data()), 2);
        EXPECT_EQ(B::drive_states.field(1, B::I32{0}).get(blk.data()), B::kDrivePremounted);
        EXPECT_TRUE(has(kvlc({"status"}).out, "/dev/nst1"));
        EXPECT_TRUE(has(kvlc({"mount", "/dev/" + std::string(40, 'x')}).out, "too long"));
        EXPECT_EQ(B::drives.get(block_of(kvlc({"BINARYSTATUS"}).out).data()), 2);

        // Words it does not know, and the binary word cut short: while a
        // question of the run waits (the restore's mount), they go to it as
        // the operator's answer, which is acknowledged with its time.
        for (const char* w : {"bogus", "binary"}) {
            auto u = kvlc({w});
            EXPECT_EQ(u.status, 0);
            if (c.restore) EXPECT_FALSE(has(u.out, "Command unknown")) << u.out;
            else EXPECT_EQ(u.out, "Command unknown: " + upper(w) + "\n\n") << w;
        }

        // Reply types the run uses itself are refused; the run goes on.
        const Keys k = objects_of(run);
        ASSERT_GE(k.queue, 0);
        const long engine_wake = qor::wake_wire_type(4);
        for (long forged : {engine_wake, qor::kLockTokenType})
            send_command(k.queue, std::to_string(forged) + " status");
        // The run takes its commands in turn: once the second is refused,
        // the first has had its answer too, if it got one.
        const std::string log = inst / (c.restore ? "log/restore.log" : "log/backup.log");
        EXPECT_TRUE(soon([&] {
            return has(qortest::read_file(log), "reply type " + std::to_string(qor::kLockTokenType) + " is refused");
        })) << qortest::read_file(log);
        EXPECT_FALSE(message_of_type(k.queue, engine_wake));
        EXPECT_EQ(kvlc({"status"}).status, 0);

        // Another user may not command the run.
        ASSERT_EQ(chmod(inst.path().c_str(), 0755), 0);
        auto other = qortest::run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                       inst.program("kvlc"), id, "status"});
        EXPECT_EQ(other.status, 1) << other.out << other.err;
        EXPECT_TRUE(has(other.out, "You may not send commands")) << other.out;

        // The quit word ends the run, cancelled, and every object goes.
        auto q = kvlc({"quit"});
        EXPECT_EQ(q.status, 0) << q.out;
        EXPECT_EQ(q.out, "The run " + id + " stops.\n");
        const int ended = kids.wait(fe, std::chrono::seconds(30));
        ASSERT_TRUE(WIFEXITED(ended)) << con.text();
        EXPECT_EQ(WEXITSTATUS(ended), 252) << con.text();
        EXPECT_FALSE(qortest::ipcs_lists('m', k.shm));
        EXPECT_FALSE(qortest::ipcs_lists('q', k.queue));
        EXPECT_FALSE(k.sems >= 0 && qortest::ipcs_lists('s', k.sems));
        for (const std::string& f : {qor::registry_path(run), qor::contact_path(run)}) EXPECT_FALSE(fs::exists(f)) << f;
    }
}

TEST(Status, KvlcRefusesWhatItCannotReach) {
    qortest::InstallDir inst;
    const struct {
        const char* name;
        V args;
        int status;
        const char* says;
    } cases[] = {
        {"no run of that id", {"999999", "x"}, 1, "The run 999999 cannot be reached (No such file or directory)."},
        {"a pipe that does not exist", {"/tmp/qor-no-such-pipe", "status"}, 1, "cannot be reached"},
        {"another host that cannot be reached", {"elsewhere.invalid:1234", "status"}, 1, "cannot be reached"},
        {"too few words", {"1234"}, 2, "usage: kvlc"},
        {"no words at all", {}, 2, "usage: kvlc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = qortest::run(inst.program("kvlc"), c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // A wrong call is said on standard error, the rest as kvlc's answer.
        EXPECT_TRUE(has(c.status == 2 ? r.err : r.out, c.says)) << r.out << r.err;
    }
}
