// The main segment switch fields the file reader reads (offsets binding for
// every dump-side program).
#pragma once

#include "mtdump/sm1.h"

namespace qor::dump::rdf {

using sm1f::I32;
using layout::Text;

// Each number is a byte offset into the main segment, and a Text also gives its length in bytes.
// Since the segment is shared between programs, a changed offset or length here would read some
// other field's bytes.
inline constexpr I32 file_listing{84};
inline constexpr I32 report_names{88};
inline constexpr I32 end_byte{3436};
inline constexpr I32 start_byte{3968};
inline constexpr I32 index_flag{3972};
inline constexpr I32 index_ontape{3976};
inline constexpr Text index_path{4044, 1024};
inline constexpr I32 device_type{8612};
inline constexpr I32 tape_block{8640};
inline constexpr I32 report_position{10196};
inline constexpr I32 flat{10200};
inline constexpr I32 links_resolve{10228};
inline constexpr I32 disk_error_action{10232};  // 0 skip, 1 quit, 2 ask
inline constexpr Text date_format{16736, 16};
inline constexpr I32 hard_to_soft{22396};
inline constexpr I32 delete_after{22444};
inline constexpr I32 delete_confirm{22448};
inline constexpr I32 debug_freader{22468};
inline constexpr I32 update_atime{22488};
// The path buffer ends exactly where its length word begins: 43508 + 1280 = 44788. Enlarging it
// would overlap current_path_len.
inline constexpr Text current_path{43508, 1280};
inline constexpr I32 current_path_len{44788};
inline constexpr I32 tape_device{44844};

}  // namespace qor::dump::rdf
