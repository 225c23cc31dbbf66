// The benchmarks run the programs of the build they belong to: the build's
// install is staged again before each run, so that a fresh build needs no
// test run (and a stale stage gives no stale figures).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

inline const char* stage_dir() {
    const std::string cmd = std::string("'" QOR_CMAKE_COMMAND "' --install '" QOR_BINARY_DIR "' --prefix '") +
                            QOR_STAGE_DIR + "' >/dev/null";
    if (int r = std::system(cmd.c_str()); r != 0) {
        std::fprintf(stderr, "bench: staging the install into %s failed: %d\n", QOR_STAGE_DIR, r);
        std::exit(1);
    }
    return QOR_STAGE_DIR;
}

}  // namespace bench
