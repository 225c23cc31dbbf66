/*
 * Opens the changer device named in the run's main segment and reports a failed open through one
 * helper that picks message numbers by run side. init_stacker tests the open, closes the
 * descriptor, sends the inquiry through stk_control, which opens the device anew, and then sets
 * the changer constants.
 */
#include "mtdump/stacker_run.h"

#include <cerrno>
#include <string>
#include <unistd.h>

#include "common/kvlout.h"
#include "common/layout.h"
#include "common/runctl.h"
#include "engine/stacker.h"
#include "mtdump/segments.h"

namespace qor::dump {

namespace {

std::string stacker_device() {
    return sm1 ? std::string(layout::Text{stk::device, stk::device_width}.get(sm1)) : std::string();
}

// Reports a stacker device that cannot be opened; the restore side names
// its own locations.
void report_unopenable(const std::string& path, int err) {
    const bool restore = run_side() == RunSide::restore;
    // A missing device is the one case whose message carries the path; other errno values share a
    // message without it.
    if (err == ENOENT) {
        kvl_msg(restore ? dest::held_notice : dest::question, restore ? 340 : 412, 2, 299, {path});
    } else {
        kvl_msg(dest::held_notice, restore ? 341 : 413, 1, 228, {});
    }
}

}  // namespace

int stk_control(int op, std::span<std::uint8_t>) {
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

int init_stacker() {
    const std::string path = stacker_device();
    int fd = open_changer(path);
    if (fd < 0) {
        report_unopenable(path, errno);
        return -1;
    }
    ::close(fd);
    std::uint8_t reply[36] = {};
    // The second inquiry goes out just when the first returns non-zero. If both do, the answered
    // word stays as it was and start-up goes on.
    if (stk_control(stk_inquiry, reply) == 0 || stk_control(stk_inquiry, reply) == 0)
        layout::put_i32(sm1 + stk::answered, 1);
    set_changer_constants(sm1, layout::get_i32(sm1 + stk::slot_count),
                          layout::Text{stk::model, stk::model_width}.get(sm1));
    return 0;
}

}  // namespace qor::dump
