// Restoring native volumes with the restore engine and its volume reader,
// beside `tar -xf` of a tar archive of the same tree, on the same machine in
// the same run (page cache warm): a volume of random files backed up
// without compression, and a tree of text files backed up with the default
// switches (LZW where the writer keeps up) and with -compress (LZW for every
// block).  Each case runs a warm-up round, then several rounds, ours and
// tar's in turn; the figures are medians, the ratio the median of the
// rounds' ratios.
//
//   bench_restore [files] [kilobytes per file] [rounds]   (default 2000 x 64, 5)
#include "bench/stage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using bench::sh;
using bench::timed;

namespace {

// Restores base/`volume` and extracts the tar `rounds` times each, into
// fresh directories, after a round that warms the page cache and is not
// counted; prints the medians and checks the two trees agree.
void compare_restores(const bench::BackedTree& w, const std::string& volume, const std::string& what, double mb,
                      int rounds) {
    const std::string out_q = w.base + "/out_qor", out_t = w.base + "/out_tar";
    std::vector<double> ours, tars, ratios;
    sh("sync");
    for (int r = -1; r < rounds; ++r) {
        sh("rm -rf " + out_q + " " + out_t);
        fs::create_directories(out_q);
        fs::create_directories(out_t);
        const std::string run = "K4TPID" + std::to_string(getpid() + 101 + r);
        auto restore = [&] {
            return timed(w.inst + "/qorltape -p " + out_q + " " + w.base + "/" + volume + " " + run +
                         " </dev/null >/dev/null 2>&1");
        };
        auto extract = [&] { return timed("tar -xf " + w.base + "/tree.tar -C " + out_t); };
        // Turn about, so that neither always runs first.
        double q = 0, t = 0;
        if (r % 2 != 0) {
            q = restore();
            t = extract();
        } else {
            t = extract();
            q = restore();
        }
        if (r < 0) continue;
        ours.push_back(q);
        tars.push_back(t);
        ratios.push_back(q / t);
    }
    if (sh("diff -r " + out_q + "/tree " + out_t + "/tree >/dev/null") != 0)
        std::fprintf(stderr, "%s: the two restores differ\n", what.c_str());
    sh("rm -rf " + out_q + " " + out_t);
    const double q = bench::median(ours), t = bench::median(tars);
    std::printf("%s (%.0f MiB, volume %.0f MiB):\n", what.c_str(), mb,
                static_cast<double>(fs::file_size(w.base + "/" + volume)) / (1024.0 * 1024.0));
    std::printf("  qorltape: %.3f s (%.1f MiB/s)\n", q, mb / q);
    std::printf("  tar -xf:  %.3f s (%.1f MiB/s)\n", t, mb / t);
    std::printf("  ratio qorltape / tar: %.2f (median of %d rounds; each round's:", bench::median(ratios), rounds);
    for (double r : ratios) std::printf(" %.2f", r);
    std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int kb = argc > 2 ? std::atoi(argv[2]) : 64;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const double mb = static_cast<double>(files) * kb / 1024.0;
    std::printf("restore of %d files of %d KiB\n", files, kb);
    {
        bench::BackedTree w(files, kb);
        compare_restores(w, "volume", "random data, -compress none", mb, rounds);
    }
    bench::BackedTree w([files, kb](const std::string& tree) { bench::write_text_tree(tree, files, kb); }, "");
    compare_restores(w, "volume", "text, default switches", mb, rounds);
    if (!w.dump("packed", "-compress")) {
        std::fprintf(stderr, "the -compress backup failed\n");
        return 1;
    }
    compare_restores(w, "packed", "text, -compress", mb, rounds);
    return 0;
}
