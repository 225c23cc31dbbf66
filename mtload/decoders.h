// Reading the records of a restore stream: the 8-byte header and each kind
// of payload, with every length checked against the room of its image.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "mtload/recreate.h"

namespace qor::restore {

struct BlockHeader {
    std::int32_t type = 0;
    std::int32_t length = 0;
};

// The start-of-dump record: its first four words and the rest as stored.
struct StartOfDump {
    std::int32_t version = 0;
    std::int32_t retention_days = 0;
    std::int32_t zero = 0;
    std::int32_t dump_time = 0;
    std::string rest;  // value word, pool, volume, identifier, key text
};

// Largest payloads the images take.
inline constexpr std::int32_t status_max = 288;
inline constexpr std::int32_t name_max = 1024;
inline constexpr std::int32_t sod_max = 200;  // version 6 (AES) with its key record
inline constexpr std::int32_t data_header_max = 12;

// Each returns 0, or -1 on a short read or a length its image cannot take.
[[nodiscard]] int get_blk_hdr(ByteSource& in, BlockHeader& h);
[[nodiscard]] int get_fsb(ByteSource& in, std::int32_t length, EntryStatus& st);
// The name ends at its first zero byte, or at the payload's end.
[[nodiscard]] int get_fnb(ByteSource& in, std::int32_t length, std::string& name);
[[nodiscard]] int get_dhb(ByteSource& in, std::int32_t length, DataHeaderImage& dh);
[[nodiscard]] int get_link(ByteSource& in, std::int32_t length, LinkImage& l);
[[nodiscard]] int get_sod(ByteSource& in, std::int32_t length, StartOfDump& sod);
[[nodiscard]] int get_special(ByteSource& in, std::int32_t length, std::uint32_t& device);

// Discards count bytes in pieces of at most 1,024; returns the size of the
// last read (0 when nothing was to be read, -1 on a short read); count ends at 0.
int chuck_surplus(ByteSource& in, std::int32_t& count);

// Reads byte by byte until a byte that is not zero arrives among the first
// three (returns how many were read, 1 to 3), or three zero bytes and a
// fourth (returns 0; buf holds a big-endian word of that value).  -1 on a
// short read.
int get_nxt_wrd(ByteSource& in, std::array<std::uint8_t, 4>& buf);

}  // namespace qor::restore
