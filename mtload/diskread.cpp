#include "mtload/diskread.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "common/paths.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "engine/load_sm1.h"
#include "mtload/restore_run.h"
#include "mtload/verify_seg.h"
#include "mtload/verify_workers.h"

namespace qor::restore {

namespace {

namespace L = load_sm1;

constexpr std::size_t chunk_max = 32768;

struct DiskReader {
    std::int32_t run_id = 0;
    char run_word[16] = {};
    VerifySegments segs;
    WorkerSync sync;
};
DiskReader g;

// Half the ring at a time: the compare empties one half while this fills
// the other.
constexpr std::size_t batch = vseg::dd::packets / 2;

// The packets this process fills: free ones taken a batch at a time, filled
// ones handed on a batch at a time with one wake-up.  A file's bytes are
// read straight into the packets, not through a buffer of this process.
class Outbox {
public:
    void post(std::span<const std::uint8_t> bytes, std::int32_t position, std::int32_t error) {
        have_free();
        const int i = free_[next_++];
        vseg::write_packet(g.segs.dd, i, bytes, position, error);
        filled(i);
    }
    // Reads up to `max` bytes of `fd` into as many free packets as there
    // are now (at least one), each posted with its file position; the
    // read's result.
    ssize_t read_into(int fd, std::size_t max, std::int32_t position) {
        have_free();
        iovec iov[batch];
        std::size_t k = 0;
        for (std::size_t room = max; room > 0 && next_ + k < have_; ++k) {
            const std::size_t n = std::min(room, vseg::dd::packet_size);
            iov[k] = {vseg::packet_data(g.segs.dd, free_[next_ + k]).data(), n};
            room -= n;
        }
        ssize_t n;
        do {
            n = ::readv(fd, iov, static_cast<int>(k));
        } while (n < 0 && errno == EINTR);
        for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(vseg::dd::packet_size)) {
            const int i = free_[next_++];
            const auto len = std::min<std::size_t>(vseg::dd::packet_size, static_cast<std::size_t>(n - at));
            vseg::set_packet(g.segs.dd, i, static_cast<std::int32_t>(len), position + static_cast<std::int32_t>(at), 0);
            filled(i);
        }
        return n;
    }
    void flush() {
        vseg::put_some(g.segs.dd, vseg::dd::descriptors, vseg::dd::data_q, g.sync,
                       std::span<const int>(filled_, filled_count_));
        filled_count_ = 0;
    }

private:
    void have_free() {
        if (next_ < have_) return;
        flush();
        have_ = vseg::take_some(g.segs.dd, vseg::dd::descriptors, vseg::dd::free_q, g.sync, free_, true);
        next_ = 0;
    }
    void filled(int i) {
        filled_[filled_count_++] = i;
        if (filled_count_ == batch) flush();
    }
    int free_[batch] = {}, filled_[batch] = {};
    std::size_t have_ = 0, next_ = 0, filled_count_ = 0;
};

sigset_t restart_signal() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR1);
    return s;
}

// SIGUSR1: the file being read is abandoned.  The ring starts empty, the
// locks this process may hold on its queues are given back, the compare
// process is told, and the program starts over (requests already posted
// stay).  The signal stays blocked across the new start until its routine
// is in place again, so a restart asked for meanwhile waits, never lost.
void rstrt_dskrd(int) {
    vseg::reset_ring(g.segs.dd);
    for (int s : {vseg::dd::sem_data, vseg::dd::sem_free, vseg::opn::sem_request, vseg::opn::sem_free})
        (void)free_token(s);
    wakeup(vseg::dd::wake_restarted);
    std::string prog = std::string(kvlDir) + "/qordreader";
    char name[] = "qordreader";
    char* argv[] = {name, g.run_word, nullptr};
    execv(prog.c_str(), argv);
    _exit(1);
}

void count_bytes(ssize_t n) {
    std::uint8_t* seg = g.segs.cmp;
    vseg::cmp::disk_bytes.set(seg, vseg::cmp::disk_bytes.get(seg) + static_cast<double>(n));
}

// One request: `size` bytes of `path` in packets; an error packet when the
// file cannot be opened or read, an end packet when it ends early.
void read_file(const std::string& path, std::int32_t size, Outbox& out) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        out.post({}, 0, errno);
        return;
    }
    std::int64_t remaining = size, position = 0;
    while (remaining > 0) {
        const std::size_t chunk = std::min<std::size_t>(chunk_max, static_cast<std::size_t>(remaining));
        const ssize_t n = out.read_into(fd, chunk, static_cast<std::int32_t>(position));
        if (n < 0) {
            out.post({}, 0, errno);
            break;
        }
        if (n == 0) {
            out.post({}, static_cast<std::int32_t>(position), 0);
            break;
        }
        remaining -= n;
        position += n;
        count_bytes(n);
    }
    ::close(fd);
}

// A restart can come between the taking of a request wake-up and the count
// of outstanding ones going down, which would leave the count claiming a
// wake-up that no longer exists, and the compare would never wake this
// process again.  At each start, under the request queue's lock, what is
// left of those wake-ups is taken and the count set to none.  Likewise a
// restart between the counting and the sending of a free-slot wake-up for
// the compare: that count is set to none, so the next slot given back wakes
// the compare (a wake-up too many costs it one more look).
void settle_wakeups() {
    g.sync.lock(vseg::opn::sem_request);
    while (qor::poll_wakeup(vseg::opn::wake_request) == qor::WakePoll::taken) {}
    vseg::opn::pending_request.set(g.segs.opn, 0);
    g.sync.unlock(vseg::opn::sem_request);
    g.sync.lock(vseg::opn::sem_free);
    vseg::opn::pending_free.set(g.segs.opn, 0);
    g.sync.unlock(vseg::opn::sem_free);
}

}  // namespace

int qordreader_main(int argc, char** argv) {
    if (argc < 2 || std::atoi(argv[1]) <= 0) return 1;
    const sigset_t usr1 = restart_signal();
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    g.run_id = std::atoi(argv[1]);
    std::snprintf(g.run_word, sizeof g.run_word, "%d", static_cast<int>(g.run_id));
    start_verify_worker(g.run_id);
    if (!findcshared(g.segs)) return 1;
    if (L::debug_diskread.get(g.segs.sm1) == 1) {
        std::printf(" In debugdiskread. pid %d \n", static_cast<int>(getpid()));
        std::fflush(stdout);
        char line[64];
        (void)!std::fgets(line, sizeof line, stdin);
    }
    settle_wakeups();
    struct sigaction sa {};
    sa.sa_handler = rstrt_dskrd;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    Outbox out;
    std::vector<vseg::DiskRequest> requests;
    for (;;) {
        // What is read goes on before this waits for more to read.
        out.flush();
        requests.clear();
        vseg::get_drreqs(g.segs.opn, g.sync, requests);
        for (const auto& r : requests) {
            read_file(r.path, r.size, out);
            // A compare with nothing left to compare gets this file now.
            if (queued_hint(g.segs.dd, vseg::dd::data_queue) == 0) out.flush();
        }
    }
}

}  // namespace qor::restore
