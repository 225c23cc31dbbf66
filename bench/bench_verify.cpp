// Verifying a native volume against the disk with the restore engine, its
// volume reader, compare process and disk reader, beside `tar -df` of a tar
// archive of the same tree, on the same machine in the same run.  The
// volume is the restore benchmark's: a backup of the tree by the dump
// engine.
//
//   bench_verify [files] [kilobytes per file]      (default 2000 x 64)
#include "bench/stage.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int kb = argc > 2 ? std::atoi(argv[2]) : 64;
    bench::BackedTree w(files, kb);
    // Both read the tree once before timing, so that both find it cached.
    bench::sh("cat " + w.tree + "/* >/dev/null");
    const std::string run = "K4TPID" + std::to_string(getpid());
    double q = bench::timed(w.inst + "/qorltape -p " + w.src + " " + w.base + "/volume -VERIFY " + run +
                            " </dev/null >/dev/null 2>&1");
    double t = bench::timed("cd " + w.src + " && tar -df " + w.base + "/tree.tar");
    const double mb = static_cast<double>(files) * kb / 1024.0;
    std::printf("verify of %d files, %.0f MiB\n", files, mb);
    std::printf("qorltape -VERIFY: %.3f s (%.1f MiB/s)\n", q, mb / q);
    std::printf("tar -df:          %.3f s (%.1f MiB/s)\n", t, mb / t);
    std::printf("ratio qorltape / tar: %.2f\n", q / t);
    return 0;
}
