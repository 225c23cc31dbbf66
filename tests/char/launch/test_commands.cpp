// Commands started for the screens are reaped as they end.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "char/launch/jobs.h"
#include "common/paths.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/procs.h"

TEST(Commands, StartedCommandsAreReapedAsTheyEndAndOtherChildrenLeftAlone) {
    qortest::InstallDir inst;
    get_path(kvlDir);
    std::filesystem::remove(inst / "qorbackup");
    qortest::write_file(inst / "qorbackup", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod((inst / "qorbackup").c_str(), 0755), 0);
    // A child of the program's own, which it waits for itself.
    const pid_t own = fork();
    if (own == 0) _exit(3);
    qor::launch::reap_commands_as_they_end();
    for (int i = 0; i < 40; ++i) {
        char name[] = "qorbackup";
        pid_t pid = -1;
        ASSERT_EQ(qor::launch::start_command("qorbackup", {name, nullptr}, true, pid), 0);
    }
    EXPECT_TRUE(qortest::soon([] {
        return qortest::zombies_named(getpid(), "qorbackup").empty() && qortest::children_named(getpid(), "qorbackup").empty();
    }));
    EXPECT_EQ(qortest::wait_child(own), 3);
}
