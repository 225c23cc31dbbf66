// What the job monitor and the status screens show of a job: its kind and
// state as catalogue messages, sizes with a unit, times as hh:mm:ss, and the
// compression and throughput figures of a run.
#pragma once

#include <cstdint>
#include <string>

namespace qor::ui {

// Job kinds of the job record.
inline constexpr std::int32_t kKindBackup = 1, kKindPreview = 2, kKindRestore = 3, kKindForeign = 4;
// Job states besides the running ones (0 to 11).
inline constexpr std::int32_t kStateQueued = 12, kStateQueuedLater = 13, kStateWaiting = 14;
inline constexpr std::int32_t kStateCancelled = 124, kStateWithErrors = 125, kStateFailed = 126,
                              kStateCompleted = 127;
[[nodiscard]] constexpr bool final_state(std::int32_t s) noexcept { return s >= kStateCancelled && s <= kStateCompleted; }

// The text of a message of the main catalogue as a screen shows it; empty
// when the catalogue has no such message.
[[nodiscard]] std::string screen_text(int number);

// The state's message in the job monitor's list.
[[nodiscard]] int list_state_message(std::int32_t state) noexcept;
// The state's message on a status screen; -1: the label stays as it is.
[[nodiscard]] int screen_state_message(std::int32_t state, bool restore) noexcept;

// A byte count with thousands commas, cut after its two leading groups and
// followed by the unit those groups stand for: 999 Byte, 1,000 Byte,
// 1,000 KB, 12,345 MB.
[[nodiscard]] std::string size_with_unit(double bytes);
// Seconds as hours, minutes and seconds, each at least two digits: 01:02:03.
[[nodiscard]] std::string clock_text(std::int32_t seconds);
// The packed share of the bytes read in per cent with one decimal ("50.0 %",
// ".5 %"), "0 %" when either count is below 1.
[[nodiscard]] std::string compression_text(double packed, double read);
// Bytes read per minute of the time not spent waiting, with a unit and "/min".
[[nodiscard]] std::string throughput_text(double read, std::int32_t elapsed, std::int32_t dead);

}  // namespace qor::ui
