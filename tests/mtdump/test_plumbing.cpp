// qor-test-class: slow
#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/registry.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"
#include "tests/common/runtest.h"
#include "tests/fixture/ipcguard.h"
#include "common/sha256.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bs = qor::bufseg;
namespace f1 = qor::sm1f;

namespace {

// 209715200 bytes, the content of 6400 buffers of 32768 bytes, so the drive's buffers are reused
// many times over.
constexpr std::size_t kTotal = 200u << 20;

void switches(std::uint8_t* s) {
    f1::buffer_size.set(s, 32768);
    f1::screen_size.set(s, 2048);
    f1::writer_low_water.set(s, -1);
}

// A worker attaches everything through the registry, as a real one does.
bool attach_worker(int run) {
    // The forked child inherits the parent's registry state, so that is dropped first and the run
    // looked up again by its id. The attach calls stop at the first failure, which the children
    // turn into exit status 3.
    qor::reset_registry();
    qor::set_registry_run(run, false);
    return qor::dump::attach_main() && qor::dump::attach_queue_and_sems() && qor::dump::attach_drive(0, false);
}

// Gives an empty string at the end of input, which then fails the sscanf checks instead of
// crashing.
std::string report_line(FILE* f) {
    char line[256] = {};
    return fgets(line, sizeof line, f) ? std::string(line) : std::string();
}

}  // namespace

// A producer process pushes random bytes through the drive's buffers and a consumer takes them
// out; each hashes what it handles and reports one line through a pipe. The parent makes the
// shared objects, compares the two reports and then checks that removing the run leaves nothing
// behind.
TEST(RunPlumbing, TwoHundredMegabytesPassThroughOneDriveUnchanged) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    const int run = getpid();
    qor::dump::RunObjectsGuard guard;
    kvlgetallocsm(run, switches);
    kvlinitmq(run);
    initshared();
    ps_init(1, 0);
    ps_init(2, 0);
    // The ids are noted now because the checks at the end need them after the objects are gone.
    const int qid = this_process->msgid, sid = this_process->sem_id, id1 = qor::dump::run_objects().main.id(),
              id2 = qor::dump::run_objects().buffers[0].id();

    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    qortest::Children kids;
    // A status server stand-in waits on the queue until the run removes it.
    pid_t status = kids.spawn([&] {
        if (!attach_worker(run)) return 3;
        // The wait is expected to end the process from inside this call when the queue is removed.
        // Returning 0 would mean an ordinary wakeup and fails the EIDRM check below.
        sleepy(qor::dwake::engine);
        return 0;
    });
    pid_t producer = kids.spawn([&] {
        if (!attach_worker(run)) return 3;
        this_process->pwhereto = 1;
        std::mt19937 rng(12345);
        std::vector<std::uint8_t> chunk(100000);
        qor::Sha256 sha;
        std::size_t sent = 0;
        bool marked = false;
        while (sent < kTotal) {
            // Lengths run from 1 to 100000 and are cut to what remains, so chunks end anywhere
            // within a 32768-byte buffer and the larger ones span several.
            int len = static_cast<int>(std::min<std::size_t>(rng() % chunk.size() + 1, kTotal - sent));
            for (int i = 0; i < len; ++i) chunk[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rng());
            sha.update(chunk.data(), static_cast<std::size_t>(len));
            int l = len;
            put_some(chunk.data(), l);
            sent += static_cast<std::size_t>(len);
            // One save mark goes in after the first chunk that passes the halfway point, so data
            // must continue correctly on both sides of it.
            if (!marked && sent > kTotal / 2) {
                put_savemark(-1);
                marked = true;
            }
        }
        // A length of -1 ends the stream; the consumer then sees the end flag and leaves its loop.
        int end = -1;
        put_some(nullptr, end);
        // Each report is a single short write, which a pipe keeps whole, so the lines of the two
        // processes cannot mix.
        dprintf(to_parent[1], "P %s\n", sha.hex().c_str());
        return 0;
    });
    pid_t consumer = kids.spawn([&] {
        if (!attach_worker(run)) return 3;
        qor::Sha256 sha;
        double seen = 0;
        int bad_total = 0, bad_count = 0, marks = 0;
        const int size = bs::buffer_size.get(this_process->sm2);
        for (;;) {
            int cur = -1;
            get_pswbuf(cur);
            auto d = [&](auto f) {
                return bs::descriptors.field(static_cast<std::size_t>(cur), f).get(this_process->sm2);
            };
            // The descriptor and data must be read before put_pswbuf, since the producer may
            // refill the buffer once it is given back.
            int count = d(bs::desc::count), flag = d(bs::desc::flag);
            auto data = qor::buffer_data(this_process->sm2, cur);
            sha.update(data.data(), static_cast<std::size_t>(count));
            seen += count;
            // The descriptor's total includes its own buffer, so seen is advanced first. Doubles
            // hold these counts exactly.
            if (d(bs::desc::total) != seen) ++bad_total;
            // Only buffers with a negative flag may be partly filled.
            if (flag >= 0 && count != size) ++bad_count;
            if (flag == bs::kFlagSaveMark) ++marks;
            put_pswbuf(cur);
            if (flag == bs::kFlagEnd) break;
        }
        dprintf(to_parent[1], "C %s %.0f %d %d %d\n", sha.hex().c_str(), seen, bad_total, bad_count, marks);
        return 0;
    });
    // The engine publishes its workers' process ids.
    this_process->sharedids[qor::regw::status_pid] = status;
    this_process->sharedids[qor::regw::reader_pid(0)] = producer;
    this_process->sharedids[qor::regw::writer_pid(0)] = consumer;
    (void)wrtshared();

    EXPECT_EQ(WEXITSTATUS(kids.wait(producer, std::chrono::minutes(5))), 0);
    EXPECT_EQ(WEXITSTATUS(kids.wait(consumer, std::chrono::minutes(5))), 0);
    FILE* in = fdopen(to_parent[0], "r");
    close(to_parent[1]);
    std::string a = report_line(in), b = report_line(in);
    fclose(in);
    // Either process may finish first, so the lines are put in order by their leading letter.
    if (a[0] == 'C') std::swap(a, b);
    char ph[65] = {}, ch[65] = {};
    double seen = 0;
    int bad_total = -1, bad_count = -1, marks = -1;
    ASSERT_EQ(std::sscanf(a.c_str(), "P %64s", ph), 1) << a;
    ASSERT_EQ(std::sscanf(b.c_str(), "C %64s %lf %d %d %d", ch, &seen, &bad_total, &bad_count, &marks), 5) << b;
    EXPECT_STREQ(ph, ch);
    EXPECT_EQ(seen, static_cast<double>(kTotal));
    EXPECT_EQ(bad_total, 0) << "running totals";
    EXPECT_EQ(bad_count, 0) << "ordinary buffers are full";
    EXPECT_EQ(marks, 1);
    EXPECT_EQ(bs::bytes_put.get(this_process->sm2), static_cast<double>(kTotal));
    EXPECT_GT(bs::consumer_takes.get(this_process->sm2), 0);

    // One drive, no index, no compression: exactly these words are set.
    std::string reg = qortest::read_file(qor::registry_path(run));
    // 232 words of four bytes each; a word still at -1 counts as unset.
    ASSERT_EQ(reg.size(), 928u);
    std::set<int> set_words;
    for (int w = 0; w < 232; ++w)
        if (qor::layout::get_i32(reg.data() + 4 * w) != -1) set_words.insert(w);
    EXPECT_EQ(set_words, (std::set<int>{0, 1, 2, 3, 7, 8, 9, 10, 11}));
    struct stat st;
    ASSERT_EQ(stat(qor::registry_path(run).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The end of the run: everything goes, and the waiter ends with it.
    qor::dump::remove_run_objects();
    qor::remove_registry();
    int ss = kids.wait(status);
    ASSERT_TRUE(WIFEXITED(ss));
    // Removing the objects ends the blocked wait with EIDRM, and the waiter passes that number on
    // as its exit status.
    EXPECT_EQ(WEXITSTATUS(ss), EIDRM);
    EXPECT_FALSE(qortest::ipcs_lists('q', qid));
    EXPECT_FALSE(qortest::ipcs_lists('s', sid));
    EXPECT_FALSE(qortest::ipcs_lists('m', id1));
    EXPECT_FALSE(qortest::ipcs_lists('m', id2));
    EXPECT_NE(access(qor::registry_path(run).c_str(), F_OK), 0);
}
