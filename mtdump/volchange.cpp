#include "mtdump/volchange.h"

#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/device.h"
#include "common/getit.h"
#include "common/kvlout.h"
#include "common/runctl.h"
#include "common/semlock.h"
#include "mtdump/runend.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_volume.h"
#include "mtdump/dumpdb.h"
#include "mtdump/volstart.h"
#include "mtdump/remdev.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int dumpfd = -1;
int dbvolnum = 0;

using namespace qor;
namespace v = qor::sm1f;
namespace bs = qor::bufseg;
namespace u = qor::sm1f::unit;

namespace {

layout::Field<std::int32_t> unit_field(int i, layout::Field<std::int32_t> f) {
    return sm1f::unit_table.field(static_cast<std::size_t>(i), f);
}

bool has_operator_destinations() {
    return layout::get_i32(sm1 + sm1f::operator_devices) > 0 || layout::get_i32(sm1 + sm1f::operator_users) > 0;
}

std::string device_name() { return std::string(bs::device_name.get(this_process->sm2)); }

}  // namespace

namespace qor::dump {

DeviceSettings device_settings() {
    DeviceSettings s;
    s.device_type = v::device_type.get(sm1);
    s.block_size = v::tape_block.get(sm1);
    s.append = v::append.get(sm1) != 0;
    s.nowrite = v::nowrite.get(sm1) != 0;
    s.volume_list = v::volume_list_flag.get(sm1) == 1;
    s.overwrite = v::overwrite.get(sm1) != 0;
    s.delete_disk_file = v::delete_disk_file.get(sm1) != 0;
    return s;
}

}  // namespace qor::dump

namespace {

// Sets the reminder for the question just shown and arms it.
void arm_reminder(const std::string& text) {
    std::string r = "\n" + text + "\a\n";
    if (r.size() >= sizeof rstring) r.resize(sizeof rstring - 1);
    std::memcpy(rstring, r.data(), r.size());
    rstring[r.size()] = '\0';
    lrstring = static_cast<int>(r.size());
    int delay = v::prompt_delay.get(sm1);
    alarm(static_cast<unsigned>(delay > 0 ? delay : 120));
}

std::string catalogue_text(int n, std::initializer_list<std::string_view> args) {
    char* saved[5];
    std::vector<std::string> held(args.begin(), args.end());
    for (int i = 0; i < 5; ++i) saved[i] = msgargs[i];
    for (std::size_t i = 0; i < held.size() && i < 5; ++i) msgargs[i] = held[i].data();
    std::string t = msgretrievemessage(msg, n, nullptr, msgargs);
    for (int i = 0; i < 5; ++i) msgargs[i] = saved[i];
    return t;
}

// Whether `word` is a leading part of the catalogue text of message n.
bool leading_part(const std::string& word, int n) {
    std::string t = catalogue_text(n, {});
    return !word.empty() && t.compare(0, word.size(), word) == 0;
}

void close_volume() {
    int fd = bs::device_fd.get(this_process->sm2);
    // A volume on another host is the server's to close.
    if (fd >= 0 && !dump::remote_drive()) dev::dev_close(fd);
    bs::device_fd.set(this_process->sm2, -1);
    dumpfd = -1;
    tapeopen = 0;
}

void take_back_sequence(int mode) {
    if (mode != 1) bs::volume_seq.set(this_process->sm2, bs::volume_seq.get(this_process->sm2) - 1);
}

constexpr int kAskAgain = -2;

[[noreturn]] void remote_broke() {
    kvl_text(dest::question | kEndsRun, 421, 1, "bad remote device read");
    end_run(errno ? errno : EPIPE);
}

// The device change request for a volume on another host: the descriptor
// word 1 when it opened, -1 with errno when it did not, or kAskAgain when
// the server could not use the name (reported here).
int open_remote(const std::string& name, int mode) {
    dump::DeviceReply r;
    if (!dump::remote_device_change(name, r)) remote_broke();
    if (r.type == dump::rp::unusable) {
        errno = r.err;
        kvl_syserr(dest::question, 119, 1, name.c_str());
        if (mode == 0) take_back_sequence(mode);
        return kAskAgain;
    }
    if (r.type != dump::rp::disk_end) {
        char t[64];
        std::snprintf(t, sizeof t, "assertion failed, iotype= %d", 421);
        kvl_text(dest::fatal | kEndsRun, 421, 1, t);
        end_run(-1);
    }
    if (r.err != 0) {
        errno = r.err;
        bs::device_fd.set(this_process->sm2, -1);
        return -1;
    }
    v::tape_device.set(sm1, r.is_file || dump::classify_device(name) == dump::DeviceClass::disk ? 0 : 1);
    bs::device_fd.set(this_process->sm2, 1);
    dumpfd = dump::kRemoteVolumeFd;
    return dump::kRemoteVolumeFd;
}

// The server's word after the volume was checked: 0 kept, kAskAgain when it
// was not kept (reported here), else the error that refused it.
int mounted_reply() {
    rdev::Reply r;
    if (!dump::remote_reply(r)) remote_broke();
    if (r.code() == dump::rp::error) {
        kvl_msg(dest::question, 346, 2, dump::vcmsg::first_block_failed, {});
        bs::device_fd.set(this_process->sm2, -1);
        return kAskAgain;
    }
    if (r.code() == dump::rp::disk_end) return EACCES;
    return 0;
}

}  // namespace

std::string nextvolume_id(int mode) {
    if (v::volume_list_flag.get(sm1) != 1) return {};
    auto name_of = [](int e) {
        return std::string(layout::Text{v::volume_ids.at(static_cast<std::size_t>(e)), v::volume_ids.stride}.get(sm1));
    };
    const int n = std::clamp(v::volume_id_count.get(sm1), 0, static_cast<int>(v::volume_ids.count));
    if (mode == 1) {
        const int e = bs::volume_index.get(this_process->sm2);
        return e >= 0 && e < n ? name_of(e) : std::string();
    }
    for (int e = 0; e < n; ++e)
        if (v::volume_seq_words.field(static_cast<std::size_t>(e), v::I32{0}).get(sm1) == 0) return name_of(e);
    if (!dump::database_open()) return {};
    if (dump::kvlgetnewvol() != 0) {
        dump::kvlmupvolid();
        dump::needtolabelvolume = true;
    }
    const int last = v::volume_id_count.get(sm1) - 1;
    return last >= 0 ? name_of(last) : std::string();
}

namespace {

// What one volume change carries from one attempt to the next.
struct VolumeChange {
    int& status;
    int mode;
    bool held;  // the caller already holds the operator dialogue
    int drive;
    bool local;
    bool list = false;
    bool told_operators = false;
    bool finish = true;  // the drive's current volume is still to be finished
    bool first_finish = true;
    // Only a volume that was written on is reported as finished: not one
    // that could not be opened or placed, nor one the check refused.
    bool written = false;
};

// How one attempt at the next volume ended.
enum class Attempt { opened, ask_again, failed };

[[noreturn]] void abandon_change(int& status) {
    status = -1;
    kvlchgstat(124);
    end_run(-4);
}

void refuse_stackers_and_libraries(int& status) {
    if (v::stacker_flag.get(sm1) == 1 || !v::library_name.get(sm1).empty()) {
        // Stackers and libraries are served by their own pieces.
        kvl_text(dest::fatal, 420, 1, "this kind of device cannot change volumes here");
        abandon_change(status);
    }
}

void begin_change(VolumeChange& c) {
    if (c.mode == 0) v::append.set(sm1, 0);
    v::volume_wait_start.set(sm1, now32());
    if (!c.held) (void)lockit(dsem::operator_dialogue);
    v::changes_pending.set(sm1, v::changes_pending.get(sm1) + 1);
    kvlchgstat(1);
}

void finish_volume(VolumeChange& c) {
    int fd = bs::device_fd.get(this_process->sm2);
    if (v::device_type.get(sm1) == dump::devtype_reel) {
        if (c.written) kvl_msg(dest::held_notice, 117, 1, dump::vcmsg::rewinding_reel, {});
        if (fd >= 0 && c.local) (void)dump::kvlrewind(fd, v::device_type.get(sm1));
    } else if (c.written && c.local) {
        kvl_msg(dest::held_notice, 117, 1, dump::vcmsg::finished_volume, {});
    }
    c.written = false;
    close_volume();
    // Only the volume written before this call is recorded: one
    // refused later in the call keeps its record as it was.
    if ((c.mode == 0 || c.mode == 2) && c.list && c.first_finish) dump::record_volume_full();
    c.first_finish = false;
    c.finish = false;
}

bool take_premounted(const VolumeChange& c, std::string& name) {
    if (c.mode == 1 || sm1f::parallel.get(sm1) != 0) return false;
    int is_file = 0, err = 0;
    dump::chkpremount(bs::volume_seq.get(this_process->sm2) + 1, name, is_file, err);
    if (err != 0) return false;
    kvl_msg(dest::held_notice, 307, 1, dump::vcmsg::premounted, {name});
    return true;
}

// The drive and the volume wanted, as the mount request names them.
std::string wanted_volume(const VolumeChange& c) {
    int number = bs::volume_seq.get(this_process->sm2) + (c.mode == 1 ? 1 : 2);
    char a0[96];
    const std::string wanted = nextvolume_id(c.mode);
    if (wanted.empty()) std::snprintf(a0, sizeof a0, "%d -- %d\a", c.drive, number);
    else std::snprintf(a0, sizeof a0, "%d -- %s\a", c.drive, wanted.c_str());
    return a0;
}

// Shows the mount request and returns the text the reminder repeats.  The
// question also stands in the run's request text while it waits, so that
// the status screens and their Respond show it wherever else it went.
std::string show_mount_request(VolumeChange& c) {
    const std::string a0 = wanted_volume(c);
    if (has_operator_destinations() && !c.told_operators) {
        kvl_msg(dest::held_notice, 118, 1, dump::vcmsg::operators_told, {a0});
        c.told_operators = true;
    }
    const bool to_operators = has_operator_destinations() || sm1f::interactive.get(sm1) != 1;
    const bool asked_here = !to_operators || v::job_record.get(sm1) != 0;
    std::string text;
    if (to_operators) {
        // The run's id where it was started: a handed-over run is answered
        // through the id of its run on the first host.
        std::string who = v::pipe_flag.get(sm1) == 1 ? v::pipe_name.str(sm1)
                                                      : std::to_string(sm1f::origin_run_id.get(sm1));
        // On a terminal the answer may be typed there as well.
        const int n = sm1f::interactive.get(sm1) == 1 ? dump::vcmsg::mount_here_or_kvlc : dump::vcmsg::mount_remote;
        kvl_msg(dest::operators | (asked_here ? 0 : dest::request_text), 118, 1, n, {a0, who});
        text = catalogue_text(n, {a0, who});
    }
    if (asked_here) {
        int n = v::job_record.get(sm1) != 0 ? dump::vcmsg::mount_next_job : dump::vcmsg::mount_next;
        kvl_msg(dest::question, 118, 1, n, {a0, ""});
        text = catalogue_text(n, {a0, ""});
    }
    return text;
}

// Reads answers until the operator quits or names a device to go on with;
// a device that is busy or refused leaves `name` empty.
void read_mount_answer(VolumeChange& c, std::string& name) {
    std::string answer;
    std::vector<std::string> words;
    for (;;) {
        getit(1, answer, words, 5, 2);
        if (words.empty()) continue;
        if (leading_part(words[0], dump::vcmsg::quit)) {
            alarm(0);
            abandon_change(c.status);
        }
        if (!leading_part(words[0], dump::vcmsg::go_on)) continue;
        int is_file = 0, err = 0;
        name = device_name();
        dump::get_device(words, name, is_file, err);
        if (err == -1) continue;
        if (err == EBUSY || err == EACCES) {
            errno = err;
            c.mode = 1;
            name.clear();
        }
        return;
    }
}

void ask_operator(VolumeChange& c, std::string& name) {
    arm_reminder(show_mount_request(c));
    read_mount_answer(c, name);
    alarm(0);
}

// Opens a volume on this host and places a tape at the drive's file; -1
// with errno when either fails.
int open_local(const std::string& name) {
    int fd = dev::dev_open(name.c_str(), O_RDWR);
    if (fd < 0) fd = dev::dev_open(name.c_str(), O_RDWR);
    if (fd < 0) return fd;
    tapeopen = 2;
    const bool is_tape = dump::classify_device(name) != dump::DeviceClass::disk;
    v::tape_device.set(sm1, is_tape ? 1 : 0);
    if (is_tape && dump::tapefilepos(fd, bs::tape_file.get(this_process->sm2), dump::device_settings(), &fd) < 0) {
        kvl_msg(dest::question, 427, 1, qor::volstart::msgs::positioning_failed, {});
        if (fd >= 0) dev::dev_close(fd);
        fd = -1;
        errno = EIO;
    }
    return fd;
}

Attempt open_volume(VolumeChange& c, const std::string& name) {
    if (name.empty()) return Attempt::failed;
    if (c.mode == 0 || c.mode == 2) bs::volume_seq.set(this_process->sm2, bs::volume_seq.get(this_process->sm2) + 1);
    if (c.mode != 1 || c.list) bs::tape_file.set(this_process->sm2, 0);
    bs::block_number.set(this_process->sm2, 0);
    bs::device_name.set(this_process->sm2, name);
    int fd = -1;
    if (!c.local) {
        fd = open_remote(name, c.mode);
        if (fd == kAskAgain) return Attempt::ask_again;
    } else {
        fd = open_local(name);
    }
    if (fd < 0) return Attempt::failed;
    bs::device_fd.set(this_process->sm2, fd);
    dumpfd = fd;
    return Attempt::opened;
}

// The label check of a tape that must not be overwritten blind, and the
// server's word on a volume on another host.
Attempt check_volume(VolumeChange& c) {
    bool tape = v::tape_device.get(sm1) == 1;
    if (v::scratch.get(sm1) == 0 && tape) {
        int r = 0;
        chk_volume(dumpfd, r);
        if (r != 0) {
            take_back_sequence(c.mode);
            c.finish = true;
            return Attempt::ask_again;
        }
    }
    if (c.local) return Attempt::opened;
    const int kept = mounted_reply();
    if (kept == kAskAgain) {
        take_back_sequence(c.mode);
        return Attempt::ask_again;
    }
    if (kept != 0) {
        bs::device_fd.set(this_process->sm2, -1);
        c.mode = 1;
        errno = kept;
        return Attempt::failed;
    }
    return Attempt::opened;
}

void record_unit(const VolumeChange& c, const std::string& name) {
    int seq = bs::volume_seq.get(this_process->sm2);
    if (c.mode == 1 && seq >= 0 && seq < 32) {
        unit_field(seq, u::drive).set(sm1, c.drive);
        sm1f::set_unit_device(sm1, static_cast<std::size_t>(seq), name);
        unit_field(seq, u::state).set(sm1, u::kInUse);
    } else {
        dump::updunitstat(seq, name);
    }
}

void stop_wait_clock() {
    std::int32_t now = now32();
    std::int32_t since = v::volume_wait_start.get(sm1);
    if (since > 0 && now >= since) v::volume_wait_total.set(sm1, v::volume_wait_total.get(sm1) + (now - since));
    v::volume_wait_start.set(sm1, now);
}

void announce_mounted() {
    kvlchgstat(0);
    v::changes_pending.set(sm1, v::changes_pending.get(sm1) - 1);
    if (has_operator_destinations())
        kvl_msg(dest::held_notice, 118, 1, dump::vcmsg::mounted,
                {std::to_string(bs::volume_seq.get(this_process->sm2) + 1)});
    if (kvl_console_hold() != 2) kvl_set_console_hold(0);
}

// Whether a later tape refuses the start-of-tape block (closed then).
bool start_block_refused(VolumeChange& c, bool tape) {
    if (!c.local || !tape || bs::volume_seq.get(this_process->sm2) <= 0 || c.mode == 2) return false;
    if (sot_block(dumpfd) == 0 || (errno != EACCES && errno != ENOENT)) return false;
    int e = errno;
    close_volume();
    c.mode = 1;
    errno = e;
    return true;
}

// Records the checked volume's mount; false when it cannot be used after all.
bool place_volume(VolumeChange& c, const std::string& name, bool premounted) {
    bool tape = v::tape_device.get(sm1) == 1;
    if (!premounted) record_unit(c, name);
    stop_wait_clock();
    announce_mounted();
    if (start_block_refused(c, tape)) return false;
    if (tape && bs::volume_seq.get(this_process->sm2) > 0 && c.mode != 2) dump::record_volume_start(dbvolnum);
    return true;
}

// The operator is asked again after this.
void report_failure(VolumeChange& c, const std::string& name) {
    c.status = errno;
    if (c.status == EACCES)
        kvl_msg(dest::question, 366, 1, dump::vcmsg::no_permission,
                {c.local ? device_name() : v::remote_device_host.str(sm1) + ":" + device_name()});
    else kvl_syserr(dest::question, 366, 1, device_name().c_str());
    set_question_cause(c.status);
    if (!name.empty() && c.mode == 0) bs::volume_seq.set(this_process->sm2, bs::volume_seq.get(this_process->sm2) - 1);
    c.status = 0;
}

}  // namespace

void nextvolume(int& status, int mode) {
    VolumeChange c{status, mode, status != 0, bs::drive.get(this_process->sm2), !dump::remote_drive()};
    status = 0;
    refuse_stackers_and_libraries(status);
    begin_change(c);
    c.list = v::volume_list_flag.get(sm1) == 1;
    c.written = c.mode == 0;
    for (;;) {
        if (c.finish) finish_volume(c);
        std::string name;
        const bool premounted = take_premounted(c, name);
        if (!premounted) ask_operator(c, name);
        Attempt a = open_volume(c, name);
        if (a == Attempt::opened) a = check_volume(c);
        if (a == Attempt::ask_again) continue;
        if (a == Attempt::opened && place_volume(c, name, premounted)) {
            set_question_cause(0);
            if (!c.held) unlockit(dsem::operator_dialogue);
            return;
        }
        report_failure(c, name);
    }
}
