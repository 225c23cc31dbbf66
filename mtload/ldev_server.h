// rqorldev, the load device server: one process per connection, started by
// the internet daemon with the connection as descriptor 0.  It parses the
// run's restore switches into a private copy of the restore main segment,
// opens and places the input device, and answers read requests; volume
// changes and hard read errors are settled with the client, whose operator
// answers.  Nothing is shown or logged but its protocol assertions.
//
// It opens only device names and regular files, never through a symbolic
// link, and for reading only.
#pragma once

namespace qor::ldev {

namespace exitcode {
inline constexpr int done = 0;
inline constexpr int peer_refused = 1;
inline constexpr int bad_answer = 1;
inline constexpr int bad_start = 15;
inline constexpr int ready_write = 16;
inline constexpr int handshake = 19;
inline constexpr int data_write = 23;
inline constexpr int end_write = 27;
inline constexpr int error_write = 28;
inline constexpr int request = 41;
inline constexpr int reopen_path = 42;
inline constexpr int reopen_position = 43;
inline constexpr int hard_request = 50;
inline constexpr int hard_reply_failed = 51;
inline constexpr int hard_reply_ok = 52;
inline constexpr int change_request = 100;
inline constexpr int change_path = 101;
inline constexpr int unusable_reply = 103;
inline constexpr int handshake_reply = 119;
inline constexpr int after_72_short = 120;
inline constexpr int after_72_not_73 = 121;
inline constexpr int after_77_short = 122;
inline constexpr int after_77_not_78 = 123;
inline constexpr int file_path = 124;
inline constexpr int naming_request = 125;
inline constexpr int naming_text = 126;
inline constexpr int open_reply = 170;
inline constexpr int bad_message = 199;
inline constexpr int opened_reply = 224;
inline constexpr int checked_reply = 226;
inline constexpr int name_text = 477;
}  // namespace exitcode

// The program: serves the connection on descriptor 0; the exit status.
int serve();

}  // namespace qor::ldev
