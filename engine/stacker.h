// Automatic media handling: the stacker (an autoloader on its own device
// node) and the jukebox library.  No changer command transport exists on
// this system: the stacker is opened as the callers expect and every
// command then counts as failed, so the callers ask the operator instead;
// the library entries do nothing and say once that no library is
// supported.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qor::dump {

// Stacker operations.
enum StackerOp : int {
    stk_position = 1,
    stk_load = 2,
    stk_put_back = 3,
    stk_unload = 4,
    stk_inquiry = 5,
    stk_element_status = 6,
    stk_initialise = 7,
    stk_reply = 8,
};

// The main segment's stacker fields.
namespace stk {
inline constexpr std::size_t slot_count = 38936, answered = 38940, device = 38948, element = 39972, model = 39976;
inline constexpr std::size_t device_width = element - device, model_width = 64;
inline constexpr std::size_t constants = 45352;  // 8 words
inline constexpr std::size_t kConstants = 8;
}  // namespace stk

// Opens a changer device node read-write without blocking, as often as the
// callers allow; -1 with errno (ENOENT at once) when it cannot be opened.
[[nodiscard]] int open_changer(const std::string& path);
// There is no command transport to a changer here: said once in the log.
void no_transport();
// The changer constants for a stacker with this many slots and model text.
void set_changer_constants(std::uint8_t* sm1, int slots, std::string_view model);

// The jukebox screens' changer entry: clears the reply fields the
// operation names and opens the changer (an empty path opens nothing): 0 or
// an errno value.
int mcd(const std::string& path, int op, std::span<std::uint8_t> reply);

// Whether the changer at `path` can be asked about its elements and told
// to move them: 0 it can; ENOENT when there is no changer node there (or
// no path); ENOTSUP when the node opens but no changer command reaches it,
// as always on this system; another errno when it cannot be opened.
[[nodiscard]] int changer_workable(const std::string& path);

// The library entries: 0 success, -1 failure.
int library_get_drives();
int library_load(const std::string& host, const std::string& library, const std::string& pool,
                 const std::string& volume, const std::string& device);
int library_unload(const std::string& host, const std::string& library, const std::string& device);
int vxr_control();

}  // namespace qor::dump
