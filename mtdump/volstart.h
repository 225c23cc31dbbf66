// The records that open a volume and a dump in the system's own format (the
// start-of-dump record and the start-of-tape block), telling what an output
// volume already holds, and the check that decides whether a volume may be
// written.
#pragma once

#include "common/layout.h"
#include "common/cipher.h"
#include "common/indexfile.h"
#include "common/tapefmt.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qor::volstart {

using layout::BeField;
using layout::Text;
using BeI32 = BeField<std::int32_t>;

// Start-of-dump record: 156 bytes, big-endian words.  Version 6 (an AES
// run) adds the key record after them: 208 bytes, and the key field holds
// zeros.
namespace sod {
inline constexpr std::size_t kSize = 156;
inline constexpr std::int32_t kType = 1;
inline constexpr std::int32_t kIndexType = 63;
inline constexpr std::int32_t kLength = 148;
inline constexpr std::int32_t kVersion = 5;
inline constexpr std::int32_t kKeyedVersion = 6;
inline constexpr std::size_t kKeyedSize = 208;
inline constexpr std::int32_t kKeyedLength = 200;
inline constexpr std::size_t key_record = kSize;
// Whether a record's length word is one of a start-of-dump record's.
constexpr bool is_length(std::int64_t w) noexcept { return w >= 0 && indexfile::is_start_of_dump_length(static_cast<std::uint64_t>(w)); }
inline constexpr BeI32 type{0};
inline constexpr BeI32 length{4};
inline constexpr BeI32 version{8};
inline constexpr BeI32 retention_days{12};
inline constexpr BeI32 zero{16};
inline constexpr BeI32 start_time{20};
inline constexpr BeI32 use_number{24};
inline constexpr Text pool{28, 32};
inline constexpr Text volume{60, 32};
inline constexpr Text identifier{92, 32};
inline constexpr Text key{124, 32};
static_assert(key.end() == kSize);
static_assert(kKeyedSize == kSize + 52 && kKeyedLength == kLength + 52);
}  // namespace sod

// Start-of-tape block: one block of the tape block size, zero after 92 bytes.
namespace sot {
inline constexpr std::int32_t kType = 10;
inline constexpr BeI32 type{0};
inline constexpr BeI32 length{4};
inline constexpr BeI32 version{8};
inline constexpr BeI32 retention_days{12};
inline constexpr BeI32 drive_seq{16};
inline constexpr BeI32 start_time{20};
inline constexpr BeI32 use_number{24};
inline constexpr Text pool{28, 32};
inline constexpr Text volume{60, 32};
inline constexpr std::size_t kUsed = 92;
static_assert(volume.end() == kUsed);
}  // namespace sot

// Builds the start-of-dump record of drive `drive` from the run's main
// segment at time `now`.
// Builds the start-of-dump record from the run's main segment at time `now`;
// `volume_index` is the drive's entry of the volume list (-1 none).
[[nodiscard]] std::vector<std::uint8_t> make_sod(const std::uint8_t* main, int volume_index, std::int32_t now);
// An AES run's key record, as the main segment holds it; empty for any
// other run.
[[nodiscard]] std::optional<cipher::KeyRecord> run_key_record(const std::uint8_t* main);

// Builds the start-of-tape block (`block_size` bytes) for drive `drive` at
// volume sequence `seq`.
[[nodiscard]] std::vector<std::uint8_t> make_sot(const std::uint8_t* main, int drive, int seq, int volume_index,
                                                 int block_size);


// The dump side's check could not tell the volume's format.
inline constexpr int fmt_unknown = 0;

struct Classified {
    int code = fmt_unknown;
    bool expired = false;          // own format: the dump's retention has run out
    std::int32_t start_time = 0;   // own format: the dump's start time
};

// Tells what the first block of a volume holds (at most its first 512 bytes
// are looked at).  A start-of-tape block is known by its leading words
// whatever block size wrote it.
[[nodiscard]] Classified classify(std::span<const std::uint8_t> block, std::int32_t now) noexcept;

// The volumes of this run: the start record (start of dump or start-of-tape
// block) at the head of every volume this process wrote or took for
// writing is kept, so that the run never takes one of them for a free or
// expired volume (a retention of 0 days makes a volume written seconds ago
// count as expired).
void remember_volume(std::span<const std::uint8_t> head);
// Whether a volume beginning with `head` is one of them, or begins with a
// start-of-tape block of the run that started at `run_start` (written by
// another drive of the run).
[[nodiscard]] bool written_in_this_run(std::span<const std::uint8_t> head, std::int32_t run_start);

// The name shown for a format code.
[[nodiscard]] std::string_view format_name(int code);

// The check's own form: classifies and reports a volume that holds data
// which is not expired.
[[nodiscard]] int det_type(std::span<const std::uint8_t> block);

// Expiry of the dump whose start-of-dump record (as on the volume) is given:
// with pool records the volume record's expiry; without them the retention.
// 0 when the volume is not registered, -1 on a database error.
[[nodiscard]] std::int32_t kvlGetVolExp(std::span<const std::uint8_t> sod_record);
[[nodiscard]] int kvlIsVolExp(std::int32_t t);

}  // namespace qor::volstart

// Writes the start-of-dump record into the drive's stream (mode 1) or only
// refreshes the mounted volume header (mode 2).
void sod_block(int mode);
// Writes the start-of-tape block on `fd`: 0 written, -1 the write failed.
[[nodiscard]] int sot_block(int fd);
// Checks the volume open on `fd` before it is written: result 0 writable,
// -1234 refused (after its messages).
void chk_volume(int fd, int& result);

namespace qor::volstart {
// Catalogue messages of the checks.
namespace msgs {
inline constexpr int db_error = 1;
inline constexpr int positioning_failed = 61;
inline constexpr int holds_data = 68;
inline constexpr int holds_own = 69;
inline constexpr int holds_foreign = 70;
inline constexpr int refused = 71;
inline constexpr int not_expired = 191;
inline constexpr int own_format = 261;
inline constexpr int other_pool_registered = 290;
inline constexpr int chosen = 292;
inline constexpr int refused_job = 309;
inline constexpr int used = 328;
inline constexpr int full = 329;
inline constexpr int use_limit = 330;
inline constexpr int in_use = 331;
inline constexpr int no_database = 332;
inline constexpr int clean_failed = 333;
inline constexpr int expired = 334;
inline constexpr int this_run = 3121;
}  // namespace msgs
inline constexpr int kRefused = -1234;
}  // namespace qor::volstart
