/*
 * Carries on the drive's end of the conversation with the dump device server, over one socket
 * whose descriptor is kept in the drive's buffer segment (sm2). startremdev has to run first: it
 * connects, sends the argument block, checks the server's level and leaves the socket in sm2 for
 * the other functions. The device information, open, volume and device change exchanges then use
 * that socket, and what the server reports about the device goes into the main segment (sm1).
 * Messages follow each other on one stream, so each side must read exactly what the other sent, in
 * the same order.
 */
#include "mtdump/remdev.h"

#include "common/bufseg.h"
#include "common/bufq.h"
#include "common/catalog.h"
#include "common/kvlout.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/runctl.h"
#include "common/services.h"
#include "mtdump/command.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_volume.h"
#include "engine/tapefile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qor::dump {

namespace v = qor::sm1f;
namespace bs = qor::bufseg;

namespace {

constexpr int kAttempts = 5;
constexpr unsigned kDest = dest::question;

using v::I32;
// For a local drive start_read_write fills these same words itself, with 0, 0 and -99; for a
// remote one they come from the server's message. The offsets must agree with those in runend.cpp.
constexpr I32 out_inode{43492}, out_device{43496}, reopen_word{45300};

std::string host() { return v::remote_device_host.str(sm1); }
std::string device() { return std::string(bs::device_name.get(this_process->sm2)); }

}  // namespace

bool remote_drive() {
    return sm1 && v::remote_device.get(sm1) == 1 && v::remote_host.get(sm1) == 0 && v::remote_half.get(sm1) != 2;
}

int remote_fd() { return bs::remote_socket.get(this_process->sm2); }

// The sum is done in long and clamped before it is narrowed to int. With a window of 16 and blocks
// of 1048576 bytes, twice the window comes to more than 33554432, so the result is the cap,
// 16777216. A negative block size counts as 0.
int window_buffer(int window, int block) {
    const long want = 2L * window * (std::max(block, 0) + static_cast<long>(rdev::kRequestSize));
    return static_cast<int>(std::clamp<long>(want, kRemoteSendBuffer, 1L << 24));
}

std::vector<std::string> device_block_words(int drive, const std::vector<std::string>& argv) {
    std::vector<std::string> words{std::to_string(drive)};
    for (auto& w : shown_words(argv)) words.push_back(w);
    // The server labels instead of writing a stream.
    if (sm1 && v::labelling.get(sm1) == 1) words.emplace_back(kLabellingWord);
    return words;
}

int startremdev(const std::vector<std::string>& argv) {
    const int drive = bs::drive.get(this_process->sm2);
    rdev::BlockError why{};
    // Built once ahead of the loop, so every attempt sends the same words.
    const auto block = rdev::argument_block(device_block_words(drive, argv), '^', why);
    if (!block) {
        // Refused in every attempt alike: nothing was sent.
        kvl_msg(dest::notice | kEndsRun, why == rdev::BlockError::too_many ? 354 : 3001, 1,
                why == rdev::BlockError::too_many ? 211 : 218, {});
        return -1;
    }
    // Failed lookups, connections and transfers are retried without a pause, and only the last
    // attempt reports them. On that attempt a failed lookup or connection returns -1, while a
    // transfer that fails after connecting ends the run. A refusal or a wrong level ends the run
    // on any attempt.
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const bool last = attempt == kAttempts;
        if (gethostbyname(host().c_str()) == nullptr) {
            if (last) kvl_msg(kDest | kEndsRun, 143, 2, 51, {host()});
            if (last) return -1;
            continue;
        }
        int sock = -1;
        const int rc = connect_service(host(), kDumpDeviceService, kvlDir, sock);
        if (rc != 0) {
            if (last) {
                errno = rc;
                if (rc == ENOENT) kvl_syserr(kDest | kEndsRun, 3000, 1, kDumpDeviceService);
                else kvl_syserr(dest::held_notice | kEndsRun, 145, 1, msgretrievemessage(msg, 250, nullptr, msgargs).c_str());
                return -1;
            }
            continue;
        }
        // The volume writer started after this inherits the connection.
        (void)fcntl(sock, F_SETFD, 0);
        rdev::raise_buffer(sock, SO_SNDBUF, window_buffer(kDataWindow, v::buffer_size.get(sm1)));
        rdev::no_delay(sock);
        bs::remote_socket.set(this_process->sm2, sock);
        // errno is saved first because close and the report may change it; a zero errno, as when
        // the peer simply closed, becomes EPIPE. The descriptor in sm2 is reset to -1 so that
        // nobody uses or closes the old number again. A false return asks for the next attempt; on
        // the last one end_run does not come back.
        auto fail = [&](int location, const char* what) {
            const int e = errno ? errno : EPIPE;
            ::close(sock);
            bs::remote_socket.set(this_process->sm2, -1);
            if (!last) return false;
            errno = e;
            kvl_syserr(kDest | kEndsRun, location, 1, what);
            end_run(e);
        };
        if (!rdev::send_block(sock, *block)) {
            if (!fail(3004, "argument write")) continue;
        }
        std::int32_t level = 0;
        if (!service_answered(sock)) {
            // No answer at all: the device host's server refused this run,
            // and would refuse it again.
            ::close(sock);
            bs::remote_socket.set(this_process->sm2, -1);
            kvl_text(kDest | kEndsRun, 3004, 1, refused_by(host()));
            end_run(kRefusedStatus);
        }
        if (!rdev::read_words(sock, std::span(&level, 1))) {
            if (!fail(3004, "rev read")) continue;
        }
        std::array<int, fake_eot_count> eot{};
        fake_eot_vals(eot);
        std::vector<std::int32_t> words{static_cast<std::int32_t>(kFakeEotBytes)};
        words.insert(words.end(), eot.begin(), eot.end());
        if (!rdev::send_words(sock, words)) {
            if (!fail(3004, "fake_eot write")) continue;
        }
        // The level was read before the fake_eot words went out but is judged only after them, so
        // the exchange runs in the same order whether or not the levels match.
        if (level != kDumpDeviceLevel) {
            kvl_msg(kDest | kEndsRun, 3005, 1, 293, {host()});
            end_run(-1);
        }
        return 0;
    }
    return -1;
}

int read_device_info() {
    std::uint8_t m[devinfo::size];
    // Nothing in sm1 changes until the whole message is in; on kBrokenConnection connect_drive
    // closes the socket and starts over with a new one.
    if (!rdev::read_bytes(remote_fd(), m)) return kBrokenConnection;
    out_inode.set(sm1, devinfo::inode.get(m));
    out_device.set(sm1, devinfo::device.get(m));
    reopen_word.set(sm1, devinfo::reopen.get(m));
    v::tape_device.set(sm1, devinfo::tape.get(m));
    v::device_type.set(sm1, devinfo::type.get(m));
    return 0;
}

bool remote_send(rdev::Request r, std::span<const std::uint8_t> data) {
    return rdev::send_request(remote_fd(), r, data);
}

bool remote_reply(rdev::Reply& out) { return rdev::read_reply(remote_fd(), out); }

// Takes the next reply on the stream as the answer, so replies to earlier requests must have been
// read before this is called.
bool remote_exchange(rdev::Request r, std::span<const std::uint8_t> data, rdev::Reply& out) {
    return remote_send(r, data) && remote_reply(out);
}

int remote_tapefile(std::uint8_t* seg) {
    std::uint8_t req[openreq::size] = {};
    openreq::element.set(req, v::stacker_element.get(sm1));
    if (!rdev::send_bytes(remote_fd(), req)) return kBrokenConnection;
    rdev::Reply r;
    if (!remote_reply(r) && !remote_reply(r)) return kBrokenConnection;
    const std::int32_t status = r.w[1];
    // Stored before the status is looked at, so a failed open also updates the tape device and,
    // when a segment was given, its tape file number.
    v::tape_device.set(sm1, r.w[0]);
    if (seg) bs::tape_file.set(seg, r.w[2]);
    switch (status) {
    case openrc::ok: return 0;
    // An errno of 0 with -1 tells the caller that the failure has been reported already:
    // label_drive shows a system error only when errno is above 0. The not_found and denied cases
    // print nothing here and leave the report to the caller.
    case openrc::failed: kvl_msg(kDest, 160, 2, 190, {}); errno = 0; return -1;
    case openrc::positioning: kvl_msg(kDest, 161, 1, devmsg::positioning_failed, {}); errno = 0; return -1;
    case openrc::not_found: errno = ENOENT; return -1;
    case openrc::denied: errno = EACCES; return -1;
    case openrc::file_exists: kvl_msg(kDest | kEndsRun, 286, 1, devmsg::file_exists, {host() + ":" + device()}); break;
    case openrc::directory: kvl_msg(kDest | kEndsRun, 287, 1, devmsg::is_directory, {host() + ":" + device()}); break;
    case openrc::labelling_disk: kvl_msg(kDest | kEndsRun, 345, 1, 200, {}); break;
    // Takes every status without a case of its own, openrc::stacker (9) among them, and ends the
    // run like the cases just above.
    default: kvl_msg(kDest | kEndsRun, 393, 1, 228, {}); break;
    }
    end_run(-1);
}

bool remote_volume_block(std::vector<std::uint8_t>& block) {
    rdev::Reply r;
    // The length is checked before it sizes the buffer: 0 to 1048576 bytes are accepted. After a
    // wrong code or length, any bytes that follow the reply stay unread on the connection.
    if (!remote_reply(r) || r.code() != rp::volume_block || r.w[4] < 0 || r.w[4] > (1 << 20)) return false;
    block.assign(static_cast<std::size_t>(r.w[4]), 0);
    return rdev::read_bytes(remote_fd(), block);
}

bool remote_volume_verdict(int code, bool list) {
    std::uint8_t m[verdict::size] = {};
    const int e = bs::volume_index.get(this_process->sm2);
    verdict::code.set(m, code);
    verdict::volume_index.set(m, e);
    // The drive's volume index may lie outside the table, and then a sequence word of 0 is sent.
    // The name has the stricter test below: with 3 volume ids and index 3, the name stays all zero
    // bytes even though the sequence word is filled in.
    const bool in_list = e >= 0 && e < static_cast<int>(v::volume_seq_words.count);
    verdict::sequence_word.set(m, in_list ? v::volume_seq_words.field(static_cast<std::size_t>(e), I32{0}).get(sm1) : 0);
    verdict::use_number.set(m, v::volume_use_number.get(sm1));
    std::int32_t high = 0, low = 0;
    // The message holds 32-bit numbers, so the floating-point capacity travels as a high and a low
    // word.
    fp_to_hl(bs::capacity.get(this_process->sm2), high, low);
    verdict::capacity_high.set(m, high);
    verdict::capacity_low.set(m, low);
    verdict::tape_file.set(m, bs::tape_file.get(this_process->sm2));
    if (in_list && e < v::volume_id_count.get(sm1))
        verdict::volume.set(m, layout::Text{v::volume_ids.at(static_cast<std::size_t>(e)), v::volume_ids.stride}.get(sm1));
    // A failed write, like a failed read of the answer below, ends the run here instead of
    // returning false.
    if (!rdev::send_bytes(remote_fd(), m)) {
        kvl_text(dest::question | kEndsRun, 436, 1, "bad remote device write");
        end_run(errno ? errno : EPIPE);
    }
    // Without a volume list no answer is read; waiting for one would leave both ends waiting for
    // each other.
    if (!list) return true;
    std::int32_t placed = -1;
    if (!rdev::read_words(remote_fd(), std::span(&placed, 1))) {
        kvl_text(dest::question | kEndsRun, 435, 1, "bad remote device read");
        end_run(errno ? errno : EPIPE);
    }
    // False therefore means that the server answered with something other than 0.
    return placed == 0;
}

bool remote_device_change(const std::string& name, DeviceReply& out) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
    rdev::Reply r;
    // The request carries the length of the name and the bytes follow without a terminator. When
    // the exchange fails, out keeps its old contents.
    if (!remote_exchange({rq::device, static_cast<std::int32_t>(name.size())}, std::span(p, name.size()), r))
        return false;
    out.type = r.code();
    // Error numbers can differ between platforms, so the server's number is converted before it is
    // used as one of this host's.
    out.err = rdev::local_error(r.w[1]);
    out.is_file = r.w[2] == 1;
    return true;
}

}  // namespace qor::dump
