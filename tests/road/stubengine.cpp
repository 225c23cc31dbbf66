// A stand-in engine for the front end tests, installed in place of qorddisk
// or qorltape.  It writes its argument vector, one word a line, to
// $QOR_STUB_DIR/argv, then does what $QOR_STUB_MODE says:
//   exit:N   exits with status N, leaving nothing behind;
//   kill:N   ends by signal N, leaving nothing behind;
//   leave    makes a run of its own under the run id of its last argument
//            (the flavour from argument 0: qorltape/rqorltape restore, else
//            dump) with registry, contact file, main and buffer segments,
//            queue, semaphores, a list file and sleeping workers, writes
//            the workers' pids to $QOR_STUB_DIR/workers and its objects to
//            $QOR_STUB_DIR/objects (a dump run's third
//            one stands for a drive the run does not use) and kills itself;
//   foreign  the same, but the main segment names another run;
//   wait     writes $QOR_STUB_DIR/waiting and waits; SIGTERM makes it write
//            $QOR_STUB_DIR/term and exit with status 5.
// A dump run takes its job id from $QOR_STUB_JOB and its volume names from
// $QOR_STUB_VOLUMES (words separated by commas).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "common/registry.h"
#include "common/runctl.h"
#include "mtdump/sm1.h"
#include "mtdump/sm1_switches.h"
#include "mtload/ld_engine.h"
#include "engine/load_sm1.h"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void write_text(const std::string& path, const std::string& text) {
    std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) std::exit(3);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

// Every object made, as "<kind> <id>" lines for $QOR_STUB_DIR/objects.
std::string objects;

// A segment of `size` bytes under the first free key from `key`, with the
// run's header.
std::uint8_t* make_segment(int& key, std::size_t size, const char* magic, std::int32_t header_id) {
    for (;; ++key) {
        int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0660);
        if (id < 0) continue;
        objects += "m " + std::to_string(id) + "\n";
        auto* p = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
        std::memcpy(p, magic, 6);
        qor::layout::put_i32(p + 8, header_id);
        return p;
    }
}

int make_queue(int& key) {
    for (;; ++key)
        if (int id = msgget(key, IPC_CREAT | IPC_EXCL | 0660); id >= 0) {
            objects += "q " + std::to_string(id) + "\n";
            return id;
        }
}

int make_sems(int& key, int n) {
    for (;; ++key)
        if (int id = semget(key, n, IPC_CREAT | IPC_EXCL | 0660); id >= 0) {
            objects += "s " + std::to_string(id) + "\n";
            return id;
        }
}

pid_t sleeper() {
    pid_t p = fork();
    if (p == 0) {
        // Off the front end's output, so that nobody waits for it to close.
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        for (;;) pause();
    }
    return p;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
        auto comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        if (comma > start) out.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

[[noreturn]] void leave_run(bool restore, std::int32_t run_id, bool foreign, const std::string& dir) {
    namespace f1 = qor::sm1f;
    namespace L = qor::load_sm1;
    namespace rw = qor::ld::rw;
    qor::set_run_side(restore ? qor::RunSide::restore : qor::RunSide::dump);
    qor::set_registry_run(run_id, true);
    (void)rdshared(0);
    const std::int32_t header_id = foreign ? run_id + 1 : run_id;
    const std::string list = dir + "/list";
    write_text(list, "entries\n");
    int key = run_id;
    pid_t w1 = sleeper(), w2 = sleeper(), w3 = restore ? 0 : sleeper();
    if (restore) {
        std::uint8_t* m = make_segment(key, L::size, "KVLLSM", header_id);
        this_process->sharedids[rw::sm1_key] = key;
        this_process->sharedids[rw::sm1_size] = static_cast<std::int32_t>(L::size);
        L::mail_detail_fd.set(m, -1);
        L::mail_summary_fd.set(m, -1);
        L::interactive.set(m, 1);
        L::pipename_flag.set(m, 1);
        L::pipename.set(m, list);
        ++key;
        make_segment(key, 4096, "KVLLSM", header_id);
        this_process->sharedids[rw::sm2_key] = key;
        this_process->sharedids[rw::sm2_size] = 4096;
        ++key;
        make_queue(key);
        this_process->sharedids[rw::queue_key] = key;
        ++key;
        make_sems(key, qor::ld::kRestoreSemaphores);
        this_process->sharedids[rw::sem_key] = key;
        this_process->sharedids[rw::status_pid] = w1;
        this_process->sharedids[rw::reader_pid] = w2;
    } else {
        std::uint8_t* m = make_segment(key, f1::kSize, "KVLDSM", header_id);
        this_process->sharedids[qor::regw::sm1_key] = key;
        this_process->sharedids[qor::regw::sm1_size] = static_cast<std::int32_t>(f1::kSize);
        f1::parallel.set(m, 0);
        // A serial run names several drives: only drive 0's workers are its.
        f1::drives.set(m, 2);
        f1::writer_pids.field(0, f1::I32{0}).set(m, w1);
        f1::reader_pids.field(0, f1::I32{0}).set(m, w2);
        f1::writer_pids.field(1, f1::I32{0}).set(m, w3);
        f1::list_fd.set(m, -1);
        f1::interactive.set(m, 1);
        f1::mail_detail_fd.set(m, -1);
        f1::mail_summary_fd.set(m, -1);
        f1::pipe_flag.set(m, 1);
        f1::pipe_name.set(m, list);
        f1::request_text.set(m, "Mount the next volume");
        if (std::string job = env("QOR_STUB_JOB"); !job.empty()) f1::job_record.set(m, std::atoi(job.c_str()));
        auto vols = split(env("QOR_STUB_VOLUMES"));
        f1::volume_id_count.set(m, static_cast<std::int32_t>(vols.size()));
        for (std::size_t i = 0; i < vols.size(); ++i)
            qor::layout::Text{f1::volume_ids.at(i), f1::volume_ids.stride}.set(m, vols[i]);
        ++key;
        std::uint8_t* d = make_segment(key, 4096, "KVLDSM", header_id);
        // Statistics words of the drive, which a failed job's record keeps.
        qor::layout::put_i32(d + 572, 7);
        qor::layout::put_f64(d + 588, 3'000'005.0);
        this_process->sharedids[qor::regw::sm2_key(0)] = key;
        this_process->sharedids[qor::regw::sm2_data_size(0)] = 4096;
        ++key;
        make_queue(key);
        this_process->sharedids[qor::regw::queue_key] = key;
        ++key;
        make_sems(key, 9);
        this_process->sharedids[qor::regw::sem_key] = key;
    }
    (void)wrtshared();
    if (!qor::write_contact(run_id, qor::ContactRecord{-1, "", run_id})) std::exit(4);
    std::string pids = std::to_string(w1) + "\n" + std::to_string(w2) + "\n";
    if (w3 > 0) pids += std::to_string(w3) + "\n";
    write_text(dir + "/workers", pids);
    write_text(dir + "/objects", objects);
    raise(SIGKILL);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = env("QOR_STUB_DIR");
    if (dir.empty()) return 2;
    std::string words;
    for (int i = 0; i < argc; ++i) words += std::string(argv[i]) + "\n";
    write_text(dir + "/argv", words);
    write_text(dir + "/ppid", std::to_string(getppid()));
    write_text(dir + "/pid", std::to_string(getpid()));

    const std::string mode = env("QOR_STUB_MODE");
    if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
    if (mode.rfind("kill:", 0) == 0) {
        const int sig = std::atoi(mode.c_str() + 5);
        signal(sig, SIG_DFL);
        raise(sig);
        return 2;
    }
    std::string last = argv[argc - 1];
    const std::int32_t run_id = std::atoi(last.c_str() + 6);
    std::string a0 = argv[0];
    const bool restore = a0 == "qorltape" || a0 == "rqorltape";
    if (mode == "wait") {
        static std::string term;
        term = dir + "/term";
        signal(SIGTERM, +[](int) {
            close(open(term.c_str(), O_WRONLY | O_CREAT, 0600));
            _exit(5);
        });
        write_text(dir + "/waiting", "");
        for (;;) pause();
    }
    if (mode == "leave" || mode == "foreign") leave_run(restore, run_id, mode == "foreign", dir);
    return 2;
}
