// Conversion between a client's byte order and the file's (big-endian).
//
// The server reverses header and body words of a request from a client whose
// order differs from its own (`kvlsrvflip`), and converts records and keys
// field by field, as the dictionary describes them, for a little-endian
// client only: for a big-endian client they already have the file's order.
#pragma once

#include "db/dict.h"

#include <cstdint>

namespace qor::db {

// True when this host is not big-endian (`kvlsrvbackwards`).
bool host_backwards() noexcept;
// The client is little-endian exactly when one of `flip` and `backwards` is set.
constexpr bool client_little(bool flip, bool backwards) noexcept { return flip != backwards; }

// Reverse the word when `flip`; the short result is sign-extended.
std::int32_t kvlfliplong(bool flip, std::int32_t word) noexcept;
std::int32_t kvlflipshort(bool flip, std::int16_t value) noexcept;

enum Direction { kFromClient = 1, kToClient = 2 };

// Converts a record in place: integer fields (types 1, 5: 4 bytes; 2: 2 bytes)
// and variable items' length prefixes are reversed.  0, or -1 when the
// dictionary does not know the type and version or the record is shorter
// than its fields say (then nothing past its end is touched).
int kvlsrvinternetrecord(Dictionary& dict, int direction, int rt, int ver, Bytes rec);

// Converts a key in place, part by part; a part cut short by a partial key
// keeps its bytes.  0, or -1 when the dictionary does not know the index.
int kvlsrvinternetindex(Dictionary& dict, int direction, int rt, int ver, int index, Bytes key);

}  // namespace qor::db
