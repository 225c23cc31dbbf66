// kvlmainscrn started from a shell in a detached 80x24 tmux session with
// its own install directory; the shell records its exit status and the
// terminal settings before and after.
#pragma once

#include <memory>
#include <string>

#include "tests/fixture/fixture.h"
#include "tests/fixture/tmux.h"

namespace uitest {

class Menu {
public:
    // `prefix` runs the program through another command (such as a change
    // of user); `args` follow the program's name.
    explicit Menu(qortest::InstallDir& inst, const std::string& args = "", const std::string& prefix = "")
        : inst_(inst) {
        const std::string d = inst.path();
        const std::string command = "stty -a > " + d + "/stty.before; " + prefix + inst.program("kvlmainscrn") + args +
                                    " 2> " + d + "/stderr; echo $? > " + d + "/rc; stty -a > " + d + "/stty.after";
        tmux_ = std::make_unique<qortest::Tmux>(
            command, std::vector<std::string>{"Qorvane=" + d, "WINDIR=" + std::string(QOR_STAGE_DIR) + "/window",
                                              "WINDOW=ascii"});
    }
    qortest::Tmux& t() { return *tmux_; }
    // The status the shell saw, once the program has ended.
    int status() {
        std::string rc;
        qortest::Tmux::wait_until([&] { return !(rc = qortest::read_file(inst_ / "stty.after")).empty(); });
        rc = qortest::read_file(inst_ / "rc");
        return rc.empty() ? -1 : std::stoi(rc);
    }
    std::string stty(const char* which) { return qortest::read_file(inst_ / (std::string("stty.") + which)); }
    bool shows(const std::string& text) {
        return qortest::Tmux::wait_until([&] { return t().screen().find(text) != std::string::npos; });
    }
    bool gone(const std::string& text) {
        return qortest::Tmux::wait_until([&] { return t().screen().find(text) == std::string::npos; });
    }

private:
    qortest::InstallDir& inst_;
    std::unique_ptr<qortest::Tmux> tmux_;
};

}  // namespace uitest
