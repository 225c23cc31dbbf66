// Input volumes of a restore: telling a device's kind from its name,
// positioning a tape at the wanted dump, and checking that a mounted volume
// is the one expected.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qor::restore::vol {

// Device kind by name: 1 a tape, 0 a plain file, or `current` when the name
// does not tell (a still undecided -1 becomes 0).  A floppy also sets
// `devtype` to 4.
[[nodiscard]] int classify(std::string_view path, int current, std::int32_t& devtype);

inline constexpr std::int32_t devtype_floppy = 4;

// What the tape operations need of the run: the tape-busy word set around
// every control call, and whether the reader has been told to stop.
struct TapeCtl {
    std::function<void(bool)> busy = [](bool) {};
    std::function<bool()> stop_requested = [] { return false; };
};

// Forward-spaces n tape files / n records.  0 or -1 with errno.
[[nodiscard]] int nxt_n_file(int fd, int n, const TapeCtl& ctl);
[[nodiscard]] int forward_records(int fd, int n, const TapeCtl& ctl);

// Passes n blocks of `block` bytes of a dump from the current place of a
// tape.  A fixed-block drive (or no block size) is spaced over n records.
// A variable-block tape holds one write of the dump per record, which may be
// several blocks: records (of at most `record_max` bytes) are read to
// measure them, once two in a row agree the rest are spaced over at that
// size, and the record holding the wanted block is the next one read.  The
// bytes of that record before the block, or -1 when the tape ends first or
// a fixed-block spacing fails.  `records` counts the records passed and
// `bytes` what was read to measure them.
struct Passed {
    std::int64_t records = 0;
    std::int64_t bytes = 0;
};
[[nodiscard]] std::int64_t pass_blocks(int fd, std::int32_t n, std::int64_t block, std::size_t record_max, bool fixed,
                                       Passed& passed, const TapeCtl& ctl);
// A tape gets the rewind call (retried while interrupted); a plain file or
// floppy is sought to 0.  0 or -1 with errno.
[[nodiscard]] int kvlrewind(int fd, bool tape, const TapeCtl& ctl);

// The dump a restore looks for on a tape.
struct DumpQuery {
    std::string name;             // dump identifier name ("" none)
    std::int32_t identifier = 0;  // dump file number - 1
    bool ontape = false;          // the index is on the volume, behind the dump
    std::int32_t block_size = 32768;
};

// Reads one block and judges it: -2 end of the recorded data, 0 the dump
// wanted, 1 go on, 2 another dump, -1 nothing read (or an index copy that
// is not the one wanted).
[[nodiscard]] int check_dump(int fd, int k, const DumpQuery& q);
[[nodiscard]] int nxtdumpfile(int fd, int k, int& count, const DumpQuery& q, const TapeCtl& ctl);

// Positions the tape: n > 0 files forward (after a rewind unless
// `no_rewind`), n < 0 at the dump the query names.  Returns the file count
// reached, -1 on an error, -2 when the recorded data ended first (the
// identifier is then lowered by the dumps passed; the caller closes and
// asks for the next volume).
[[nodiscard]] int tpe_fle_pos(int fd, int n, bool no_rewind, DumpQuery& q, const TapeCtl& ctl);

// The first block of a newly mounted native volume.
struct VolumeCheck {
    bool accepted = false;
    bool rewind = false;              // accepted on a start of dump: read it again from its file's start
    std::string expected, found;      // message texts when refused
};
[[nodiscard]] VolumeCheck check_native_volume(std::span<const std::uint8_t> block, std::int32_t volume_index,
                                              std::int32_t stream, std::int32_t block_size);

// An operator's device answer "path[:n]": the path and the tape file number
// (0 when none is given).
struct Mount {
    std::string path;
    std::int32_t tape_file = 0;
};
[[nodiscard]] Mount split_mount(std::string_view answer);

// Whether an answer word is the catalogue word (compared over the answer's
// own length, so a leading part is enough; an empty word matches nothing).
[[nodiscard]] bool answer_is(std::string_view word, std::string_view catalogue_word) noexcept;
// The same in any letter case, against the run's catalogue's word `number`.
[[nodiscard]] bool answer_is_word(std::string_view word, int number);

}  // namespace qor::restore::vol
