// The guarded allocator of the user interface's library: every block carries
// a header (its neighbours in the list, the length asked for, a name), fill
// bytes up to the next multiple of eight and a guard word behind the
// caller's area, so that a walk over all blocks finds a write past an area
// or over a header and ends the program naming the block.  No program of
// the system allocates through it; it is there for chasing such faults.
//
// Block layout (48 bytes more than the rounded length r):
//   0-3   previous block (newer; 0 for the newest)
//   4-7   length asked for (n)
//   8-39  name, at most 31 characters and a zero byte
//   40..  the caller's area, n bytes, then fill bytes of 127 up to 40+r,
//         where r is n with its lowest three bits cleared, plus 8
//   40+r  guard word 1010101010
//   44+r  next block (older; 0 for the oldest)
// The links are block numbers (a pointer does not fit four bytes); the
// allocator keeps which block has which number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qor::defs {

// Set by the user interface's -demo: the walk does nothing and freed areas
// are not cleared.
extern bool kvldemo;

inline constexpr int kGuardedResize = 2, kGuardedClear = 1;
inline constexpr std::int32_t kGuardWord = 1010101010;
inline constexpr unsigned char kGuardFill = 127;
inline constexpr std::size_t kGuardedHeader = 40, kGuardedExtra = 48;

// The caller's area of a new block of `n` bytes (zeroed), or, with `old`,
// of that block resized (its contents kept as far as they fit); the block
// becomes the newest.  Mode kGuardedResize without `old` says so on
// standard error and makes a new block.  Null when memory runs out (`old`
// then stays as it was).
[[nodiscard]] void* kvlallocate(int mode, void* old, std::size_t n, std::string_view name);
// Takes the block out of the list and frees it; mode kGuardedClear first
// sets the caller's area to zero (not with -demo).  A null area does
// nothing.
void kvlrealfree(int mode, void* area);
// Walks every block from the newest; the first damaged one ends the program
// with status 1 and a message naming the place of the check (`where`,
// `what`), the block's length and its name.  Nothing with -demo.
void kvlcheckallocated(std::string_view where, std::string_view what);

}  // namespace qor::defs
