// Where each switch field lives in the segment a build fills.  Each run
// segment declares its map once, next to its layout: sm1_switches.h for the
// dump run's main segment, load_sm1.h for the restore run's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/layout.h"

namespace qor::sw {

using qor::layout::Field;
using qor::layout::Table;
using qor::layout::Text;
using I32 = Field<std::int32_t>;
using F64 = Field<double>;

// The largest size_t cannot be an offset inside a segment, so it can mark a missing field, while 0
// stays a usable offset.
inline constexpr std::size_t absent = std::numeric_limits<std::size_t>::max();

// `absent` for a field the build does not have.
struct FieldMap {
    std::size_t size = 0;  // the segment's size
    I32 any_user{absent}, append{absent}, scratch{absent}, tape_format{absent}, interactive{absent};
    I32 debug_writer{absent}, debug_index{absent}, debug_compress{absent}, debug_freader{absent},
        debug_status{absent};
    I32 delete_disk_file{absent}, fifo{absent}, flat{absent}, no_acl{absent}, nowrite{absent}, overwrite{absent};
    I32 parallel{absent}, quiet{absent}, raw{absent}, update_atime{absent};
    I32 buffer_size{absent}, prompt_delay{absent}, tape_block{absent}, density{absent}, screen_size{absent};
    I32 job_record{absent}, partition_size{absent}, partition_flag{absent};
    I32 compress{absent}, compress_method{absent}, date_code{absent};
    // The second number of a Text is its room in bytes. It is given for an absent field too, since
    // the offset alone is the mark.
    Text date_format{absent, 16};
    I32 device_type{absent}, tape_device{absent}, byte_order_flag{absent}, floppy_size{absent};
    F64 capacity{absent};
    I32 links_resolve{absent}, soft_to_hard{absent}, hard_to_soft{absent};
    I32 file_listing{absent}, report_names{absent}, report_stats{absent}, report_position{absent};
    I32 skip_read_locked{absent}, skip_write_locked{absent};
    I32 exclude_local_fs{absent}, include_nfs{absent}, exclude_ro_fs{absent};
    I32 disk_error_action{absent}, tape_error_action{absent}, tape_error_copy{absent};
    I32 encryption{absent};
    Text encryption_key{absent, 32};
    I32 directory_flag{absent}, delete_after{absent}, delete_confirm{absent};
    Text directory{absent, 1024};
    I32 remote_host{absent}, remote_half{absent}, remote_device{absent};
    Text remote_host_name{absent, 64}, remote_device_host{absent, 64};
    Text identifier{absent, 32};
    I32 identifier_number{absent};
    I32 errorfile{absent};
    Text error_path{absent, 1024}, error_host{absent, 64};
    I32 list_only{absent};
    Text list_path{absent, 1024}, list_host{absent, 64};
    I32 index_flag{absent}, index_ontape{absent}, index_given{absent};
    Text index_host{absent, 64}, index_path{absent, 1024};
    I32 pipe_flag{absent};
    Text pipe_name{absent, 1024};
    I32 retention_days{absent}, start_byte{absent}, end_byte{absent};
    I32 start_file_flag{absent}, end_file_flag{absent};
    Text start_file{absent, 1024}, end_file{absent, 1024};
    I32 size_max{absent}, size_min{absent};
    I32 access_filter{absent}, change_filter{absent}, modify_filter{absent};
    // Plain offsets, because each names a block and not one value: four pairs of a 32-bit flag and
    // a 32-bit time, 32 bytes together. The relation code picks the pair, so relation 2 has its
    // flag at offset 16 of the block and its time at offset 20.
    std::size_t access_conds = absent, change_conds = absent, modify_conds = absent;
    I32 library_first{absent}, library_last{absent};
    Text library_name{absent, 64};
    Text volume_pool{absent, 32};
    I32 volume_list_flag{absent}, volume_id_count{absent};
    Table volume_ids{absent, 32, 32};
    // Each is the start of a destination list: a 32-bit count, then 32 entries of 36 bytes, 4 + 32
    // * 36 = 1156 bytes in all. A segment layout must leave that much room behind the offset.
    std::size_t operator_devices = absent, user_devices = absent, operator_users = absent, user_users = absent;
    I32 remote_host_count{absent};
    // Entries of 36 bytes, 32 of them: a host name in the first 32 bytes and a 32-bit number
    // behind it. A destination list refers to a host by its index in this table, so entries must
    // not be moved once they are in use.
    Table remote_hosts{absent, 36, 32};
    I32 mail_detail_count{absent}, mail_summary_count{absent};
    Table mail_detail{absent, 36, 32}, mail_summary{absent, 36, 32};
    // Where an AES run's key record goes (the dump build's segment only).
    std::size_t key_record = absent;
};

}  // namespace qor::sw
