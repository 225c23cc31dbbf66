// Remote message destinations and status relays: the console relay requests
// a run writes to another host's agent (a message device or user there, or
// the front end's console for the remote half of a run), and the status
// commands and operator answers for an engine on another host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor {

// The console relay request: code, name length, name, text length, text,
// in one write.  Every process of a remote half writes its console on the
// one connection, so a request written in pieces could be cut into by
// another's and the agent would read neither.  The bytes written, or the
// result of the write that did not complete.
int doremotestf(int connection, std::uint32_t code, std::string_view name, std::string_view text);

// Connects this process to the agent of remote status host `h` of the run's
// main segment: 0 when connected, -1 after a reported failure.  A host whose
// connection fails while that failure is being reported is not tried again
// within the report.
int startremsrv(int h);

// Sends a status command (1000000123) or an operator answer (1000000124) to
// the engine `engine_pid` on `host` through that host's agent; `text` holds
// the command or answer and receives the answer, or a failure text.  Any
// other type sends nothing.  When the host cannot be reached, the failure is
// reported and `text` stays as it was.
void getremstat(long type, const std::string& host, std::int32_t engine_pid, std::string& text);

// kvlout's remote destinations: a list or error file on another host (a
// remote I/O connection with the file open), a message device or user of a
// remote status host (its connection is opened the first time), and the
// front end's console of a run's remote half (descriptor 0).
int remote_file_write(int fd, const char* data, std::size_t length);
bool remote_destination(int host_index, int code, const char* dest, std::string_view text);
void front_end_console(std::string_view text);

}  // namespace qor
