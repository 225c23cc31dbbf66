// Output devices of a dump: classing a device by its name, opening and
// placing tapes, disk files and pipes, tape primitives, the simulated end of
// tape and medium sizes.  Every call goes through the device layer
// (common/device.h), so simulated drives behave as real ones.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// 2 while a device is open for writing, 0 after it is closed.
extern int tapeopen;

namespace qor::dump {

enum class DeviceClass { floppy, tape, disk };
[[nodiscard]] DeviceClass classify_device(std::string_view name);

// Device type codes of the main segment.
enum DeviceType : int { devtype_qic = 0, devtype_8mm = 1, devtype_dds = 2, devtype_reel = 3, devtype_floppy = 4 };

// What the opener reads of the run's switches.
struct DeviceSettings {
    int device_type = devtype_dds;
    int block_size = 32768;
    bool append = false;
    bool overwrite = false;
    bool nowrite = false;
    bool delete_disk_file = false;
    bool volume_list = false;
    // A disk file is never opened through a symbolic link (the device
    // servers, which open files for other hosts).
    bool no_follow = false;
};

// The result of opening a local output device (tapefile modes 2 and 3).
struct DeviceOpen {
    int result = 0;          // 0 ready, -1 failed (errno in `err`)
    int err = 0;
    int fd = -1;             // the open descriptor (owned by the caller)
    int tape_flag = 0;       // 1 tape or floppy, 0 disk file
    int file_number = 0;     // tape file the tape was placed at
    std::string device;      // the name opened (a start-file suffix removed)
    std::int32_t inode = 0;  // of a disk file, so that the walk leaves it out
    std::int32_t device_no = 0;
    int message = 0;             // catalogue message of a refusal, 0 none
    bool end_run = false;        // the refusal ends the run (code -1)
    bool volume_change = false;  // an end-of-data block was found: the next volume is wanted
};

// Opens `name` for writing (mode 2) or reading (mode 3) and places a tape at
// its start file (device/N), at file 0, or behind its last file when
// appending.  Refusals are reported here.
[[nodiscard]] DeviceOpen tapefile_local(int mode, const std::string& name, const DeviceSettings& s);

// Tape primitives; each one MTIOCTOP request.
[[nodiscard]] int nxt_n_file(int fd, int n);
[[nodiscard]] int nxttapefile(int fd);
[[nodiscard]] int backspace(int fd);
[[nodiscard]] int write_eof(int fd);
// Rewinds a tape; positions a floppy or disk file at offset 0.
[[nodiscard]] int kvlrewind(int fd, int device_type = -1);
// Places a tape at data file n (n >= 1), at its start (0) or behind its last
// recorded file (n < 0).  Result: the file number reached, -1 on failure (and
// *descriptor = -1 when spacing failed), -2 when an end-of-data block was met.
[[nodiscard]] int tapefilepos(int fd, int n, const DeviceSettings& s, int* descriptor = nullptr);

// Opens a tape again after a hard write error and places it behind the last
// block already in `tape_file` (over the file mark the close wrote, and
// back), so that none of them is written over whatever the drive's block
// mode.  The descriptor, or -1 with errno.
[[nodiscard]] int reopen_for_retry(const std::string& name, int tape_file, const DeviceSettings& s);

[[nodiscard]] int is_no_rew(std::string_view name, int device_type);
[[nodiscard]] int find_last_slash(std::string_view name, int length);

inline constexpr int fake_eot_count = 32;
void fake_eot_vals(std::array<int, fake_eot_count>& table);
[[nodiscard]] int fake_eot_now(int drive, int limit, int count);

[[nodiscard]] double medium_size(int device_type_code);

// Catalogue messages of the opener.
namespace devmsg {
inline constexpr int positioning_failed = 61;
inline constexpr int file_exists = 89;
inline constexpr int cannot_remove = 91;
inline constexpr int cannot_truncate = 155;
inline constexpr int floppy_file_number = 168;
inline constexpr int is_directory = 199;
}  // namespace devmsg

}  // namespace qor::dump

namespace qor::dump {

// The opener of a drive's device in the run: classes the name into the main
// segment, opens and places the device (modes 2 and 3; mode 1 exchanges the
// device information, nothing for a local drive) and keeps the descriptor and
// tape file number in the drive's buffer segment `seg`.  Refusals that the
// operator cannot repair end the run.  Result 0, or -1 with errno set.
[[nodiscard]] int tapefile(int mode, const std::string& name, std::uint8_t* seg);

// The block a labelling run writes at the start of a volume: the
// start-of-dump record of the new volume (kept no days, and refreshed as
// the mounted volume header) and an end-of-dump record, the rest of the
// tape block zero.
[[nodiscard]] std::vector<std::uint8_t> label_block();

}  // namespace qor::dump

namespace qor::dump {

// The unit table of premounted devices in the main segment.
namespace unit {
inline constexpr std::size_t entry_size = 44;
inline constexpr std::size_t name_width = 32;
inline constexpr std::size_t drive_at = 32;   // i32 drive index, -1 = no device
inline constexpr std::size_t status_at = 40;  // i32: 1 in use, 2 finished
inline constexpr int in_use = 1, finished = 2;
}  // namespace unit

// Marks entry 0 in use and makes it the current unit.
void inituntstat();
// Entry i gets drive index i and the name and becomes the one in use; the
// current unit's entry is finished.  Outside parallel mode the table grows.
void updunitstat(int i, const std::string& name);
// Checks a device the operator named (words[1]): a missing one is made as a
// disk file, a busy or forbidden one is reported in `error` (its errno), a
// character or block device or a regular file is accepted.
void get_device(const std::vector<std::string>& words, std::string& name, int& is_file, int& error);
// Takes premounted unit `u` when its device is usable; it becomes current.
void chkpremount(int u, std::string& name, int& is_file, int& error);

}  // namespace qor::dump

namespace qor::dump {

// Asks whether to go on (1) or quit (0): the instruction message when the run
// is not interactive, the question when it has a job record or is
// interactive; answers are leading parts of the quit and continue words.  A
// run that cannot reach an operator quits.
[[nodiscard]] int cont_or_quit(int question, int instruction, int location, const std::string& device);

}  // namespace qor::dump
