// qor-test-class: slow
// The system's TCP services under xinetd on loopback serve each connection
// with the rights of the user at the other end: an unprivileged user (uid
// 65534) gets no more through them than on the host itself, and root is
// served as before.  The "outside" files are root's, in the test's own
// directory, where uid 65534 cannot reach.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/fileio.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/rio.h"
#include "common/runobjects.h"
#include "common/runqueue.h"
#include "common/services.h"
#include "db/client.h"
#include "db/records_fields.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/tree.h"
#include "tests/fixture/xinetd.h"

namespace fs = std::filesystem;
namespace rio = qor::rio;

namespace {

constexpr uid_t kNobody = 65534;

// Runs `body` in a child with uid and gid 65534 and no other groups, or as
// root when `root`: its exit status.
int as_user(bool root, const std::function<int()>& body) {
    return root ? qortest::as_user(0, 0, {}, body) : qortest::as_user(kNobody, kNobody, {}, body);
}

// An installed program run as uid 65534 (through setpriv) or as root.
qortest::RunResult run_as(bool root, const std::string& program, std::vector<std::string> args,
                          const qortest::RunOptions& o) {
    if (root) return qortest::run(program, args, o);
    std::vector<std::string> a{"--reuid=65534", "--regid=65534", "--clear-groups", "--", program};
    a.insert(a.end(), args.begin(), args.end());
    return qortest::run("/usr/bin/setpriv", a, o);
}

// The test's directory, which every user can traverse, holding root's
// private files: a 0700 directory with a 0600 file and a volume, a 0700
// "home", a root file in a directory others cannot write, and a tree any
// user may read.
struct Outside {
    qortest::TempDir work{"qorrights"};
    std::string private_dir = work / "private", secret = private_dir + "/secret", home = work / "home",
                fixed = work / "fixed", src = work / "src";
    Outside() {
        chmod(work.path().c_str(), 0755);
        for (const std::string& d : {private_dir, home}) {
            fs::create_directory(d);
            chmod(d.c_str(), 0700);
        }
        qortest::write_file(secret, "root's own");
        chmod(secret.c_str(), 0600);
        qortest::write_file(fixed, "as root left it");
        chmod(fixed.c_str(), 0644);
        qortest::make_dirs(src + "/a");
        qortest::write_file(src + "/a/f", "tree data");
        for (const std::string& p : {src, src + "/a"}) chmod(p.c_str(), 0755);
        chmod((src + "/a/f").c_str(), 0644);
    }
};

struct Agent {
    qortest::InstallDir inst;
    Outside out;
    std::unique_ptr<qortest::Xinetd> xinetd;
    Agent() {
        inst.open_to_every_user();
        xinetd = std::make_unique<qortest::Xinetd>(inst, std::vector<qortest::XinetdService>{{"rqorio", "", {}, {}}});
        get_path(kvlDir);
    }
    std::string log() { return qortest::read_file(inst / "log/backup.log"); }
};

}  // namespace

// Every attack of an unprivileged user through the agent fails with that
// user's own EACCES and leaves root's files as they were; root still does
// each of them.
TEST(ServiceRights, TheAgentActsWithTheConnectedUsersRights) {
    Agent h;
    const std::string relative = "qorrights-" + std::to_string(getpid());
    struct Row {
        const char* what;
        std::function<int()> attack;             // 0 when the agent did it
        std::function<bool()> untouched;         // root's files as they were
    };
    const Row rows[] = {
        {"create and write a file in a root-only directory",
         [&] {
             const int s = remoteOpen("localhost", (h.out.private_dir + "/new").c_str(), kOpenNew, 5);
             if (s < 0) return 1;
             const bool wrote = remoteWrite(s, "x", 1) == 1;
             return remoteClose(s) == 1 && wrote ? 0 : 2;
         },
         [&] { return !fs::exists(h.out.private_dir + "/new"); }},
        {"read a root-only file",
         [&] {
             const int s = remoteOpen("localhost", h.out.secret.c_str(), kOpenAppend, rio::kAccessRead);
             if (s < 0) return 1;
             char b[32] = {};
             const int n = remoteRead(s, b, sizeof b);
             (void)remoteClose(s);
             return n > 0 && std::string(b, static_cast<std::size_t>(n)) == "root's own" ? 0 : 2;
         },
         [] { return true; }},
        {"remove a root-owned file",
         [&] {
             const int c = strt_rkvlio("localhost");
             if (c < 0) return 3;
             const int r = rfileOp(c, rio::file_remove, h.out.fixed);
             (void)kill_rkvlio(c);
             return r == 1 ? 0 : 1;
         },
         [&] { return qortest::read_file(h.out.fixed) == "as root left it"; }},
        {"make a 0777 directory in root's home",
         [&] { return remoteMkdir("localhost", (h.out.home + "/open").c_str(), 0777) == 0 ? 0 : 1; },
         [&] { return !fs::exists(h.out.home + "/open"); }},
        {"a relative path, which lands in /",
         [&] {
             const int s = remoteOpen("localhost", relative.c_str(), kOpenNew, 5);
             if (s < 0) return 1;
             (void)remoteClose(s);
             return 0;
         },
         // Taken back at once should the agent have made it after all.
         [&] { return !fs::exists("/" + relative) || !fs::remove("/" + relative); }},
    };
    rio::set_reports(false);
    for (const Row& r : rows) {
        EXPECT_EQ(as_user(false, r.attack), 1) << r.what;
        EXPECT_TRUE(r.untouched()) << r.what;
    }
    // Root: every row but the relative path, which would write in the real /.
    for (const Row& r : rows) {
        if (std::string_view(r.what).starts_with("a relative")) continue;
        EXPECT_EQ(as_user(true, r.attack), 0) << r.what;
    }
    rio::set_reports(true);
    EXPECT_EQ(qortest::read_file(h.out.private_dir + "/new"), "x");
    EXPECT_FALSE(fs::exists(h.out.fixed));
    struct stat st {};
    ASSERT_EQ(stat((h.out.home + "/open").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// A client that sends its request and closes at once leaves an orphaned
// socket, which names no user: it is refused, not served as root, and the
// refusal is in the agent's log.
TEST(ServiceRights, AClientThatClosesAtOnceIsRefused) {
    Agent h;
    const std::string target = h.out.private_dir + "/orphan";
    const int rc = as_user(false, [&] {
        int s = -1;
        if (qor::connect_service("localhost", "rqorio", h.inst.path(), s) != 0) return 2;
        std::string req(8, '\0');
        qor::layout::put_bei32(req.data(), static_cast<std::int32_t>(rio::file_create));
        qor::layout::put_bei32(req.data() + 4, static_cast<std::int32_t>(target.size()));
        req += target;
        req.append(4, '\0');
        qor::layout::put_bei32(req.data() + req.size() - 4, rio::kAccessWrite);
        const bool sent = write(s, req.data(), req.size()) == static_cast<ssize_t>(req.size());
        close(s);
        return sent ? 0 : 3;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(qortest::soon([&] { return h.log().find("refused: the peer's socket is closed") != std::string::npos; }))
        << h.log();
    EXPECT_FALSE(fs::exists(target));
}

namespace {

// The device servers of this host under xinetd, for runs of the same
// install directory.
struct Devices {
    qortest::EngineInstall e;
    Outside out;
    std::unique_ptr<qortest::Xinetd> xinetd;
    std::string volume = out.private_dir + "/root.vol";
    Devices() {
        e.inst.open_to_every_user();
        qortest::write_file(e.inst / ".qorvanerc", "omessagedev null\n");
        chmod((e.inst / ".qorvanerc").c_str(), 0644);
        xinetd = std::make_unique<qortest::Xinetd>(
            e.inst, std::vector<qortest::XinetdService>{{"rqorddev", "", {}, {}}, {"rqorldev", "", {}, {}}});
    }
    qortest::RunResult backup(bool root, const std::string& vol, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"-R", "localhost", "-compress", "none"};
        args.insert(args.end(), more.begin(), more.end());
        args.insert(args.end(), {"-p", out.src, vol});
        return run_as(root, e.inst.program("qorbackup"), args, e.opts());
    }
    std::string logs() {
        return qortest::read_file(e.inst / "log/rqloadsrv.log") + qortest::read_file(e.inst / "log/rqdumpsrv.log");
    }
    qortest::RunResult restore(bool root, const std::string& target) {
        return run_as(root, e.inst.program("qorrestore"), {"-R", "localhost", "-p", target, volume}, e.opts());
    }
};

}  // namespace

// Through the dump device server an unprivileged user cannot make a volume
// in root's directory nor replace a root file with one; through the load
// device server not read root's volume.  Root can do all three.
TEST(ServiceRights, DeviceServersOpenVolumesWithTheUsersRights) {
    Devices h;
    auto r = h.backup(true, h.volume);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string root_volume = qortest::read_file(h.volume);
    const std::string made = h.out.private_dir + "/made.vol";
    const std::string target = h.out.work / "target";
    fs::create_directory(target);
    ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);

    r = h.backup(false, made);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(made));
    r = h.backup(false, h.out.fixed, {"-overwrite"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(qortest::read_file(h.out.fixed), "as root left it");
    r = h.restore(false, target);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(qortest::read_file(h.volume), root_volume);

    // Root, as before.
    r = h.backup(true, h.out.fixed, {"-overwrite"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(qortest::read_file(h.out.fixed), "as root left it");
    r = h.restore(true, target);
    EXPECT_EQ(r.status, 0) << r.out << r.err << h.logs();
    EXPECT_EQ(qortest::read_file(target + "/a/f"), "tree data");
}

// The database server under xinetd: an unprivileged user can neither write
// a record nor delete the administration record; root writes as before.
TEST(ServiceRights, TheDatabaseServerOpensTheDatabaseWithTheUsersRights) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    db.inst.open_to_every_user();
    qortest::Xinetd xinetd(db.inst, {{"qordbserver", "", {}, {}}});
    qortest::write_file(db.inst / "qordbhost", "localhost\n");
    chmod((db.inst / "qordbhost").c_str(), 0644);
    const std::string before = qortest::read_file(db.inst / "db");
    auto write_one = [&] {
        int sock = -1;
        if (kvldb_open_database((db.inst / "db").c_str(), &sock) != 0) return 1;
        auto v = dbtest::volume(7, "EVIL");
        const int w = kvldb_write_record(sock, dbtest::kVolType, dbtest::kVolVersion, v.data(), dbtest::kVolSize);
        (void)kvldb_close(sock);
        return w == 0 ? 0 : 2;
    };
    auto delete_admin = [&] {
        int sock = -1;
        if (kvldb_open_database((db.inst / "db").c_str(), &sock) != 0) return 1;
        namespace a = qor::db::rec::admin;
        std::vector<std::uint8_t> key(4, 0);
        const int d = kvldb_delete_record(sock, a::kType, a::kVersion, a::kIndex, key.data(), 4);
        (void)kvldb_close(sock);
        return d == 0 ? 0 : 2;
    };
    EXPECT_EQ(as_user(false, write_one), 1);
    EXPECT_EQ(as_user(false, delete_admin), 1);
    EXPECT_EQ(qortest::read_file(db.inst / "db"), before);
    EXPECT_EQ(as_user(true, write_one), 0);
}

namespace {

// "Another host": a child in a network namespace of its own, joined to this
// one by a veth pair, on addresses of the benchmarking range picked by the
// test's pid so that concurrent runs do not meet.
class OtherHost {
public:
    OtherHost() {
        const int p = getpid();
        here_if_ = "qr" + std::to_string(p % 1000000) + "a";
        there_if_ = "qr" + std::to_string(p % 1000000) + "b";
        const std::string net = "198.18." + std::to_string((p >> 6) & 255) + ".";
        here = net + std::to_string((p & 63) * 4 + 1);
        there = net + std::to_string((p & 63) * 4 + 2);
        if (pipe(to_) != 0 || pipe(from_) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            close(to_[1]);
            close(from_[0]);
            const char ready = unshare(CLONE_NEWNET) == 0 ? 'r' : 'n';
            (void)!write(from_[1], &ready, 1);
            char job = 0;
            while (read(to_[0], &job, 1) == 1) {
                const char result = static_cast<char>(work_(job, here));
                (void)!write(from_[1], &result, 1);
            }
            _exit(0);
        }
        close(to_[0]);
        close(from_[1]);
        char ready = 0;
        if (read(from_[0], &ready, 1) != 1 || ready != 'r') return;
        const std::string pid = std::to_string(child_);
        ok_ = sh("ip link add " + here_if_ + " type veth peer name " + there_if_ + " netns " + pid) &&
              sh("ip addr add " + here + "/30 dev " + here_if_) && sh("ip link set " + here_if_ + " up") &&
              sh("nsenter -t " + pid + " -n ip addr add " + there + "/30 dev " + there_if_) &&
              sh("nsenter -t " + pid + " -n ip link set " + there_if_ + " up") &&
              sh("nsenter -t " + pid + " -n ip link set lo up");
    }
    ~OtherHost() {
        (void)sh("ip link del " + here_if_);
        if (child_ > 0) {
            close(to_[1]);
            waitpid(child_, nullptr, 0);
        }
    }
    OtherHost(const OtherHost&) = delete;
    OtherHost& operator=(const OtherHost&) = delete;
    bool ok() const { return ok_; }
    // What the child is to do for job `j`, given the address of this host's
    // end; set before the child is made.
    static inline std::function<int(char, const std::string&)> work_;
    // Job `j` run in the other namespace: its result.
    int run(char j) {
        char r = -1;
        if (write(to_[1], &j, 1) != 1 || read(from_[0], &r, 1) != 1) return -1;
        return r;
    }
    std::string here, there;

private:
    static bool sh(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }
    std::string here_if_, there_if_;
    int to_[2] = {-1, -1}, from_[2] = {-1, -1};
    pid_t child_ = -1;
    bool ok_ = false;
};

// A request of the agent that creates `path`: 1 when it was made, 0 when the
// connection was closed unanswered, 2 when the agent refused the file.
int create_through(int s, const std::string& path) {
    std::string req(8, '\0');
    qor::layout::put_bei32(req.data(), static_cast<std::int32_t>(rio::file_create));
    qor::layout::put_bei32(req.data() + 4, static_cast<std::int32_t>(path.size()));
    req += path;
    req.append(4, '\0');
    qor::layout::put_bei32(req.data() + req.size() - 4, rio::kAccessWrite);
    (void)::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    char b[4];
    if (readn(s, b, 4) != 4) return 0;
    return qor::layout::get_bei32(b) == 1 ? 1 : 2;
}

}  // namespace

// A host named in `trustedhosts` is served only from a reserved port, as
// its root; a connection from an ordinary port is some user of that host,
// whom this host cannot tell, and is refused and logged.
TEST(ServiceRights, AnotherHostIsServedAsRootFromAReservedPortOnly) {
    qortest::InstallDir inst;
    Outside out;
    // The child learns the port from the services file, as clients do.
    OtherHost::work_ = [&](char job, const std::string& address) {
        const std::string path = out.private_dir + (job == 'r' ? "/reserved" : "/ordinary");
        int s = -1;
        if (job == 'r') {
            if (qor::connect_service(address, "rqorio", inst.path(), s) != 0) return 9;
        } else {
            s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(qor::service_port("rqorio", inst.path())));
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 9;
        }
        const int r = create_through(s, path);
        close(s);
        return r;
    };
    OtherHost other;
    if (!other.ok()) GTEST_SKIP() << "no network namespace with a veth pair can be made here";
    qortest::write_file(inst / "trustedhosts", other.there + "\n");
    qortest::Xinetd x(inst, {{"rqorio", "", {}, {}, {}, other.here}});
    EXPECT_EQ(other.run('o'), 0);
    EXPECT_FALSE(fs::exists(out.private_dir + "/ordinary"));
    EXPECT_TRUE(qortest::soon([&] {
        return qortest::read_file(inst / "log/backup.log").find("connection from " + other.there) != std::string::npos;
    })) << qortest::read_file(inst / "log/backup.log");
    EXPECT_EQ(other.run('r'), 1);
    struct stat st {};
    ASSERT_EQ(stat((out.private_dir + "/reserved").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// A device host that does not serve this one: the run says "refused by
// HOST" and ends with 255, and each server's own log names the refusal.
TEST(ServiceRights, ARefusedRemoteDeviceRunSaysSoAndEndsWith255) {
    Devices h;
    qortest::write_file(h.e.inst / "trustedhosts", "192.0.2.7\n");
    const std::string made = h.out.work / "made.vol";
    auto r = h.backup(true, made);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("refused by localhost"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(made));
    EXPECT_NE(qortest::read_file(h.e.inst / "log/rqdumpsrv.log").find("refused: the host is not trusted"),
              std::string::npos);
    const std::string target = h.out.work / "target";
    fs::create_directory(target);
    r = h.restore(true, target);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("refused by localhost"), std::string::npos) << r.out << r.err;
    EXPECT_NE(qortest::read_file(h.e.inst / "log/rqloadsrv.log").find("refused: the host is not trusted"),
              std::string::npos);
}

namespace {

// A run of root's as the job monitor reaches it: a process of the install
// directory's programs, and the run's queue with its registry, made as a
// run makes them.
struct RootRun {
    qortest::RunId id;
    pid_t engine = -1;
    int queue = -1;
    std::thread answering;
    RootRun(const qortest::InstallDir& inst, int k) : id(k) {
        const std::string program = inst / "skedd";
        unlink(program.c_str());
        fs::copy_file("/bin/sleep", program);
        engine = fork();
        if (engine == 0) {
            execl(program.c_str(), "skedd", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        EXPECT_TRUE(qortest::soon([&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(engine) + "/exe", ec) == program;
        }));
        const auto made = qor::ipc::create_queue(id.id, 1);
        queue = made.id;
        std::string words(4 * qor::kRestoreRegistryWords, '\0');
        qor::layout::put_i32(words.data() + 4 * qor::regw::queue_key, made.key);
        qortest::write_file(qor::registry_path(id.id), words);
        // The engine's side of an operator answer: "answer " and the text.
        answering = std::thread([this] {
            struct {
                long type;
                char text[2048];
            } m;
            for (;;) {
                const ssize_t r = msgrcv(queue, &m, sizeof m.text, qor::kOperatorAnswerType, MSG_NOERROR | IPC_NOWAIT);
                if (r < 0 && (errno == EIDRM || errno == EINVAL)) return;
                if (r < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                const std::string text(m.text);
                m.type = std::stol(text);
                const std::string reply = "answer " + text.substr(text.find(' ') + 1);
                std::snprintf(m.text, sizeof m.text, "%s", reply.c_str());
                (void)msgsnd(queue, &m, reply.size() + 1, 0);
            }
        });
    }
    ~RootRun() {
        msgctl(queue, IPC_RMID, nullptr);
        answering.join();
        if (engine > 0) {
            kill(engine, SIGKILL);
            waitpid(engine, nullptr, 0);
        }
    }
    bool running() const { return kill(engine, 0) == 0 && waitpid(engine, nullptr, WNOHANG) == 0; }
};

// An operator answer through the agent: the run's reply, or "<none>".
std::string answer_through(std::int32_t run, const std::string& text) {
    const int c = strt_rkvlio("localhost");
    if (c < 0) return "<none>";
    std::string req(12, '\0');
    qor::layout::put_bei32(req.data(), static_cast<std::int32_t>(rio::operator_answer));
    qor::layout::put_bei32(req.data() + 4, run);
    qor::layout::put_bei32(req.data() + 8, static_cast<std::int32_t>(text.size()));
    req += text;
    std::string got = "<none>";
    char n[4];
    if (write(c, req.data(), req.size()) == static_cast<ssize_t>(req.size()) && readn(c, n, 4) == 4) {
        got.assign(static_cast<std::size_t>(std::max(qor::layout::get_bei32(n), 0)), '\0');
        if (readn(c, got.data(), static_cast<std::int32_t>(got.size())) != static_cast<std::int32_t>(got.size()))
            got = "<none>";
    }
    (void)kill_rkvlio(c);
    return got;
}

std::int32_t generic_through(std::uint32_t code, std::initializer_list<std::int32_t> words) {
    const int c = strt_rkvlio("localhost");
    if (c < 0) return -100;
    std::string payload;
    for (std::int32_t w : words) {
        char b[4];
        qor::layout::put_bei32(b, w);
        payload.append(b, 4);
    }
    rio::GenericReply r;
    (void)remoteGenericRequest(c, code, payload, r);
    (void)kill_rkvlio(c);
    return r.status;
}

}  // namespace

// The job monitor's Abort and Respond go through the agent: a member of the
// install directory's group (uid 65534 by its passwd group) may answer and
// stop root's run; a user outside the group may do neither; anyone may
// wake the scheduler, which is served as root for that request alone.
// Other signals reach only the user's own processes.
TEST(ServiceRights, TheInstallGroupsMembersAnswerAndStopRuns) {
    for (const bool member : {false, true}) {
        SCOPED_TRACE(member ? "a member of the install directory's group" : "a user outside it");
        Agent h;
        ASSERT_EQ(chown(h.inst.path().c_str(), 0, member ? kNobody : 1), 0);
        RootRun run(h.inst, 5);
        const std::int32_t engine = run.engine, id = run.id.id;
        auto nobody = [](const std::function<int()>& body) { return qortest::as_user(kNobody, kNobody, {kNobody}, body); };
        rio::set_reports(false);
        EXPECT_EQ(nobody([&] { return answer_through(id, "GO") == "answer GO" ? 0 : 1; }), member ? 0 : 1);
        EXPECT_EQ(nobody([&] { return generic_through(rio::gen_signal, {engine, SIGUSR1}) == 0 ? 0 : 1; }), 1);
        EXPECT_TRUE(run.running());
        EXPECT_EQ(nobody([&] { return generic_through(rio::gen_hangup, {engine}) == 0 ? 0 : 1; }), 0);
        int st = 0;
        ASSERT_EQ(waitpid(engine, &st, 0), engine);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP);
        // A second "run" for the stop.
        run.engine = -1;
        RootRun stopped(h.inst, 6);
        const std::int32_t other = stopped.engine;
        EXPECT_EQ(nobody([&] { return generic_through(rio::gen_signal, {other, SIGTERM}) == 0 ? 0 : 1; }), member ? 0 : 1);
        if (member) {
            ASSERT_EQ(waitpid(other, &st, 0), other);
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
            stopped.engine = -1;
        } else {
            EXPECT_TRUE(stopped.running());
        }
        rio::set_reports(true);
    }
}

// A user whose run cannot write the log (root's, in a folder only root may
// write) is told so once at its start; the run itself goes on and ends as
// it would.  Root's run says nothing of the kind.
TEST(ServiceRights, AUsersRunThatCannotWriteTheLogSaysSoOnce) {
    qortest::EngineInstall e;
    e.inst.open_to_every_user();
    Outside out;
    const std::string target = out.work / "target";
    fs::create_directory(target);
    ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
    chmod((e.inst / "log").c_str(), 0755);
    const std::string warning =
        qortest::catalogue_text(e.inst, 3304, {e.inst / "log/backup.log", std::strerror(EACCES)});
    for (const bool root : {false, true}) {
        SCOPED_TRACE(root ? "root" : "uid 65534");
        auto r = run_as(root, e.inst.program("qorbackup"),
                        {"-omessagedev", "null", "-p", out.src, target + (root ? "/root.vol" : "/user.vol")},
                        e.opts());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::size_t at = r.err.find(warning);
        if (root) {
            EXPECT_EQ(at, std::string::npos) << r.err;
        } else {
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;
        }
    }
}
