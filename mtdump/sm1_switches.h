// The switch fields of the dump run's main segment sm1 (offsets binding for
// every dump-side program), beside those the run's plumbing declares in
// sm1.h.
#pragma once

#include "engine/fieldmap.h"
#include "mtdump/sm1.h"

namespace qor::sm1f {

// Separately running programs attach this segment and agree only on offsets, so no field here can
// be moved or widened alone. A new one has to fit in bytes that neither this list nor sm1.h and
// sm1_volume.h claim: nowrite, for example, covers 96 to 99, and buffer_size in sm1.h starts at
// 104.
inline constexpr I32 file_listing{84};
inline constexpr I32 report_names{88};
inline constexpr I32 report_stats{92};
inline constexpr I32 nowrite{96};
inline constexpr I32 end_file_flag{108};
inline constexpr Text end_file{112, 1024};
inline constexpr I32 append{1148};
inline constexpr Text identifier{1152, 32};
inline constexpr I32 access_filter{1200};
// Four conditions of 8 bytes fill 1204 to 1235, right up to change_filter at 1236. This is a bare
// offset without a count, so code that walks it must stop at four itself; a fifth entry would
// overwrite the next filter's flag.
inline constexpr std::size_t access_conds = 1204;  // 4 x {i32 set flag, i32 time}
inline constexpr I32 change_filter{1236};
inline constexpr std::size_t change_conds = 1240;
inline constexpr I32 modify_filter{1272};
// Same shape as access_conds: 1276 + 32 = 1308, where start_file_flag begins.
inline constexpr std::size_t modify_conds = 1276;
inline constexpr I32 start_file_flag{1308};
inline constexpr Text start_file{1312, 1024};
// Its neighbours are in sm1.h: list_too sits just before it at 2336, and 2340 + 1024 = 3364 is
// list_fd, so the width cannot grow.
inline constexpr Text list_path{2340, 1024};
inline constexpr I32 prompt_delay{3432};
inline constexpr I32 end_byte{3436};
// The maximum is stored before the minimum, and end_byte lies 532 bytes before start_byte. Neither
// pair can be read as a two-word low/high array; go through the named fields.
inline constexpr I32 size_max{3440};
inline constexpr I32 size_min{3444};
inline constexpr I32 start_byte{3968};
inline constexpr I32 index_flag{3972};
inline constexpr I32 index_ontape{3976};
inline constexpr Text index_host{3980, 64};
inline constexpr Text index_path{4044, 1024};
// The order differs from the index group above, where the host precedes the path. Here the path
// ends at 6096 on error_fd, and error_host follows at 6100, so the two groups cannot share one
// relative layout.
inline constexpr Text error_path{5072, 1024};
inline constexpr I32 device_type{8612};
inline constexpr I32 stacker_slots{8628};
inline constexpr I32 partition_size{8632};
inline constexpr I32 density{8636};
inline constexpr I32 tape_block{8640};
// This 8-byte double starts at 8644, which is 4 past a multiple of 8. In a segment mapped at a
// page boundary a plain double pointer to it would be misaligned, so read and write it through the
// field type.
inline constexpr F64 capacity{8644};
inline constexpr I32 pipe_flag{9168};
inline constexpr Text pipe_name{9172, 1024};
inline constexpr I32 report_position{10196};
inline constexpr I32 flat{10200};
inline constexpr I32 any_user{10216};
inline constexpr I32 overwrite{10220};
inline constexpr I32 links_resolve{10228};
inline constexpr I32 disk_error_action{10232};
// Not part of switch_fields below, so handlers that work through that map do not reach this word.
inline constexpr I32 message_sites{10240};
// The last destination list in sm1.h ends exactly here: 15576 + 4 + 32 * 36 = 16732.
inline constexpr I32 date_code{16732};
inline constexpr Text date_format{16736, 16};
// The two counts stand in the order summary, detail, while their tables follow in the order
// detail, summary. Pair them by name, not by position.
inline constexpr I32 mail_summary_count{16752};
inline constexpr I32 mail_detail_count{16756};
// Entries are 36 bytes apart as in the message destination lists, but the count is kept outside
// the table, so entry 0 starts at 16760 itself and not 4 bytes later.
inline constexpr Table mail_detail{16760, 36, 32};
inline constexpr Table mail_summary{17912, 36, 32};
inline constexpr Text mail_detail_file{19072, 32};
inline constexpr Text mail_summary_file{19104, 32};
inline constexpr I32 remote_device{19156};
// Each remote host name has its own flag in front: remote_device at 19156 for this one,
// remote_host at 19224, where this text ends, for the next.
inline constexpr Text remote_device_host{19160, 64};
inline constexpr I32 remote_host{19224};
inline constexpr Text remote_host_name{19228, 64};
inline constexpr I32 directory_flag{19292};
inline constexpr I32 delete_disk_file{20320};
inline constexpr I32 retention_days{22384};
inline constexpr I32 scratch{22388};
inline constexpr I32 no_acl{22392};
inline constexpr I32 hard_to_soft{22396};
inline constexpr I32 compress_method{22404};
inline constexpr I32 encryption{22408};
// The 32 bytes end at 22444 on delete_after, so a longer key would run into the delete switches.
// The key_record that switch_fields also carries lies beyond kSize, in the part of the segment
// added for the run's own processes.
inline constexpr Text encryption_key{22412, 32};
inline constexpr I32 delete_after{22444};
inline constexpr I32 delete_confirm{22448};
inline constexpr I32 debug_writer{22456};
inline constexpr I32 debug_index{22460};
inline constexpr I32 debug_compress{22464};
inline constexpr I32 debug_freader{22468};
inline constexpr I32 exclude_local_fs{22472};
inline constexpr I32 include_nfs{22476};
inline constexpr I32 exclude_ro_fs{22480};
inline constexpr I32 debug_status{22484};
inline constexpr I32 update_atime{22488};
inline constexpr I32 labelling{22508};
inline constexpr I32 skip_read_locked{22512};
inline constexpr I32 skip_write_locked{22516};
inline constexpr I32 tape_error_action{22520};
inline constexpr I32 tape_error_copy{22524};
inline constexpr I32 soft_to_hard{22528};
inline constexpr I32 compress_min_size{22532};
inline constexpr I32 raw{22540};
inline constexpr I32 raw_count{22544};
// Entry i starts at 22548 + 128 * i, so the last, 127, starts at 38804 and ends at 38932.
// raw_count must stay within 128. Only the raw flag is in switch_fields; the count and the names
// are not.
inline constexpr Table raw_names{22548, 128, 128};
inline constexpr I32 fifo{40012};
inline constexpr I32 job_record{40016};
inline constexpr I32 own_job_id{41048};
// A different word from tape_copy at 45908 in sm1.h; setting one does not change the other.
inline constexpr I32 tape_copy_word{41052};
inline constexpr Text volume_pool{41056, 32};
inline constexpr I32 volume_list_flag{41088};
// Runs parallel to volume_seq_words in sm1_volume.h, by the same index: entry 3 has its id at
// 41188 and its sequence word at 42132. Reordering one table means reordering the other.
inline constexpr Table volume_ids{41092, 32, 32};
inline constexpr I32 volume_id_count{42116};
inline constexpr Text library_name{42256, 64};
inline constexpr I32 library_first{42320};
inline constexpr I32 library_last{42324};
inline constexpr I32 start_time{43504};
// Wider than the 1024-byte path fields of the switches, so a path taken from here may not fit into
// one of those.
inline constexpr Text current_path{43508, 1280};
inline constexpr I32 current_path_len{44788};
inline constexpr Table walk_counters{44792, 4, 4};
inline constexpr I32 tape_device{44844};
inline constexpr I32 byte_order_flag{44848};
// Lies between indexer_pid at 45240 and volume_wait_total at 45248, away from the other fields of
// this list.
inline constexpr I32 volume_wait_start{45244};

// These checks stop the build when a changed offset, stride or count shifts a table's end: 22548 +
// 128 * 128 = 38932. They cover only the neighbours named here, so other changes need checking by
// hand.
static_assert(raw_names.end() == 38932);
static_assert(volume_ids.end() == volume_id_count.off);
static_assert(mail_detail.end() == mail_summary.off);
// 43508 + 1280 = 44788: the length word directly follows the text it belongs to.
static_assert(current_path.end() == current_path_len.off);

// The switch fields of this segment, for the switch handlers.
inline constexpr sw::FieldMap switch_fields{
    .size = kSize,
    .any_user = any_user,
    .append = append,
    .scratch = scratch,
    .tape_format = tape_format,
    .interactive = interactive,
    .debug_writer = debug_writer,
    .debug_index = debug_index,
    .debug_compress = debug_compress,
    .debug_freader = debug_freader,
    .debug_status = debug_status,
    .delete_disk_file = delete_disk_file,
    .fifo = fifo,
    .flat = flat,
    .no_acl = no_acl,
    .nowrite = nowrite,
    .overwrite = overwrite,
    .parallel = parallel,
    .quiet = quiet,
    .raw = raw,
    .update_atime = update_atime,
    .buffer_size = buffer_size,
    .prompt_delay = prompt_delay,
    .tape_block = tape_block,
    .density = density,
    .screen_size = screen_size,
    .job_record = job_record,
    .partition_size = partition_size,
    .compress = compress,
    .compress_method = compress_method,
    .date_code = date_code,
    .date_format = date_format,
    .device_type = device_type,
    .tape_device = tape_device,
    .byte_order_flag = byte_order_flag,
    .capacity = capacity,
    .links_resolve = links_resolve,
    .soft_to_hard = soft_to_hard,
    .hard_to_soft = hard_to_soft,
    .file_listing = file_listing,
    .report_names = report_names,
    .report_stats = report_stats,
    .report_position = report_position,
    .skip_read_locked = skip_read_locked,
    .skip_write_locked = skip_write_locked,
    .exclude_local_fs = exclude_local_fs,
    .include_nfs = include_nfs,
    .exclude_ro_fs = exclude_ro_fs,
    .disk_error_action = disk_error_action,
    .tape_error_action = tape_error_action,
    .tape_error_copy = tape_error_copy,
    .encryption = encryption,
    .encryption_key = encryption_key,
    .directory_flag = directory_flag,
    .delete_after = delete_after,
    .delete_confirm = delete_confirm,
    .directory = directory,
    .remote_host = remote_host,
    .remote_half = remote_half,
    .remote_device = remote_device,
    .remote_host_name = remote_host_name,
    .remote_device_host = remote_device_host,
    .identifier = identifier,
    .errorfile = errorfile,
    .error_path = error_path,
    .error_host = error_host,
    .list_only = list_only,
    .list_path = list_path,
    .list_host = list_host,
    .index_flag = index_flag,
    .index_ontape = index_ontape,
    .index_host = index_host,
    .index_path = index_path,
    .pipe_flag = pipe_flag,
    .pipe_name = pipe_name,
    .retention_days = retention_days,
    .start_byte = start_byte,
    .end_byte = end_byte,
    .start_file_flag = start_file_flag,
    .end_file_flag = end_file_flag,
    .start_file = start_file,
    .end_file = end_file,
    .size_max = size_max,
    .size_min = size_min,
    .access_filter = access_filter,
    .change_filter = change_filter,
    .modify_filter = modify_filter,
    .access_conds = access_conds,
    .change_conds = change_conds,
    .modify_conds = modify_conds,
    .library_first = library_first,
    .library_last = library_last,
    .library_name = library_name,
    .volume_pool = volume_pool,
    .volume_list_flag = volume_list_flag,
    .volume_id_count = volume_id_count,
    .volume_ids = volume_ids,
    .operator_devices = operator_devices,
    .user_devices = user_devices,
    .operator_users = operator_users,
    .user_users = user_users,
    .remote_host_count = remote_host_count,
    .remote_hosts = remote_hosts,
    .mail_detail_count = mail_detail_count,
    .mail_summary_count = mail_summary_count,
    .mail_detail = mail_detail,
    .mail_summary = mail_summary,
    .key_record = key_record,
};

}  // namespace qor::sm1f
