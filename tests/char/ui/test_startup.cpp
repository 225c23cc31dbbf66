// The start-up's command line and database host file.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "char/ui/mainscrn.h"
#include "common/rio.h"
#include "char/widgets/widgets.h"
#include "common/catalog.h"
#include "common/paths.h"
#include "tests/w/wtest.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/xinetd.h"

namespace {

using qor::ui::read_switches;

TEST(Startup, CommandLine) {
    // -I first hides everything after it; elsewhere it is just ignored.
    auto s = read_switches({"-I", "-debug", "-edithelp"});
    EXPECT_TRUE(s.indexes_only);
    EXPECT_FALSE(s.debug_wait);
    EXPECT_FALSE(s.edithelp);
    s = read_switches({"x", "-I", "-debug"});
    EXPECT_FALSE(s.indexes_only);
    EXPECT_TRUE(s.debug_wait);

    // Key files: a name must follow and fit 39 characters.
    const struct {
        // Rows hold the words given and the two names expected; an empty string means that no name
        // was taken.
        std::vector<std::string> args;
        std::string replay, trace;
    } files[] = {
        {{"-in", "keys", "-out", "trace"}, "keys", "trace"},
        {{"-out", "t", "-in"}, "", "t"},
        {{"-in", std::string(39, 'k')}, std::string(39, 'k'), ""},
        {{"-in", std::string(40, 'k')}, "", ""},
    };
    // A trailing -in leaves replay empty without disturbing the -out before it. A name of 39
    // characters is kept whole, while one of 40 is dropped entirely, not cut.
    for (const auto& c : files) {
        s = read_switches(c.args);
        EXPECT_EQ(s.replay, c.replay) << c.args[0];
        EXPECT_EQ(s.trace, c.trace) << c.args[0];
    }
    // The word debug without a dash counts as the first argument: alone it gives 1, a number after
    // it replaces that value, and in second place it leaves 0.
    EXPECT_EQ(read_switches({"debug"}).debugval, 1);
    EXPECT_EQ(read_switches({"debug", "3"}).debugval, 3);
    EXPECT_EQ(read_switches({"x", "debug"}).debugval, 0);
    s = read_switches({"-demo", "-debuglocaldir", "-edithelp"});
    EXPECT_TRUE(s.demo && s.debuglocaldir && s.edithelp);
}

TEST(Startup, DatabaseHost) {
    qortest::TempDir dir("qorhost");
    char host[256] = {};
    // One byte less than the buffer is offered, so the last zero stays as terminator even if the
    // name is cut.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // The size 35 passed below includes the terminating zero, which leaves 34 characters of the
    // name.
    const std::string me = std::string(host).substr(0, 34);
    EXPECT_EQ(qor::ui::kvlGetServer(dir.path(), 35), me);  // no file
    const struct {
        const char* content;
        std::string expected;
    } cases[] = {
        {"", me},
        {" \t\n", me},
        {"\n  dbhost other\n", "dbhost"},
        {"averyveryverylonghostnamethatgoesonandon", "averyveryverylonghostnamethatgoeso"},
    };
    // Blank content falls back to this host's name, and otherwise the first word counts. The
    // 40-character name comes back as its first 34.
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the content is on file
        // before the read; opening it also empties the previous case's file.
        std::ofstream(dir / "qordbhost") << c.content;
        EXPECT_EQ(qor::ui::kvlGetServer(dir.path(), 35), c.expected) << c.content;
    }
    // The file still names a host here, yet a size of zero yields an empty string.
    EXPECT_EQ(qor::ui::kvlGetServer(dir.path(), 0), "");
}

}  // namespace

namespace {

// A listener on a loopback port the system chose.
struct Listener {
    int fd = -1, port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is zero in the address, so bind picks one and getsockname can report it only
        // afterwards. A failing step leaves port at 0, which the test checks.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
};

TEST(Startup, AgentConnectionAndInstallDirectories) {
    qortest::InstallDir inst;
    std::snprintf(kvlDir, sizeof kvlDir, "%s", inst.path().c_str());
    qor::rio::set_reports(false);
    EXPECT_EQ(strt_rkvlio("localhost"), -1);  // no service entry
    Listener agent;
    ASSERT_GT(agent.port, 0);
    qortest::write_file(inst / "services", "rqorio " + std::to_string(agent.port) + "/tcp\n");
    // No accept is needed: the kernel completes the connection in the listen queue. The returned
    // socket belongs to the caller.
    const int s = strt_rkvlio("localhost");
    EXPECT_GE(s, 0);
    if (s >= 0) close(s);
    EXPECT_EQ(strt_rkvlio("no.such.host.invalid"), -1);

    char me[35] = {};
    ASSERT_EQ(kvlGetHostNm(me, sizeof me), 0);
    const auto here = qor::ui::kvlGetMyPath(me);  // get_path: the Qorvane the fixture set
    ASSERT_TRUE(here.has_value());
    EXPECT_EQ(*here, inst.path());
    // Cleared first, so that the EPIPE checked below comes from this call.
    errno = 0;
    EXPECT_FALSE(qor::ui::kvlGetMyPath("no.such.host.invalid").has_value());
    EXPECT_EQ(errno, EPIPE);
    // Another host's install directory comes from its agent.
    unlink((inst / "services").c_str());
    {
        qortest::Xinetd xinetd(inst, {{"rqorio", "", {}, {}}});
        const auto there = qor::ui::kvlGetMyPath("localhost");
        ASSERT_TRUE(there.has_value());
        EXPECT_EQ(*there, inst.path());
    }
    kvlDir[0] = 0;
}

// The time-out armed from a key procedure runs while the loop waits for
// the next key; a cancelled one never does.
TEST(Startup, IdleTimeOut) {
    msguseuiargs();
    auto catalogue = msggetmessages(1, (std::string(QOR_STAGE_DIR) + "/qor_msg").c_str());
    kvlmessages = catalogue.get();
    // The bar's procedure is a lambda without captures, so the flag it reads needs static storage.
    static bool cancel = false;
    for (bool c : {false, true}) {
        cancel = c;
        wtest::Term term;
        ASSERT_EQ(term.status(), 0);
        ASSERT_EQ(kvlWidgetInit(), 0);
        Frame* f = kvlCreateFrame(176, 10, 40, 0, 0, 2);
        BarItemDesc arm{9, nullptr, nullptr, [](Widget*, void*, void*) {
                            qor::ui::kvl_dotout(1);
                            if (cancel) qor::ui::kvl_undotout();
                        },
                        1, 0, 0};
        (void)kvlCreateBar(f, &arm, 1);
        ASSERT_EQ(kvlRealizeWidget(f), 0);
        // Each run starts from the opposite of the result it expects, so a leftover value cannot
        // pass.
        qor::ui::timedout = c ? 1 : 0;
        // The key is queued before the loop starts; reading it runs the bar's procedure, which
        // arms the time-out.
        term.type("\n");
        std::thread closer([&term] {
            sigset_t alarm_only;
            sigemptyset(&alarm_only);
            sigaddset(&alarm_only, SIGALRM);
            // A process-wide signal may go to any thread that does not block it, and here it would
            // not interrupt the main thread's wait for a key.
            pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);  // the alarm is the key loop's
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            term.end_input();
        });
        EXPECT_EQ(kvlMainLoop(), -1);
        // The thread uses term by reference, so it must finish before this pass destroys the
        // terminal.
        closer.join();
        EXPECT_EQ(qor::ui::kvl_chktout(), c ? 0 : 1) << c;
        (void)kvlDestroyWidget(f);
    }
    // The global borrows the catalogue's pointer and is cleared before the catalogue is released
    // at the end of the test.
    kvlmessages = nullptr;
}

}  // namespace
