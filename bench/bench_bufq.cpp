// Bytes per second through one drive's buffer queues between two processes
// (a producer appending with put_some, a consumer taking and returning
// buffers), beside `dd if=/dev/zero bs=32k count=N | cat >/dev/null` on the
// same machine in the same run.
//
//   bench_bufq [megabytes]      (default 2048)
#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/registry.h"
#include "common/runqueue.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bs = qor::bufseg;
namespace f1 = qor::sm1f;
using Clock = std::chrono::steady_clock;

namespace {

void switches(std::uint8_t* s) {
    f1::buffer_size.set(s, 32768);
    f1::screen_size.set(s, 2048);
    f1::writer_low_water.set(s, -1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double handover(std::size_t bytes) {
    const int run = getpid();
    qor::dump::RunObjectsGuard guard;
    kvlgetallocsm(run, switches);
    kvlinitmq(run);
    initshared();
    ps_init(1, 0);
    ps_init(2, 0);
    auto start = Clock::now();
    pid_t producer = fork();
    if (producer == 0) {
        this_process->pwhereto = 1;
        std::vector<std::uint8_t> chunk(32768, 0x5a);
        for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
            int len = static_cast<int>(chunk.size());
            put_some(chunk.data(), len);
        }
        int end = -1;
        put_some(nullptr, end);
        _exit(0);
    }
    pid_t consumer = fork();
    if (consumer == 0) {
        unsigned sum = 0;
        for (;;) {
            int cur = -1;
            get_pswbuf(cur);
            int flag = bs::descriptors.field(static_cast<std::size_t>(cur), bs::desc::flag).get(this_process->sm2);
            sum += qor::buffer_data(this_process->sm2, cur)[0];  // touch the data as a writer would
            put_pswbuf(cur);
            if (flag == bs::kFlagEnd) break;
        }
        _exit(sum == 0 ? 1 : 0);
    }
    int st1 = 0, st2 = 0;
    waitpid(producer, &st1, 0);
    waitpid(consumer, &st2, 0);
    double t = seconds_since(start);
    return static_cast<double>(bytes) / t;
}

double dd_pipe(std::size_t bytes) {
    std::string cmd = "dd if=/dev/zero bs=32k count=" + std::to_string(bytes / 32768) + " 2>/dev/null | cat >/dev/null";
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 0;
    return static_cast<double>(bytes) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
    if (mb == 0) mb = 1;
    // Reports of a failing run go to a log of our own, never a real install.
    char dir[] = "/tmp/qorbench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("Qorvane", dir, 1);
    std::size_t bytes = mb << 20;
    double q = handover(bytes);
    double d = dd_pipe(bytes);
    std::printf("buffer queues: %.1f MB/s\n", q / 1e6);
    std::printf("dd | cat:      %.1f MB/s\n", d / 1e6);
    std::printf("ratio (buffer queues / dd | cat): %.2f\n", d > 0 ? q / d : 0.0);
    std::string rm = std::string("rm -rf ") + dir;
    (void)std::system(rm.c_str());
    return 0;
}
