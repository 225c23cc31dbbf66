// The run's semaphores, used as plain locks: 0 free, 1 held; or, for the
// buffer queues of a restore run, as tokens: 1 free, 0 held.
#pragma once

#include "common/runproc.h"

// Takes semaphore n (waits for 0 and adds 1 in one step).  0 taken, -1 failed
// (reported; the caller goes on without the lock).
int lockit(int n);
// lockit with a bounded wait: 0 taken, 1 still held by another process
// after `milliseconds`, -1 failed (reported).
int lockit_within(int n, int milliseconds);
// Gives semaphore n back.  Only after the caller's own lockit(n).
void unlockit(int n);
// Gives semaphore n back only when it is held.
int unlck_lcked(int n);

// The same for a semaphore kept as a token: 1 free, 0 held.  Taking it is
// one operation on one semaphore, which the kernel does under that
// semaphore's own lock; the two-operation lock above takes the whole set's
// lock and makes every other call on the set wait for it.  For the buffer
// queues of a restore run, whose engine sets their semaphores up as tokens.
// take_token_within: 0 taken, 1 still held after `milliseconds`, -1 failed.
int take_token_within(int n, int milliseconds);
void give_token(int n);
// Makes the token free whoever holds it (a process that abandons what it
// was doing on the queue); plain system calls only, for a signal handler.
int free_token(int n) noexcept;

namespace qor {

// Semaphore numbers of a dump run (s = drive number).
namespace dsem {
inline constexpr int index_full = 0;
inline constexpr int index_free = 1;
inline constexpr int index_waiters = 2;
inline constexpr int operator_dialogue = 4;
constexpr int sm2_free(int s) noexcept { return 4 * s + 5; }
constexpr int sm2_full(int s) noexcept { return 4 * s + 6; }
constexpr int sm4_full(int s) noexcept { return 4 * s + 7; }
constexpr int sm4_free(int s) noexcept { return 4 * s + 8; }
// Size of the set: 9 in a serial run, 4 x drives + 5 in a parallel one.
constexpr int set_size(bool parallel, int drives) noexcept { return parallel ? 4 * drives + 5 : 9; }
}  // namespace dsem

}  // namespace qor
