#include "mtload/gsreader.h"
#include "mtload/ld_status.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/mtio.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/catalog.h"
#include "common/device.h"
#include "common/getit.h"
#include "common/kvlout.h"
#include "common/proc.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/runobjects.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "mtload/format_detect.h"
#include "mtload/ld_engine.h"
#include "engine/load_sm1.h"
#include "mtload/rdev_load.h"
#include "mtload/reader_blocks.h"
#include "mtload/reader_seg.h"
#include "mtload/restore_run.h"
#include "mtload/volume.h"

namespace qor::restore {

namespace {

namespace L = load_sm1;

// Catalogue messages of the reader.
constexpr int msg_read_error_at = 34, msg_rewinding = 41, msg_mount = 42, msg_read_error_question = 3120,
              msg_read_error_skipped = 3122, msg_read_error_quit = 3123, msg_word_quit_error = 94, msg_word_go = 96, msg_word_quit = 97, msg_volume_done = 99,
              msg_word_retry = 100, msg_word_skip = 101, msg_no_input = 146, msg_mount_operator = 149,
              msg_new_volume = 150, msg_wrong_volume = 295, msg_no_such_input = 196, msg_no_permission = 195,
              msg_input_is_directory = 4608, msg_positioning_failed = 61, msg_no_device_address = 167,
              msg_floppy_tape_file = 168, msg_cut_short = 3425, msg_not_device_or_file = 103, msg_premounted = 105,
              msg_pool = 298, msg_mount_here_or_kvlc = 4607;

// The semaphore that guards the unit table.
constexpr int kUnitTableSem = 9;

struct Reader {
    std::int32_t run_id = 0;
    std::uint8_t* sm1 = nullptr;
    std::uint8_t* sm2 = nullptr;
    int fd = -1;
    int current = -1;          // buffer being filled
    bool first = true;         // the run's first block is still to come
    bool at_file_start = true;
    bool later_volume = false;
    // Where the input is, for going back to a failed read: records passed
    // in the current tape file (a tape), or bytes passed (other input).
    std::int64_t records = 0, offset = 0;
    std::uint32_t fixed_block = 0;  // the drive's fixed block size, 0 variable
    RunSync sync;
    // The input is read through the load device server of another host.
    bool remote = false;
    int sock = -1;
    bool remote_open = false;           // the server has a volume mounted
    std::vector<std::uint8_t> pending;  // a block read ahead, handed out first
    bool place_from_reply = false;      // the next read's reply tells where the wanted block lies in it
    // Read requests sent to the server whose replies are still to come,
    // and the size they ask for.
    int ahead = 0;
    std::size_t ahead_size = 0;
};
Reader g;
volatile sig_atomic_t pause_asked = 0;
// The end was reached from a signal handler: nothing more is read.
volatile sig_atomic_t ending_in_handler = 0;

std::int32_t get(const L::I32& f) { return f.get(g.sm1); }
void set(const L::I32& f, std::int32_t v) { f.set(g.sm1, v); }
std::string device() { return std::string(L::device_path.get(g.sm1)); }
bool is_tape() { return get(L::device_is_tape) == 1; }
bool floppy() { return get(L::devtype) == vol::devtype_floppy; }

vol::TapeCtl tape_ctl() {
    vol::TapeCtl c;
    c.busy = [](bool on) { set(L::tape_busy, on ? 1 : 0); };
    c.stop_requested = [] { return get(L::reader_state) == 1; };
    return c;
}

vol::DumpQuery query() {
    vol::DumpQuery q;
    q.name = std::string(L::identifier_name.get(g.sm1));
    q.identifier = get(L::identifier_number);
    q.ontape = get(L::index_ontape) == 1;
    q.block_size = get(L::tapeblock) > 0 ? get(L::tapeblock) : 32768;
    return q;
}

// The input was just opened (and a tape placed at the start of its tape
// file).
void input_opened() {
    g.records = g.offset = 0;
    g.fixed_block = 0;
    mtget st{};
    if (is_tape() && !floppy() && dev::dev_mtget(g.fd, st) == 0)
        g.fixed_block = static_cast<std::uint32_t>((st.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT);
}

// Counts what a read of n bytes passed over.
void count_read(ssize_t n) {
    if (n <= 0) return;
    if (is_tape() && !floppy())
        g.records += g.fixed_block > 0 ? (n + g.fixed_block - 1) / g.fixed_block : 1;
    else
        g.offset += n;
}

void close_input() {
    if (g.fd < 0) return;
    if (get(L::rewind_at_end) == 1) (void)vol::kvlrewind(g.fd, is_tape() && !floppy(), tape_ctl());
    (void)dev::dev_close(g.fd);
    g.fd = -1;
    set(L::device_fd, -1);
}

void drain_reads();

[[noreturn]] void end_it(int status) {
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    // The server's answers to what was asked are taken off the connection.
    if (g.remote && !ending_in_handler) drain_reads();
    if (g.sm1) {
        if (get(L::screen_hold) != 2) set(L::screen_hold, 2);
        set(L::reader_state, 5);
        int rc = 0;
        if (g.fd >= 0) rc = dev::dev_close(g.fd);
        g.fd = -1;
        set(L::reader_state, rc == 0 ? 6 : 7);
        pid_t engine = get(L::engine_pid);
        // The engine ends the run with the reader's reason, not as stopped.
        const bool reason = status == ld::kEndFailed || status == ld::kEndCancelled || status > 0;
        if (reason && get(L::worker_end) == 0) set(L::worker_end, status);
        if (status != 0) (void)signal_run_id(engine, SIGTERM);
    }
    std::_Exit(status);
}

void end_routine(int code) { end_it(code); }

[[noreturn]] void connection_broke() {
    if (errno == 0) errno = EPIPE;
    // What is still on the way cannot be told apart any more.
    g.ahead = 0;
    kvl_syserr(dest::question | kEndsRun, 140, 1, "rdevice readn/writen");
    end_it(errno);
}

// The read requests in flight, before anything else is asked: their
// replies are read in order, what data they bring is passed over.
void drain_reads() {
    std::vector<std::uint8_t> scratch;
    while (g.ahead > 0) {
        scratch.resize(g.ahead_size);
        ldev::ReadResult r;
        if (!ldev::take_read(g.sock, scratch, r)) connection_broke();
        --g.ahead;
    }
}

void remote_send(std::int32_t op) {
    drain_reads();
    if (!ldev::send(g.sock, op)) connection_broke();
}

// The server finishes its volume and waits for the next one to be named.
void remote_finish_volume() {
    if (!g.remote_open) return;
    remote_send(ldev::op::end_of_volume);
    g.remote_open = false;
}

// The wanted block lies `skip` bytes into the record read next: the start
// of that record becomes the wanted place, with the byte within it, so that
// the format check and a later restart of the reader find the same place.
void start_inside_record(std::int32_t block, std::int64_t skip) {
    const std::int32_t blocks = static_cast<std::int32_t>(skip / get(L::tapeblock));
    set(L::want_block, block - blocks);
    set(L::want_offset, get(L::want_offset) + static_cast<std::int32_t>(skip));
    sm2::start_offset.set(g.sm2, sm2::start_offset.get(g.sm2) + static_cast<std::int32_t>(skip));
    set(L::position_block, block - blocks);
}

// The read requests a reader keeps in flight while it reads on through the
// data: the server reads the next blocks while this one is handed on.
constexpr int kReadWindow = 16;

bool pausing() { return pause_asked != 0 || get(L::reader_state) != 0; }

// Sends read requests for `want` bytes until the window is full; one only
// while the reader must see each reply before it asks again (the first
// block, a placing read) or is about to pause or stop.
void ask_ahead(std::size_t want) {
    if (g.ahead > 0 && want != g.ahead_size) drain_reads();
    const bool streaming = !g.first && !g.place_from_reply && !pausing() && want == sm2::data(g.sm2, 0).size();
    const int limit = streaming ? kReadWindow : 1;
    g.ahead_size = want;
    for (; g.ahead < limit; ++g.ahead)
        if (!ldev::ask_read(g.sock, static_cast<std::int32_t>(want))) connection_broke();
}

// Reads the input: locally from the device, or through the server.
ssize_t input_read(std::uint8_t* buf, std::size_t want) {
    if (!g.remote) return dev::dev_read(g.fd, buf, want);
    if (!g.pending.empty()) {
        const std::size_t n = std::min(want, g.pending.size());
        std::memcpy(buf, g.pending.data(), n);
        g.pending.erase(g.pending.begin(), g.pending.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<ssize_t>(n);
    }
    ldev::ReadResult r;
    errno = 0;
    want = std::min<std::size_t>(want, INT32_MAX);
    ask_ahead(want);
    if (!ldev::take_read(g.sock, std::span(buf, want), r)) connection_broke();
    --g.ahead;
    // The server makes none of the reads behind a reply that stops: their
    // answers are read before anything else is asked.
    if (ldev::stops_reading(r)) drain_reads();
    if (r.empty) {
        kvl_msg(dest::question | kEndsRun, 150, 1, msg_no_input, {device()});
        end_it(-1);
    }
    // The server reads on over the file marks between tape files; a block
    // of a later tape file begins that file, as after a mark read here.
    if (r.count > 0 && is_tape() && r.tape_file > get(L::position_file)) {
        set(L::position_file, r.tape_file);
        set(L::position_block, 0);
        g.at_file_start = true;
    }
    if (r.count > 0 && g.place_from_reply) {
        g.place_from_reply = false;
        const std::int32_t block = get(L::want_block);
        if (r.block >= 0 && r.block < block)
            start_inside_record(block, static_cast<std::int64_t>(block - r.block) * get(L::tapeblock));
    }
    errno = r.err;
    return r.count;
}

// The run status as the job record and the status block see it.
void run_status(std::int32_t s) { ld::ldchgstat(g.sm1, s); }
std::int32_t current_run_status() { return get(L::run_status); }

const AnswerFlavour& answer_flavour() {
    static const AnswerFlavour f = [] {
        AnswerFlavour a = ld::restore_answer_fields();
        a.get_state = current_run_status;
        a.set_state = run_status;
        return a;
    }();
    return f;
}

bool attach() {
    (void)rdshared(0);
    auto fail = [](const char* what, int location) {
        kvl_syserr(dest::notice, location, 1, what);
        return false;
    };
    namespace at = ipc::attach_at;
    ipc::Attached main = ipc::attach_key(this_process->sharedids[ld::rw::sm1_key],
                                         static_cast<std::size_t>(this_process->sharedids[ld::rw::sm1_size]));
    if (main.id < 0) return fail("shmget", at::main_segment);
    if (!main.addr) return fail("shmat", at::main_attach);
    g.sm1 = main.addr;
    kvl_set_segment(g.sm1);
    set_answer_flavour(answer_flavour(), g.sm1);
    int sid = ipc::find_semaphores(this_process->sharedids[ld::rw::sem_key], ld::kRestoreSemaphores);
    if (sid < 0) {
        std::printf("in find_sem, errno=%d\n", errno);
        return fail("find semaphore", at::semaphores);
    }
    this_process->sem_id = sid;
    ipc::Attached buffers = ipc::attach_key(this_process->sharedids[ld::rw::sm2_key],
                                            static_cast<std::size_t>(this_process->sharedids[ld::rw::sm2_size]));
    if (buffers.id < 0) return fail("2nd shmget", at::buffers);
    if (!buffers.addr) return fail("2nd shmat", at::buffers_attach);
    g.sm2 = buffers.addr;
    int q = ipc::find_queue(this_process->sharedids[ld::rw::queue_key]);
    if (q < 0) return fail("msgget", at::queue);
    this_process->msgid = q;
    return true;
}

// Operator answers: the first word, upper-cased by getit.
std::vector<std::string> ask(int question, std::size_t words, std::int32_t state) {
    std::string answer;
    std::vector<std::string> w;
    getit(1, answer, w, words, state);
    (void)question;
    return w;
}

bool word_is(const std::string& w, int catalogue_word) { return vol::answer_is_word(w, catalogue_word); }

// Opens the input named by the device path (the reader's own opening).  A
// tape is placed at the start of the tape file wanted; with `search` (the
// volume that holds the start of the dump) a dump identifier is looked for.
int tapefile(bool search) {
    std::string path = device();
    std::int32_t devtype = get(L::devtype);
    set(L::device_is_tape, vol::classify(path, get(L::device_is_tape), devtype));
    set(L::devtype, devtype);
    if (!is_tape()) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            kvl_msg(dest::question | kEndsRun, 120, 1, msg_input_is_directory, {path});
            end_it(-1);
        }
        g.fd = dev::dev_open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (g.fd < 0) {
            int e = errno;
            if (e == ENOENT)
                kvl_msg(dest::question, 121, 1, msg_no_such_input, {path});
            else if (e == EACCES)
                kvl_msg(dest::question, 121, 1, msg_no_permission, {path});
            else
                kvl_syserr(dest::question, 121, 1, path.c_str());
            return -1;
        }
        set(L::device_fd, g.fd);
        input_opened();
        return 0;
    }
    std::int32_t tfile = get(L::position_file);
    if (search && (get(L::index_ontape) == 1 || !query().name.empty() || get(L::identifier_number) > 0) && tfile == 0)
        tfile = -1;
    g.fd = dev::dev_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (g.fd < 0) {
        if (errno == ENXIO)
            kvl_msg(dest::question, 122, 1, msg_no_device_address, {});
        else
            kvl_syserr(dest::question, 122, 1, path.c_str());
        return -1;
    }
    set(L::device_fd, g.fd);
    if (floppy() && tfile >= 1) {
        kvl_msg(dest::question, 123, 1, msg_floppy_tape_file, {});
        end_it(-1);
    }
    vol::DumpQuery q = query();
    int r = vol::tpe_fle_pos(g.fd, tfile, false, q, tape_ctl());
    set(L::identifier_number, q.identifier);
    if (r == -1 || r == -2) {
        kvl_msg(dest::question, 124, 1, msg_positioning_failed, {});
        end_it(-1);
    }
    if (r > 0) set(L::position_file, r);
    input_opened();
    return 0;
}

// Places the mounted native volume back at the start of its tape file.
int back_to_file_start() {
    vol::DumpQuery q = query();
    int r = is_tape() && !floppy() ? vol::tpe_fle_pos(g.fd, get(L::position_file), false, q, tape_ctl())
                                   : vol::kvlrewind(g.fd, false, tape_ctl());
    g.records = g.offset = 0;
    return r < 0 ? -1 : 0;
}

// Checks the first block of a native tape mounted at a change against the
// stream and volume wanted; false (after the message) when it is another.
bool right_volume(std::int32_t wanted) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(query().block_size));
    ssize_t n = input_read(b.data(), b.size());
    count_read(n);
    auto c = vol::check_native_volume(std::span(b.data(), n > 0 ? static_cast<std::size_t>(n) : 0), wanted - 1,
                                      get(L::position_stream), query().block_size);
    if (!c.accepted) {
        kvl_msg(dest::question, 133, 1, msg_wrong_volume, {c.expected, c.found});
        return false;
    }
    // A start of dump is read again from the start of its tape file; a
    // start-of-tape block is passed over (and counted).
    if (c.rewind && g.remote) {
        g.pending.assign(b.begin(), b.begin() + (n > 0 ? n : 0));
        return true;
    }
    if (c.rewind && back_to_file_start() != 0) {
        kvl_syserr(dest::held_notice, 134, 1, "rewind");
        return false;
    }
    return true;
}

// The volume a mount request names: the id the volume list holds for index
// `wanted`, else the stream and the volume's number.  A run with a volume
// list first names its pool.
std::string volume_wanted(std::int32_t wanted) {
    if (get(L::volid_flag) == 1) kvl_msg(dest::question, 138, 1, msg_pool, {std::string(L::volid_pool.get(g.sm1))});
    if (wanted >= 0 && wanted < std::min(get(L::volid_count), static_cast<std::int32_t>(L::volid_max)))
        return std::string(L::volid_names.field(static_cast<std::size_t>(wanted), L::volid_name).get(g.sm1));
    char which[64];
    std::snprintf(which, sizeof which, "%d -- %d\a", get(L::position_stream), wanted + 1);
    return which;
}

// Asks the operator to mount volume index `wanted`; true when the answer
// says go (with the device it names, if any, as the device path).
bool operator_mount(std::int32_t wanted, bool operator_devices) {
    const std::string which = volume_wanted(wanted);
    // The run's id where it was started: a handed-over run is answered
    // through the id of its run on the first host.
    std::string run =
        get(L::pipename_flag) == 1 ? std::string(L::pipename.get(g.sm1)) : std::to_string(get(L::run_pid));
    // On a terminal the answer may be typed there as well.
    const int told = get(L::interactive) == 1 ? msg_mount_here_or_kvlc : msg_mount_operator;
    // The request text holds the question even when only the operator
    // devices show it: a run that nobody can answer ends saying it.
    kvl_msg(operator_devices ? dest::operators | dest::request_text : dest::question, 132, 1,
            operator_devices ? told : msg_mount,
            {which, operator_devices ? run : std::string()});
    auto words = ask(msg_mount, 2, ld::kStateMount);
    if (words.empty()) return false;
    if (word_is(words[0], msg_word_quit)) end_it(ld::kEndCancelled);
    if (!word_is(words[0], msg_word_go)) return false;
    if (words.size() >= 2) L::device_path.set(g.sm1, words[1]);
    return true;
}

// A device named for a volume: opened read-only and looked at.  A tape or
// other device sets the tape flag, a disk file clears it; anything else, or
// a device that cannot be opened, is reported and refused.
bool usable_device(const std::string& path) {
    // A device of another host is looked at by its server.
    if (g.remote) return true;
    const std::string name = vol::split_mount(path).path;
    int fd = dev::dev_open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        kvl_syserr(dest::held_notice, 137, 1, name.c_str());
        return false;
    }
    struct stat st;
    const bool looked = dev::dev_fstat(fd, st) == 0;
    const int e = errno;
    (void)dev::dev_close(fd);
    if (!looked) {
        errno = e;
        kvl_syserr(dest::held_notice, 137, 1, name.c_str());
        return false;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISREG(st.st_mode)) {
        set(L::device_is_tape, S_ISREG(st.st_mode) ? 0 : 1);
        return true;
    }
    kvl_msg(dest::held_notice, 137, 1, msg_not_device_or_file, {name});
    return false;
}

// The unit premounted for volume index `wanted` (the device list's entry of
// that number), when there is one and it opens: it becomes the active unit
// and the device path.  A unit is taken once: when its volume is refused,
// the operator is asked.
bool chkpremount(std::int32_t wanted) {
    g.sync.lock(kUnitTableSem);
    bool taken = false;
    const auto n = static_cast<std::size_t>(wanted);
    if (wanted >= 1 && wanted < std::min<std::int32_t>(get(L::unit_count), static_cast<std::int32_t>(L::unit_max)) &&
        get(L::unit_number_at(n)) != -1 && get(L::unit_state_at(n)) == L::unit_premounted) {
        const std::string name = L::unit_device_name(layout::CBytes(g.sm1, L::run_size), n);
        // A unit that cannot be used is not offered again: the operator
        // names the volume instead.
        taken = !name.empty() && usable_device(name);
        if (taken) {
            const std::int32_t active = get(L::active_unit);
            if (active >= 0 && active < static_cast<std::int32_t>(L::unit_max))
                set(L::unit_state_at(static_cast<std::size_t>(active)), L::unit_completed);
            set(L::active_unit, wanted);
            L::device_path.set(g.sm1, name);
        }
        set(L::unit_state_at(n), taken ? L::unit_active : L::unit_completed);
    }
    g.sync.unlock(kUnitTableSem);
    if (taken) kvl_msg(dest::held_notice, 136, 1, msg_premounted, {device()});
    return taken;
}

// Finishes the mounted volume and mounts the next one: a premounted unit,
// else the one the operator names.
// Returns 0 when a volume was accepted.
// The mount exchange with the server for the device path; true when the
// volume is open there and, for a native tape, looks like a volume start.
bool remote_mount() {
    remote_finish_volume();
    drain_reads();
    const std::int32_t f = get(L::tapeformat);
    ldev::MountResult m;
    if (!ldev::mount(g.sock, device(), f == fmt_native || f == fmt_fbackup, m)) connection_broke();
    if (m.reply == ldev::code::unusable) {
        kvl_msg(dest::held_notice, 137, 1, msg_not_device_or_file, {device()});
        return false;
    }
    if (m.err != 0) {
        errno = m.err;
        kvl_syserr(dest::question, 122, 1, device().c_str());
        return false;
    }
    set(L::device_is_tape, m.plain_file ? 0 : 1);
    g.remote_open = true;
    g.pending.clear();
    if (m.checked && m.check != 0) {
        kvl_msg(dest::question, 133, 1, msg_wrong_volume, {"", ""});
        return false;
    }
    return true;
}

int nextvolume(int mode) {
    run_status(1);
    if (mode == 1 && g.remote) {
        remote_finish_volume();
    } else if (mode == 1) {
        if (get(L::devtype) == 3) {
            kvl_msg(dest::question, 130, 1, msg_rewinding, {});
            if (g.fd >= 0) (void)vol::kvlrewind(g.fd, true, tape_ctl());
        } else {
            kvl_msg(dest::question, 131, 1, msg_volume_done, {});
        }
        close_input();
    }
    for (;;) {
        const std::int32_t wanted = get(L::position_volume) + 1;
        const bool operator_devices = L::omessagedev.count().get(g.sm1) > 0 || get(L::interactive) != 1;
        if (!chkpremount(wanted) && !operator_mount(wanted, operator_devices)) continue;
        vol::Mount m = vol::split_mount(device());
        L::device_path.set(g.sm1, m.path);
        set(L::position_file, wanted == 0 ? m.tape_file : 0);
        set(L::position_block, 0);
        // Only the first volume of the dump is searched for its identifier.
        if (g.remote ? !remote_mount() : tapefile(wanted == 0 && get(L::position_stream) == 0) != 0) continue;
        // Every native tape is checked, the first of a stream too: another
        // stream's tape would restore its entries in this one's place.
        if (is_tape() && get(L::tapeformat) == fmt_native && !right_volume(wanted)) {
            close_input();
            continue;
        }
        set(L::position_volume, wanted);
        if (operator_devices) kvl_msg(dest::held_notice, 135, 1, msg_new_volume, {std::to_string(wanted + 1)});
        if (get(L::screen_hold) != 2) set(L::screen_hold, 0);
        return 0;
    }
}

// Closes and opens the input again and places it at the read that failed:
// a tape is rewound (a no-rewind name stays where the failure left it),
// spaced to its tape file and over the records read there before.
int reopen_at_failed_read() {
    const std::int64_t records = g.records, offset = g.offset;
    const std::uint32_t fixed = g.fixed_block;
    close_input();
    g.fd = dev::dev_open(device().c_str(), O_RDONLY | O_CLOEXEC);
    if (g.fd < 0) {
        kvl_syserr(dest::question, 103, 1, device().c_str());
        return -1;
    }
    set(L::device_fd, g.fd);
    int rc;
    if (is_tape() && !floppy()) {
        vol::DumpQuery q = query();
        rc = vol::tpe_fle_pos(g.fd, get(L::position_file), false, q, tape_ctl()) < 0 ? -1 : 0;
        if (rc == 0 && records > 0) rc = vol::forward_records(g.fd, static_cast<int>(records), tape_ctl());
    } else {
        rc = dev::dev_lseek(g.fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? -1 : 0;
    }
    g.records = records;
    g.offset = offset;
    g.fixed_block = fixed;
    if (rc != 0) kvl_syserr(dest::question, 104, 1, device().c_str());
    return rc;
}

// A QUIT at the hard-error dialogue: the operator's stops the run; that of
// -on tapeerror quit ends it with the error met, as any system error would.
[[noreturn]] void quit_after_read_error(bool automatic, int err) {
    end_it(automatic ? (err > 0 ? err : EIO) : ld::kEndCancelled);
}

// The hard-error dialogue: 0 go on, -9 change volumes, or the error unchanged.
int harderror(int err) {
    run_status(1);
    if (g.remote) remote_send(ldev::op::hard_error);
    for (;;) {
        errno = err;
        kvl_syserr(dest::question, 100, 1, device().c_str());
        kvl_msg(dest::question, 101, 1, msg_read_error_at, {std::to_string(get(L::position_block))});
        int action;  // 0 retry, 1 skip, 2 quit, -1 read again
        const std::int32_t automatic = get(L::on_tapeerror);
        if (automatic != 0) {
            // The switch answers: what it chose is said, not a question
            // that nobody is asked.
            kvl_msg(dest::question, 102, 1, automatic == 1 ? msg_read_error_skipped : msg_read_error_quit, {});
            action = automatic == 1 ? 1 : 2;
        } else {
            kvl_msg(dest::question, 102, 1, msg_read_error_question, {"", ""});
            auto words = ask(msg_read_error_question, 5, 6);
            if (words.empty()) continue;
            action = word_is(words[0], msg_word_retry)        ? 0
                     : word_is(words[0], msg_word_skip)       ? 1
                     : word_is(words[0], msg_word_quit_error) ? 2
                                                              : -1;
        }
        if (get(L::screen_hold) != 2) set(L::screen_hold, 0);
        if (g.remote) {
            // The server reopens the device for a retry; its answer is the
            // outcome.  Every answer ends one dialogue on the server.
            if (action == 2) quit_after_read_error(automatic != 0, err);
            if (action == 1) {
                remote_send(ldev::op::next_volume);
                return -9;
            }
            if (action != 0) continue;
            rdev::Reply r;
            remote_send(ldev::op::retry);
            if (!ldev::take_reply(g.sock, r)) connection_broke();
            if (r.w[1] == 0) return 0;
            err = rdev::local_error(r.w[1]);
            remote_send(ldev::op::hard_error);
            continue;
        }
        if (action == 0 && (err == EIO || err == 46)) {
            if (reopen_at_failed_read() != 0) continue;
            return 0;
        }
        if (action == 1) return -9;
        if (action == 2) quit_after_read_error(automatic != 0, err);
        return err;
    }
}

std::int32_t end_status() { return get(L::index_search) == 1 ? sm2::stop : sm2::end_of_volume; }

void hand_over(std::int32_t count) {
    sm2::put_gsbuf(g.sm2, g.sync, g.current,
                   {get(L::position_volume), get(L::position_file), get(L::position_block), count});
}

// Hands the end status over and waits until the engine has seen it.
void end_and_wait() {
    hand_over(end_status());
    set(L::reader_waiting, 6);
    sleepy(sm2::wake_reader_go_on);
    set(L::reader_waiting, 0);
}

void change_volume() {
    while (nextvolume(1) != 0) {
        if (harderror(ENXIO) != -9) break;
    }
    g.at_file_start = false;
}

void wait_rstrt() {
    close_input();
    set(L::reader_waiting, sm2::wake_reader_restart);
    sleepy(sm2::wake_reader_restart);
    set(L::reader_waiting, 0);
    if (get(L::reader_state) == 1) end_it(0);
    set(L::want_apply, 1);
    std::string self = std::string(kvlDir) + "/qorreader";
    std::string id = std::to_string(g.run_id);
    char name[] = "qorreader";
    char* argv[] = {name, id.data(), nullptr};
    execv(self.c_str(), argv);
    end_it(errno);
}

void on_usr2(int) { pause_asked = 1; }
void on_hup(int) {
    ending_in_handler = 1;
    end_it(-2);
}

void check_state() {
    if (pause_asked) {
        pause_asked = 0;
        set(L::reader_state, 2);
    }
    std::int32_t st = get(L::reader_state);
    if (st == 1) end_it(0);
    // A pause waits for the blocks already asked for: the restarted reader
    // goes on behind the last block handed on.
    if (st == 2 && g.ahead == 0) wait_rstrt();
}

bool input_is_disk_file() {
    if (g.remote) return !is_tape();
    struct stat st;
    return !is_tape() && g.fd >= 0 && dev::dev_fstat(g.fd, st) == 0 && S_ISREG(st.st_mode);
}

// A disk file ends in its end marker when the dump went on on another
// volume, and holds the end of the dump otherwise: one that simply ends
// was cut short, and no further volume will bring the rest.  The engine
// is told the input ended; the reader waits to be stopped.
[[noreturn]] void end_cut_short() {
    kvl_msg(dest::question | dest::log, 151, 1, msg_cut_short, {device()});
    hand_over(sm2::stop);
    for (;;) {
        check_state();
        sleepy(sm2::wake_reader_go_on);
    }
}

void install_signals() {
    for (int s : {SIGQUIT, SIGTERM, SIGINT, SIGALRM, SIGILL, SIGABRT, SIGPIPE, SIGTRAP, SIGUSR1, SIGPROF, SIGVTALRM,
                  SIGXCPU, SIGXFSZ, SIGTSTP})
        signal(s, SIG_IGN);
    signal(SIGHUP, on_hup);
    struct sigaction sa{};
    sa.sa_handler = on_usr2;
    sigaction(SIGUSR2, &sa, nullptr);
}

// The server places the volume it has open at the wanted block; the reply
// to the first read says at which block the record it gives begins.
void remote_place() {
    drain_reads();
    g.pending.clear();
    const std::int32_t file = get(L::want_file), block = get(L::want_block);
    const ldev::Place at{get(L::position_volume), file, block, get(L::want_offset)};
    if (!ldev::reopen_at(g.sock, device(), at)) connection_broke();
    if (is_tape() && file >= 0) set(L::position_file, file);
    set(L::position_block, block);
    g.place_from_reply = is_tape() && !floppy();
}

// Passes n tape blocks of the dump from the current place (see
// vol::pass_blocks), counting what was passed and read.
std::int64_t pass_blocks(std::int32_t n) {
    const std::int64_t tb = get(L::tapeblock);
    vol::Passed p;
    const std::int64_t skip =
        vol::pass_blocks(g.fd, n, tb, static_cast<std::size_t>(std::max<std::int64_t>(get(L::progbuffer), tb)),
                         g.fixed_block != 0, p, tape_ctl());
    g.records += p.records;
    L::bytes_read.set(g.sm1, L::bytes_read.get(g.sm1) + static_cast<double>(p.bytes));
    return skip;
}

void open_and_position() {
    const bool wanted = get(L::want_apply) == 1 && get(L::want_block) != -1;
    // A place on the first volume is reached on the volume already named
    // (an index-guided start); later ones are mounted as at a change.
    const bool first_volume = get(L::position_volume) <= 0 && get(L::position_stream) <= 0;
    if (g.remote) {
        // The server has the volume open that the switches or the engine
        // named; a later one is mounted through it as at a change.
        g.remote_open = true;
        if (!wanted || first_volume) {
            if (get(L::position_volume) < 0) set(L::position_volume, 0);
        } else {
            set(L::position_volume, get(L::position_volume) - 1);
            while (nextvolume(0) != 0) {
            }
        }
        if (wanted) remote_place();
        return;
    }
    if ((!wanted || first_volume) && tapefile(true) == 0) {
        if (get(L::position_volume) < 0) set(L::position_volume, 0);  // the first volume is mounted
    } else {
        set(L::position_volume, get(L::position_volume) - 1);
        while (nextvolume(0) != 0) {
        }
        g.later_volume = get(L::position_volume) > 0 || get(L::position_stream) > 0;
    }
    if (!wanted) return;
    const std::int32_t block = get(L::want_block);
    if (is_tape() && !floppy()) {
        std::int32_t d = get(L::want_file) - get(L::position_file);
        vol::DumpQuery q = query();
        if (get(L::want_file) >= 0 && d > 0 && vol::tpe_fle_pos(g.fd, d, true, q, tape_ctl()) >= 0) {
            set(L::position_file, get(L::want_file));
            g.records = 0;
        }
        std::int32_t n = block - (g.later_volume && get(L::tapeformat) == fmt_native && d <= 0 ? 1 : 0);
        const std::int64_t skip = pass_blocks(n);
        if (skip > 0) {
            start_inside_record(block, skip);
            return;
        }
    } else {
        std::int64_t at = block > 0 ? static_cast<std::int64_t>(block) * get(L::tapeblock) : 0;
        if (dev::dev_lseek(g.fd, at, SEEK_SET) >= 0) g.offset = at;
    }
    set(L::position_block, block);
}

// One read of the input into the current buffer.
struct InputRead {
    std::span<std::uint8_t> buf;
    std::size_t want = 0;
    ssize_t n = 0;
    int err = 0;
};

InputRead read_input() {
    InputRead rd;
    rd.buf = sm2::data(g.sm2, g.current);
    rd.want = rd.buf.size();
    rd.n = input_read(rd.buf.data(), rd.want);
    rd.err = rd.n < 0 ? errno : 0;
    count_read(rd.n);
    if (get(L::index_search) == 0 && (get(L::run_status) == 1 || get(L::run_status) == 12)) run_status(0);
    if (get(L::debug_reader) == 1)
        std::printf("******* why ******** nread nbytes tape block %i %i %i %d\n", static_cast<int>(rd.n),
                    static_cast<int>(rd.want), get(L::position_block), rd.err);
    return rd;
}

// A native end block ends the volume's input; one that names where the dump
// goes on records that place.
void take_end_block(InputRead& rd) {
    if (rd.n <= 0 || get(L::tapeformat) != fmt_native) return;
    BlockContext c{fmt_native, is_tape(), floppy(), false, g.at_file_start};
    BlockMeaning m = classify_block(std::span(rd.buf.data(), static_cast<std::size_t>(rd.n)), c);
    if (!m.end) return;
    if (m.stream_words) {
        set(L::position_stream, m.stream);
        set(L::position_volume, m.volume_index);
        set(L::position_file, 0);
    }
    rd.n = -1;
    rd.err = ENXIO;
}

// A tar or cpio volume on a disk file that a full disk ended: its last read
// carries the disk end marker behind its data, which alone is handed on;
// the dump goes on on another volume.
bool strip_foreign_disk_end(InputRead& rd) {
    constexpr std::size_t archive_record = 512;
    if (rd.n <= 0 || is_tape() || get(L::tapeformat) == fmt_native || static_cast<std::size_t>(rd.n) >= rd.want)
        return false;
    const auto all = std::span<const std::uint8_t>(rd.buf.data(), static_cast<std::size_t>(rd.n));
    const std::size_t data = foreign_data_before_disk_end(all, archive_record);
    if (data == all.size()) return false;
    rd.n = static_cast<ssize_t>(data);
    return true;
}

// A short disk block holding the end marker: the dump goes on on another volume.
bool goes_on_elsewhere(const InputRead& rd) {
    return rd.n > 0 && !is_tape() && static_cast<std::size_t>(rd.n) < rd.want && rd.n >= 4 &&
           layout::get_bei32(rd.buf.data()) == 11;
}

void at_file_mark() {
    end_and_wait();
    check_state();
    if (get(L::index_search) != 0 && get(L::index_ontape) != 1) return;
    // A tape read as a partition ends at its first file mark, as it does
    // at two marks in a row.
    if (g.at_file_start || get(L::partition) == L::partition_input) {
        close_input();
        change_volume();
        return;
    }
    set(L::position_file, get(L::position_file) + 1);
    set(L::position_block, 0);
    g.records = 0;
    g.at_file_start = true;
}

void next_tape_file() {
    set(L::position_file, get(L::position_file) + 1);
    set(L::position_block, 0);
    g.records = 0;
    if (vol::nxt_n_file(g.fd, 0, tape_ctl()) != 0) {
        kvl_syserr(dest::question, 92, 1, "next tape file");
        if (harderror(errno) == -9) change_volume();
        return;
    }
    g.at_file_start = true;
}

// The first block read decides the input's format.  False when it was not
// recognised and the next read is to be tried.
bool recognise_first_block(InputRead& rd) {
    if ((rd.n < 0 && rd.err == EIO) || rd.n == 0) {
        kvl_msg(dest::question, 150, 1, msg_no_input, {device()});
        end_it(-1);
    }
    if (rd.n <= 0) return true;
    g.first = false;
    std::int32_t len = static_cast<std::int32_t>(rd.n);
    det_type(g.sm1, std::span(rd.buf.data(), static_cast<std::size_t>(rd.n)), len);
    if (len != -1) return true;
    g.first = true;
    if (is_tape() && g.remote) {
        // The server passed over what it could not recognise.
        kvl_msg(dest::question | kEndsRun, 150, 1, msg_no_input, {device()});
        end_it(-1);
    }
    if (is_tape()) {
        next_tape_file();
        return false;
    }
    if (rd.n <= 1024) return false;
    std::memmove(rd.buf.data(), rd.buf.data() + 1024, static_cast<std::size_t>(rd.n - 1024));
    rd.n -= 1024;
    len = static_cast<std::int32_t>(rd.n);
    det_type(g.sm1, std::span(rd.buf.data(), static_cast<std::size_t>(rd.n)), len);
    g.first = false;
    return true;
}

// Whether a failed read is the end of the volume rather than an error.
bool volume_ended(int err) {
    if (err == ENXIO || err == ENOSPC) return true;
    mtget st{};
    return err == EIO && is_tape() && !g.remote && dev::dev_mtget(g.fd, st) == 0 &&
           (GMT_EOF(st.mt_gstat) || GMT_EOT(st.mt_gstat) || GMT_EOD(st.mt_gstat));
}

void hand_over_block(ssize_t n) {
    hand_over(static_cast<std::int32_t>(n));
    if (get(L::tapeblock) > 0) set(L::position_block, get(L::position_block) + static_cast<std::int32_t>(n) / get(L::tapeblock));
    sm2::get_gsbuf(g.sm2, g.sync, g.current);
}

void read_loop() {
    sm2::get_gsbuf(g.sm2, g.sync, g.current);
    g.first = g.at_file_start = true;
    for (;;) {
        check_state();
        InputRead rd = read_input();
        const bool volume_full = strip_foreign_disk_end(rd);
        take_end_block(rd);
        if (goes_on_elsewhere(rd)) {
            change_volume();
            continue;
        }
        if (rd.n > 0) {
            L::bytes_read.set(g.sm1, L::bytes_read.get(g.sm1) + static_cast<double>(rd.n));
            g.at_file_start = false;
        }
        if (rd.n == 0 && is_tape() && !g.first && !g.remote) {
            at_file_mark();
            continue;
        }
        if (g.first && !recognise_first_block(rd)) continue;
        if (rd.n < 0 && !volume_ended(rd.err)) {
            end_and_wait();
            if (harderror(rd.err) == -9) change_volume();
            continue;
        }
        if (volume_full) {
            if (rd.n > 0) hand_over_block(rd.n);
            close_input();
            end_and_wait();
            change_volume();
            continue;
        }
        if (rd.n == 0 && input_is_disk_file()) {
            close_input();
            end_and_wait();
            end_cut_short();
        }
        if (rd.n <= 0) {
            close_input();
            end_and_wait();
            change_volume();
            continue;
        }
        hand_over_block(rd.n);
    }
}

}  // namespace

int qorreader_main(int argc, char** argv) {
    if (argc < 2 || std::atoi(argv[1]) <= 0) return 1;
    g.run_id = std::atoi(argv[1]);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    set_run_side(RunSide::restore);
    set_output_flavour(restore_output_flavour());
    set_registry_run(g.run_id, false);
    set_end_routine(end_routine);
    install_signals();
    get_path(kvlDir);
    msg = msggetmessages(1, (std::string(kvlDir) + "/cmd_switch").c_str());
    if (!attach()) return 1;
    set(L::reader_waiting, 0);
    set(L::tape_busy, 0);
    if (get(L::debug_reader) == 1) {
        if (get(L::remote_mode) == 0) {
            std::printf("gsreader pid is %d\n", static_cast<int>(getpid()));
            std::fflush(stdout);
            char line[64];
            (void)!std::fgets(line, sizeof line, stdin);
        } else {
            sleep(30);
        }
    }
    run_status(get(L::index_search) == 1 ? 14 : 1);
    if (get(L::remotedevice_flag) == 1) {
        g.remote = true;
        g.sock = get(L::rdev_socket);
    }
    open_and_position();
    read_loop();
    return 0;
}

}  // namespace qor::restore
