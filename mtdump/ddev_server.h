// rqorddev, the dump device server: one process per connection, started by
// the internet daemon with the connection as descriptor 0.  It keeps private
// copies of a dump run's main and buffer segments, filled from the run's
// switches, and does the device side of a volume writer for a writer on
// another host: opening and placing the device, the volume checks, blocks
// and file marks, the end of volumes, volume changes and hard errors.
//
// It opens only device names and volume files, never through a symbolic
// link, and creates volumes readable by their owner only.
#pragma once

namespace qor::ddev {

// Exit statuses of the server.
namespace exitcode {
inline constexpr int done = 0;
inline constexpr int peer_refused = 1;
inline constexpr int bad_answer = 1;  // an unusable hard-error answer
inline constexpr int short_arguments = 10;
inline constexpr int bad_start = 11;  // a length word at start unread, or out of bounds
inline constexpr int level_write = 12;
inline constexpr int device_info = 73;
inline constexpr int open_request = 30;
inline constexpr int open_reply = 31;
inline constexpr int request = 41;
inline constexpr int data = 42;        // data short or longer than the block buffer
inline constexpr int reply = 43;
inline constexpr int volume_block = 44;
inline constexpr int verdict = 45;
inline constexpr int placing = 46;
inline constexpr int refused_device = 47;  // the device cannot serve (directory, existing file)
inline constexpr int label_answer = 48;  // the go-ahead for a label did not arrive
inline constexpr int hard_request = 50;
inline constexpr int change_request = 100;
inline constexpr int change_name = 101;
inline constexpr int bad_local_rev = 198;
inline constexpr int bad_message = 199;
}  // namespace exitcode

// The program: serves the connection on descriptor 0 and returns the exit
// status.
int serve();

}  // namespace qor::ddev
