/*
 * Handles tape changers and jukebox libraries for the dump and restore sides on a system that can
 * open a changer's device node but has no way to send it commands. Calls that need the changer
 * take its path from the main segment or an argument, test that the node opens, and close it
 * again. init_stacker belongs after sm1 is set up, since it writes the changer's constants there.
 * Library calls do no work and return 0, logging the reason once per process.
 */
#include "mtdump/stacker.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/kvlout.h"
#include "common/layout.h"
#include "common/runctl.h"
#include "mtdump/segments.h"

namespace qor::dump {

namespace {

// A device that stays busy holds the caller for up to 29 pauses of 2 seconds, 58 seconds in all,
// plus the time of the opens.
constexpr int kOpenTries = 30;
constexpr unsigned kOpenPause = 2;  // seconds

// Opens a changer device node read-write without blocking, as often as the
// callers allow; -1 with errno (ENOENT at once) when it cannot be opened.
int open_changer(const std::string& path) {
    int e = 0;
    for (int t = 0; t < kOpenTries; ++t) {
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) return fd;
        e = errno;
        if (e == ENOENT) break;
        if (t + 1 < kOpenTries) ::sleep(kOpenPause);
    }
    // The pause between tries may change errno, so the error of the last open is put back for
    // callers to report.
    errno = e;
    return -1;
}

std::string stacker_device() {
    // Without a main segment the path is empty; opening that fails with ENOENT, which ends the
    // retries at once.
    return sm1 ? std::string(layout::Text{stk::device, stk::device_width}.get(sm1)) : std::string();
}

// Reports a stacker device that cannot be opened; the restore side names
// its own locations.
void report_unopenable(const std::string& path, int err) {
    const bool restore = run_side() == RunSide::restore;
    if (err == ENOENT) {
        kvl_msg(restore ? dest::held_notice : dest::question, restore ? 340 : 412, 2, 299, {path});
    } else {
        kvl_msg(dest::held_notice, restore ? 341 : 413, 1, 228, {});
    }
}

// Logs a line once per process.
void log_once(bool& said, std::string_view text) {
    if (said) return;
    said = true;
    kvl_log_line(text, 1);
}

// There is no command transport to a changer here.
void no_transport() {
    static bool said = false;
    log_once(said, "stacker commands cannot be given: no changer command transport on this system");
}

}  // namespace

int stk_control(int op, std::span<std::uint8_t>) {
    // Unload succeeds without touching the device, so a run can go on past it. Other operations
    // open the node first, so that an unreachable device is reported, and then still return -1.
    if (op == stk_unload) {
        no_transport();
        return 0;
    }
    const std::string path = stacker_device();
    int fd = open_changer(path);
    if (fd < 0) {
        report_unopenable(path, errno);
        return -1;
    }
    no_transport();
    ::close(fd);
    return -1;
}

void set_changer_constants(std::uint8_t* m, int slots, std::string_view model) {
    std::int32_t c[stk::kConstants];
    // The slot count decides before the model does: a 10-slot "lago" gets the first list. Each
    // list has 8 entries, and memcpy takes sizeof c from it, so kConstants must not exceed 8.
    if (slots == 10) {
        const std::int32_t ten[] = {11, 1, 1, 10, 1, 1, 0, 1};
        std::memcpy(c, ten, sizeof c);
    } else if (model.substr(0, 4) == "lago") {
        // Byte 24 is constant 6, read before the loop below overwrites it. An old value of 0
        // becomes 53, and another call on the same segment would make it 106.
        const std::int32_t previous = layout::get_i32(m + stk::constants + 24);
        const std::int32_t lago[] = {57, 1, 0, 54, 56, 1, previous + 53, 2};
        std::memcpy(c, lago, sizeof c);
    } else {
        const std::int32_t other[] = {0, 1, 3, 12, 1, 1, 2, 1};
        std::memcpy(c, other, sizeof c);
    }
    for (std::size_t i = 0; i < stk::kConstants; ++i) layout::put_i32(m + stk::constants + 4 * i, c[i]);
}

int init_stacker() {
    const std::string path = stacker_device();
    int fd = open_changer(path);
    if (fd < 0) {
        report_unopenable(path, errno);
        return -1;
    }
    ::close(fd);
    std::uint8_t reply[36] = {};
    // The second inquiry runs only if the first fails. If both fail, the answered word keeps its
    // value and setup still goes on to return 0.
    if (stk_control(stk_inquiry, reply) == 0 || stk_control(stk_inquiry, reply) == 0)
        layout::put_i32(sm1 + stk::answered, 1);
    set_changer_constants(sm1, layout::get_i32(sm1 + stk::slot_count),
                          layout::Text{stk::model, stk::model_width}.get(sm1));
    return 0;
}

int mcd(const std::string& path, int op, std::span<std::uint8_t> reply) {
    auto set_word = [&](std::size_t off, std::int32_t v) {
        // Words that do not fit are skipped: offset 36 needs a reply of at least 40 bytes.
        if (reply.size() >= off + 4) layout::put_i32(reply.data() + off, v);
    };
    // The reply's defaults are filled in before the open, so the caller finds them even when the
    // path is empty or the device fails.
    if (op == 3) set_word(20, -1);
    if (op == 4) {
        for (std::size_t i = 8; i <= 10 && i < reply.size(); ++i) reply[i] = 0;
        set_word(20, -1);
    }
    if (op == 5) set_word(36, -1);
    if (path.empty()) return 0;
    int fd = open_changer(path);
    if (fd < 0) return errno == ENOENT ? ENOENT : errno;
    ::close(fd);
    return 0;
}

int changer_workable(const std::string& path) {
    if (path.empty()) return ENOENT;
    // A single try, unlike open_changer, so the check does not wait on a busy device. No path
    // through here returns 0: a node that opens gives ENOTSUP.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    ::close(fd);
    no_transport();
    return ENOTSUP;
}

namespace {

void no_library() {
    // Has its own flag, so the changer message and this one can each appear once.
    static bool said = false;
    log_once(said, "no jukebox library is supported on this system: volumes are not loaded by a library");
}

}  // namespace

int library_get_drives() {
    no_library();
    return 0;
}

int library_load(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) {
    no_library();
    return 0;
}

int library_unload(const std::string&, const std::string&, const std::string&) {
    no_library();
    return 0;
}

int vxr_control() {
    no_library();
    return 0;
}

}  // namespace qor::dump
