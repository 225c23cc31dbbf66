/*
 * Turns a device name into an open, correctly placed output for a dump. tapefile_local classes the
 * name and takes one of two paths: disk names are checked, perhaps removed, then opened or
 * created, while tape names lose a start-file suffix, are opened and are spaced to a file that
 * tapefilepos counts from a fresh rewind. Both paths fill a DeviceOpen, whose err, message and
 * end_run tell the caller why an open failed and whether the run may go on. Successful opens for
 * writing also set the global tapeopen to 2.
 */
#include "engine/tapefile.h"

#include "common/catalog.h"
#include "common/dest.h"
#include "common/device.h"
#include "common/layout.h"
#include "common/report_seam.h"
#include "common/simtape.h"
#include "common/runctl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int tapeopen = 0;

namespace qor::dump {

namespace {

constexpr unsigned dest_report = dest::question;  // messages of the opener
constexpr unsigned dest_rewind = dest::held_notice;
constexpr unsigned dest_eof = dest::notice;

// substr cuts at the end of the name, so a name shorter than the prefix compares unequal instead
// of throwing.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether a device name exists: a simulated drive or a file system entry.
bool device_exists(const std::string& name) {
    struct stat st;
    return simtape::lookup(name).has_value() || ::stat(name.c_str(), &st) == 0;
}

void report_msg(int number, int location, int newlines, std::string_view arg0 = {}) {
    if (!arg0.empty()) msgsetarg(0, arg0);
    report_message(dest_report, location, newlines, number);
}

// A descriptor that cannot be examined counts as no tape, so kvlrewind then seeks instead of
// sending a rewind command.
bool is_tape_fd(int fd) {
    struct stat st;
    return qor::dev::dev_fstat(fd, st) == 0 && S_ISCHR(st.st_mode);
}

// The data sink, under whatever name: it takes no tape commands, so it is
// written like a disk file rather than rewound and given file marks.
bool is_null_device(std::string_view name) {
    // stat follows links and st_rdev identifies the device itself, so a link to the sink or a
    // second node for it is recognised too.
    struct stat s {}, null {};
    return ::stat(std::string(name).c_str(), &s) == 0 && S_ISCHR(s.st_mode) && ::stat("/dev/null", &null) == 0 &&
           s.st_rdev == null.st_rdev;
}

}  // namespace

DeviceClass classify_device(std::string_view name) {
    // The order matters: /dev/null and /dev/rfd0 both begin with /dev/ and would be taken for
    // tapes if the general prefix were tested first.
    if (is_null_device(name)) return DeviceClass::disk;
    if (starts(name, "/dev/rfd")) return DeviceClass::floppy;
    if (starts(name, "/dev/")) return DeviceClass::tape;
    return DeviceClass::disk;
}

int nxt_n_file(int fd, int n) { return qor::dev::dev_mtop(fd, MTFSF, n); }
int nxttapefile(int fd) { return nxt_n_file(fd, 1); }
int backspace(int fd) { return qor::dev::dev_mtop(fd, MTBSR, 1); }

int write_eof(int fd) {
    mtget g{};
    (void)qor::dev::dev_mtget(fd, g);
    int r = qor::dev::dev_mtop(fd, MTWEOF, 1);
    if (r != 0) report_system_error(dest_eof, 300, "write eof");
    return r;
}

int kvlrewind(int fd, int device_type) {
    // With the default type of -1 the descriptor alone decides: a character device gets the tape
    // command, anything else a seek to offset 0.
    if (device_type == devtype_floppy || !is_tape_fd(fd)) return qor::dev::dev_lseek(fd, 0, SEEK_SET) < 0 ? -1 : 0;
    int r;
    do r = qor::dev::dev_mtop(fd, MTREW, 1);
    while (r != 0 && qor::retry_interrupted());
    if (r != 0) report_system_error(dest_rewind, 273, "rewind");
    return r;
}

int tapefilepos(int fd, int n, const DeviceSettings& s, int* descriptor) {
    (void)kvlrewind(fd, s.device_type);
    // File 0 is where the rewind has left the tape, so no spacing is needed, and the extra file of
    // a QIC tape is not added.
    if (n == 0) return 0;
    const int extra = s.device_type == devtype_qic ? 1 : 0;
    if (n > 0) {
        if (nxt_n_file(fd, n + extra) != 0) {
            if (descriptor) *descriptor = -1;
            return -1;
        }
        // The result is the number of files really spaced over: asking for file 3 gives 4 on a QIC
        // tape and 3 on the others.
        return n + extra;
    }
    // Behind the last recorded file: count the files by spacing over them.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(s.block_size > 0 ? s.block_size : 512));
    // A pass spaces over one file mark and then reads a block to see whether another file follows.
    // With three files and an empty read behind the third mark, the count ends at 3. A failed read
    // does not end the loop; the next failed spacing does.
    int count = 0;
    for (;;) {
        if (nxt_n_file(fd, 1) != 0) break;
        ssize_t r = qor::dev::dev_read(fd, block.data(), block.size());
        ++count;
        // The length is tested before the content, so an ordinary block that happens to begin with
        // 14 is not taken for the end-of-data block.
        if (r == 8 && layout::get_i32(block.data()) == 14) return -2;
        if (r == 0) break;
    }
    // The probing reads have moved the tape past the place wanted, so it is rewound and spaced
    // again. The count is never negative, which keeps the recursion to one level.
    if (tapefilepos(fd, count, s, descriptor) < 0) return -1;
    return count;
}

int reopen_for_retry(const std::string& name, int tape_file, const DeviceSettings& s) {
    const int fd = qor::dev::dev_open(name.c_str(), O_RDWR | O_SYNC);
    if (fd < 0) return -1;
    (void)tapefilepos(fd, tape_file, s);
    // The step back depends on the step forward having worked; otherwise it could cross the mark
    // in front of tape_file and end up in the file before.
    if (qor::dev::dev_mtop(fd, MTFSF, 1) == 0) (void)qor::dev::dev_mtop(fd, MTBSF, 1);
    return fd;
}

int is_no_rew(std::string_view name, int device_type) {
    if (device_type == devtype_floppy) return 1;
    auto nN = [](char c) { return c == 'n' || c == 'N'; };
    const int len = static_cast<int>(name.size());
    if (starts(name, "/dev/rmt") || starts(name, "/dev/ioc") || starts(name, "/dev/ios") || starts(name, "/dev/iop")) {
        // The prefixes tested above are eight characters long, so both index expressions stay
        // inside the name.
        if (nN(name[len - 1]) || nN(name[len - 2])) return 1;
        const int slash = find_last_slash(name, len);
        const bool before_slash = slash >= 2;
        // Covers a start-file suffix: in /dev/rmt/0n/3 the last slash is at index 11 and the n
        // before it at index 10.
        if (len > 12 && before_slash && (nN(name[slash - 1]) || nN(name[slash - 2]))) return 1;
        if (len > 10 && name.substr(static_cast<std::size_t>(len - 2)) == ".1") return 1;
        // The same for the .1 form: /dev/rmt0.1/2 has its last slash at index 11 and .1 at index
        // 9.
        if (len > 12 && before_slash && name.substr(static_cast<std::size_t>(slash - 2), 2) == ".1") return 1;
        return 0;
    }
    return (starts(name, "/dev/n") || starts(name, "/dev/rn") || starts(name, "@") || starts(name, ":")) ? 1 : 0;
}

int find_last_slash(std::string_view name, int length) {
    // The length is capped at the size of the name, and an empty name starts at -1, skips the loop
    // and gives -1.
    auto i = static_cast<std::int16_t>(std::min<int>(length, static_cast<int>(name.size())) - 1);
    for (; i >= 0; --i)
        if (name[static_cast<std::size_t>(i)] == '/') return i;
    return -1;
}

void fake_eot_vals(std::array<int, fake_eot_count>& table) {
    for (int i = 0; i < fake_eot_count; ++i) {
        char var[16];
        std::snprintf(var, sizeof var, "FAKE_EOT%d", i);
        const char* v = std::getenv(var);
        // An unset variable gives -1 and text without a number gives 0; fake_eot_now takes both as
        // no limit, since it wants at least 1.
        table[static_cast<std::size_t>(i)] = v ? std::atoi(v) : -1;
    }
}

int fake_eot_now(int /*drive*/, int limit, int count) { return limit >= 1 && count >= limit ? 1 : 0; }

double medium_size(int code) {
    switch (code) {
    case 0: return 150;
    case 1: return 2100;
    case 2: return 40000;
    case 3: return 41;
    case 4: return 1;
    case 5: return 40000;
    default: return 0;
    }
}

namespace {

// Ends an open that failed, with the message it reported (if any) and
// whether the failure ends the run.
DeviceOpen& refuse(DeviceOpen& out, int message, bool end_run) {
    // Message 0 leaves out.message as it was. The caller's own object comes back, so fields set
    // earlier, such as err or volume_change, survive the refusal.
    if (message) out.message = message;
    out.result = -1;
    out.end_run = end_run;
    return out;
}

// A start file may follow a tape device's own name: device/N.  Returns the
// file to start at (-1: the end, for an append) and sets the device name.
int start_file_of(const std::string& name, const DeviceSettings& s, DeviceOpen& out, bool& numbered) {
    int file = s.append ? -1 : 0;
    numbered = false;
    const int slash = find_last_slash(name, static_cast<int>(name.size()));
    std::string_view tail = slash >= 0 ? std::string_view(name).substr(static_cast<std::size_t>(slash) + 1) : "";
    // An existing full name wins over the suffix reading. Otherwise /dev/nst0/3 becomes device
    // /dev/nst0 and file 3, even when appending. At most eight digits are accepted, so atoi cannot
    // overflow.
    if (!device_exists(name) && !tail.empty() && tail.size() < 9 &&
        tail.find_first_not_of("0123456789") == std::string_view::npos &&
        device_exists(name.substr(0, static_cast<std::size_t>(slash)))) {
        numbered = true;
        file = std::atoi(std::string(tail).c_str());
        out.device = name.substr(0, static_cast<std::size_t>(slash));
    }
    return file;
}

DeviceOpen open_tape_local(int mode, const std::string& name, DeviceClass cls, const DeviceSettings& s) {
    DeviceOpen out;
    out.device = name;
    out.tape_flag = 1;
    bool numbered = false;
    const int file = start_file_of(name, s, out, numbered);
    if (numbered && cls == DeviceClass::floppy) {
        report_msg(devmsg::floppy_file_number, 161, 1);
        return refuse(out, devmsg::floppy_file_number, true);
    }
    // Without writing, the result is ready but fd stays -1; the device name has already lost its
    // suffix.
    if (s.nowrite) return out;
    out.fd = qor::dev::dev_open(out.device.c_str(), mode == 3 ? O_RDONLY : O_RDWR);
    if (out.fd < 0) {
        out.err = errno;
        return refuse(out, 0, false);
    }
    if (mode != 3) tapeopen = 2;
    if (cls == DeviceClass::floppy) return out;
    if (s.volume_list) {
        (void)kvlrewind(out.fd, s.device_type);
        return out;
    }
    const int at = tapefilepos(out.fd, file, s, &out.fd);
    if (at == -2) {
        // The volume change takes over from here.
        out.volume_change = true;
        // The descriptor stays open in out.fd although the result is -1.
        return refuse(out, 0, false);
    }
    if (at < 0) {
        report_msg(devmsg::positioning_failed, 161, 1);
        if (out.fd >= 0) qor::dev::dev_close(out.fd);
        out.fd = -1;
        return refuse(out, devmsg::positioning_failed, false);
    }
    out.file_number = at;
    return out;
}

// Opens a disk file or named pipe for writing: an existing file is kept
// unless overwriting was asked for; a new one is made for its owner alone.
DeviceOpen open_disk_for_writing(const std::string& name, const DeviceSettings& s, DeviceOpen& out, int nofollow) {
    struct stat st;
    const bool nothing_to_destroy =
        (::stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) || is_null_device(name);
    // Opening without O_CREAT first tells an existing file from a missing one. O_TRUNC is passed
    // just for overwriting, so a file refused below has kept its contents.
    int fd = qor::dev::dev_open(name.c_str(), O_WRONLY | (s.overwrite ? O_TRUNC : 0) | nofollow);
    if (fd < 0 && s.overwrite && errno != ENOENT) report_msg(devmsg::cannot_truncate, 314, 1, name);
    // A named pipe or the data sink holds nothing that writing could destroy.
    if (fd >= 0 && !s.overwrite && !nothing_to_destroy) {
        qor::dev::dev_close(fd);
        // The reason the run cannot go on: the log keeps it too.
        msgsetarg(0, name);
        report_message(dest_report | dest::log, 286, 1, devmsg::file_exists);
        return refuse(out, devmsg::file_exists, true);
    }
    if (fd < 0) {
        // Volumes this system creates on disk are readable by their owner only.
        fd = qor::dev::dev_open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | nofollow, 0600);
        // O_EXCL makes this fail if the name has come into being since the first open, so a file
        // made by someone else is not taken over.
        if (fd < 0) {
            out.err = errno;
            return refuse(out, 0, false);
        }
        (void)::fchmod(fd, 0600);
    }
    tapeopen = 2;
    out.fd = fd;
    if (::fstat(fd, &st) == 0) {
        // Both numbers are cut to 32 bits, so they must be compared with values cut the same way.
        out.inode = static_cast<std::int32_t>(st.st_ino);
        out.device_no = static_cast<std::int32_t>(st.st_dev);
    }
    return out;
}

DeviceOpen open_disk_local(int mode, const std::string& name, const DeviceSettings& s) {
    DeviceOpen out;
    out.device = name;
    struct stat st;
    if (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        report_msg(devmsg::is_directory, 287, 1, name);
        return refuse(out, devmsg::is_directory, true);
    }
    // Directories have been refused by now, and a missing file is no error. A failed removal is
    // reported, but the open is still tried.
    if (mode != 3 && s.delete_disk_file && ::unlink(name.c_str()) != 0 && errno != ENOENT) {
        std::string text = msg ? msgretrievemessage(msg, devmsg::cannot_remove, nullptr, msgargs) : name;
        report_system_error(dest_report, 159, text.c_str());
    }
    if (s.nowrite) return out;
    const int nofollow = s.no_follow ? O_NOFOLLOW : 0;
    if (mode != 3) return open_disk_for_writing(name, s, out, nofollow);
    out.fd = qor::dev::dev_open(name.c_str(), O_RDONLY | nofollow);
    if (out.fd < 0 && s.overwrite && errno != ENOENT) report_msg(devmsg::cannot_truncate, 314, 1, name);
    if (out.fd < 0) {
        out.err = errno;
        out.result = -1;
    }
    return out;
}

}  // namespace

DeviceOpen tapefile_local(int mode, const std::string& name, const DeviceSettings& s) {
    const DeviceClass cls = classify_device(name);
    // The class comes from the full name, suffix included, which works because the tape classes
    // depend on prefixes.
    return cls == DeviceClass::disk ? open_disk_local(mode, name, s) : open_tape_local(mode, name, cls, s);
}

}  // namespace qor::dump
