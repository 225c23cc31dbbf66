// Field offsets of the records the engines, the front ends and the
// definition store read and write, in the form the client library sends
// them (integers in this host's order, texts ending with a zero byte inside
// their field).  The dictionary's table (db/records.cpp) describes the same
// layouts; a test holds the two together.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace qor::db::rec {

using I32 = layout::Field<std::int32_t>;
using layout::Text;

// Job record (job_rec), version 1.
namespace job {
inline constexpr int kType = 30, kVersion = 1, kIdIndex = 31;
inline constexpr std::size_t kSize = 1826;
inline constexpr I32 job_id{0}, perm_owner{4}, perm_group{8}, perm_other{12}, device_id{16}, first_tape_file{20},
    launcher_word{24}, origin_run_id{28}, start_time{32}, state{36}, pool_id{108}, kind{112}, pending{116},
    expiry{120}, base_run{124};
// 17 run counters from byte 40 to byte 107.
inline constexpr std::size_t kCounters = 40, kCounterWords = 17;
inline constexpr I32 volume_wait{100};
inline constexpr Text launcher_text{128, 32}, user{160, 32}, group{192, 32}, device_name{224, 1024},
    host{1248, 34}, request_text{1282, 512};
static_assert(request_text.end() + 32 == kSize);
// Job kinds and final states.
inline constexpr std::int32_t kBackup = 1;
inline constexpr std::int32_t kStarted = 1, kCancelled = 124, kWithErrors = 125, kFailed = 126, kCompleted = 127;
// Device id words: a disk file, no matching device record.
inline constexpr std::int32_t kDiskFile = -2, kNoDevice = -1;
// Version 3, the monitors' form: the run and its counters.  Words 4 to 20
// are the engine's copies of status block words: 2 to 5, 71, 70, 72 to 76,
// 81, 82, 77 to 80, in this order.
namespace v3 {
inline constexpr int kVersion = 3, kEveryJobIndex = 43;
inline constexpr std::size_t kSize = 708;
inline constexpr I32 job_id{0}, run_id{4}, start_time{8}, state{12}, kind{84};
inline constexpr std::size_t kCounters = 16, kCounterWords = 17;
inline constexpr Text name{100, 32}, owner{132, 32}, request_text{164, 512};
static_assert(request_text.end() + 32 == kSize);
}  // namespace v3
}  // namespace job

// Job switch record (job_switch_rec).
namespace jobswitch {
inline constexpr int kType = 41, kVersion = 0, kIndex = 42;
inline constexpr std::size_t kSize = 268;
inline constexpr I32 value_index{0}, code{4}, job_id{8};
inline constexpr Text value{12, 256};
static_assert(value.end() == kSize);
}  // namespace jobswitch

// Pool record (pool_rec): a named set of volumes of one media type.  The
// count field, the automatic field (-1 automatic) and the second and third
// texts are stored and shown by the pool screens only.
namespace pool {
inline constexpr int kType = 44, kVersion = 0, kIdIndex = 45, kNameIndex = 46, kMediaIndex = 70;
inline constexpr std::size_t kSize = 116;
inline constexpr I32 pool_id{0}, used_allowed{4}, media_type{8}, max_uses{12}, count_field{16}, automatic{20};
inline constexpr Text name{24, 21}, text{45, 16}, second_text{61, 16}, third_text{77, 32}, prefix{109, 7};
static_assert(prefix.end() == kSize);
inline constexpr std::size_t kPrefixChars = 3;
inline constexpr std::int32_t kAutomatic = -1;
// What the pool dialog stores for a new pool (its media type is that of
// the first device).
inline constexpr std::int32_t kNewFlag = 1, kNewMaxUses = 5, kNewCount = 0, kNewAutomatic = 0;
}  // namespace pool

// Volume record (volume_rec), version 1.
namespace vol {
inline constexpr int kType = 47, kVersion = 1, kIdIndex = 48, kPoolIndex = 49, kNameIndex = 50;
inline constexpr std::size_t kSize = 106;
inline constexpr I32 volume_id{0}, pool_id{4}, device_type{8}, capacity_rest{12}, capacity_millions{16},
    use_count{20}, max_uses{24}, remaining_rest{28}, remaining_millions{32}, next_file{36}, expiry{40}, slot{44},
    job_mark{48};
inline constexpr std::size_t kNameWidth = 15;
inline constexpr Text name{52, kNameWidth}, pool_text{67, 15}, changer_text{82, 15}, bar_code{97, 9};
static_assert(bar_code.end() == kSize);
// The key of index 50: the name padded with zeros to 15 bytes, then the
// pool id.
inline constexpr std::size_t kNameKeySize = 19;
}  // namespace vol

// Volume use record (volume_use_rec), version 1: which volumes hold a job.
namespace voluse {
inline constexpr int kType = 53, kVersion = 1, kVolumeIndex = 51, kJobIndex = 69;
inline constexpr std::size_t kSize = 12;
inline constexpr I32 job_id{0}, volume_id{4}, sequence{8};
}  // namespace voluse

// Job volume (57) and job premount (59) records: {word, job id, value}.
namespace jobvol {
inline constexpr int kType = 57, kVersion = 0, kIndex = 58;
inline constexpr int kPremountType = 59, kPremountIndex = 60;
inline constexpr std::size_t kSize = 12;
inline constexpr I32 word0{0}, job_id{4}, value{8};
}  // namespace jobvol

// Device record (device_rec), version 1, as the device definition screen
// writes it: one tape or floppy drive, or a changer with up to four drives,
// on this host or another.  Words 5, 6, 7, 10, 12, 15, 16 and the text at
// 132 have no settled meaning: they are kept as stored.
namespace device {
inline constexpr int kType = 6, kVersion = 1, kShortVersion = 2, kNameIndex = 7, kIdIndex = 18;
inline constexpr std::size_t kSize = 326;
inline constexpr I32 type{0}, rewind{4}, buffer_size{8}, block_size{12}, capacity{16}, word5{20}, word6{24},
    word7{28}, changer_kind{32}, slots{36}, word10{40}, device_id{44}, word12{48}, changer_model{52}, drives{56},
    word15{60}, word16{64};
inline constexpr Text name{68, 32}, path{100, 32}, text{132, 32}, host{164, 34}, changer_path{198, 32},
    drive2_path{230, 32}, drive3_path{262, 32}, drive4_path{294, 32};
static_assert(drive4_path.end() == kSize);
inline constexpr int kMaxDrives = 4;
// The path of drive 1 to 4 (drive 1 is the device path).
[[nodiscard]] constexpr Text drive_path(int drive) {
    return drive == 2 ? drive2_path : drive == 3 ? drive3_path : drive == 4 ? drive4_path : path;
}

// Changer kind (word 8): 0 none; 1 a changer with slots.
inline constexpr std::int32_t kNoChanger = 0, kSlotChanger = 1;

// The values the definition screen stores for a new device (the capacity is
// 8000 from the first save on, for every type but floppy).
inline constexpr std::int32_t kNewType = 2, kNewRewind = 1, kNewBufferSize = 32768, kNewBlockSize = 32768,
                              kNewCapacity = 0, kSavedCapacity = 8000, kNewWord6 = -1, kNewSlots = 10,
                              kNewChangerModel = 1, kNewDrives = 1;

// Device type codes (word 0): the label message naming the type, the word of
// the engines' "devtype" switch, the default program buffer and tape block
// sizes (taken when the record's are below 1) and the nominal capacity in
// megabytes of one volume.
struct DeviceType {
    std::int32_t code;
    int label;
    const char* word;  // none for an unknown type
    std::int32_t buffer_size, block_size, capacity;
};
inline constexpr std::int32_t kQic = 0, k8mm = 1, kDds = 2, kReel = 3, kFloppy = 4, kDlt = 5;
inline constexpr DeviceType kDeviceTypes[] = {
    {kQic, 109, "qic", 32768, 32768, 150},       {k8mm, 111, "8mm", 32768, 32768, 2100},
    {kDds, 112, "dds", 32768, 32768, 40000},     {kReel, 113, "reel", 32768, 32768, 41},
    {kFloppy, 184, "floppy", 10240, 512, 1},     {kDlt, 1110, "dlt", 32768, 32768, 150},
};
inline constexpr DeviceType kOtherDeviceType{-1, 554, nullptr, 32768, 32768, 150};
[[nodiscard]] constexpr const DeviceType& device_type(std::int32_t code) {
    for (const auto& t : kDeviceTypes)
        if (t.code == code) return t;
    return kOtherDeviceType;
}
// A buffer or block size below 1 replaced by the type's default.
inline void getdevdefault(std::int32_t type_code, std::int32_t& buffer_size, std::int32_t& block_size) {
    const DeviceType& t = device_type(type_code);
    if (buffer_size < 1) buffer_size = t.buffer_size;
    if (block_size < 1) block_size = t.block_size;
}

// Changer models (word 13): choosing one sets its slots and drives; its
// drives are of one device type (model 5, any other changer, takes every
// type: type -1).
struct ChangerModel {
    std::int32_t code;
    const char* name;  // none for "other"
    std::int32_t slots, drives, device_type;
    const char* type_text;
};
inline constexpr ChangerModel kChangerModels[] = {
    {1, "Exabyte 10i", 10, 1, k8mm, "8MM"}, {2, "Exabyte 120", 116, 4, k8mm, "8MM"},
    {3, "Adic", 12, 1, kDds, "4MM"},        {4, "Lago", 54, 2, k8mm, "8MM"},
    {5, nullptr, 10, 1, -1, ""},
};
// Models 2 and 4 are the changers with several drives, whose free drive the
// launchers ask the media changer for; model 4 alone has slots that can be
// queried.
[[nodiscard]] constexpr bool multi_drive_model(std::int32_t model) { return model == 2 || model == 4; }
inline constexpr std::int32_t kQueryableModel = 4;

// Version 2, the short form lists read.
namespace list {
inline constexpr std::size_t kSize = 110;
inline constexpr I32 type{0}, device_id{4}, changer_model{8};
inline constexpr Text name{12, 32}, path{44, 32}, host{76, 34};
static_assert(host.end() == kSize);
}  // namespace list
}  // namespace device

// Scheduler record (scheduler_rec), version 0: the one record of the
// running scheduler daemon, {0, pid, host} while it runs and {0, -1, host}
// after it ended.
namespace scheduler {
inline constexpr int kType = 61, kVersion = 0, kIndex = 62;
inline constexpr std::size_t kSize = 42;
inline constexpr I32 key{0}, pid{4};
inline constexpr Text host{8, 34};
static_assert(host.end() == kSize);
inline constexpr std::int32_t kKey = 0, kNoDaemon = -1;
}  // namespace scheduler

// Administration record (admin_rec), the only one of its type: the date
// order and six privilege classes (2 administration, 3 backup definitions,
// 4 restore, 5 devices, 6 volume pools, 7 schedules and holidays), each an
// octal mode with an owning user and group.
namespace admin {
inline constexpr int kType = 56, kVersion = 0, kIndex = 54;
inline constexpr std::size_t kSize = 416;
inline constexpr int kFirstClass = 2, kLastClass = 7;
inline constexpr I32 key{0}, date_order{4};
[[nodiscard]] constexpr I32 mode(int k) { return I32{static_cast<std::size_t>(8 + 4 * (k - 2))}; }
[[nodiscard]] constexpr Text owner(int k) { return Text{static_cast<std::size_t>(32 * (k - 1)), 32}; }
[[nodiscard]] constexpr Text group(int k) { return Text{static_cast<std::size_t>(32 * (k + 5)), 32}; }
static_assert(group(kLastClass).end() == kSize);
// The date orders; any other value reads as month/day/year.
inline constexpr std::int32_t kMonthDayYear = 1, kDayMonthYear = 2, kYearMonthDay = 3;
}  // namespace admin

// Job include (37) and exclude (39) records.
inline constexpr int kJobIncludeType = 37, kJobIncludeIndex = 38;
inline constexpr int kJobExcludeType = 39, kJobExcludeIndex = 40;

}  // namespace qor::db::rec
