// A screen program of the widget tests run in a detached 80x24 tmux
// session with the plain-line terminal description; what its callbacks
// hear is read from its log.
#pragma once

#include <memory>
#include <string>

#include "tests/fixture/fixture.h"
#include "tests/fixture/tmux.h"

namespace wtest {

class ScreenProgram {
public:
    // Runs `program MODE CATALOGUE LOG ARGS` and waits for its "ready".
    ScreenProgram(const std::string& program, const std::string& mode, const std::string& args = "")
        : dir_("qorwscreen") {
        const std::string command =
            "exec " + program + " " + mode + " " + QOR_WIDGET_MSG + " " + (dir_ / "log") + (args.empty() ? "" : " " + args);
        tmux_ = std::make_unique<qortest::Tmux>(
            command, std::vector<std::string>{"WINDIR=" + std::string(QOR_STAGE_DIR) + "/window", "WINDOW=ascii"});
        EXPECT_TRUE(logged("ready")) << log();
    }
    qortest::Tmux& t() { return *tmux_; }
    std::string log() const { return qortest::read_file(dir_ / "log"); }
    bool logged(const std::string& line) const {
        return qortest::Tmux::wait_until([&] { return log().find(line + "\n") != std::string::npos; });
    }

private:
    qortest::TempDir dir_;
    std::unique_ptr<qortest::Tmux> tmux_;
};

}  // namespace wtest
