// Restoring a native volume with the restore engine and its volume reader,
// beside `tar -xf` of a tar archive of the same tree, on the same machine in
// the same run.  The volume is a backup of the tree by the dump engine.
//
//   bench_restore [files] [kilobytes per file]      (default 2000 x 64)
#include "bench/stage.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using bench::sh;
using bench::timed;

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int kb = argc > 2 ? std::atoi(argv[2]) : 64;
    bench::BackedTree w(files, kb);
    const std::string& base = w.base;
    const std::string& inst = w.inst;
    fs::create_directories(base + "/out_qor");
    fs::create_directories(base + "/out_tar");

    const std::string run = "K4TPID" + std::to_string(getpid());
    double q = timed(inst + "/qorltape -p " + base + "/out_qor " + base + "/volume " + run + " </dev/null >/dev/null 2>&1");
    double t = timed("tar -xf " + base + "/tree.tar -C " + base + "/out_tar");
    if (sh("diff -r " + base + "/out_qor/tree " + base + "/out_tar/tree >/dev/null") != 0)
        std::fprintf(stderr, "the two restores differ\n");
    const double mb = static_cast<double>(files) * kb / 1024.0;
    std::printf("restore of %d files, %.0f MiB\n", files, mb);
    std::printf("qorltape: %.3f s (%.1f MiB/s)\n", q, mb / q);
    std::printf("tar -xf:  %.3f s (%.1f MiB/s)\n", t, mb / t);
    std::printf("ratio qorltape / tar: %.2f\n", q / t);
    return 0;
}
