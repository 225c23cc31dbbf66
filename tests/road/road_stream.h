// Volumes of the system's own format written by hand, for road tests that
// need an entry no backup would make.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/stream.h"

namespace qortest {

// The start of a dump, one entry (a status of this type, mode and size, its
// name, and one block of `data` behind the data header `dh`), and the end of
// the dump.
inline std::string one_entry_volume(std::int32_t type, std::uint32_t mode, std::int32_t size, std::string_view name,
                                    const qor::stream::DataHeader& dh, std::string_view data) {
    namespace stream = qor::stream;
    stream::FileStatus st;
    st.type = type;
    st.mode = mode;
    st.size = size;
    std::string s = stream::encode_record(stream::rec_start_of_dump, std::string(148, '\0'));
    s += stream::encode_status(st) + stream::encode_name(name) + stream::encode_empty(stream::rec_start_of_block);
    s += stream::encode_data_header(dh);
    s += data;
    s += stream::encode_empty(stream::rec_end_of_block) + stream::encode_empty(stream::rec_end_of_dump);
    return s;
}

}  // namespace qortest
