// qor-test-class: slow
// A native volume restored by the engine and its volume reader as real
// processes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mtio.h>
#include <sys/wait.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "common/catalog.h"
#include "common/device.h"
#include "common/layout.h"
#include "common/runctl.h"
#include "common/stream.h"
#include "tests/fixture/console.h"
#include "tests/fixture/answer.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"

namespace stream = qor::stream;
namespace fs = std::filesystem;

namespace {

// Runs of parallel test processes keep 20 keys apart.
const int kRun = 7000000 + static_cast<int>(getpid() % 100000) * 20;

// Removes whatever a failed run leaves behind under its keys and names.
struct Leftovers {
    // The calls with size 0 and no IPC_CREAT only look up what exists, so a key that was never
    // used is skipped and nothing is created here. The range matches the 20 keys that kRun sets
    // aside for each process.
    ~Leftovers() {
        unlink(("/tmp/qors" + std::to_string(kRun)).c_str());
        unlink(("/tmp/qorc" + std::to_string(kRun)).c_str());
        for (int k = kRun; k < kRun + 20; ++k) {
            if (int id = shmget(k, 0, 0); id >= 0) shmctl(id, IPC_RMID, nullptr);
            if (int q = msgget(k, 0); q >= 0) msgctl(q, IPC_RMID, nullptr);
            if (int s = semget(k, 0, 0); s >= 0) semctl(s, 0, IPC_RMID);
        }
    }
};

// Owner 3 and group 4 are fixed, so a test can tell a restored owner from the user who runs it.
// The access time takes the same value as the modification time.
stream::FileStatus status(std::int32_t type, std::uint32_t mode, std::int32_t size, std::uint32_t mtime) {
    stream::FileStatus st;
    st.type = type;
    st.mode = mode;
    st.size = size;
    st.uid = 3;
    st.gid = 4;
    st.atime = mtime;
    st.mtime = mtime;
    return st;
}

// Builds the records of one regular file: status, name, start of block, data, end of block. A
// negative size means the length of the data; a larger one announces bytes that the data records
// never deliver, as volume() does with "short".
std::string file(const std::string& name, std::uint32_t mode, const std::string& data, std::int32_t size = -1) {
    std::string s = stream::encode_status(
        status(stream::ent_regular, 0100000 | mode, size < 0 ? static_cast<std::int32_t>(data.size()) : size, 1000));
    s += stream::encode_name(name) + stream::encode_empty(stream::rec_start_of_block);
    // Data is cut into pieces of at most 16384 bytes, each with a header that gives its offset and
    // length. 100000 bytes make six full pieces (98304 bytes) and a last one of 1696. Empty data
    // gives no data record at all.
    for (std::size_t at = 0; at < data.size(); at += 16384) {
        std::string piece = data.substr(at, 16384);
        s += stream::encode_data_header({static_cast<std::int32_t>(at), static_cast<std::int32_t>(piece.size()), 0});
        s += piece;
    }
    return s + stream::encode_empty(stream::rec_end_of_block);
}

// One directory "tree" holding each kind of entry the tests look at: a file of several pieces, a
// file shorter than its stated size, a symbolic link, a hard link and a fifo. The directory stays
// open until the end-of-block record before the end of the dump, so the names in between are
// relative to it.
std::string volume() {
    std::string s = stream::encode_record(stream::rec_start_of_dump, std::string(148, '\0'));
    // The mode has no write permission, yet entries follow inside the directory. An unprivileged
    // run can only restore this if it sets the final mode after the contents are in place.
    s += stream::encode_status(status(stream::ent_directory, 040555, 0, 2000)) + stream::encode_name("tree") +
         stream::encode_empty(stream::rec_start_of_block);
    s += file("a", 04755, std::string(100000, 'a'));
    s += file("short", 0644, "abc", 70000);
    s += stream::encode_status(status(stream::ent_symlink, 0120777, 0, 1000)) + stream::encode_name("l") +
         stream::encode_link({0, "a"});
    // The link's own name "h" is relative to the open directory, but the name it points to is
    // given from the top of the volume. It comes after "a" in the stream, so its target already
    // exists when the link is made.
    s += stream::encode_status(status(stream::ent_hardlink, 0100644, 0, 1000)) + stream::encode_name("h") +
         stream::encode_link({1, "tree/a"});
    s += stream::encode_status(status(stream::ent_other, 010640, 0, 1000)) + stream::encode_name("fifo") +
         stream::encode_special(0);
    s += stream::encode_empty(stream::rec_end_of_block) + stream::encode_empty(stream::rec_end_of_dump);
    return s;
}

// One restore run's surroundings: install directory, work and target
// directories, the operator console, and the run's leftovers removed.
struct Road {
    // Declared first and so destroyed last: the shared memory, queues and semaphores are removed
    // only after the console and the directories below have been torn down.
    Leftovers clean;
    qortest::InstallDir inst;
    qortest::TempDir work{"qorroad"};
    qortest::Console con;
    // These initialisers use work, so they must stay declared after it. Only the target directory
    // is created by the constructor; each test writes the volume file itself, or leaves it out.
    std::string vol = work / "volume", target = work / "target";
    Road() { fs::create_directory(target); }
    // Runs the engine with these switches on the volume file.
    qortest::RunResult restore(std::vector<std::string> switches, std::vector<std::string> templates = {}) {
        // The order matters: switches come before the volume name, templates after it, and the run
        // id is the last word. That id is kRun, the same number send_answer uses to reach the run
        // and Leftovers uses to clean up after it.
        std::vector<std::string> args = {"-omessagedev", con.arg(), "-p", target};
        args.insert(args.end(), switches.begin(), switches.end());
        args.push_back(vol);
        args.insert(args.end(), templates.begin(), templates.end());
        args.push_back("K4TPID" + std::to_string(kRun));
        return qortest::run(inst.program("qorltape"), args);
    }
    // Runs the engine and answers its questions in turn: each answer is
    // sent once its question (a text of the console) is shown.  Every
    // question must have been answered.
    qortest::RunResult answered_restore(std::vector<std::string> switches,
                                        const std::vector<std::pair<std::string, std::string>>& steps) {
        qortest::RunResult r;
        // The restore blocks until the engine ends, so it runs in a thread while this one watches
        // the console. The result is written by that thread and must not be read before the join.
        std::thread run([&] { r = restore(switches); });
        // The search for the next question starts at from, just behind the last one answered.
        // Without it, a question asked twice in the same words would be found at its first place
        // again and answered too early.
        std::size_t answered = 0, from = 0;
        // Up to 2000 rounds with a pause of 10 ms, so about 20 seconds for all the questions
        // together. The loop ends sooner once every step is answered.
        for (int i = 0; i < 2000 && answered < steps.size(); ++i) {
            const std::string shown = con.text();
            const auto at = shown.find(steps[answered].first, from);
            // The answer is sent only when the question is on the console. If sending fails,
            // neither counter moves and the same step is tried again in the next round.
            if (at != std::string::npos && qortest::send_answer(kRun, steps[answered].second)) {
                from = at + steps[answered].first.size();
                ++answered;
            }
            usleep(10000);
        }
        run.join();
        // Fewer answers than steps means that a question was never shown, or that its answer could
        // not be delivered. The console text tells which one the run had reached.
        EXPECT_EQ(answered, steps.size()) << con.text();
        return r;
    }
};

}  // namespace

TEST(RestoreRoad, NativeDiskVolumeIsRestored) {
    Road road;
    const std::string& target = road.target;
    qortest::write_file(road.vol, volume());
    auto r = road.restore({});
    std::string out = road.con.text();
    EXPECT_EQ(r.status, 0) << out << r.out << r.err;
    EXPECT_EQ(qortest::read_file(target + "/tree/a"), std::string(100000, 'a'));
    // The volume states 70000 bytes for this file but holds only three, so the restored file must
    // be "abc" followed by 69997 zero bytes.
    std::string shorter = "abc" + std::string(70000 - 3, '\0');
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 70000 bytes.
    EXPECT_TRUE(qortest::read_file(target + "/tree/short") == shorter);
    EXPECT_EQ(fs::read_symlink(target + "/tree/l"), "a");
    EXPECT_TRUE(fs::is_fifo(target + "/tree/fifo"));
    struct stat a{}, h{}, d{};
    ASSERT_EQ(lstat((target + "/tree/a").c_str(), &a), 0);
    ASSERT_EQ(lstat((target + "/tree/h").c_str(), &h), 0);
    ASSERT_EQ(lstat((target + "/tree").c_str(), &d), 0);
    // A shared inode number proves a real hard link; a second copy of the data would have the same
    // contents but another inode.
    EXPECT_EQ(a.st_ino, h.st_ino);
    // The mode includes the set-user-ID bit. On Linux, changing the owner of an executable clears
    // that bit, so a run as root keeps it only if the mode is set after the owner.
    EXPECT_EQ(a.st_mode & 07777, 04755u);
    EXPECT_EQ(d.st_mode & 07777, 0555u);
    // Creating an entry in a directory updates its modification time. The stored time 2000
    // survives only if it is set after everything inside the directory has been restored.
    EXPECT_EQ(d.st_mtime, 2000);
    // Only a privileged process can give a file to another user, so the owner is checked for root
    // alone.
    if (geteuid() == 0) {
        EXPECT_EQ(a.st_uid, 3u);
    }
}

TEST(RestoreRoad, HostileNamesStayInsideTheTarget) {
    Road road;
    const std::string& target = road.target;
    const std::string outside = road.work / "outside";
    // The directory lies beside the target, inside the same work directory. A write that escapes
    // therefore shows up here and is removed with the rest of the test's files.
    fs::create_directory(outside);
    qortest::write_file(outside + "/victim", "keep");
    std::string s = stream::encode_record(stream::rec_start_of_dump, std::string(148, '\0'));
    // Two plain names that point out of the target: the parent directory and an absolute path. The
    // later checks show that entries like these cost the run its clean exit status but do not end
    // it.
    s += file("..", 0644, "evil");
    s += file("/abs", 0644, "evil");
    // A link called "escape" points to the outside directory, and a directory of the same name
    // then holds a file "victim". If the link were kept and followed, that file would overwrite
    // outside/victim with "evil".
    s += stream::encode_status(status(stream::ent_symlink, 0120777, 0, 1000)) + stream::encode_name("escape") +
         stream::encode_link({0, outside});
    s += stream::encode_status(status(stream::ent_directory, 040755, 0, 1000)) + stream::encode_name("escape") +
         stream::encode_empty(stream::rec_start_of_block);
    s += file("victim", 0644, "evil");
    s += stream::encode_empty(stream::rec_end_of_block);
    // A hard link to the victim would give the target a second name for an outside file, through
    // which a later write could change it. The test expects no "hl" at all.
    s += stream::encode_status(status(stream::ent_hardlink, 0100644, 0, 1000)) + stream::encode_name("hl") +
         stream::encode_link({1, outside + "/victim"});
    // A harmless entry after all the refused ones, to prove that the run goes on past them.
    s += file("good", 0644, "fine");
    s += stream::encode_empty(stream::rec_end_of_dump);
    qortest::write_file(road.vol, s);
    auto r = road.restore({});
    std::string out = road.con.text();
    // The refused entries are entries the run could not restore.
    EXPECT_EQ(r.status, qor::kExitCompletedWithErrors) << out;
    EXPECT_NE(out.find("The restore completed with errors."), std::string::npos) << out;
    EXPECT_EQ(qortest::read_file(outside + "/victim"), "keep");
    // The victim must still be the only entry outside: its contents could be intact while new
    // files had been created next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(qortest::read_file(target + "/good"), "fine");
    EXPECT_FALSE(fs::exists(target + "/hl"));
    EXPECT_FALSE(fs::is_symlink(target + "/escape"));
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("leads outside the target directory"), 2u) << out;
}

// Raw data from a volume goes only into a device node that was there before
// the run.  The node stands for /dev/full, so every write tried into it
// shows as "No space left on device", and none reaches a real disk.
TEST(RestoreRoad, RawDataGoesOnlyIntoADeviceThatExistedBeforeTheRun) {
    // Character device 1,7 is /dev/full on Linux. The number is stored in the volume's special
    // record and is also given to mknod for the node that exists beforehand.
    const auto full = static_cast<std::uint32_t>(makedev(1, 7));
    const std::string node = stream::encode_status(status(stream::ent_other, 020600, 0, 1000)) +
                             stream::encode_name("disk") + stream::encode_special(full);
    // The alias gives the volume's own node a second name. A check that remembered only the name
    // "disk" would miss raw data sent to "alias".
    const std::string alias = stream::encode_status(status(stream::ent_hardlink, 020600, 0, 1000)) +
                              stream::encode_name("alias") + stream::encode_link({1, "disk"});
    // A raw device entry looks like a small file: seven bytes of data at offset 0 between start
    // and end of block. It carries no device number, so what is written to depends on the node
    // found under that name.
    auto raw = [](const std::string& name) {
        return stream::encode_status(status(stream::ent_raw_device, 020600, 7, 1000)) + stream::encode_name(name) +
               stream::encode_empty(stream::rec_start_of_block) + stream::encode_data_header({0, 7, 0}) + "RAWDATA" +
               stream::encode_empty(stream::rec_end_of_block);
    };
    struct Case {
        const char* name;
        bool node_before;    // the node is in the target before the run
        std::string entries;
        bool written;
    } cases[] = {
        {"a node made by the volume", false, node + raw("disk"), false},
        {"a hard link to a node made by the volume", false, node + alias + raw("alias"), false},
        {"a node that was there before", true, raw("disk"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        if (c.node_before) {
            // Making a character device needs privilege (CAP_MKNOD on Linux). The node has to be
            // in place before the engine starts, since that is what sets this case apart.
            ASSERT_EQ(mknod((road.target + "/disk").c_str(), S_IFCHR | 0600, full), 0);
        }
        qortest::write_file(road.vol, stream::encode_record(stream::rec_start_of_dump, std::string(148, '\0')) +
                                          c.entries + stream::encode_empty(stream::rec_end_of_dump));
        // Goes through the front end, so no run id is passed here.
        auto r = qortest::run(road.inst.program("qorrestore"), {"-omessagedev", road.con.arg(), "-p", road.target, road.vol});
        const std::string out = road.con.text();
        EXPECT_FALSE(r.timed_out || r.signaled) << out;
        // The two checks are opposites. A permitted write reaches the device and fails with the
        // "no space" text; a refused one must give the other message and no sign of a write.
        EXPECT_EQ(out.find(std::strerror(ENOSPC)) != std::string::npos, c.written) << out;
        EXPECT_EQ(out.find("is a device node this restore made") != std::string::npos, !c.written) << out;
    }
}

// A volume reader that fails asks its run to end through the run id.  A run
// id made up on the engine's command line names an unrelated process here:
// that process is left alone, and the run still ends.
TEST(RestoreRoad, AFailingReaderEndsItsRunAndSignalsNoOtherProcess) {
    for (bool made_up : {false, true}) {
        SCOPED_TRACE(made_up ? "engine with a made-up run id" : "through the front end");
        Road road;
        qortest::Children kids;
        // The bystander puts SIGTERM back to its default action, so that a stray signal would end
        // it and be noticed, and not be ignored or caught by an inherited setting.
        const pid_t bystander = kids.spawn([] {
            signal(SIGTERM, SIG_DFL);
            pause();
            return 0;
        });
        // The volume name is a directory. Opening it for reading can succeed but read() fails on
        // it, which gives the reader its failure.
        const std::vector<std::string> args = {"-omessagedev", road.con.arg(), "-p", road.target, road.work.path()};
        std::vector<std::string> engine_args = args;
        // Here the run id is the bystander's process id. An engine that took the id for the
        // process to signal would hit the bystander.
        engine_args.push_back("K4TPID" + std::to_string(bystander));
        qortest::RunOptions o;
        // A run that never learns of its reader's failure would wait without end; the limit turns
        // that into a failed check.
        o.timeout = std::chrono::seconds(30);
        auto r = made_up ? qortest::run(road.inst.program("qorltape"), engine_args, o)
                         : qortest::run(road.inst.program("qorrestore"), args, o);
        EXPECT_FALSE(r.timed_out) << road.con.text();
        EXPECT_NE(r.status, 0);
        int st = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running and its process id once
        // it has ended, so 0 shows that no signal ended it.
        EXPECT_EQ(waitpid(bystander, &st, WNOHANG), 0) << "the bystander was signalled";
        // The run removed what it made.  (Its keys count up from the made-up
        // run id, among those of other tests' runs: nothing is removed by key.)
        for (const char* f : {"/tmp/qors", "/tmp/qorc"}) {
            const std::string name = f + std::to_string(bystander);
            EXPECT_FALSE(fs::exists(name)) << name;
            // Leftovers knows only the names built from kRun, so a file left under the bystander's
            // id is removed here, even after a failed check.
            unlink(name.c_str());
        }
    }
}

TEST(RestoreRoad, PretendListsTheVolumeAndCreatesNothing) {
    // The listing goes to the list file (and, with -report names, to the
    // terminal of an interactive run); a list file alone asks for it.
    for (const bool names : {true, false}) {
        SCOPED_TRACE(names ? "-report names -listfile" : "-listfile");
        Road road;
        qortest::write_file(road.vol, volume());
        const std::string list = road.work / "list";
        std::vector<std::string> sw = {"-pretend", "-listfile", list};
        if (names) sw.insert(sw.end(), {"-report", "names"});
        auto r = road.restore(sw);
        std::string out = qortest::read_file(list);
        EXPECT_EQ(r.status, 0) << out;
        EXPECT_TRUE(fs::is_empty(road.target));
        // Each name starts a line of its own (the list-only form adds the
        // times and sizes after it).
        for (const char* line : {"\n  tree", "\n    tree/a", "\n    tree/short", "\n    tree/l", "\n    tree/h"})
            EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
}

namespace {


// Each string becomes one write and so one tape block, which is how a short last block keeps its
// length. The tape marks follow, and the rewind leaves the tape at its start for the engine. The
// function returns void because the ASSERT macros need that.
void write_tape(const char* device, const std::vector<std::string>& blocks, int marks) {
    int fd = qor::dev::dev_open(device, O_WRONLY);
    ASSERT_GE(fd, 0) << device;
    for (const auto& b : blocks) ASSERT_EQ(qor::dev::dev_write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ASSERT_EQ(qor::dev::dev_mtop(fd, MTWEOF, marks), 0);
    ASSERT_EQ(qor::dev::dev_mtop(fd, MTREW, 1), 0);
    ASSERT_EQ(qor::dev::dev_close(fd), 0);
}

}  // namespace

TEST(RestoreRoad, VolumeSetOfTwoSimulatedTapes) {
    Road road;
    const std::string& target = road.target;
    // Pairs each device name with an image file. It is written before write_tape opens those names
    // and before the engine is started with them.
    qortest::write_file(road.inst / "simtape", "/dev/nst0 t1.img\n/dev/nst1 t2.img\n");
    constexpr std::size_t bs = 1024;
    const std::string s = volume();
    std::vector<std::string> first, second;
    // Half of the full blocks plus 100 bytes. For a stream of 102400 bytes that is 50 * 1024 + 100
    // = 51300, so the first tape gets 50 full blocks and one of 100 bytes.
    std::size_t cut = (s.size() / bs / 2) * bs + 100;  // a record split across the volumes
    for (std::size_t at = 0; at < cut; at += bs) first.push_back(s.substr(at, std::min(bs, cut - at)));
    // The second volume starts with its start-of-tape block (stream 0, volume 2).
    std::string sot(bs, '\0');
    // Big-endian words at fixed offsets; what is not set stays zero up to the end of the block.
    // The second word is the block size less 8, here 1016, so it has to change together with bs.
    qor::layout::put_be32(sot.data(), 10);
    qor::layout::put_be32(sot.data() + 4, bs - 8);
    qor::layout::put_be32(sot.data() + 8, 4);
    qor::layout::put_be32(sot.data() + 16, 1);
    second.push_back(sot);
    // Continues at the very byte where the first tape stopped, so the two tapes without the extra
    // block join up to the original stream.
    for (std::size_t at = cut; at < s.size(); at += bs) second.push_back(s.substr(at, bs));
    write_tape("/dev/nst0", first, 2);
    write_tape("/dev/nst1", second, 1);

    // Started by hand and not through Road::restore, because the test must watch the console and
    // answer while the engine runs.
    pid_t pid = fork();
    if (pid == 0) {
        int n = open("/dev/null", O_RDWR);
        dup2(n, 0);
        dup2(n, 1);
        dup2(n, 2);
        std::string prog = road.inst.program("qorltape"), run = "K4TPID" + std::to_string(kRun);
        // The tape block size given here must equal bs. The argument list has to end with a null
        // pointer of type char*.
        execl(prog.c_str(), "qorltape", "-omessagedev", road.con.arg().c_str(), "-tapeblock", "1024", "-p", target.c_str(),
              "/dev/nst0", run.c_str(), static_cast<char*>(nullptr));
        // Reached only if the program could not be started. _exit skips the exit handlers and
        // destructors of the test process, which the child has copied.
        _exit(127);
    }
    // An ASSERT that fails leaves the test at once; this guard then kills and reaps the engine. It
    // is declared after road, so the engine is gone before its directories are removed.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{pid};
    std::string out;
    bool asked = false;
    // Waits up to 15 seconds (1500 rounds of 10 ms) for the mount request, which comes once the
    // first tape is used up in the middle of a record.
    for (int i = 0; i < 1500 && !asked; ++i) {
        out = road.con.text();
        asked = out.find("Mount volume") != std::string::npos;
        if (!asked) usleep(10000);
    }
    ASSERT_TRUE(asked) << out;
    // The answer names the drive that holds the second tape, so the engine moves on to another
    // device and does not reread the first.
    ASSERT_TRUE(qortest::send_answer(kRun, "GO /dev/nst1"));
    int st = 0;
    for (int i = 0; i < 1500; ++i) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            // The child has been reaped, so the guard must not signal its process id any more: the
            // system may give that id to another process. The value -1 also tells the assertion
            // below that the engine ended in time.
            reap.pid = -1;
            break;
        }
        usleep(10000);
    }
    out = road.con.text();
    ASSERT_EQ(reap.pid, -1) << out;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    // The stream was cut near its middle, so a correct file and the fifo near the end show that
    // both parts were joined without a lost or repeated byte.
    EXPECT_EQ(qortest::read_file(target + "/tree/a"), std::string(100000, 'a')) << out;
    EXPECT_TRUE(fs::is_fifo(target + "/tree/fifo")) << out;
}

TEST(RestoreRoad, AMissingVolumeReaderEndsTheRunWithItsName) {
    Road road;
    qortest::write_file(road.vol, volume());
    const std::string reader = road.inst / "qorreader";
    // Removes the program from this test's own install directory, so that the engine starts
    // normally but cannot start its reader.
    ASSERT_EQ(unlink(reader.c_str()), 0);
    auto r = road.restore({});
    EXPECT_NE(r.status, 0);
    auto cat = msggetmessages(1, (road.inst / "cmd_switch").c_str());
    // The inserts are the path of the reader and the system's text for a missing file. The
    // expected line is built from the installed catalogue, so the test follows its wording.
    const char* args[] = {reader.c_str(), std::strerror(ENOENT), "", "", ""};
    const std::string want = msgretrievemessage(cat.get(), 3303, nullptr, args);
    const std::string out = road.con.text(), log = qortest::read_file(road.inst / "log/restore.log");
    // The same message must reach both the operator's console and the restore log.
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_TRUE(fs::is_empty(road.target));
}

namespace {

// A volume of the tree below, entries in the order given: a name ending in
// "/" is a directory, and "-" closes the latest open one.
std::string tree_volume(std::initializer_list<std::string_view> entries, const std::string& tail = {}) {
    std::string s = stream::encode_record(stream::rec_start_of_dump, std::string(148, '\0'));
    for (std::string_view e : entries) {
        if (e == "-") {
            s += stream::encode_empty(stream::rec_end_of_block);
        } else if (e.ends_with('/')) {
            // The slash only marks a directory in the list; the name record holds the bare name.
            e.remove_suffix(1);
            s += stream::encode_status(status(stream::ent_directory, 040755, 0, 2000)) +
                 stream::encode_name(std::string(e)) + stream::encode_empty(stream::rec_start_of_block);
        } else {
            s += file(std::string(e), 0644, std::string(e));
        }
    }
    return s + tail + stream::encode_empty(stream::rec_end_of_dump);
}

// Gives core, usr/core, usr/local/bin/tool and tool.o, usr/local/core, usr/local/x.o and var/y.o.
// The name "core" occurs at three depths so that patterns can be told apart by level.
std::string select_volume(const std::string& tail = {}) {
    return tree_volume({"core", "usr/", "core", "local/", "bin/", "tool", "tool.o", "-", "core", "x.o", "-", "-",
                        "var/", "y.o", "-"},
                       tail);
}

// Every path below the target, relative to it.
std::set<std::string> restored(const std::string& target) {
    // Directories are listed as well as files, which lets the tests see parents that were created
    // only on the way to a match. A set makes the order of the directory scan irrelevant.
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(target)) out.insert(fs::relative(e.path(), target).string());
    return out;
}

}  // namespace

TEST(RestoreRoad, TemplatesSelectWhatIsRestored) {
    using Set = std::set<std::string>;
    // A directory named without a pattern brings itself and its parent but none of its contents.
    const Set above_local = {"usr", "usr/local"};
    const Set local_all = {"usr",
                           "usr/local",
                           "usr/local/bin",
                           "usr/local/bin/tool",
                           "usr/local/bin/tool.o",
                           "usr/local/core",
                           "usr/local/x.o"};
    struct Case {
        // Each string is one word of the command line, and one word can hold several templates
        // separated by spaces.
        std::vector<std::string> templates;
        Set want;
        std::string unmatched;  // named by the warning at the end
    };
    const Case cases[] = {
        {{"usr/local"}, above_local, ""},
        {{"usr/local/#"}, local_all, ""},
        {{"usr/local/*"}, local_all, ""},
        {{"usr/local/+"}, {"usr", "usr/local", "usr/local/bin", "usr/local/core",
                           "usr/local/x.o"}, ""},
        {{"#/core"}, {"core", "usr", "usr/core", "usr/local", "usr/local/bin",
                      "usr/local/core", "var"}, ""},
        {{"# \\#/*.o"}, {"core", "usr", "usr/core", "usr/local", "usr/local/bin",
                          "usr/local/bin/tool", "usr/local/core", "var"}, ""},
        {{"\\#/*.o"}, {}, ""},
        {{"usr/local", "nosuch"}, above_local, "nosuch"},
    };
    for (const auto& c : cases) {
        Road road;
        qortest::write_file(road.vol, select_volume());
        auto r = road.restore({}, c.templates);
        const std::string shown = c.templates.front();
        EXPECT_EQ(r.status, 0) << shown << r.err;
        EXPECT_EQ(restored(road.target), c.want) << shown;
        // The warning may come out on standard error or on the console, and either counts. It does
        // not change the exit status, which is 0 even in the case with "nosuch".
        const bool warned = r.err.find("The template nosuch matched nothing.") != std::string::npos ||
                            road.con.text().find("The template nosuch matched nothing.") != std::string::npos;
        EXPECT_EQ(warned, !c.unmatched.empty()) << shown << r.err;
    }
}

TEST(RestoreRoad, ReadingStopsOnceEveryTemplateIsDone) {
    // The damaged record past the selected names is never read: without
    // the early stop the run would end on it.
    Road road;
    // The damaged record follows the last closed directory, behind every name that the template
    // could select.
    qortest::write_file(road.vol, select_volume(stream::encode_record(99, "junk")));
    auto r = road.restore({}, {"usr/local"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(restored(road.target), (std::set<std::string>{"usr", "usr/local"}));
}

TEST(RestoreRoad, TemplateErrorsStopTheRunAtItsStart) {
    Road road;
    qortest::write_file(road.vol, select_volume());
    const std::string empty = road.work / "empty";
    qortest::write_file(empty, "");
    // In "/usr" nothing stands before the slash, which makes the first component empty. A word
    // that starts with "!" names a file to read the templates from, and this file is empty.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr", "A template has an empty component."},
        {"!" + empty, "Nothing could be read from " + empty + "."},
    };
    // Both words run against the same road. That works because neither run may create anything,
    // and the two texts differ, so output of the first cannot satisfy the check of the second.
    for (const auto& [word, text] : cases) {
        auto r = road.restore({}, {word});
        EXPECT_NE(r.status, 0) << word;
        EXPECT_NE(road.con.text().find(text), std::string::npos) << word;
        EXPECT_TRUE(fs::is_empty(road.target)) << word;
    }
}

TEST(RestoreRoad, CollisionRulesDecideWhichCopyStays) {
    // The volume's file "f" holds one byte and was modified at 1000.
    const std::string vol = tree_volume({"tree/", "f", "-"});
    struct Case {
        std::vector<std::string> switches;
        std::string disk;  // the file on disk before the second restore
        time_t disk_mtime;
        bool replaced;
    };
    const Case cases[] = {
        {{}, "old", 5000, true},                                  // replace is the default
        {{"-collision", "skip"}, "old", 500, false},
        {{"-collision", "newer"}, "old", 500, true},              // the stored copy is newer
        {{"-collision", "newer"}, "old", 5000, false},            // the disk copy is newer
        {{"-collision", "newer"}, "old", 1000, false},            // as old and not smaller
        {{"-collision", "newer"}, "", 1000, true},                // as old and larger
        {{"-collision", "large"}, "", 5000, true},                // larger, whatever its age
        {{"-collision", "large"}, "longer", 500, false},
    };
    for (const auto& c : cases) {
        Road road;
        qortest::write_file(road.vol, vol);
        // The first restore creates the tree; only the second one, with the switches of the case,
        // meets a copy on disk.
        ASSERT_EQ(road.restore({}).status, 0);
        const std::string f = road.target + "/tree/f";
        qortest::write_file(f, c.disk);
        timespec ts[2] = {{c.disk_mtime, 0}, {c.disk_mtime, 0}};
        // Set after the write, because writing gives the file the current time. With equal times
        // the size decides: an empty file dated 1000 is replaced by the stored byte, while the
        // three bytes of "old" stay.
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
        auto r = road.restore(c.switches);
        const std::string shown = ::testing::PrintToString(c.switches) + " " + c.disk + " " + std::to_string(c.disk_mtime);
        EXPECT_EQ(r.status, 0) << shown << r.err;
        EXPECT_EQ(qortest::read_file(f), c.replaced ? "f" : c.disk) << shown;
    }
}

namespace {

// A file entry with its size and modification time of its own.
std::string dated_file(const std::string& name, const std::string& data, std::uint32_t mtime) {
    std::string s = stream::encode_status(status(stream::ent_regular, 0100644, static_cast<std::int32_t>(data.size()), mtime)) +
                    stream::encode_name(name) + stream::encode_empty(stream::rec_start_of_block);
    for (std::size_t at = 0; at < data.size(); at += 16384) {
        const std::string piece = data.substr(at, 16384);
        s += stream::encode_data_header({static_cast<std::int32_t>(at), static_cast<std::int32_t>(piece.size()), 0}) + piece;
    }
    return s + stream::encode_empty(stream::rec_end_of_block);
}

// Wraps the entries in one directory "tree". The tail comes after that directory is closed and
// before the end of the dump.
std::string dated_volume(const std::string& entries, const std::string& tail = {}) {
    return stream::encode_record(stream::rec_start_of_dump, std::string(148, '\0')) +
           stream::encode_status(status(stream::ent_directory, 040755, 0, 1000)) + stream::encode_name("tree") +
           stream::encode_empty(stream::rec_start_of_block) + entries + stream::encode_empty(stream::rec_end_of_block) +
           tail + stream::encode_empty(stream::rec_end_of_dump);
}

}  // namespace

TEST(RestoreRoad, SizeTimeAndFileRangeFilters) {
    using Set = std::set<std::string>;
    // The first days of 1990 and 2010 in UTC. Both are ten years from the date in the filters, so
    // the time zone cannot change a result, and 01/01 reads the same with day or month first.
    constexpr std::uint32_t y1990 = 631152000, y2010 = 1262304000;
    // Names in volume order; "new" was modified in 2010, the rest in 1990.
    const std::string entries = dated_file("a", std::string(10, 'a'), y1990) +
                                dated_file("b", std::string(100, 'b'), y1990) +
                                dated_file("c", std::string(101, 'c'), y1990) + dated_file("new", "n", y2010);
    // Past the end of a file range nothing is read: the damaged record
    // behind the names would otherwise end the run with errors.
    const std::string junk = stream::encode_record(99, "junk");
    struct Case {
        std::vector<std::string> switches;
        // "tree" is expected in every case although its time is 1000 and its size 0: the filters
        // pick files, not the directory that holds them. In a file range the names given are left
        // out themselves, so from tree/a to tree/c only tree/b remains.
        Set want;
        std::string tail;
    } cases[] = {
        {{"-filesize", "Max", "100"}, {"tree", "tree/a", "tree/b", "tree/new"}, ""},
        {{"-filesize", "min", "100", "Max", "100"}, {"tree", "tree/b"}, ""},
        {{"-lastmodify", "gt", "01/01/2000"}, {"tree", "tree/new"}, ""},
        {{"-lastmodify", "lt", "01/01/2000"}, {"tree", "tree/a", "tree/b", "tree/c"}, ""},
        {{"-filerange", "startbyte", "tree/a", "endbyte", "tree/c"}, {"tree", "tree/b"}, junk},
        {{"-filerange", "startbyte", "tree/b"}, {"tree", "tree/c", "tree/new"}, ""},
    };
    for (const auto& c : cases) {
        Road road;
        qortest::write_file(road.vol, dated_volume(entries, c.tail));
        auto r = road.restore(c.switches);
        const std::string shown = ::testing::PrintToString(c.switches);
        EXPECT_EQ(r.status, 0) << shown << road.con.text();
        EXPECT_EQ(restored(road.target), c.want) << shown;
    }
}

TEST(RestoreRoad, ByteRangeRestoresOnlyThoseBytes) {
    std::string data(70000, '\0');
    // The letters repeat every 26 bytes, which does not divide the piece size: 16384 leaves a
    // remainder of 4. A piece written at the wrong offset therefore shows as wrong letters.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 26);
    struct Case {
        std::vector<std::string> range;
        // A start byte makes the end byte part of the range, while an end byte alone is left out.
        // 40000 to 50000 thus restores 10001 bytes, and 100 alone restores bytes 0 to 99.
        std::size_t from, to;  // the bytes restored, [from, to)
    } cases[] = {
        {{"startbyte", "40000", "endbyte", "50000"}, 40000, 50001},  // the end byte itself included
        {{"endbyte", "100"}, 0, 100},                                // the bytes before the end byte
        {{"startbyte", "65000"}, 65000, 70000},
    };
    for (const auto& c : cases) {
        Road road;
        qortest::write_file(road.vol, dated_volume(dated_file("f", data, 1000)));
        std::vector<std::string> sw = {"-byterange"};
        sw.insert(sw.end(), c.range.begin(), c.range.end());
        auto r = road.restore(sw);
        const std::string shown = ::testing::PrintToString(c.range);
        EXPECT_EQ(r.status, 0) << shown << road.con.text();
        const std::string f = road.target + "/tree/f";
        const std::string got = qortest::read_file(f);
        // The bytes keep their original offsets: zeros stand before the range, and the file ends
        // where the range ends and is not filled up to 70000.
        EXPECT_TRUE(got == std::string(c.from, '\0') + data.substr(c.from, c.to - c.from)) << shown << " " << got.size();
        struct stat sb {};
        ASSERT_EQ(stat(f.c_str(), &sb), 0);
        // What lies before the range is a hole, not written zeros.
        if (c.from >= 32768) {
            // st_blocks counts units of 512 bytes. With 4096-byte blocks, the bytes from 40000 to
            // 50000 take up 16384 bytes on disk, well below the 40000 that written zeros would
            // need.
            EXPECT_LT(static_cast<std::size_t>(sb.st_blocks) * 512, c.from) << shown;
        }
    }
}

TEST(RestoreRoad, ConfirmAsksBeforeEachReplacement) {
    Road road;
    qortest::write_file(road.vol, dated_volume(dated_file("f", "stored f", 1000) + dated_file("g", "stored g", 1000)));
    ASSERT_EQ(road.restore({}).status, 0);
    // Both files differ from the stored copies, so the contents afterwards tell which answer was
    // applied to which file.
    qortest::write_file(road.target + "/tree/f", "disk f");
    qortest::write_file(road.target + "/tree/g", "disk g");
    qortest::InstallDir texts;
    const std::string f = road.target + "/tree/f", g = road.target + "/tree/g";
    // An answer that is neither word is asked again.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {qortest::catalogue_text(texts, 4605, {f}), "maybe"},
        {qortest::catalogue_text(texts, 4605, {f}), "y"},
        {qortest::catalogue_text(texts, 4605, {g}), "n"},
    };
    const qortest::RunResult r = road.answered_restore({"-confirm"}, steps);
    const std::string out = road.con.text();
    EXPECT_EQ(r.status, 0) << out;
    EXPECT_EQ(qortest::read_file(f), "stored f");
    EXPECT_EQ(qortest::read_file(g), "disk g");
    // The file that was kept is reported by message 4 with its path, so a refusal leaves a trace
    // for the operator.
    EXPECT_NE(out.find(qortest::catalogue_text(texts, 4, {g})), std::string::npos) << out;
}

TEST(RestoreRoad, ConfirmAsksOnlyWhereTheCollisionRuleWouldReplace) {
    Road road;
    qortest::write_file(road.vol, dated_volume(dated_file("f", "stored f", 1000) + dated_file("g", "stored g", 1000)));
    ASSERT_EQ(road.restore({}).status, 0);
    const std::string f = road.target + "/tree/f", g = road.target + "/tree/g";
    // The stored copy has 8 bytes against 5 here, so the rule would replace the file and the
    // question must come.
    qortest::write_file(f, "short");             // the stored copy is larger: asked
    // With 18 bytes this copy is larger than the stored one. The rule has already decided to keep
    // it, and a question would only offer a choice that the rule rules out.
    qortest::write_file(g, "longer than stored");  // kept without a question
    qortest::InstallDir texts;
    const qortest::RunResult r =
        road.answered_restore({"-collision", "large", "-confirm"}, {{qortest::catalogue_text(texts, 4605, {f}), "y"}});
    const std::string out = road.con.text();
    EXPECT_EQ(r.status, 0) << out;
    EXPECT_EQ(qortest::read_file(f), "stored f");
    EXPECT_EQ(qortest::read_file(g), "longer than stored");
    EXPECT_EQ(out.find(qortest::catalogue_text(texts, 4605, {g})), std::string::npos) << out;
    const std::string asked = qortest::catalogue_text(texts, 4605, {f});
    // Looks for the question again from just behind the start of its first showing, and must find
    // nothing.
    EXPECT_EQ(out.find(asked, out.find(asked) + 1), std::string::npos) << "asked once: " << out;
}

TEST(RestoreRoad, FlatPutsEveryEntryIntoTheTarget) {
    Road road;
    qortest::write_file(road.vol, select_volume());
    auto r = road.restore({"-flat"}, {"usr/local/#"});
    EXPECT_EQ(r.status, 0) << road.con.text();
    // The directory bin is missing from the result: only files are placed, under their last name
    // component. The template selects a single "core", so no two files compete for one name here.
    EXPECT_EQ(restored(road.target), (std::set<std::string>{"tool", "tool.o", "core", "x.o"}));
    EXPECT_EQ(qortest::read_file(road.target + "/tool"), "tool");
}

// After damaged input the directory of the names found next is not known:
// the operator keeps the one open, names another below the target, or ends
// the restore there.
TEST(RestoreRoad, TheOperatorChoosesTheDirectoryAfterDamagedInput) {
    using Set = std::set<std::string>;
    std::string s = stream::encode_record(stream::rec_start_of_dump, std::string(148, '\0'));
    s += stream::encode_status(status(stream::ent_directory, 040755, 0, 2000)) + stream::encode_name("tree") +
         stream::encode_empty(stream::rec_start_of_block);
    // The damaged record lies between "a" and "b" while "tree" is open, so "b" is the first name
    // found after the damage and the one the question mentions.
    s += file("a", 0644, "a") + stream::encode_record(99, "junk") + file("b", 0644, "b") + file("c", 0644, "c");
    s += stream::encode_empty(stream::rec_end_of_block) + stream::encode_empty(stream::rec_end_of_dump);
    qortest::InstallDir texts;
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // after RETRY to the damage question
        Set want;
    } cases[] = {
        {"yes", {"YES"}, {"tree", "tree/a", "tree/b", "tree/c", "other"}},
        {"no", {"NO", "/etc", "nosuch", "other"}, {"tree", "tree/a", "other", "other/b", "other/c"}},
        {"quit", {"QUIT"}, {"tree", "tree/a", "other"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        qortest::write_file(road.vol, s);
        // Made before the run so that it can be named as an answer, which is why it appears in the
        // expected set of every case.
        fs::create_directory(road.target + "/other");
        // Every question in turn, each answered once it is shown.
        std::vector<std::pair<std::string, std::string>> steps = {
            {qortest::catalogue_text(texts, 112), "RETRY"},
            {qortest::catalogue_text(texts, 139, {road.target + "/tree", "b"}), c.answers[0]}};
        // Only the case "no" has further answers. "/etc" lies outside the target and "nosuch" does
        // not exist, so each brings the same question again until "other" is accepted; "c" then
        // follows "b" there without a new question.
        for (std::size_t i = 1; i < c.answers.size(); ++i)
            steps.emplace_back(qortest::catalogue_text(texts, 142), c.answers[i]);
        const qortest::RunResult r = road.answered_restore({}, steps);
        const std::string out = road.con.text();
        // Even when the operator keeps the open directory and all names are restored, the damaged
        // record makes the run end with errors.
        EXPECT_EQ(r.status, qor::kExitCompletedWithErrors) << out;
        Set got = restored(road.target);
        std::erase_if(got, [](const std::string& n) { return n.starts_with('?'); });  // the bad-data file
        EXPECT_EQ(got, c.want) << out;
    }
}
