// Runs handed to another host: the engine the front end starts hands the run
// to the local agent as its proxy, which has the other host's internet
// daemon start the command's remote personality.  The other host is this
// one over loopback, with an install directory of its own.
// qor-test-class: slow
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/layout.h"
#include "common/registry.h"
#include "tests/fixture/console.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/terminal_run.h"
#include "tests/fixture/tree.h"
#include "tests/fixture/xinetd.h"

namespace fs = std::filesystem;

namespace {

using V = std::vector<std::string>;
using qortest::soon;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The other host's install directory served by its internet daemon, and
// this host's, which finds the other host's services by the same ports.
struct OtherHost {
    qortest::InstallDir there;
    qortest::InstallDir here;  // made last: Qorvane names it
    qortest::TempDir work{"qorhand"};
    std::unique_ptr<qortest::Xinetd> xinetd;
    std::string src = work / "src";

    explicit OtherHost(const std::string& backup_server = "") {
        xinetd = std::make_unique<qortest::Xinetd>(
            there, std::vector<qortest::XinetdService>{
                       {"rqorio", "", {}, {}}, {"rqorbackup", backup_server, {}, {}}, {"rqorrestore", "", {}, {}}});
        qortest::write_file(here / "services", qortest::read_file(there / "services"));
        qortest::make_file(src + "/a", 5000);
        qortest::make_file(src + "/d/b", 70000);
        qortest::make_file(src + "/d/e/c", 300);
        qortest::make_symlink("../a", src + "/d/l");
    }
    std::string log(const std::string& name) const { return qortest::read_file(here / ("log/" + name)); }
};

// The contact file of a local run, once its proxy has written it.
std::optional<qor::ContactRecord> contact_of(pid_t run) { return qor::read_contact(run, getuid()); }

bool files_left(pid_t run) {
    for (const char* f : {"/tmp/qorc", "/tmp/qors", "/tmp/qordir."})
        if (access((f + std::to_string(run)).c_str(), F_OK) == 0) return true;
    return false;
}

// A running run's main segment, queue and semaphores, by the keys its
// registry names (the same words in either flavour), to see them go.
struct RunObjects {
    pid_t run;
    std::int32_t words[4] = {-1, -1, -1, -1};
    explicit RunObjects(pid_t r) : run(r) {
        const std::string reg = qortest::read_file("/tmp/qors" + std::to_string(r));
        if (reg.size() >= sizeof words) std::memcpy(words, reg.data(), sizeof words);
    }
    bool known() const { return words[qor::regw::sm1_key] > 0 && words[qor::regw::queue_key] > 0; }
    bool left() const {
        const key_t shm = words[qor::regw::sm1_key], q = words[qor::regw::queue_key], sem = words[qor::regw::sem_key];
        return files_left(run) || (shm > 0 && shmget(shm, 0, 0) >= 0) || (q > 0 && msgget(q, 0) >= 0) ||
               (sem > 0 && semget(sem, 0, 0) >= 0);
    }
};

qortest::RunResult kvlc(const OtherHost& h, pid_t run, V words) {
    words.insert(words.begin(), std::to_string(run));
    qortest::RunOptions o;
    o.timeout = std::chrono::seconds(40);
    return qortest::run(h.here.program("kvlc"), words, o);
}

// The words of a handed-over backup of a tree that fills the first of two
// tapes of the other host, with `devices` as its operator devices.
V two_tape_backup(OtherHost& h, const V& devices, const V& more = {}) {
    qortest::write_file(h.there / "simtape", "/dev/nst0 a.img capacity=131072\n/dev/nst1 b.img\n");
    qortest::make_file(h.src + "/big", 400000);
    V argv = {"qorbackup", "-r", "localhost"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.insert(argv.end(), devices.begin(), devices.end());
    argv.insert(argv.end(), {"-compress", "none", "-p", h.src, "/dev/nst0"});
    return argv;
}

}  // namespace

// While a handed-over run waits for its operator, the local run id reaches
// the engine on the other host; the answer lets it go on, and both ends
// clean up after themselves.
TEST(HandOver, ABackupAndARestoreRunOnTheOtherHostAndAnswerThroughTheLocalRunId) {
    OtherHost h;
    qortest::Console con;
    const std::string vol = h.work / "vol", idx = h.work / "idx", out = h.work / "out";
    qortest::write_file(idx, "an old index\n");
    qortest::make_dirs(out);
    qortest::write_file(out + "/a", "older");
    struct Step {
        std::string program, engine;
        V args;
        std::string asks;
    } steps[] = {
        {"qorbackup", "qorddisk", {"-r", "localhost", "-compress", "none", "-index", idx, "-p", h.src, vol},
         "exists already"},
        {"qorrestore", "qorltape", {"-r", "localhost", "-confirm", "-p", out, vol}, ": YES replaces it"},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.program);
        V argv = {s.program, "-omessagedev", con.arg()};
        argv.insert(argv.end(), s.args.begin(), s.args.end());
        qortest::Children kids;
        const pid_t run = kids.exec_quiet(h.here.program(s.program), argv);
        ASSERT_TRUE(soon([&] { return has(con.text(), s.asks); }, std::chrono::seconds(40))) << con.text();

        // The proxy publishes the engine once the start reply is in.
        ASSERT_TRUE(soon([&] { return contact_of(run).has_value(); }));
        auto c = contact_of(run);
        EXPECT_EQ(c->owner, -1);
        EXPECT_EQ(c->host, "localhost");
        const pid_t remote = c->run_id;
        EXPECT_NE(remote, run);
        const RunObjects there(remote);
        EXPECT_TRUE(there.known());
        EXPECT_EQ(qortest::children_named(remote, s.engine).size(), 1u) << "the other host's front end runs the engine";
        auto status = kvlc(h, run, {"status"});
        EXPECT_EQ(status.status, 0) << status.out << status.err;
        EXPECT_FALSE(status.out.empty());
        auto yes = kvlc(h, run, {"YES"});
        EXPECT_EQ(yes.status, 0) << yes.out << yes.err;

        const int st = kids.wait(run, std::chrono::seconds(60));
        ASSERT_TRUE(WIFEXITED(st)) << con.text();
        EXPECT_EQ(WEXITSTATUS(st), 0) << con.text() << h.log("backup.log") << h.log("restore.log");
        EXPECT_FALSE(files_left(run));
        EXPECT_TRUE(soon([&] { return !there.left(); })) << "the other host's run is gone too";
    }
    EXPECT_NE(qortest::read_file(idx), "an old index\n");
    EXPECT_EQ(qortest::tree_differences(h.src, out, false), std::vector<std::string>{});
    // A verify goes over as the restore it is, and finds what differs.
    qortest::write_file(out + "/d/e/c", "changed");
    for (const auto& [target, status] : {std::pair{h.src, 0}, std::pair{out, 200}}) {
        auto r = qortest::run(h.here.program("qorverify"),
                              {"-r", "localhost", "-omessagedev", "null", "-p", target, vol});
        EXPECT_EQ(r.status, status) << target << "\n" << r.out << r.err << h.log("restore.log");
    }
}

// A handed-over run asks at the terminal it was started from: its mount
// request shows there and is answered there; the interrupt key there stops
// the engine on the other host.
TEST(HandOver, TheLocalTerminalIsTheRemoteRunsConsole) {
    const struct Case {
        const char* name;
        bool answered;
        V devices;  // operator devices of the run
        bool by_kvlc = false;  // answered through the local run id instead
    } cases[] = {
        {"answered", true, {}},
        {"stopped", false, {}},
        // Operator devices that reach no one leave the terminal to answer,
        // and kvlc too.
        {"answered, operator devices null", true, {"-omessagedev", "null"}},
        {"answered by kvlc, operator devices null", true, {"-omessagedev", "null"}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const bool answered = k.answered;
        OtherHost h;
        qortest::TerminalRun t(h.here.program("qorbackup"), two_tape_backup(h, k.devices));
        const pid_t run = t.pid;
        ASSERT_GT(run, 0);
        ASSERT_TRUE(soon([&] { return has(t.text(), "Mount"); }, std::chrono::seconds(40))) << t.text();
        // The command line the other host's run received, as it shows it:
        // the directory once, and no word of the hand-over itself.
        V shown = {"Command line: rqorbackup", "-p", h.src};
        shown.insert(shown.end(), k.devices.begin(), k.devices.end());
        shown.insert(shown.end(), {"-compress", "none", "/dev/nst0"});
        std::string line;
        for (const auto& w : shown) line += (line.empty() ? "" : " ") + w;
        EXPECT_TRUE(has(t.text(), line)) << line << "\n" << t.text();
        // The operator devices' form of the question names the local run.
        if (!k.devices.empty()) {
            EXPECT_TRUE(has(t.text(), "kvlc " + std::to_string(run) + " GO")) << t.text();
        }
        // The proxy publishes the engine once the start reply is in.
        ASSERT_TRUE(soon([&] { return contact_of(run).has_value(); }));
        auto c = contact_of(run);
        const RunObjects there(c->run_id);
        EXPECT_TRUE(there.known());
        if (answered) {
            if (k.by_kvlc) {
                auto go = kvlc(h, run, {"GO", "/dev/nst1"});
                EXPECT_EQ(go.status, 0) << go.out << go.err;
            } else {
                t.type("GO /dev/nst1\n");
            }
            EXPECT_EQ(t.wait(), 0) << t.text();
            EXPECT_TRUE(has(t.text(), "The backup completed.")) << t.text();
            EXPECT_GT(fs::file_size(h.there / "b.img"), 0u);
            if (!k.by_kvlc) {
                // The restore of both volumes is asked for the second at the
                // same terminal, and answered there.
                const std::string out = h.work / "out";
                qortest::make_dirs(out);
                V rargv = {"qorrestore", "-r", "localhost"};
                rargv.insert(rargv.end(), k.devices.begin(), k.devices.end());
                rargv.insert(rargv.end(), {"-p", out, "/dev/nst0"});
                qortest::TerminalRun r(h.here.program("qorrestore"), rargv);
                ASSERT_TRUE(soon([&] { return has(r.text(), "Mount"); }, std::chrono::seconds(40))) << r.text();
                if (!k.devices.empty()) {
                    EXPECT_TRUE(has(r.text(), "kvlc " + std::to_string(r.pid) + " GO")) << r.text();
                }
                r.type("GO /dev/nst1\n");
                EXPECT_EQ(r.wait(), 0) << r.text();
                EXPECT_EQ(qortest::tree_differences(h.src, out, false), std::vector<std::string>{}) << r.text();
                EXPECT_FALSE(files_left(r.pid));
            }
        } else {
            // The interrupt key: the front end passes it on and the proxy
            // has it too; the run there is stopped once and waited for.
            t.type("\x03");
            const int st = t.wait();
            EXPECT_NE(st, 0) << t.text();
            EXPECT_NE(st, -1) << t.text();
            EXPECT_TRUE(has(t.text(), "The backup did not complete.")) << t.text();
            EXPECT_TRUE(has(t.text(), "The run on host localhost ended with status")) << t.text();
        }
        EXPECT_FALSE(files_left(run));
        EXPECT_TRUE(soon([&] { return !there.left(); }));
    }
}

// A question the run has reminded the local terminal of is still answered
// there, whichever way its operator devices take the reminder.
TEST(HandOver, ARemindedQuestionIsStillAnsweredAtTheLocalTerminal) {
    for (const V& devices : {V{}, V{"-omessagedev", "null"}}) {
        SCOPED_TRACE(devices.empty() ? "no operator devices" : "operator devices null");
        OtherHost h;
        qortest::TerminalRun t(h.here.program("qorbackup"), two_tape_backup(h, devices, {"-promptdelay", "1"}));
        const auto questions = [&] {
            const std::string& text = t.text();
            std::size_t n = 0;
            for (auto at = text.find("Mount volume"); at != std::string::npos; at = text.find("Mount volume", at + 1))
                ++n;
            return n;
        };
        ASSERT_TRUE(soon([&] { return questions() >= 2; }, std::chrono::seconds(40))) << t.text();
        t.type("GO /dev/nst1\n");
        EXPECT_EQ(t.wait(), 0) << t.text();
        EXPECT_TRUE(has(t.text(), "The backup completed.")) << t.text();
    }
}

// Another process of the run on the other host shows something at the
// local terminal while a question waits there (here the engine its status,
// on the quit signal): the question is still answered there.
TEST(HandOver, AQuestionIsStillAnsweredAfterTheRunShowedSomethingElse) {
    for (const V& devices : {V{}, V{"-omessagedev", "null"}}) {
        SCOPED_TRACE(devices.empty() ? "no operator devices" : "operator devices null");
        OtherHost h;
        qortest::TerminalRun t(h.here.program("qorbackup"), two_tape_backup(h, devices));
        ASSERT_TRUE(soon([&] { return has(t.text(), "Mount"); }, std::chrono::seconds(40))) << t.text();
        ASSERT_TRUE(soon([&] { return contact_of(t.pid).has_value(); }));
        const auto engines = qortest::children_named(contact_of(t.pid)->run_id, "qorddisk");
        ASSERT_EQ(engines.size(), 1u);
        const std::size_t asked = t.text().size();
        ASSERT_TRUE(soon([&] {
            kill(engines.front(), SIGQUIT);
            return has(t.text().substr(asked), "Backup status at");
        })) << t.text();
        t.type("GO /dev/nst1\n");
        EXPECT_EQ(t.wait(), 0) << t.text();
        EXPECT_TRUE(has(t.text(), "The backup completed.")) << t.text();
    }
}

// With -ignorekill a stop signal does not reach the run on the other host;
// the status key still shows that run's status at the local terminal.
TEST(HandOver, IgnoreKillKeepsTheRemoteRunAndTheStatusKeyShowsIt) {
    OtherHost h;
    qortest::Console con;
    const std::string idx = h.work / "idx";
    qortest::write_file(idx, "an old index\n");
    qortest::TerminalRun t(h.here.program("qorbackup"),
                           {"qorbackup", "-ignorekill", "-r", "localhost", "-omessagedev", con.arg(), "-index", idx,
                            "-p", h.src, h.work / "vol"});
    const pid_t run = t.pid;
    ASSERT_GT(run, 0);
    // The question shows on the run's terminal; the operator device is
    // where the answer may come from.
    ASSERT_TRUE(soon([&] { return has(t.text(), "exists already"); }, std::chrono::seconds(40))) << t.text();
    auto proxy = qortest::children_named(run, "rqorio");
    ASSERT_EQ(proxy.size(), 1u);
    kill(proxy[0], SIGTERM);
    kill(proxy[0], SIGQUIT);
    EXPECT_TRUE(soon([&] { return has(t.text(), "Backup status at"); })) << t.text();
    auto yes = kvlc(h, run, {"YES"});
    EXPECT_EQ(yes.status, 0) << yes.out << yes.err;
    EXPECT_EQ(t.wait(), 0) << t.text();
    EXPECT_TRUE(has(t.text(), "The backup completed.")) << t.text();
}

// The other end going away, or asking its proxy for more than the console,
// ends the local run with an error, never as a run that completed; the
// proxy's files go with it.
TEST(HandOver, ALostOrMisbehavingOtherEndFailsTheLocalRun) {
    qortest::TempDir stubdir("qorstub");
    const std::string keep = stubdir / "keep";
    qortest::write_file(keep, "kept");
    // A request to remove a file of this host: code 12, the path's length, the path.
    std::string remove(12, '\0');
    qor::layout::put_bei32(remove.data(), 12);
    qor::layout::put_bei32(remove.data() + 4, static_cast<std::int32_t>(keep.size()));
    qortest::write_file(stubdir / "remove", remove.substr(0, 8) + keep);
    struct Case {
        std::string name, after_reply, log;
    } cases[] = {
        {"it goes away", "", ""},
        {"it asks for a file of this host", "cat " + stubdir / "remove" + "\nsleep 1\n",
         "request 12 of the remote run refused"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // It reads the start and answers, then does what the case says.
        const std::string stub = stubdir / "rqorbackup";
        qortest::write_file(stub,
                            "#!/bin/sh\nhead -c 48 >/dev/null\nhead -c 40 /dev/zero\n" + c.after_reply + "exit 0\n");
        chmod(stub.c_str(), 0755);
        OtherHost h(stub);
        qortest::Children kids;
        const pid_t run = kids.exec_quiet(h.here.program("qorbackup"), {"qorbackup", "-r", "localhost", "-omessagedev",
                                                                         "null", "-p", h.src, h.work / "v"});
        const int st = kids.wait(run, std::chrono::seconds(40));
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 255);
        const std::string log = h.log("backup.log");
        EXPECT_TRUE(has(log, "The connection to the run on host localhost was lost.")) << log;
        EXPECT_TRUE(has(log, "The backup did not complete.")) << log;
        EXPECT_TRUE(has(log, c.log)) << log;
        EXPECT_FALSE(files_left(run));
        EXPECT_EQ(qortest::read_file(keep), "kept");
    }
}

// What the argument block cannot carry as it is stops the run before
// anything reaches the other host; so does an other host that does not
// trust this one.
TEST(HandOver, WhatCannotBeHandedOverIntactOrToAnUntrustingHostIsRefused) {
    OtherHost h;
    const std::string vol = h.work / "vol";
    struct Case {
        std::string name;
        V templates;
        std::string says;
    } cases[] = {
        {"a comma", {"a,b"}, "The argument \"a,b\" cannot be handed to another host"},
        {"a caret", {"d/^x"}, "The argument \"d/^x\" cannot be handed to another host"},
        {"a leading quote", {"\"a"}, "The argument \"\"a\" cannot be handed to another host"},
        {"the other host trusts nobody here", {}, "refused by localhost"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.templates.empty()) qortest::write_file(h.there / "trustedhosts", "192.0.2.1\n");
        V args = {"-r", "localhost", "-omessagedev", "null", "-p", h.src, vol};
        args.insert(args.end(), c.templates.begin(), c.templates.end());
        auto r = qortest::run(h.here.program("qorbackup"), args);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
        EXPECT_TRUE(has(r.err, "The backup did not complete.")) << r.err;
        EXPECT_FALSE(fs::exists(vol));
    }
    // A personality this host knows no service for.
    qortest::write_file(h.here / "services", "");
    auto r = qortest::run(h.here.program("qorrestore"),
                          {"-r", "localhost", "-omessagedev", "null", "-p", h.work.path(), vol});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "The TCP service of the remote run is not known on this host")) << r.err;
    EXPECT_TRUE(has(r.err, "The restore did not complete.")) << r.err;
}
