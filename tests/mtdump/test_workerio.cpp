// The operator question of an unreadable block in a real run: the answer
// arrives on the run's queue as the status screens send it; an unattended
// run is never asked and quits the file.
#include "common/kvlout.h"
#include "common/runqueue.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_switches.h"
#include "engine/tapefile.h"
#include "mtdump/workerio.h"
#include "tests/common/runtest.h"
#include "tests/fixture/ipcguard.h"
#include "tests/mtdump/stream_sink.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qor::dump;
namespace f1 = qor::sm1f;
namespace st = qor::stream;

namespace {

// Reading fails with EIO at the file's second 512-byte block.
ssize_t bad_second_block(int fd, void* buf, std::size_t n) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 512 && at < 1024) {
        errno = EIO;
        return -1;
    }
    if (at < 512 && at + static_cast<off_t>(n) > 512) n = static_cast<std::size_t>(512 - at);
    return ::read(fd, buf, n);
}

void quiet_switches(std::uint8_t* s) { f1::screen_size.set(s, 2048); }

TEST(WorkerQuestions, TheOperatorsAnswerDecidesAnUnreadableBlock) {
    struct Case {
        const char* what;
        int job_record;
        const char* answer;  // sent on the queue; null: nobody is asked
        std::size_t dumped;
    };
    const Case cases[] = {
        {"skip", 1, "skip", 1536},
        {"quit", 1, "Q", 512},
        {"an unattended run quits", 0, nullptr, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qortest::InstallDir inst;
        qortest::load_catalogue();
        qortest::TempDir dir("qorworkerio");
        qortest::write_file(dir / "f", std::string(1536, 'f'));
        const int run = getpid() * 10 + 3;
        qor::dump::RunObjectsGuard guard;
        qor::set_output_flavour(dump_output_flavour());
        kvlgetallocsm(run, quiet_switches);
        f1::disk_error_action.set(sm1, 2);
        f1::job_record.set(sm1, c.job_record);
        f1::run_state.set(sm1, 7);
        kvlinitmq(run);
        use_dump_answers();
        qortest::Children kids;
        if (c.answer) {
            const std::string text = std::to_string(getpid() + 1) + " " + c.answer;
            kids.spawn([text] {
                reply_msg(qor::kOperatorAnswerType, text);
                return 0;
            });
        }
        int fd = ::open((dir / "f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct stat s;
        ASSERT_EQ(::fstat(fd, &s), 0);
        BuildOptions o;
        o.disk_rule = DiskRule::ask;
        o.read_fn = bad_second_block;
        qortest::StreamSink sink;
        KvlReporter rep;
        RecordBuilder b(o, sink, rep);
        std::int64_t size = 1536;
        b.add_data(fd, dir / "f", size, s);
        ::close(fd);
        EXPECT_EQ(size, static_cast<std::int64_t>(c.dumped));
        EXPECT_EQ(f1::run_state.get(sm1), c.answer ? 0 : 7);  // the state change after a question
    }
}

}  // namespace

namespace {

TEST(WorkerQuestions, ContinueOrQuit) {
    struct Case {
        const char* what;
        int job_record;
        std::vector<std::string> answers;
        int want;
    };
    const Case cases[] = {
        {"continue by a leading part", 1, {"n"}, 1},
        {"YES goes on too", 1, {"yes"}, 1},
        {"quit", 1, {"Q"}, 0},
        {"other answers are asked again", 1, {"maybe", "quit"}, 0},
        {"an unattended run quits", 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qortest::InstallDir inst;
        qortest::load_catalogue();
        const int run = getpid() * 10 + 4;
        qor::dump::RunObjectsGuard guard;
        qor::set_output_flavour(dump_output_flavour());
        kvlgetallocsm(run, quiet_switches);
        f1::job_record.set(sm1, c.job_record);
        kvlinitmq(run);
        use_dump_answers();
        qortest::Children kids;
        for (const auto& a : c.answers) {
            const std::string text = std::to_string(getpid() + 1) + " " + a;
            kids.wait(kids.spawn([text] {
                reply_msg(qor::kOperatorAnswerType, text);
                return 0;
            }));
        }
        EXPECT_EQ(cont_or_quit(198, 216, 343, "/dev/nst0"), c.want);
    }
}

}  // namespace
