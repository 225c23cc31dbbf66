// Small routines of the definition store's callers: path names with the
// current date and time, dates typed in the configured date order, number
// texts, and the catalogues the user interface loads at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct MsgCatalog;

namespace qor::defs {

// The words replaced by the date and the time in path names ("<date>",
// "<time>" by default; messages 166 and 167 once the catalogues are loaded).
extern std::string dateexpansion;
extern std::string timeexpansion;

// A path with a leading "<host>:" left out when it names `host`, "<date>"
// and "<time>" replaced by the current local date (%y%m%d) and time
// (%H%M%S), and any other "<...>" group dropped (an unclosed '<' ends the
// path).  A path that comes out empty is returned unchanged.
[[nodiscard]] std::string kvlexpandpath(std::string_view path, std::string_view host);

// A date typed in the configured date order (dateorderind): "dd/dd/dd",
// optionally followed by one separator and "hh", ":mm", ":ss".  Status 0
// with the local time value, or -1 (time value unchanged) for a text that
// does not fit the order: no text, a month or day of 0, a month above 12, a
// day the month does not have, a time out of range.  A text without '/'
// is today's local midnight.
void datetime(std::string_view text, std::int32_t length, std::int32_t& time_value, std::int32_t& status);

// The decimal text of a value, with '-' for a negative one.
[[nodiscard]] std::string itoa(std::int32_t value);
// Exactly `width` decimal digits of a non-negative value, zero-padded on the
// left (higher digits are lost).
[[nodiscard]] std::string zitoa(std::int32_t value, int width);

// The user interface's catalogues: qor_msg, dmp_switch, ld_switch and
// cmd_switch of the install directory.
extern std::unique_ptr<MsgCatalog> kvlmessages, dmpswitches, ldswitches, kvlswitch;
// Loads them (a catalogue that cannot be loaded ends the program), puts the
// switch catalogues into the two switch sets and takes the date and time
// words.
void initmessages();

}  // namespace qor::defs
