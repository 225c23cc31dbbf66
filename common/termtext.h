// Text bound for a terminal: bytes that names and other outside input carry
// into messages and listings must not reach a terminal as control codes
// (an escape sequence in a file name could retitle, recolour or reprogram
// the operator's terminal).  Files and pipes get the bytes as they are.
#pragma once

#include <string>
#include <string_view>
#include <unistd.h>

namespace qor {

// Whether a byte passes to a terminal as it is: printable text, the bytes of
// multi-byte characters, and the layout codes messages use (newline, tab,
// carriage return, backspace, bell).
constexpr bool terminal_safe(unsigned char c) noexcept {
    return (c >= 0x20 && c != 0x7f) || c == '\n' || c == '\t' || c == '\r' || c == '\b' || c == '\a';
}

// `text` with each other control byte shown as '?', as listing programs do
// on a terminal; the length stays the same.
inline std::string terminal_text(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (!terminal_safe(static_cast<unsigned char>(c))) c = '?';
    return out;
}

// Whether every byte of `text` passes to a terminal as it is.
inline bool terminal_safe(std::string_view text) noexcept {
    for (char c : text)
        if (!terminal_safe(static_cast<unsigned char>(c))) return false;
    return true;
}

// `text` as it may be written to descriptor `fd`: for a terminal
// terminal_text, for anything else unchanged.  Only a text holding a
// control byte asks what `fd` is.
inline std::string shown_on(int fd, std::string_view text) {
    return !terminal_safe(text) && isatty(fd) ? terminal_text(text) : std::string(text);
}

}  // namespace qor
