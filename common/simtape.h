// A tape drive simulated on an image file.
//
// No tape drive exists on the machines this system is built and tested on, so
// the device layer (common/device.h) maps chosen device names to image files
// and plays the part of the Linux tape driver for them: one write is one
// record, file marks, spacing by files and records, rewind on close unless the
// name is a no-rewind one, and the status bits of MTIOCGET.
//
// The map is the file `simtape` in the install directory, one device a line:
//     <device name> <image path> [option...]
// options:
//     block=512        fixed-block drive: writes are multiples of 512 and every
//                      512 bytes is one record (qic and floppy types)
//     capacity=N       the medium holds N data bytes
//     eom=enospc|enxio|zero
//                      the answer to a write past the capacity (default enospc;
//                      zero: the write returns 0 bytes)
//     protect          the medium is write-protected: opening for writing
//                      fails with EACCES
//     eio=F:B[:N]      reading or writing record B of tape file F fails with EIO;
//                      with N only the first N tries fail (a transient
//                      error), the count kept in the image across opens
//     rewind|norewind  overrides the rewind class the name gives
// A relative image path is taken from the install directory.  Lines starting
// with '#' are comments.
//
// Image file (all integers big-endian):
//     header, 40 bytes: "QORSIMT1", u64 position (file offset of the next
//     entry), u64 data bytes before the position, i32 file number, i32 block
//     number, i32 injected failures made so far, 4 bytes zero
//     entries laid end to end: u32 length, the record, u32 length again; a file
//     mark is the length 0xFFFFFFFF with nothing between.  The end of the image
//     is the end of the recorded data.
// The position lives in the image, so it survives close, reopen and other
// processes; an open drive is locked (a second open gets EBUSY).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mtio.h>
#include <sys/types.h>
#include <vector>

namespace qor::simtape {

enum class EomAnswer { enospc, enxio, zero };

struct Config {
    std::string name;            // device name as programs open it
    std::string image;           // image file path
    std::uint32_t block = 0;     // fixed block size, 0 variable
    std::int64_t capacity = -1;  // data bytes, -1 unlimited
    EomAnswer eom = EomAnswer::enospc;
    bool protect = false;
    bool rewind_on_close = true;
    std::int32_t eio_file = -1, eio_block = -1;
    std::int32_t eio_times = -1;  // failures before the record reads again, -1 always
};

// Whether the device name is one whose tape stays in place at close
// (the system's no-rewind naming: "/dev/n...", "/dev/rn...", "/dev/rmt0n").
[[nodiscard]] bool no_rewind_name(std::string_view name);

// Parses one map line; nullopt for comments, blank lines and bad lines.
// `base` is the directory relative image paths are taken from.
[[nodiscard]] std::optional<Config> parse_line(std::string_view line, const std::string& base);

// The map entry for a device name, read from <install dir>/simtape.
[[nodiscard]] std::optional<Config> lookup(std::string_view name);

inline constexpr std::size_t header_size = 40;
inline constexpr std::uint32_t mark_tag = 0xFFFFFFFFu;

// One open simulated drive.  Every call returns what the tape driver's call
// would: a byte count or 0, or -1 with errno set.
class Drive {
public:
    // Opens the image (creating a blank tape when it does not exist yet).
    // Returns nullopt with errno set: EACCES for writing a protected medium,
    // EBUSY when another descriptor has the drive open.
    static std::optional<Drive> open(const Config& cfg, int flags);
    Drive(Drive&&) noexcept;
    Drive& operator=(Drive&&) = delete;
    Drive(const Drive&) = delete;
    ~Drive();

    int fd() const noexcept { return fd_; }
    [[nodiscard]] ssize_t read(void* buf, std::size_t n);
    [[nodiscard]] ssize_t write(const void* buf, std::size_t n);
    [[nodiscard]] int op(const mtop& req);
    [[nodiscard]] int status(mtget& out) const;
    // Writes the closing file mark after a write and rewinds unless no-rewind;
    // closes the image.
    int close();

private:
    Drive(const Config& cfg, int fd, bool writable) : cfg_(cfg), fd_(fd), writable_(writable) {}
    struct Entry {
        bool eod = false, mark = false;
        std::uint32_t len = 0;
    };
    bool load_state();
    bool save_state();
    Entry entry_at(std::uint64_t off) const;
    bool entry_before(std::uint64_t off, Entry& e) const;
    int space_files(int n);
    int back_files(int n);
    int space_records(int n);
    int back_records(int n);
    int write_marks(int n);
    ssize_t write_record(const std::uint8_t* p, std::size_t n);
    ssize_t read_record(std::uint8_t* p, std::size_t n);
    void rewind_state();
    // Whether the record at the position fails now; `fail_now` also counts
    // the failure.
    bool bad_block() const {
        return fileno_ == cfg_.eio_file && blkno_ == cfg_.eio_block && (cfg_.eio_times < 0 || failures_ < cfg_.eio_times);
    }
    bool fail_now() {
        if (!bad_block()) return false;
        ++failures_;
        return true;
    }

    Config cfg_;
    int fd_ = -1;
    bool writable_ = false;
    bool last_write_ = false;
    bool offline_ = false;
    bool at_mark_ = false;
    std::uint64_t pos_ = header_size;
    std::uint64_t data_before_ = 0;
    std::int32_t fileno_ = 0, blkno_ = 0;
    std::int32_t failures_ = 0;
};

// What an image holds, for the inspection tool and tests.
struct Item {
    bool mark = false;
    std::int32_t file = 0, block = 0;
    std::vector<std::uint8_t> data;
};
struct Contents {
    std::vector<Item> items;
    std::int32_t file = 0, block = 0;  // the stored position
    bool ok = false;
};
[[nodiscard]] Contents read_image(const std::string& path);

}  // namespace qor::simtape
