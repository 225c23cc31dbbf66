// The run's message queue: wake-ups, the console lock token, and short text
// messages (status commands, operator answers, replies).
#pragma once

#include "common/runproc.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// 1 while this process holds the console lock token.
extern int itslocked;

namespace qor {

// Text message types seen by other programs.
inline constexpr long kStatusCommandType = 1000000123;
inline constexpr long kOperatorAnswerType = 1000000124;
inline constexpr long kLockTokenType = 1000000125;
inline constexpr std::string_view kLockTokenText = "unlocked";
// Longest text body, its NUL included.
inline constexpr std::size_t kMaxTextMsg = 2048;

// Wake-ups travel with the waiter's number moved above every possible process
// id, so that a reply typed with an asker's pid can never be taken for one.
inline constexpr long kLargestPid = 4194304;
inline constexpr long kWakeSpan = 4096;
constexpr long wake_wire_type(long wake) noexcept { return kLargestPid + wake; }
constexpr bool is_wake_wire_type(long t) noexcept { return t > kLargestPid && t <= kLargestPid + kWakeSpan; }

// Wake-up numbers of a dump run (s = drive number).
namespace dwake {
inline constexpr long index_builder = 1;
inline constexpr long index_producer = 2;
inline constexpr long engine = 4;
constexpr long writer_full(int s) noexcept { return 4L * s + 5; }      // volume writer: a full buffer
constexpr long producer_free(int s) noexcept { return 4L * s + 6; }    // producer into sm2: a free buffer
constexpr long reader_free4(int s) noexcept { return 4L * s + 7; }     // file reader: a free sm4 buffer
constexpr long compressor_full(int s) noexcept { return 4L * s + 8; }  // compressor: a full sm4 buffer
constexpr long reader_index_done(int s) noexcept { return 1000L + s; }
constexpr long reader_savemark(int s) noexcept { return 2000L + s; }
// The index builder's acknowledgement of a writer's end-of-volume entry:
// 3 for drive 0 as ever, a number of its own for every other drive.
constexpr long writer_eov_ack(int s) noexcept { return s == 0 ? 3L : 3000L + s; }
}  // namespace dwake

// A reply may be typed with any process id or another type its asker chose,
// but never with a wake-up or one of the shared text types.
[[nodiscard]] constexpr bool reply_type_ok(long t) noexcept {
    return t > 0 && !is_wake_wire_type(t) && !(t >= kStatusCommandType && t <= kLockTokenType);
}

}  // namespace qor

// Waits for one wake-up of this number.  A vanished queue ends the process.
void sleepy(long type);
// Sends one wake-up of this number.
void wakeup(long type);
// Waits for one text message of exactly this type; the text (at most 2,048
// bytes) is returned.  A vanished queue ends the process after a log line.
std::string wait_msg(long type);
// The text of a message of `type` already on the run's queue, without
// waiting; empty when there is none.
std::optional<std::string> take_msg(long type);
// Sends a text message with its NUL.
void reply_msg(long type, std::string_view text);

namespace qor {
// One look for a wake-up of this number, without waiting: taken, none there
// (or the look was interrupted), or the queue is gone (errno set).
enum class WakePoll { taken, none, queue_gone };
[[nodiscard]] WakePoll poll_wakeup(long type);
// Sleeps between two looks of a polling wait begun at `began`: a tenth of
// the time waited so far, kept between `shortest` and `longest`, so that a
// short wait ends soon after what it waits for and a long one is not woken
// often.  A signal ends the pause early.
void pause_between_looks(std::chrono::steady_clock::time_point began, std::chrono::microseconds shortest,
                         std::chrono::microseconds longest);
// One blocking wait for a wake-up of this number: none when a signal
// interrupted it (the caller passes its safe point and looks again).
[[nodiscard]] WakePoll wait_wakeup_once(long type);
// Sends a reply to an asker, refusing a type that is not a reply type.
[[nodiscard]] bool send_reply(long type, std::string_view text);
// Sends raw bytes (a binary status block) as a reply.
[[nodiscard]] bool send_reply_bytes(long type, std::string_view bytes);
// A reply that never waits: refused for a type that is not a reply type,
// dropped when the queue is full (an asker that reads no answers must not
// block the run's own messages).
enum class NoWaitSend { sent, refused, queue_full, failed };
[[nodiscard]] NoWaitSend send_reply_nowait(long type, std::string_view bytes);
// The same for a message of the run's own text types (an operator answer
// passed on), whose type is not checked.
[[nodiscard]] NoWaitSend send_nowait(long type, std::string_view bytes);
// The same on another queue than the process's own (an asker outside the run).
[[nodiscard]] NoWaitSend send_nowait_to(int queue, long type, std::string_view bytes);
// A message on another queue, waiting for room (an interrupted wait goes on).
[[nodiscard]] bool send_to(int queue, long type, std::string_view bytes);
// One look at another queue for a message of exactly `type`, without
// waiting: its body (at most `max` bytes, a longer one cut), or nothing with
// errno set (ENOMSG: none there; EIDRM or EINVAL: the queue is gone).
[[nodiscard]] std::optional<std::string> take_from(int queue, long type, std::size_t max);
// An asker's wait for its answer: the body of the first message of exactly
// `type` on `queue` (at most `max` bytes, a longer one cut), or nothing once
// `timeout` has passed or the queue is gone.  Signals do not end it early.
[[nodiscard]] std::optional<std::string> await_reply(int queue, long type, std::size_t max,
                                                     std::chrono::milliseconds timeout);
}  // namespace qor
