/*
 * Opens changer device nodes, fills in the segment's changer constants and answers library calls
 * with 0 without doing any work. mcd goes through open_changer and its retries, while
 * changer_workable opens the node once and answers ENOTSUP even when that succeeds. Each of the
 * two notices has its own static flag, so repeated calls add no further log lines.
 */
#include "engine/stacker.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/kvlout.h"
#include "common/layout.h"
#include "common/runctl.h"

namespace qor::dump {

namespace {

constexpr int kOpenTries = 30;
constexpr unsigned kOpenPause = 2;  // seconds

// Logs a line once per process.
void log_once(bool& said, std::string_view text) {
    if (said) return;
    said = true;
    kvl_log_line(text, 1);
}

}  // namespace

int open_changer(const std::string& path) {
    int e = 0;
    for (int t = 0; t < kOpenTries; ++t) {
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) return fd;
        e = errno;
        if (e == ENOENT) break;
        // No pause follows the last try, so a node that stays busy holds the caller for 29 pauses
        // of 2 seconds, about 58 seconds, plus the opens themselves.
        if (t + 1 < kOpenTries) ::sleep(kOpenPause);
    }
    errno = e;
    return -1;
}

void no_transport() {
    static bool said = false;
    log_once(said, "stacker commands cannot be given: no changer command transport on this system");
}

void set_changer_constants(std::uint8_t* m, int slots, std::string_view model) {
    std::int32_t c[stk::kConstants];
    if (slots == 10) {
        const std::int32_t ten[] = {11, 1, 1, 10, 1, 1, 0, 1};
        std::memcpy(c, ten, sizeof c);
    } else if (model.substr(0, 4) == "lago") {
        // Offset 24 is word 6, which the loop at the end overwrites, so it must be read first. A 0
        // there becomes 53.
        const std::int32_t previous = layout::get_i32(m + stk::constants + 24);
        const std::int32_t lago[] = {57, 1, 0, 54, 56, 1, previous + 53, 2};
        std::memcpy(c, lago, sizeof c);
    } else {
        const std::int32_t other[] = {0, 1, 3, 12, 1, 1, 2, 1};
        // The copy takes sizeof c bytes, so each of the three lists must hold exactly kConstants
        // values.
        std::memcpy(c, other, sizeof c);
    }
    for (std::size_t i = 0; i < stk::kConstants; ++i) layout::put_i32(m + stk::constants + 4 * i, c[i]);
}

int mcd(const std::string& path, int op, std::span<std::uint8_t> reply) {
    auto set_word = [&](std::size_t off, std::int32_t v) {
        // A reply too short for the whole word is left alone: the word at 20 needs 24 bytes.
        if (reply.size() >= off + 4) layout::put_i32(reply.data() + off, v);
    };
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
    // Opened directly and not through open_changer, so that a mere question never waits out the
    // retries.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    ::close(fd);
    no_transport();
    return ENOTSUP;
}

namespace {

void no_library() {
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
