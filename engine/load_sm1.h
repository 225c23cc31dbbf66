// The restore run's main shared segment.
//
// Created by the restore engine and attached by every process of the run
// (volume reader, status server, compare process, disk reader, and the front
// end after an abnormal end); the remote load device server and the restore
// screens keep a private block of the same layout.  Every offset below is
// part of the format other programs rely on.  Integers are 32-bit in the
// host's byte order; texts end in a zero byte within their field; -1 means
// "not set".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/devname.h"
#include "common/layout.h"
#include "engine/fieldmap.h"
#include "common/tapefmt.h"

namespace qor::load_sm1 {

using layout::Field;
using layout::Table;
using layout::Text;
using I32 = Field<std::int32_t>;
using F64 = Field<double>;

inline constexpr std::size_t size = 26200;

// ---- segment header and run identity ----
inline constexpr std::size_t magic_off = 0;
inline constexpr std::size_t magic_width = 6;       // bytes 6-7 stay zero
inline constexpr std::string_view magic = "KVLLSM";
inline constexpr I32 pid{8};                         // run id
inline constexpr I32 run_pid{12};                    // pid recorded in the job record
inline constexpr Text origin_host{16, 64};

// ---- reporting and run kind ----
inline constexpr I32 report_names{80};
inline constexpr I32 report_names_only{84};          // set by "-report names" alone
inline constexpr I32 report_statistics{88};
inline constexpr I32 pretend{92};
inline constexpr I32 reserved_96{96};
inline constexpr I32 progbuffer{100};
inline constexpr I32 filerange_end_flag{104};
inline constexpr Text filerange_end{108, 1024};
inline constexpr I32 reserved_1132{1132};
inline constexpr I32 identifier_number{1136};       // dump file number - 1
inline constexpr Text identifier_name{1140, 40};
inline constexpr I32 reserved_1180{1180};

// Three time filters, each {flag, four {set, time} pairs for lt, eq, ne, gt}.
struct TimeFilter {
    std::size_t off;
    constexpr I32 flag() const { return I32{off}; }
    constexpr I32 set(int relation) const { return I32{off + 4 + 8 * static_cast<std::size_t>(relation)}; }
    constexpr I32 time(int relation) const { return I32{off + 8 + 8 * static_cast<std::size_t>(relation)}; }
    static constexpr std::size_t width = 36;
};
inline constexpr TimeFilter lastaccess{1192};
inline constexpr TimeFilter lastfschange{1228};
inline constexpr TimeFilter lastmodify{1264};

inline constexpr I32 encrypt_kind{1300};             // 0 none, 1 own cipher, 2 DES, 3 AES
// The key text's place in the layout.  The engine keeps the key in its own
// memory only; this field stays zero so no attached process can read it.
inline constexpr Text encrypt_key{1304, 32};
inline constexpr I32 filerange_start_flag{1336};
inline constexpr Text filerange_start{1340, 1024};

// ---- output routing (read by kvlout in every restore-side process) ----
inline constexpr I32 listfile_screen_copy{2364};
inline constexpr Text dateformat_text{2368, 13};
inline constexpr Text listfile_path{2382, 256};
inline constexpr I32 listfile_fd{2640};
inline constexpr Text listfile_host{2644, 64};
inline constexpr I32 promptdelay{2708};
inline constexpr I32 byterange_end{2712};
inline constexpr I32 filesize_max{2716};
inline constexpr I32 filesize_min{2720};
inline constexpr I32 reserved_2724{2724};            // 491520
inline constexpr I32 reserved_2728{2728};
inline constexpr I32 byterange_start{3244};
inline constexpr I32 index_flag{3248};
inline constexpr I32 index_ontape{3252};
inline constexpr I32 index_file_given{3256};
inline constexpr Text index_host{3260, 64};
inline constexpr Text index_path{3324, 1024};
inline constexpr I32 errorfile_flag{4348};
inline constexpr I32 errorfile_fd{4352};
inline constexpr Text errorfile_path{4356, 1024};
inline constexpr Text errorfile_host{5380, 64};
inline constexpr I32 listfile_flag{5444};

// ---- unit table ----
inline constexpr I32 unit_count{5448};
inline constexpr std::size_t unit_max = 32;
inline constexpr Table units{5452, 44, unit_max};
inline constexpr Text unit_device{0, 32};            // relative to an entry
inline constexpr I32 unit_number{32};
inline constexpr I32 unit_volume{36};                // -1 none
inline constexpr I32 unit_state{40};                 // 1 active, 2 completed, 3 premounted
inline constexpr std::int32_t unit_active = 1, unit_completed = 2, unit_premounted = 3;

inline constexpr I32 reserved_6860{6860};
inline constexpr I32 extra_stats{7888};
inline constexpr I32 devtype{7892};
inline constexpr I32 stacker_mode{7896};
inline constexpr I32 reserved_7900{7900};            // -1
inline constexpr I32 stacker_last_slot{7904};
inline constexpr I32 partition{7908};
// The partition word of a run (-partition) whose tape volumes end at a file mark.
inline constexpr std::int32_t partition_input = -1;
inline constexpr I32 density{7912};
inline constexpr I32 floppy_size{7916};
inline constexpr I32 reserved_7920{7920};
inline constexpr I32 pipename_flag{8436};
inline constexpr Text pipename{8440, 1024};
inline constexpr I32 flat{9464};
inline constexpr I32 anyuser{9476};
inline constexpr I32 scope_contents{9480};
inline constexpr I32 rewind_at_end{9492};
inline constexpr I32 location_switch{9496};          // 1: a verify's complaints name where they were made

// Message destinations: {count, 32 entries of {name 32 bytes, int32}}.
inline constexpr std::size_t dest_max = 32;
inline constexpr std::size_t dest_list_width = 4 + 36 * dest_max;
struct DestList {
    std::size_t off;
    constexpr I32 count() const { return I32{off}; }
    constexpr Table entries() const { return Table{off + 4, 36, dest_max}; }
};
inline constexpr Text dest_name{0, 32};              // relative to an entry
inline constexpr I32 dest_host{32};                  // host list index, -1 this host
inline constexpr DestList omessagedev{10596};
inline constexpr DestList umessagedev{11752};
inline constexpr DestList omessageuser{12908};
inline constexpr DestList umessageuser{14064};

inline constexpr I32 dateformat_code{15220};         // 1 mdy, 2 dmy, 3 ymd
inline constexpr I32 mail_summary_count{15224};
inline constexpr I32 mail_detail_count{15228};
inline constexpr std::size_t mail_max = 32;
inline constexpr Table mail_detail{15232, 36, mail_max};
inline constexpr Table mail_summary{16384, 36, mail_max};
inline constexpr Text mail_address{0, 36};           // relative to an entry
inline constexpr I32 mail_detail_fd{17536};
inline constexpr I32 mail_summary_fd{17540};
inline constexpr Text mail_detail_name{17544, 32};
inline constexpr Text mail_summary_name{17576, 32};

inline constexpr I32 links_hard_to_soft{17628};
inline constexpr I32 links_soft_to_hard{17632};
inline constexpr I32 remotedevice_flag{17640};
inline constexpr Text remotedevice_host{17644, 64};
inline constexpr I32 remotehost_flag{17708};
inline constexpr Text remotehost{17712, 64};
inline constexpr I32 directory_flag{17776};
inline constexpr Text directory{17780, 1024};
inline constexpr I32 replace_existing{18804};
inline constexpr I32 screen_size{18808};             // 20..2048
inline constexpr std::size_t screen_text_off = 18812;
inline constexpr std::size_t screen_text_width = 2048;
inline constexpr I32 screen_used{20860};
inline constexpr I32 tapeformat{20864};
inline constexpr I32 reserved_20868{20868};          // set by -scratch
inline constexpr I32 noacl{20872};
inline constexpr I32 confirm{20876};
inline constexpr I32 collision{20880};               // 0 none, 1 newer, 2 large
inline constexpr I32 hardlink_flag{20884};
inline constexpr I32 debug_reader{20888};
inline constexpr I32 debug_compare{20892};
inline constexpr I32 debug_status{20896};
inline constexpr I32 debug_diskread{20900};
inline constexpr I32 quiet{20904};
inline constexpr I32 report_position{20908};
inline constexpr I32 record_trace{20912};
inline constexpr I32 reserved_20916{20916};
inline constexpr I32 revision_first{20920};
inline constexpr I32 want_apply{20924};
inline constexpr I32 want_file{20928};
inline constexpr I32 want_block{20932};
inline constexpr I32 want_offset{20936};
inline constexpr I32 on_tapeerror{20940};            // 0 ask, 1 skip, 2 quit
inline constexpr I32 compare{20944};
inline constexpr I32 scope_structures{20948};
inline constexpr I32 reserved_20952{20952};
inline constexpr I32 last{20956};
inline constexpr I32 endpoints{20960};
inline constexpr I32 tapeerrors{20964};
inline constexpr I32 statsonly{20968};
inline constexpr I32 noleot{20972};
inline constexpr I32 nonest{20976};
inline constexpr I32 reserved_20980{20980};
inline constexpr I32 index_search{20984};
inline constexpr I32 tapeblock{20988};
inline constexpr I32 reserved_20992{20992};
inline constexpr I32 updatetlm{20996};
inline constexpr I32 interactive{21000};
inline constexpr I32 own_format{21004};
inline constexpr I32 reserved_21008{21008};
inline constexpr I32 reserved_21012{21012};
inline constexpr I32 no_rewind{21024};
inline constexpr I32 stacker_model{21028};
inline constexpr I32 stacker_sequential{21032};
inline constexpr I32 stacker_reserved{21036};
inline constexpr Text stacker_device{21040, 256};
inline constexpr I32 stacker_slot_to_load{21296};
inline constexpr std::size_t stacker_inquiry_off = 21300;  // 32 bytes
inline constexpr I32 stacker_unavailable{21332};
inline constexpr I32 uili_shmid{21336};
inline constexpr I32 uili_semid{21340};
inline constexpr I32 uili_msgid{21344};
inline constexpr I32 shiftcase_down{21352};
inline constexpr I32 shiftcase_up{21356};
inline constexpr Text volid_pool{21360, 32};         // prompt text of -volid
inline constexpr I32 volid_flag{21392};
inline constexpr std::size_t volid_max = 32;
inline constexpr Table volid_names{21396, 32, volid_max};
inline constexpr Text volid_name{0, 32};             // relative to an entry
inline constexpr I32 volid_count{22420};
inline constexpr I32 menuresponse{22556};
inline constexpr I32 reserved_22560{22560};          // -1
inline constexpr Text volid_library{22564, 64};
inline constexpr Text uili_image{22628, 32};
inline constexpr I32 reserved_22660{22660};
inline constexpr I32 next_key{22664};
inline constexpr I32 remote_status_count{22668};
// 32 entries of {host 32 bytes, int32 connection}, up to the disk reader pid.
inline constexpr Table remote_status{22672, 36, 32};
inline constexpr I32 disk_reader_pid{23824};
inline constexpr I32 active_unit{23828};
inline constexpr I32 rdev_socket{23832};
inline constexpr Text device_path{23836, 256};
inline constexpr I32 device_fd{24092};

// ---- position ----
inline constexpr I32 position_file{24096};
inline constexpr I32 position_volume{24100};
inline constexpr I32 position_block{24104};
inline constexpr Text position_path{24112, 256};
inline constexpr I32 position_dirlen{25392};

// ---- counters and times ----
inline constexpr I32 count_never_advanced{25396};
inline constexpr I32 count_restored{25400};
inline constexpr I32 count_dir_errors{25404};
inline constexpr I32 count_file_errors{25408};
inline constexpr F64 bytes_read{25412};
inline constexpr F64 bytes_restored{25436};
inline constexpr I32 entry_bytes{25444};
inline constexpr I32 other_bytes{25448};
inline constexpr I32 entries{25452};
inline constexpr I32 device_is_tape{25456};
inline constexpr I32 byte_order{25460};
inline constexpr I32 start_time{25464};
inline constexpr I32 detected_format{25468};
inline constexpr I32 ansi_label{25472};
inline constexpr I32 reader_state{25476};            // 0 run, 1 stop, 2 pause, 5 closing, 6 done
inline constexpr I32 tape_busy{25480};
inline constexpr I32 partial{25484};
inline constexpr I32 pass_start{25488};
inline constexpr I32 mount_wait{25492};
inline constexpr I32 bad_data{25496};
inline constexpr I32 want_file_copy{25508};
inline constexpr I32 reader_waiting{25512};
inline constexpr I32 search_done{25516};
inline constexpr I32 screen_hold{25520};
inline constexpr I32 engine_pid{25524};
// The engine host's name is at most 32 characters; the field runs up to the
// reserved byte at 25580.
inline constexpr Text engine_host{25528, 52};
inline constexpr std::size_t engine_host_max = 32;
inline constexpr std::size_t reserved_25580 = 25580;  // one byte
inline constexpr I32 reserved_25612{25612};
inline constexpr I32 remote_mode{25616};             // 0 local, 1 remote half, 2 device server copy
inline constexpr I32 prompt_waiting{25620};
inline constexpr std::size_t stacker_elements_off = 25628;  // 8 int32
inline constexpr I32 stacker_loaded_slot{25660};
inline constexpr I32 reserved_25664{25664};
inline constexpr Text prompt{25668, 512};
inline constexpr I32 run_status{26180};
inline constexpr I32 rdev_reply{26184};
inline constexpr I32 rdev_reply2{26188};
inline constexpr I32 position_stream{26192};
inline constexpr I32 dump_id{26196};

// The one value meaning "the reader's detection has not decided yet".
inline constexpr std::int32_t fmt_unknown = -1;

// Layout checks: fields sit where other programs expect them and never
// overlap their neighbours.
static_assert(origin_host.end() <= report_names.off);
static_assert(filerange_end.end() == reserved_1132.off);
static_assert(identifier_name.end() == reserved_1180.off);
static_assert(lastmodify.off + TimeFilter::width == encrypt_kind.off);
static_assert(encrypt_key.end() == filerange_start_flag.off);
static_assert(filerange_start.end() == listfile_screen_copy.off);
static_assert(dateformat_text.end() <= listfile_path.off);
static_assert(listfile_path.end() <= listfile_fd.off);
static_assert(listfile_host.end() == promptdelay.off);
static_assert(index_host.end() == index_path.off && index_path.end() == errorfile_flag.off);
static_assert(errorfile_path.end() == errorfile_host.off && errorfile_host.end() == listfile_flag.off);
static_assert(units.end() == reserved_6860.off);
static_assert(pipename.end() == flat.off);
static_assert(omessagedev.off + dest_list_width == umessagedev.off);
static_assert(umessageuser.off + dest_list_width == dateformat_code.off);
static_assert(mail_detail.end() == mail_summary.off && mail_summary.end() == mail_detail_fd.off);
static_assert(mail_summary_name.end() <= links_hard_to_soft.off);
static_assert(remotedevice_host.end() == remotehost_flag.off && remotehost.end() == directory_flag.off);
static_assert(directory.end() == replace_existing.off);
static_assert(screen_text_off + screen_text_width == screen_used.off);
static_assert(stacker_device.end() == stacker_slot_to_load.off);
static_assert(volid_pool.end() == volid_flag.off && volid_names.end() == volid_count.off);
static_assert(volid_library.end() == uili_image.off && uili_image.end() == reserved_22660.off);
static_assert(remote_status.end() == disk_reader_pid.off);
static_assert(device_path.end() == device_fd.off);
static_assert(position_path.end() <= position_dirlen.off);
static_assert(bytes_restored.end() <= entry_bytes.off);
static_assert(engine_host.end() == reserved_25580);
static_assert(prompt.end() == run_status.off);
static_assert(dump_id.end() == size);

// Entry accessors of the bounded tables.
constexpr Text unit_device_at(std::size_t i) { return units.field(i, unit_device); }
constexpr I32 unit_number_at(std::size_t i) { return units.field(i, unit_number); }
constexpr I32 unit_volume_at(std::size_t i) { return units.field(i, unit_volume); }
constexpr I32 unit_state_at(std::size_t i) { return units.field(i, unit_state); }

// Whole device names of the unit table.  The table keeps its 32-byte name
// field; the whole name, up to what a drive's own device-name field holds,
// lives in an area after the main segment's layout that only this run's own
// processes read.  The run's segment is made run_size bytes long.
inline constexpr Table unit_whole_names{size, kDeviceNameMax + 1, unit_max};
// Why a worker of the run stopped the engine (0: it did not): a failure
// (-1), an operator's quit (-4) or a system error number.  A worker ends
// the run by stopping the engine, which learns the reason only here.
inline constexpr I32 worker_end{unit_whole_names.end()};
inline constexpr std::size_t run_size = worker_end.end();
// Unit i's device name: the whole one when the image holds the area, else
// what the table's field holds.
inline std::string unit_device_name(layout::CBytes seg, std::size_t i) {
    if (seg.size() >= run_size) {
        std::string whole(Text{unit_whole_names.at(i), unit_whole_names.stride}.get(seg.data()));
        if (!whole.empty()) return whole;
    }
    return std::string(unit_device_at(i).get(seg.data()));
}
// Stores unit i's name in the table's field (cut to its width) and, when
// the image holds the area, whole after the layout.
inline void set_unit_device_name(layout::Bytes seg, std::size_t i, std::string_view name) {
    unit_device_at(i).set(seg.data(), name);
    if (seg.size() >= run_size) Text{unit_whole_names.at(i), unit_whole_names.stride}.set(seg.data(), name);
}

// The switch fields of this segment, for the switch handlers.  No key
// field: the -encrypt key stays in the engine's own memory.
inline constexpr sw::FieldMap switch_fields{
    .size = size,
    .any_user = anyuser,
    .tape_format = tapeformat,
    .interactive = interactive,
    .debug_status = debug_status,
    .flat = flat,
    .no_acl = noacl,
    .quiet = quiet,
    .buffer_size = progbuffer,
    .prompt_delay = promptdelay,
    .tape_block = tapeblock,
    .density = density,
    .screen_size = screen_size,
    .job_record = menuresponse,
    .partition_flag = partition,
    .date_code = dateformat_code,
    .date_format = dateformat_text,
    .device_type = devtype,
    .tape_device = device_is_tape,
    .floppy_size = floppy_size,
    .soft_to_hard = links_soft_to_hard,
    .hard_to_soft = links_hard_to_soft,
    .file_listing = report_names,
    .report_names = report_names_only,
    .report_stats = report_statistics,
    .report_position = report_position,
    .tape_error_action = on_tapeerror,
    .encryption = encrypt_kind,
    .directory_flag = directory_flag,
    .delete_after = replace_existing,
    .delete_confirm = confirm,
    .directory = directory,
    .remote_host = remotehost_flag,
    .remote_half = remote_mode,
    .remote_device = remotedevice_flag,
    .remote_host_name = remotehost,
    .remote_device_host = remotedevice_host,
    .identifier = identifier_name,
    .identifier_number = identifier_number,
    .errorfile = errorfile_flag,
    .error_path = errorfile_path,
    .error_host = errorfile_host,
    .list_only = listfile_flag,
    .list_path = listfile_path,
    .list_host = listfile_host,
    .index_flag = index_flag,
    .index_ontape = index_ontape,
    .index_given = index_file_given,
    .index_host = index_host,
    .index_path = index_path,
    .pipe_flag = pipename_flag,
    .pipe_name = pipename,
    .start_byte = byterange_start,
    .end_byte = byterange_end,
    .start_file_flag = filerange_start_flag,
    .end_file_flag = filerange_end_flag,
    .start_file = filerange_start,
    .end_file = filerange_end,
    .size_max = filesize_max,
    .size_min = filesize_min,
    .access_filter = lastaccess.flag(),
    .change_filter = lastfschange.flag(),
    .modify_filter = lastmodify.flag(),
    .access_conds = lastaccess.off + 4,
    .change_conds = lastfschange.off + 4,
    .modify_conds = lastmodify.off + 4,
    .library_name = volid_library,
    .volume_pool = volid_pool,
    .volume_list_flag = volid_flag,
    .volume_id_count = volid_count,
    .volume_ids = volid_names,
    .operator_devices = omessagedev.off,
    .user_devices = umessagedev.off,
    .operator_users = omessageuser.off,
    .user_users = umessageuser.off,
    .remote_host_count = remote_status_count,
    .remote_hosts = remote_status,
    .mail_detail_count = mail_detail_count,
    .mail_summary_count = mail_summary_count,
    .mail_detail = mail_detail,
    .mail_summary = mail_summary,
};

}  // namespace qor::load_sm1

namespace qor::ld {

// The restore run's semaphore set.
inline constexpr int kRestoreSemaphores = 25;

}  // namespace qor::ld
