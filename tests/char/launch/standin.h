// A stand-in for the scheduler daemon: a copy of the shell installed under a
// program name, counting the hang-ups it gets in a file.
#pragma once

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/fixture/fixture.h"
#include "tests/fixture/procs.h"

namespace launchtest {

struct StandIn {
    pid_t pid = -1;
    std::string counts;
    // `program` is made a copy of the shell (an installed program of that
    // name is replaced).
    StandIn(const std::string& program, const std::string& count_file) : counts(count_file) {
        namespace fs = std::filesystem;
        fs::remove(program);
        fs::copy_file("/bin/bash", program);
        pid = fork();
        if (pid == 0) {
            const std::string script = "trap 'echo hup >> " + count_file + "' HUP; while :; do sleep 0.05; done";
            execl(program.c_str(), "skedd", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once the shell has set its trap: a hang-up before that would
        // end it instead of being counted.
        EXPECT_TRUE(qortest::soon([&] {
            return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe") == program &&
                   (qortest::signal_mask(pid, "SigCgt") & qortest::signal_bit(SIGHUP)) != 0;
        }));
    }
    ~StandIn() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    int hangups() const {
        const std::string text = std::filesystem::exists(counts) ? qortest::read_file(counts) : std::string();
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

}  // namespace launchtest
