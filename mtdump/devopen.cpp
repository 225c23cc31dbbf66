/*
 * Opens the volume a dump writes to, on this host or through the server of a drive on another one,
 * and writes volume labels. tapefile picks the path: a remote drive goes to remote_tapefile, a
 * labelling run goes to a labeller that ends the run, and the rest goes through tapefile_local
 * with its findings copied into the segments. Beside it, get_device checks a device name and
 * chkpremount uses it to move on to another entry of the unit table. The parts share the main
 * segment sm1, so indexes and counts read from there are checked before they reach the table.
 * cont_or_quit is the operator's go-ahead, asked before a label overwrites anything.
 */
#include "common/bufseg.h"
#include "common/kvlout.h"
#include "mtdump/remdev.h"
#include "mtdump/runend.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_switches.h"
#include "engine/tapefile.h"
#include "mtdump/volstart.h"

#include "common/catalog.h"
#include "common/getit.h"
#include "common/numbers.h"
#include "common/device.h"
#include "common/rdev.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>

namespace qor::dump {

namespace {

using sm1f::I32;
// Byte offsets into the main segment. tapefile resets all three before a local open and fills the
// first two again only when the open reports tape_flag 0.
constexpr I32 out_inode{43492}, out_device{43496}, reopen_word{45300};
// The labelling question and its catalogue texts.
constexpr int kAskToLabel = 5, kMsgLabelQuestion = 198, kMsgLabelInstruction = 216, kMsgNotATape = 200,
              kMsgNoPermission = 311;
// The answers: go on (the operator-reply word NEW, or YES) or leave the volume.
constexpr int kWordQuit = 94, kWordNew = 101, kWordYes = 106;
constexpr std::int32_t kEndOfDump = 7;

// Takes its error from errno, so callers set errno just before the call. With errno at 0 it prints
// nothing.
void report_open_failure(const std::string& name) {
    if (errno == EACCES) kvl_msg(dest::operator_report, 253, 1, kMsgNoPermission, {name});
    else if (errno > 0) kvl_syserr(dest::operator_report, 253, 1, name.c_str());
}

// Labels the volume on a local tape drive and ends the run: the volume is
// checked, the operator (or the screen that started the labeller) says
// whether to go on, and the label block is written at the tape's start.
[[noreturn]] void label_local_volume(const std::string& name, std::uint8_t* seg) {
    // A disk is turned away before anything is opened, so an existing file there is not touched by
    // the labeller.
    if (classify_device(name) == DeviceClass::disk) {
        kvl_msg(dest::question | kEndsRun, 344, 1, kMsgNotATape, {});
        end_it(end_failed);
    }
    DeviceSettings s;
    s.device_type = sm1f::device_type.get(sm1);
    s.block_size = sm1f::tape_block.get(sm1);
    s.volume_list = true;  // only rewound: the label goes at the start
    DeviceOpen out = tapefile_local(2, name, s);
    if (out.end_run) end_it(end_failed);
    if (out.result != 0 || out.fd < 0) {
        // errno may have changed since the open, so the saved error is put back for
        // report_open_failure.
        errno = out.err;
        report_open_failure(name);
        end_it(end_failed);
    }
    // The segment holds the descriptor while the tape is open and gets -1 again after the close,
    // so that nobody reading it uses a closed descriptor.
    if (seg) bufseg::device_fd.set(seg, out.fd);
    int checked = 0;
    chk_volume(out.fd, checked);
    kvlchgstat(kAskToLabel);
    if (cont_or_quit(kMsgLabelQuestion, kMsgLabelInstruction, 343, name) == 0) {
        (void)qor::dev::dev_close(out.fd);
        end_it(end_cancelled);
    }
    kvlchgstat(0);
    const std::vector<std::uint8_t> block = label_block();
    (void)kvlrewind(out.fd, s.device_type);
    // Only a whole block counts as a label. With a block of 32768 bytes, a result of 32767 is a
    // failure just like -1.
    const ssize_t put = qor::dev::dev_write(out.fd, block.data(), block.size());
    const bool written = put == static_cast<ssize_t>(block.size());
    if (!written) {
        // A short write need not set errno, and report_open_failure is silent at 0. EIO gives it
        // something to report.
        if (put >= 0 && errno == 0) errno = EIO;
        report_open_failure(name);
        kvlchgstat(state_failed);
    }
    // Closing a tape can report an error of its own, so a good write is not yet a good label.
    // After a failed write the close error is left out, which keeps it to one message.
    if (qor::dev::dev_close(out.fd) != 0 && written) {
        kvl_syserr(dest::operator_report, 253, 1, name.c_str());
        kvlchgstat(state_failed);
        end_it(end_failed);
    }
    if (seg) bufseg::device_fd.set(seg, -1);
    end_it(written ? end_ok : end_failed);
    std::abort();  // end_it returns only for a hand-over
}

// The answer a device server waits for before it labels the volume, and
// the words of its reply.
constexpr std::int32_t kLabelQuit = 0, kLabelGo = 1;
constexpr std::size_t kLabelAnswerWords = 5;

// Labels the volume of a drive on another host and ends the run: the
// server sends the volume's first block for the check, the operator says
// whether to go on, and the server writes the label block and says how
// that went.
[[noreturn]] void label_remote_volume(const std::string& name) {
    const std::string shown = sm1f::remote_device_host.str(sm1) + ":" + name;
    int checked = 0;
    // There is no local descriptor here: kRemoteVolumeFd stands in for one, and the block to check
    // comes over the connection.
    chk_volume(kRemoteVolumeFd, checked);
    kvlchgstat(kAskToLabel);
    const bool go = cont_or_quit(kMsgLabelQuestion, kMsgLabelInstruction, 343, shown) != 0;
    kvlchgstat(go ? 0 : state_cancelled);
    // The first word carries the decision. The other four are zero because the initializer leaves
    // them out, yet all five are sent.
    std::array<std::int32_t, kLabelAnswerWords> answer{go ? kLabelGo : kLabelQuit};
    if (!rdev::send_words(remote_fd(), answer)) {
        kvl_text(dest::question | kEndsRun, 436, 1, "bad remote device write");
        // A failed send may leave errno at 0, which would end the run with a success status. EPIPE
        // takes its place then.
        end_it(errno ? errno : EPIPE);
    }
    // The server has been told to quit by now, and no reply is read after that answer.
    if (!go) end_it(end_cancelled);
    rdev::Reply r;
    if (!remote_reply(r)) {
        kvl_text(dest::question | kEndsRun, 435, 1, "bad remote device read");
        end_it(errno ? errno : EPIPE);
    }
    // The second word of the reply is the server's error, 0 for a written label. Error numbers
    // differ between systems, so local_error translates it before it goes into errno.
    if (r.w[1] == 0) {
        kvlchgstat(state_done);
        end_it(end_ok);
    }
    errno = rdev::local_error(r.w[1]);
    report_open_failure(shown);
    kvlchgstat(state_failed);
    end_it(end_failed);
    std::abort();  // end_it returns only for a hand-over
}

}  // namespace

// Builds the label from the main segment's volume header after sod_block has run. The size is that
// of a tape block, but at least the header plus 8 bytes: a tape_block of 0 or -1 gives kSize + 8,
// and any room left over stays zero.
std::vector<std::uint8_t> label_block() {
    sod_block(2);
    const std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(std::max(sm1f::tape_block.get(sm1), 0)),
                                                   volstart::sod::kSize + 8);
    std::vector<std::uint8_t> block(size, 0);
    std::memcpy(block.data(), sm1 + sm1f::mounted_volume_header, volstart::sod::kSize);
    // This and the settings below change the copy in the block; the header in the main segment
    // keeps its own values.
    volstart::sod::retention_days.set(block.data(), 0);
    // A label carries no data: its record is the short one, whatever the run enciphers with.
    volstart::sod::length.set(block.data(), volstart::sod::kLength);
    volstart::sod::version.set(block.data(), volstart::sod::kVersion);
    // Two big-endian words follow the header, 7 and then 0. They are the 8 bytes added to the
    // minimum size above.
    layout::put_bei32(block.data() + volstart::sod::kSize, kEndOfDump);
    layout::put_bei32(block.data() + volstart::sod::kSize + 4, 0);
    return block;
}

// Mode 1 stops once the device is classified, or for a remote drive once its details are read;
// other modes go on to open it. A local open returns the result of tapefile_local with errno set
// from it, and the segment gets the descriptor and file number whatever that result is.
int tapefile(int mode, const std::string& name, std::uint8_t* seg) {
    if (remote_drive()) {
        if (mode == 1) return read_device_info();
        const int opened = remote_tapefile(seg);
        // label_remote_volume does not come back, so the return below serves runs that do not
        // label, other modes and failed opens.
        if (opened == 0 && mode == 2 && sm1f::labelling.get(sm1) == 1) label_remote_volume(name);
        return opened;
    }
    // Cleared before the open, so that a tape or a failed open does not leave the inode and device
    // of an earlier volume behind.
    out_inode.set(sm1, 0);
    out_device.set(sm1, 0);
    reopen_word.set(sm1, -99);
    const DeviceClass cls = classify_device(name);
    // Every class but disk counts as a tape here, a floppy included.
    sm1f::tape_device.set(sm1, cls == DeviceClass::disk ? 0 : 1);
    if (cls == DeviceClass::floppy) sm1f::device_type.set(sm1, devtype_floppy);
    if (mode == 1) return 0;
    if (sm1f::remote_host.get(sm1) != 0) return 0;
    if (sm1f::labelling.get(sm1) == 1) label_local_volume(name, seg);
    DeviceSettings s;
    s.device_type = sm1f::device_type.get(sm1);
    s.block_size = sm1f::tape_block.get(sm1);
    s.append = sm1f::append.get(sm1) != 0;
    s.overwrite = sm1f::overwrite.get(sm1) != 0;
    s.nowrite = sm1f::nowrite.get(sm1) != 0;
    s.delete_disk_file = sm1f::delete_disk_file.get(sm1) != 0;
    s.volume_list = sm1f::volume_list_flag.get(sm1) != 0;
    DeviceOpen out = tapefile_local(mode, name, s);
    if (out.end_run) end_it(end_failed);
    if (seg) {
        bufseg::device_fd.set(seg, out.fd);
        bufseg::tape_file.set(seg, out.file_number);
    }
    // With any other flag the zeros stored above stay in place.
    if (out.tape_flag == 0) {
        out_inode.set(sm1, out.inode);
        out_device.set(sm1, out.device_no);
    }
    if (out.volume_change) {
        // The end of the recorded data was found: the volume change takes
        // over, which comes with the volume handling.
        kvl_log_line("tapefile: end-of-data block found; volume change not available in this build", 1);
    }
    // Set last, because the segment updates and the log line before it may change errno.
    errno = out.err;
    return out.result;
}

}  // namespace qor::dump

namespace qor::dump {

namespace {

constexpr I32 current_unit{43500};

// Adds a member's offset to that of entry i. Neither this nor unit_status checks i, so callers do
// it first.
I32 unit_drive(int i) { return I32{sm1f::unit_table.at(static_cast<std::size_t>(i)) + unit::drive_at}; }
I32 unit_status(int i) { return I32{sm1f::unit_table.at(static_cast<std::size_t>(i)) + unit::status_at}; }

// The current unit word comes from shared memory: never index by it unchecked.
bool unit_in_table(int i) { return i >= 0 && i < static_cast<int>(sm1f::unit_table.count); }

// A current unit outside the table is passed over: no entry is marked finished then.
void finish_current_unit() {
    int cur = current_unit.get(sm1);
    if (unit_in_table(cur)) unit_status(cur).set(sm1, unit::finished);
}

}  // namespace

void inituntstat() {
    unit_status(0).set(sm1, unit::in_use);
    current_unit.set(sm1, 0);
}

void updunitstat(int i, const std::string& name) {
    if (!unit_in_table(i)) return;
    unit_drive(i).set(sm1, i);
    sm1f::set_unit_device(sm1, static_cast<std::size_t>(i), name);
    // The old unit is finished before the new one is taken. If both are the same entry it ends as
    // in_use; the other order would leave it finished.
    finish_current_unit();
    unit_status(i).set(sm1, unit::in_use);
    // A run that is not parallel counts its drives as they are added: with drives at 1, adding a
    // unit makes it 2. A parallel run's count is left alone.
    if (sm1f::parallel.get(sm1) == 0) sm1f::drives.set(sm1, sm1f::drives.get(sm1) + 1);
}

// Leaves error at 0 for a usable device, at -1 once a message has been given, or at EBUSY or
// EACCES for the caller to deal with, name filled in. Fewer than two words leave name as it was,
// with error 0.
void get_device(const std::vector<std::string>& words, std::string& name, int& is_file, int& error) {
    error = 0;
    is_file = 0;
    if (words.size() < 2) return;
    const std::string& dev = words[1];
    if (dev.size() > sm1f::kDeviceNameMax) {
        // "The device name ~0 is longer than ~1 bytes."
        kvl_msg(dest::held_notice, 304, 1, 3427, {dev, std::to_string(sm1f::kDeviceNameMax)});
        error = -1;
        return;
    }
    // A device of another host cannot be looked at from here, so its name is taken unchecked apart
    // from the length.
    if (sm1f::remote_device.get(sm1) == 1) {
        name = dev;
        return;
    }
    // Without O_NONBLOCK the open could wait, for instance on a FIFO that has no writer.
    int fd = qor::dev::dev_open(dev.c_str(), O_RDONLY | O_NONBLOCK);
    // Only a missing name leads to a new file. O_EXCL makes the second open fail if the name has
    // appeared in between, so a file made by someone else is not taken over.
    if (fd < 0 && errno == ENOENT) {
        // A volume the system makes on disk is its owner's only.
        fd = qor::dev::dev_open(dev.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            msgsetarg(0, dev);
            kvlout(1, dest::held_notice, 304, 1, 102, msgargs);
            error = -1;
            return;
        }
        qor::dev::dev_close(fd);
        is_file = 1;
        name = dev;
        return;
    }
    if (fd < 0) {
        // These two can pass with time or other rights, so they go back without a message.
        if (errno == EBUSY || errno == EACCES) {
            error = errno;
            name = dev;
            return;
        }
        kvl_syserr(dest::held_notice, 305, 1, dev.c_str());
        error = -1;
        return;
    }
    struct stat st;
    if (qor::dev::dev_fstat(fd, st) != 0) {
        kvl_syserr(dest::held_notice, 305, 1, dev.c_str());
        error = -1;
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        name = dev;
    } else if (S_ISREG(st.st_mode)) {
        is_file = 1;
        name = dev;
    } else {
        // A directory or a FIFO opens for reading without complaint, so the type has to be checked
        // after the open.
        msgsetarg(0, dev);
        kvlout(1, dest::held_notice, 306, 1, 103, msgargs);
        error = -1;
    }
    qor::dev::dev_close(fd);
}

// Error starts at -1 and stays so for an index out of range, an entry whose drive word is -1 or
// one without a name. The caller's name and the unit states change only after get_device has
// accepted the device.
void chkpremount(int u, std::string& name, int& is_file, int& error) {
    error = -1;
    is_file = 0;
    if (u < 0 || u >= sm1f::drives.get(sm1) || u >= static_cast<int>(sm1f::unit_table.count)) return;
    if (unit_drive(u).get(sm1) == -1) return;
    std::string entry = sm1f::unit_device(sm1, static_cast<std::size_t>(u));
    if (entry.empty()) return;
    std::string dev;
    // get_device reads the name from the second word, hence the empty first one.
    get_device({"", entry}, dev, is_file, error);
    if (error != 0) return;
    name = dev;
    finish_current_unit();
    unit_status(u).set(sm1, unit::in_use);
    current_unit.set(sm1, u);
}

}  // namespace qor::dump

namespace qor::dump {

// Returns 1 to go on and 0 to leave the volume. It asks again until an answer fits one of the
// words; a run nobody could answer gets 0 at once.
int cont_or_quit(int question, int instruction, int location, const std::string& device) {
    auto word = [](int n) { return ::msg ? upper(msgretrievemessage(::msg, n, nullptr, msgargs)) : std::string(); };
    const std::string go = word(kWordNew), yes = word(kWordYes), quit = word(kWordQuit);
    // An answer may be cut short. If the catalogue word is QUIT, then Q and QUI fit but QUITE does
    // not. An empty answer would fit every word, which is why the loop skips it first.
    auto leading = [](const std::string& a, const std::string& w) { return !w.empty() && w.compare(0, a.size(), a) == 0; };
    const bool interactive = sm1f::interactive.get(sm1) == 1;
    const bool has_job = sm1f::job_record.get(sm1) != 0;
    const bool reachable = interactive || has_job ||
                           layout::Field<std::int32_t>{sm1f::operator_devices}.get(sm1) > 0 ||
                           layout::Field<std::int32_t>{sm1f::operator_users}.get(sm1) > 0;
    if (!reachable) return 0;
    for (;;) {
        if (!interactive) {
            // Someone away from the terminal has to know which run to answer, so the instruction
            // names its pipe or, without one, its run id.
            msgsetarg(0, sm1f::pipe_flag.get(sm1) != 0 ? std::string(sm1f::pipe_name.get(sm1))
                                                       : std::to_string(sm1f::run_id.get(sm1)));
            kvlout(1, dest::held_notice | dest::log, location, 1, instruction, msgargs);
        }
        if (has_job || interactive) kvl_msg(dest::question, location, 1, question, {device, go, quit, yes});
        std::string answer;
        std::vector<std::string> words;
        getit(2, answer, words, 1, 5);
        std::string a = upper(answer);
        if (a.empty()) continue;
        int r = -1;
        // The quit word is tried first, so an abbreviation that fits both it and a go-ahead word
        // leaves the volume alone.
        if (leading(a, quit)) r = 0;
        else if (leading(a, go) || leading(a, yes)) r = 1;
        if (r < 0) continue;
        kvl_text(dest::release_console, location, 0, "");
        return r;
    }
}

}  // namespace qor::dump
