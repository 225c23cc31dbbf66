// The run's IPC id registry /tmp/qors<run id> and the engine contact file
// /tmp/qorc<run id>.
#pragma once

#include "common/layout.h"
#include "common/runproc.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// The open registry file and whether it was looked for yet (the image of the
// registry is this_process->sharedids).
extern int sharedfd;
extern int sharedopen;

// Brings this_process->sharedids up to date from the registry file; returns the bytes read.
// The engine's first call makes a fresh file (flag 0); other processes only
// read an existing file owned by root or their own user.
int rdshared(int flag);
// Writes the whole table back (engine only); returns the bytes written.
int wrtshared();

namespace qor {

inline constexpr std::size_t kDumpRegistryWords = 232;
inline constexpr std::size_t kRestoreRegistryWords = 16;

// Words of the dump flavour (s = drive number).
namespace regw {
inline constexpr int sm1_key = 0;
inline constexpr int queue_key = 1;
inline constexpr int sm1_size = 2;
inline constexpr int sem_key = 3;
inline constexpr int sm3_key = 4;
inline constexpr int sm3_size = 5;
inline constexpr int indexer_pid = 6;
inline constexpr int status_pid = 7;
constexpr int sm2_key(int s) noexcept { return 8 + 7 * s; }
constexpr int sm2_data_size(int s) noexcept { return 9 + 7 * s; }
constexpr int reader_pid(int s) noexcept { return 10 + 7 * s; }
constexpr int writer_pid(int s) noexcept { return 11 + 7 * s; }
constexpr int sm4_key(int s) noexcept { return 12 + 7 * s; }
constexpr int sm4_size(int s) noexcept { return 13 + 7 * s; }
constexpr int compressor_pid(int s) noexcept { return 14 + 7 * s; }
static_assert(compressor_pid(31) == 231);
}  // namespace regw

// Words of the restore flavour.
namespace lregw {
inline constexpr int sm1_key = 0;
inline constexpr int queue_key = 1;
inline constexpr int sm2_key = 2;
inline constexpr int sem_key = 3;
inline constexpr int cmp_key = 4;
inline constexpr int opn_key = 5;
inline constexpr int dd_key = 6;
inline constexpr int sm1_size = 7;
inline constexpr int status_pid = 8;
inline constexpr int sm2_size = 9;
inline constexpr int reader_pid = 10;
inline constexpr int cmp_size = 11;
inline constexpr int opn_size = 12;
inline constexpr int dd_size = 13;
inline constexpr int diskreader_pid = 14;
inline constexpr int compare_pid = 15;
static_assert(compare_pid == kRestoreRegistryWords - 1);
}  // namespace lregw

// The run id whose registry this process uses, and whether it is the run's
// creator (the engine), which alone makes and writes the file.
void set_registry_run(int run_id, bool creator) noexcept;
// Table length of this process's flavour (by run side).
std::size_t registry_words() noexcept;
// Forgets the open file and the table (all -1), as at process start.
void reset_registry() noexcept;
std::string registry_path(int run_id);
// Closes the registry and removes its file (the run's end).
void remove_registry() noexcept;
std::string contact_path(int run_id);
// The dump run's file list (a FIFO in a serial run): /tmp/qordir.<run id>.
std::string dirfile_path(int run_id);

// The engine contact record (44 bytes, host order).
namespace kvlc {
inline constexpr std::size_t kSize = 44;
inline constexpr layout::Field<std::int32_t> owner{0};
inline constexpr layout::Text host{4, 36};
inline constexpr layout::Field<std::int32_t> run_id{40};
static_assert(run_id.end() == kSize);
}  // namespace kvlc

struct ContactRecord {
    std::int32_t owner = -1;  // user id, or -1: any user may control the run
    std::string host;
    std::int32_t run_id = 0;
};

// Writes /tmp/qorc<run id> (made fresh, mode 0644).
[[nodiscard]] bool write_contact(int run_id, const ContactRecord& rec);
// Reads it; nothing unless the file is a regular file owned by root or
// `trusted` and holds all 44 bytes.
std::optional<ContactRecord> read_contact(int run_id, uid_t trusted);
// The record of the 44 bytes of a contact file, in this host's order.
[[nodiscard]] ContactRecord contact_of(const std::uint8_t* bytes);

// The first 15 words (60 bytes) of a run's id registry, read only from a
// regular file owned by root or `trusted`; nothing when it cannot be read.
inline constexpr std::size_t kRegistryHeadWords = 15;
[[nodiscard]] std::optional<std::array<std::int32_t, kRegistryHeadWords>> read_registry_head(int run_id,
                                                                                            uid_t trusted);

// The run's message queue, from word 1 of the first 60 bytes of its id
// registry, read only from a regular file owned by root or `trusted`:
// nothing when the file cannot be read or names no queue that exists.
[[nodiscard]] std::optional<int> open_run_queue(int run_id, uid_t trusted);

}  // namespace qor
