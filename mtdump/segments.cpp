/*
 * Creates, registers, attaches and removes the System V objects a dump run's processes share:
 * memory segments, a message queue and a semaphore set. The creating process calls kvlgetallocsm
 * first, which supplies a private sm1 block, and initshared later moves that block into shared
 * memory and makes the semaphores; li_init and ps_init then add the index and drive segments. Keys
 * and sizes go into the registry words of this_process->sharedids, where the attach functions of
 * other processes look them up. The objects table records what this process made, and
 * remove_run_objects works from it at the end.
 */
#include "mtdump/segments.h"

#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/dest.h"
#include "common/registry.h"
#include "common/runobjects.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "mtdump/sm1.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

// Points to the private block until initshared, then to the shared segment, and is null once that
// is removed. Change it through use_main, so the other holders of the address follow.
std::uint8_t* sm1 = nullptr;

namespace qor::dump {
namespace {

namespace bs = bufseg;
namespace is = idxseg;
using namespace sm1f;

// The initializers are matched by position, so their order has to follow the declaration of
// OutputFlavour.
const OutputFlavour flavour{
    "backup.log", true, true, true,
    sm1f::list_too, sm1f::list_fd, sm1f::list_host,
    sm1f::errorfile, sm1f::error_fd, sm1f::error_host,
    sm1f::list_only, sm1f::quiet,
    sm1f::operator_devices, sm1f::user_devices, sm1f::operator_users, sm1f::user_users,
    sm1f::mail_detail_fd, sm1f::mail_summary_fd,
    sm1f::screen_size, sm1f::screen_text, sm1f::screen_fill, sm1f::interactive,
    sm1f::remote_hosts.off,
    sm1f::console_hold, sm1f::run_id_copy, sm1f::this_host,
    sm1f::remote_half, sm1f::request_text,
    sm1f::console_waiters,
};

RunObjects objects;
// Objects this process made (only those are removed at its end).

// Takes an attached object unless this process made it.
void hold(ipc::Owned& o, int id, std::uint8_t* p) {
    // remove_run_objects acts only on handles that are mine(), so a handle marked as made must not
    // be replaced by a mere attachment.
    if (!o.mine()) o.attached(id, p);
}

[[noreturn]] void fail(int flags, int location, const char* text) {
    // Saved before reporting, because the report's own system calls may change errno, and the run
    // ends with this code.
    int e = errno;
    kvl_syserr(flags, location, 1, text);
    end_run(e);
}

// The fewest 512-byte units a buffer segment is shrunk to.
constexpr std::size_t kMinUnits = 4;

// The address is held in three places, which have to change together; removal passes null, so that
// none of them keeps pointing at released memory.
void use_main(std::uint8_t* p) {
    sm1 = p;
    kvl_set_segment(p);
    set_bufq_main(BufqMain{p, sm1f::index_wakeups, sm1f::compress});
}

// What make_segment hands back: the key the search settled on, which can differ from the one asked
// for, and the size really obtained after halving.
struct Seg {
    key_t key;
    int id;
    std::uint8_t* addr;
    std::size_t size;
};

// Creates and attaches one segment by the key search from `key`.  With
// `units` the size is a header plus that many 512-byte units, halved while
// the system refuses it; otherwise it is `size`.  Failures are reported with
// the given texts and end the run.
Seg make_segment(key_t key, std::size_t size, std::size_t units, int flags, int location, const char* get_report,
                 const char* at_report) {
    // Captures by reference and is evaluated anew at the return, so the size reported there
    // follows the value units has after the creation. Units of 8 give the header plus 4096 bytes;
    // units of 0 give the fixed size.
    auto cur = [&] { return units ? bs::kHeaderSize + units * bs::kUnit : size; };
    ipc::Found found = units ? ipc::create_unit_segment(key, bs::kHeaderSize, bs::kUnit, units, kMinUnits, kMaxKeyTries)
                             : ipc::create_segment(key, cur, kMaxKeyTries);
    if (found.too_small) {
        kvl_msg(dest::operator_error, location, 1, 219, {});
        end_run(-1);
    }
    int id = found.id;
    key = found.key;
    // One call uses three consecutive report locations: make_buffer_segment passes 301, so too
    // small is 301, a failed creation 302 and a failed attach 303.
    if (id < 0) fail(flags, location + 1, get_report);
    std::uint8_t* p = ipc::attach(id);
    if (!p) {
        // The segment is not in the objects table yet, so remove_run_objects would not find it and
        // it would outlive the process. It is removed here, with errno kept for the report.
        int e = errno;
        (void)ipc::remove_segment(id);
        errno = e;
        fail(flags, location + 2, at_report);
    }
    return {key, id, p, cur()};
}

// Moves next_key past the key found, so the next search does not start on a key already taken.
// Needs sm1 to be set.
Seg make_buffer_segment(const char* get_report, const char* at_report) {
    Seg b = make_segment(sm1f::next_key.get(sm1), 0, bs::kFullUnits, dest::operator_error, 301, get_report, at_report);
    sm1f::next_key.set(sm1, b.key + 1);
    return b;
}

// Copies six letters without a terminating zero, then the run id; sm1 must already hold that id.
void stamp(std::uint8_t* seg) {
    std::memcpy(seg, "KVLDSM", 6);
    bs::run_id.set(seg, sm1f::run_id.get(sm1));
}

// Sets up the queues of a buffer or compressor segment and takes the
// producer's first buffer.
void setup_queues(std::uint8_t* seg, int data_area, Target target) {
    int bsize = sm1f::buffer_size.get(sm1);
    // The data area is rounded down to whole units before the division: 10300 bytes give 20 units
    // or 10240 bytes, which hold 2 buffers of 4096. A buffer size of 0 or less yields 0 without
    // dividing, and the run ends below.
    int n = bsize > 0 ? (data_area / static_cast<int>(bs::kUnit) * static_cast<int>(bs::kUnit)) / bsize : 0;
    if (n < 1) {
        kvl_msg(dest::operator_error, 304, 1, 219, {});
        end_run(-1);
    }
    if (n > static_cast<int>(bs::kMaxBuffers)) n = bs::kMaxBuffers;
    for (auto f : {bs::producer_waiting, bs::consumer_waiting, bs::producer_fill}) f.set(seg, 0);
    bs::producer_current.set(seg, 0);
    bs::consumer_current.set(seg, 0);
    init_buffer_queues(seg, n, bsize);
    int current = -1;
    get_buffer_for(Producer{this_process->sm2, this_process->sm4, target}, current);
    // Cleared after the first buffer is taken, so whatever that take counted does not show in the
    // statistics.
    for (auto f : {bs::producer_waits, bs::producer_takes, bs::consumer_takes, bs::consumer_waits}) f.set(seg, 0);
    bs::bytes_put32.set(seg, 0);
}

}  // namespace

const OutputFlavour& dump_output_flavour() noexcept { return flavour; }
RunObjects& run_objects() noexcept { return objects; }

}  // namespace qor::dump

using namespace qor;
using namespace qor::dump;
namespace bs = qor::bufseg;
namespace is = qor::idxseg;

// Gives the process a fresh state for a run: old attachments, segment pointers and registry are
// reset, and sm1 becomes a zeroed private block. init_switches may be null; it runs last, so it
// can override the defaults set here.
void kvlgetallocsm(int run_id, void (*init_switches)(std::uint8_t*)) {
    this_process->msgid = this_process->sem_id = -1;
    // Handles of objects this process only attached are dropped; what it
    // made stays its own to remove.
    for (ipc::Owned* o : {&objects.main, &objects.index}) if (!o->mine()) o->forget();
    for (int s = 0; s < 32; ++s)
        for (ipc::Owned* o : {&objects.buffers[s], &objects.compressor[s]}) if (!o->mine()) o->forget();
    this_process->sm2 = this_process->sm4 = this_process->sm3 = nullptr;
    set_run_side(RunSide::dump);
    set_output_flavour(dump_output_flavour());
    reset_registry();
    set_registry_run(run_id, true);
    (void)rdshared(0);
    auto* p = static_cast<std::uint8_t*>(std::calloc(1, sm1f::kRunSize));
    if (!p) {
        int e = errno;
        kvl_syserr(dest::fatal, 305, 1, "getallocsm: sm1 allocate");
        // An errno of 0 would read as end_ok, so -1 takes its place.
        end_run(e ? e : -1);
    }
    // Owned through this pointer until initshared or remove_run_objects frees it.
    objects.private_sm1 = p;
    use_main(p);
    sm1f::run_id.set(p, run_id);
    for (int s = 0; s < 32; ++s) {
        layout::Field<std::int32_t>{sm1f::writer_pids.at(s)}.set(p, 0);
        layout::Field<std::int32_t>{sm1f::reader_pids.at(s)}.set(p, 0);
        layout::Field<std::int32_t>{sm1f::compressor_pids.at(s)}.set(p, 0);
    }
    // The block is zeroed, but 0 is a valid descriptor, so -1 has to mark these as not open.
    sm1f::list_fd.set(p, -1);
    sm1f::mail_detail_fd.set(p, -1);
    sm1f::mail_summary_fd.set(p, -1);
    if (init_switches) init_switches(p);
}

void kvlinitmq(key_t start_key) {
    ipc::Found found = ipc::create_queue(start_key, kMaxKeyTries);
    key_t key = found.key;
    int id = found.id;
    if (id < 0) fail(dest::fatal, 306, "message queue");
    // Set before reply_msg, which is given no queue id. The token is in the queue before wrtshared
    // publishes the key, so a process that finds the queue by its key does not come too early for
    // it.
    this_process->msgid = id;
    objects.queue.made(id);
    reply_msg(kLockTokenType, kLockTokenText);
    this_process->sharedids[regw::queue_key] = key;
    (void)wrtshared();
    if (sm1) sm1f::next_key.set(sm1, key + 1);
}

// Needs the block from kvlgetallocsm, since the key search starts at the run id stored there.
void initshared() {
    (void)rdshared(0);
    Seg m = make_segment(sm1f::run_id.get(sm1), sm1f::kRunSize, 0, dest::fatal, 307, "shared memory", "shmat");
    key_t key = m.key;
    int id = m.id;
    std::uint8_t* p = m.addr;
    objects.main.made(id, p);
    // Carries over the switches set so far. The copy comes before the marker and run state, which
    // it would otherwise overwrite. After the free, sm1 still points to the old block, so use_main
    // must follow before anything reads it.
    if (objects.private_sm1) {
        std::memcpy(p, objects.private_sm1, sm1f::kRunSize);
        std::free(objects.private_sm1);
        objects.private_sm1 = nullptr;
    }
    use_main(p);
    std::memcpy(p, "KVLDSM", 6);
    sm1f::run_state.set(p, 1);
    this_process->sharedids[regw::sm1_key] = key;
    this_process->sharedids[regw::sm1_size] =
        static_cast<std::int32_t>(sm1f::kSize);  // the layout others may attach by
    (void)wrtshared();
    // If the search from run id 4000 ended on 4002, next_key becomes 4003, where init_sem starts
    // its own search.
    sm1f::next_key.set(p, key + 1);
    // init_sem stores the key straight into the registry word, and the wrtshared after it
    // publishes that word.
    if (init_sem(this_process->sharedids[regw::sem_key]) < 0) end_run(errno ? errno : -1);
    (void)wrtshared();
}

// Returns -1 instead of ending the run, and leaves publishing key_word to the caller. The set is
// recorded in objects before it is zeroed, so it is still removed when zeroing fails.
int init_sem(std::int32_t& key_word) {
    int n = dsem::set_size(sm1f::parallel.get(sm1) != 0, sm1f::drives.get(sm1));
    ipc::Found found = ipc::create_semaphores(sm1f::next_key.get(sm1), n, kMaxKeyTries);
    key_t key = found.key;
    int id = found.id;
    if (id < 0) {
        kvl_syserr(dest::held_notice, 320, 1, "semaphores");
        return -1;
    }
    this_process->sem_id = id;
    objects.sems.made(id);
    key_word = key;
    sm1f::next_key.set(sm1, key + 1);
    // The standard does not promise initial values for a new semaphore set, so they are set
    // explicitly.
    if (!ipc::zero_semaphores(id, n)) {
        kvl_syserr(dest::held_notice, 321, 1, "semctl");
        return -1;
    }
    return 0;
}

void li_init() {
    (void)rdshared(0);
    Seg x = make_segment(sm1f::next_key.get(sm1), is::kSize, 0, dest::operator_error, 311, "li_init shmget", "li_init shmat");
    key_t key = x.key;
    int id = x.id;
    std::uint8_t* p = x.addr;
    objects.index.made(id, p);
    this_process->sm3 = p;
    // Queues, marker and run id are in place before wrtshared lets attach_index find the segment.
    init_index_queues(p);
    std::memcpy(p, "KVLDSM", 6);
    is::run_id.set(p, sm1f::run_id.get(sm1));
    this_process->sharedids[regw::sm3_key] = key;
    this_process->sharedids[regw::sm3_size] = static_cast<std::int32_t>(is::kSize);
    sm1f::next_key.set(sm1, key + 1);
    (void)wrtshared();
    for (auto f : {is::builder_takes, is::builder_waits, is::producer_puts, is::producer_waits}) f.set(p, 0);
    // Set last, when queues and counters are ready.
    is::made.set(p, 1);
}

// Works in two phases per drive: mode 1 creates and registers the buffer segment, and another mode
// sets up its queues and, when compressing, makes the compressor segment. The second phase needs
// the segment's address in this process and silently does nothing without it, as does a drive
// outside 0 to 31.
void ps_init(int mode, int s) {
    if (s < 0 || s >= 32) return;
    if (mode == 1) {
        (void)rdshared(0);
        Seg b = make_buffer_segment("ps_init shmget", "ps_init shmat");
        objects.buffers[s].made(b.id, b.addr);
        this_process->sharedids[regw::sm2_key(s)] = b.key;
        // Registers the size without the header, unlike the sm4 word, which holds the whole size.
        // A segment shrunk to 4 units is entered as 2048.
        this_process->sharedids[regw::sm2_data_size(s)] = static_cast<std::int32_t>(b.size - bs::kHeaderSize);
        stamp(b.addr);
        bs::drive.set(b.addr, s);
        (void)wrtshared();
        return;
    }
    std::uint8_t* seg = objects.buffers[s].addr();
    if (!seg) return;
    this_process->sm2 = seg;
    // Taken from this process's table without a fresh rdshared, so the value from the first phase
    // must still be there.
    int data = this_process->sharedids[regw::sm2_data_size(s)];
    for (auto f : {bs::pending_free2, bs::pending_full2, bs::pending_free4, bs::pending_full4, bs::word656,
                   bs::no_write_descriptors, bs::volume_seq})
        f.set(seg, 0);
    bs::volume_index.set(seg, -1);
    setup_queues(seg, data, Target::buffers);
    // -1 means no value was chosen. The default is a quarter of the buffers but at least 5: 12
    // buffers give 5, 40 give 10. It is stored in sm1, so the first drive set up decides for the
    // later ones.
    if (sm1f::writer_low_water.get(sm1) == -1) {
        int n = bs::nbuffers.get(seg);
        sm1f::writer_low_water.set(sm1, n / 4 < 5 ? 5 : n / 4);
    }
    if (sm1f::compress.get(sm1) >= 1) {
        Seg b = make_buffer_segment("ps_init shmget for compress", "ps_init shmat for compress");
        objects.compressor[s].made(b.id, b.addr);
        // Must precede setup_queues, which passes this_process->sm4 to get_buffer_for.
        this_process->sm4 = b.addr;
        this_process->sharedids[regw::sm4_key(s)] = b.key;
        this_process->sharedids[regw::sm4_size(s)] = static_cast<std::int32_t>(b.size);
        stamp(b.addr);
        bs::drive.set(b.addr, s);
        setup_queues(b.addr, static_cast<int>(b.size - bs::kHeaderSize), Target::compressor);
        (void)wrtshared();
    }
}

namespace qor::dump {

// A registry word of -1 counts as not registered. On false, sm1 stays as it was.
bool attach_main() {
    (void)rdshared(0);
    if (this_process->sharedids[regw::sm1_key] == -1 || this_process->sharedids[regw::sm1_size] == -1) return false;
    auto [id, p] = ipc::attach_key(this_process->sharedids[regw::sm1_key],
                                   static_cast<std::size_t>(this_process->sharedids[regw::sm1_size]));
    if (!p) return false;
    hold(objects.main, id, p);
    use_main(p);
    return true;
}

// Stores the ids only when both objects were found, and enters nothing in objects, so a process
// that merely attaches does not remove them.
bool attach_queue_and_sems() {
    (void)rdshared(0);
    if (this_process->sharedids[regw::queue_key] == -1 || this_process->sharedids[regw::sem_key] == -1) return false;
    int q = ipc::find_queue(this_process->sharedids[regw::queue_key]);
    // With a count of 0, semget accepts an existing set of any size.
    int s = ipc::find_semaphores(this_process->sharedids[regw::sem_key], 0);
    if (q < 0 || s < 0) return false;
    this_process->msgid = q;
    this_process->sem_id = s;
    return true;
}

bool attach_drive(int s, bool compressor) {
    if (s < 0 || s >= 32) return false;
    (void)rdshared(0);
    int kw = compressor ? regw::sm4_key(s) : regw::sm2_key(s);
    int sw = compressor ? regw::sm4_size(s) : regw::sm2_data_size(s);
    if (this_process->sharedids[kw] == -1 || this_process->sharedids[sw] == -1) return false;
    // shmget refuses only a size above the segment's, and shmat maps the whole segment, so the sm2
    // size without the header still reaches everything.
    auto [id, p] = ipc::attach_key(this_process->sharedids[kw], static_cast<std::size_t>(this_process->sharedids[sw]));
    if (!p) return false;
    if (compressor) {
        hold(objects.compressor[s], id, p);
        this_process->sm4 = p;
    } else {
        hold(objects.buffers[s], id, p);
        this_process->sm2 = p;
    }
    return true;
}

bool attach_index() {
    (void)rdshared(0);
    if (this_process->sharedids[regw::sm3_key] == -1 || this_process->sharedids[regw::sm3_size] == -1) return false;
    auto [id, p] = ipc::attach_key(this_process->sharedids[regw::sm3_key],
                                   static_cast<std::size_t>(this_process->sharedids[regw::sm3_size]));
    if (!p) return false;
    hold(objects.index, id, p);
    this_process->sm3 = p;
    return true;
}

RunObjectsGuard::~RunObjectsGuard() {
    // The registry goes last, so the keys stay on record while the objects are being removed.
    remove_run_objects();
    remove_registry();
}

void remove_run_objects() {
    // Each handle is forgotten when this process made its object; the owner
    // removes only what this process made.
    auto release = [](ipc::Owned& o, auto forget) {
        if (!o.mine()) return;
        // Runs before the release, so the process's pointer or id is cleared before its object
        // goes.
        forget();
        (void)o.release();
    };
    release(objects.queue, [] { this_process->msgid = -1; });
    for (int s = 0; s < 32; ++s) {
        release(objects.buffers[s], [] {});
        release(objects.compressor[s], [] {});
    }
    this_process->sm2 = this_process->sm4 = nullptr;
    release(objects.index, [] { this_process->sm3 = nullptr; });
    release(objects.main, [] {
        use_main(nullptr);
    });
    // Still set when the run ends before initshared took the block over.
    if (objects.private_sm1) {
        use_main(nullptr);
        std::free(objects.private_sm1);
        objects.private_sm1 = nullptr;
    }
    release(objects.sems, [] { this_process->sem_id = -1; });
}

}  // namespace qor::dump
