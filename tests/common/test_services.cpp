#include "common/services.h"
#include "tests/fixture/fixture.h"

#include <gtest/gtest.h>

TEST(Services, InstallFileFirstThenSystemDatabase) {
    qortest::TempDir d;
    qortest::write_file(d / "services",
                        "# local services\n"
                        "qordbserver   4711/tcp   qordb   # database\n"
                        "rqorio        4712/udp\n"
                        "rqorddev      99999/tcp\n"
                        "ssh           2222/tcp\n");
    struct Case {
        const char* name;
        int port;
    };
    const Case cases[] = {
        {"qordbserver", 4711},  // by name
        {"qordb", 4711},        // by alias
        {"rqorio", -1},         // only a udp entry, and unknown to the system
        {"rqorddev", -1},       // port out of range
        {"ssh", 2222},          // the install file wins over the system's 22
        {"nosuchservice", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(qor::service_port(c.name, d.path()), c.port) << c.name;
    // Without a services file the system database answers.
    qortest::TempDir empty;
    int ssh = qor::service_port("ssh", empty.path());
    if (ssh > 0) {
        EXPECT_EQ(ssh, 22);
    }
}
