// A drive that writes to a device on another host: the connection to that
// host's dump device server, the messages of its start, and the requests
// the engine, the device opener, the volume check, the volume change and the
// volume writer send on it.  The server's end is mtdump/ddev_server.h.
#pragma once

#include "common/layout.h"
#include "common/rdev.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qor::dump {

inline constexpr const char* kDumpDeviceService = "rqorddev";
inline constexpr std::int32_t kDumpDeviceLevel = 2;
inline constexpr int kBrokenConnection = -73;
// `dumpfd` while the volume is open on the other host.
inline constexpr int kRemoteVolumeFd = 100000;
inline constexpr int kRemoteSendBuffer = 50000;
// The data requests a volume writer keeps in flight at most; the socket's
// buffers hold them all, so that neither side waits for room.
inline constexpr int kDataWindow = 16;
// The buffer size for a connection that carries `window` blocks of
// `block` bytes in flight: at least kRemoteSendBuffer.
[[nodiscard]] int window_buffer(int window, int block);
inline constexpr std::size_t kFakeEotBytes = 128;
// The last word of a labelling run's argument block.
inline constexpr const char* kLabellingWord = "-SCRATCH";

// Device requests of the volume writer.
namespace rq {
inline constexpr std::int32_t data = 1, file_mark = 2, rewind = 4, close = 5, device = 6, retry = 7,
                              give_up = 8, stream_mark = 20;
}
// Reply codes of the server.
namespace rp {
inline constexpr std::int32_t tape_end = 1, error = 2, ready = 5, mark_written = 6, written = 7, disk_end = 8,
                              stream_mark_written = 9, volume_block = 24, unusable = 171, stacker_load = 173;
}
// Codes of the open reply.
namespace openrc {
inline constexpr std::int32_t ok = 0, failed = 1, file_exists = 2, directory = 3, labelling_disk = 4,
                              positioning = 5, not_found = 7, denied = 8, stacker = 9;
}

// Device information message (52 bytes), server to client.
namespace devinfo {
inline constexpr std::size_t size = 52;
inline constexpr layout::BeField<std::int32_t> inode{0}, device{4}, reopen{8}, tape{12}, type{16};
inline constexpr layout::Text text{20, 32};
static_assert(text.end() == size);
}  // namespace devinfo

// Open request (280 bytes): the stacker element, the rest unused.
namespace openreq {
inline constexpr std::size_t size = 280;
inline constexpr layout::BeField<std::int32_t> element{0};
}  // namespace openreq

// Volume decision (60 bytes), client to server, after the volume block.
namespace verdict {
inline constexpr std::size_t size = 60;
inline constexpr layout::BeField<std::int32_t> code{0}, volume_index{4}, sequence_word{8}, use_number{12},
    capacity_high{16}, capacity_low{20}, tape_file{24};
inline constexpr layout::Text volume{28, 32};
static_assert(volume.end() == size);
// Code 4 (own format, refused) also hands the server the volume's header.
inline constexpr std::int32_t keep_header = 4;
}  // namespace verdict

// Whether this process's drive writes through a connection (a dump engine
// or writer whose run was not handed to another host).
[[nodiscard]] bool remote_drive();
// The drive's connection (sm2).
[[nodiscard]] int remote_fd();

// The argument block: the drive number, then every word of the command line
// but the first, an -encrypt key only as a placeholder, and the labelling
// word last in a labelling run.
[[nodiscard]] std::vector<std::string> device_block_words(int drive, const std::vector<std::string>& argv);

// Connects the current drive to the server on the remote device host and
// carries out the start (up to 5 tries).  0, or -1 after a report; some
// failures end the run.
[[nodiscard]] int startremdev(const std::vector<std::string>& argv);

// Reads the device information message into sm1; 0 or kBrokenConnection.
[[nodiscard]] int read_device_info();

// The device opener's exchange (modes 2 and 3): 0, -1 with errno, or
// kBrokenConnection; refusals the operator cannot mend end the run.
[[nodiscard]] int remote_tapefile(std::uint8_t* seg);

// One request and its reply; false when the connection broke.
[[nodiscard]] bool remote_exchange(rdev::Request r, std::span<const std::uint8_t> data, rdev::Reply& out);
[[nodiscard]] bool remote_send(rdev::Request r, std::span<const std::uint8_t> data = {});
[[nodiscard]] bool remote_reply(rdev::Reply& out);

// The volume check's first block, read from the server: true with the
// block (empty: nothing was read), false when the connection broke.
[[nodiscard]] bool remote_volume_block(std::vector<std::uint8_t>& block);
// Sends the decision over the volume; with a volume list the server's
// answer is read: false when it could not place the volume or the
// connection broke.
[[nodiscard]] bool remote_volume_verdict(int code, bool list);

// The volume change's request for `name` and its device reply.  -1 when the
// connection broke.
struct DeviceReply {
    std::int32_t type = 0;
    int err = 0;
    bool is_file = false;
};
[[nodiscard]] bool remote_device_change(const std::string& name, DeviceReply& out);

}  // namespace qor::dump
